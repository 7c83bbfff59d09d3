/* URL texts come from configuration files and relay answers: any byte string must parse into
 * terminated fields without reading or writing outside them. */
#include "net/addr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    xlink_t link;
    if (XLink_Parse(&link, text.c_str()) < 0) return 0;
    if (strnlen(link.sHost, sizeof(link.sHost)) == sizeof(link.sHost)) abort();
    if (strnlen(link.sAddr, sizeof(link.sAddr)) == sizeof(link.sAddr)) abort();
    if (strnlen(link.sUri, sizeof(link.sUri)) == sizeof(link.sUri)) abort();
    if (strnlen(link.sFile, sizeof(link.sFile)) == sizeof(link.sFile)) abort();
    if (strnlen(link.sUser, sizeof(link.sUser)) == sizeof(link.sUser)) abort();
    if (strnlen(link.sPass, sizeof(link.sPass)) == sizeof(link.sPass)) abort();
    if (link.sUri[0] == '\0') abort();
    return 0;
}
