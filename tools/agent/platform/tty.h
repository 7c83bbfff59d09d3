#pragma once
/* Reading the device password from standard input. */

#include <cstddef>

namespace corvagent {

/* Reads one line (up to LF, which is not stored; a CR before it is dropped) from descriptor nFd
 * into pBuf, at most nSize - 1 bytes, terminated. When nFd is a terminal, pPrompt goes to standard
 * error and echo is off while the line is read. Returns the length, -1 when nothing could be read
 * (end of input before any byte), -2 when the line does not fit. */
long ReadSecretLine(int nFd, const char *pPrompt, char *pBuf, size_t nSize);

} // namespace corvagent
