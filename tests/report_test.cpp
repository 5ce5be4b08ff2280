// --progress on a terminal: the rewritten line at any counts, as a terminal
// of 80 columns shows it. Standard error is a pseudo-terminal while the
// progress runs in-process, and what reaches it is played on a model
// screen: every line must fit without wrapping, so that the carriage return
// rewrites all of it, and the erase at the end must leave no character.
#include "dbf_fixture.h"
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !TESTS_ON_WINDOWS

namespace {

// The screen a byte stream leaves on a terminal of width columns: a
// character past the last column goes to the start of the next row.
std::vector<std::string> played(const std::string &bytes, size_t width)
{
    std::vector<std::string> rows(1, std::string(width, ' '));
    size_t row = 0, col = 0;
    for (char c : bytes) {
        if (c == '\r') {
            col = 0;
            continue;
        }
        if (c == '\n' || col == width) {
            row++;
            col = 0;
            if (row == rows.size())
                rows.push_back(std::string(width, ' '));
            if (c == '\n')
                continue;
        }
        rows[row][col++] = c;
    }
    return rows;
}

// Runs the progress of a join of these counts with standard error on a
// pseudo-terminal; what the terminal got.
std::string progress_on_terminal(long long data_records, long long main_records)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return "no pseudo-terminal";
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    fflush(stderr);
    int saved = dup(2);
    dup2(slave, 2);
    close(slave);
    Progress p;
    progress_start(&p, data_records, main_records);
    for (long long d = 0; d <= data_records; d += data_records / 7 + 1)
        progress_advance(&p, d, 0);
    progress_advance(&p, data_records, 0);
    for (long long m = 0; m <= main_records; m += main_records / 7 + 1)
        progress_advance(&p, data_records, m);
    progress_advance(&p, data_records, main_records);
    progress_end(&p);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string got;
    char buf[4096];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    close(master);
    return got;
}

TEST(Progress, TheTerminalLineFitsAndIsErased)
{
    const struct {
        long long data, main;
        const char *last;  // the last line shown
    } cases[] = {
        {5, 5, "tabweld: data read 5/5, main joined 5/5"},
        {1000000, 1000000, "tabweld: data read 1000000/1000000, main joined 1000000/1000000"},
        {2147483647, 2147483647,
         "tabweld: data read 2147483647/2147483647, main joined 2147483647/2147483647"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.last);
        std::string got = progress_on_terminal(c.data, c.main);
        ASSERT_NE(got, "no pseudo-terminal");
        size_t end = got.rfind(c.last);
        EXPECT_NE(end, std::string::npos) << got;
        for (size_t at = 0, next; at < got.size(); at = next + 1) {
            next = got.find('\r', at);
            if (next == std::string::npos)
                next = got.size();
            EXPECT_LE(next - at, 79u) << got.substr(at, next - at);
        }
        std::vector<std::string> screen = played(got, 80);
        EXPECT_EQ(screen.size(), 1u) << "a line wrapped";
        EXPECT_EQ(screen[0], std::string(80, ' ')) << "left behind";
    }
}

}  // namespace

#else

UNIX_ONLY_TEST_NO_FIXTURE(Progress, TheTerminalLineFitsAndIsErased, "a pseudo-terminal")

#endif
