/* The QGIS plugin's Cancel on Windows, as the plugin does it: starts
 * tabweld.exe with no console window (CREATE_NO_WINDOW) and pipes for its
 * standard input, output and error, as Python's subprocess does; reads its
 * --progress lines and, at STOP_AT percent, closes the input pipe, the
 * plugin's one way to stop the tool. Then checks that the tool ended with
 * STATUS_CONTROL_C_EXIT and left a truthful table: a header whose record
 * count is what the file holds, with fewer records than the whole join.
 *
 *   windows_stop.exe TABWELD_EXE MAIN_KEY DATA_KEY MAIN DATA OUTPUT MAIN_RECORDS
 *
 * Prints one line per finding; status 0 when all hold. Built by
 * scripts/qgis-windows-stop.sh with mingw-w64 and run under Wine. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STOP_AT 60

static DWORD WINAPI drain(LPVOID handle)
{
    char buf[4096];
    DWORD got;
    while (ReadFile((HANDLE)handle, buf, sizeof buf, &got, NULL) && got > 0) {
    }
    return 0;
}

/* Appends arg to line quoted as the C runtime reads a command line. */
static void append_arg(char *line, const char *arg)
{
    size_t at = strlen(line);
    if (at > 0)
        line[at++] = ' ';
    line[at++] = '"';
    for (const char *p = arg; *p; p++) {
        if (*p == '"')
            line[at++] = '\\';
        line[at++] = *p;
    }
    line[at++] = '"';
    line[at] = '\0';
}

int main(int argc, char **argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: windows_stop TABWELD_EXE MAIN_KEY DATA_KEY MAIN DATA OUTPUT MAIN_RECORDS\n");
        return 2;
    }
    unsigned long main_records = strtoul(argv[7], NULL, 10);
    static char line[8192];
    append_arg(line, argv[1]);
    const char *options[] = {"--report=json", "--progress", "--stop-on-eof", "--unique-names", "--verbatim", "--"};
    for (size_t i = 0; i < sizeof options / sizeof options[0]; i++)
        append_arg(line, options[i]);
    for (int i = 2; i <= 6; i++)
        append_arg(line, argv[i]);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0)) {
        fprintf(stderr, "cannot create the pipes\n");
        return 2;
    }
    /* The tool inherits its ends alone. */
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in_read;
    start.hStdOutput = out_write;
    start.hStdError = err_write;
    PROCESS_INFORMATION proc;
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &start, &proc)) {
        fprintf(stderr, "cannot start %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 2;
    }
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    HANDLE out_thread = CreateThread(NULL, 0, drain, out_read, 0, NULL);

    /* Progress lines until STOP_AT, then the input is closed. */
    char buf[256];
    size_t have = 0;
    int stopped = 0, last = -1;
    DWORD got;
    while (ReadFile(err_read, buf + have, (DWORD)(sizeof buf - 1 - have), &got, NULL) && got > 0) {
        have += got;
        buf[have] = '\0';
        char *end;
        while ((end = strchr(buf, '\n')) != NULL) {
            *end = '\0';
            int n;
            if (sscanf(buf, "progress %d", &n) == 1)
                last = n;
            else
                printf("tool: %s\n", buf);
            memmove(buf, end + 1, have - (size_t)(end + 1 - buf) + 1);
            have = strlen(buf);
        }
        if (!stopped && last >= STOP_AT) {
            CloseHandle(in_write);
            stopped = 1;
            printf("closed the input pipe at progress %d\n", last);
        }
        if (have == sizeof buf - 1)
            have = 0;
    }
    WaitForSingleObject(proc.hProcess, INFINITE);
    WaitForSingleObject(out_thread, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(proc.hProcess, &status);
    int ok = 1;
    printf("status 0x%08lX\n", (unsigned long)status);
    if (!stopped) {
        printf("FAILED: the join ended before progress %d\n", STOP_AT);
        ok = 0;
    }
    if (status != 0xC000013A) {
        printf("FAILED: the status is not STATUS_CONTROL_C_EXIT (0xC000013A)\n");
        ok = 0;
    }

    FILE *f = fopen(argv[6], "rb");
    unsigned char head[12];
    if (f == NULL || fread(head, 1, sizeof head, f) != sizeof head) {
        printf("FAILED: no table at %s\n", argv[6]);
        return 1;
    }
    unsigned long records = head[4] | head[5] << 8 | head[6] << 16 | (unsigned long)head[7] << 24;
    unsigned long header_length = head[8] | head[9] << 8, record_length = head[10] | head[11] << 8;
    fseek(f, 0, SEEK_END);
    long long size = _ftelli64(f);
    fclose(f);
    long long expected = (long long)header_length + (long long)records * record_length + 1;
    printf("the table's header counts %lu of %lu records; %lld bytes, %lld expected\n", records, main_records,
           size, expected);
    if (size != expected || records == 0 || records >= main_records) {
        printf("FAILED: the table is not a truthful part of the join\n");
        ok = 0;
    }
    printf(ok ? "ok\n" : "FAILED\n");
    return ok ? 0 : 1;
}
