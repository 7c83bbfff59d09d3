/*
 * JSON document model, parser and writer. Every value is one node; an object keeps its members in a
 * string-keyed map (written and walked in the map's slot order, not in insertion order), an array its
 * items in an xarray_t, and a scalar the text that stands for it in JSON. String texts travel
 * undecoded: the parser keeps escapes as written, the getters return them so, and the writer passes
 * valid escapes through unchanged.
 *
 * Model and builders: data/json.cpp; tokenizer and parser: data/json_parse.cpp; writer:
 * data/json_write.cpp.
 */
#ifndef NUVREK_JSON_H
#define NUVREK_JSON_H

#include "data/array.h"
#include "data/map.h"
#include "sys/pool.h"
#include "xstd.h"

typedef enum {
    XJSON_TYPE_INVALID = 0,
    XJSON_TYPE_OBJECT = 1,  /* pData: xmap_t*, members keyed by name */
    XJSON_TYPE_ARRAY = 2,   /* pData: xarray_t*, items in order */
    XJSON_TYPE_BOOLEAN = 3, /* pData: "true" or "false" */
    XJSON_TYPE_STRING = 4,  /* pData: the text between the quotes, escapes as written */
    XJSON_TYPE_NUMBER = 5,  /* pData: number text without fraction or exponent */
    XJSON_TYPE_FLOAT = 6,   /* pData: number text with a fraction or an exponent */
    XJSON_TYPE_NULL = 7,    /* pData: "null" */
} xjson_type_t;

/* Result of the builders and error kind of the parser (texts: XJSON_GetErrorStr). */
typedef enum {
    XJSON_ERR_NONE = 0,
    XJSON_ERR_UNEXPECTED = 1,
    XJSON_ERR_INVALID = 2,
    XJSON_ERR_BOUNDS = 3,
    XJSON_ERR_EXITS = 4,
    XJSON_ERR_ALLOC = 5,
} xjson_error_t;

/* A node owns its name and value text; a parsed node keeps both in the block of its record, so they
 * are released only with the node (XJSON_FreeObject), never on their own. */
typedef struct xjson_obj_ {
    xjson_type_t nType;
    uint8_t nAllowUpdate; /* objects: an add of a present name replaces the member (1) or fails (0) */
    uint8_t nAllowLinter; /* layout flag of the writer; 1 at creation */
    uint8_t nAllocated;   /* the record was allocated here and is freed with the node */
    uint8_t nChunkUnit;   /* 0: the record's block is a heap block of its own; else the block was cut
                           * from a heap-mode parse's chunk (data/json_node.h) */
    xpool_t *pPool;       /* pool of the record, name, text and container; null: the heap */
    void *pData;          /* the map, the array or the value text, owned by the node */
    char *pName;          /* member name (an owned copy; also the member's key in its parent's map) */
} xjson_obj_t;

/* Model and builders. */

/* New node of nType owning pValue, with a copy of pName. Null on failure (pValue stays the caller's). */
xjson_obj_t *XJSON_CreateObject(xpool_t *pPool, const char *pName, void *pValue, xjson_type_t nType);
/* Empty object (map of 2 slots) / array (capacity 2); null on failure. */
xjson_obj_t *XJSON_NewObject(xpool_t *pPool, const char *pName, uint8_t nAllowUpdate);
xjson_obj_t *XJSON_NewArray(xpool_t *pPool, const char *pName, uint8_t nAllowUpdate);

/* Scalar constructors: null on failure, with everything they allocated released. */
xjson_obj_t *XJSON_NewU64(xpool_t *pPool, const char *pName, uint64_t nValue);
xjson_obj_t *XJSON_NewU32(xpool_t *pPool, const char *pName, uint32_t nValue);
xjson_obj_t *XJSON_NewU16(xpool_t *pPool, const char *pName, uint16_t nValue);
xjson_obj_t *XJSON_NewInt(xpool_t *pPool, const char *pName, int nValue);
/* Six decimals; null for NaN and the infinities. */
xjson_obj_t *XJSON_NewFloat(xpool_t *pPool, const char *pName, double fValue);
xjson_obj_t *XJSON_NewBool(xpool_t *pPool, const char *pName, int nValue);
xjson_obj_t *XJSON_NewNull(xpool_t *pPool, const char *pName);
/* The text is copied as it stands (it is the JSON text between the quotes). */
xjson_obj_t *XJSON_NewString(xpool_t *pPool, const char *pName, const char *pValue);

/* Adds pSrc to an object (pSrc must be named) or an array (pSrc must be unnamed). On success the
 * parent owns pSrc; on failure pSrc stays the caller's. A present name fails with XJSON_ERR_EXITS
 * unless the object allows updates, in which case the old member is freed. */
xjson_error_t XJSON_AddObject(xjson_obj_t *pDst, xjson_obj_t *pSrc);

/* Builders: make the node from the parent's pool and add it; the parent is unchanged on failure. */
xjson_error_t XJSON_AddU64(xjson_obj_t *pObject, const char *pName, uint64_t nValue);
xjson_error_t XJSON_AddU32(xjson_obj_t *pObject, const char *pName, uint32_t nValue);
xjson_error_t XJSON_AddU16(xjson_obj_t *pObject, const char *pName, uint16_t nValue);
xjson_error_t XJSON_AddInt(xjson_obj_t *pObject, const char *pName, int nValue);
xjson_error_t XJSON_AddFloat(xjson_obj_t *pObject, const char *pName, double fValue);
xjson_error_t XJSON_AddBool(xjson_obj_t *pObject, const char *pName, int nValue);
xjson_error_t XJSON_AddNull(xjson_obj_t *pObject, const char *pName);
/* A null text adds a NULL member instead. */
xjson_error_t XJSON_AddString(xjson_obj_t *pObject, const char *pName, const char *pValue);
/* A null or empty text adds nothing and succeeds. */
xjson_error_t XJSON_AddStrIfUsed(xjson_obj_t *pObject, const char *pName, const char *pValue);

/* Getters: never fail; strict about the node's kind (0, 0.0, "" or null for anything else). */
xjson_obj_t *XJSON_GetObject(xjson_obj_t *pObj, const char *pName);
xjson_obj_t *XJSON_GetArrayItem(xjson_obj_t *pObj, size_t nIndex);
size_t XJSON_GetArrayLength(xjson_obj_t *pObj);
/* NUMBER as a signed 32-bit value, saturating at its limits. */
int32_t XJSON_GetInt(xjson_obj_t *pObj);
/* NUMBER: the signed 32-bit value's low 16 bits. */
uint16_t XJSON_GetU16(xjson_obj_t *pObj);
/* NUMBER: the signed 32-bit value (saturating at 2147483647) taken as unsigned. */
uint32_t XJSON_GetU32(xjson_obj_t *pObj);
/* NUMBER: unsigned 64-bit with the base from the text's prefix, saturating. */
uint64_t XJSON_GetU64(xjson_obj_t *pObj);
double XJSON_GetFloat(xjson_obj_t *pObj);
/* 1 for a BOOLEAN whose text begins with "true". */
uint8_t XJSON_GetBool(xjson_obj_t *pObj);
/* STRING: its text, escapes as written; "" (never null) otherwise. */
const char *XJSON_GetString(xjson_obj_t *pObj);

/* The member pName when it is an object (its update flag set to nAllowUpdate), null when it is of
 * another kind; otherwise a new object added to pObj. XJSON_GetOrCreateArray: the same for arrays. */
xjson_obj_t *XJSON_GetOrCreateObject(xjson_obj_t *pObj, const char *pName, uint8_t nAllowUpdate);
xjson_obj_t *XJSON_GetOrCreateArray(xjson_obj_t *pObj, const char *pName, uint8_t nAllowUpdate);
/* New array (from the node's pool) whose items borrow the object's map pairs (xmap_pair_t*) in slot
 * order; the caller destroys the array. Null for an empty object or anything else. */
xarray_t *XJSON_GetObjects(xjson_obj_t *pObj);
/* Map walk step of XJSON_GetObjects: 1 to go on, -1 when the array cannot take the pair. */
int XJSON_CollectIt(xmap_pair_t *pPair, void *pCtx);
/* Takes the item out of the array and frees it (node and item record). Always 0. */
int XJSON_RemoveArrayItem(xjson_obj_t *pObj, size_t nIndex);
/* Frees the node, everything below it and its record. */
void XJSON_FreeObject(xjson_obj_t *pObj);
/* Clear callbacks of the containers: each frees its child node. */
void XJSON_ObjectClearCb(xmap_pair_t *pPair);
void XJSON_ArrayClearCb(xarray_data_t *pItem);

/* Tokenizer and parser. */

typedef enum {
    XJSON_TOKEN_INVALID = 0,
    XJSON_TOKEN_COMMA = 1,
    XJSON_TOKEN_COLON = 2,
    XJSON_TOKEN_QUOTE = 3,
    XJSON_TOKEN_LCURLY = 4,
    XJSON_TOKEN_RCURLY = 5,
    XJSON_TOKEN_LPAREN = 6,
    XJSON_TOKEN_RPAREN = 7,
    XJSON_TOKEN_LSQUARE = 8,
    XJSON_TOKEN_RSQUARE = 9,
    XJSON_TOKEN_INTEGER = 10,
    XJSON_TOKEN_FLOAT = 11,
    XJSON_TOKEN_BOOL = 12,
    XJSON_TOKEN_NULL = 13,
    XJSON_TOKEN_EOF = 14, /* a NUL or 0xFF byte, or the end of the text */
} xjson_token_type_t;

typedef struct xjson_token_ {
    xjson_token_type_t nType;
    const char *pData; /* first byte (a string: the first byte after its opening quote); null at EOF */
    size_t nLength;    /* bytes of the token (a string: its content between the quotes) */
} xjson_token_t;

/* Deepest nesting of objects and arrays that a text may have, the root counted as the first level.
 * Deeper texts fail with XJSON_ERR_INVALID at the opening bracket that crosses it. */
#define XJSON_MAX_DEPTH 128

typedef struct xjson_ {
    xjson_token_t lastToken;
    xjson_error_t nError;  /* kind of the last failure, XJSON_ERR_NONE otherwise */
    xjson_obj_t *pRootObj; /* the parsed tree, owned by the document */
    const char *pData;     /* the text being parsed; borrowed */
    xpool_t *pPool;        /* pool of every node of the parse (null: heap) */
    size_t nDataSize;      /* bytes of the text that are parsed; no terminator needed */
    size_t nOffset;        /* current position; after a failure, the error position */
} xjson_t;

void XJSON_Init(xjson_t *pJson);
/* 1 when the nSize bytes at pData are one valid document (tree in pRootObj), 0 otherwise with the
 * error kind in nError and its position in nOffset. The root must be an object or an array.
 * Without a pool the nodes of one parse share the heap blocks they were cut from, each of which
 * goes back when its last node is freed: like the nodes of one pool, they are freed by one thread
 * at a time, wherever they have been moved. */
int XJSON_Parse(xjson_t *pJson, xpool_t *pPool, const char *pData, size_t nSize);
/* Frees the tree and clears the text, size, position and pool; nError and lastToken stay. */
void XJSON_Destroy(xjson_t *pJson);
/* One line describing the last failure; returns its length (0 for null arguments or size 0). */
size_t XJSON_GetErrorStr(xjson_t *pJson, char *pOutput, size_t nSize);
/* Formats and parses a text; returns the root, which the caller frees with XJSON_FreeObject. Null
 * (after the argument-check line) when formatting or parsing fails. */
xjson_obj_t *XJSON_FromStr(xpool_t *pPool, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* Reads one token at nOffset into lastToken and moves past it; 1, or 0 with the error recorded. */
int XJSON_GetNextToken(xjson_t *pJson);

/* Writer. */

/* Colour texts of the coloured form: a format part and a colour part in front of each kind of item;
 * every coloured item ends with the reset sequence. Borrowed texts. */
typedef struct xjson_format_ {
    const char *pNameFmt;
    const char *pNameClr;
    const char *pFloatFmt;
    const char *pFloatClr;
    const char *pBoolFmt;
    const char *pBoolClr;
    const char *pStrFmt;
    const char *pStrClr;
    const char *pNumFmt;
    const char *pNumClr;
    const char *pNullFmt;
    const char *pNullClr;
} xjson_format_t;

typedef struct xjson_writer_ {
    xjson_format_t format;
    uint8_t nPretty; /* 1: colour mode */
    size_t nTabSize; /* spaces per nesting level; 0: compact */
    size_t nIndents; /* current indentation in spaces */
    size_t nLength;  /* bytes written; the text is NUL-terminated after them */
    size_t nAvail;   /* free bytes left, the terminator's byte included */
    size_t nSize;    /* capacity of the buffer */
    char *pData;     /* the output */
    xpool_t *pPool;  /* pool of the buffer */
    uint8_t nAlloc;  /* 1: the writer owns the buffer and may grow it; 0: a caller's fixed buffer */
} xjson_writer_t;

/* Walk context over an object's members. */
typedef struct xjson_iterator_ {
    xjson_writer_t *pWriter;
    size_t nCurrent; /* members written so far */
    size_t nUsed;    /* members in the object */
} xjson_iterator_t;

void XJSON_FormatInit(xjson_format_t *pFormat);
void XJSON_FormatCopy(xjson_format_t *pDst, const xjson_format_t *pSrc);
/* Borrows pOutput (nSize bytes, fixed) or, when it is null, allocates nSize bytes from pPool (the
 * heap without one) that the writer owns and grows. Compact and colourless until nTabSize or nPretty
 * are set. 1, or 0 for a null writer, size 0 or a failed allocation. */
int XJSON_InitWriter(xjson_writer_t *pWriter, xpool_t *pPool, char *pOutput, size_t nSize);
void XJSON_DestroyWriter(xjson_writer_t *pWriter);
/* Appends the node (with its name) and everything below it; 1, or 0 with a partial text. */
int XJSON_WriteObject(xjson_obj_t *pObj, xjson_writer_t *pWriter);
/* Appends one formatted piece, indented when nIndent is set and nTabSize is above 0; 1 or 0. */
int XJSON_WriteString(xjson_writer_t *pWriter, uint8_t nIndent, const char *pFmt, ...)
    __attribute__((format(printf, 3, 4)));
/* New text of the node laid out with nTabSize (0: compact), from the node's pool (the heap without
 * one); the caller frees it. *pLength receives its length. Null on failure. */
char *XJSON_DumpObj(xjson_obj_t *pJsonObj, size_t nTabSize, size_t *pLength);
char *XJSON_Dump(xjson_t *pJson, size_t nTabSize, size_t *pLength);
/* The same in colour mode; pFormat null means the defaults. */
char *XJSON_FormatObj(xjson_obj_t *pJsonObj, size_t nTabSize, const xjson_format_t *pFormat, size_t *pLength);
char *XJSON_Format(xjson_t *pJson, size_t nTabSize, const xjson_format_t *pFormat, size_t *pLength);
/* Writes the root compactly into pOutput when the text and its terminator fit; 1, else 0 with
 * nothing copied. */
int XJSON_Write(xjson_t *pJson, char *pOutput, size_t nSize);
/* New text (from the pool) holding pValue escaped for a JSON string: valid escapes pass unchanged,
 * quotes, stray backslashes and control bytes are escaped. Null when the allocation fails. */
char *XJSON_EscapeString(xpool_t *pPool, const char *pValue);

#endif /* NUVREK_JSON_H */
