/*
 * Checks the wire format of protocol packets from both directions: headers made by the builders
 * are serialised and parsed back, and hand-written header texts go straight to the parser to fix
 * what it accepts, refuses, logs and leaves in the packet struct. BuildPacket fills a Built
 * buffer, and a Parsed copies those bytes and parses them for as long as it lives. Raw makes
 * packets without the builders, so that broken prefixes, lengths and JSON can be produced. The
 * envelope's counter check is driven with the same raw packets. Log capture starts before the call
 * under test, because several tables tell one refusal from another by its log line.
 */
#include <gtest/gtest.h>

#include "logcapture.h"
#include "protocol.h"

#include <functional>
#include <string>
#include <vector>

using corv_test::LogCapture;

namespace {

typedef std::vector<uint8_t> Bytes;

/* Owns a built packet and the header it came from. */
struct Built {
    // Only the serialised bytes live here; BuildPacket frees the header as soon as it has been
    // written out.
    xbyte_buffer_t buf;
    Built() { XByteBuffer_Init(&buf, 0, 0); }
    ~Built() { XByteBuffer_Clear(&buf); }
    Bytes bytes() const { return Bytes(buf.pData, buf.pData + buf.nUsed); }
};

// Takes the header over and frees it whether or not the build succeeded, so a caller must not
// touch it afterwards. A null header, as from a builder that failed, gives false instead of
// reaching the build.
bool BuildPacket(Built &out, xjson_obj_t *pHeader, const Bytes &payload = Bytes()) {
    if (pHeader == NULL) return false;
    // An empty payload goes in as NULL with length 0, so no payloadSize is written. The last
    // argument is the encrypted mark, which these packets leave off.
    bool bOK = Corvalinth_Proto_Build(&out.buf, pHeader, payload.empty() ? NULL : payload.data(),
                                      payload.size(), XFALSE);
    XJSON_FreeObject(pHeader);
    return bOK;
}

/* A raw packet from a header text, with the length prefix given or measured. */
Bytes Raw(const std::string &sHeader, const Bytes &payload = Bytes(), int64_t nLenOverride = -1) {
    // A negative override means "measure the header". The parameter is 64 bits wide so that
    // 0xFFFFFFFF can be asked for as a real prefix and is not mistaken for the default -1.
    uint32_t nLen = nLenOverride >= 0 ? (uint32_t)nLenOverride : (uint32_t)sHeader.size();
    Bytes out(4);
    // The prefix counts the header text alone. The payload's length is told by payloadSize inside
    // the header, so a test can make the two disagree with the bytes that follow.
    Corvalinth_Proto_WriteU32LE(out.data(), nLen);
    out.insert(out.end(), sHeader.begin(), sHeader.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

/* Keeps its own copy of the bytes: payload pointers point into them. */
struct Parsed {
    // Pass a Parsed by reference: an implicit copy would carry the same pPackage pointer, and its
    // destructor would clear it a second time.
    Bytes raw;
    corvalinth_pkg_t pkg;
    bool bOK;
    explicit Parsed(const Bytes &bytes) : raw(bytes) {
        // The destructor clears the packet even after a refusal, and a refusal before the header
        // leaves the struct as it was. Without the zeroing, the clear would then work on
        // indeterminate pointers.
        memset(&pkg, 0, sizeof(pkg));
        bOK = Corvalinth_Package_Parse(&pkg, raw.data(), raw.size());
    }
    ~Parsed() { Corvalinth_Package_Clear(&pkg); }
    // The cast is unchecked: the caller names the record that belongs to header.eType. Data and
    // encrypted packets share corvalinth_pkg_data_t.
    template <typename T> T *rec() const { return (T *)pkg.pPackage; }
};

// Keeps a null pointer apart from an empty text, so a check for "" fails on null with a readable
// message, where building a std::string from null would be undefined.
std::string Str(const char *p) {
    return p == NULL ? std::string("(null)") : std::string(p);
}

// One row per message. The header is made by a function, not stored, so that it comes into being
// only when its row runs and BuildPacket can take it over.
struct RoundTrip {
    const char *pName;
    std::function<xjson_obj_t *()> build;
    Bytes payload;
    corvalinth_pkg_type_t eType;
    // 0 for the builders that take no session id: role, verify and the file messages.
    uint32_t nSessionId;
    std::function<void(const Parsed &)> check;
};

TEST(ProtocolPacket, EveryMessageTypeRoundTrips) {
    LogCapture log;
    const Bytes keys = {'l', 's', '\r'};
    // Parsing takes no keys and does not open a sealed payload, so any 40 bytes will do for the
    // encrypted row below.
    const Bytes sealed(40, 0xAB);
    const Bytes chunk = {1, 2, 3, 4, 5};

    const std::vector<RoundTrip> cases = {
        {"cmd",
         [] { return Corvalinth_Proto_BuildCmd("start", NULL, "", "terminal", 7); },
         {},
         CORVALINTH_PKG_CMD,
         7,
         [](const Parsed &p) {
             EXPECT_EQ("start", Str(p.rec<corvalinth_pkg_cmd_t>()->pAction));
             EXPECT_EQ("terminal", Str(p.rec<corvalinth_pkg_cmd_t>()->pMode));
         }},
        {"auth hello",
         [] { return Corvalinth_Proto_BuildAuthHello("dev1", "0ABC", "00ff", 9); },
         {},
         CORVALINTH_PKG_AUTH,
         9,
         [](const Parsed &p) {
             auto *a = p.rec<corvalinth_pkg_auth_t>();
             EXPECT_EQ("hello", Str(a->pAction));
             EXPECT_EQ("dev1", Str(a->pDeviceId));
             EXPECT_EQ("0ABC", Str(a->pA));
             EXPECT_EQ("00ff", Str(a->pNonce));
             EXPECT_EQ("", Str(a->pB)); /* absent text reads empty, never null */
         }},
        {"auth challenge",
         [] { return Corvalinth_Proto_BuildAuthChallenge("aa", "BB", "cc", 1, 9); },
         {},
         CORVALINTH_PKG_AUTH,
         9,
         [](const Parsed &p) {
             auto *a = p.rec<corvalinth_pkg_auth_t>();
             EXPECT_EQ("challenge", Str(a->pAction));
             EXPECT_EQ(1u, a->nSuite);
             EXPECT_EQ("aa", Str(a->pSalt));
             EXPECT_EQ("BB", Str(a->pB));
         }},
        {"auth key challenge",
         [] { return Corvalinth_Proto_BuildAuthKeyChallenge("pub", "eph", "n", "ch", "sig", 2); },
         {},
         CORVALINTH_PKG_AUTH,
         2,
         [](const Parsed &p) {
             auto *a = p.rec<corvalinth_pkg_auth_t>();
             // No argument carries this text; the key challenge builder sets the method itself.
             EXPECT_EQ("key", Str(a->pMethod));
             EXPECT_EQ("pub", Str(a->pAgentPub));
             EXPECT_EQ("eph", Str(a->pAgentEph));
             EXPECT_EQ("ch", Str(a->pChallenge));
             EXPECT_EQ("sig", Str(a->pAgentSig));
         }},
        {"role",
         [] { return Corvalinth_Proto_BuildRole("client", "dev1"); },
         {},
         CORVALINTH_PKG_ROLE,
         0,
         [](const Parsed &p) {
             EXPECT_EQ("client", Str(p.rec<corvalinth_pkg_role_t>()->pRole));
             EXPECT_EQ("dev1", Str(p.rec<corvalinth_pkg_role_t>()->pDeviceId));
         }},
        {"error",
         [] { return Corvalinth_Proto_BuildError("boom", 3); },
         {},
         CORVALINTH_PKG_ERROR,
         3,
         [](const Parsed &p) { EXPECT_EQ("boom", Str(p.rec<corvalinth_pkg_error_t>()->pReason)); }},
        {"status",
         [] { return Corvalinth_Proto_BuildStatus("closed", 3); },
         {},
         CORVALINTH_PKG_STATUS,
         3,
         [](const Parsed &p) { EXPECT_EQ("closed", Str(p.rec<corvalinth_pkg_status_t>()->pStatus)); }},
        {"data", [] { return Corvalinth_Proto_BuildData(5); }, keys, CORVALINTH_PKG_DATA, 5,
         [keys](const Parsed &p) {
             auto *d = p.rec<corvalinth_pkg_data_t>();
             // The length must hold before memcmp reads that many bytes. Inside a lambda an ASSERT
             // leaves only the lambda, so the loop still goes on to the next row.
             ASSERT_EQ(keys.size(), d->nPayloadLength);
             EXPECT_EQ(0, memcmp(keys.data(), d->pPayload, keys.size()));
             EXPECT_FALSE(d->bEncrypted);
         }},
        {"file chunk", [] { return Corvalinth_Proto_BuildFileChunk("t1", 4); }, chunk, CORVALINTH_PKG_FILE, 0,
         [chunk](const Parsed &p) {
             // A file packet fills two parts of one record: transfer from the header's members,
             // and data, which points at the chunk's bytes.
             auto *f = p.rec<corvalinth_pkg_file_t>();
             EXPECT_EQ("chunk", Str(f->pAction));
             EXPECT_EQ("t1", Str(f->transfer.pTransferId));
             EXPECT_EQ(4u, f->transfer.nChunkIndex);
             ASSERT_EQ(chunk.size(), f->data.nPayloadLength);
             EXPECT_EQ(0, memcmp(chunk.data(), f->data.pPayload, chunk.size()));
         }},
        {"file start",
         [] { return Corvalinth_Proto_BuildFileStart("t2", "a.bin", 1ULL << 40, 3, 65536); },
         {},
         CORVALINTH_PKG_FILE,
         0,
         [](const Parsed &p) {
             auto *f = p.rec<corvalinth_pkg_file_t>();
             EXPECT_EQ("start", Str(f->pAction));
             EXPECT_EQ("a.bin", Str(f->transfer.pFileName));
             // 2^40 does not fit in 32 bits; it survives because the size travels as decimal text.
             EXPECT_EQ(1ULL << 40, f->transfer.nFileSize);
             EXPECT_EQ(3u, f->transfer.nChunks);
             EXPECT_EQ(65536u, f->transfer.nChunkSize);
             EXPECT_EQ(NULL, f->data.pPayload);
         }},
        {"encrypted",
         [] {
             // The header is made by hand from its type and session id alone; the payload is what
             // BuildPacket appends.
             xjson_obj_t *h = Corvalinth_Proto_NewHeader("encrypted", 11);
             return h;
         },
         sealed, CORVALINTH_PKG_ENCRYPTED, 11,
         [sealed](const Parsed &p) {
             EXPECT_EQ(sealed.size(), p.rec<corvalinth_pkg_data_t>()->nPayloadLength);
         }},
        {"keepalive",
         [] { return Corvalinth_Proto_BuildKeepalive("ping", 4); },
         {},
         CORVALINTH_PKG_KEEPALIVE,
         4,
         [](const Parsed &p) { EXPECT_EQ("ping", Str(p.rec<corvalinth_pkg_keepalive_t>()->pAction)); }},
        {"manager",
         [] { return Corvalinth_Proto_BuildManager("list", "ok", "/tmp", "why", 4); },
         {},
         CORVALINTH_PKG_MANAGER,
         4,
         [](const Parsed &p) {
             auto *m = p.rec<corvalinth_pkg_manager_t>();
             EXPECT_EQ("list", Str(m->pAction));
             EXPECT_EQ("/tmp", Str(m->pPath));
             // None of the texts given to the builder lands in this member, and it reads empty,
             // not null.
             EXPECT_EQ("", Str(m->pText));
             EXPECT_FALSE(m->bForce);
         }},
        {"resize",
         [] { return Corvalinth_Proto_BuildResize(24, 80, 0, 0, 4); },
         {},
         CORVALINTH_PKG_RESIZE,
         4,
         [](const Parsed &p) {
             auto *s = p.rec<corvalinth_pkg_size_t>();
             EXPECT_EQ(24u, s->nRows);
             EXPECT_EQ(80u, s->nCols);
             // The builder writes its pixel sizes as xpixel and ypixel, and the parser falls back
             // to those when width and height give nothing, so a 0 comes out as 0.
             EXPECT_EQ(0u, s->nWidth);
         }},
        {"verify",
         [] { return Corvalinth_Proto_BuildVerify("check", "tok", "r1", 1700000000ULL, "", ""); },
         {},
         CORVALINTH_PKG_VERIFY,
         0,
         [](const Parsed &p) {
             auto *v = p.rec<corvalinth_pkg_verify_t>();
             EXPECT_EQ("tok", Str(v->pAccessToken));
             EXPECT_EQ(1700000000ULL, v->nExp);
         }},
        {"webrtc",
         [] {
             xjson_obj_t *h = Corvalinth_Proto_NewHeader("webrtc", 6);
             XJSON_AddString(h, "action", "answer");
             XJSON_AddString(h, "sdp", "v=0");
             return h;
         },
         {},
         CORVALINTH_PKG_WEBRTC,
         6,
         [](const Parsed &p) {
             EXPECT_EQ("answer", Str(p.rec<corvalinth_pkg_webrtc_t>()->pAction));
             // The session description is looked up in the header tree the packet keeps, not in
             // the webrtc record.
             EXPECT_STREQ("v=0", XJSON_GetString(XJSON_GetObject(p.pkg.jsonHeader.pRootObj, "sdp")));
         }},
        {"admin",
         [] { return Corvalinth_Proto_BuildAdmin("pair", "pk", "ok", "r", 8); },
         {},
         CORVALINTH_PKG_ADMIN,
         8,
         [](const Parsed &p) {
             auto *a = p.rec<corvalinth_pkg_admin_t>();
             EXPECT_EQ("pair", Str(a->pAction));
             EXPECT_EQ("pk", Str(a->pClientPub));
         }},
    };

    // Indexed by the type's number. The types run from 1 to 14, and slot 0 stays unused because 0
    // is what the parser reports for a type it does not know.
    std::vector<bool> seen(15, false);
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.pName);
        Built b;
        ASSERT_TRUE(BuildPacket(b, c.build(), c.payload));
        Parsed p(b.bytes());
        ASSERT_TRUE(p.bOK);
        EXPECT_EQ(c.eType, p.pkg.header.eType);
        EXPECT_EQ(1u, p.pkg.header.nProtoVersion);
        EXPECT_EQ(c.nSessionId, p.pkg.header.nSessionId);
        // No row adds a cc member, and an absent counter reads 0.
        EXPECT_EQ(0u, p.pkg.header.nPacketId);
        ASSERT_NE(nullptr, p.pkg.pPackage);
        c.check(p);
        seen[c.eType] = true;
    }
    // Fails when a type loses its row. A type numbered 15 would need a longer vector and a higher
    // bound here, or the mark above would write past the end.
    for (int t = 1; t <= 14; t++) EXPECT_TRUE(seen[t]) << "type " << t << " not covered";
}

struct Malformed {
    const char *pName;
    Bytes raw;
    // Matched as a part of the captured log, so a row may stop before a tail that varies, such as
    // the JSON parser's own error text.
    const char *pLogText; /* null: nothing may be logged */
};

TEST(ProtocolPacket, RefusesMalformedInput) {
    // The numbers in the log texts follow from the bytes. A 9-character header with a prefix of 10
    // makes 13 bytes, one short. A 31-character header announcing 5 payload bytes needs 4 + 31 + 5
    // = 40, and 39 are there. A prefix of 4294967295 plus 4 would wrap to 3 in 32-bit arithmetic
    // and seem to fit into 6 bytes, so this row guards the width of that sum.
    const std::vector<Malformed> cases = {
        {"three bytes", Bytes{1, 0, 0}, NULL},
        {"zero header length", Bytes{0, 0, 0, 0},
         "Protocol packet header is incomplete: hdr(0), packetBytes(4)"},
        {"header cut short", Raw("{\"type\":\"", {}, 10),
         "Protocol packet header is incomplete: hdr(10), packetBytes(13)"},
        {"header length past 4 GiB arithmetic", Raw("{}", {}, 0xFFFFFFFFLL),
         "Protocol packet header is incomplete: hdr(4294967295), packetBytes(6)"},
        {"truncated payload", Raw("{\"type\":\"data\",\"payloadSize\":5}", {1, 2, 3, 4}),
         "Protocol packet payload is truncated: payload(5), hdr(31), packetBytes(39)"},
        {"huge payload size", Raw("{\"type\":\"file\",\"payloadSize\":2147483647}", {1}),
         "Protocol packet payload is truncated: payload(2147483647), hdr(40)"},
        {"array root", Raw("[1,2]"), "Invalid protocol header JSON root, expected object"},
        {"not json", Raw("{\"type\":"),
         "Failed to parse protocol header JSON: hdr(8), packetBytes(12), error("},
        {"unknown type", Raw("{\"type\":\"bogus\"}"), "Unsupported package type: 0"},
        {"missing type", Raw("{\"version\":1}"), "Unsupported package type: 0"},
        {"empty type", Raw("{\"type\":\"\"}"), "Unsupported package type: 0"},
        {"capital letter", Raw("{\"type\":\"Data\"}"), "Unsupported package type: 0"},
    };
    for (const Malformed &c : cases) {
        SCOPED_TRACE(c.pName);
        LogCapture log;
        corvalinth_pkg_t pkg;
        memset(&pkg, 0x5A, sizeof(pkg)); /* a refused parse before the header must not touch it */
        corvalinth_pkg_t before = pkg;
        // The packet is not cleared afterwards: it holds either the fill pattern, whose bytes are
        // no pointers, or zeros, which own nothing.
        xbool_t bOK = Corvalinth_Package_Parse(&pkg, c.raw.data(), c.raw.size());
        EXPECT_FALSE(bOK);
        // Fewer than 4 bytes cannot even hold the prefix; that is refused silently and with the
        // packet untouched.
        if (c.pLogText == NULL) {
            EXPECT_TRUE(log.Lines().empty()) << log.Text();
            EXPECT_EQ(0, memcmp(&pkg, &before, sizeof(pkg)));
        } else {
            EXPECT_TRUE(log.Has(c.pLogText)) << log.Text();
            // Two kinds of refusal leave different states. An incomplete header is found before
            // the packet is written, so the pattern stays; a failure in the JSON, the type or the
            // payload comes later and must leave zeros, so that no half-filled record remains.
            if (log.Has("incomplete"))
                EXPECT_EQ(0, memcmp(&pkg, &before, sizeof(pkg)));
            else {
                corvalinth_pkg_t zero;
                memset(&zero, 0, sizeof(zero));
                EXPECT_EQ(0, memcmp(&pkg, &zero, sizeof(pkg)))
                    << "a failed parse must leave the packet zeroed";
            }
        }
    }
}

TEST(ProtocolPacket, PayloadRules) {
    LogCapture log;
    {
        SCOPED_TRACE("no payloadSize: bytes after the header are ignored");
        Parsed p(Raw("{\"type\":\"data\"}", {9, 9, 9}));
        ASSERT_TRUE(p.bOK);
        // Only payloadSize makes a payload. The three trailing bytes are neither handed on nor a
        // reason to refuse the packet.
        EXPECT_EQ(NULL, p.rec<corvalinth_pkg_data_t>()->pPayload);
        EXPECT_EQ(0u, p.rec<corvalinth_pkg_data_t>()->nPayloadLength);
    }
    {
        SCOPED_TRACE("extra bytes after the payload");
        Parsed p(Raw("{\"type\":\"data\",\"payloadSize\":2,\"encrypted\":true,\"payloadType\":\"raw\"}",
                     {7, 8, 1, 2, 3, 4}));
        ASSERT_TRUE(p.bOK);
        auto *d = p.rec<corvalinth_pkg_data_t>();
        // Six bytes follow the header but two are announced, so the record ends after 7 and 8. The
        // length is asserted first because the next checks index into the payload.
        ASSERT_EQ(2u, d->nPayloadLength);
        EXPECT_EQ(7, d->pPayload[0]);
        EXPECT_EQ(8, d->pPayload[1]);
        EXPECT_TRUE(d->bEncrypted);
        EXPECT_EQ("raw", Str(d->pPayloadType));
    }
}

TEST(ProtocolPacket, ReadsMembersAsTheirKindsSay) {
    LogCapture log;
    {
        SCOPED_TRACE("file size as a number reads 0");
        Parsed p(Raw("{\"type\":\"file\",\"size\":123}"));
        ASSERT_TRUE(p.bOK);
        // The size is read as text only; a JSON number counts as the wrong kind and gives 0
        // without refusing the packet.
        EXPECT_EQ(0u, p.rec<corvalinth_pkg_file_t>()->transfer.nFileSize);
    }
    {
        SCOPED_TRACE("file size as a string");
        Parsed p(Raw("{\"type\":\"file\",\"size\":\"18446744073709551615\"}"));
        ASSERT_TRUE(p.bOK);
        // The largest 64-bit value passes through the text form unchanged.
        EXPECT_EQ(UINT64_MAX, p.rec<corvalinth_pkg_file_t>()->transfer.nFileSize);
    }
    {
        SCOPED_TRACE("verify exp from a string and from a number");
        Parsed s(Raw("{\"type\":\"verify\",\"exp\":\"2000000000\"}"));
        Parsed n(Raw("{\"type\":\"verify\",\"exp\":2000000000}"));
        // Unlike the file size, the expiry is accepted in both forms, and both must give the same
        // value.
        ASSERT_TRUE(s.bOK && n.bOK);
        EXPECT_EQ(2000000000u, s.rec<corvalinth_pkg_verify_t>()->nExp);
        EXPECT_EQ(2000000000u, n.rec<corvalinth_pkg_verify_t>()->nExp);
    }
    {
        SCOPED_TRACE("resize falls back to xpixel and ypixel");
        // The fallback works for each side on its own: width is 0, so xpixel's 640 is taken, while
        // height is 480 and ypixel's 9 is ignored.
        Parsed p(Raw("{\"type\":\"resize\",\"width\":0,\"xpixel\":640,\"height\":480,\"ypixel\":9}"));
        ASSERT_TRUE(p.bOK);
        EXPECT_EQ(640u, p.rec<corvalinth_pkg_size_t>()->nWidth);
        EXPECT_EQ(480u, p.rec<corvalinth_pkg_size_t>()->nHeight);
    }
    {
        SCOPED_TRACE("cc, any version, undecoded escapes");
        Parsed p(Raw("{\"type\":\"error\",\"version\":7,\"cc\":12,\"reason\":\"a\\\"b\\u0041\"}"));
        ASSERT_TRUE(p.bOK);
        EXPECT_EQ(7u, p.pkg.header.nProtoVersion);
        EXPECT_EQ(12u, p.pkg.header.nPacketId);
        // The text comes back as it stands in the JSON, ten characters with both backslashes,
        // where decoding would give the four characters a"bA.
        EXPECT_EQ("a\\\"b\\u0041", Str(p.rec<corvalinth_pkg_error_t>()->pReason));
    }
}

/* "sessionId", "cc", "chunks" and the other numbers are unsigned 32-bit ones: the whole range is
 * read as it stands, and a number outside it refuses the packet instead of reading as another. */
TEST(ProtocolPacket, NumbersTakeTheWholeUnsignedRangeAndRefuseWhatLiesOutside) {
    struct Case {
        const char *pHeader;
        bool bOK;
        // Null in the rows that must be refused; it is called only when the parse succeeded.
        std::function<uint32_t(const Parsed &)> read;
        uint32_t nExpect;
        const char *pLog; /* the refusal's member */
    };
    auto sid = [](const Parsed &p) { return p.pkg.header.nSessionId; };
    auto cc = [](const Parsed &p) { return p.pkg.header.nPacketId; };
    auto chunks = [](const Parsed &p) { return p.rec<corvalinth_pkg_file_t>()->transfer.nChunks; };
    auto index = [](const Parsed &p) { return p.rec<corvalinth_pkg_file_t>()->transfer.nChunkIndex; };
    auto rows = [](const Parsed &p) { return p.rec<corvalinth_pkg_size_t>()->nRows; };
    auto suite = [](const Parsed &p) { return p.rec<corvalinth_pkg_auth_t>()->nSuite; };
    auto exp = [](const Parsed &p) { return (uint32_t)p.rec<corvalinth_pkg_verify_t>()->nExp; };
    // Each refused number would read as a plausible one if it were merely cut to 32 bits:
    // 4294967296 as 0, 4294967297 as suite 1, -1 as 4294967295. Minus zero is still 0 and
    // accepted. A cc given as the text "7" is the wrong kind, not out of range, so it reads 0 and
    // the packet stands.
    const std::vector<Case> cases = {
        {"{\"type\":\"data\",\"sessionId\":3221225477}", true, sid, 3221225477u, NULL},
        {"{\"type\":\"data\",\"cc\":2147483648}", true, cc, 2147483648u, NULL},
        {"{\"type\":\"data\",\"cc\":4294967295}", true, cc, 4294967295u, NULL},
        {"{\"type\":\"file\",\"chunks\":4294967295}", true, chunks, 4294967295u, NULL},
        {"{\"type\":\"data\",\"sessionId\":-0}", true, sid, 0, NULL},
        {"{\"type\":\"data\",\"cc\":\"7\"}", true, cc, 0, NULL},
        {"{\"type\":\"data\",\"cc\":4294967296}", false, nullptr, 0, "cc"},
        {"{\"type\":\"data\",\"sessionId\":-1}", false, nullptr, 0, "sessionId"},
        {"{\"type\":\"data\",\"version\":99999999999999999999999}", false, nullptr, 0, "version"},
        {"{\"type\":\"file\",\"index\":4294967296}", false, nullptr, 0, "index"},
        {"{\"type\":\"file\",\"index\":4294967295}", true, index, 4294967295u, NULL},
        {"{\"type\":\"data\",\"payloadSize\":-5}", false, nullptr, 0, "payloadSize"},
        {"{\"type\":\"resize\",\"rows\":-24}", false, nullptr, 0, "rows"},
        {"{\"type\":\"auth\",\"suite\":4294967297}", false, nullptr, 0, "suite"},
        {"{\"type\":\"resize\",\"rows\":4000000000}", true, rows, 4000000000u, NULL},
        {"{\"type\":\"auth\",\"suite\":3000000000}", true, suite, 3000000000u, NULL},
        {"{\"type\":\"verify\",\"exp\":4294967295}", true, exp, 4294967295u, NULL},
        {"{\"type\":\"verify\",\"exp\":-1}", false, nullptr, 0, "exp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pHeader);
        LogCapture log;
        Parsed p(Raw(c.pHeader));
        // Must stop here on a mismatch: the readers below follow pPackage, which is null after a
        // refused parse.
        ASSERT_EQ(c.bOK, p.bOK) << log.Text();
        if (c.bOK) {
            EXPECT_EQ(c.nExpect, c.read(p));
        } else {
            // Exactly one line, naming the member at fault, so a refusal is neither silent nor
            // reported twice.
            EXPECT_EQ(1u, log.Count("Protocol packet number is out of range: " + std::string(c.pLog)))
                << log.Text();
            corvalinth_pkg_t zero;
            memset(&zero, 0, sizeof(zero));
            EXPECT_EQ(0, memcmp(&p.pkg, &zero, sizeof(zero)));
        }
    }
}

/* The counter check of the envelope reads the same range: a counter past 2^31 is accepted, one
 * past 32 bits is refused and leaves the highest accepted where it was. */
TEST(ProtocolEnvelope, CounterCheckTakesTheWholeUnsignedRange) {
    struct Case {
        const char *pHeader;
        uint32_t nLast;
        bool bOK;
        uint32_t nAfter;
    };
    // Read as signed, 2147483648 would be negative and seem older than 2147483647; the first row
    // catches that. The third row goes one step back and is refused. In the last, 2^32 lies
    // outside the range, and the highest accepted counter stays 5.
    const std::vector<Case> cases = {
        {"{\"type\":\"data\",\"cc\":2147483648}", 2147483647u, true, 2147483648u},
        {"{\"type\":\"data\",\"cc\":4294967295}", 2147483648u, true, 4294967295u},
        {"{\"type\":\"data\",\"cc\":2147483647}", 2147483648u, false, 2147483648u},
        {"{\"type\":\"data\",\"cc\":4294967296}", 5, false, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pHeader);
        LogCapture log;
        corvalinth_e2e_t e2e;
        // No keys are derived: the check reads the cc of an already readable packet and compares
        // it with nRxPacketId.
        memset(&e2e, 0, sizeof(e2e));
        e2e.nRxPacketId = c.nLast;
        Bytes raw = Raw(c.pHeader);
        xbyte_buffer_t buf;
        XByteBuffer_Init(&buf, 0, 0);
        ASSERT_GT(XByteBuffer_Add(&buf, raw.data(), raw.size()), 0);
        EXPECT_EQ(c.bOK, (bool)Corvalinth_Proto_CheckCC(&buf, &e2e)) << log.Text();
        // An accepted counter becomes the new highest one; a refused counter must not move it, or
        // genuine packets after it would be turned away.
        EXPECT_EQ(c.nAfter, e2e.nRxPacketId);
        XByteBuffer_Clear(&buf);
    }
}

TEST(ProtocolPacket, BuildWritesPrefixAndOptionalMembers) {
    LogCapture log;
    Built b;
    // Made without Corvalinth_Proto_NewHeader so that the text holds just these two members and
    // can be compared byte for byte.
    xjson_obj_t *h = XJSON_NewObject(NULL, NULL, XTRUE);
    XJSON_AddString(h, "type", "status");
    XJSON_AddString(h, "status", "closedxx");
    ASSERT_TRUE(Corvalinth_Proto_Build(&b.buf, h, NULL, 0, XFALSE));
    const std::string sExpected = "{\"type\":\"status\",\"status\":\"closedxx\"}";
    // Ties the literal 37 used below to the text: it is the prefix's low byte and a term of the
    // later length sum.
    ASSERT_EQ(37u, sExpected.size());
    Bytes out = b.bytes();
    ASSERT_EQ(4 + sExpected.size(), out.size());
    EXPECT_EQ(Bytes({37, 0, 0, 0}), Bytes(out.begin(), out.begin() + 4));
    // Without a payload the build adds neither member to the caller's header.
    EXPECT_EQ(nullptr, XJSON_GetObject(h, "payloadSize"));
    EXPECT_EQ(nullptr, XJSON_GetObject(h, "encrypted"));

    const uint8_t payload[3] = {1, 2, 3};
    // The same header and buffer are used again. The build adds payloadSize and encrypted to the
    // header object itself but does not free it; that stays with the caller.
    ASSERT_TRUE(Corvalinth_Proto_Build(&b.buf, h, payload, sizeof(payload), XTRUE));
    EXPECT_EQ(3u, XJSON_GetU32(XJSON_GetObject(h, "payloadSize")));
    EXPECT_EQ(1, XJSON_GetBool(XJSON_GetObject(h, "encrypted")));
    XJSON_FreeObject(h);

    Parsed p(b.bytes());
    ASSERT_TRUE(p.bOK); /* the second build replaced the first packet; the payload comes last */
    // 4 for the prefix, 37 for the old header, 33 for the two added members and 3 for the payload:
    // 77 bytes. Had the second build been appended to the first packet, the sum would be larger.
    EXPECT_EQ(4 + 37 + std::string(",\"payloadSize\":3,\"encrypted\":true").size() + 3, b.buf.nUsed);
    EXPECT_EQ(0, memcmp(b.buf.pData + b.buf.nUsed - 3, payload, 3));
}

TEST(ProtocolBuilders, MembersFollowTheirRules) {
    LogCapture log;
    struct Case {
        const char *pName;
        xjson_obj_t *pHeader;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The rows fix which empty values are left out and which are written. Empty texts, suite 0 and
    // expiry 0 leave no member, while terminal sizes, file size and chunk count are written even
    // when 0, since there 0 is a value the receiver should see.
    std::vector<Case> cases = {
        {"role without device id",
         Corvalinth_Proto_BuildRole("client", ""),
         {"type", "version", "sessionId", "role"},
         {"deviceId"}},
        {"challenge suite 0",
         Corvalinth_Proto_BuildAuthChallenge("s", "B", "n", 0, 1),
         {"action", "salt"},
         {"suite"}},
        {"verify expiry 0",
         Corvalinth_Proto_BuildVerify("a", "t", "r", 0, "", ""),
         {"action"},
         {"exp", "status"}},
        {"resize zeros",
         Corvalinth_Proto_BuildResize(0, 0, 0, 0, 1),
         {"rows", "cols", "xpixel", "ypixel"},
         {}},
        {"file start size 0",
         Corvalinth_Proto_BuildFileStart("t", "n", 0, 0, 65536),
         {"size", "chunks", "chunkSize", "action"},
         {}},
        {"file end", Corvalinth_Proto_BuildFileEnd("t", ""), {"action", "transferId"}, {"sha256"}},
        {"key proof", Corvalinth_Proto_BuildAuthKeyProof("", 1), {"action", "method"}, {"clientSig"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.pName);
        ASSERT_NE(nullptr, c.pHeader);
        for (const std::string &m : c.present) EXPECT_NE(nullptr, XJSON_GetObject(c.pHeader, m.c_str())) << m;
        for (const std::string &m : c.absent) EXPECT_EQ(nullptr, XJSON_GetObject(c.pHeader, m.c_str())) << m;
        XJSON_FreeObject(c.pHeader);
    }

    xjson_obj_t *h = Corvalinth_Proto_BuildFileStart("t", "n", 0, 0, 65536);
    // Zero is written as the text "0", in the form the parser reads sizes in; as a JSON number the
    // size would be lost.
    EXPECT_STREQ("0", XJSON_GetString(XJSON_GetObject(h, "size")));
    XJSON_FreeObject(h);
    h = Corvalinth_Proto_BuildFileStart("t", "n", 1ULL << 40, 0, 65536);
    EXPECT_STREQ("1099511627776", XJSON_GetString(XJSON_GetObject(h, "size")));
    XJSON_FreeObject(h);
    h = Corvalinth_Proto_BuildAuthChallenge("s", "B", "n", 1, 1);
    // The counterpart of the suite 0 row above: a suite other than 0 is written, as a number.
    EXPECT_EQ(1u, XJSON_GetU32(XJSON_GetObject(h, "suite")));
    XJSON_FreeObject(h);

    // The file builders take no session id; their messages name the transfer by its id instead,
    // and sessionId reads 0 in all five.
    for (xjson_obj_t *f :
         {Corvalinth_Proto_BuildFileStart("t", "n", 1, 1, 1), Corvalinth_Proto_BuildFileChunk("t", 1),
          Corvalinth_Proto_BuildFileEnd("t", "x"), Corvalinth_Proto_BuildFileAck("t", 1),
          Corvalinth_Proto_BuildFileCancel("t", "r")}) {
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(0u, XJSON_GetU32(XJSON_GetObject(f, "sessionId")));
        XJSON_FreeObject(f);
    }
}

} // namespace
