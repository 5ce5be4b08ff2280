// dbf_fixture.h - DBF files built byte by byte, and read back the same way.
//
// Tests describe a table as field descriptors and records of stored bytes,
// so they can hold what the DBF library would never write (16-bit widths,
// zero bytes inside fields, lying headers, odd type letters). The reader
// parses an output file without the library, so a test sees exactly the
// bytes on disk.
#ifndef DBF_FIXTURE_H
#define DBF_FIXTURE_H

// 1 in a build with AddressSanitizer or ThreadSanitizer, which handle some
// signals themselves, cannot run under an address space limit and take
// many times as long per record.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESTS_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESTS_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TESTS_UNDER_ADDRESS_SANITIZER
#define TESTS_UNDER_ADDRESS_SANITIZER 0
#endif

// 1 in a Windows build. Tests that need Unix only (signals by number, file
// size and address space limits, fork, a mapped file shortened under its
// reader) are reported there as skipped, with why: UNIX_ONLY_TEST.
#ifdef _WIN32
#define TESTS_ON_WINDOWS 1
#else
#define TESTS_ON_WINDOWS 0
#endif

#if TESTS_ON_WINDOWS
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

// The test suite.name of a test that needs Unix only, compiled on Windows as a
// test that skips with the reason why: the test itself stands in an
// `#if !TESTS_ON_WINDOWS` block, and this beside it in the `#else`.
#define UNIX_ONLY_TEST(suite, name, why) \
    TEST_F(suite, name) { GTEST_SKIP() << "Unix only: " << why; }
#define UNIX_ONLY_TEST_NO_FIXTURE(suite, name, why) \
    TEST(suite, name) { GTEST_SKIP() << "Unix only: " << why; }

namespace fixture {

struct Field {
    std::string name;  // up to 11 bytes stored; the rest of the name area is zero
    char type;
    unsigned length;   // length byte
    unsigned decimal;  // decimal-count byte (high byte of a 16-bit width)
};

// Width of a field as stored: 16 bits for types other than N and F.
inline unsigned width_of(const Field &f)
{
    return (f.type == 'N' || f.type == 'F') ? f.length : f.length | (f.decimal << 8);
}

struct Table {
    std::vector<Field> fields;
    std::vector<std::string> records;  // each: deletion flag + field bytes, or built by row()
    // 64 bits wide, as the header's 32-bit unsigned count needs where long has 32.
    int64_t record_count = -1;         // header's record count; -1: records.size()
    int64_t record_length = -1;        // header's record length; -1: 1 + sum of widths
    int64_t header_length = -1;        // header's header length; -1: 32 + 32 n + 1
    unsigned char language_driver = 0;

    // A live record from field texts, each padded with blanks (or cut) to its width.
    Table &row(const std::vector<std::string> &values, char flag = ' ')
    {
        std::string r(1, flag);
        for (size_t i = 0; i < fields.size(); i++) {
            std::string v = i < values.size() ? values[i] : std::string();
            v.resize(width_of(fields[i]), ' ');
            r += v;
        }
        records.push_back(r);
        return *this;
    }

    std::string bytes() const
    {
        unsigned reclen = 1;
        for (const Field &f : fields)
            reclen += width_of(f);
        int64_t nrec = record_count >= 0 ? record_count : (int64_t)records.size();
        int64_t rlen = record_length >= 0 ? record_length : reclen;
        int64_t hlen = header_length >= 0 ? header_length : 32 + 32 * (int64_t)fields.size() + 1;
        std::string h(32, '\0');
        h[0] = 0x03;
        h[1] = 95;
        h[2] = 7;
        h[3] = 26;
        for (int i = 0; i < 4; i++)
            h[4 + i] = (char)((nrec >> (8 * i)) & 0xff);
        h[8] = (char)(hlen & 0xff);
        h[9] = (char)((hlen >> 8) & 0xff);
        h[10] = (char)(rlen & 0xff);
        h[11] = (char)((rlen >> 8) & 0xff);
        h[29] = (char)language_driver;
        for (const Field &f : fields) {
            std::string d(32, '\0');
            for (size_t i = 0; i < f.name.size() && i < 11; i++)
                d[i] = f.name[i];
            d[11] = f.type;
            d[16] = (char)f.length;
            d[17] = (char)f.decimal;
            h += d;
        }
        h += '\r';
        while ((int64_t)h.size() < hlen)
            h += '\0';
        for (const std::string &r : records)
            h += r;
        h += '\x1a';
        return h;
    }
};

// A table of one character field (the key) and one record per key.
inline Table keyed(const std::vector<std::string> &keys, const std::string &name = "ID", unsigned width = 4)
{
    Table t;
    t.fields = {{name, 'C', width, 0}};
    for (const std::string &k : keys)
        t.row({k});
    return t;
}

// The bytes of a table with the given fields and n records, each made by
// record(i); the records are appended directly, for tables too large to hold
// as a vector of rows.
template <typename Record>
inline std::string many_records(const std::vector<Field> &fields, long n, Record record)
{
    Table t;
    t.fields = fields;
    t.record_count = n;
    std::string bytes = t.bytes();
    bytes.pop_back();  // the end mark goes after the records
    for (long i = 0; i < n; i++)
        bytes += record(i);
    bytes += '\x1a';
    return bytes;
}

// A join that takes a moment, for tests that act on a run while it goes on:
// n main records of 77 bytes, four in five of them matching one of n data
// records of 55 bytes, in scattered order. Keys are "K" and 11 digits
// (scattered_key). The products are taken in 64 bits, as a long has only 32
// on Windows.
inline std::string scattered_key(long k)
{
    char key[24];
    snprintf(key, sizeof key, "K%011ld", k);
    return key;
}

inline std::string scattered_main_table(long n)
{
    return many_records({{"PLACE_ID", 'C', 12, 0}, {"NAME", 'C', 40, 0}, {"POP", 'N', 10, 0}, {"AREA", 'N', 14, 4}},
                        n, [n](long i) {
                            std::string key = i % 5 == 4 ? "none" + std::to_string(i)
                                                         : scattered_key((long)((long long)i * 7 % n));
                            char r[80];
                            snprintf(r, sizeof r, " %-12s%-40s%10ld%14.4f", key.c_str(),
                                     ("place " + std::to_string(i)).c_str(), i * 37 % 100003, i / 7.0);
                            return std::string(r, 77);
                        });
}

inline std::string scattered_data_table(long n)
{
    return many_records({{"ID", 'C', 12, 0}, {"LABEL", 'C', 30, 0}, {"VALUE", 'N', 12, 3}}, n, [n](long j) {
        char r[60];
        snprintf(r, sizeof r, " %-12s%-30s%12.3f", scattered_key((long)((long long)j * 7919 % n)).c_str(),
                 ("label " + std::to_string(j)).c_str(), j / 3.0);
        return std::string(r, 55);
    });
}

// File names travel as UTF-8, as the tool takes them; on Windows they are
// opened through the wide API.
inline std::filesystem::path fs_path(const std::string &utf8) { return std::filesystem::u8path(utf8); }

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream o(fs_path(path), std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), (std::streamsize)bytes.size());
}

inline std::string read_file(const std::string &path)
{
    std::ifstream i(fs_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

// n bytes of a file from offset on (fewer at its end), for files too large to read whole.
inline std::string read_bytes(const std::string &path, uint64_t offset, size_t n)
{
    std::ifstream i(fs_path(path), std::ios::binary);
    i.seekg((std::streamoff)offset);
    std::string s(n, '\0');
    i.read(&s[0], (std::streamsize)n);
    s.resize(i ? n : (size_t)i.gcount());
    return s;
}

inline bool exists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::exists(fs_path(path), ec);
}

inline bool make_dir(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::create_directory(fs_path(path), ec);
}

inline void remove_file(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove(fs_path(path), ec);
}

// Whether the tests make symbolic links: Windows grants that only to
// administrators (or in developer mode), and Wine makes none.
const bool kSymbolicLinks = !TESTS_ON_WINDOWS;

// A hard link, or with symbolic a symbolic link, at link to target.
inline bool link_file(const std::string &target, const std::string &link, bool symbolic)
{
    std::error_code ec;
    if (symbolic)
        std::filesystem::create_symlink(fs_path(target), fs_path(link), ec);
    else
        std::filesystem::create_hard_link(fs_path(target), fs_path(link), ec);
    return !ec;
}

// The names in a folder, exactly as stored (a name differing only in case
// from another is another name, even where the file system ignores case).
inline std::set<std::string> file_names(const std::string &dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator i(fs_path(dir), ec), end; !ec && i != end; i.increment(ec))
        names.insert(i->path().filename().u8string());
    return names;
}

// What a run of a program left: its exit status (128 + signal when it was
// killed; on Windows the process's exit code) and everything it wrote to
// standard output and standard error. On Windows, where lines end in CRLF,
// out and err hold the lines as Unix writes them (a line that ends in a bare
// LF there shows as "<LF without CR>"), and out_bytes and err_bytes what
// was written.
struct RunResult {
    int status = -1;
    std::string out, err;
    std::string out_bytes, err_bytes;
};

#if TESTS_ON_WINDOWS

typedef HANDLE Process;

inline std::wstring widen(const std::string &utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), nullptr, 0);
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), &w[0], n);
    return w;
}

// One argument as the C run-time's command line parser reads it back.
inline std::wstring quoted_argument(const std::wstring &a)
{
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return a;
    std::wstring q = L"\"";
    for (size_t i = 0;; i++) {
        size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            i++;
            backslashes++;
        }
        if (i == a.size()) {
            q.append(backslashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"')
            q.append(backslashes * 2 + 1, L'\\');
        else
            q.append(backslashes, L'\\');
        q += a[i];
    }
    return q + L"\"";
}

// Lines ending in CRLF as Unix lines; a bare LF marked.
inline std::string unix_lines(const std::string &s)
{
    std::string u;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
            continue;
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            u += "<LF without CR>";
        u += s[i];
    }
    return u;
}

inline HANDLE inheritable_file(const std::string &path, bool write)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the program binary in folder dir with args after argv0, its
// standard output and standard error going to files in dir and its standard
// input reading nothing. setup is the Unix hook run in the child before the
// program starts; nothing on Windows takes it. Returns the process, or null.
template <typename Setup>
Process start_program(const std::string &binary, const std::string &dir, const std::vector<std::string> &args,
                      const std::string &argv0, Setup setup)
{
    (void)setup;
    HANDLE in = inheritable_file("NUL", false);
    HANDLE out = inheritable_file(dir + "/.stdout", true);
    HANDLE err = inheritable_file(dir + "/.stderr", true);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    std::wstring command = quoted_argument(widen(argv0));
    for (const std::string &a : args)
        command += L" " + quoted_argument(widen(a));
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessW(widen(binary).c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  widen(dir).c_str(), &si, &pi);
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    if (!started)
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Waits for a program started in dir and collects what it left.
inline RunResult finish_program(Process process, const std::string &dir)
{
    std::string out = dir + "/.stdout", err = dir + "/.stderr";
    RunResult r;
    if (process == nullptr) {
        r.err = "the program could not be started\n";
        return r;
    }
    DWORD code = 0;
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    r.status = (int)code;
    r.out_bytes = read_file(out);
    r.err_bytes = read_file(err);
    r.out = unix_lines(r.out_bytes);
    r.err = unix_lines(r.err_bytes);
    remove_file(out);
    remove_file(err);
    return r;
}

// Runs the program binary in folder dir with args after argv0. A file size
// limit is a Unix service: a test that needs one is Unix only.
inline RunResult run_program(const std::string &binary, const std::string &dir,
                             const std::vector<std::string> &args, const std::string &argv0 = "tabweld",
                             long file_size_limit = 0)
{
    if (file_size_limit > 0) {
        RunResult r;
        r.err = "no file size limits on Windows\n";
        return r;
    }
    return finish_program(start_program(binary, dir, args, argv0, [] {}), dir);
}

// A private temporary folder, removed with everything in it at scope end.
// Its path is written with "/", which Windows takes as well as "\". When
// none can be made the test stops there, before any file of it could land
// somewhere else.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string base = std::filesystem::temp_directory_path().u8string();
        for (char &c : base)
            if (c == '\\')
                c = '/';
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        static unsigned made = 0;
        for (int attempt = 0; attempt < 100 && path.empty(); attempt++) {
            std::string p = base + "/tabweld-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(made++) + "-" + std::to_string(GetTickCount());
            if (CreateDirectoryW(widen(p).c_str(), nullptr))
                path = p;
        }
        if (path.empty()) {
            std::fprintf(stderr, "no temporary folder in %s: error %lu\n", base.c_str(), GetLastError());
            std::abort();
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        // Read-only files are made writable first: Windows removes no read-only file.
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator i(fs_path(path), ec), end; !ec && i != end;
             i.increment(ec))
            SetFileAttributesW(i->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(fs_path(path), ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Text a program wrote, its lines as Unix writes them.
inline std::string lines_as_unix(const std::string &text) { return unix_lines(text); }

#else

inline std::string lines_as_unix(const std::string &text) { return text; }

typedef pid_t Process;

// Starts the program binary in folder dir with args after argv0, its
// standard output and standard error going to files in dir; setup() runs in
// the child just before the program starts. Returns the child's process id.
template <typename Setup>
Process start_program(const std::string &binary, const std::string &dir, const std::vector<std::string> &args,
                      const std::string &argv0, Setup setup)
{
    std::string out = dir + "/.stdout", err = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        setup();
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(121);
    }
    return pid;
}

// Waits for a program started in dir and collects what it left.
inline RunResult finish_program(Process pid, const std::string &dir)
{
    std::string out = dir + "/.stdout", err = dir + "/.stderr";
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = r.out_bytes = read_file(out);
    r.err = r.err_bytes = read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// Runs the program binary in folder dir with a pipe as standard input, closed once the progress
// line "progress <at>" has been written (never, for at < 0: the pipe stays
// open to the end), and with standard error read through a pipe too.
inline RunResult run_with_input(const std::string &binary, const std::string &dir,
                                const std::vector<std::string> &args, int at)
{
    int in[2], err[2];
    if (pipe(in) != 0 || pipe(err) != 0)
        return RunResult();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        close(in[1]);
        close(err[0]);
        if (chdir(dir.c_str()) != 0)
            _exit(120);
        std::vector<char *> argv = {const_cast<char *>("tabweld")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(121);
    }
    close(in[0]);
    close(err[1]);
    RunResult r;
    std::string want = "progress " + std::to_string(at) + "\n";
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) {
        r.err.append(buf, (size_t)n);
        if (at >= 0 && in[1] >= 0 && r.err.find(want) != std::string::npos) {
            close(in[1]);
            in[1] = -1;
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Runs the program binary in folder dir with args after argv0. A
// file_size_limit above 0 caps the size of the files it writes, with the
// signal for that at its default action, as a shell's limit leaves it.
inline RunResult run_program(const std::string &binary, const std::string &dir,
                             const std::vector<std::string> &args, const std::string &argv0 = "tabweld",
                             long file_size_limit = 0)
{
    pid_t pid = start_program(binary, dir, args, argv0, [&] {
        if (file_size_limit > 0) {
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit rl = {(rlim_t)file_size_limit, (rlim_t)file_size_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
    });
    return finish_program(pid, dir);
}

// A private temporary folder, removed with everything in it at scope end.
// When none can be made the test stops there, before any file of it could
// land somewhere else.
struct TempDir {
    std::string path;
    TempDir()
    {
        const char *tmpdir = getenv("TMPDIR");
        std::string t = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tabweld-test-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::fprintf(stderr, "no temporary folder %s: %s\n", t.c_str(), std::strerror(errno));
            std::abort();
        }
        path = buf.data();
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

#endif

// An output table as it stands on disk.
struct Parsed {
    bool ok = false;
    unsigned char version = 0, language_driver = 0;
    uint32_t record_count = 0;
    unsigned header_length = 0, record_length = 0;
    std::vector<Field> fields;
    std::vector<std::string> records;  // record bytes, deletion flag first
    size_t file_size = 0;
    bool end_mark = false;             // a 0x1A byte follows the last record

    // Field k of record r, as stored.
    std::string value(size_t r, size_t k) const
    {
        size_t off = 1;
        for (size_t i = 0; i < k; i++)
            off += width_of(fields[i]);
        return records[r].substr(off, width_of(fields[k]));
    }
};

inline Parsed parse(const std::string &bytes)
{
    Parsed p;
    p.file_size = bytes.size();
    if (bytes.size() < 32)
        return p;
    auto u8 = [&](size_t i) { return (unsigned)(unsigned char)bytes[i]; };
    p.version = (unsigned char)u8(0);
    p.record_count = u8(4) | u8(5) << 8 | u8(6) << 16 | (uint32_t)u8(7) << 24;
    p.header_length = u8(8) | u8(9) << 8;
    p.record_length = u8(10) | u8(11) << 8;
    p.language_driver = (unsigned char)u8(29);
    size_t pos = 32;
    while (pos + 32 <= p.header_length && pos < bytes.size() && bytes[pos] != '\r') {
        Field f;
        f.name = bytes.substr(pos, 11);
        f.name = f.name.substr(0, f.name.find('\0'));
        f.type = bytes[pos + 11];
        f.length = u8(pos + 16);
        f.decimal = u8(pos + 17);
        p.fields.push_back(f);
        pos += 32;
    }
    size_t rec = p.header_length;
    for (uint32_t r = 0; r < p.record_count && rec + p.record_length <= bytes.size(); r++) {
        p.records.push_back(bytes.substr(rec, p.record_length));
        rec += p.record_length;
    }
    p.end_mark = rec < bytes.size() && bytes[rec] == '\x1a';
    p.ok = p.records.size() == p.record_count;
    return p;
}

}  // namespace fixture

#endif
