/*
 * Trims the heap through glibc's malloc_trim; other C libraries get an empty function.
 */
#include "sys/xmem.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void XMem_ReturnFree(void) {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
