/*
 * MDTP packet: a 4-byte little-endian header length N, a JSON header of N bytes describing the
 * packet, and a payload whose size the header's "payload"."payloadSize" gives. Packets are built
 * from header fields (fields, then XPacket_Assemble) or parsed from a receive buffer without
 * copying the payload: a parsed packet's pPayload points into the caller's bytes and is valid only
 * as long as they are.
 */
#ifndef NUVREK_PACKET_H
#define NUVREK_PACKET_H

#include "data/buf.h"
#include "data/json.h"
#include "xstd.h"

typedef enum : int {
    XPACKET_TYPE_LITE = 0,
    XPACKET_TYPE_INVALID = 1,
    XPACKET_TYPE_INCOMPLETE = 2,
    XPACKET_TYPE_MULTY = 3,
    XPACKET_TYPE_ERROR = 4,
    XPACKET_TYPE_DUMMY = 5,
    XPACKET_TYPE_DATA = 6,
    XPACKET_TYPE_PING = 7,
    XPACKET_TYPE_PONG = 8,
    XPACKET_TYPE_INFO = 9,
    XPACKET_TYPE_ACK = 10,
    XPACKET_TYPE_CMD = 11,
    XPACKET_TYPE_EOS = 12,
    XPACKET_TYPE_KA = 13,
} xpacket_type_t;

typedef enum : int {
    XPACKET_ERR_NONE = 0,
    XPACKET_ERR_ALLOC = 1,
    XPACKET_INCOMPLETE = 2,
    XPACKET_INVALID_ARGS = 3,
    XPACKET_INVALID = 4,
    XPACKET_BIGDATA = 5,
    XPACKET_COMPLETE = 6,
    XPACKET_PARSED = 7,
} xpacket_status_t;

/* Callback events. */
#define XPACKET_CB_UPDATE 1 /* the header object is about to be rewritten */
#define XPACKET_CB_CLEAR 2  /* the packet is being cleared */

typedef struct XPacketHeader {
    xpacket_type_t eType;
    uint32_t nPacketID;
    uint32_t nSessionID;
    uint32_t nTimeStamp;
    uint32_t nPayloadSize;
    uint32_t nSSRCHash;
    xbool_t bEncrypted;
    char sPayloadType[128];
    char sVersion[8];
    char sTime[64];
    char sTZ[8];
} xpacket_header_t;

typedef struct XPacket xpacket_t;
typedef void (*xpacket_cb_t)(xpacket_t *pPacket, uint8_t nEvent);

struct XPacket {
    xpacket_header_t header;
    xbyte_buffer_t rawData;  /* the assembled bytes */
    xjson_obj_t *pHeaderObj; /* the JSON header object, owned */
    xpacket_cb_t callback;   /* optional */
    uint32_t nHeaderLength;  /* N */
    uint32_t nPacketSize;    /* 4 + N + P */
    uint8_t nAllocated;      /* the record came from XPacket_New */
    uint8_t *pPayload; /* the caller's bytes when building, into the parsed data when parsing; never owned */
    void *pUserData;
};

/* Name of a type ("invalid" for incomplete and unknown values) and text of a status. */
const char *XPacket_GetTypeStr(xpacket_type_t eType);
/* The type whose name the text begins with (checked in a fixed order); XPACKET_TYPE_INVALID otherwise. */
xpacket_type_t XPacket_GetType(const char *pType);
const char *XPacket_GetStatusStr(xpacket_status_t eStatus);

/* Clears the header (type lite), borrows nSize payload bytes at pData and makes an empty header
 * object that allows updates. XPACKET_ERR_NONE, XPACKET_ERR_ALLOC (assertion line) or
 * XPACKET_INVALID_ARGS for a null packet. */
xpacket_status_t XPacket_Init(xpacket_t *pPacket, uint8_t *pData, uint32_t nSize);
/* Heap packet prepared as by XPacket_Init; null when memory or the header object cannot be had. */
xpacket_t *XPacket_New(uint8_t *pData, uint32_t nSize);
/* Tells the callback (event 2) and removes it, frees the header object and the raw buffer. */
void XPacket_Clear(xpacket_t *pPacket);
/* Clears, frees a heap record and nulls the caller's pointer. */
void XPacket_Free(xpacket_t **pPacket);

/* Writes the header fields into the header object; XPACKET_INVALID for the invalid and error types. */
xpacket_status_t XPacket_UpdateHeader(xpacket_t *pPacket);
/* Appends the little-endian nHdrLen, the header and, when both are given, the payload. */
xpacket_status_t XPacket_Create(xbyte_buffer_t *pBuffer, const char *pHeader, uint32_t nHdrLen,
                                const uint8_t *pData, uint32_t nSize);
/* Builds the raw bytes from the header fields and the payload; the raw buffer, or null. */
xbyte_buffer_t *XPacket_Assemble(xpacket_t *pPacket);
/* Parses one packet at the start of pData. XPACKET_COMPLETE: the caller consumes XPacket_GetSize
 * bytes. XPACKET_INCOMPLETE: more bytes are needed. XPACKET_INVALID: a bad header (also a header
 * length of 0 and a size beyond 32 bits), never to be waited for. Whatever the packet held before
 * is released first, so the packet must have been initialised (XPacket_Init, XPacket_New or zeroed). */
xpacket_status_t XPacket_Parse(xpacket_t *pPacket, const uint8_t *pData, size_t nSize);
/* Reads the header members into the fields; absent strings keep the field, absent numbers read 0. */
void XPacket_ParseHeader(xpacket_header_t *pHeader, xjson_obj_t *pHeaderObj);

/* The header / payload inside the assembled raw buffer; null when empty or the buffer is short. */
uint8_t *XPacket_GetHeader(xpacket_t *pPacket);
uint8_t *XPacket_GetPayload(xpacket_t *pPacket);
uint32_t XPacket_GetSize(xpacket_t *pPacket);

#endif /* NUVREK_PACKET_H */
