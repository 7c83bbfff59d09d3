/*
 * The heap as the operating system sees it: memory freed by the program can stay mapped to the
 * process until the allocator is asked to give it back.
 */
#ifndef NUVREK_XMEM_H
#define NUVREK_XMEM_H

#include "xstd.h"

/* Gives the free pages of the heap back to the system where the allocator can (a no-op elsewhere).
 * For after a large short-lived working area, not for a hot path. */
void XMem_ReturnFree(void);

#endif /* NUVREK_XMEM_H */
