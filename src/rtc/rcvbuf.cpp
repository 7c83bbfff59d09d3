/* The one socket call of the layer, kept apart so a port replaces only this file. */
#include "rtc_internal.h"

#include <sys/socket.h>

namespace corvrtc {

/* libnice's sockets keep the system's default receive buffer (about 200 KB), which a burst of
 * SCTP packets overflows; the lost packets then wait for SCTP's retransmission timeout, a stall of
 * over a second. 4 MiB, or as much as the system allows, absorbs a 1 MiB burst. */
void RaiseReceiveBuffer(int fd) {
    int size = 4 * 1024 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

} // namespace corvrtc
