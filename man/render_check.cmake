# cmake -DGROFF=<groff> -DPAGE=<page> -P render_check.cmake
# Fails when groff, with every warning enabled, has anything to say about
# the page at the usual terminal width.
execute_process(
  COMMAND ${GROFF} -ww -z -man -Tutf8 -rLL=78n ${PAGE}
  ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE} (status ${rc}):\n${err}")
endif()
