/*
 * One protocol packet as it stands on the wire, built from a header (which is freed) and a payload.
 */
#ifndef CORV_TEST_PACKET_BYTES_H
#define CORV_TEST_PACKET_BYTES_H

#include "protocol.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corv_test {

inline std::vector<uint8_t> PacketBytes(xjson_obj_t *pHeader, const std::string &payload = "") {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Corvalinth_Proto_Build(&buf, pHeader, (const uint8_t *)payload.data(), payload.size(), XFALSE);
    XJSON_FreeObject(pHeader);
    std::vector<uint8_t> out(buf.pData, buf.pData + buf.nUsed);
    XByteBuffer_Clear(&buf);
    return out;
}

} // namespace corv_test

#endif /* CORV_TEST_PACKET_BYTES_H */
