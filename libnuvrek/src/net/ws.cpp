/*
 * Builds, masks, parses and reassembles WebSocket frames in memory. Outgoing frames get their
 * header from one writer and, on the XWS_PutFrame path, are masked where they land in the output
 * buffer. Incoming bytes go through XWebFrame_Parse, which reads the header with XWS_DecodeHeader,
 * records the sizes in the frame and unmasks a whole payload in place. The accessors then work
 * from those recorded sizes, so they mean something only after a build or a parse. Data frames of
 * a fragmented message go on to XWS_Assemble, whose state lives with the caller and has to be
 * dropped after delivery.
 */
#include "net/ws.h"

#include "crypt/base64.h"
#include "crypt/sha1.h"
#include "data/str.h"
#include "sys/xrand.h"

// Indexed by opcode in XWS_FrameType and by type in XWS_OpCode, so each row must stay at the index
// equal to both of its values.
const xws_frame_code_t g_wsFrameCodes[XWS_FRAME_CODES] = {
    {XWS_CONTINUATION, 0}, {XWS_TEXT, 1},       {XWS_BINARY, 2},     {XWS_RESERVED1, 3},
    {XWS_RESERVED2, 4},    {XWS_RESERVED3, 5},  {XWS_RESERVED4, 6},  {XWS_RESERVED5, 7},
    {XWS_CLOSE, 8},        {XWS_PING, 9},       {XWS_PONG, 10},      {XWS_RESERVED6, 11},
    {XWS_RESERVED7, 12},   {XWS_RESERVED8, 13}, {XWS_RESERVED9, 14}, {XWS_RESERVED10, 15},
};

/* Bytes held in the frame's buffer, 0 without data. */
static size_t XWebFrame_Held(const xws_frame_t *pFrame) {
    return pFrame->buffer.pData != NULL ? pFrame->buffer.nUsed : 0;
}

/* Whether header and whole payload are held; written so that a 64-bit length cannot overflow. */
static xbool_t XWebFrame_IsWhole(xws_frame_t *pFrame) {
    size_t nHeld = XWebFrame_Held(pFrame);
    if (!nHeld || !pFrame->nHeaderSize || nHeld < pFrame->nHeaderSize) return XFALSE;
    if (pFrame->nPayloadLength > nHeld - pFrame->nHeaderSize) return XFALSE;
    // The flag is raised here but not lowered when the frame is short; XWebFrame_Parse and
    // XWebFrame_Init lower it.
    pFrame->bComplete = XTRUE;
    return XTRUE;
}

// XOR undoes itself, so the same call masks and unmasks. The key phase starts at the first payload
// byte, so a payload must be passed from its beginning, not from the middle.
void XWS_MaskPayload(uint8_t *pPayload, size_t nLength, uint32_t nKey) {
    uint8_t aKey[XWS_MASK_KEY_SIZE];
    memcpy(aKey, &nKey, sizeof(aKey));

    /* Eight bytes at a time with the key repeated: the payload start is aligned to the key. */
    uint64_t nWide;
    uint8_t aWide[8];
    // Repeating the key bytes in memory order makes the wide XOR give the same bytes on either
    // endianness.
    for (int i = 0; i < 8; i++) aWide[i] = aKey[i % 4];
    memcpy(&nWide, aWide, sizeof(nWide));

    size_t i = 0;
    for (; i + 8 <= nLength; i += 8) {
        uint64_t nWord;
        // memcpy rather than a cast, because the payload follows a header of varying size and may
        // be unaligned.
        memcpy(&nWord, pPayload + i, sizeof(nWord));
        nWord ^= nWide;
        memcpy(pPayload + i, &nWord, sizeof(nWord));
    }
    // The wide loop stops at a multiple of 8, so i % 4 continues the key without a shift. With 11
    // bytes, one word covers 0 to 7 and bytes 8, 9 and 10 take key bytes 0, 1 and 2.
    for (; i < nLength; i++) pPayload[i] ^= aKey[i % 4];
}

/* Writes the header of a frame with nLength payload bytes (and the key when nMaskKey is not 0) to
 * pHeader, which holds XWS_HEADER_MAX bytes; returns its size. */
static size_t XWS_WriteHeader(uint8_t *pHeader, size_t nLength, uint8_t nOpCode, xbool_t bFin,
                              uint32_t nMaskKey) {
    size_t nHeader = 2;
    // FIN is the top bit and the opcode the low four: a final text frame starts with 0x81.
    pHeader[0] = (uint8_t)((nOpCode & 0x0F) | (bFin ? 0x80 : 0x00));
    // The shortest length form that fits is chosen: 125 stays in the second byte, 300 becomes 126
    // followed by 0x01 0x2C, and 65536 becomes 127 followed by eight bytes, most significant
    // first.
    if (nLength > 0xFFFF) {
        pHeader[1] = 127;
        uint64_t nLen64 = nLength;
        for (int i = 0; i < 8; i++) pHeader[2 + i] = (uint8_t)(nLen64 >> (56 - 8 * i));
        nHeader = 10;
    } else if (nLength > 125) {
        pHeader[1] = 126;
        pHeader[2] = (uint8_t)(nLength >> 8);
        pHeader[3] = (uint8_t)nLength;
        nHeader = 4;
    } else {
        pHeader[1] = (uint8_t)nLength;
    }
    // The mask bit is added after the length is written, since the branches above assign the whole
    // second byte. The key goes last, directly before the payload.
    if (nMaskKey != 0) {
        pHeader[1] |= 0x80;
        memcpy(pHeader + nHeader, &nMaskKey, XWS_MASK_KEY_SIZE);
        nHeader += XWS_MASK_KEY_SIZE;
    }
    return nHeader;
}

uint8_t *XWS_CreateFrame(const uint8_t *pPayload, size_t nLength, uint8_t nOpCode, xbool_t bFin,
                         size_t *pFrameSize) {
    if (pFrameSize != NULL) *pFrameSize = 0;
    uint8_t aHeader[XWS_HEADER_MAX];
    size_t nHeader = XWS_WriteHeader(aHeader, nLength, nOpCode, bFin, 0);

    size_t nFrameSize = nHeader + nLength;
    // The extra byte holds the zero written below and is not counted in *pFrameSize. The caller
    // releases the block with free.
    uint8_t *pFrame = (uint8_t *)malloc(nFrameSize + 1);
    if (pFrame == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    memcpy(pFrame, aHeader, nHeader);
    if (pPayload != NULL && nLength) memcpy(pFrame + nHeader, pPayload, nLength);
    pFrame[nFrameSize] = 0;

    if (pFrameSize != NULL) *pFrameSize = nFrameSize;
    return pFrame;
}

XSTATUS XWS_PutFrame(xbyte_buffer_t *pOut, const uint8_t *pPayload, size_t nLength, uint8_t nOpCode,
                     xbool_t bFin, uint32_t nMaskKey) {
    XASSERT(pOut != NULL && (pPayload != NULL || !nLength), XSTDINV);
    // Data with capacity 0 is borrowed, and appending to it would write into storage this buffer
    // does not own. A buffer already marked as failed is refused too.
    if (pOut->nStatus < 0 || (pOut->pData != NULL && !pOut->nSize)) return XSTDERR;
    // Compared by subtraction, because adding a huge nLength to the bytes in use could wrap around
    // and pass.
    if (nLength > SIZE_MAX - XWS_HEADER_MAX - pOut->nUsed - 1) return XSTDERR;

    uint8_t aHeader[XWS_HEADER_MAX];
    size_t nHeader = XWS_WriteHeader(aHeader, nLength, nOpCode, bFin, nMaskKey);
    /* The payload may be bytes of pOut itself (a caller forwarding what it holds): the appending
     * primitive copies such bytes before it grows the buffer, and the mask is applied where they
     * landed. */
    size_t nStart = pOut->nUsed;
    // When the payload append fails, the header may already be in pOut, so a caller must not send
    // the buffer's content after -1.
    if (XByteBuffer_Add(pOut, aHeader, nHeader) <= 0 ||
        (nLength && XByteBuffer_Add(pOut, pPayload, nLength) <= 0) || pOut->nStatus < 0)
        return XSTDERR;
    // The address is taken from pOut again because appending may have moved the storage. nStart
    // skips frames queued earlier, which must not be masked a second time.
    if (nMaskKey != 0) XWS_MaskPayload(pOut->pData + nStart + nHeader, nLength, nMaskKey);
    return XSTDOK;
}

uint32_t XWS_GenerateMaskKey(void) {
    /* A key a peer can predict lets a page steer what an intermediary sees on the wire: it comes from
     * the system's generator, never from the runtime's. 0 tells the caller there is none. */
    uint32_t nKey = 0;
    if (XRand_Take((uint8_t *)&nKey, sizeof(nKey)) < 0) return 0;
    // A drawn key of 0 is replaced because 0 means "no mask" to XWS_PutFrame and "no key" to the
    // callers here.
    return nKey ? nKey : 0xA5A5A5A5;
}

// Overwrites the fields without releasing anything: use it on a new record or after
// XWebFrame_Clear, or an owned buffer is lost.
void XWebFrame_Init(xws_frame_t *pFrame) {
    XASSERT_VOID(pFrame != NULL);
    pFrame->eType = XWS_INVALID;
    XByteBuffer_Init(&pFrame->buffer, 0, 0);
    pFrame->nPayloadLength = 0;
    pFrame->nHeaderSize = 0;
    pFrame->nMaskKey = 0;
    pFrame->nOpCode = 0;
    pFrame->bComplete = XFALSE;
    pFrame->bAlloc = XFALSE;
    pFrame->bMask = XFALSE;
    pFrame->bFin = XFALSE;
}

// The sizes, type and flags keep their old values; use XWebFrame_Reset to reuse the record. With
// pData null the accessors report nothing held.
void XWebFrame_Clear(xws_frame_t *pFrame) {
    if (pFrame == NULL) return;
    XByteBuffer_Clear(&pFrame->buffer);
    /* A borrowed buffer is only forgotten. */
    pFrame->buffer.pData = NULL;
    pFrame->buffer.nUsed = 0;
}

void XWebFrame_Reset(xws_frame_t *pFrame) {
    if (pFrame == NULL) return;
    xbool_t bAlloc = pFrame->bAlloc;
    // The order matters: XWebFrame_Init forgets the buffer pointer, so the storage has to be
    // released first.
    XWebFrame_Clear(pFrame);
    XWebFrame_Init(pFrame);
    /* Resetting an allocated frame must not lose the mark that frees it. */
    pFrame->bAlloc = bAlloc;
}

xws_frame_t *XWebFrame_Alloc(xws_frame_type_t eType, size_t nBuffSize) {
    xws_frame_t *pFrame = (xws_frame_t *)malloc(sizeof(xws_frame_t));
    if (pFrame == NULL) return NULL;
    XWebFrame_Init(pFrame);
    pFrame->bAlloc = XTRUE;
    pFrame->eType = eType;
    if (nBuffSize && XByteBuffer_Init(&pFrame->buffer, nBuffSize, 0) <= 0) {
        free(pFrame);
        return NULL;
    }
    return pFrame;
}

xws_frame_t *XWebFrame_New(const uint8_t *pPayload, size_t nLength, xws_frame_type_t eType, xbool_t bMask,
                           xbool_t bFin) {
    xws_frame_t *pFrame = (xws_frame_t *)malloc(sizeof(xws_frame_t));
    if (pFrame == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }
    XWebFrame_Init(pFrame);
    if (XWebFrame_Create(pFrame, pPayload, nLength, eType, bMask, bFin) != XWS_ERR_NONE) {
        XSTD_ASSERT_LINE();
        XWebFrame_Clear(pFrame);
        free(pFrame);
        return NULL;
    }
    // Set after the build, because XWebFrame_Create re-initialises the record and would wipe the
    // mark.
    pFrame->bAlloc = XTRUE;
    return pFrame;
}

void XWebFrame_Free(xws_frame_t **pFrame) {
    if (pFrame == NULL || *pFrame == NULL) return;
    XWebFrame_Clear(*pFrame);
    // A record without the mark, such as one on the stack, loses its buffer but stays usable, and
    // the caller's pointer is kept.
    if ((*pFrame)->bAlloc) {
        free(*pFrame);
        *pFrame = NULL;
    }
}

// The payload must not lie in this frame's own buffer, which is released before the payload is
// copied.
xws_status_t XWebFrame_Create(xws_frame_t *pFrame, const uint8_t *pPayload, size_t nLength,
                              xws_frame_type_t eType, xbool_t bMask, xbool_t bFin) {
    XASSERT(pFrame != NULL && (pPayload != NULL || !nLength), XWS_INVALID_ARGS);
    XASSERT(eType != XWS_INVALID, XWS_INVALID_TYPE);

    /* An owned buffer left from an earlier build would leak when the record is re-initialised. */
    XWebFrame_Clear(pFrame);
    XWebFrame_Init(pFrame);
    pFrame->bFin = bFin;
    pFrame->eType = eType;
    pFrame->nOpCode = XWS_OpCode(eType);

    uint32_t nKey = 0;
    // A missing random source is reported as XWS_ERR_ALLOC; going on with key 0 would send the
    // frame unmasked.
    if (bMask && (nKey = XWS_GenerateMaskKey()) == 0) return XWS_ERR_ALLOC;
    /* Sized once for the whole frame: the header and the payload are written in a single pass. */
    if (nLength <= SIZE_MAX - XWS_HEADER_MAX - 1 &&
        XByteBuffer_Init(&pFrame->buffer, nLength + XWS_HEADER_MAX + 1, 0) < 0)
        return XWS_ERR_ALLOC;
    // A length too large for the sizing above skips it and is refused here, as XWS_PutFrame
    // applies the same bound to an empty buffer.
    if (XWS_PutFrame(&pFrame->buffer, pPayload, nLength, pFrame->nOpCode, bFin, nKey) != XSTDOK) {
        XWebFrame_Clear(pFrame);
        return XWS_ERR_ALLOC;
    }

    pFrame->nPayloadLength = nLength;
    // The buffer started empty, so what is not payload is header. A masked 300-byte payload gives
    // 308 bytes used and a header of 8.
    pFrame->nHeaderSize = pFrame->buffer.nUsed - nLength;
    pFrame->nMaskKey = nKey;
    pFrame->bMask = bMask;
    pFrame->bComplete = XTRUE;
    return XWS_ERR_NONE;
}

xws_status_t XWebFrame_Mask(xws_frame_t *pFrame) {
    XASSERT(pFrame != NULL && pFrame->buffer.pData != NULL, XWS_INVALID_ARGS);
    if (pFrame->nHeaderSize < 2) return XWS_ERR_SIZE;
    if (pFrame->buffer.nUsed < pFrame->nHeaderSize) return XWS_FRAME_INCOMPLETE;
    // Either sign of a mask ends the call, as a second key would make the header longer than its
    // mask bit announces.
    if (pFrame->bMask || (pFrame->buffer.pData[1] & 0x80)) return XWS_ERR_NONE;

    uint32_t nKey = XWS_GenerateMaskKey();
    if (nKey == 0) return XWS_ERR_ALLOC;
    uint8_t aKey[XWS_MASK_KEY_SIZE];
    memcpy(aKey, &nKey, sizeof(aKey));

    // Opens a four-byte gap between header and payload. The header bit and the fields change only
    // after this succeeds, so a failed insert does not leave them announcing a key.
    if (XByteBuffer_Insert(&pFrame->buffer, pFrame->nHeaderSize, aKey, sizeof(aKey)) <= 0 ||
        pFrame->buffer.nStatus < 0) {
        XSTD_ASSERT_LINE();
        return XWS_ERR_ALLOC;
    }

    pFrame->buffer.pData[1] |= 0x80;
    pFrame->bMask = XTRUE;
    pFrame->nMaskKey = nKey;
    pFrame->nHeaderSize += XWS_MASK_KEY_SIZE;

    // The header size already includes the key here, so this counts payload and anything behind
    // it. The smaller of the two lengths keeps the mask inside the held bytes and off those of a
    // following frame.
    size_t nHeld = pFrame->buffer.nUsed - pFrame->nHeaderSize;
    XWS_MaskPayload(pFrame->buffer.pData + pFrame->nHeaderSize, XSTD_MIN(nHeld, pFrame->nPayloadLength),
                    nKey);
    return XWS_ERR_NONE;
}

xws_status_t XWebFrame_Unmask(xws_frame_t *pFrame) {
    XASSERT(pFrame != NULL, XWS_INVALID_ARGS);
    // bMask describes the payload as it lies in the buffer, not the header bit. After a complete
    // parse it is already false and this call changes nothing.
    if (!pFrame->bMask) return XWS_ERR_NONE;
    if (!XWebFrame_IsWhole(pFrame)) return XWS_FRAME_INCOMPLETE;
    XWS_MaskPayload(pFrame->buffer.pData + pFrame->nHeaderSize, pFrame->nPayloadLength, pFrame->nMaskKey);
    pFrame->bMask = XFALSE;
    return XWS_ERR_NONE;
}

// The outputs are written only once the whole header is there. For 0x82 0xFE 0x01 0x2C the 7-bit
// length is 126, the real length is 300 and the header takes 8 bytes, so four available bytes
// still give 0.
int XWS_DecodeHeader(const uint8_t *pData, size_t nAvail, size_t *pHeader, uint64_t *pPayload) {
    XASSERT(pData != NULL && pHeader != NULL && pPayload != NULL, 0);
    if (nAvail < 2) return 0;
    size_t nHeader = 2;
    uint64_t nLength = pData[1] & 0x7F;
    if (nLength == 126) {
        nHeader = 4;
        if (nAvail < nHeader) return 0;
        nLength = ((uint64_t)pData[2] << 8) | pData[3];
    } else if (nLength == 127) {
        nHeader = 10;
        if (nAvail < nHeader) return 0;
        nLength = 0;
        for (int i = 0; i < 8; i++) nLength = (nLength << 8) | pData[2 + i];
    }
    if (pData[1] & 0x80) {
        nHeader += XWS_MASK_KEY_SIZE;
        if (nAvail < nHeader) return 0;
    }
    *pHeader = nHeader;
    *pPayload = nLength;
    return 1;
}

size_t XWS_AcceptKey(const char *pKey, char *pOut, size_t nSize) {
    if (pKey == NULL || pOut == NULL || !nSize) return 0;
    char sInput[XWS_ACCEPT_INPUT_MAX];
    // A result that reaches the last usable position counts as cut off, since a digest of a
    // shortened key would be a wrong answer rather than a failure.
    if (xstrncpyf(sInput, sizeof(sInput), "%s%s", pKey, XWS_GUID) >= sizeof(sInput) - 1) return 0;

    uint8_t aDigest[XSHA1_DIGEST_SIZE];
    if (XSHA1_Compute(aDigest, sizeof(aDigest), (const uint8_t *)sInput, strlen(sInput)) <= 0) return 0;

    // Goes in as the digest size, 20 bytes, which encode to 28 characters; pOut therefore needs 29
    // bytes with its terminator.
    size_t nLength = sizeof(aDigest);
    char *pEncoded = XBase64_Encrypt(aDigest, &nLength);
    if (pEncoded == NULL) return 0;
    size_t nCopied = xstrncpy(pOut, nSize, pEncoded);
    free(pEncoded);
    return nCopied;
}

// Storage, open flag and type are reset together, so the next text or binary frame can start a new
// message.
void XWS_DropAssembly(xws_assembly_t *pAsm) {
    XASSERT_VOID(pAsm != NULL && pAsm->pBuffer != NULL && pAsm->pOpen != NULL && pAsm->pType != NULL);
    XByteBuffer_Clear(pAsm->pBuffer);
    XByteBuffer_Init(pAsm->pBuffer, 0, 1);
    *pAsm->pOpen = XFALSE;
    *pAsm->pType = XWS_INVALID;
}

// "Hel" as text without FIN gives HELD, then "lo" as a continuation with FIN gives DONE with
// "Hello" collected. The frame must be wholly held and unmasked, because its announced length is
// what gets copied.
xws_assembly_result_t XWS_Assemble(xws_assembly_t *pAsm, const xws_frame_t *pFrame, size_t nMax,
                                   xws_status_t *pStatus) {
    XASSERT(pAsm != NULL && pFrame != NULL && pStatus != NULL, XWS_ASSEMBLY_FAIL);
    // An empty fragment yields null here and adds no bytes, yet it still opens, continues or ends
    // a message.
    const uint8_t *pPayload = XWebFrame_GetPayload((xws_frame_t *)pFrame);
    size_t nPayload = pPayload != NULL ? pFrame->nPayloadLength : 0;
    *pStatus = XWS_ERR_NONE;

    if (*pAsm->pOpen) {
        if (pFrame->eType != XWS_CONTINUATION) {
            *pStatus = XWS_FRAME_INVALID;
        } else if (nPayload && XByteBuffer_Add(pAsm->pBuffer, pPayload, nPayload) <= 0) {
            *pStatus = XWS_ERR_ALLOC;
        } else if (pAsm->pBuffer->nUsed > nMax) {
            *pStatus = XWS_FRAME_TOOBIG;
        } else {
            // DONE leaves the collection open so the caller can read it. Until XWS_DropAssembly is
            // called, a new text or binary frame would be refused.
            return pFrame->bFin ? XWS_ASSEMBLY_DONE : XWS_ASSEMBLY_HELD;
        }
        XWS_DropAssembly(pAsm);
        return XWS_ASSEMBLY_FAIL;
    }

    // Nothing is copied for an unfragmented message; the caller delivers it straight from the
    // frame.
    if (pFrame->bFin && pFrame->eType != XWS_CONTINUATION) return XWS_ASSEMBLY_WHOLE;
    // What arrives here lacks FIN or is a continuation with no message open, so only text and
    // binary may start a collection.
    if (pFrame->eType != XWS_TEXT && pFrame->eType != XWS_BINARY) {
        *pStatus = XWS_FRAME_INVALID;
        return XWS_ASSEMBLY_FAIL;
    }
    if (nPayload && XByteBuffer_Add(pAsm->pBuffer, pPayload, nPayload) <= 0) {
        XWS_DropAssembly(pAsm);
        *pStatus = XWS_ERR_ALLOC;
        return XWS_ASSEMBLY_FAIL;
    }
    *pAsm->pOpen = XTRUE;
    *pAsm->pType = pFrame->eType;
    return XWS_ASSEMBLY_HELD;
}

xws_status_t XWebFrame_Parse(xws_frame_t *pFrame) {
    XASSERT(pFrame != NULL, XWS_INVALID_ARGS);
    // Lowered first, so an early return cannot leave the flag from a previous parse.
    pFrame->bComplete = XFALSE;
    XASSERT(pFrame->buffer.pData != NULL, XWS_FRAME_INCOMPLETE);

    const uint8_t *pData = pFrame->buffer.pData;
    size_t nHeld = pFrame->buffer.nUsed;
    if (nHeld < 2) return XWS_FRAME_INCOMPLETE;

    pFrame->bFin = (pData[0] & 0x80) ? XTRUE : XFALSE;
    pFrame->nOpCode = pData[0] & 0x0F;
    pFrame->eType = XWS_FrameType(pFrame->nOpCode);
    xbool_t bMask = (pData[1] & 0x80) ? XTRUE : XFALSE;

    size_t nHeader = 0;
    uint64_t nLength = 0;
    if (!XWS_DecodeHeader(pData, nHeld, &nHeader, &nLength)) return XWS_FRAME_INCOMPLETE;

    pFrame->bMask = bMask;
    // The key is the last four bytes of the header, wherever the length form puts them: bytes 4 to
    // 7 of an 8-byte header.
    if (bMask) memcpy(&pFrame->nMaskKey, pData + nHeader - XWS_MASK_KEY_SIZE, sizeof(pFrame->nMaskKey));

    /* A length beyond size_t can never be held: saturate so it stays incomplete. */
    pFrame->nPayloadLength = nLength > (uint64_t)SIZE_MAX ? SIZE_MAX : (size_t)nLength;
    pFrame->nHeaderSize = nHeader;

    /* Control frames are small and whole (RFC 6455 5.5): a longer or fragmented one is a protocol
     * error, refused from its header alone rather than after holding what it announces. */
    if ((pFrame->nOpCode & 0x08) && (nLength > XWS_CONTROL_MAX || !pFrame->bFin)) return XWS_FRAME_PROTOCOL;

    // The payload is still masked at this point, so parsing again from the start once more bytes
    // have arrived gives the right result.
    if (!XWebFrame_IsWhole(pFrame)) return XWS_FRAME_INCOMPLETE;
    if (bMask) {
        XWS_MaskPayload(pFrame->buffer.pData + nHeader, pFrame->nPayloadLength, pFrame->nMaskKey);
        // The mask bit in the header bytes stays set, so a complete masked frame must not be
        // parsed again: that would apply the key a second time.
        pFrame->bMask = XFALSE;
    }
    return XWS_FRAME_COMPLETE;
}

xws_status_t XWebFrame_ParseBuff(xws_frame_t *pFrame, xbyte_buffer_t *pBuffer) {
    XASSERT(pFrame != NULL && pBuffer != NULL, XWS_INVALID_ARGS);
    // The reset releases the frame's old storage before the new bytes are borrowed, so pBuffer
    // must not be the frame's own buffer. Unmasking then changes the lender's bytes.
    XWebFrame_Reset(pFrame);
    XByteBuffer_SetData(&pFrame->buffer, pBuffer->pData, pBuffer->nUsed);
    return XWebFrame_Parse(pFrame);
}

xws_status_t XWebFrame_ParseData(xws_frame_t *pFrame, uint8_t *pData, size_t nSize) {
    XASSERT(pFrame != NULL && pData != NULL && nSize, XWS_INVALID_ARGS);
    XWebFrame_Reset(pFrame);
    if (XByteBuffer_Add(&pFrame->buffer, pData, nSize) <= 0) return XWS_ERR_ALLOC;
    return XWebFrame_Parse(pFrame);
}

// Only adds bytes: the recorded sizes and flags stay as they were until the next XWebFrame_Parse.
xws_status_t XWebFrame_AppendData(xws_frame_t *pFrame, uint8_t *pData, size_t nSize) {
    XASSERT(pFrame != NULL && pData != NULL && nSize, XWS_INVALID_ARGS);
    /* Appending to borrowed bytes would write into the lender's buffer: copy them in first. */
    if (pFrame->buffer.pData != NULL && !pFrame->buffer.nSize) {
        xbyte_buffer_t own;
        XByteBuffer_Init(&own, 0, 0);
        if (pFrame->buffer.nUsed && XByteBuffer_Add(&own, pFrame->buffer.pData, pFrame->buffer.nUsed) <= 0)
            return XWS_ERR_ALLOC;
        // The frame now owns the copy; the lender's storage is merely no longer referred to.
        pFrame->buffer = own;
    }
    if (XByteBuffer_Add(&pFrame->buffer, pData, nSize) <= 0) return XWS_ERR_ALLOC;
    return XWS_ERR_NONE;
}

// Meant for input that comes in pieces: XWS_FRAME_INCOMPLETE asks for another call with the next
// piece, and each call reads the header again from the first byte.
xws_status_t XWebFrame_TryParse(xws_frame_t *pFrame, uint8_t *pData, size_t nSize) {
    xws_status_t eStatus = XWebFrame_AppendData(pFrame, pData, nSize);
    if (eStatus != XWS_ERR_NONE) return eStatus;
    return XWebFrame_Parse(pFrame);
}

xbyte_buffer_t *XWebFrame_GetBuffer(xws_frame_t *pFrame) {
    return pFrame != NULL ? &pFrame->buffer : NULL;
}

uint8_t XWebFrame_CheckPayload(xws_frame_t *pFrame) {
    if (pFrame == NULL) return 0;
    size_t nHeld = XWebFrame_Held(pFrame);
    if (!nHeld || !pFrame->nPayloadLength || !pFrame->nHeaderSize || nHeld < pFrame->nHeaderSize) return 0;
    // Called for bComplete alone; its answer is ignored because a partly held payload also counts
    // here.
    XWebFrame_IsWhole(pFrame);
    return 1;
}

uint8_t *XWebFrame_GetPayload(xws_frame_t *pFrame) {
    if (!XWebFrame_CheckPayload(pFrame)) return NULL;
    return pFrame->buffer.pData + pFrame->nHeaderSize;
}

size_t XWebFrame_GetPayloadLength(xws_frame_t *pFrame) {
    if (!XWebFrame_CheckPayload(pFrame)) return 0;
    if (XWebFrame_IsWhole(pFrame)) return pFrame->nPayloadLength;
    // With a 4-byte header, 300 bytes announced and 104 held, this gives 100.
    return pFrame->buffer.nUsed - pFrame->nHeaderSize;
}

size_t XWebFrame_GetFrameLength(xws_frame_t *pFrame) {
    if (pFrame == NULL) return 0;
    size_t nHeld = XWebFrame_Held(pFrame);
    if (!nHeld || !pFrame->nHeaderSize) return 0;
    if (XWebFrame_IsWhole(pFrame)) return pFrame->nHeaderSize + pFrame->nPayloadLength;
    return nHeld;
}

size_t XWebFrame_GetExtraLength(xws_frame_t *pFrame) {
    if (pFrame == NULL || !XWebFrame_IsWhole(pFrame)) return 0;
    // Cannot go below zero, since the frame was just found whole. With 20 bytes held, a 2-byte
    // header and a 5-byte payload, 13 are left over.
    return pFrame->buffer.nUsed - (pFrame->nHeaderSize + pFrame->nPayloadLength);
}

int XWebFrame_CutExtraData(xws_frame_t *pFrame) {
    if (!XWebFrame_GetExtraLength(pFrame)) return 0;
    return XByteBuffer_Terminate(&pFrame->buffer, pFrame->nHeaderSize + pFrame->nPayloadLength);
}

// Call it before XWebFrame_CutExtraData, which shortens the buffer and leaves nothing to copy.
int XWebFrame_GetExtraData(xws_frame_t *pFrame, xbyte_buffer_t *pBuffer, xbool_t bAppend) {
    if (pBuffer == NULL) return 0;
    size_t nExtra = XWebFrame_GetExtraLength(pFrame);
    if (!nExtra) return 0;
    if (!bAppend) XByteBuffer_Init(pBuffer, 0, 0);
    size_t nOffset = pFrame->nHeaderSize + pFrame->nPayloadLength;
    return XByteBuffer_Add(pBuffer, pFrame->buffer.pData + nOffset, nExtra);
}

xws_frame_type_t XWS_FrameType(uint8_t nOpCode) {
    if (nOpCode >= XWS_FRAME_CODES) return XWS_INVALID;
    return g_wsFrameCodes[nOpCode].eType;
}

uint8_t XWS_OpCode(xws_frame_type_t eType) {
    // The cast turns a negative value into a large one, so a single comparison covers both ends.
    // The 0 returned is also the continuation opcode, which is why XWebFrame_Create rejects
    // XWS_INVALID beforehand.
    if ((unsigned)eType >= XWS_FRAME_CODES) return 0;
    return g_wsFrameCodes[eType].nOpCode;
}

const char *XWS_FrameTypeStr(xws_frame_type_t eType) {
    static const char *const aNames[] = {
        "continuation", "text",      "binary",    "reserved1",  "reserved2", "reserved3",
        "reserved4",    "reserved5", "close",     "ping",       "pong",      "reserved6",
        "reserved7",    "reserved8", "reserved9", "reserved10", "dummy",
    };
    // XWS_INVALID itself passes and gets the seventeenth name, "dummy"; values outside the enum
    // read "invalid".
    if ((unsigned)eType > XWS_INVALID) return "invalid";
    return aNames[eType];
}

// Returns string literals, which must not be freed. XWS_ERR_NONE has no case and reads "Unknown
// status".
const char *XWebSock_GetStatusStr(xws_status_t eStatus) {
    switch (eStatus) {
        case XWS_ERR_ALLOC:
            return "Failed to allocate memory for web socket frame";
        case XWS_ERR_SIZE:
            return "Failed web socket frame size calculation";
        case XWS_INVALID_ARGS:
            return "Invalid or uninitialized arguments";
        case XWS_INVALID_TYPE:
            return "Invalid or uninitialized frame type";
        case XWS_INVALID_REQUEST:
            return "Received invalid HTTP upgrade request";
        case XWS_INVALID_RESPONSE:
            return "Received invalid HTTP upgrade response";
        case XWS_INVALID_SEC_KEY:
            return "Invalid web socket sec key in upgrade response";
        case XWS_MISSING_SEC_KEY:
            return "Missing web socket sec key in upgrade request";
        case XWS_MISSING_PAYLOAD:
            return "Missing payload in received web socket frame";
        case XWS_FRAME_TOOBIG:
            return "Receiving web socket frame bigger than limit";
        case XWS_FRAME_PARSED:
            return "Successfully parsed web socket frame header";
        case XWS_FRAME_INVALID:
            return "Invalid or unsupported web socket frame";
        case XWS_FRAME_COMPLETE:
            return "Successfully parsed web socket frame header and payload";
        case XWS_FRAME_INCOMPLETE:
            return "Invalid or incomplete web socket frame";
        case XWS_FRAME_PROTOCOL:
            return "Control frame longer than 125 bytes or fragmented";
        default:
            break;
    }
    return "Unknown status";
}
