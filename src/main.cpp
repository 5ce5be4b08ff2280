// The executable's entry point; the run itself is tabweld_main, so that tests
// and fuzzers can run the whole tool in-process.
#include "tabweld.h"

int main(int argc, char **argv) { return tabweld_main(argc, argv); }
