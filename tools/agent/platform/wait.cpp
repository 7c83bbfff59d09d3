/*
 * Wraps poll for an array of descriptors owned by the caller, and turns stop signals into a flag.
 * A wait cut short by a signal returns 0 just like a time-out, so the caller has to ask
 * StopRequested between waits.
 */
#include "wait.h"

#include "sys/sig.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <time.h>
#include <vector>

namespace corvagent {

namespace {

volatile sig_atomic_t g_bStop = 0;

void OnStopSignal(int) {
    g_bStop = 1;
}

} // namespace

int WaitFor(WaitItem *pItems, size_t nCount, int nTimeoutMs) {
    std::vector<struct pollfd> fds;
    for (size_t i = 0; i < nCount; i++) {
        pItems[i].bReadable = pItems[i].bWritable = false;
        struct pollfd p = {pItems[i].nFd, 0, 0};
        if (pItems[i].bRead) p.events |= POLLIN;
        if (pItems[i].bWrite) p.events |= POLLOUT;
        // poll ignores entries with a negative descriptor, so an unused item keeps its index and
        // reports nothing.
        if (pItems[i].nFd < 0) p.fd = -1;
        fds.push_back(p);
    }
    const int n = ::poll(fds.data(), fds.size(), nTimeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (size_t i = 0; i < nCount; i++) {
        const short r = fds[i].revents;
        pItems[i].bReadable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        pItems[i].bWritable = (r & POLLOUT) != 0;
    }
    return n;
}

void InstallStopSignals() {
    int signals[] = {SIGTERM, SIGINT, SIGHUP};
    XSig_Register(signals, sizeof(signals) / sizeof(signals[0]), OnStopSignal);
}

bool StopRequested() {
    return g_bStop != 0;
}

uint64_t NowMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

} // namespace corvagent
