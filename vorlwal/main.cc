// vorlwal: looks at a WAL directory, and at what vorlrepair would do to it,
// without changing anything. See app.h.
#include "vorlwal/app.h"

int main(int argc, char** argv) { return vorlwal::run(argc, argv); }
