/*
 * Checks the XHTTP message code against exact bytes, with no socket involved. Some tests build
 * requests and responses from a start line and a header map and compare the assembled buffer;
 * others feed byte strings to the parser and read back the status, start line, headers, body and
 * sizes. Msg ties the clearing of a record to its scope, and Parse clears it again before loading
 * new bytes, so a message never starts on top of an old one. The last tests cover borrowed
 * buffers, copying, resetting and the status callback, whose answer can end a parse.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* A message record cleared at scope end. */
struct Msg {
    xhttp_t h;
    Msg() { XHTTP_Init(&h, XHTTP_DUMMY, 0); }
    ~Msg() { XHTTP_Clear(&h); }
    std::string raw() const { return std::string((const char *)h.rawData.pData, h.rawData.nUsed); }
};

xhttp_status_t Parse(Msg &m, const std::string &s) {
    XHTTP_Clear(&m.h);
    // The size goes along with the pointer, so a NUL inside the text reaches the parser instead of
    // ending the input.
    return XHTTP_ParseData(&m.h, (const uint8_t *)s.data(), s.size());
}

} // namespace

TEST(HttpMessage, AssemblesRequestBytes) {
    Msg m;
    XHTTP_Clear(&m.h);
    ASSERT_GT(XHTTP_InitRequest(&m.h, XHTTP_POST, "/x", NULL), 0);
    // On success the result is the number of headers now in the map: 1 here, 2 after the next
    // call.
    ASSERT_EQ(1, XHTTP_AddHeader(&m.h, "Content-Type", "application/json"));
    ASSERT_EQ(2, XHTTP_AddHeader(&m.h, "Accept", "%s", "application/json"));
    const std::string body = "{\"device\":\"abc\"}\n";
    ASSERT_EQ(17u, body.size());
    ASSERT_NE(nullptr, XHTTP_Assemble(&m.h, (const uint8_t *)body.data(), body.size()));

    /* Headers come in the map's slot order: Accept, Content-Type, Content-Length. */
    const std::string head = "POST /x HTTP/1.0\r\n"
                             "Accept: application/json\r\n"
                             "Content-Type: application/json\r\n"
                             "Content-Length: 17\r\n"
                             "\r\n";
    EXPECT_EQ(head + body, m.raw());
    // The header length takes in the closing blank line. The count is 3 because assembling added
    // Content-Length to the two headers set above.
    EXPECT_EQ(head.size(), m.h.nHeaderLength);
    EXPECT_EQ(3, m.h.nHeaderCount);
    EXPECT_EQ(17u, m.h.nContentLength);

    /* Cached until a change; a new length replaces the old value. */
    const uint8_t *pBefore = m.h.rawData.pData;
    // Nothing changed since the last call, so the finished buffer comes back as it is and the body
    // passed here is ignored.
    EXPECT_EQ(&m.h.rawData, XHTTP_Assemble(&m.h, (const uint8_t *)"other", 5));
    EXPECT_EQ(pBefore, m.h.rawData.pData);
    // A new header makes the finished bytes stale, so the next call builds them again, this time
    // with the new body and its length of 5.
    XHTTP_AddHeader(&m.h, "X-One", "1");
    ASSERT_NE(nullptr, XHTTP_Assemble(&m.h, (const uint8_t *)"five!", 5));
    EXPECT_NE(std::string::npos, m.raw().find("Content-Length: 5\r\n"));
    EXPECT_EQ(std::string::npos, m.raw().find("Content-Length: 17"));
}

TEST(HttpMessage, AssemblesResponseBytes) {
    Msg m;
    XHTTP_Clear(&m.h);
    ASSERT_GT(XHTTP_InitResponse(&m.h, 200, "1.1"), 0);
    // With no body, no Content-Length line is written and the message ends right after the blank
    // line.
    ASSERT_NE(nullptr, XHTTP_Assemble(&m.h, NULL, 0));
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", m.raw());

    Msg u;
    XHTTP_Clear(&u.h);
    // A NULL version gives HTTP/1.0, and a code without a text of its own gets "Unknown " with the
    // trailing space that shows up in the expected bytes.
    ASSERT_GT(XHTTP_InitResponse(&u.h, 299, NULL), 0);
    u.h.nKeepAlive = 1;
    ASSERT_NE(nullptr, XHTTP_Assemble(&u.h, (const uint8_t *)"ab", 2));
    EXPECT_EQ("HTTP/1.0 299 Unknown \r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nab", u.raw());
}

TEST(HttpMessage, HeaderUpdateRules) {
    Msg m;
    EXPECT_EQ(1, XHTTP_AddHeader(&m.h, "Accept", "a"));
    // Repeating the same value is accepted and leaves the count at 1. A different value is refused
    // with -3, and the first one stays.
    EXPECT_EQ(1, XHTTP_AddHeader(&m.h, "Accept", "a"));
    EXPECT_EQ(-3, XHTTP_AddHeader(&m.h, "Accept", "b"));
    EXPECT_STREQ("a", (const char *)XMap_Get(&m.h.headerMap, "Accept"));
    // The map tells upper from lower case, so this makes a second entry beside "Accept" rather
    // than an update of it.
    EXPECT_EQ(2, XHTTP_AddHeader(&m.h, "accept", "c"));
    m.h.nAllowUpdate = 1;
    // With nAllowUpdate set the value is replaced under its old key, so the count stays at 2.
    EXPECT_EQ(2, XHTTP_AddHeader(&m.h, "Accept", "b"));
    EXPECT_STREQ("b", (const char *)XMap_Get(&m.h.headerMap, "Accept"));
    EXPECT_STREQ("c", XHTTP_GetHeader(&m.h, "ACCEPT")); /* lower-cased lookup */

    EXPECT_EQ(3, XHTTP_SetAuthBasic(&m.h, "user", "pass"));
    // The value is the Base64 form of "user:pass"; the header is the third entry, hence the 3
    // above.
    EXPECT_STREQ("Basic dXNlcjpwYXNz", (const char *)XMap_Get(&m.h.headerMap, "Authorization"));
    // An empty user name gives 0, which no successful call returns, as success gives a count of at
    // least 1.
    EXPECT_EQ(0, XHTTP_SetAuthBasic(&m.h, "", "pass"));
}

// One input with the outcome wanted from it. The two sizes are compared only where the status is
// parsed or complete.
struct ParseCase {
    const char *name;
    std::string data;
    xhttp_status_t status;
    size_t packetSize; /* XHTTP_GetPacketSize */
    size_t extra;      /* XHTTP_GetExtraSize */
};

TEST(HttpMessage, ParseTable) {
    const std::string r200 = "HTTP/1.1 200 OK\r\n";
    const std::vector<ParseCase> cases = {
        {"length 5 with 3 bytes", r200 + "Content-Length: 5\r\n\r\nabc", XHTTP_PARSED, 41, 0},
        {"length 5 with 5 bytes", r200 + "Content-Length: 5\r\n\r\nabcde", XHTTP_COMPLETE, 43, 0},
        {"no length, no type", r200 + "Server: x\r\n\r\n", XHTTP_COMPLETE, 30, 0},
        {"no length, no type, bytes after", r200 + "Server: x\r\n\r\nNEXT", XHTTP_COMPLETE, 30, 4},
        {"type alone runs to the end", r200 + "Content-Type: text/plain\r\n\r\nabc", XHTTP_PARSED, 48, 0},
        {"length 0 is an empty body", r200 + "Content-Type: a\r\nContent-Length: 0\r\n\r\n", XHTTP_COMPLETE,
         55, 0},
        {"length bounds without a type",
         "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET / HTTP/1.1\r\n\r\n", XHTTP_COMPLETE, 41, 18},
        {"blank line first", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", XHTTP_INCOMPLETE, 0, 0},
        {"no blank line", r200 + "Server: x\r\n", XHTTP_INCOMPLETE, 0, 0},
        {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", XHTTP_INVALID, 0, 0},
        {"no version", "GET /\r\nHost: a\r\n\r\n", XHTTP_INVALID, 0, 0},
        {"chunked left raw", r200 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", XHTTP_COMPLETE,
         47, 13},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        EXPECT_EQ(c.status, Parse(m, c.data));
        if (c.status == XHTTP_PARSED || c.status == XHTTP_COMPLETE) {
            EXPECT_EQ(c.packetSize, XHTTP_GetPacketSize(&m.h));
            EXPECT_EQ(c.extra, XHTTP_GetExtraSize(&m.h));
            EXPECT_EQ(c.status == XHTTP_COMPLETE, m.h.nComplete != 0);
        }
    }
}

TEST(HttpMessage, ParsesHeadersAndStartLine) {
    Msg m;
    const std::string req = "GET http://host:8/path?q=1 HTTP/1.1\r\n"
                            "HOST: example\r\n"
                            "x-dup: first\r\n"
                            "X-Dup: second\r\n"
                            "Empty:\r\n"
                            "Connection: Keep-Alive, Upgrade\r\n"
                            "\r\n";
    ASSERT_EQ(XHTTP_COMPLETE, Parse(m, req));
    EXPECT_EQ(XHTTP_REQUEST, m.h.eType);
    EXPECT_EQ(XHTTP_GET, m.h.eMethod);
    EXPECT_STREQ("http://host:8/path?q=1", m.h.sUri);
    EXPECT_STREQ("1.1", m.h.sVersion);
    EXPECT_STREQ("example", XHTTP_GetHeader(&m.h, "Host"));
    // Names match whatever their case, so x-dup and X-Dup are one header, and the value that came
    // first is kept.
    EXPECT_STREQ("first", XHTTP_GetHeader(&m.h, "X-DUP"));
    // A header without a value is not stored, which leaves Host, X-Dup and Connection for the
    // count of 3 below.
    EXPECT_EQ(nullptr, XHTTP_GetHeader(&m.h, "empty"));
    // Keep-Alive is recognised although it is one entry of a comma list and written with capitals.
    EXPECT_EQ(1, m.h.nKeepAlive);
    /* The start line's ':' does not make a header. */
    EXPECT_EQ(3, m.h.nHeaderCount);

    Msg r;
    ASSERT_EQ(XHTTP_COMPLETE,
              Parse(r, "HTTP/1.0 401 Unauthorized\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope"));
    EXPECT_EQ(XHTTP_RESPONSE, r.h.eType);
    EXPECT_EQ(401, r.h.nStatusCode);
    EXPECT_STREQ("1.0", r.h.sVersion);
    EXPECT_EQ(0, r.h.nKeepAlive);
    ASSERT_EQ(4u, XHTTP_GetBodySize(&r.h));
    EXPECT_EQ(0, memcmp("nope", XHTTP_GetBody(&r.h), 4));
    // The raw header comes as a separate NUL-terminated heap block that the caller must free; its
    // length equals nHeaderLength.
    char *pRaw = XHTTP_GetHeaderRaw(&r.h);
    ASSERT_NE(nullptr, pRaw);
    EXPECT_EQ(r.h.nHeaderLength, strlen(pRaw));
    free(pRaw);
}

/* A peer's text further down never passes for the start line's version or status: a relay's answer
 * with "101" on its second line is no upgrade, and a request path stops at its line end. */
TEST(HttpMessage, VersionAndStatusComeFromTheStartLineAlone) {
    struct Case {
        const char *name;
        std::string data;
        xhttp_status_t status;
        uint16_t code;
    };
    // Two rows complete without being ordinary: the broken first line leaves the code at 0 rather
    // than taking 101 from the line after it, and a start line ended by a bare line feed still
    // gives 204.
    const std::vector<Case> cases = {
        {"status on the next line", "HTTP/1\xff\r\nUs.1 101 OK\r\nUpgrade: websocket\r\n\r\n", XHTTP_COMPLETE,
         0},
        {"version only in a header", "HTTP\r\nX: HTTP/1.1 101 OK\r\n\r\n", XHTTP_INVALID, 0},
        {"version after other text", "HTTP\xfd HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n", XHTTP_INVALID,
         0},
        {"request version only in a header", "GET /\r\nX: HTTP/1.1\r\n\r\n", XHTTP_INVALID, 0},
        {"bare line feeds", "HTTP/1.1 204 No Content\nX: 1\n\r\n\r\n", XHTTP_COMPLETE, 204},
        {"whole start line", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", XHTTP_COMPLETE,
         101},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        EXPECT_EQ(c.status, Parse(m, c.data));
        if (c.status == XHTTP_COMPLETE) {
            EXPECT_EQ(c.code, m.h.nStatusCode);
        }
        // These two hold for refused messages as well, so they stand outside the check for a
        // complete one.
        EXPECT_EQ(nullptr, strchr(m.h.sVersion, '\n'));
        EXPECT_EQ(nullptr, strchr(m.h.sUri, '\n'));
    }
}

TEST(HttpMessage, IgnoresHeaderNamesWithNul) {
    Msg m;
    std::string s = "HTTP/1.1 200 OK\r\nX-A";
    // The NUL is pushed separately because a literal appended as a C string would stop there. Read
    // as a C string the name would be "X-A", and a lookup of "x-a" must not find it.
    s.push_back('\0');
    s += "b: 1\r\nX-C: 2\r\n\r\n";
    ASSERT_EQ(XHTTP_COMPLETE, Parse(m, s));
    EXPECT_EQ(nullptr, XHTTP_GetHeader(&m.h, "x-a"));
    EXPECT_STREQ("2", XHTTP_GetHeader(&m.h, "x-c"));
    EXPECT_EQ(1, m.h.nHeaderCount);
}

TEST(HttpMessage, ParseBuffBorrowsAndPipelines) {
    xbyte_buffer_t rx;
    XByteBuffer_Init(&rx, 0, 0);
    std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: y\r\n\r\n";
    XByteBuffer_Add(&rx, (const uint8_t *)two.data(), two.size());

    for (const char *uri : {"/a", "/b"}) {
        SCOPED_TRACE(uri);
        xhttp_t h;
        ASSERT_EQ(XHTTP_COMPLETE, XHTTP_ParseBuff(&h, &rx));
        // The record uses the buffer's own storage, so it is valid only until rx changes.
        EXPECT_EQ(rx.pData, h.rawData.pData);
        EXPECT_STREQ(uri, h.sUri);
        // The size has to be read before the record is cleared, and the record cleared before its
        // bytes are removed. Each request is 28 bytes, so removing the first moves "/b" to the
        // front for the next round.
        size_t n = XHTTP_GetPacketSize(&h);
        XHTTP_Clear(&h);
        XByteBuffer_Remove(&rx, 0, n);
    }
    EXPECT_EQ(0u, rx.nUsed);
    XByteBuffer_Clear(&rx);
}

TEST(HttpMessage, CopyAndResetKeepWhatTheyShould) {
    Msg m;
    ASSERT_EQ(XHTTP_COMPLETE, Parse(m, "HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n"));
    xhttp_t c;
    // The copy goes into a record that was never initialised and is cleared on its own, apart from
    // the original.
    ASSERT_EQ(1, XHTTP_Copy(&c, &m.h));
    EXPECT_EQ(204, c.nStatusCode);
    EXPECT_STREQ("s", XHTTP_GetHeader(&c, "server"));
    EXPECT_EQ(m.raw(), std::string((const char *)c.rawData.pData, c.rawData.nUsed));
    XHTTP_Clear(&c);

    m.h.nTimeout = 7;
    // The message is dropped (bytes, headers, code, type), while the timeout set just above stays.
    XHTTP_Reset(&m.h, 0);
    EXPECT_EQ(0u, m.h.rawData.nUsed);
    EXPECT_EQ(0u, m.h.headerMap.nCount);
    EXPECT_EQ(0, m.h.nStatusCode);
    EXPECT_EQ(XHTTP_INITIAL, m.h.eType);
    EXPECT_EQ(7u, m.h.nTimeout);
}

TEST(HttpMessage, TextsAndCallbackReports) {
    EXPECT_STREQ("Switching Protocol", XHTTP_GetCodeStr(101));
    EXPECT_STREQ("Unknown ", XHTTP_GetCodeStr(299));
    EXPECT_STREQ("UNKNOWN", XHTTP_GetMethodStr((xhttp_method_t)9));
    EXPECT_STREQ("Unknown status", XHTTP_GetStatusStr(XHTTP_CONNECTED));
    EXPECT_EQ(XHTTP_OPTIONS, XHTTP_GetMethodType("OPTIONS * HTTP/1.1"));

    Msg m;
    int calls = 0;
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // through pUserCtx.
    auto cb = [](xhttp_t *pHttp, xhttp_ctx_t *pCtx) -> int {
        ++*(int *)pHttp->pUserCtx;
        return pCtx->eStatus == XHTTP_PARSED ? -1 : 0;
    };
    XHTTP_SetCallback(&m.h, cb, &calls, XHTTP_STATUS);
    XByteBuffer_Add(&m.h.rawData, (const uint8_t *)"HTTP/1.1 200 OK\r\n\r\n", 19);
    // The callback answers -1 when the headers are parsed, which turns a message that would
    // otherwise be complete into a terminated one.
    EXPECT_EQ(XHTTP_TERMINATED, XHTTP_Parse(&m.h));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(XHTTP_BIGHDR, XHTTP_StatusCb(&m.h, XHTTP_BIGHDR)); /* a status kind, answered 0 */
    EXPECT_EQ(XHTTP_EREAD, XHTTP_StatusCb(&m.h, XHTTP_EREAD));   /* error kind not wanted */
    // One call came from the parse and one from XHTTP_BIGHDR; XHTTP_EREAD added none, since only
    // XHTTP_STATUS was asked for.
    EXPECT_EQ(2, calls);
}
