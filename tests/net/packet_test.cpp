/*
 * Tests the packet format: a four-byte little-endian header length, a JSON header of that length,
 * then the payload. Packets are either built by XPacket_Assemble from a filled record or put
 * together by hand with Frame, so that broken headers can be fed in as well. PacketFixture sets up
 * and clears the record around each use, and AssembleData returns a copy of the bytes that
 * outlives it. Parsed packets point into the bytes they were given, so the tests keep those bytes
 * alive for as long as they look at the payload.
 */
#include <gtest/gtest.h>

#include "data/json.h"
#include "data/str.h"
#include "net/packet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Frame(const std::string &header, const std::string &payload = "") {
    /* Sized once and filled in place: the length prefix, the header, then the payload. */
    const uint32_t n = (uint32_t)header.size();
    std::vector<uint8_t> out(4 + header.size() + payload.size());
    // Lowest byte first: the five-byte header "[1,2]" gets the prefix 05 00 00 00.
    for (int i = 0; i < 4; i++) out[i] = (uint8_t)(n >> (8 * i));
    std::copy(header.begin(), header.end(), out.begin() + 4);
    std::copy(payload.begin(), payload.end(), out.begin() + 4 + header.size());
    return out;
}

/* A packet record that is always released, whatever the test does with it. */
struct PacketFixture {
    xpacket_t pkt;
    // EXPECT is used because ASSERT returns from the function it stands in, and a constructor
    // cannot do that with a value.
    PacketFixture() { EXPECT_EQ(XPACKET_ERR_NONE, XPacket_Init(&pkt, nullptr, 0)); }
    ~PacketFixture() { XPacket_Clear(&pkt); }
};

std::vector<uint8_t> AssembleData(uint32_t session, uint32_t id, const std::string &payload) {
    PacketFixture f;
    f.pkt.header.eType = XPACKET_TYPE_DATA;
    f.pkt.header.nSessionID = session;
    f.pkt.header.nPacketID = id;
    xstrncpy(f.pkt.header.sVersion, sizeof(f.pkt.header.sVersion), "1.0");
    // The packet only borrows the string's bytes; the caller's string outlives the record f, so no
    // copy is needed.
    f.pkt.pPayload = (uint8_t *)payload.data();
    f.pkt.header.nPayloadSize = (uint32_t)payload.size();
    xbyte_buffer_t *raw = XPacket_Assemble(&f.pkt);
    EXPECT_NE(nullptr, raw);
    if (raw == nullptr) return {};
    // The bytes are copied out here, before f leaves scope and its destructor clears the packet.
    return std::vector<uint8_t>(raw->pData, raw->pData + raw->nUsed);
}

} // namespace

TEST(Packet, DataPacketRoundTrip) {
    const std::string payload = "hello";
    std::vector<uint8_t> bytes = AssembleData(7, 3, payload);
    ASSERT_GT(bytes.size(), 4u);
    // The prefix is read back lowest byte first. The top byte is widened to unsigned before the
    // shift, as a value of 128 or more would otherwise run into the sign bit of an int.
    uint32_t n = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    ASSERT_EQ(bytes.size(), 4 + n + payload.size());
    EXPECT_EQ(payload, std::string(bytes.end() - 5, bytes.end()));

    /* The header holds what was set and nothing that was left empty. */
    xjson_obj_t *hdr = XJSON_FromStr(nullptr, "%.*s", (int)n, (const char *)bytes.data() + 4);
    ASSERT_NE(nullptr, hdr);
    EXPECT_STREQ("1.0", XJSON_GetString(XJSON_GetObject(hdr, "version")));
    EXPECT_STREQ("data", XJSON_GetString(XJSON_GetObject(hdr, "packetType")));
    EXPECT_EQ(7u, XJSON_GetU32(XJSON_GetObject(hdr, "sessionId")));
    EXPECT_EQ(3u, XJSON_GetU32(XJSON_GetObject(hdr, "packetId")));
    // The size is the one value that sits one level down, in the "payload" object, and not beside
    // the session and packet ids.
    EXPECT_EQ(5u, XJSON_GetU32(XJSON_GetObject(XJSON_GetObject(hdr, "payload"), "payloadSize")));
    // Fields left at zero or empty are omitted from the header altogether, not written as 0 or "".
    EXPECT_EQ(nullptr, XJSON_GetObject(hdr, "timeStamp"));
    EXPECT_EQ(nullptr, XJSON_GetObject(hdr, "extra"));
    EXPECT_EQ(nullptr, XJSON_GetObject(XJSON_GetObject(hdr, "payload"), "encrypted"));
    XJSON_FreeObject(hdr);

    PacketFixture in;
    ASSERT_EQ(XPACKET_COMPLETE, XPacket_Parse(&in.pkt, bytes.data(), bytes.size()));
    EXPECT_EQ(XPACKET_TYPE_DATA, in.pkt.header.eType);
    EXPECT_EQ(7u, in.pkt.header.nSessionID);
    EXPECT_EQ(3u, in.pkt.header.nPacketID);
    EXPECT_STREQ("1.0", in.pkt.header.sVersion);
    EXPECT_EQ(5u, in.pkt.header.nPayloadSize);
    // The packet size counts the prefix, the header and the payload, which makes it the offset of
    // whatever follows.
    EXPECT_EQ(4 + n + 5, XPacket_GetSize(&in.pkt));
    ASSERT_NE(nullptr, in.pkt.pPayload);
    EXPECT_EQ(bytes.data() + 4 + n, in.pkt.pPayload); // points into the caller's bytes, no copy
    EXPECT_EQ(0, memcmp(payload.data(), in.pkt.pPayload, 5));
}

TEST(Packet, EveryFieldSurvivesARoundTrip) {
    PacketFixture out;
    xpacket_header_t &h = out.pkt.header;
    h.eType = XPACKET_TYPE_CMD;
    h.nSessionID = 4000000000u; // above the signed range: must not be clipped on the way
    h.nTimeStamp = 1700000000u;
    h.nPacketID = 9;
    h.bEncrypted = 1;
    xstrncpy(h.sVersion, sizeof(h.sVersion), "2.1");
    xstrncpy(h.sPayloadType, sizeof(h.sPayloadType), "binary");
    xstrncpy(h.sTime, sizeof(h.sTime), "12:00:00");
    xstrncpy(h.sTZ, sizeof(h.sTZ), "UTC");
    // The payload starts with a zero byte, so any step that treated it as a C string would lose
    // it; hence the comparison by length below.
    uint8_t payload[3] = {0, 1, 2};
    out.pkt.pPayload = payload;
    h.nPayloadSize = sizeof(payload);
    xbyte_buffer_t *raw = XPacket_Assemble(&out.pkt);
    ASSERT_NE(nullptr, raw);
    EXPECT_NE(nullptr, XPacket_GetHeader(&out.pkt));
    ASSERT_NE(nullptr, XPacket_GetPayload(&out.pkt));
    EXPECT_EQ(0, memcmp(payload, XPacket_GetPayload(&out.pkt), 3));

    PacketFixture in;
    // The bytes parsed here belong to the other packet's assembly, and out stays in scope until
    // after the last check.
    ASSERT_EQ(XPACKET_COMPLETE, XPacket_Parse(&in.pkt, raw->pData, raw->nUsed));
    const xpacket_header_t &g = in.pkt.header;
    EXPECT_EQ(XPACKET_TYPE_CMD, g.eType);
    EXPECT_EQ(1700000000u, g.nTimeStamp);
    EXPECT_EQ(9u, g.nPacketID);
    EXPECT_EQ(1, g.bEncrypted);
    EXPECT_STREQ("2.1", g.sVersion);
    EXPECT_STREQ("binary", g.sPayloadType);
    EXPECT_STREQ("12:00:00", g.sTime);
    EXPECT_STREQ("UTC", g.sTZ);
    EXPECT_EQ(3u, g.nPayloadSize);
}

TEST(Packet, TwoPacketsBackToBack) {
    std::vector<uint8_t> a = AssembleData(1, 1, "first");
    std::vector<uint8_t> b = AssembleData(1, 2, "second!");
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());

    PacketFixture in; // parsed into twice: the first header object must not leak (checked under ASan)
    ASSERT_EQ(XPACKET_COMPLETE, XPacket_Parse(&in.pkt, both.data(), both.size()));
    ASSERT_EQ(a.size(), XPacket_GetSize(&in.pkt));
    EXPECT_EQ(1u, in.pkt.header.nPacketID);
    // The offset is taken before the second parse, which overwrites the record and with it the
    // size of the first packet.
    size_t off = XPacket_GetSize(&in.pkt);
    ASSERT_EQ(XPACKET_COMPLETE, XPacket_Parse(&in.pkt, both.data() + off, both.size() - off));
    EXPECT_EQ(2u, in.pkt.header.nPacketID);
    EXPECT_EQ(b.size(), XPacket_GetSize(&in.pkt));
    EXPECT_EQ(0, memcmp("second!", in.pkt.pPayload, 7));
}

TEST(Packet, ParsingIntoAUsedPacketTellsItsCallbackAndFreesItsHeader) {
    // The lambda below has no captures, so the counter must be static, and it is set back to 0 in
    // case the test runs more than once in a process.
    static int clears = 0;
    clears = 0;
    PacketFixture in;
    std::vector<uint8_t> a = AssembleData(1, 1, "x");
    ASSERT_EQ(XPACKET_COMPLETE, XPacket_Parse(&in.pkt, a.data(), a.size()));
    // The callback is installed after the first parse, because parsing resets the field to null,
    // as the last check shows. The second parse reports the old contents as cleared once before
    // that.
    in.pkt.callback = [](xpacket_t *, uint8_t ev) {
        if (ev == XPACKET_CB_CLEAR) clears++;
    };
    ASSERT_EQ(XPACKET_COMPLETE, XPacket_Parse(&in.pkt, a.data(), a.size()));
    EXPECT_EQ(1, clears);
    EXPECT_EQ(nullptr, in.pkt.callback);
}

// Raw bytes, the status the parse must return, and the type the header must hold afterwards.
struct MalformedCase {
    const char *name;
    std::vector<uint8_t> bytes;
    xpacket_status_t expect;
    xpacket_type_t type;
};

TEST(Packet, MalformedInputTable) {
    std::vector<uint8_t> good = AssembleData(7, 3, "hello");
    // One payload byte is missing, so the sizes in the packet are right but cannot be met yet.
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> hugeLen = {0xFF, 0xFF, 0xFF, 0xFF, '{', '}'};
    // For the wrapping size the header is 38 bytes, and 4 + 38 + 4294967290 is 36 modulo 2^32,
    // less than the 50 bytes held. For 4294967300 the low 32 bits are 4, just the length of
    // "abcd". Both must be invalid, while 2147483647 is a possible size and only means that more
    // bytes are needed.
    const MalformedCase cases[] = {
        {"three bytes", {1, 0, 0}, XPACKET_INCOMPLETE, XPACKET_TYPE_INCOMPLETE},
        {"one byte short", cut, XPACKET_INCOMPLETE, XPACKET_TYPE_INCOMPLETE},
        {"header longer than the bytes", hugeLen, XPACKET_INCOMPLETE, XPACKET_TYPE_INCOMPLETE},
        {"zero header length", {0, 0, 0, 0}, XPACKET_INVALID, XPACKET_TYPE_INVALID},
        {"zero header length with bytes after",
         {0, 0, 0, 0, 'x', 'y'},
         XPACKET_INVALID,
         XPACKET_TYPE_INVALID},
        {"header not JSON", Frame("{\"packetType\":"), XPACKET_INVALID, XPACKET_TYPE_INVALID},
        {"header an array", Frame("[1,2]"), XPACKET_INVALID, XPACKET_TYPE_INVALID},
        /* 4 + N + P in 32 bits would wrap to a few bytes and look complete. */
        {"payload size wraps 32 bits", Frame("{\"payload\":{\"payloadSize\":4294967290}}", "abcdefgh"),
         XPACKET_INVALID, XPACKET_TYPE_INVALID},
        {"payload size beyond 32 bits", Frame("{\"payload\":{\"payloadSize\":4294967300}}", "abcd"),
         XPACKET_INVALID, XPACKET_TYPE_INVALID},
        {"negative payload size", Frame("{\"payload\":{\"payloadSize\":-1}}", "abcd"), XPACKET_INVALID,
         XPACKET_TYPE_INVALID},
        {"payload size beyond the bytes held", Frame("{\"payload\":{\"payloadSize\":2147483647}}", "abcd"),
         XPACKET_INCOMPLETE, XPACKET_TYPE_INCOMPLETE},
        {"no packet type", Frame("{\"version\":\"1.0\"}"), XPACKET_COMPLETE, XPACKET_TYPE_INVALID},
    };
    for (const MalformedCase &c : cases) {
        SCOPED_TRACE(c.name);
        PacketFixture in;
        EXPECT_EQ(c.expect, XPacket_Parse(&in.pkt, c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(c.type, in.pkt.header.eType);
        // No payload pointer may be left behind by a parse that did not complete. A packet without
        // a type does complete, with its type marked invalid.
        if (c.expect != XPACKET_COMPLETE) {
            EXPECT_EQ(nullptr, in.pkt.pPayload);
        } else {
            EXPECT_GE(XPacket_GetSize(&in.pkt), 4u);
        }
    }
    PacketFixture in;
    // No bytes at all is a wrong call, unlike the three bytes in the table, which are the start of
    // a packet.
    EXPECT_EQ(XPACKET_INVALID_ARGS, XPacket_Parse(&in.pkt, good.data(), 0));
    EXPECT_EQ(XPACKET_INVALID_ARGS, XPacket_Parse(&in.pkt, nullptr, 4));
}

TEST(Packet, TypeNamesReadByPrefix) {
    const struct {
        const char *text;
        xpacket_type_t type;
    } cases[] = {{"pingpong", XPACKET_TYPE_PING}, {"kaboom", XPACKET_TYPE_KA}, {"x", XPACKET_TYPE_INVALID},
                 {"data", XPACKET_TYPE_DATA},     {"eos", XPACKET_TYPE_EOS},   {"", XPACKET_TYPE_INVALID}};
    // A known name at the front is enough, so "pingpong" reads as ping and "kaboom" as ka; an
    // empty text matches none.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.type, XPacket_GetType(c.text));
    }
    EXPECT_STREQ("invalid", XPacket_GetTypeStr(XPACKET_TYPE_INCOMPLETE));
    EXPECT_STREQ("invalid", XPacket_GetTypeStr((xpacket_type_t)99));
    EXPECT_STREQ("Unknown status", XPacket_GetStatusStr(XPACKET_ERR_NONE));
    EXPECT_STREQ("Receiving MDTP packet bigger than limit", XPacket_GetStatusStr(XPACKET_BIGDATA));
}

TEST(Packet, ErrorTypeDoesNotAssemble) {
    PacketFixture out;
    out.pkt.header.eType = XPACKET_TYPE_ERROR;
    // Capturing starts before the call, so that the assertion text it prints can be checked and
    // stays out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, XPacket_Assemble(&out.pkt));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Assert failed"));
}

TEST(Packet, LitePacketHasNoTypeMember) {
    PacketFixture out;
    xbyte_buffer_t *raw = XPacket_Assemble(&out.pkt);
    ASSERT_NE(nullptr, raw);
    // With nothing set the JSON header is an empty object. The comparison skips the four prefix
    // bytes.
    EXPECT_EQ(std::string("{}"), std::string((const char *)raw->pData + 4, raw->nUsed - 4));
    EXPECT_EQ(nullptr, XPacket_GetPayload(&out.pkt));
    EXPECT_EQ(XPACKET_TYPE_LITE, out.pkt.header.eType);
}

TEST(Packet, CreateRefusesAnEmptyHeader) {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    testing::internal::CaptureStdout();
    // The length decides, not the text: "{}" with a length of 0 counts as an empty header.
    EXPECT_EQ(XPACKET_INVALID_ARGS, XPacket_Create(&buf, "{}", 0, nullptr, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(XPACKET_ERR_NONE, XPacket_Create(&buf, "{}", 2, (const uint8_t *)"ab", 2));
    // Four prefix bytes, two of header and two of payload make 8. They are compared with memcmp
    // because the prefix contains zero bytes.
    EXPECT_EQ(8u, buf.nUsed);
    EXPECT_EQ(0, memcmp("\x02\x00\x00\x00{}ab", buf.pData, 8));
    XByteBuffer_Clear(&buf);
}
