/*
 * The argument-check line of the protocol code. The client reports it through the logger at error
 * level ("Assert failed: file:function():line"), so it reaches the same sinks as every other line.
 */
#ifndef CORVALINTH_CHECK_H
#define CORVALINTH_CHECK_H

#include "sys/log.h"
#include "xstd.h"

/* Guards that log a failed condition and leave the calling function at once, without ending the
   process. Being macros, they expand where they are used, so the file, function and line logged
   are the caller's. Both checks share the logging line and differ only in whether the function
   returns a value. */
#define CORVALINTH_FAIL()                                                                                    \
    XLog_Display(XLOG_ERROR, XTRUE, "Assert failed: %s:%s():%s", __FILE__, __func__, XSTD_STRINGIFY(__LINE__))

/* The condition is evaluated once, in every build, and ret only on failure. The return skips any
   cleanup further down, so check before acquiring anything. The do-while makes the whole a single
   statement, which keeps an unbraced if with an else working. */
#define CORVALINTH_CHECK(cond, ret)                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            CORVALINTH_FAIL();                                                                               \
            return ret;                                                                                      \
        }                                                                                                    \
    } while (0)

/* For functions returning void, where a return with an empty value argument would not express the
   intent. */
#define CORVALINTH_CHECK_VOID(cond)                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            CORVALINTH_FAIL();                                                                               \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

#endif /* CORVALINTH_CHECK_H */
