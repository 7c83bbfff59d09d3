/*
 * Processor count from sysconf, affinity through pthread_setaffinity_np on the calling thread.
 */
#include "sys/cpu.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// 0 means not read yet. Threads racing on the first call may each ask sysconf, which costs only a
// repeated query.
static std::atomic<int> g_nCPUCount(0);

// Replaces the thread's whole mask. The pthread call returns its error number directly, so success
// is tested against 0.
static XSTATUS XCPU_Apply(const cpu_set_t *pSet) {
    return pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), pSet) == 0 ? XSTDOK : XSTDERR;
}

int XCPU_GetCount(void) {
    int nCount = g_nCPUCount.load();
    if (nCount > 0) return nCount;
    nCount = (int)sysconf(_SC_NPROCESSORS_ONLN);
    g_nCPUCount.store(nCount);
    return nCount;
}

XSTATUS XCPU_SetAffinity(int *pCPUs, size_t nCount, xpid_t nPID) {
    (void)nPID;
    if (pCPUs == NULL || nCount == 0) return XSTDERR;
    int nCPUs = XCPU_GetCount();
    if (nCPUs <= 0) return XSTDERR;

    cpu_set_t set;
    CPU_ZERO(&set);
    size_t nValid = 0;
    for (size_t i = 0; i < nCount; i++) {
        // The CPU_SETSIZE bound keeps CPU_SET inside the fixed-size set. With 4 processors online,
        // the list {1, 9, -1} sets bit 1 alone.
        if (pCPUs[i] < 0 || pCPUs[i] >= nCPUs || pCPUs[i] >= CPU_SETSIZE) continue;
        CPU_SET(pCPUs[i], &set);
        nValid++;
    }
    // An empty mask would be refused by the system, so it is never applied.
    return nValid ? XCPU_Apply(&set) : XSTDOK;
}

XSTATUS XCPU_SetSingle(int nCPU, xpid_t nPID) {
    (void)nPID;
    int nCPUs = XCPU_GetCount();
    if (nCPUs <= 0 || nCPU < 0) return XSTDERR;
    if (nCPU >= nCPUs || nCPU >= CPU_SETSIZE) return XSTDOK;

    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCPU, &set);
    return XCPU_Apply(&set);
}

XSTATUS XCPU_AddAffinity(int nCPU, xpid_t nPID) {
    (void)nPID;
    int nCPUs = XCPU_GetCount();
    if (nCPUs <= 0 || nCPU < 0) return XSTDERR;
    if (nCPU >= nCPUs || nCPU >= CPU_SETSIZE) return XSTDOK;

    cpu_set_t set;
    CPU_ZERO(&set);
    // Starts from the current mask because XCPU_Apply replaces it: a thread on 0 and 2 that adds 3
    // ends with 0, 2 and 3.
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return XSTDERR;
    CPU_SET(nCPU, &set);
    return XCPU_Apply(&set);
}

XSTATUS XCPU_DelAffinity(int nCPU, xpid_t nPID) {
    (void)nCPU;
    (void)nPID;
    return XSTDERR;
}
