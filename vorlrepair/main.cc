// vorlrepair DIR: repairs the torn tail of the last segment of a WAL
// directory. See app.h for the exit statuses.
#include "vorlrepair/app.h"

int main(int argc, char** argv) { return vorlrepair::run(argc, argv); }
