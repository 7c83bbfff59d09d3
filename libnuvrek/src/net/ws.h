/*
 * WebSocket frames in the framing of RFC 6455: base header, 7-, 16- or 64-bit payload length,
 * optional masking key, payload. A frame object holds one whole frame in a byte buffer, owned after
 * building or borrowed when parsed in place inside a receive buffer. No I/O, no state between frames
 * beyond the one-time seeding of the masking-key generator.
 */
#ifndef NUVREK_WS_H
#define NUVREK_WS_H

#include "data/buf.h"
#include "xstd.h"

#define XWS_FRAME_CODES 16
#define XWS_MASK_KEY_SIZE 4
/* The longest frame header: base, 64-bit length and masking key. */
#define XWS_HEADER_MAX 14

typedef enum : int {
    XWS_CONTINUATION = 0,
    XWS_TEXT = 1,
    XWS_BINARY = 2,
    XWS_RESERVED1 = 3,
    XWS_RESERVED2 = 4,
    XWS_RESERVED3 = 5,
    XWS_RESERVED4 = 6,
    XWS_RESERVED5 = 7,
    XWS_CLOSE = 8,
    XWS_PING = 9,
    XWS_PONG = 10,
    XWS_RESERVED6 = 11,
    XWS_RESERVED7 = 12,
    XWS_RESERVED8 = 13,
    XWS_RESERVED9 = 14,
    XWS_RESERVED10 = 15,
    XWS_INVALID = 16,
} xws_frame_type_t;

typedef enum : int {
    XWS_ERR_NONE = 0,
    XWS_ERR_ALLOC = 1,
    XWS_ERR_SIZE = 2,
    XWS_INVALID_ARGS = 3,
    XWS_INVALID_TYPE = 4,
    XWS_INVALID_REQUEST = 5,
    XWS_INVALID_RESPONSE = 6,
    XWS_INVALID_SEC_KEY = 7,
    XWS_MISSING_SEC_KEY = 8,
    XWS_MISSING_PAYLOAD = 9,
    XWS_FRAME_TOOBIG = 10,
    XWS_FRAME_PARSED = 11,
    XWS_FRAME_INVALID = 12,
    XWS_FRAME_COMPLETE = 13,
    XWS_FRAME_INCOMPLETE = 14,
    XWS_FRAME_PROTOCOL = 15, /* a control frame over XWS_CONTROL_MAX bytes or without FIN */
} xws_status_t;

/* The longest payload a control frame (close, ping, pong) may carry. */
#define XWS_CONTROL_MAX 125
/* Close status for a peer that broke the framing rules. */
#define XWS_CLOSE_PROTOCOL_ERROR 1002
/* The protocol's GUID that the accept value is made with, and room for a key joined to it. */
#define XWS_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
#define XWS_ACCEPT_INPUT_MAX 256

typedef struct XWSFrameCode {
    xws_frame_type_t eType;
    uint8_t nOpCode;
} xws_frame_code_t;

/* Sixteen pairs {type, opcode}, each equal to its index. */
extern const xws_frame_code_t g_wsFrameCodes[XWS_FRAME_CODES];

typedef struct XWSFrame {
    xws_frame_type_t eType; /* XWS_INVALID in a reset frame */
    xbyte_buffer_t buffer;  /* header, key when masked, payload; capacity 0 when borrowed */
    size_t nPayloadLength;  /* as announced in the header */
    size_t nHeaderSize;     /* 2, 4 or 10, plus 4 when masked */
    uint32_t nMaskKey;      /* its bytes in memory order are the key bytes as they stand in the frame */
    uint8_t nOpCode;
    xbool_t bComplete; /* the buffer holds header and whole payload */
    xbool_t bAlloc;    /* the record itself is freed by XWebFrame_Free */
    xbool_t bMask;     /* the payload in the buffer is masked */
    xbool_t bFin;
} xws_frame_t;

/* The one reading of a frame header (RFC 6455 5.2) that everything here shares: 1 with *pHeader (its
 * size, the mask key included) and *pPayload (the announced length), 0 while the header is not all
 * in the nAvail bytes at pData. */
int XWS_DecodeHeader(const uint8_t *pData, size_t nAvail, size_t *pHeader, uint64_t *pPayload);

/* The Sec-WebSocket-Accept value for a key (base64 of the SHA-1 of key and the protocol's GUID) into
 * pOut; its length (28), 0 on failure. */
size_t XWS_AcceptKey(const char *pKey, char *pOut, size_t nSize);

/* One fragmented message being collected: the caller keeps the three (an API session keeps them as
 * wsBuffer, bWSFragStart, eWSFragType) and hands each data frame to XWS_Assemble. */
typedef struct XWSAssembly {
    xbyte_buffer_t *pBuffer; /* the payload so far */
    xbool_t *pOpen;          /* a fragmented message is open */
    xws_frame_type_t *pType; /* the type of its first frame */
} xws_assembly_t;

typedef enum {
    XWS_ASSEMBLY_FAIL = -1, /* refused (*pStatus says why) and the collection dropped */
    XWS_ASSEMBLY_WHOLE = 0, /* the frame is a message of its own: deliver it as it is */
    XWS_ASSEMBLY_HELD = 1,  /* taken into the collection; nothing to deliver yet */
    XWS_ASSEMBLY_DONE = 2   /* the collection is a whole message of type *pType: deliver, then drop */
} xws_assembly_result_t;

/* Takes one data frame (control frames go around it) into the collection, which may hold at most
 * nMax bytes: a continuation only while a message is open, a text or binary frame only while none
 * is. */
xws_assembly_result_t XWS_Assemble(xws_assembly_t *pAsm, const xws_frame_t *pFrame, size_t nMax,
                                   xws_status_t *pStatus);
/* Empties the collection (its storage released) and closes it. */
void XWS_DropAssembly(xws_assembly_t *pAsm);

/* A heap block holding the unmasked frame and one uncounted zero byte; its size in *pFrameSize (0 on
 * failure; may be null). Null when the allocation fails. */
uint8_t *XWS_CreateFrame(const uint8_t *pPayload, size_t nLength, uint8_t nOpCode, xbool_t bFin,
                         size_t *pFrameSize);
/* Appends one whole frame to pOut in a single pass: the header, then the payload, masked with
 * nMaskKey as it lands when the key is not 0 (a client's frame), else as it is. The bytes equal
 * those of XWebFrame_Create with the same key. 1; -1 for borrowed bytes (left as they are) or when
 * the buffer cannot grow (its status then reads -1). */
XSTATUS XWS_PutFrame(xbyte_buffer_t *pOut, const uint8_t *pPayload, size_t nLength, uint8_t nOpCode,
                     xbool_t bFin, uint32_t nMaskKey);
/* Masks (or unmasks) a payload in place with the key as it stands in the frame (nMaskKey's bytes
 * in memory order), eight bytes at a time. */
void XWS_MaskPayload(uint8_t *pPayload, size_t nLength, uint32_t nMaskKey);
/* Masking key for the next frame: never 0. Seeds the runtime generator once per process. */
uint32_t XWS_GenerateMaskKey(void);

void XWebFrame_Init(xws_frame_t *pFrame);
/* Releases the buffer's data when owned. */
void XWebFrame_Clear(xws_frame_t *pFrame);
void XWebFrame_Reset(xws_frame_t *pFrame);
/* A new reset frame with the allocation mark; the buffer sized to nBuffSize when not 0. Null on failure. */
xws_frame_t *XWebFrame_Alloc(xws_frame_type_t eType, size_t nBuffSize);
/* A new allocated frame built by XWebFrame_Create; null when either fails. */
xws_frame_t *XWebFrame_New(const uint8_t *pPayload, size_t nLength, xws_frame_type_t eType, xbool_t bMask,
                           xbool_t bFin);
/* Clears the buffer; frees an allocated frame and nulls the pointer. */
void XWebFrame_Free(xws_frame_t **pFrame);

/* 0 on success, else the failure. */
xws_status_t XWebFrame_Create(xws_frame_t *pFrame, const uint8_t *pPayload, size_t nLength,
                              xws_frame_type_t eType, xbool_t bMask, xbool_t bFin);
/* Inserts a fresh key after the header and masks the payload; a masked frame stays as it is. */
xws_status_t XWebFrame_Mask(xws_frame_t *pFrame);
/* Unmasks the payload in place; the MASK bit in the header stays set. */
xws_status_t XWebFrame_Unmask(xws_frame_t *pFrame);

/* Parsing answers XWS_INVALID_ARGS, XWS_ERR_ALLOC, XWS_FRAME_PROTOCOL, XWS_FRAME_COMPLETE or
 * XWS_FRAME_INCOMPLETE. A whole
 * masked frame is unmasked in place. */
xws_status_t XWebFrame_Parse(xws_frame_t *pFrame);
/* Resets the frame and borrows the buffer's bytes: valid while the buffer stays unchanged. */
xws_status_t XWebFrame_ParseBuff(xws_frame_t *pFrame, xbyte_buffer_t *pBuffer);
/* Resets the frame, copies the bytes into its own buffer and parses them. */
xws_status_t XWebFrame_ParseData(xws_frame_t *pFrame, uint8_t *pData, size_t nSize);
xws_status_t XWebFrame_AppendData(xws_frame_t *pFrame, uint8_t *pData, size_t nSize);
xws_status_t XWebFrame_TryParse(xws_frame_t *pFrame, uint8_t *pData, size_t nSize);

xbyte_buffer_t *XWebFrame_GetBuffer(xws_frame_t *pFrame);
/* The accessors below set bComplete whenever they find the whole frame held. */
/* 1 when a payload is at least partly held (data, announced length above 0, header wholly held). */
uint8_t XWebFrame_CheckPayload(xws_frame_t *pFrame);
/* The payload under the conditions of XWebFrame_CheckPayload, else null (also for an empty payload). */
uint8_t *XWebFrame_GetPayload(xws_frame_t *pFrame);
/* The announced length when the whole frame is held, else the held part of the payload. */
size_t XWebFrame_GetPayloadLength(xws_frame_t *pFrame);
/* Header plus payload when the whole frame is held, else the bytes held; 0 without data or header. */
size_t XWebFrame_GetFrameLength(xws_frame_t *pFrame);
/* Held bytes beyond the whole frame. */
size_t XWebFrame_GetExtraLength(xws_frame_t *pFrame);
/* Cuts the buffer to the frame when it holds more (XByteBuffer_Terminate's result), else 0. */
int XWebFrame_CutExtraData(xws_frame_t *pFrame);
/* Copies the bytes beyond the frame into pBuffer (re-initialised first unless bAppend): the append
 * result, 0 when there are none. */
int XWebFrame_GetExtraData(xws_frame_t *pFrame, xbyte_buffer_t *pBuffer, xbool_t bAppend);

xws_frame_type_t XWS_FrameType(uint8_t nOpCode);
uint8_t XWS_OpCode(xws_frame_type_t eType);
const char *XWS_FrameTypeStr(xws_frame_type_t eType);
const char *XWebSock_GetStatusStr(xws_status_t eStatus);

#endif /* NUVREK_WS_H */
