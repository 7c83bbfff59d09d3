/*
 * Finds a free loopback port, and stops or restores the UDP reception of a running process from
 * outside it. FilterUdpOf walks the process's descriptors in /proc, takes a copy of each through a
 * pidfd and sets or removes a socket filter on it; DropUdpOf and RestoreUdpOf differ only in the
 * filter they pass. A copy refers to the same socket, so the change holds for the process and
 * outlasts the copy.
 */
#include "netutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corv_test {

// Returns 0 when no port could be had. Closing the socket releases the port, so nothing reserves
// it for the caller.
uint16_t FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (bind(fd, (sockaddr *)&addr, sizeof(addr)) == 0 && getsockname(fd, (sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

} // namespace corv_test

namespace corv_test {

namespace {

/* Applies filter (or, null, takes the filter off) on every UDP socket of process pid. */
int FilterUdpOf(int pid, const sock_fprog *filter) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fdDir.c_str());
    if (d == nullptr) return -1;
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        closedir(d);
        return -1;
    }
    int filtered = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = (int)syscall(SYS_pidfd_getfd, pidfd, atoi(e->d_name), 0);
        // The process may have closed the descriptor since it was listed; that one is skipped.
        if (fd < 0) continue;
        int type = 0;
        socklen_t len = sizeof(type);
        sockaddr_storage addr{};
        socklen_t addrLen = sizeof(addr);
        int dummy = 0;
        /* Only the network's datagrams: the programs' own socket pairs stay as they are. */
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, (sockaddr *)&addr, &addrLen) == 0 &&
            (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) &&
            (filter != nullptr ? setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, filter, sizeof(*filter))
                               : setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &dummy, sizeof(dummy))) == 0)
            filtered++;
        close(fd);
    }
    close(pidfd);
    closedir(d);
    return filtered;
}

} // namespace

int DropUdpOf(int pid) {
    // One instruction that returns 0, the number of bytes to keep, so the kernel discards each
    // datagram.
    struct sock_filter dropAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    struct sock_fprog program = {1, dropAll};
    return FilterUdpOf(pid, &program);
}

int RestoreUdpOf(int pid) {
    return FilterUdpOf(pid, nullptr);
}

} // namespace corv_test
