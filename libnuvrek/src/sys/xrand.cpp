#include "sys/xrand.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <pthread.h>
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

namespace {

struct Reserve {
    uint8_t aBytes[4096];
    size_t nLeft = 0; /* the unused bytes are the first nLeft */
    ~Reserve() { OPENSSL_cleanse(aBytes, sizeof(aBytes)); }
};

thread_local Reserve g_reserve;

/* Only the forking thread lives on in the child, and this runs in it. */
void EmptyReserveInChild() {
    OPENSSL_cleanse(g_reserve.aBytes, sizeof(g_reserve.aBytes));
    g_reserve.nLeft = 0;
}

} // namespace

XSTATUS XRand_Take(uint8_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL) return XSTDINV;
    if (nSize > XRAND_TAKE_MAX) return XRand_Bytes(pBuffer, nSize);

    static std::once_flag s_atFork;
    std::call_once(s_atFork, [] { pthread_atfork(NULL, NULL, EmptyReserveInChild); });

    Reserve &r = g_reserve;
    if (r.nLeft < nSize) {
        if (XRand_Bytes(r.aBytes, sizeof(r.aBytes)) != XSTDOK) return XSTDERR;
        r.nLeft = sizeof(r.aBytes);
    }
    r.nLeft -= nSize;
    /* Bytes handed out are gone from the reserve. */
    memcpy(pBuffer, r.aBytes + r.nLeft, nSize);
    OPENSSL_cleanse(r.aBytes + r.nLeft, nSize);
    return XSTDOK;
}
