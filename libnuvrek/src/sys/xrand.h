/*
 * Random bytes from the operating system's cryptographic generator, for IVs, nonces and filler
 * that an attacker must not predict (the runtime's rand() is not such a generator).
 */
#ifndef NUVREK_XRAND_H
#define NUVREK_XRAND_H

#include "xstd.h"

/* Fills nSize bytes: 1, -2 for a null buffer, -1 when the generator fails. */
XSTATUS XRand_Bytes(uint8_t *pBuffer, size_t nSize);

#endif /* NUVREK_XRAND_H */
