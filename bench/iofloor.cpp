// iofloor.cpp - the I/O floor of a join: reads both input files front to back
// and writes as many bytes as the output has, in large blocks, to a file it
// creates. No join can move less data. The output file must not exist: the
// floor is that of writing a fresh file, not of truncating an old one.
//
//   iofloor main.dbf data.dbf out_bytes out_file
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

static bool drain(const char *path, std::vector<char> &buf)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
    }
    close(fd);
    return n == 0;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s main.dbf data.dbf out_bytes out_file\n", argv[0]);
        return 2;
    }
    std::vector<char> buf(1 << 16, ' ');
    if (!drain(argv[1], buf) || !drain(argv[2], buf)) {
        perror("read");
        return 1;
    }
    long long left = atoll(argv[3]);
    int fd = open(argv[4], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        perror(argv[4]);
        return 1;
    }
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = ' ';
    while (left > 0) {
        ssize_t n = write(fd, buf.data(), left < (long long)buf.size() ? (size_t)left : buf.size());
        if (n <= 0) {
            perror("write");
            return 1;
        }
        left -= n;
    }
    return close(fd) == 0 ? 0 : 1;
}
