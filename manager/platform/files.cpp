#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvmgr {

int read_whole_file(const std::string &path, std::string &content) {
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[65536];
    int nError = 0;
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) nError = errno;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return nError;
}

} // namespace corvmgr
