// The executable's entry point; the run itself is tabweld_main, so that tests
// and fuzzers can run the whole tool in-process.
#include "os.h"
#include "tabweld.h"

// Started by a double-click, the tool runs in a console window of its own,
// which would close with the usage line unread: it then says what it is and
// waits for a key. From a prompt, a script or another program it never waits.
static const char OWN_WINDOW_LINE[] =
    "tabweld is a command-line program: run it from a Command Prompt or PowerShell (see README.txt). "
    "Press any key to close this window.";

#ifdef _WIN32
// Windows gives the command line as UTF-16 (-municode); the tool takes its
// arguments as UTF-8. A first word "/?" asks for the help, as of any
// Windows program.
int wmain(int argc, wchar_t **argv)
{
    static char help[] = "--help";
    char **args = os_utf8_arguments(argc, argv);
    if (args != NULL && argc > 1 && args[1][0] == '/' && args[1][1] == '?' && args[1][2] == '\0')
        args[1] = help;
    int status = args != NULL ? tabweld_main(argc, args) : 1;
    os_hold_own_window(OWN_WINDOW_LINE);
    return status;
}
#else
int main(int argc, char **argv)
{
    int status = tabweld_main(argc, argv);
    os_hold_own_window(OWN_WINDOW_LINE);
    return status;
}
#endif
