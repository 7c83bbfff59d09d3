/*
 * ICE server URLs: from the form callers give, [stun:|turn:|turns:][user:pass@]host[:port]
 * [?transport=udp|tcp|tls], to the URIs webrtcbin takes (stun://host:port for its one STUN server,
 * turn(s)://user:pass@host:port[?transport=...] for each TURN server).
 */
#ifndef CORV_RTC_ICEURL_H
#define CORV_RTC_ICEURL_H

#include <string>

namespace corvrtc {

struct IceServer {
    enum Kind { Stun, Turn, Turns } kind = Stun;
    std::string user; /* decoded */
    std::string pass; /* decoded */
    std::string host; /* IPv6 without brackets */
    int port = 0;
    std::string transport; /* "udp", "tcp" or "tls" */
};

/* Returns RTC_ERR_SUCCESS, RTC_ERR_INVALID for a URL that is not of the form above (no host, a bad
 * port or escape, an unknown parameter or transport, a TURN server without user and password),
 * RTC_ERR_NOT_AVAIL for a combination webrtcbin cannot use (STUN over anything but UDP, TURN over
 * TLS without turns:). */
int IceServer_Parse(const std::string &url, IceServer &out);

/* The URI for webrtcbin, user and password percent-encoded again. */
std::string IceServer_ToGstUri(const IceServer &server);

} // namespace corvrtc

#endif /* CORV_RTC_ICEURL_H */
