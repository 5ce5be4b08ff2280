// dbf_fixture.h - DBF files built byte by byte, and read back the same way.
//
// Tests describe a table as field descriptors and records of stored bytes,
// so they can hold what the DBF library would never write (16-bit widths,
// zero bytes inside fields, lying headers, odd type letters). The reader
// parses an output file without the library, so a test sees exactly the
// bytes on disk.
#ifndef DBF_FIXTURE_H
#define DBF_FIXTURE_H

// 1 in a build with AddressSanitizer, which handles some signals itself and
// cannot run under an address space limit.
#if defined(__SANITIZE_ADDRESS__)
#define TESTS_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTS_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TESTS_UNDER_ADDRESS_SANITIZER
#define TESTS_UNDER_ADDRESS_SANITIZER 0
#endif

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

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
    long record_count = -1;            // header's record count; -1: records.size()
    long record_length = -1;           // header's record length; -1: 1 + sum of widths
    long header_length = -1;           // header's header length; -1: 32 + 32 n + 1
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
        long nrec = record_count >= 0 ? record_count : (long)records.size();
        long rlen = record_length >= 0 ? record_length : reclen;
        long hlen = header_length >= 0 ? header_length : 32 + 32 * (long)fields.size() + 1;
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
        while ((long)h.size() < hlen)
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

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), (std::streamsize)bytes.size());
}

inline std::string read_file(const std::string &path)
{
    std::ifstream i(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What a run of a program left: its exit status (128 + signal when it was
// killed) and everything it wrote to standard output and standard error.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Starts the program binary in folder dir with args after argv0, its
// standard output and standard error going to files in dir; setup() runs in
// the child just before the program starts. Returns the child's process id.
template <typename Setup>
pid_t start_program(const std::string &binary, const std::string &dir, const std::vector<std::string> &args,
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
inline RunResult finish_program(pid_t pid, const std::string &dir)
{
    std::string out = dir + "/.stdout", err = dir + "/.stderr";
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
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
