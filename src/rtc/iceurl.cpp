/*
 * Turns the text of a STUN or TURN server address into checked fields, and those fields back into
 * the URI form webrtcbin takes. Parsing strips the text from the outside in: scheme, query, user
 * part, then host and port, with defaults filled in before the scheme's own rules are applied.
 * Credentials are percent-decoded on the way in and encoded again on the way out, so the fields
 * between hold plain text. There is no shared state.
 */
#include "iceurl.h"

#include "rtc/rtc.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace corvrtc {

// Fails on a '%' without two hex digits after it, leaving out partly filled; "%41" gives "A",
// while "%4" is refused.
static bool PercentDecode(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || !isxdigit((unsigned char)in[i + 1]) || !isxdigit((unsigned char)in[i + 2]))
            return false;
        out += (char)std::stoi(in.substr(i + 1, 2), nullptr, 16);
        i += 2;
    }
    return true;
}

// The five-digit cap also keeps std::stoi from overflowing. A number out of range, such as 65536,
// is still written to port before the refusal.
static bool ParsePort(const std::string &s, int &port) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (!isdigit((unsigned char)c)) return false;
    port = std::stoi(s);
    return port >= 1 && port <= 65535;
}

// Malformed text gives RTC_ERR_INVALID; a well-formed transport that the scheme does not support
// here gives RTC_ERR_NOT_AVAIL. After either, out may be partly filled.
int IceServer_Parse(const std::string &url, IceServer &out) {
    out = IceServer();
    std::string rest = url;
    struct Scheme {
        const char *prefix;
        IceServer::Kind kind;
    };
    // Text without a known scheme is read as STUN. The colon in each prefix keeps "turn:" from
    // matching "turns:".
    out.kind = IceServer::Stun;
    for (const Scheme &s : {Scheme{"stun:", IceServer::Stun}, Scheme{"turn:", IceServer::Turn},
                            Scheme{"turns:", IceServer::Turns}}) {
        if (strncasecmp(rest.c_str(), s.prefix, strlen(s.prefix)) == 0) {
            out.kind = s.kind;
            rest = rest.substr(strlen(s.prefix));
            break;
        }
    }
    if (rest.compare(0, 2, "//") == 0) rest = rest.substr(2);

    // The query is cut off before the user part is looked for, so a '?' in a password has to be
    // written %3F.
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        std::string query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        if (strncasecmp(query.c_str(), "transport=", 10) != 0) return RTC_ERR_INVALID;
        std::string t = query.substr(10);
        for (char &c : t) c = (char)tolower((unsigned char)c);
        if (t != "udp" && t != "tcp" && t != "tls") return RTC_ERR_INVALID;
        out.transport = t;
    }

    /* The last '@' ends the user part: a password may hold one when written unescaped. */
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // Split before decoding: the first colon ends the user name, so one inside it must be %3A,
        // while the password may hold colons as they are.
        size_t colon = userinfo.find(':');
        if (colon == std::string::npos) return RTC_ERR_INVALID;
        if (!PercentDecode(userinfo.substr(0, colon), out.user) ||
            !PercentDecode(userinfo.substr(colon + 1), out.pass))
            return RTC_ERR_INVALID;
    }

    std::string portText;
    // An IPv6 address needs brackets, which are dropped from host: "[::1]:3478" gives "::1" and
    // "3478". Unbracketed, "::1" would leave an empty host and be refused.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return RTC_ERR_INVALID;
        out.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return RTC_ERR_INVALID;
            portText = after.substr(1);
            if (portText.empty()) return RTC_ERR_INVALID;
        }
    } else {
        size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return RTC_ERR_INVALID;
        }
    }
    if (out.host.empty()) return RTC_ERR_INVALID;
    for (char c : out.host)
        if (isspace((unsigned char)c) || c == '/' || c == '@' || c == '[' || c == ']') return RTC_ERR_INVALID;
    if (portText.empty())
        out.port = out.kind == IceServer::Turns ? 5349 : 3478;
    else if (!ParsePort(portText, out.port))
        return RTC_ERR_INVALID;

    // Filled in before the switch, which compares transport and would refuse an empty one.
    if (out.transport.empty()) out.transport = out.kind == IceServer::Turns ? "tls" : "udp";
    switch (out.kind) {
        case IceServer::Stun:
            if (!out.user.empty() || !out.pass.empty()) return RTC_ERR_INVALID;
            if (out.transport != "udp") return RTC_ERR_NOT_AVAIL;
            break;
        case IceServer::Turn:
            if (out.user.empty()) return RTC_ERR_INVALID;
            if (out.transport == "tls") return RTC_ERR_NOT_AVAIL;
            break;
        case IceServer::Turns:
            if (out.user.empty()) return RTC_ERR_INVALID;
            if (out.transport != "tls") return RTC_ERR_NOT_AVAIL;
            break;
    }
    return RTC_ERR_SUCCESS;
}

/* Everything but RFC 3986's unreserved characters is percent-encoded, as webrtcbin decodes it. */
static std::string Escape(const std::string &s) {
    // Bytes are taken as unsigned so that c >> 4 stays within the table: 0xE9 becomes "%E9".
    static const char *hex = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            r += (char)c;
        } else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

std::string IceServer_ToGstUri(const IceServer &server) {
    // Only an IPv6 host holds a colon after parsing, so this restores the brackets.
    std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    std::string hostPort = host + ":" + std::to_string(server.port);
    switch (server.kind) {
        case IceServer::Stun:
            return "stun://" + hostPort;
        case IceServer::Turn:
            return "turn://" + Escape(server.user) + ":" + Escape(server.pass) + "@" + hostPort +
                   "?transport=" + server.transport;
        case IceServer::Turns:
            return "turns://" + Escape(server.user) + ":" + Escape(server.pass) + "@" + hostPort;
    }
    return "";
}

} // namespace corvrtc
