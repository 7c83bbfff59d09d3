#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvmgr {

int read_whole_file(const std::string &path, std::string &content) {
    content.clear();
    /* Without O_NONBLOCK, opening a FIFO waits for a writer: the caller (the window's main thread)
     * would hang until someone writes to it. */
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st {};
    int nKind = 0;
    if (::fstat(fd, &st) != 0) {
        nKind = errno;
    } else if (!S_ISREG(st.st_mode)) {
        nKind = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (nKind) {
        ::close(fd);
        return nKind;
    }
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
