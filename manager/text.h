#pragma once
/* Text helpers of the manager: UTF-8 decoding, Unicode trimming and error descriptions. */

#include <string>
#include <string_view>

namespace corvmgr {

/* Decodes bytes as UTF-8; every maximal invalid subsequence becomes U+FFFD. */
std::string utf8_decode_lossy(std::string_view bytes);

/* True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms). */
bool utf8_is_valid(std::string_view bytes);

/* Removes Unicode White_Space characters from both ends of UTF-8 text. */
std::string trim_unicode_whitespace(std::string_view text);

/* The system's description of an errno value with its number: "No such file or directory (os error 2)". */
std::string os_error_text(int nErrno);

/* Overwrites the string's bytes in a way the compiler cannot drop, then empties it. */
void wipe_string(std::string &text);

} // namespace corvmgr
