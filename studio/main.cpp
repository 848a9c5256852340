// vaultrine-studio: what `vaultrine studio` runs. The server lives in a
// program of its own so that the command, started for every file, does not
// load the HTTP and TLS libraries it would never use.
#include "studio/studio.h"

int main(int argc, char** argv) { return vaultrine::studio::run(argc, argv); }
