/*
 * The URL parser and the address helpers are pinned here mostly through tables of inputs and exact
 * results. XLink_Parse fills a caller-owned xlink_t and returns 1 or -1; the tests look at its
 * fields as C strings. Default ports come from a separate lookup, whose odd results for short
 * names show up again in the parser's table. Many rows record how unusual input is treated, so a
 * change in one of them is a change in behaviour that callers may notice.
 */
#include <gtest/gtest.h>

#include "net/addr.h"

#include <string>

namespace {

// One URL with the return value and all fields expected from it. Rows that expect -1 still list
// their fields, because these are compared after a failure as well.
struct LinkCase {
    const char *input;
    int result;
    const char *protocol;
    const char *host;
    const char *addr;
    int port;
    const char *uri;
    const char *file;
    const char *user;
    const char *pass;
};

TEST(Link, ParsesTheTableOfUrls) {
    // The host text gets the default port appended when no usable port was given: "h:0" has port
    // 0, so it becomes "h:0:443", while ":8443" is kept as written. A scheme without a default,
    // such as foo, leaves the host bare and the port 0. Percent codes are decoded in the password
    // (p%40ss gives p@ss) and malformed ones stay as they are. The unix form is recognised in
    // lower case only; "UNIX:" is read as a host name.
    const LinkCase cases[] = {
        {"wss://relay.example.com/websock", 1, "wss", "relay.example.com:443", "relay.example.com", 443,
         "/websock", "websock", "", ""},
        {"wss://relay.example.com:8443/websock", 1, "wss", "relay.example.com:8443", "relay.example.com",
         8443, "/websock", "websock", "", ""},
        {"https://h:0/x", 1, "https", "h:0:443", "h", 443, "/x", "x", "", ""},
        {"https://h:/x", 1, "https", "h::443", "h", 443, "/x", "x", "", ""},
        {"https://user:p%40ss@h/", 1, "https", "h:443", "h", 443, "/", "", "user", "p@ss"},
        {"ftp://me:a:b:c@h/f", 1, "ftp", "h:21", "h", 21, "/f", "f", "me", "a:b:c"},
        {"HTTPS://Example.com/api", 1, "https", "Example.com:443", "Example.com", 443, "/api", "api", "", ""},
        {"foo://h/x", 1, "foo", "h", "h", 0, "/x", "x", "", ""},
        {"10.0.0.1:8080/x", 1, "", "10.0.0.1:8080", "10.0.0.1", 8080, "/x", "x", "", ""},
        {"http://h/dir/", 1, "http", "h:80", "h", 80, "/dir/", "", "", ""},
        {"http://h/dir/file.json?x=1", 1, "http", "h:80", "h", 80, "/dir/file.json?x=1", "file.json?x=1", "",
         ""},
        {"https://", 1, "https", ":443", "", 443, "/", "", "", ""},
        {"h://x", 1, "h", "x:80", "x", 80, "/", "", "", ""},
        {"s://x", 1, "s", "x:22", "x", 22, "/", "", "", ""},
        {"http://@h/x", 1, "http", "@h:80", "@h", 80, "/x", "x", "", ""},
        {"http://u%zz%4@h", 1, "http", "h:80", "h", 80, "/", "", "u%zz%4", ""},
        {"/just/a/path", 1, "", "just", "just", 0, "/a/path", "path", "", ""},
        {"unix:/run/app.sock", 1, "unix", "/run/app.sock", "/run/app.sock", 0, "/", "", "", ""},
        {"unix:///run/app.sock", 1, "unix", "/run/app.sock", "/run/app.sock", 0, "/", "", "", ""},
        {"unix:/run/app.sock:/api/items", 1, "unix", "/run/app.sock", "/run/app.sock", 0, "/api/items",
         "items", "", ""},
        {"unix:/run/app.sock?q=1", 1, "unix", "/run/app.sock", "/run/app.sock", 0, "?q=1", "?q=1", "", ""},
        {"UNIX:/run/a.sock", 1, "unix", "UNIX", "UNIX", 0, "/run/a.sock", "a.sock", "", ""},
        {"unix:?x", -1, "unix", "", "", 0, "", "", "", ""},
        {"unix:", -1, "unix", "", "", 0, "", "", "", ""},
        {"", -1, "", "", "", 0, "", "", "", ""},
    };

    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.input);
        // The struct is not cleared first, so the comparisons also show that the parser sets the
        // fields itself, even when it returns -1.
        xlink_t link;
        EXPECT_EQ(c.result, XLink_Parse(&link, c.input));
        EXPECT_STREQ(c.protocol, link.sProtocol);
        EXPECT_STREQ(c.host, link.sHost);
        EXPECT_STREQ(c.addr, link.sAddr);
        EXPECT_EQ(c.port, link.nPort);
        EXPECT_STREQ(c.uri, link.sUri);
        EXPECT_STREQ(c.file, link.sFile);
        EXPECT_STREQ(c.user, link.sUser);
        EXPECT_STREQ(c.pass, link.sPass);
    }
}

TEST(Link, RefusesNullLink) {
    EXPECT_EQ(-1, XLink_Parse(nullptr, "http://h/"));
}

TEST(Link, CutsOversizedPartsToTheirFields) {
    // The inputs exceed all three limits: 400 host characters are cut to 255, 3001 of path to
    // 2047, and 3000 of file name to 1023. Cutting is not an error, so the call still returns 1.
    std::string host(400, 'a');
    std::string path = "/" + std::string(3000, 'p');
    xlink_t link;
    ASSERT_EQ(1, XLink_Parse(&link, ("http://" + host + path).c_str()));
    EXPECT_EQ(255u, strlen(link.sHost));
    EXPECT_EQ(2047u, strlen(link.sUri));
    EXPECT_EQ(1023u, strlen(link.sFile));
    EXPECT_EQ(80, link.nPort); /* the port is known even when the host text has no room for it */
}

TEST(Link, DecodedZeroByteEndsThePassword) {
    xlink_t link;
    ASSERT_EQ(1, XLink_Parse(&link, "http://u:ab%00cd@h/"));
    EXPECT_STREQ("ab", link.sPass);
}

TEST(Addr, DefaultPorts) {
    struct PortCase {
        const char *scheme;
        int port;
    };
    for (const PortCase &c :
         {PortCase{"", -1}, PortCase{"ftp", 21}, PortCase{"ssh", 22}, PortCase{"smtp", 25},
          PortCase{"snmp", 161}, PortCase{"http", 80}, PortCase{"https", 443}, PortCase{"redis", 6379},
          PortCase{"rediss", 6379}, PortCase{"ws", 80}, PortCase{"wss", 443}, PortCase{"wsx", -1},
          PortCase{"httpss", -1}, PortCase{"h", 80}, PortCase{"s", 22}, PortCase{"HTTP", -1}}) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(c.port, XAddr_GetDefaultPort(c.scheme));
    }
    EXPECT_EQ(-1, XAddr_GetDefaultPort(nullptr));
}

TEST(Addr, LocalAddressTowardsLoopback) {
    char addr[64];
    // The return value 16 is not the length of the text, which has nine characters.
    ASSERT_EQ(16, XAddr_GetIP("127.0.0.1", addr, sizeof(addr)));
    EXPECT_STREQ("127.0.0.1", addr);
    EXPECT_EQ(-1, XAddr_GetIP("not-an-ip", addr, sizeof(addr)));
}

TEST(Addr, InterfaceQueriesWriteZeroAddresses) {
    char text[32];
    EXPECT_EQ(7, XAddr_GetIFCIP("eth0", text, sizeof(text)));
    EXPECT_STREQ("0.0.0.0", text);
    EXPECT_EQ(11, XAddr_GetIFCMac("eth0", text, sizeof(text)));
    EXPECT_STREQ("0:0:0:0:0:0", text);
    // A size of 5 leaves room for four characters and the terminator, so the text is cut in
    // mid-address and the return value counts what was written.
    EXPECT_EQ(4, XAddr_GetMAC(text, 5));
    EXPECT_STREQ("0:0:", text);
}

} // namespace
