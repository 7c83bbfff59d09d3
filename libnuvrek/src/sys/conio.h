/*
 * Console byte I/O and the visible window size of a terminal descriptor, with the runtime's error
 * kept for the caller: the client reads the console directly from its event loop, and terminal output is
 * written whole, retried on interruption.
 */
#ifndef NUVREK_CONIO_H
#define NUVREK_CONIO_H

#include "xstd.h"

#include <stddef.h>

/* Blocks for up to nSize bytes; 0 at the end of input; -1 with *pErrno set on failure. */
int XConIO_Read(int nFD, void *pData, size_t nSize, int *pErrno);
/* May write less than nSize; -1 with *pErrno set on failure. */
int XConIO_Write(int nFD, const void *pData, size_t nSize, int *pErrno);
/* Waits until nFD takes output: 1 when it does, 0 after nTimeoutMs, -1 with *pErrno set on failure. */
int XConIO_WaitWritable(int nFD, int nTimeoutMs, int *pErrno);
/* Whether a read of nFD would not block now (data, an end of input or a hang-up is waiting): 1 when
 * it would not, 0 when it would, -1 with *pErrno set on failure. */
int XConIO_Readable(int nFD, int *pErrno);
/* Rows and columns of the terminal on nFD: 1, or 0 when it is not a terminal (errno set). */
XSTATUS XConIO_GetWindow(int nFD, uint16_t *pRows, uint16_t *pCols);
/* XTRUE when nFD is a terminal. */
xbool_t XConIO_IsTerminal(int nFD);
/* Opens "/dev/null" on each of descriptors 0 to 2 that is closed, so that no descriptor opened
 * later takes the place of standard input, output or error. */
void XConIO_FillStandard(void);

#endif /* NUVREK_CONIO_H */
