/*
 * Checks, repairs and trims UTF-8 text, and turns errno values into messages or Windows codes.
 * Decoding, validation and trimming all walk the bytes through one sequence parser, so they agree
 * on what is well formed. They differ in how they treat a bad sequence: decoding replaces it,
 * validation fails, and trimming stops there.
 */
#include "text.h"
#include "win_error.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string.h>

namespace corvmgr {

namespace {

/* Length of the well-formed sequence at pos (1-4), or 0 with nBad set to the length of the maximal
 * invalid subpart, which is what one U+FFFD replaces. */
size_t utf8_sequence(std::string_view s, size_t pos, size_t &nBad, char32_t &cp) {
    const unsigned char c0 = static_cast<unsigned char>(s[pos]);
    // At least 1, so a caller that skips nBad bytes moves forward on every failure.
    nBad = 1;
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        // The narrowed bounds apply to the second byte only: after E0 and F0 they exclude overlong
        // forms, after ED surrogates, and after F4 values above U+10FFFF.
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i <= need; i++) {
        if (pos + i >= s.size()) return 0;
        const unsigned char c = static_cast<unsigned char>(s[pos + i]);
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        // Counts the bytes accepted so far. E2 82 41 fails at the third byte with nBad 2, so
        // decoding gives one U+FFFD and then keeps the "A".
        nBad = i + 1;
    }
    return need + 1;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::string utf8_decode_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: one bad byte grows to three when replaced.
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nBad;
        char32_t cp;
        const size_t n = utf8_sequence(bytes, pos, nBad, cp);
        if (n) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += nBad;
        }
    }
    return out;
}

bool utf8_is_valid(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t nBad;
        char32_t cp;
        const size_t n = utf8_sequence(bytes, pos, nBad, cp);
        if (!n) return false;
        pos += n;
    }
    return true;
}

std::string trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t nBad;
        char32_t cp;
        const size_t n = utf8_sequence(text, begin, nBad, cp);
        if (!n || !is_white_space(cp)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        /* Step back to the lead byte of the last character. */
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start--;
        size_t nBad;
        char32_t cp;
        const size_t n = utf8_sequence(text, start, nBad, cp);
        // The parsed length must cover the whole tail. In "A", space, 80 the step back lands on
        // the space, which is 1 byte long against a tail of 2, so trimming stops and the space
        // stays.
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string os_error_text(int nErrno) {
    char buf[256];
    /* GNU strerror_r may return a static text instead of filling buf. */
    const char *pText = strerror_r(nErrno, buf, sizeof(buf));
    return std::string(pText) + " (os error " + std::to_string(nErrno) + ")";
}

void wipe_string(std::string &text) {
    // Must come before clear(), after which size() is zero and nothing would be overwritten.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

WinError win_error_from_errno(int nErrno) {
    switch (nErrno) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EINVAL:
            return kErrorInvalidParameter;
        default:
            return kErrorGenFailure;
    }
}

} // namespace corvmgr
