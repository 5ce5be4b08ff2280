// The executable's entry point; the run itself is tabweld_main, so that tests
// and fuzzers can run the whole tool in-process.
#include "tabweld.h"

#ifdef _WIN32
#include "os.h"

// Windows gives the command line as UTF-16 (-municode); the tool takes its
// arguments as UTF-8.
int wmain(int argc, wchar_t **argv)
{
    char **args = os_utf8_arguments(argc, argv);
    return args != NULL ? tabweld_main(argc, args) : 1;
}
#else
int main(int argc, char **argv) { return tabweld_main(argc, argv); }
#endif
