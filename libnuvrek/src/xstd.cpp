#include "xstd.h"

void XStd_AssertFailed(const char *pFile, const char *pFunc, const char *pLine) {
    printf("%s<error>%s Assert failed: %s:%s():%s\n", XSTD_CLR_RED, XSTD_CLR_RESET, pFile ? pFile : "",
           pFunc ? pFunc : "", pLine ? pLine : "");
    /* The line must not sit in a buffer when the process dies right after the failed check. */
    fflush(stdout);
}
