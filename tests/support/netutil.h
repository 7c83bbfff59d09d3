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

/* Makes every UDP socket that process pid holds now drop all it receives (a socket filter that
 * takes nothing), as a network that stopped carrying its datagrams; done to both ends of a path,
 * nothing crosses it either way. The process must be this one or a child of it. Returns the number
 * of sockets filtered, -1 on a failure. */
int DropUdpOf(int pid);
/* Takes that filter off again: the path carries datagrams from here on. Returns the number of
 * sockets it was taken off (sockets made since count too), -1 on a failure. */
int RestoreUdpOf(int pid);

} // namespace corv_test

#endif /* CORV_TEST_NETUTIL_H */
