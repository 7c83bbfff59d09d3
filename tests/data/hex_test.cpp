/*
 * Checks the conversion between bytes and hexadecimal text in both directions. Tables fix the
 * digits, the accepted input and the limits for writing, and the last test feeds the encoder's
 * output back to the decoder for all 256 byte values. The table tests fill their output with a
 * marker first, so that a write past the end or before a refusal becomes visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/hex.h"

namespace {

struct EncodeCase {
    std::vector<uint8_t> bytes;
    xhex_case_t eCase;
    const char *pHex;
};

struct DecodeCase {
    const char *pHex;
    size_t nSize; // room at the output
    XSTATUS nExpect;
    std::vector<uint8_t> bytes; // what the output holds afterwards (0xEE where untouched)
};

} // namespace

TEST(Hex, EncodesEveryNibbleInTheAskedCase) {
    const EncodeCase cases[] = {
        {{}, XHEX_LOWER, ""},
        {{0x00}, XHEX_LOWER, "00"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, XHEX_LOWER, "0123456789abcdef"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, XHEX_UPPER, "0123456789ABCDEF"},
        {{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}, XHEX_LOWER, "fedcba9876543210"},
        {{0xFF, 0x0F, 0xF0}, XHEX_UPPER, "FF0FF0"},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(c.pHex);
        // Room for the digits, the closing zero and one guard character: 3 bytes give 6 + 1 + 1 =
        // 8, with the guard at index 7.
        std::string out(2 * c.bytes.size() + 2, '#');
        EXPECT_EQ(out.data(), XHex_Encode(out.data(), c.bytes.data(), c.bytes.size(), c.eCase));
        EXPECT_STREQ(c.pHex, out.c_str());
        EXPECT_EQ('#', out[2 * c.bytes.size() + 1]) << "wrote past the terminator";
    }
}

TEST(Hex, PutsTwoDigitsWithoutTerminator) {
    char out[3] = {'#', '#', '#'};
    XHex_PutByte(out, 0x7F, XHEX_LOWER);
    EXPECT_EQ(std::string("7f#"), std::string(out, 3));
    XHex_PutByte(out, 0xA0, XHEX_UPPER);
    EXPECT_EQ(std::string("A0#"), std::string(out, 3));
}

TEST(Hex, ValueOfEachDigitAndNothingElse) {
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        int nExpect = -1;
        if (c >= '0' && c <= '9') nExpect = c - '0';
        if (c >= 'a' && c <= 'f') nExpect = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') nExpect = c - 'A' + 10;
        // Where char is signed, values from 128 on arrive as negative numbers and still have to
        // give -1.
        EXPECT_EQ(nExpect, XHex_Value((char)c));
    }
}

TEST(Hex, DecodesEitherCaseAndRefusesWithoutWriting) {
    const DecodeCase cases[] = {
        {"", 0, XSTDOK, {}},
        {"00ff", 2, XSTDOK, {0x00, 0xFF}},
        {"aBcD", 2, XSTDOK, {0xAB, 0xCD}},
        {"0123456789abcdef", 8, XSTDOK, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"abc", 2, XSTDERR, {0xEE, 0xEE}},    // odd length
        {"aabbcc", 2, XSTDERR, {0xEE, 0xEE}}, // does not fit
        {"aag0", 2, XSTDERR, {0xEE, 0xEE}},   // a stray character after good digits
        {"-1", 1, XSTDERR, {0xEE}},           // a sign is no digit
        {"0x", 1, XSTDERR, {0xEE}},
        {" a", 1, XSTDERR, {0xEE}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.pHex);
        std::vector<uint8_t> out(c.nSize, 0xEE);
        // A refusal has to come before the first write: "aag0" starts with a good pair, yet both
        // output bytes keep 0xEE.
        EXPECT_EQ(c.nExpect, XHex_Decode(out.data(), out.size(), c.pHex, strlen(c.pHex)));
        EXPECT_EQ(c.bytes, out);
    }
}

TEST(Hex, RoundTripsEveryByte) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); i++) all[i] = (uint8_t)i;
    for (xhex_case_t eCase : {XHEX_LOWER, XHEX_UPPER}) {
        SCOPED_TRACE(eCase);
        std::string hex(2 * all.size() + 1, '\0');
        XHex_Encode(hex.data(), all.data(), all.size(), eCase);
        std::vector<uint8_t> back(all.size());
        // The text buffer has 513 characters but 512 are passed, because the closing zero is no
        // digit and would make the length odd.
        EXPECT_EQ(XSTDOK, XHex_Decode(back.data(), back.size(), hex.c_str(), 2 * all.size()));
        EXPECT_EQ(all, back);
    }
}
