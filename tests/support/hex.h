/* Hex text to bytes and back, for known-answer tables written as the standards print them. */
#ifndef CORV_TEST_HEX_H
#define CORV_TEST_HEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "data/hex.h"

namespace corv_test {

typedef std::vector<uint8_t> Bytes;

/* Ignores spaces, so vectors can be pasted with their grouping. */
inline Bytes FromHex(const std::string &sHex) {
    Bytes out;
    int nHigh = -1;
    for (char c : sHex) {
        int v = XHex_Value(c);
        if (v < 0) continue;
        if (nHigh < 0) {
            nHigh = v;
        } else {
            out.push_back((uint8_t)(nHigh * 16 + v));
            nHigh = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t *p, size_t n) {
    std::string s(2 * n, '\0');
    XHex_Encode(s.data(), p, n, XHEX_LOWER); // the terminator lands on the string's own
    return s;
}

inline std::string ToHex(const Bytes &b) {
    return ToHex(b.data(), b.size());
}

inline Bytes FromText(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

/* Deterministic filler for longer inputs. */
inline Bytes Pattern(size_t n, uint32_t nSeed = 1) {
    Bytes b(n);
    uint32_t x = nSeed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)(x >> 16);
    }
    return b;
}

} // namespace corv_test

#endif /* CORV_TEST_HEX_H */
