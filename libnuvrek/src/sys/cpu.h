/*
 * The processor count and the calling thread's processor affinity.
 */
#ifndef NUVREK_CPU_H
#define NUVREK_CPU_H

#include "xstd.h"

#include <sys/types.h>

typedef pid_t xpid_t;

/* The number of online processors, read from the system once and cached (a cached value of 0 or
 * less is read again). Any thread may call it. */
int XCPU_GetCount(void);
/* Binds the calling thread to the listed processors together (indices at or above the count are
 * skipped; with none left the affinity stays). 1, or -1 for a null list, a count of 0, an unknown
 * processor count or a refused mask. nPID has no effect. */
XSTATUS XCPU_SetAffinity(int *pCPUs, size_t nCount, xpid_t nPID);
/* Binds the calling thread to processor nCPU alone; an index at or above the count does nothing and
 * gives 1; -1 for a negative index, an unknown count or a refused mask. */
XSTATUS XCPU_SetSingle(int nCPU, xpid_t nPID);
/* Adds processor nCPU to the calling thread's affinity; results as XCPU_SetSingle. */
XSTATUS XCPU_AddAffinity(int nCPU, xpid_t nPID);
/* Not supported: -1. */
XSTATUS XCPU_DelAffinity(int nCPU, xpid_t nPID);

#endif /* NUVREK_CPU_H */
