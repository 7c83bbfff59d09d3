#include "sys/xrand.h"

#include <cerrno>
#include <sys/random.h>

XSTATUS XRand_Bytes(uint8_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL) return XSTDINV;

    size_t nDone = 0;
    while (nDone < nSize) {
        /* Large requests may return short and any request may be interrupted: loop until full. */
        ssize_t nGot = getrandom(pBuffer + nDone, nSize - nDone, 0);
        if (nGot < 0) {
            if (errno == EINTR) continue;
            return XSTDERR;
        }
        nDone += (size_t)nGot;
    }
    return XSTDOK;
}
