/* ICE server URLs in the callers' form, and what webrtcbin is handed for them. */
#include "iceurl.h"
#include "rtc/rtc.h"

#include <gtest/gtest.h>

using namespace corvrtc;

namespace {

struct UrlCase {
    const char *url;
    int result;
    const char *gstUri; /* when accepted */
};

TEST(RtcIceUrl, ConvertsToWebrtcbinForms) {
    for (const UrlCase &c : {
             UrlCase{"stun:stun.example.org", RTC_ERR_SUCCESS, "stun://stun.example.org:3478"},
             UrlCase{"stun:stun.example.org:19302", RTC_ERR_SUCCESS, "stun://stun.example.org:19302"},
             UrlCase{"STUN:10.0.0.1:3478", RTC_ERR_SUCCESS, "stun://10.0.0.1:3478"},
             UrlCase{"relay.example.org:3479", RTC_ERR_SUCCESS, "stun://relay.example.org:3479"},
             UrlCase{"stun:[2001:db8::1]:3478", RTC_ERR_SUCCESS, "stun://[2001:db8::1]:3478"},
             UrlCase{"turn:alice:s3cret@turn.example.org", RTC_ERR_SUCCESS,
                     "turn://alice:s3cret@turn.example.org:3478?transport=udp"},
             UrlCase{"turn:alice:s3cret@turn.example.org:443?transport=tcp", RTC_ERR_SUCCESS,
                     "turn://alice:s3cret@turn.example.org:443?transport=tcp"},
             /* Decoded, then encoded again for webrtcbin; the last '@' ends the password. */
             UrlCase{"turn:al%40ice:p@ss:w%2Frd@turn.example.org", RTC_ERR_SUCCESS,
                     "turn://al%40ice:p%40ss%3Aw%2Frd@turn.example.org:3478?transport=udp"},
             UrlCase{"turns:bob:pw@turn.example.org", RTC_ERR_SUCCESS,
                     "turns://bob:pw@turn.example.org:5349"},
             UrlCase{"turns:bob:pw@turn.example.org:443?transport=tls", RTC_ERR_SUCCESS,
                     "turns://bob:pw@turn.example.org:443"},
             UrlCase{"", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host:0", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host:65536", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host:", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host:34x", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:[::1", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host?transport=sctp", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host?foo=bar", RTC_ERR_INVALID, nullptr},
             UrlCase{"turn:turn.example.org", RTC_ERR_INVALID, nullptr},
             UrlCase{"turn:alice@turn.example.org", RTC_ERR_INVALID, nullptr},
             UrlCase{"turn:al%4:pw@turn.example.org", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:u:p@host", RTC_ERR_INVALID, nullptr},
             UrlCase{"stun:host?transport=tcp", RTC_ERR_NOT_AVAIL, nullptr},
             UrlCase{"turn:a:b@host?transport=tls", RTC_ERR_NOT_AVAIL, nullptr},
             UrlCase{"turns:a:b@host?transport=udp", RTC_ERR_NOT_AVAIL, nullptr},
         }) {
        SCOPED_TRACE(c.url);
        IceServer s;
        ASSERT_EQ(c.result, IceServer_Parse(c.url, s));
        if (c.gstUri) {
            EXPECT_EQ(c.gstUri, IceServer_ToGstUri(s));
        }
    }
}

TEST(RtcIceUrl, BadServerOrSettingRefusesThePeerConnection) {
    const char *bad[] = {"turn:nouser.example.org"};
    rtcConfiguration c = {};
    c.iceServers = bad;
    c.iceServersCount = 1;
    EXPECT_EQ(RTC_ERR_INVALID, rtcCreatePeerConnection(&c));
    rtcConfiguration m = {};
    m.mtu = 1200;
    EXPECT_EQ(RTC_ERR_NOT_AVAIL, rtcCreatePeerConnection(&m));
    EXPECT_EQ(RTC_ERR_INVALID, rtcCreatePeerConnection(nullptr));
}

} // namespace
