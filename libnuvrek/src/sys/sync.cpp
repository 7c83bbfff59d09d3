/*
 * Wraps pthread locks, a condition variable, a two-flag barrier and a sleep. The init functions
 * set an enable flag and the destroy functions clear it, so locking after a destroy, or destroying
 * twice, does nothing. That flag must hold a defined value, zero or set by init, before another
 * call reads it. The barrier uses no lock: one thread raises it and polls until the other
 * acknowledges.
 */
#include "sys/sync.h"

#include <time.h>

#include <cerrno>
#include <ctime>

void XSync_Init(xsync_mutex_t *pSync) {
    if (pSync == NULL) return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Without the recursive type, a thread that locks again what it already holds, as a log
    // callback that logs does, could deadlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&pSync->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    pSync->bEnabled = XTRUE;
}

void XSync_Destroy(xsync_mutex_t *pSync) {
    if (pSync == NULL) return;
    if (pSync->bEnabled) pthread_mutex_destroy(&pSync->mutex);
    pSync->bEnabled = XFALSE;
}

void XSync_Lock(xsync_mutex_t *pSync) {
    if (pSync != NULL && pSync->bEnabled) pthread_mutex_lock(&pSync->mutex);
}

void XSync_Unlock(xsync_mutex_t *pSync) {
    if (pSync != NULL && pSync->bEnabled) pthread_mutex_unlock(&pSync->mutex);
}

void XSync_CondInit(xsync_cond_t *pCond) {
    if (pCond == NULL) return;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // XSync_CondWait computes its deadline on this same clock. On the default realtime clock the
    // two would not match, and a change of the system time would shift the wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&pCond->cond, &attr);
    pthread_condattr_destroy(&attr);
    pCond->bEnabled = XTRUE;
}

void XSync_CondDestroy(xsync_cond_t *pCond) {
    if (pCond == NULL) return;
    if (pCond->bEnabled) pthread_cond_destroy(&pCond->cond);
    pCond->bEnabled = XFALSE;
}

void XSync_CondWait(xsync_cond_t *pCond, xsync_mutex_t *pSync, uint32_t nTimeoutMs) {
    if (pCond == NULL || !pCond->bEnabled || pSync == NULL || !pSync->bEnabled) return;
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The wait takes an absolute deadline with the nanoseconds below one second. For 1500 ms at
    // 10.7 s the sums are 11 s and 1200000000 ns, carried to 12 s and 200000000 ns.
    until.tv_sec += nTimeoutMs / 1000;
    until.tv_nsec += (long)(nTimeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    // The result is dropped, so a timeout and a wake-up look the same to the caller.
    pthread_cond_timedwait(&pCond->cond, &pSync->mutex, &until);
}

void XSync_CondBroadcast(xsync_cond_t *pCond) {
    if (pCond != NULL && pCond->bEnabled) pthread_cond_broadcast(&pCond->cond);
}

void XRWSync_Init(xsync_rw_t *pSync) {
    if (pSync == NULL) return;
    pthread_rwlock_init(&pSync->rwLock, NULL);
    pSync->bExclusive = XFALSE;
    pSync->bEnabled = XTRUE;
}

void XRWSync_ReadLock(xsync_rw_t *pSync) {
    if (pSync != NULL && pSync->bEnabled) pthread_rwlock_rdlock(&pSync->rwLock);
}

void XRWSync_WriteLock(xsync_rw_t *pSync) {
    if (pSync == NULL || !pSync->bEnabled) return;
    pthread_rwlock_wrlock(&pSync->rwLock);
    pSync->bExclusive = XTRUE;
}

void XRWSync_Unlock(xsync_rw_t *pSync) {
    if (pSync == NULL || !pSync->bEnabled) return;
    /* Only the writer can see bExclusive set: readers and the writer never hold the lock together. */
    if (pSync->bExclusive) pSync->bExclusive = XFALSE;
    // The flag is cleared before this release; clearing it afterwards could wipe the mark of a
    // writer that has just taken the lock.
    pthread_rwlock_unlock(&pSync->rwLock);
}

void XRWSync_Destroy(xsync_rw_t *pSync) {
    if (pSync == NULL) return;
    /* The Windows slim lock needs no release; a pthread rwlock does. */
    if (pSync->bEnabled) pthread_rwlock_destroy(&pSync->rwLock);
    pSync->bEnabled = XFALSE;
}

void XSyncBar_Bar(xsync_bar_t *pBar) {
    if (pBar == NULL) return;
    pBar->nBar.exchange(1);
    pBar->nAck.exchange(0);
}

void XSyncBar_Ack(xsync_bar_t *pBar) {
    if (pBar != NULL) pBar->nAck.exchange(1);
}

void XSyncBar_Reset(xsync_bar_t *pBar) {
    if (pBar == NULL) return;
    pBar->nBar.exchange(0);
    pBar->nAck.exchange(0);
}

uint8_t XSyncBar_CheckBar(xsync_bar_t *pBar) {
    // Adding 0 reads the flag without changing it.
    return pBar != NULL && pBar->nBar.fetch_add(0) ? 1 : 0;
}

uint8_t XSyncBar_CheckAck(xsync_bar_t *pBar) {
    return pBar != NULL && pBar->nAck.fetch_add(0) ? 1 : 0;
}

uint32_t XSyncBar_WaitAck(xsync_bar_t *pBar, uint32_t nSleepUsec) {
    uint32_t nSlept = 0;
    if (pBar == NULL) return 0;

    // There is no time limit: the loop ends only once nAck is set. The total adds up the requested
    // sleeps, not measured time.
    while (!XSyncBar_CheckAck(pBar)) {
        if (nSleepUsec == 0) continue;
        xusleep(nSleepUsec);
        nSlept += nSleepUsec;
    }

    return nSlept;
}

void xusleep(uint32_t nUsecs) {
    // Cuts to whole milliseconds: 2500 sleeps for 2 ms, while 300 or 0 still sleeps for 1 ms.
    uint32_t nMsecs = nUsecs / 1000;
    if (nMsecs == 0) nMsecs = 1;

    struct timespec ts;
    ts.tv_sec = nMsecs / 1000;
    ts.tv_nsec = (long)(nMsecs % 1000) * 1000000L;

    /* A signal must not cut the wait short: sleep on for what is left. */
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
}
