#pragma once
/* Waiting for descriptors, signals that end the agent, and the clock. */

#include <cstddef>
#include <cstdint>

namespace corvagent {

struct WaitItem {
    int nFd = -1;
    bool bRead = false;
    bool bWrite = false;
    bool bReadable = false; /* also set on hang-up and error, so the reader sees the end */
    bool bWritable = false;
};

/* Waits up to nTimeoutMs for the items; 0 on time-out or interruption by a signal, -1 on error. */
int WaitFor(WaitItem *pItems, size_t nCount, int nTimeoutMs);

/* SIGTERM, SIGINT and SIGHUP set a flag instead of ending the process, and interrupt the wait. */
void InstallStopSignals();
bool StopRequested();

/* Monotonic milliseconds. */
uint64_t NowMs();

} // namespace corvagent
