#include "net/ws.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* A frame record released at scope end, whatever it holds. */
struct Frame {
    xws_frame_t f;
    Frame() { XWebFrame_Init(&f); }
    ~Frame() { XWebFrame_Clear(&f); }
};

std::vector<uint8_t> Bytes(const xws_frame_t &f) {
    return std::vector<uint8_t>(f.buffer.pData, f.buffer.pData + f.buffer.nUsed);
}

} // namespace

TEST(WebFrame, FinalTextFrameBytes) {
    Frame fr;
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&fr.f, (const uint8_t *)"hello", 5, XWS_TEXT, 0, 1));
    std::vector<uint8_t> want = {0x81, 0x05, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(want, Bytes(fr.f));
    EXPECT_EQ(0, fr.f.buffer.pData[fr.f.buffer.nUsed]); /* the uncounted terminator */

    Frame part;
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&part.f, (const uint8_t *)"x", 1, XWS_BINARY, 0, 0));
    EXPECT_EQ(0x02, part.f.buffer.pData[0]);
}

struct HeaderCase {
    size_t length;
    size_t header;
    uint8_t code;
};

TEST(WebFrame, HeaderSizeForEachLengthForm) {
    for (const HeaderCase &c : {HeaderCase{0, 2, 0}, HeaderCase{125, 2, 125}, HeaderCase{126, 4, 126},
                                HeaderCase{65535, 4, 126}, HeaderCase{65536, 10, 127}}) {
        for (xbool_t mask : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.length) + (mask ? " masked" : " plain"));
            std::vector<uint8_t> payload(c.length);
            for (size_t i = 0; i < c.length; i++) payload[i] = (uint8_t)(i * 7 + 1);
            Frame fr;
            ASSERT_EQ(XWS_ERR_NONE,
                      XWebFrame_Create(&fr.f, payload.data(), payload.size(), XWS_BINARY, mask, 1));
            size_t header = c.header + (mask ? 4 : 0);
            EXPECT_EQ(header, fr.f.nHeaderSize);
            EXPECT_EQ(header + c.length, fr.f.buffer.nUsed);
            EXPECT_EQ(c.code, fr.f.buffer.pData[1] & 0x7F);
            EXPECT_EQ(mask ? 0x80 : 0, fr.f.buffer.pData[1] & 0x80);
            if (c.code == 126) {
                EXPECT_EQ(c.length, (size_t)(fr.f.buffer.pData[2] << 8 | fr.f.buffer.pData[3]));
            }

            /* Parsing a copy gives the payload back, unmasked. */
            Frame back;
            ASSERT_EQ(XWS_FRAME_COMPLETE, XWebFrame_ParseData(&back.f, fr.f.buffer.pData, fr.f.buffer.nUsed));
            EXPECT_EQ(c.length, back.f.nPayloadLength);
            EXPECT_EQ(header, back.f.nHeaderSize);
            EXPECT_EQ(0, back.f.bMask);
            EXPECT_EQ(XWS_BINARY, back.f.eType);
            EXPECT_EQ(1, back.f.bFin);
            if (c.length) {
                ASSERT_NE(nullptr, XWebFrame_GetPayload(&back.f));
                EXPECT_EQ(0, memcmp(payload.data(), XWebFrame_GetPayload(&back.f), c.length));
            } else {
                EXPECT_EQ(nullptr, XWebFrame_GetPayload(&back.f));
            }
        }
    }
}

TEST(WebFrame, MaskingTwiceMasksOnce) {
    Frame fr;
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&fr.f, (const uint8_t *)"abcdef", 6, XWS_TEXT, 1, 1));
    std::vector<uint8_t> once = Bytes(fr.f);
    EXPECT_EQ(XWS_ERR_NONE, XWebFrame_Mask(&fr.f));
    EXPECT_EQ(once, Bytes(fr.f));
    EXPECT_NE(0u, fr.f.nMaskKey);
    /* The key stands in the frame in its memory order, and the payload is XORed with it. */
    uint8_t key[4];
    memcpy(key, &fr.f.nMaskKey, 4);
    EXPECT_EQ(0, memcmp(key, fr.f.buffer.pData + 2, 4));
    for (int i = 0; i < 6; i++) EXPECT_EQ((uint8_t)("abcdef"[i] ^ key[i % 4]), fr.f.buffer.pData[6 + i]);

    EXPECT_EQ(XWS_ERR_NONE, XWebFrame_Unmask(&fr.f));
    EXPECT_EQ(0, memcmp("abcdef", fr.f.buffer.pData + 6, 6));
    EXPECT_EQ(0x80, fr.f.buffer.pData[1] & 0x80);
}

TEST(WebFrame, ParsesMaskedFrameInPlace) {
    Frame src;
    std::string text(300, 'q');
    ASSERT_EQ(XWS_ERR_NONE,
              XWebFrame_Create(&src.f, (const uint8_t *)text.data(), text.size(), XWS_TEXT, 1, 1));
    xbyte_buffer_t rx;
    XByteBuffer_Init(&rx, 0, 0);
    XByteBuffer_Add(&rx, src.f.buffer.pData, src.f.buffer.nUsed);

    Frame fr;
    ASSERT_EQ(XWS_FRAME_COMPLETE, XWebFrame_ParseBuff(&fr.f, &rx));
    EXPECT_EQ(0, fr.f.bMask);
    EXPECT_EQ(0u, fr.f.buffer.nSize); /* borrowed */
    EXPECT_EQ(rx.pData + 8, XWebFrame_GetPayload(&fr.f));
    EXPECT_EQ(0, memcmp(text.data(), rx.pData + 8, text.size())); /* unmasked in the source buffer */
    XByteBuffer_Clear(&rx);
}

TEST(WebFrame, IncompleteHeadersAndHugeLength) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char *name;
    };
    std::vector<uint8_t> huge = {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0};
    huge.resize(20, 0xEE);
    for (const Case &c :
         {Case{{0x81}, "one byte"}, Case{{0x81, 0x7E, 0x01}, "16-bit form with 3 bytes"},
          Case{{0x81, 0x7F, 0, 0, 0}, "64-bit form with 5 bytes"}, Case{{0x81, 0x85, 1, 2}, "mask key cut"},
          Case{{0x81, 0x05, 'a'}, "payload cut"}, Case{huge, "2^63 length with 20 bytes"}}) {
        SCOPED_TRACE(c.name);
        Frame fr;
        std::vector<uint8_t> b = c.bytes;
        EXPECT_EQ(XWS_FRAME_INCOMPLETE, XWebFrame_ParseData(&fr.f, b.data(), b.size()));
        EXPECT_EQ(0, fr.f.bComplete);
        EXPECT_EQ(0u, XWebFrame_GetExtraLength(&fr.f));
    }
}

TEST(WebFrame, TwoFramesInOneBuffer) {
    Frame a, b;
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&a.f, (const uint8_t *)"first", 5, XWS_TEXT, 1, 1));
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&b.f, (const uint8_t *)"second!", 7, XWS_BINARY, 0, 1));
    xbyte_buffer_t rx;
    XByteBuffer_Init(&rx, 0, 0);
    XByteBuffer_Add(&rx, a.f.buffer.pData, a.f.buffer.nUsed);
    XByteBuffer_Add(&rx, b.f.buffer.pData, b.f.buffer.nUsed);

    Frame fr;
    ASSERT_EQ(XWS_FRAME_COMPLETE, XWebFrame_ParseBuff(&fr.f, &rx));
    EXPECT_EQ(XWS_TEXT, fr.f.eType);
    EXPECT_EQ(5u, XWebFrame_GetPayloadLength(&fr.f));
    EXPECT_EQ(11u, XWebFrame_GetFrameLength(&fr.f));
    EXPECT_EQ(b.f.buffer.nUsed, XWebFrame_GetExtraLength(&fr.f));

    xbyte_buffer_t extra;
    XByteBuffer_Init(&extra, 0, 0);
    EXPECT_GT(XWebFrame_GetExtraData(&fr.f, &extra, 0), 0);
    EXPECT_EQ(Bytes(b.f), std::vector<uint8_t>(extra.pData, extra.pData + extra.nUsed));

    XByteBuffer_Remove(&rx, 0, XWebFrame_GetFrameLength(&fr.f));
    ASSERT_EQ(XWS_FRAME_COMPLETE, XWebFrame_ParseBuff(&fr.f, &rx));
    EXPECT_EQ(XWS_BINARY, fr.f.eType);
    EXPECT_EQ(0, memcmp("second!", XWebFrame_GetPayload(&fr.f), 7));
    XByteBuffer_Clear(&extra);
    XByteBuffer_Clear(&rx);
}

TEST(WebFrame, TypesAndRefusals) {
    Frame fr;
    EXPECT_EQ(XWS_INVALID_TYPE, XWebFrame_Create(&fr.f, NULL, 0, XWS_INVALID, 0, 1));
    EXPECT_EQ(XWS_INVALID_ARGS, XWebFrame_Create(&fr.f, NULL, 3, XWS_TEXT, 0, 1));
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&fr.f, NULL, 0, (xws_frame_type_t)20, 0, 1));
    EXPECT_EQ(0x80, fr.f.buffer.pData[0]); /* opcode 0 */
    EXPECT_EQ(nullptr, XWebFrame_GetPayload(&fr.f));

    EXPECT_EQ(XWS_PING, XWS_FrameType(9));
    EXPECT_EQ(XWS_INVALID, XWS_FrameType(16));
    EXPECT_EQ(0, XWS_OpCode(XWS_INVALID));
    EXPECT_STREQ("pong", XWS_FrameTypeStr(XWS_PONG));
    EXPECT_STREQ("dummy", XWS_FrameTypeStr(XWS_INVALID));
    EXPECT_STREQ("invalid", XWS_FrameTypeStr((xws_frame_type_t)17));
    EXPECT_STREQ("Unknown status", XWebSock_GetStatusStr(XWS_ERR_NONE));
    EXPECT_STREQ("Receiving web socket frame bigger than limit", XWebSock_GetStatusStr(XWS_FRAME_TOOBIG));

    xws_frame_t *pNew = XWebFrame_New((const uint8_t *)"p", 1, XWS_PING, 1, 1);
    ASSERT_NE(nullptr, pNew);
    EXPECT_EQ(1, pNew->bAlloc);
    XWebFrame_Free(&pNew);
    EXPECT_EQ(nullptr, pNew);
}

TEST(WebFrame, TryParseGrowsUntilComplete) {
    Frame src;
    ASSERT_EQ(XWS_ERR_NONE, XWebFrame_Create(&src.f, (const uint8_t *)"payload", 7, XWS_TEXT, 1, 1));
    Frame fr;
    xws_status_t st = XWS_FRAME_INCOMPLETE;
    for (size_t i = 0; i < src.f.buffer.nUsed; i++) {
        st = XWebFrame_TryParse(&fr.f, src.f.buffer.pData + i, 1);
        if (i + 1 < src.f.buffer.nUsed) {
            EXPECT_EQ(XWS_FRAME_INCOMPLETE, st);
        }
    }
    EXPECT_EQ(XWS_FRAME_COMPLETE, st);
    EXPECT_EQ(0, memcmp("payload", XWebFrame_GetPayload(&fr.f), 7));
}

/* A frame written straight into a buffer is byte for byte the frame the record path builds, for
 * every length form, masked and not, and lands behind what the buffer already holds. */
TEST(WebFrame, FrameBuiltInPlaceEqualsTheBuiltFrame) {
    for (size_t nLength :
         {(size_t)0, (size_t)1, (size_t)125, (size_t)126, (size_t)65535, (size_t)65536, (size_t)70001}) {
        for (bool bMask : {false, true}) {
            SCOPED_TRACE(std::to_string(nLength) + (bMask ? " masked" : " plain"));
            std::vector<uint8_t> payload(nLength);
            for (size_t i = 0; i < nLength; i++) payload[i] = (uint8_t)(i * 31 + 7);
            Frame fr;
            ASSERT_EQ(XWS_ERR_NONE,
                      XWebFrame_Create(&fr.f, payload.data(), nLength, XWS_BINARY, bMask, XTRUE));
            std::vector<uint8_t> want = Bytes(fr.f);

            xbyte_buffer_t out;
            XByteBuffer_Init(&out, 0, 0);
            ASSERT_GT(XByteBuffer_Add(&out, (const uint8_t *)"xyz", 3), 0);
            ASSERT_EQ(XSTDOK, XWS_PutFrame(&out, payload.data(), nLength, XWS_OpCode(XWS_BINARY), XTRUE,
                                           bMask ? fr.f.nMaskKey : 0));
            ASSERT_EQ(3 + want.size(), out.nUsed);
            EXPECT_EQ(0, memcmp(out.pData, "xyz", 3));
            EXPECT_EQ(want, std::vector<uint8_t>(out.pData + 3, out.pData + out.nUsed));
            EXPECT_EQ(0, out.pData[out.nUsed]);

            /* And it parses back to the payload. */
            Frame back;
            xbyte_buffer_t view;
            XByteBuffer_SetData(&view, out.pData + 3, out.nUsed - 3);
            ASSERT_EQ(XWS_FRAME_COMPLETE, XWebFrame_ParseBuff(&back.f, &view));
            EXPECT_EQ(nLength, back.f.nPayloadLength);
            if (nLength) {
                EXPECT_EQ(0, memcmp(payload.data(), back.f.buffer.pData + back.f.nHeaderSize, nLength));
            }
            XByteBuffer_Clear(&out);
        }
    }
}

TEST(WebFrame, FrameBuiltInPlaceRefusesBorrowedBytes) {
    uint8_t aLent[16] = {1, 2, 3};
    xbyte_buffer_t lent;
    XByteBuffer_SetData(&lent, aLent, 3);
    EXPECT_EQ(XSTDERR, XWS_PutFrame(&lent, (const uint8_t *)"a", 1, 2, XTRUE, 0));
    EXPECT_EQ(3u, lent.nUsed);
    EXPECT_EQ(0, aLent[3]);
}

/* The one header reading: each length form, the mask key, and every point where it is cut short. */
TEST(WebSocketHeader, DecodesEachLengthFormAndWaitsForTheWholeHeader) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        size_t header;
        uint64_t payload;
    };
    const Case cases[] = {
        {"seven-bit length", {0x82, 0x7D}, 2, 125},
        {"sixteen-bit length", {0x82, 0x7E, 0x01, 0x00}, 4, 256},
        {"sixty-four-bit length", {0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}, 10, 1ull << 32},
        {"masked", {0x81, 0x85, 1, 2, 3, 4}, 6, 5},
        {"masked sixteen-bit", {0x81, 0xFE, 0x00, 0x80, 9, 9, 9, 9}, 8, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t header = 0;
        uint64_t payload = 0;
        ASSERT_EQ(1, XWS_DecodeHeader(c.bytes.data(), c.bytes.size(), &header, &payload));
        EXPECT_EQ(c.header, header);
        EXPECT_EQ(c.payload, payload);
        for (size_t cut = 0; cut < c.bytes.size(); cut++)
            EXPECT_EQ(0, XWS_DecodeHeader(c.bytes.data(), cut, &header, &payload)) << "cut at " << cut;
    }
}

TEST(WebSocketHeader, AcceptKeyOfTheProtocolsExample) {
    char accept[64];
    EXPECT_EQ(28u, XWS_AcceptKey("dGhlIHNhbXBsZSBub25jZQ==", accept, sizeof(accept)));
    EXPECT_STREQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", accept);
    EXPECT_EQ(0u, XWS_AcceptKey(std::string(300, 'k').c_str(), accept, sizeof(accept))) << "a key too long";
}

namespace {

/* A parsed frame of the given opcode, FIN bit and payload. */
struct DataFrame {
    xws_frame_t frame;
    DataFrame(uint8_t nOpCode, bool bFin, const std::string &payload) {
        XWebFrame_Init(&frame);
        std::vector<uint8_t> bytes = {(uint8_t)((bFin ? 0x80 : 0) | nOpCode), (uint8_t)payload.size()};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        XWebFrame_ParseData(&frame, bytes.data(), bytes.size());
    }
    ~DataFrame() { XWebFrame_Clear(&frame); }
};

} // namespace

/* Fragments make one message in order; a frame out of its place refuses the whole collection. */
TEST(WebSocketAssembly, CollectsFragmentsAndRefusesFramesOutOfPlace) {
    struct Step {
        uint8_t nOpCode;
        bool bFin;
        const char *payload;
        xws_assembly_result_t expect;
        xws_status_t status;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        const char *message; /* the collection once the last step gave DONE */
    };
    const Case cases[] = {
        {"a whole frame", {{0x2, true, "ab", XWS_ASSEMBLY_WHOLE, XWS_ERR_NONE}}, nullptr},
        {"three fragments",
         {{0x1, false, "ab", XWS_ASSEMBLY_HELD, XWS_ERR_NONE},
          {0x0, false, "cd", XWS_ASSEMBLY_HELD, XWS_ERR_NONE},
          {0x0, true, "ef", XWS_ASSEMBLY_DONE, XWS_ERR_NONE}},
         "abcdef"},
        {"a new message while one is open",
         {{0x2, false, "ab", XWS_ASSEMBLY_HELD, XWS_ERR_NONE},
          {0x2, true, "cd", XWS_ASSEMBLY_FAIL, XWS_FRAME_INVALID}},
         nullptr},
        {"a continuation with nothing open",
         {{0x0, true, "ab", XWS_ASSEMBLY_FAIL, XWS_FRAME_INVALID}},
         nullptr},
        {"more than the limit",
         {{0x2, false, "abcdef", XWS_ASSEMBLY_HELD, XWS_ERR_NONE},
          {0x0, true, "ghijk", XWS_ASSEMBLY_FAIL, XWS_FRAME_TOOBIG}},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xbyte_buffer_t buffer;
        XByteBuffer_Init(&buffer, 0, 1);
        xbool_t bOpen = XFALSE;
        xws_frame_type_t eType = XWS_INVALID;
        xws_assembly_t assembly = {&buffer, &bOpen, &eType};
        xws_assembly_result_t last = XWS_ASSEMBLY_WHOLE;
        for (const Step &s : c.steps) {
            DataFrame f(s.nOpCode, s.bFin, s.payload);
            xws_status_t status = XWS_ERR_ALLOC;
            last = XWS_Assemble(&assembly, &f.frame, 10, &status);
            EXPECT_EQ(s.expect, last);
            EXPECT_EQ(s.status, status);
        }
        if (c.message != nullptr) {
            EXPECT_EQ(XWS_ASSEMBLY_DONE, last);
            EXPECT_EQ(std::string(c.message), std::string((const char *)buffer.pData, buffer.nUsed));
            EXPECT_EQ(XWS_TEXT, eType);
        }
        if (last == XWS_ASSEMBLY_FAIL) {
            EXPECT_FALSE(bOpen) << "a refusal drops the collection";
            EXPECT_EQ(0u, buffer.nUsed);
        }
        XWS_DropAssembly(&assembly);
        XByteBuffer_Clear(&buffer);
    }
}
