/*
 * Small network helpers for tests.
 */
#ifndef CORV_TEST_NETUTIL_H
#define CORV_TEST_NETUTIL_H

#include <cstdint>

namespace corv_test {

/* A loopback TCP port that was free a moment ago; a listener that takes it sets address reuse. Only
 * for interfaces that refuse port 0; everything else binds port 0 and reads the port back. */
uint16_t FreeTcpPort();

} // namespace corv_test

#endif /* CORV_TEST_NETUTIL_H */
