/*
 * Locks, a two-flag barrier between threads and a millisecond-grained sleep.
 * Every lock carries an enable flag: a disabled lock makes every operation a no-op.
 */
#ifndef NUVREK_SYNC_H
#define NUVREK_SYNC_H

#include <pthread.h>

#include "xstd.h"

/* A recursive mutex: the thread that holds it may lock it again. */
typedef struct XSyncMutex {
    pthread_mutex_t mutex;
    xbool_t bEnabled;
} xsync_mutex_t;

typedef struct XSyncRW {
    xbool_t bExclusive; /* 1 while held for writing */
    pthread_rwlock_t rwLock;
    xbool_t bEnabled;
} xsync_rw_t;

/* A condition to wait on while holding an xsync_mutex_t locked once. */
typedef struct XSyncCond {
    pthread_cond_t cond;
    xbool_t bEnabled;
} xsync_cond_t;

/* A raising thread sets nBar and waits for the other thread to set nAck. */
typedef struct XSyncBar {
    xvolatile_t nBar;
    xvolatile_t nAck;
} xsync_bar_t;

void XSync_Init(xsync_mutex_t *pSync);
void XSync_Destroy(xsync_mutex_t *pSync);
void XSync_Lock(xsync_mutex_t *pSync);
void XSync_Unlock(xsync_mutex_t *pSync);

void XSync_CondInit(xsync_cond_t *pCond);
void XSync_CondDestroy(xsync_cond_t *pCond);
/* Releases the mutex (held once by the caller), waits until signalled or nTimeoutMs passed, and
 * takes the mutex again. Spurious wake-ups happen: the caller checks its condition in a loop. */
void XSync_CondWait(xsync_cond_t *pCond, xsync_mutex_t *pSync, uint32_t nTimeoutMs);
void XSync_CondBroadcast(xsync_cond_t *pCond);

void XRWSync_Init(xsync_rw_t *pSync);
void XRWSync_ReadLock(xsync_rw_t *pSync);
void XRWSync_WriteLock(xsync_rw_t *pSync);
void XRWSync_Unlock(xsync_rw_t *pSync);
void XRWSync_Destroy(xsync_rw_t *pSync);

/* Raises the barrier (nBar 1, then nAck 0). */
void XSyncBar_Bar(xsync_bar_t *pBar);
/* Acknowledges it (nAck 1). */
void XSyncBar_Ack(xsync_bar_t *pBar);
/* Lowers both flags (nBar 0, then nAck 0). */
void XSyncBar_Reset(xsync_bar_t *pBar);
/* 1 when the flag is set, else 0. */
uint8_t XSyncBar_CheckBar(xsync_bar_t *pBar);
uint8_t XSyncBar_CheckAck(xsync_bar_t *pBar);

/* Waits for the acknowledgement, sleeping nSleepUsec after each failed check (spinning when 0).
 * Returns the microseconds slept in total. */
uint32_t XSyncBar_WaitAck(xsync_bar_t *pBar, uint32_t nSleepUsec);

/* Sleeps nUsecs / 1000 milliseconds, at least one. */
void xusleep(uint32_t nUsecs);

#endif /* NUVREK_SYNC_H */
