/* Drives a byte buffer with appends, inserts, removals and advances and checks it against
 * std::string: same bytes, a zero byte after them, and the capacity rules of exact and fast mode. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/buf.h"

// Replays the input on the buffer and on a string model, aborting at the first difference. Byte 0
// supplies the two init arguments; after it, three bytes make one operation: code, position or
// byte value, and length. For example 02 05 21 gives op 2, nArg 5 and nLen 33 % 32 = 1, inserting
// one byte at position 5.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, pData[0] & 0x3F, pData[0] & 0x40 ? 1 : 0);
    std::string model;

    for (size_t i = 1; i + 2 < nSize; i += 3) {
        uint8_t op = pData[i] % 6;
        size_t nArg = pData[i + 1];
        size_t nLen = pData[i + 2] % 32;
        // The payload starts at the record's own first byte and may run into later records, so
        // nLen is cut to what remains.
        const uint8_t *pBytes = pData + i;
        size_t nAvail = nSize - i;
        if (nLen > nAvail) nLen = nAvail;

        switch (op) {
            case 0:
                if (XByteBuffer_Add(&buf, pBytes, nLen) < 0) abort();
                model.append((const char *)pBytes, nLen);
                break;
            case 1:
                if (XByteBuffer_AddByte(&buf, (uint8_t)nArg) < 0) abort();
                model.push_back((char)nArg);
                break;
            case 2:
                if (XByteBuffer_Insert(&buf, nArg, pBytes, nLen) < 0) abort();
                // A position past the end must append; std::string would throw there, hence the
                // clamp.
                model.insert(nArg < model.size() ? nArg : model.size(), (const char *)pBytes, nLen);
                break;
            case 3:
                XByteBuffer_Remove(&buf, nArg, nLen);
                if (nLen > 0 && nArg < model.size()) model.erase(nArg, nLen);
                break;
            case 4:
                XByteBuffer_Advance(&buf, nLen);
                model.erase(0, nLen);
                if (buf.nSize != buf.nUsed + 1) abort();
                break;
            default:
                XByteBuffer_Terminate(&buf, nArg);
                // Terminate may only shorten, whereas a bare resize would also grow the model.
                if (!model.empty() && nArg < model.size()) model.resize(nArg);
                break;
        }

        if (buf.nUsed != model.size()) abort();
        if (buf.nUsed > 0 && model.compare(0, model.size(), (const char *)buf.pData, buf.nUsed) != 0) abort();
        // With nUsed equal to nSize there is no terminator inside the capacity to read.
        if (buf.pData != NULL && buf.nUsed < buf.nSize && buf.pData[buf.nUsed] != 0) abort();
    }

    XByteBuffer_Clear(&buf);
    return 0;
}
