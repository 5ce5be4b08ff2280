/*
 * os_windows.cpp - the operating system's services on Windows: files
 * through the wide API by names turned from UTF-8 into UTF-16, positioned
 * ReadFile and WriteFile, file mappings, BCryptGenRandom, the console's
 * control handler, and standard error as a console or as bytes.
 */
#include "os.h"
#include "os_shared.h"

#include "heap.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef HEAP_HOOKS
/* In the hooked build a direct heap call would escape the hooks. */
#pragma GCC poison malloc realloc free calloc
#endif

/* ------------------------------------------------------------------------ */
/* Names.                                                                   */

/* UTF-8 to UTF-16, and back, by hand rather than by the system's code page
 * calls, so that every name Windows can hold makes the round trip: a lone
 * surrogate in a UTF-16 name travels as its three-byte form, and comes back
 * as itself. A byte that starts no sequence becomes U+FFFD.
 *
 * A name in UTF-16 goes into the caller's buffer of WIDE_LOCAL units when
 * it fits, as every ordinary path does, and takes heap memory only beyond
 * that; null when that memory runs out. release_wide gives it back. */
enum { WIDE_LOCAL = 1024 };

static wchar_t *utf16_from_utf8(const char *s, size_t n, wchar_t local[WIDE_LOCAL])
{
    wchar_t *w = n < WIDE_LOCAL ? local : (wchar_t *)heap_malloc((n + 1) * sizeof(wchar_t));
    if (w == NULL)
        return NULL;
    const unsigned char *p = (const unsigned char *)s, *end = p + n;
    size_t k = 0;
    while (p < end) {
        unsigned c = *p, need = 0;
        uint32_t cp;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xc2 && c < 0xe0) {
            cp = c & 0x1f;
            need = 1;
        } else if (c >= 0xe0 && c < 0xf0) {
            cp = c & 0x0f;
            need = 2;
        } else if (c >= 0xf0 && c < 0xf5) {
            cp = c & 0x07;
            need = 3;
        } else {
            cp = 0xfffd;
        }
        const unsigned char *q = p + 1;
        unsigned got = 0;
        while (got < need && q < end && (*q & 0xc0) == 0x80) {
            cp = cp << 6 | (*q & 0x3f);
            q++;
            got++;
        }
        static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (got < need || cp < least[need] || cp > 0x10ffff) {
            cp = 0xfffd;
            q = p + 1;
        }
        p = q;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            w[k++] = (wchar_t)(0xd800 + (cp >> 10));
            w[k++] = (wchar_t)(0xdc00 + (cp & 0x3ff));
        } else {
            w[k++] = (wchar_t)cp;
        }
    }
    w[k] = 0;
    return w;
}

static void release_wide(wchar_t *w, const wchar_t *local)
{
    if (w != local)
        heap_free(w);
}

static char *utf8_from_utf16(const wchar_t *w)
{
    size_t n = wcslen(w);
    char *s = (char *)heap_malloc(3 * n + 1);
    if (s == NULL)
        return NULL;
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = (uint16_t)w[i];
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < n && (uint16_t)w[i + 1] >= 0xdc00 &&
            (uint16_t)w[i + 1] < 0xe000)
            cp = 0x10000 + ((cp - 0xd800) << 10) + ((uint16_t)w[++i] - 0xdc00);
        if (cp < 0x80) {
            s[k++] = (char)cp;
        } else if (cp < 0x800) {
            s[k++] = (char)(0xc0 | cp >> 6);
            s[k++] = (char)(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            s[k++] = (char)(0xe0 | cp >> 12);
            s[k++] = (char)(0x80 | (cp >> 6 & 0x3f));
            s[k++] = (char)(0x80 | (cp & 0x3f));
        } else {
            s[k++] = (char)(0xf0 | cp >> 18);
            s[k++] = (char)(0x80 | (cp >> 12 & 0x3f));
            s[k++] = (char)(0x80 | (cp >> 6 & 0x3f));
            s[k++] = (char)(0x80 | (cp & 0x3f));
        }
    }
    s[k] = '\0';
    return s;
}

char **os_utf8_arguments(int argc, wchar_t **argv)
{
    char **args = (char **)heap_malloc(((size_t)argc + 1) * sizeof(char *));
    if (args == NULL)
        return NULL;
    args[argc] = NULL;
    for (int i = 0; i < argc; i++) {
        args[i] = utf8_from_utf16(argv[i]);
        if (args[i] == NULL)
            return NULL; /* the process ends at once: nothing to give back */
    }
    return args;
}

/* The name the system gets. GetFullPathNameW makes it full as the system
 * itself would: from the current folder (of its drive, for "D:name"), with
 * "/" as "\", "." and ".." resolved, trailing dots and blanks dropped. The
 * "\\?\" mark then keeps the system from parsing it again, and so from the
 * 260-unit limit of programs that do not declare long names. The full name
 * is written 6 units in, the room that "\\?\UNC" takes over "\\". */
enum { MARK_ROOM = 6 };

static wchar_t *name_buffer(size_t units, wchar_t local[OS_NAME_LOCAL])
{
    return units <= OS_NAME_LOCAL ? local : (wchar_t *)heap_malloc(units * sizeof(wchar_t));
}

wchar_t *os_system_name(const char *name, wchar_t local[OS_NAME_LOCAL])
{
    wchar_t typed_local[WIDE_LOCAL];
    wchar_t *typed = utf16_from_utf8(name, strlen(name), typed_local);
    if (typed == NULL)
        return NULL;
    DWORD need = GetFullPathNameW(typed, 0, NULL, NULL), got = 0;
    wchar_t *w = NULL;
    if (need != 0) {
        w = name_buffer(need + MARK_ROOM, local);
        if (w == NULL) {
            release_wide(typed, typed_local);
            return NULL;
        }
        got = GetFullPathNameW(typed, need, w + MARK_ROOM, NULL);
    }
    if (got == 0 || got >= need) {
        /* No full name (an empty name, or the current folder changed
         * meanwhile): the name goes as typed, for the system to answer. */
        if (w != NULL)
            release_wide(w, local);
        size_t n = wcslen(typed) + 1;
        w = name_buffer(n, local);
        if (w != NULL)
            memcpy(w, typed, n * sizeof(wchar_t));
        release_wide(typed, typed_local);
        return w;
    }
    release_wide(typed, typed_local);
    wchar_t *full = w + MARK_ROOM;
    if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
        /* Marked already, or a device (NUL, COM1): as it is. */
        memmove(w, full, (got + 1) * sizeof(wchar_t));
    } else if (wcsncmp(full, L"\\\\", 2) == 0) {
        /* \\server\share\... becomes \\?\UNC\server\share\... */
        memcpy(w, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
    } else {
        memmove(w + 4, full, (got + 1) * sizeof(wchar_t));
        memcpy(w, L"\\\\?\\", 4 * sizeof(wchar_t));
    }
    return w;
}

void os_release_system_name(wchar_t *w, const wchar_t *local) { release_wide(w, local); }

/* ------------------------------------------------------------------------ */
/* Failure reasons.                                                         */

/* The failure kept since os_clear_failure, while failures are noted: the
 * first one, unless it said "no such file" and a later one says more. A
 * name that leads to a device (NUL, CON, COM1...) counts as a failure of
 * its own: such a file is no table. */
static const DWORD DEVICE_NAME = 0xE0000001; /* codes of this module's, beside the system's */
static const DWORD FOLDER_NAME = 0xE0000002;
static int noting_failures;
static thread_local int quiet_thread; /* a thread of os_thread_start */
static DWORD failure_code;
static char failure_name[4096];

void os_note_failures(int on) { noting_failures = on; }

void os_clear_failure(void)
{
    failure_code = 0;
    failure_name[0] = '\0';
}

static int is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

static void note_failure(const char *name, DWORD code)
{
    if (!noting_failures || quiet_thread || code == 0 || (failure_code != 0 && !(is_not_found(failure_code) && !is_not_found(code))))
        return;
    failure_code = code;
    failure_name[0] = '\0';
    if (name != NULL) {
        size_t n = strlen(name);
        if (n >= sizeof failure_name)
            n = sizeof failure_name - 1;
        memcpy(failure_name, name, n);
        failure_name[n] = '\0';
    }
}

int os_failure(const char **name, const char **reason, int *not_found)
{
    if (failure_code == 0)
        return 0;
    *name = failure_name[0] != '\0' ? failure_name : NULL;
    *not_found = is_not_found(failure_code);
    switch (failure_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        *reason = "no such file or folder";
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        *reason = "access denied";
        break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        *reason = "in use by another program";
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        *reason = "no space left on the device";
        break;
    case ERROR_FILE_TOO_LARGE:
        *reason = "the file would exceed the size limit";
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        *reason = "the name is too long";
        break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
        *reason = "not a valid file name";
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        *reason = "too many open files";
        break;
    case DEVICE_NAME:
        *reason = "a reserved device name";
        break;
    case FOLDER_NAME:
        *reason = "a folder, not a file";
        break;
    default:
        *reason = "the system refused it";
        break;
    }
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Files.                                                                   */

static HANDLE handle_of(OsFile f) { return (HANDLE)f; }

/* A reader shares the file with every other reader and writer (a table a
 * spreadsheet or a GIS holds open is still read); a writer lets others
 * read only. Sharing is checked both ways, so a file that another program
 * holds without letting others write cannot be opened for writing here,
 * and is left as it is. */
OsFile os_open(const char *name, int mode)
{
    wchar_t local[OS_NAME_LOCAL];
    wchar_t *wide = os_system_name(name, local);
    if (wide == NULL)
        return OS_NO_FILE;
    DWORD access = 0, share = FILE_SHARE_READ, disposition;
    if (mode & OS_READ)
        access |= GENERIC_READ;
    if (mode & OS_WRITE)
        access |= (mode & OS_APPEND) ? FILE_APPEND_DATA : GENERIC_WRITE;
    else
        share |= FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (mode & OS_CREATE)
        disposition = (mode & OS_TRUNCATE) ? CREATE_ALWAYS : OPEN_ALWAYS;
    else
        disposition = (mode & OS_TRUNCATE) ? TRUNCATE_EXISTING : OPEN_EXISTING;
    HANDLE h = CreateFileW(wide, access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError(), attributes;
        /* A folder refuses to open as access denied: say what it is. */
        if (code == ERROR_ACCESS_DENIED && (attributes = GetFileAttributesW(wide)) != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            code = FOLDER_NAME;
        note_failure(name, code);
    } else if ((mode & OS_WRITE) && GetFileType(h) != FILE_TYPE_DISK)
        note_failure(name, DEVICE_NAME);
    release_wide(wide, local);
    return h == INVALID_HANDLE_VALUE ? OS_NO_FILE : (OsFile)h;
}

int os_close(OsFile f)
{
    if (CloseHandle(handle_of(f)))
        return 1;
    note_failure(NULL, GetLastError());
    return 0;
}

OsFile os_duplicate(OsFile f)
{
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), handle_of(f), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return OS_NO_FILE;
    return (OsFile)copy;
}

/* A positioned transfer: the offset travels in the OVERLAPPED record of a
 * handle opened for synchronous I/O. */
static OVERLAPPED at_offset(long long offset)
{
    OVERLAPPED o;
    memset(&o, 0, sizeof o);
    o.Offset = (DWORD)((unsigned long long)offset & 0xffffffffu);
    o.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    return o;
}

enum { TRANSFER_MAX = 1 << 30 }; /* bytes per ReadFile or WriteFile */

size_t os_read_at(OsFile f, void *p, size_t n, long long offset)
{
    size_t got = 0;
    while (got < n) {
        DWORD want = n - got > TRANSFER_MAX ? (DWORD)TRANSFER_MAX : (DWORD)(n - got), r = 0;
        OVERLAPPED o = at_offset(offset + (long long)got);
        if (!ReadFile(handle_of(f), (char *)p + got, want, &r, &o)) {
            if (GetLastError() != ERROR_HANDLE_EOF)
                note_failure(NULL, GetLastError());
            break;
        }
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

int os_write_at(OsFile f, const void *p, size_t n, long long offset)
{
    const char *from = (const char *)p;
    while (n > 0) {
        DWORD want = n > TRANSFER_MAX ? (DWORD)TRANSFER_MAX : (DWORD)n, w = 0;
        OVERLAPPED o = at_offset(offset);
        if (!WriteFile(handle_of(f), from, want, &w, &o) || w == 0) {
            note_failure(NULL, w == 0 ? GetLastError() : ERROR_DISK_FULL);
            return 0;
        }
        from += w;
        n -= w;
        offset += w;
    }
    return 1;
}

int os_size(OsFile f, long long *size)
{
    LARGE_INTEGER s;
    if (!GetFileSizeEx(handle_of(f), &s))
        return 0;
    *size = (long long)s.QuadPart;
    return 1;
}

/* The file pointer serves only this: every read and write names its offset. */
int os_truncate(OsFile f, long long size)
{
    LARGE_INTEGER to;
    to.QuadPart = size;
    if (SetFilePointerEx(handle_of(f), to, NULL, FILE_BEGIN) && SetEndOfFile(handle_of(f)))
        return 1;
    note_failure(NULL, GetLastError());
    return 0;
}

int os_copy_range(OsFile from, long long from_offset, OsFile to, long long to_offset, long long n)
{
    return copy_through(from, from_offset, to, to_offset, n);
}

/* The volume serial number and the 64-bit file index. (On ReFS the index is
 * part of a 128-bit identity; two files whose identities share it would
 * count as one, so the check refuses rather than misses.) */
static int id_of(HANDLE h, OsFileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return 0;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (uint64_t)info.nFileIndexHigh << 32 | info.nFileIndexLow;
    return 1;
}

int os_file_id(OsFile f, OsFileId *id) { return id_of(handle_of(f), id); }

/* Opened for no access at all, which no other program's sharing refuses;
 * the backup flag lets a folder be opened too, as stat sees it. */
int os_name_id(const char *name, OsFileId *id)
{
    wchar_t local[OS_NAME_LOCAL];
    wchar_t *wide = os_system_name(name, local);
    if (wide == NULL)
        return -1;
    HANDLE h = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, NULL);
    release_wide(wide, local);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    int known = id_of(h, id);
    CloseHandle(h);
    return known;
}

/* On a file system that does not tell case apart, "out.cpg" and "out.CPG"
 * are one file: the second removal finds nothing, which is no failure. */
OsRemoval os_remove(const char *name)
{
    wchar_t local[OS_NAME_LOCAL];
    wchar_t *wide = os_system_name(name, local);
    if (wide == NULL)
        return OsNotRemoved;
    BOOL gone = DeleteFileW(wide);
    DWORD error = gone ? 0 : GetLastError();
    release_wide(wide, local);
    if (gone)
        return OsRemoved;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return OsNotThere;
    note_failure(name, error);
    return OsNotRemoved;
}

/* ------------------------------------------------------------------------ */
/* Threads.                                                                 */

int os_processors(void)
{
    DWORD_PTR process, system;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (; process != 0; process &= process - 1)
            n++;
        return n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? (int)info.dwNumberOfProcessors : 1;
}

static DWORD WINAPI thread_main(LPVOID p)
{
    OsThread *t = (OsThread *)p;
    quiet_thread = 1;
    t->run(t->arg);
    return 0;
}

/* Console control events come on threads of the system's own, so a new
 * thread has nothing to block. */
int os_thread_start(OsThread *t, void (*run)(void *arg), void *arg)
{
    t->run = run;
    t->arg = arg;
    HANDLE h = CreateThread(NULL, 0, thread_main, t, 0, NULL);
    if (h == NULL)
        return 0;
    t->handle = (uintptr_t)h;
    return 1;
}

void os_thread_join(OsThread *t)
{
    WaitForSingleObject((HANDLE)t->handle, INFINITE);
    CloseHandle((HANDLE)t->handle);
}

typedef struct {
    SRWLOCK lock;
    CONDITION_VARIABLE condition[2];
} WindowsGate;

static_assert(sizeof(WindowsGate) <= sizeof(OsGate), "a gate's lock and conditions fit its record");

int os_gate_init(OsGate *g)
{
    WindowsGate *w = (WindowsGate *)g->opaque;
    InitializeSRWLock(&w->lock);
    InitializeConditionVariable(&w->condition[0]);
    InitializeConditionVariable(&w->condition[1]);
    return 1;
}

void os_gate_release(OsGate *) {}
void os_gate_lock(OsGate *g) { AcquireSRWLockExclusive(&((WindowsGate *)g->opaque)->lock); }
void os_gate_unlock(OsGate *g) { ReleaseSRWLockExclusive(&((WindowsGate *)g->opaque)->lock); }
void os_gate_wait(OsGate *g, int condition)
{
    WindowsGate *w = (WindowsGate *)g->opaque;
    SleepConditionVariableSRW(&w->condition[condition], &w->lock, INFINITE, 0);
}
void os_gate_wake_one(OsGate *g, int condition)
{
    WakeConditionVariable(&((WindowsGate *)g->opaque)->condition[condition]);
}
void os_gate_wake_all(OsGate *g, int condition)
{
    WakeAllConditionVariable(&((WindowsGate *)g->opaque)->condition[condition]);
}

/* ------------------------------------------------------------------------ */
/* The read-only mapping.                                                   */

/* Windows refuses to shorten a file while a view of it is mapped (the other
 * program's SetEndOfFile fails with ERROR_USER_MAPPED_FILE), so a mapped
 * page never lies beyond the file's end and faulted stays 0: the Unix
 * build's defence against a file shrunk under its mapping has nothing to
 * catch here. */
int os_map(OsFile f, size_t length, OsMapping *m)
{
    m->bytes = NULL;
    m->length = 0;
    m->faulted = 0;
    if (length == 0)
        return 0;
    HANDLE mapping = CreateFileMappingW(handle_of(f), NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL)
        return 0;
    /* The view keeps the mapping object alive. */
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
    CloseHandle(mapping);
    if (view == NULL)
        return 0;
    m->bytes = (const char *)view;
    m->length = length;
    return 1;
}

void os_unmap(OsMapping *m)
{
    if (m->bytes == NULL)
        return;
    UnmapViewOfFile(m->bytes);
    m->bytes = NULL;
    m->length = 0;
}

/* ------------------------------------------------------------------------ */
/* Memory.                                                                  */

void *os_pages(size_t n) { return VirtualAlloc(NULL, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void os_free_pages(void *p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

/* ReadFile and WriteFile cost far more per call than a POSIX read or write
 * (under Wine each is a round trip to its server): blocks of 1 MiB keep
 * that cost small beside the copying. */
size_t os_io_block(void) { return (size_t)1 << 20; }

/* ------------------------------------------------------------------------ */
/* Randomness.                                                              */

int os_random(void *key, size_t n)
{
    return BCryptGenRandom(NULL, (PUCHAR)key, (ULONG)n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

void os_weak_seed(uint64_t facts[3])
{
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    facts[0] = (uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime;
    facts[1] = (uint64_t)counter.QuadPart;
    facts[2] = GetCurrentProcessId();
}

/* ------------------------------------------------------------------------ */
/* Stop requests.                                                           */

std::atomic<int> os_stop_request(0);

/* The status a console program ends with on Ctrl-C. */
static const UINT STOPPED_STATUS = 0xC000013A; /* STATUS_CONTROL_C_EXIT */

/* The system runs the handler on a thread of its own. Ctrl-C and
 * Ctrl-Break are handled: the run stops at its next record boundary. When
 * the console window closes (or the user logs off, or the system shuts
 * down), the process ends as soon as the handler returns, so the handler
 * waits there; the run closes its tables and ends the process itself. */
static BOOL WINAPI on_console_event(DWORD event)
{
    int none = 0;
    os_stop_request.compare_exchange_strong(none, (int)event + 1);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    Sleep(INFINITE);
    return TRUE;
}

/* A Ctrl-C that was ignored when the run began (a parent's
 * SetConsoleCtrlHandler(NULL, TRUE)) never reaches the handler: the system
 * keeps that choice. Windows has nothing like SIGPIPE or SIGXFSZ: those
 * writes fail as writes. */
void os_take_stops(void)
{
    os_stop_request.store(0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

/* After a stop the handler stays: it may still be waiting inside the
 * system's dispatch, which holds the list of handlers until it returns, and
 * the process ends next anyway. */
void os_give_back_stops(void)
{
    if (os_stop_requested() == 0)
        SetConsoleCtrlHandler(on_console_event, FALSE);
}

void os_end_by_stop(void)
{
    if (os_stop_requested() != 0)
        ExitProcess(STOPPED_STATUS);
}

int os_input_stop_status(void) { return (int)STOPPED_STATUS; }

/* Tables are handles, never C runtime descriptors: a missing standard input
 * is one that os_poll_input finds missing. */
int os_hold_standard_input(void) { return 0; }

void os_release_standard_input(int) {}

static void stop_by_input(void)
{
    int none = 0;
    os_stop_request.compare_exchange_strong(none, OS_STOP_INPUT);
}

/* Reads what standard input holds now, without waiting: a pipe as much as
 * it holds (a broken one is at its end), a file or a device other than the
 * console by one read (NUL is at its end at once). A console's input is
 * left alone: Ctrl-C stops a run there. */
void os_poll_input(void)
{
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == NULL || h == INVALID_HANDLE_VALUE) {
        stop_by_input();
        return;
    }
    char buf[512];
    DWORD avail = 0, got = 0, mode;
    switch (GetFileType(h)) {
    case FILE_TYPE_PIPE:
        if (!PeekNamedPipe(h, NULL, 0, NULL, &avail, NULL))
            stop_by_input();
        else if (avail > 0 && !ReadFile(h, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &got, NULL))
            stop_by_input();
        return;
    case FILE_TYPE_CHAR:
        if (GetConsoleMode(h, &mode))
            return;
        /* Another device, read as a file. */
        [[fallthrough]];
    default:
        if (!ReadFile(h, buf, sizeof buf, &got, NULL) || got == 0)
            stop_by_input();
        return;
    }
}

/* ------------------------------------------------------------------------ */
/* Standard error.                                                          */

/* Tables are opened as handles, never as C runtime descriptors, so a closed
 * standard error cannot lead a line into a table: nothing needs to stand in
 * for it. */
int os_hold_standard_error(void) { return 0; }

void os_release_standard_error(int) {}

/* Writes len bytes of UTF-8 text: as UTF-16 to a console, as they are to
 * anything else. */
static int put_text(HANDLE h, int console, const char *text, size_t len)
{
    DWORD written;
    if (console) {
        wchar_t local[WIDE_LOCAL];
        wchar_t *wide = utf16_from_utf8(text, len, local);
        if (wide != NULL) {
            BOOL ok = WriteConsoleW(h, wide, (DWORD)wcslen(wide), &written, NULL);
            release_wide(wide, local);
            return ok != 0;
        }
        /* Without memory for the conversion the bytes go as they are. */
    }
    while (len > 0) {
        DWORD want = len > TRANSFER_MAX ? (DWORD)TRANSFER_MAX : (DWORD)len;
        if (!WriteFile(h, text, want, &written, NULL) || written == 0)
            return 0;
        text += written;
        len -= written;
    }
    return 1;
}

static int put_line(DWORD which, const OsText *parts, int count)
{
    HANDLE h = GetStdHandle(which);
    if (h == NULL || h == INVALID_HANDLE_VALUE)
        return 0;
    DWORD mode;
    int console = GetConsoleMode(h, &mode) != 0, ok = 1;
    for (int i = 0; i < count; i++)
        ok &= put_text(h, console, parts[i].text, parts[i].length);
    return ok & put_text(h, console, "\r\n", 2);
}

void os_message_line(const OsText *parts, int count) { put_line(STD_ERROR_HANDLE, parts, count); }

int os_output_line(const OsText *parts, int count) { return put_line(STD_OUTPUT_HANDLE, parts, count); }

int os_error_is_terminal(void)
{
    DWORD mode;
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    return h != NULL && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void os_error_text(const char *text, size_t length)
{
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h != NULL && h != INVALID_HANDLE_VALUE)
        put_text(h, os_error_is_terminal(), text, length);
}

long long os_clock_ms(void) { return (long long)GetTickCount64(); }

/* ------------------------------------------------------------------------ */
/* The console window.                                                      */

int os_window_is_own(unsigned long console_processes, int input_is_console)
{
    return console_processes == 1 && input_is_console;
}

/* A key pressed before the line was shown is no answer to it: the input
 * waiting is dropped first. */
void os_hold_own_window(const char *line)
{
    DWORD processes[2], mode;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    int input_is_console = in != NULL && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (!os_window_is_own(GetConsoleProcessList(processes, 2), input_is_console))
        return;
    OsText text = {line, strlen(line)};
    os_message_line(&text, 1);
    FlushConsoleInputBuffer(in);
    INPUT_RECORD event;
    DWORD got;
    while (ReadConsoleInputW(in, &event, 1, &got))
        if (got == 1 && event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown)
            return;
}
