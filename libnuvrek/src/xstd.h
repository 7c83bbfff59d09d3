/*
 * Shared definitions of the Nuvrek library: status values, the 8-bit boolean, atomic integers and
 * the argument-check line every module prints before it returns an error value.
 */
#ifndef NUVREK_XSTD_H
#define NUVREK_XSTD_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Most functions return 1 on success, 0 when nothing was done, -1 on failure, -2 on a bad argument. */
typedef int32_t XSTATUS;
typedef uint8_t xbool_t;

/* A 32-bit value that threads share; on this platform every access goes through std::atomic. */
typedef int32_t xatomic_t;
typedef std::atomic<xatomic_t> xvolatile_t;

#define XTRUE 1
#define XFALSE 0

#define XSTDOK 1
#define XSTDNON 0
#define XSTDERR -1
#define XSTDINV -2

#define XSTD_CLR_RED "\033[31m"
#define XSTD_CLR_RESET "\033[0m"

#define XSTD_MIN(a, b) (((a) < (b)) ? (a) : (b))
#define XSTD_MAX(a, b) (((a) > (b)) ? (a) : (b))

#define XSTD_STRINGIFY_(x) #x
#define XSTD_STRINGIFY(x) XSTD_STRINGIFY_(x)

/* Prints "<error> Assert failed: file:function():line" to standard output (not the logger), so the
 * line appears whether or not a logger was ever set up. */
void XStd_AssertFailed(const char *pFile, const char *pFunc, const char *pLine);

/* The line for the current place in the source. */
#define XSTD_ASSERT_LINE() XStd_AssertFailed(__FILE__, __func__, XSTD_STRINGIFY(__LINE__))

/* Argument checks: print the line and return the error value when the condition does not hold. */
#define XASSERT(cond, ret)                                                                                   \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            XSTD_ASSERT_LINE();                                                                              \
            return ret;                                                                                      \
        }                                                                                                    \
    } while (0)

#define XASSERT_VOID(cond)                                                                                   \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            XSTD_ASSERT_LINE();                                                                              \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

#endif /* NUVREK_XSTD_H */
