/* Runs a program with a pipe as its standard input that stays open, as a
 * program driving tabweld holds it until it wants the run stopped (the QGIS
 * plugin, Python's subprocess): the cost of --stop-on-eof's looks at that
 * input, under Wine. Standard output and error are inherited.
 *
 *   held_input.exe [--close-after MS] PROGRAM [ARGUMENT]...
 *
 * With --close-after, the input is closed MS milliseconds after the start,
 * and the time from then until the program ended is printed. Ends with the
 * program's status. Built and run by bench/wine.sh. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static double seconds_now(void)
{
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return (double)t.QuadPart / (double)f.QuadPart;
}

int main(int argc, char **argv)
{
    int first = 1;
    long close_after = -1;
    if (argc > 2 && strcmp(argv[1], "--close-after") == 0) {
        close_after = atol(argv[2]);
        first = 3;
    }
    if (argc <= first) {
        fprintf(stderr, "usage: held_input [--close-after MS] PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    static char line[32768];
    size_t at = 0;
    for (int i = first; i < argc; i++) {
        size_t n = strlen(argv[i]);
        if (at + n + 4 >= sizeof line)
            return 2;
        if (i > first)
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
        fprintf(stderr, "cannot start %s (error %lu)\n", argv[first], (unsigned long)GetLastError());
        return 2;
    }
    CloseHandle(in_read);
    if (close_after >= 0 && WaitForSingleObject(proc.hProcess, (DWORD)close_after) == WAIT_TIMEOUT) {
        CloseHandle(in_write);
        in_write = NULL;
        double closed = seconds_now();
        WaitForSingleObject(proc.hProcess, INFINITE);
        printf("ended %.0f ms after its input was closed\n", (seconds_now() - closed) * 1000);
    }
    WaitForSingleObject(proc.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(proc.hProcess, &status);
    if (in_write != NULL)
        CloseHandle(in_write);
    return (int)status;
}
