/*
 * The client's common functions: private files (readable only by their owner) and their parent
 * directory, the user's home directory and name, path separators, small text helpers for tokens,
 * lines and query strings, strict number parsing, and the check that an API endpoint is an HTTPS
 * URL. A missing pointer argument gives the argument-check line and the failure value.
 */
#ifndef CORVALINTH_COMMON_H
#define CORVALINTH_COMMON_H

#include "xstd.h"

#define CORVALINTH_PATH_MAX 2048
#define CORVALINTH_TMP_ATTEMPTS 16

/* Writes the bytes to a new private temporary file beside the target ("<path>.tmp.<12 hex>"),
 * flushes it and moves it over the target, so a failure leaves the old target as it was. A target
 * that is a symbolic link is refused silently (nothing written, the file it points to untouched).
 * The parent directory is made private when missing (one level only). True on success. */
xbool_t Corvalinth_WritePrivateFile(const char *pPath, const uint8_t *pData, size_t nLength);
/* True when the file's parent directory exists as a directory afterwards; a missing parent is made
 * with the private mode, but only when its own parent exists or is the per-user configuration
 * folder (XPriv_MakeConfigBase). A path without a directory part needs nothing. */
xbool_t Corvalinth_EnsurePrivateFileParent(const char *pPath);
/* USERPROFILE, else HOMEDRIVE and HOMEPATH, else HOME, with "\" turned into "/"; the length
 * written, 0 when unknown. */
size_t Corvalinth_GetHomeDir(char *pHome, size_t nSize);
/* The account name, else USERNAME; the length written, 0 when unknown. */
size_t Corvalinth_GetUserName(char *pName, size_t nSize);
/* Every "\" becomes "/", in place. */
void Corvalinth_PathToSlash(char *pPath);

/* White space is what isspace() says. */
char *Corvalinth_JumpWiteSpace(char *pText);
char *Corvalinth_SkipToken(char *pText);
void Corvalinth_TrimStringRight(char *pText);
/* Removes one final "\n" (with a "\r" before it) or a final "\r"; updates *pLength and returns it,
 * -1 for a missing text or a length of 0. */
int Corvalinth_RemoveNewLine(char *pText, size_t *pLength);
/* 1 when "\r\n" occurs in the first nLength bytes (its offset in *pOffset when given), else 0. */
int Corvalinth_FindCRLF(const uint8_t *pData, size_t nLength, size_t *pOffset);
/* 1 with *pValue set when the 1 to 63 bytes are exactly one signed decimal number in range;
 * otherwise 0 and *pValue unchanged. */
int Corvalinth_ParseI64(const char *pData, size_t nLength, int64_t *pValue);
/* The first non-empty value of "key=" in the URI's query, copied as written (no decoding); its
 * length, 0 when absent. */
size_t Corvalinth_GetQueryValue(const char *pUri, const char *pKey, char *pValue, size_t nSize);
/* True only for a URL that parses with a host, a port and the scheme "https" in any case. */
xbool_t Corvalinth_IsAPIEndpointAllowed(const char *pUrl);

#endif /* CORVALINTH_COMMON_H */
