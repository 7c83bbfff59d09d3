/*
 * Comparison of secrets (API keys, tokens, routing keys) that a peer offers against the expected
 * value, in a time that shows neither where the two differ nor how long the expected one is.
 */
#ifndef NUVREK_SECRET_H
#define NUVREK_SECRET_H

#include "xstd.h"

/* XTRUE when the nGiven bytes at pGiven equal the nExpected bytes at pExpected. Both are hashed
 * with SHA-256 first and the digests compared in constant time; the digests are wiped after. */
xbool_t XSecret_Equals(const void *pGiven, size_t nGiven, const void *pExpected, size_t nExpected);

#endif /* NUVREK_SECRET_H */
