/* Parses untrusted bytes as WebSocket frames the way the API layer does (in place, frame after frame)
 * and checks each parsed frame against an independent reading of its header, then that building the
 * same frame again gives the same payload back. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/ws.h"

static void Check(bool bCond) {
    if (!bCond) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    std::vector<uint8_t> copy(pData, pData + nSize);
    std::vector<uint8_t> orig = copy;
    xbyte_buffer_t rx;
    XByteBuffer_SetData(&rx, copy.data(), copy.size());
    size_t nOffset = 0;

    while (nOffset < copy.size()) {
        xbyte_buffer_t view;
        XByteBuffer_SetData(&view, copy.data() + nOffset, copy.size() - nOffset);
        xws_frame_t frame;
        XWebFrame_Init(&frame);
        xws_status_t eStatus = XWebFrame_ParseBuff(&frame, &view);
        const uint8_t *h = orig.data() + nOffset;
        size_t nHeld = copy.size() - nOffset;
        if (eStatus == XWS_FRAME_INCOMPLETE) {
            Check(!frame.bComplete);
            Check(XWebFrame_GetExtraLength(&frame) == 0);
            break;
        }

        /* A protocol error is answered once the length (and mask key) are in, never before. */
        Check(eStatus == XWS_FRAME_COMPLETE || eStatus == XWS_FRAME_PROTOCOL);
        Check(nHeld >= 2);
        uint8_t nCode = h[1] & 0x7F;
        size_t nHeader = nCode < 126 ? 2 : (nCode == 126 ? 4 : 10);
        bool bMasked = h[1] & 0x80;
        Check(nHeld >= nHeader + (bMasked ? 4 : 0));
        uint64_t nLen = nCode;
        if (nCode == 126) nLen = (uint64_t)h[2] << 8 | h[3];
        if (nCode == 127) {
            nLen = 0;
            for (int i = 0; i < 8; i++) nLen = nLen << 8 | h[2 + i];
        }
        if (bMasked) nHeader += 4;

        /* Control frames (opcode bit 3) are whole and short, or refused from their header alone. */
        bool bControl = (h[0] & 0x08) != 0;
        bool bBadControl = bControl && (nLen > XWS_CONTROL_MAX || !(h[0] & 0x80));
        Check((eStatus == XWS_FRAME_PROTOCOL) == bBadControl);
        if (eStatus == XWS_FRAME_PROTOCOL) {
            Check(!frame.bComplete);
            break;
        }

        Check(frame.nHeaderSize == nHeader);
        Check(frame.nPayloadLength == nLen);
        Check(nHeader + nLen <= nHeld);
        Check(frame.nOpCode == (h[0] & 0x0F));
        Check(frame.bFin == ((h[0] & 0x80) ? 1 : 0));
        Check(!frame.bMask);
        Check(XWebFrame_GetFrameLength(&frame) == nHeader + nLen);
        Check(XWebFrame_GetExtraLength(&frame) == nHeld - nHeader - nLen);

        const uint8_t *pPayload = XWebFrame_GetPayload(&frame);
        Check((pPayload == NULL) == (nLen == 0));
        for (size_t i = 0; i < nLen; i++) {
            uint8_t nWant = orig[nOffset + nHeader + i];
            if (bMasked) nWant ^= h[nHeader - 4 + i % 4];
            Check(pPayload[i] == nWant);
        }

        /* A frame built from the payload parses back to the same bytes. */
        xws_frame_t built;
        XWebFrame_Init(&built);
        if (XWebFrame_Create(&built, pPayload, (size_t)nLen, frame.eType, (h[0] & 1) != 0, frame.bFin) ==
            XWS_ERR_NONE) {
            xws_frame_t back;
            XWebFrame_Init(&back);
            Check(XWebFrame_ParseData(&back, built.buffer.pData, built.buffer.nUsed) == XWS_FRAME_COMPLETE);
            Check(back.nPayloadLength == nLen);
            Check(nLen == 0 || !memcmp(XWebFrame_GetPayload(&back), pPayload, (size_t)nLen));
            XWebFrame_Clear(&back);
        }
        XWebFrame_Clear(&built);
        nOffset += nHeader + (size_t)nLen;
    }
    return 0;
}
