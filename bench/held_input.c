/* Runs a program with a pipe as its standard input that stays open, as a
 * program driving tabweld holds it until it wants the run stopped (the QGIS
 * plugin, Python's subprocess): the cost of --stop-on-eof's looks at that
 * input, under Wine. Standard output and error are inherited.
 *
 *   held_input.exe PROGRAM [ARGUMENT]...
 *
 * Ends with the program's status. Built and run by bench/wine.sh. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: held_input PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    static char line[32768];
    size_t at = 0;
    for (int i = 1; i < argc; i++) {
        size_t n = strlen(argv[i]);
        if (at + n + 4 >= sizeof line)
            return 2;
        if (i > 1)
            line[at++] = ' ';
        line[at++] = '"';
        memcpy(line + at, argv[i], n);
        at += n;
        line[at++] = '"';
    }
    line[at] = '\0';
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE in_read, in_write;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0))
        return 2;
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in_read;
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION proc;
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &start, &proc)) {
        fprintf(stderr, "cannot start %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 2;
    }
    CloseHandle(in_read);
    WaitForSingleObject(proc.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(proc.hProcess, &status);
    CloseHandle(in_write);
    return (int)status;
}
