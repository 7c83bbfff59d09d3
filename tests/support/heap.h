/*
 * What glibc's heap has handed out and not had back, for tests of what a thread keeps for later.
 * Meaningless under the sanitizers, whose heap keeps freed blocks itself.
 */
#ifndef CORV_TEST_HEAP_H
#define CORV_TEST_HEAP_H

#include <malloc.h>

#include <cstddef>

namespace corv_test {

inline size_t HeapInUse() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace corv_test

#endif /* CORV_TEST_HEAP_H */
