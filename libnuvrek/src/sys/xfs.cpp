/*
 * Files, paths and directories over open/read/write, fstat/lstat, opendir/readdir and mkdir.
 */
#include "sys/xfs.h"

#include "data/str.h"

#include <cerrno>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

// Size of the line buffer in XFile_GetLineCount. One byte goes to the terminator, so a line of
// 3000 bytes comes back as 2047 and then 953 and is counted twice.
#define XFILE_LINE_MAX 2048

// Only overwrites the fields and closes nothing, so a record that still holds a descriptor has to
// go through XFile_Close first, as XFile_Reopen does.
static void XFile_Reset(xfile_t *pFile) {
    pFile->nPosit = 0;
    pFile->nMode = 0;
    pFile->nBlockSize = XFILE_BLOCK_SIZE;
    pFile->nSize = 0;
    pFile->bEOF = XFALSE;
    // A record on the stack starts with arbitrary bytes; clearing this keeps XFile_Destroy from
    // freeing it. XFile_Alloc sets it only after the open.
    pFile->nAlloc = XFALSE;
    pFile->nFlags = 0;
    // Not 0, which is a valid descriptor.
    pFile->nFD = -1;
}

/* Opens a read-only object for the one-call path functions. */
static int XPath_OpenRead(xfile_t *pFile, const char *pPath) {
    // Null flags parse to 0, which is read-only. Without O_CREAT the mode has no effect on the
    // file and is merely recorded in nMode.
    return XFile_OpenM(pFile, pPath, NULL, S_IRUSR | S_IWUSR);
}

/* A directory listing's next raw entry other than "." and "..", or null. */
static struct dirent *XDir_NextEntry(DIR *pDirectory) {
    struct dirent *pEntry;
    while ((pEntry = readdir(pDirectory)) != NULL) {
        const char *pName = pEntry->d_name;
        // Only the two exact names are skipped: ".git" fails the test at its second character and
        // "..a" at its third, so both are returned. Short-circuiting keeps the test from reading
        // beyond the terminator.
        if (pName[0] == '.' && (pName[1] == '\0' || (pName[1] == '.' && pName[2] == '\0'))) continue;
        return pEntry;
    }
    return NULL;
}

/* Removes one entry of a tree: a directory (never a link to one) recursively, anything else with
 * unlink. */
static XSTATUS XDir_RemoveEntry(const char *pPath) {
    struct stat st;
    if (lstat(pPath, &st) != 0) return XSTDERR;
    // XDir_Remove calls back into this function for its own entries, so the recursion goes as deep
    // as the tree.
    if (S_ISDIR(st.st_mode)) return XDir_Remove(pPath);
    return unlink(pPath) == 0 ? XSTDOK : XSTDERR;
}

// Each letter ORs in its flag, so order and repeats do not matter: "cwt" and "twc" both give
// O_CREAT | O_RDWR | O_TRUNC. Write access comes only from w or x; the other letters leave the
// access mode read-only.
int XFile_ParseFlags(const char *pFlags) {
    if (pFlags == NULL) return 0;
    int nFlags = 0;
    // Letters after the tenth are not looked at.
    size_t nLen = strnlen(pFlags, 10);
    for (size_t i = 0; i < nLen; i++) {
        switch (pFlags[i]) {
            case 'a':
                nFlags |= O_APPEND;
                break;
            case 'c':
                nFlags |= O_CREAT;
                break;
            case 'e':
                nFlags |= O_EXCL;
                break;
            case 't':
                nFlags |= O_TRUNC;
                break;
            case 'w':
            case 'x':
                nFlags |= O_RDWR;
                break;
            default:
                break;
        }
    }
    return nFlags;
}

int XFile_Open(xfile_t *pFile, const char *pPath, const char *pFlags, const char *pPerms) {
    xmode_t nMode = 0;
    // Only the owner's read and write letters count, so the default "rw-r--r--" creates a file
    // with mode 0600, not 0644.
    XPath_PermToMode(pPerms != NULL ? pPerms : XPERM_DEFAULT, &nMode);
    return XFile_OpenM(pFile, pPath, pFlags, nMode);
}

int XFile_OpenM(xfile_t *pFile, const char *pPath, const char *pFlags, xmode_t nMode) {
    if (pFile == NULL || pPath == NULL) return XSTDERR;
    XFile_Reset(pFile);
    pFile->nFlags = XFile_ParseFlags(pFlags);
    pFile->nMode = nMode;

    int nFD;
    // A signal can interrupt an open that blocks, for example on a FIFO, so it is tried again
    // rather than reported as a failure.
    do {
        nFD = open(pPath, pFile->nFlags | O_CLOEXEC, (mode_t)nMode);
    } while (nFD < 0 && errno == EINTR);

    pFile->nFD = nFD;
    if (nFD < 0) pFile->nFlags = 0;
    return nFD;
}

int XFile_Reopen(xfile_t *pFile, const char *pPath, const char *pFlags, const char *pPerms) {
    if (pFile == NULL || pPath == NULL) return XSTDERR;
    /* The record may be XFile_Alloc's: opening resets it, but it must still be freed with it. */
    xbool_t nAlloc = pFile->nAlloc;
    // Has to come before the open, whose reset would overwrite the old descriptor and leak it. If
    // the new open fails, the record is therefore left closed, not on the old file.
    XFile_Close(pFile);
    int nFD = XFile_Open(pFile, pPath, pFlags, pPerms);
    pFile->nAlloc = nAlloc;
    return nFD;
}

xfile_t *XFile_Alloc(const char *pPath, const char *pFlags, const char *pPerms) {
    if (pPath == NULL) return NULL;
    xfile_t *pFile = (xfile_t *)malloc(sizeof(xfile_t));
    if (pFile == NULL) return NULL;
    if (XFile_Open(pFile, pPath, pFlags, pPerms) < 0) {
        // The cause of the failed open is kept across free, so the caller can still read it from
        // errno.
        int nErr = errno;
        free(pFile);
        errno = nErr;
        return NULL;
    }
    // Set after the open, because opening resets the record and would clear it.
    pFile->nAlloc = XTRUE;
    return pFile;
}

xbool_t XFile_IsOpen(xfile_t *pFile) {
    return (pFile != NULL && pFile->nFD >= 0) ? XTRUE : XFALSE;
}

// Leaves nAlloc, nSize and bEOF as they were; XFile_Destroy and XFile_Reopen rely on nAlloc. With
// nFD at -1, a second call closes nothing.
void XFile_Close(xfile_t *pFile) {
    if (pFile == NULL) return;
    // Not retried on EINTR like the other calls: Linux has released the descriptor by then, and a
    // second close could hit one that another thread has just been given.
    if (pFile->nFD >= 0) close(pFile->nFD);
    pFile->nFD = -1;
    pFile->nFlags = 0;
    pFile->nPosit = 0;
}

void XFile_Destroy(xfile_t *pFile) {
    if (pFile == NULL) return;
    XFile_Close(pFile);
    // Records from the stack or inside other structures have nAlloc false and are only closed.
    if (pFile->nAlloc) free(pFile);
}

void XFile_Free(xfile_t **ppFile) {
    if (ppFile == NULL) return;
    XFile_Destroy(*ppFile);
    *ppFile = NULL;
}

int64_t XFile_Seek(xfile_t *pFile, uint64_t nPosit, int nOffset) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    // The offset is unsigned but is cast to a signed type, so a negative one may be passed
    // converted: (uint64_t)-10 with SEEK_END lands ten bytes before the end.
    return (int64_t)lseek(pFile->nFD, (off_t)nPosit, nOffset);
}

int XFile_Write(xfile_t *pFile, const void *pBuff, size_t nSize) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    XASSERT(pBuff != NULL || nSize == 0, XSTDERR);
    // The count is returned as an int, so one call handles at most INT_MAX bytes. A short write is
    // possible in any case, which is why XPath_Write loops.
    if (nSize > INT_MAX) nSize = INT_MAX;
    ssize_t nDone;
    do {
        nDone = write(pFile->nFD, pBuff, nSize);
    } while (nDone < 0 && errno == EINTR);
    return (int)nDone;
}

int XFile_Read(xfile_t *pFile, void *pBuff, size_t nSize) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    XASSERT(pBuff != NULL || nSize == 0, XSTDERR);
    if (nSize > INT_MAX) nSize = INT_MAX;
    ssize_t nDone;
    do {
        nDone = read(pFile->nFD, pBuff, nSize);
    } while (nDone < 0 && errno == EINTR);
    // EAGAIN means that a non-blocking descriptor has no data yet, so more may follow and the end
    // is not recorded.
    if (nDone == 0 || (nDone < 0 && errno != EAGAIN)) pFile->bEOF = XTRUE;
    return (int)nDone;
}

int XFile_Print(xfile_t *pFile, const char *pFmt, ...) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    XASSERT(pFmt != NULL, XSTDERR);

    size_t nLength = 0;
    va_list args;
    va_start(args, pFmt);
    char *pText = xstracpyargs(pFmt, args, &nLength);
    va_end(args);
    if (pText == NULL) return XSTDERR;

    int nDone = XFile_Write(pFile, pText, nLength);
    free(pText);
    return nDone;
}

XSTATUS XFile_Sync(xfile_t *pFile) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    int nStatus;
    do {
        nStatus = fdatasync(pFile->nFD);
    } while (nStatus < 0 && errno == EINTR);
    return nStatus == 0 ? XSTDOK : XSTDERR;
}

XSTATUS XFile_StartWriteback(xfile_t *pFile, uint64_t nOffset, uint64_t nLength) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    // To sync_file_range a length of 0 means everything from nOffset to the end of the file.
    return sync_file_range(pFile->nFD, (off64_t)nOffset, (off64_t)nLength, SYNC_FILE_RANGE_WRITE) == 0
               ? XSTDOK
               : XSTDERR;
}

// The result has three values and callers must pick their test: XFile_LoadSize and XFile_Copy
// refuse an empty file with <= 0, while XPath_GetSize accepts it with >= 0.
XSTATUS XFile_GetStats(xfile_t *pFile) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    struct stat st;
    if (fstat(pFile->nFD, &st) != 0) return XSTDERR;
    // Replaces the mode given at open with the full mode, including the file type bits that
    // XFile_LoadSize tests.
    pFile->nMode = (xmode_t)st.st_mode;
    pFile->nSize = (size_t)st.st_size;
    pFile->nBlockSize = XFILE_BLOCK_SIZE;
    return pFile->nSize ? XSTDOK : XSTDNON;
}

uint8_t *XFile_Load(xfile_t *pFile, size_t *pSize) {
    return XFile_LoadSize(pFile, 0, pSize);
}

uint8_t *XFile_LoadSize(xfile_t *pFile, size_t nMaxSize, size_t *pSize) {
    // Set before any check, so the caller reads 0 whenever null is returned.
    if (pSize != NULL) *pSize = 0;
    XASSERT(XFile_IsOpen(pFile), NULL);
    // The order matters: XFile_GetStats fills nMode, and only then can S_ISREG tell a regular file
    // from a pipe or device, whose size says nothing about its content.
    if (XFile_GetStats(pFile) <= 0 || !S_ISREG(pFile->nMode)) return NULL;

    size_t nAmount = pFile->nSize;
    // A limit of 0 means no limit. For a file of 10000 bytes and a limit of 5000, nAmount is 5000
    // and the loop asks for 4096 and then 904 bytes.
    if (nMaxSize > 0 && nMaxSize < nAmount) nAmount = nMaxSize;

    // The extra byte holds the terminator; XPath_LoadBufferSize also counts it as capacity.
    uint8_t *pData = (uint8_t *)malloc(nAmount + 1);
    if (pData == NULL) return NULL;

    size_t nRead = 0;
    while (nRead < nAmount) {
        size_t nChunk = XSTD_MIN(nAmount - nRead, (size_t)XFILE_BLOCK_SIZE);
        int nGot = XFile_Read(pFile, pData + nRead, nChunk);
        // An error or a file that has shrunk since its size was taken ends the loop, and what was
        // read so far is still returned. *pSize is the count to trust, not nSize.
        if (nGot <= 0) break;
        nRead += (size_t)nGot;
    }

    if (nRead == 0) {
        free(pData);
        return NULL;
    }
    pData[nRead] = '\0';
    if (pSize != NULL) *pSize = nRead;
    return pData;
}

int64_t XFile_Copy(xfile_t *pIn, xfile_t *pOut) {
    XASSERT(XFile_IsOpen(pIn), XSTDERR);
    XASSERT(XFile_IsOpen(pOut), XSTDERR);
    if (XFile_GetStats(pIn) <= 0) return XSTDERR;

    uint8_t block[XFILE_BLOCK_SIZE];
    int64_t nTotal = 0;
    for (;;) {
        int nGot = XFile_Read(pIn, block, sizeof(block));
        // Only a failure before anything was copied gives -1. A later one ends the copy with the
        // bytes written so far, so a caller that needs a complete copy must compare the count with
        // the amount it expects.
        if (nGot < 0 && nTotal == 0) return XSTDERR;
        if (nGot <= 0) break;
        int nPut = XFile_Write(pOut, block, (size_t)nGot);
        if (nPut > 0) nTotal += nPut;
        // A short write stops the copy, since the next block would otherwise follow a gap in the
        // data.
        if (nPut != nGot) break;
    }
    return nTotal;
}

int XFile_GetLine(xfile_t *pFile, char *pLine, size_t nSize) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    XASSERT(pLine != NULL && nSize > 0, XSTDINV);

    size_t nCount = 0;
    // Keeps one byte for the terminator. With nSize 1 nothing is read and the result is 0, the
    // same as at the end of the file.
    while (nCount + 1 < nSize) {
        char c;
        // Reading single bytes leaves the descriptor just after the newline, so the next call or a
        // plain XFile_Read goes on with the following line. A last line without a newline is
        // returned with the bytes it has.
        if (XFile_Read(pFile, &c, 1) <= 0) break;
        pLine[nCount++] = c;
        if (c == '\n') break;
    }
    pLine[nCount] = '\0';
    return (int)nCount;
}

int XFile_GetLineCount(xfile_t *pFile) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    char line[XFILE_LINE_MAX];
    int nLines = 0;
    while (XFile_GetLine(pFile, line, sizeof(line)) > 0) nLines++;
    return nLines > 0 ? nLines : XSTDERR;
}

int XFile_ReadLine(xfile_t *pFile, char *pLine, size_t nSize, size_t nLineNum) {
    XASSERT(XFile_IsOpen(pFile), XSTDERR);
    XASSERT(pLine != NULL && nSize > 0, XSTDINV);
    pLine[0] = '\0';
    // Earlier lines pass through pLine and are overwritten: for nLineNum 3 two are read and
    // dropped, and the third is returned. Counting starts at the current position, and a line
    // longer than nSize - 1 uses up several numbers. For nLineNum 0 the loop does not run and the
    // result is -1.
    for (size_t i = 1; i <= nLineNum; i++) {
        int nLength = XFile_GetLine(pFile, pLine, nSize);
        if (nLength <= 0) return XSTDERR;
        if (i == nLineNum) return nLength;
    }
    return XSTDERR;
}

// The S_IS macros compare the whole type field of the mode, so at most one matches and the order
// of the tests is free.
char XPath_GetType(xmode_t nMode) {
    mode_t m = (mode_t)nMode;
    if (S_ISDIR(m)) return 'd';
    if (S_ISFIFO(m)) return 'p';
    if (S_ISCHR(m)) return 'c';
    if (S_ISBLK(m)) return 'b';
    if (S_ISREG(m)) return '-';
    if (S_ISLNK(m)) return 'l';
    if (S_ISSOCK(m)) return 's';
    return '?';
}

// The values are distinct bits, but one call returns exactly one of them. XF_EXEC is not among
// them; XFile_IsExec answers that from the permission bits.
xfile_type_t XFile_GetType(xmode_t nMode) {
    mode_t m = (mode_t)nMode;
    if (S_ISDIR(m)) return XF_DIRECTORY;
    if (S_ISFIFO(m)) return XF_PIPE;
    if (S_ISCHR(m)) return XF_CHAR_DEVICE;
    if (S_ISBLK(m)) return XF_BLOCK_DEVICE;
    if (S_ISREG(m)) return XF_REGULAR;
    if (S_ISLNK(m)) return XF_SYMLINK;
    if (S_ISSOCK(m)) return XF_SOCKET;
    return XF_UNKNOWN;
}

xbool_t XFile_IsExec(xmode_t nMode) {
    // One execute bit of owner, group or others is enough. Directories with search permission
    // therefore pass as well.
    return (nMode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? XTRUE : XFALSE;
}

// Gives the same letters as XPath_GetType, but from the enum. XF_UNKNOWN, XF_EXEC and combined
// values give '?'.
char XFile_GetTypeChar(xfile_type_t eType) {
    switch (eType) {
        case XF_BLOCK_DEVICE:
            return 'b';
        case XF_CHAR_DEVICE:
            return 'c';
        case XF_DIRECTORY:
            return 'd';
        case XF_REGULAR:
            return '-';
        case XF_SYMLINK:
            return 'l';
        case XF_SOCKET:
            return 's';
        case XF_PIPE:
            return 'p';
        default:
            break;
    }
    return '?';
}

XSTATUS XPath_PermToMode(const char *pPerm, xmode_t *pMode) {
    xmode_t nMode = 0;
    XSTATUS nStatus = XSTDERR;
    // Looking one character beyond the nine lets a longer string be noticed and refused without
    // measuring all of it.
    if (pPerm != NULL && strnlen(pPerm, XPERM_LEN + 1) == XPERM_LEN) {
        // Only the first two positions are read, so "rwxr-xr-x" gives 0600.
        if (pPerm[0] == 'r') nMode |= S_IRUSR;
        if (pPerm[1] == 'w') nMode |= S_IWUSR;
        nStatus = XSTDOK;
    }
    // Written on failure too, as 0, so the caller's variable is never left unset.
    if (pMode != NULL) *pMode = nMode;
    return nStatus;
}

size_t XPath_ModeToPerm(char *pOutput, size_t nSize, xmode_t nMode) {
    if (pOutput == NULL) return 0;
    if (nSize < XPERM_LEN + 1) {
        if (nSize > 0) pOutput[0] = '\0';
        return 0;
    }
    // A directory is shown as "rwx" whatever its bits are. A regular file with mode 0640 gives
    // "rw-------".
    xbool_t bDir = S_ISDIR((mode_t)nMode) ? XTRUE : XFALSE;
    pOutput[0] = (bDir || (nMode & S_IRUSR)) ? 'r' : '-';
    pOutput[1] = (bDir || (nMode & S_IWUSR)) ? 'w' : '-';
    pOutput[2] = (bDir || (nMode & S_IXUSR)) ? 'x' : '-';
    // Seven bytes: six dashes and the terminator.
    memcpy(pOutput + 3, "------", 7);
    return XPERM_LEN;
}

size_t XPath_ModeToChmod(char *pOutput, size_t nSize, xmode_t nMode) {
    int nOwner = 0;
    if (S_ISDIR((mode_t)nMode)) {
        nOwner = 7;
    } else {
        // The octal digit is the sum of the owner's bits: a regular file with mode 0644 has 4 + 2
        // and gives "600", one with 0755 gives "700".
        if (nMode & S_IRUSR) nOwner += 4;
        if (nMode & S_IWUSR) nOwner += 2;
        if (nMode & S_IXUSR) nOwner += 1;
    }
    size_t nLength = xstrncpyf(pOutput, nSize, "%d%d%d", nOwner, 0, 0);
    return nLength == (size_t)-1 ? 0 : nLength;
}

size_t XPath_GetPerm(char *pOutput, size_t nSize, const char *pPath) {
    struct stat st;
    // stat follows links, so a link shows the permissions of its target, and a dangling link gives
    // the dashes.
    if (pPath == NULL || stat(pPath, &st) != 0) {
        if (pOutput == NULL || nSize < XPERM_LEN + 1) {
            if (pOutput != NULL && nSize > 0) pOutput[0] = '\0';
            return 0;
        }
        memcpy(pOutput, "---------", XPERM_LEN + 1);
        return XPERM_LEN;
    }
    return XPath_ModeToPerm(pOutput, nSize, (xmode_t)st.st_mode);
}

XSTATUS XPath_SetPerm(const char *pPath, const char *pPerm) {
    // Longer strings are accepted here, unlike in XPath_PermToMode, because only the first two
    // characters are used.
    if (pPath == NULL || pPerm == NULL || strnlen(pPerm, XPERM_LEN) < XPERM_LEN) return XSTDERR;
    struct stat st;
    if (stat(pPath, &st) != 0) return XSTDERR;

    /* Only the owner's read and write bits are the string's to change; execute bits and the
     * group's and others' bits stay, or a directory would lose its search permission. */
    mode_t nMode = st.st_mode & 07777 & ~(mode_t)(S_IRUSR | S_IWUSR);
    // For a file with mode 0755, clearing the two bits leaves 0155; "r--------" then gives 0555
    // and "rw-------" gives 0755 again.
    if (pPerm[0] == 'r') nMode |= S_IRUSR;
    if (pPerm[1] == 'w') nMode |= S_IWUSR;
    return chmod(pPath, nMode) == 0 ? XSTDOK : XSTDERR;
}

xbool_t XPath_Exists(const char *pPath) {
    struct stat st;
    // The target of a link is examined, so a dangling link counts as not existing.
    return (xstrused(pPath) && stat(pPath, &st) == 0) ? XTRUE : XFALSE;
}

int64_t XPath_GetSize(const char *pPath) {
    xfile_t file;
    if (XPath_OpenRead(&file, pPath) < 0) return XSTDERR;
    int64_t nSize = XFile_GetStats(&file) >= 0 ? (int64_t)file.nSize : 0;
    XFile_Close(&file);
    return nSize;
}

int XPath_Read(const char *pPath, uint8_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL || nSize == 0) return XSTDERR;
    xfile_t file;
    if (XPath_OpenRead(&file, pPath) < 0) return XSTDERR;
    // The last byte is kept for the terminator.
    int nGot = XFile_Read(&file, pBuffer, nSize - 1);
    XFile_Close(&file);
    // A failed or empty read leaves an empty text. If the open fails, the buffer is not touched at
    // all.
    pBuffer[nGot > 0 ? nGot : 0] = '\0';
    return nGot;
}

uint8_t *XPath_Load(const char *pPath, size_t *pSize) {
    return XPath_LoadSize(pPath, 0, pSize);
}

uint8_t *XPath_LoadSize(const char *pPath, size_t nMaxSize, size_t *pSize) {
    // XFile_LoadSize does the same, but is not reached when the open fails.
    if (pSize != NULL) *pSize = 0;
    xfile_t file;
    if (XPath_OpenRead(&file, pPath) < 0) return NULL;
    uint8_t *pData = XFile_LoadSize(&file, nMaxSize, pSize);
    XFile_Close(&file);
    return pData;
}

size_t XPath_LoadBuffer(const char *pPath, xbyte_buffer_t *pBuffer) {
    return XPath_LoadBufferSize(pPath, pBuffer, 0);
}

size_t XPath_LoadBufferSize(const char *pPath, xbyte_buffer_t *pBuffer, size_t nMaxSize) {
    if (pBuffer == NULL) return 0;
    /* Empty before anything can fail, so the caller may clear it whatever the result. */
    XByteBuffer_Init(pBuffer, 0, 0);
    if (pPath == NULL) return 0;

    size_t nSize = 0;
    uint8_t *pData = XPath_LoadSize(pPath, nMaxSize, &nSize);
    if (pData == NULL) return 0;

    /* The loaded block has one terminating byte beyond the data: it becomes the buffer's capacity. */
    pBuffer->pData = pData;
    pBuffer->nSize = nSize + 1;
    pBuffer->nUsed = nSize;
    return nSize;
}

int XPath_Write(const char *pPath, const uint8_t *pData, size_t nSize, const char *pFlags) {
    if (pPath == NULL || pData == NULL || nSize == 0) return XSTDERR;
    if (nSize > INT_MAX) return 0;

    xfile_t file;
    // pFlags must contain w or x for the writes to succeed, and c if the file may be missing:
    // "cwt" replaces the content, "cwa" adds to it.
    if (XFile_OpenM(&file, pPath, pFlags, S_IRUSR | S_IWUSR) < 0) return XSTDERR;

    size_t nDone = 0;
    // Goes on after a short write: if 4096 of 10000 bytes were taken, the next call offers the
    // other 5904. An error later on gives the count so far, so success means a result equal to
    // nSize.
    while (nDone < nSize) {
        int nPut = XFile_Write(&file, pData + nDone, nSize - nDone);
        if (nPut <= 0) break;
        nDone += (size_t)nPut;
    }
    XFile_Close(&file);
    return (int)nDone;
}

int XPath_WriteBuffer(const char *pPath, xbyte_buffer_t *pBuffer, const char *pFlags) {
    if (pBuffer == NULL) return XSTDERR;
    // nUsed rather than nSize, so the spare terminating byte from XPath_LoadBuffer is not written
    // to the file.
    return XPath_Write(pPath, pBuffer->pData, pBuffer->nUsed, pFlags);
}

int64_t XPath_CopyFile(const char *pSrc, const char *pDst) {
    xfile_t in, out;
    // The source is opened first, so that a missing one does not create or truncate pDst.
    if (XPath_OpenRead(&in, pSrc) < 0) return XSTDERR;
    // A new target gets the default permissions; those of the source are not carried over.
    if (XFile_Open(&out, pDst, "cwt", NULL) < 0) {
        XFile_Close(&in);
        return XSTDERR;
    }
    int64_t nCopied = XFile_Copy(&in, &out);
    XFile_Close(&in);
    XFile_Close(&out);
    return nCopied;
}

int XPath_Parse(xpath_t *pPath, const char *pPathStr, xbool_t bStat) {
    XASSERT(pPath != NULL, XSTDINV);
    pPath->sPath[0] = '\0';
    pPath->sFile[0] = '\0';
    XASSERT(xstrused(pPathStr), XSTDERR);

    size_t nLength = strlen(pPathStr);
    // With bStat the disk is asked, so an existing directory such as "/var/log" goes whole into
    // sPath, as does any text ending in a slash, and sFile stays empty. Without bStat its last
    // part "log" is taken as the file.
    if ((bStat && XDir_Valid(pPathStr) > 0) || pPathStr[nLength - 1] == '/')
        return (int)xstrncpy(pPath->sPath, sizeof(pPath->sPath), pPathStr);

    /* Components are the non-empty runs between slashes; all but the last build the directory. */
    size_t nAvail = sizeof(pPath->sPath);
    const char *pLast = NULL;
    size_t nLastLen = 0;
    if (pPathStr[0] == '/') nAvail = xstrncatf(pPath->sPath, nAvail, "/");

    // Each component is held back until another follows, as only the last one is the file. For
    // "/usr//lib/a.so" sPath starts as "/", gets "usr/" when "lib" is found and "lib/" when "a.so"
    // is found; "a.so" is left for sFile. Repeated slashes vanish on the way.
    for (size_t i = 0; i < nLength;) {
        while (i < nLength && pPathStr[i] == '/') i++;
        size_t nStart = i;
        while (i < nLength && pPathStr[i] != '/') i++;
        if (i == nStart) break;
        // The component is a run inside pPathStr without its own terminator, so its length is
        // passed along.
        if (pLast != NULL) nAvail = xstrncatf(pPath->sPath, nAvail, "%.*s/", (int)nLastLen, pLast);
        pLast = pPathStr + nStart;
        nLastLen = i - nStart;
    }

    if (pLast == NULL) return (int)xstrncpy(pPath->sFile, sizeof(pPath->sFile), pPathStr);
    return (int)xstrncpys(pPath->sFile, sizeof(pPath->sFile), pLast, nLastLen);
}

XSTATUS XPath_EnsureDirectory(const char *pPath) {
    XASSERT(xstrused(pPath), XSTDERR);
    char sDir[XPATH_MAX];
    if (strnlen(pPath, sizeof(sDir)) >= sizeof(sDir)) {
        errno = ENAMETOOLONG;
        return XSTDNON;
    }
    xstrncpy(sDir, sizeof(sDir), pPath);

    // Everything before the last slash is the directory: "a/b/c.txt" leaves "a/b" to be created.
    char *pSlash = strrchr(sDir, '/');
    if (pSlash == NULL) return XSTDNON;
    /* A file right under the root: the root is there. */
    if (pSlash == sDir) return XSTDOK;
    *pSlash = '\0';
    // The umask narrows this mode: with 022 the new directories get 0755.
    return XDir_Create(sDir, S_IRWXU | S_IRWXG | S_IRWXO);
}

XSTATUS XPath_Remove(const char *pPath) {
    struct stat st;
    // lstat examines the link itself, so a dangling link can be removed too.
    if (!xstrused(pPath) || lstat(pPath, &st) != 0) return XSTDERR;
    if (S_ISDIR(st.st_mode)) return XDir_Remove(pPath);
    return unlink(pPath) == 0 ? XSTDOK : XSTDERR;
}

XSTATUS XDir_Sync(const char *pPath) {
    if (!xstrused(pPath)) {
        errno = EINVAL;
        return XSTDERR;
    }
    // O_DIRECTORY makes the open fail for anything but a directory. Read-only access is enough for
    // fsync.
    int nFD = open(pPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFD < 0) return XSTDERR;
    int nStatus;
    do {
        nStatus = fsync(nFD);
    } while (nStatus < 0 && errno == EINTR);
    // close may change errno, which has to report the result of fsync.
    const int nErr = errno;
    close(nFD);
    errno = nErr;
    return nStatus == 0 ? XSTDOK : XSTDERR;
}

XSTATUS XDir_Open(xdir_t *pDir, const char *pPath) {
    if (pDir == NULL) return XSTDERR;
    // Cleared before anything can fail, so XDir_Close on a record whose open failed does nothing
    // harmful.
    memset(pDir, 0, sizeof(xdir_t));
    // Only the pointer is kept, so the caller's text must outlive any use of this field.
    pDir->pPath = pPath;
    if (!xstrused(pPath)) {
        errno = EINVAL;
        return XSTDERR;
    }
    if (strnlen(pPath, XPATH_MAX - 2) >= XPATH_MAX - 2) {
        errno = ENAMETOOLONG;
        return XSTDERR;
    }

    pDir->pDirectory = opendir(pPath);
    if (pDir->pDirectory == NULL) return XSTDERR;

    /* Like a find-first call, the first entry is read at once and handed out by the first read. */
    pDir->nOpen = 1;
    pDir->entry = XDir_NextEntry(pDir->pDirectory);
    pDir->nFirstFile = pDir->entry != NULL ? 1 : 0;
    return XSTDOK;
}

XSTATUS XDir_Read(xdir_t *pDir, char *pFile, size_t nSize) {
    if (pDir == NULL || !pDir->nOpen || pDir->pDirectory == NULL) return XSTDERR;

    if (pDir->nFirstFile)
        pDir->nFirstFile = 0;
    else
        pDir->entry = XDir_NextEntry(pDir->pDirectory);

    if (pDir->entry == NULL) {
        pDir->pCurrEntry = NULL;
        return XSTDNON;
    }
    // Points into the entry owned by the listing handle; a caller that needs the name after
    // XDir_Close must have it copied through pFile.
    pDir->pCurrEntry = pDir->entry->d_name;
    if (pFile != NULL && nSize > 0) xstrncpy(pFile, nSize, pDir->pCurrEntry);
    return XSTDOK;
}

void XDir_Close(xdir_t *pDir) {
    if (pDir == NULL) return;
    if (pDir->nOpen && pDir->pDirectory != NULL) closedir(pDir->pDirectory);
    // Drops the pointers into the closed listing and makes a second close do nothing.
    memset(pDir, 0, sizeof(xdir_t));
}

XSTATUS XDir_Valid(const char *pPath) {
    struct stat st;
    if (!xstrused(pPath) || stat(pPath, &st) != 0) return XSTDERR;
    if (S_ISDIR(st.st_mode)) return XSTDOK;
    // stat succeeded and left no cause in errno, so one is set here. Since this result is 0 and a
    // failed stat gives -1, callers test for > 0.
    errno = ENOTDIR;
    return XSTDNON;
}

XSTATUS XDir_Make(const char *pPath, xmode_t nMode) {
    struct stat st;
    if (!xstrused(pPath)) return XSTDNON;
    // Whatever exists counts, even a regular file; making a directory below that file then fails
    // in mkdir.
    if (stat(pPath, &st) == 0) return XSTDOK;
    // EEXIST covers another process making the same directory between the stat and this call.
    if (mkdir(pPath, (mode_t)nMode) == 0 || errno == EEXIST) return XSTDOK;
    return XSTDNON;
}

XSTATUS XDir_Create(const char *pDir, xmode_t nMode) {
    if (XPath_Exists(pDir)) return XSTDOK;
    if (!xstrused(pDir)) return XSTDNON;

    char sPath[XPATH_MAX];
    /* A cut path would create some other directory than the one asked for. */
    if (strnlen(pDir, sizeof(sPath)) >= sizeof(sPath)) {
        errno = ENAMETOOLONG;
        return XSTDNON;
    }
    size_t nLength = xstrncpy(sPath, sizeof(sPath), pDir);
    // Without this, the loop would make the last directory and the final call would try it once
    // more.
    if (nLength > 1 && sPath[nLength - 1] == '/') sPath[--nLength] = '\0';

    // Starting at 1 keeps the leading slash of an absolute path from being cut to an empty text.
    // For "/a/b/c" the loop makes "/a" and "/a/b", and the final call makes "/a/b/c".
    for (size_t i = 1; i < nLength; i++) {
        if (sPath[i] != '/') continue;
        sPath[i] = '\0';
        // Parents get the same nMode, so it needs the owner's write and search bits, or an
        // ordinary user cannot make the next level inside.
        XSTATUS nMade = XDir_Make(sPath, nMode);
        sPath[i] = '/';
        if (nMade != XSTDOK) return XSTDNON;
    }
    return XDir_Make(sPath, nMode);
}

XSTATUS XDir_Remove(const char *pPath) {
    if (!xstrused(pPath)) {
        errno = EINVAL;
        return XSTDERR;
    }

    /* Given a link, remove the link: descending would empty whatever it points to. */
    struct stat st;
    if (lstat(pPath, &st) != 0) return XSTDERR;
    if (S_ISLNK(st.st_mode)) return unlink(pPath) == 0 ? XSTDOK : XSTDERR;

    // Each turn opens the listing anew, takes one entry, closes it and removes that entry. No
    // listing is read while its directory changes, and none stays open during the recursion, so
    // the depth of the tree does not use up descriptors.
    for (;;) {
        xdir_t dir;
        if (XDir_Open(&dir, pPath) < 0) return XSTDERR;
        // Linux names have at most 255 bytes, so with the terminator each one fits whole. A cut
        // name would point at another entry.
        char sEntry[XNAME_MAX];
        XSTATUS nHave = XDir_Read(&dir, sEntry, sizeof(sEntry));
        XDir_Close(&dir);
        if (nHave <= 0) break;

        // Two more bytes for the slash and the terminator: "/tmp/x" and "ab" need 6 + 2 + 2 = 10.
        size_t nNeed = strlen(pPath) + strlen(sEntry) + 2;
        if (nNeed > PATH_MAX) {
            errno = ENAMETOOLONG;
            return XSTDERR;
        }
        char *pChild = (char *)malloc(nNeed);
        if (pChild == NULL) {
            errno = ENOMEM;
            return XSTDERR;
        }
        xstrncpyf(pChild, nNeed, "%s/%s", pPath, sEntry);

        /* Stop at the first entry that will not go: taking it again would loop for ever. */
        XSTATUS nStatus = XDir_RemoveEntry(pChild);
        // Saved before free, so the caller gets the cause of the failed removal.
        int nErr = errno;
        free(pChild);
        if (nStatus != XSTDOK) {
            errno = nErr;
            return XSTDERR;
        }
    }
    // rmdir takes only an empty directory, so an entry added since the last listing makes this
    // fail rather than be lost.
    return rmdir(pPath) == 0 ? XSTDOK : XSTDERR;
}

XSTATUS xstat(const char *pPath, xstat_t *pStat) {
    if (pStat == NULL) return XSTDERR;
    memset(pStat, 0, sizeof(xstat_t));
    if (pPath == NULL) return XSTDERR;
    return stat(pPath, pStat) == 0 ? XSTDOK : XSTDERR;
}

// This and the wrappers below return the system call's own result, 0 for success, so they must not
// be compared with XSTDOK, which is 1.
int xchmod(const char *pPath, xmode_t nMode) {
    return chmod(pPath, (mode_t)nMode);
}
int xunlink(const char *pPath) {
    return unlink(pPath);
}
int xlink(const char *pOld, const char *pNew) {
    return link(pOld, pNew);
}
int xrename_noreplace(const char *pOld, const char *pNew) {
    // AT_FDCWD resolves relative paths against the working directory, as the other wrappers do.
    return renameat2(AT_FDCWD, pOld, AT_FDCWD, pNew, RENAME_NOREPLACE);
}
int xlstat(const char *pPath, xstat_t *pStat) {
    return lstat(pPath, pStat);
}
int xrmdir(const char *pPath) {
    return rmdir(pPath);
}
int xmkdir(const char *pPath, xmode_t nMode) {
    return mkdir(pPath, (mode_t)nMode);
}
int xclose(int nFD) {
    return close(nFD);
}

int xchown(const char *pPath, const char *pUser, const char *pGroup) {
    if (pPath == NULL) return XSTDERR;
    // chown leaves an id of -1 unchanged, which is how a null or empty name keeps the present
    // owner or group.
    uid_t nUid = (uid_t)-1;
    gid_t nGid = (gid_t)-1;
    // Shared by both lookups. The group lookup may overwrite the strings of the user record, so
    // the numeric id is taken out before it.
    char sBuffer[4096];

    if (xstrused(pUser)) {
        struct passwd pw, *pResult = NULL;
        // An unknown name is not an error to getpwnam_r: it returns 0 with a null result, so both
        // have to be checked.
        if (getpwnam_r(pUser, &pw, sBuffer, sizeof(sBuffer), &pResult) != 0 || pResult == NULL) {
            errno = ENOENT;
            return XSTDERR;
        }
        nUid = pw.pw_uid;
    }
    if (xstrused(pGroup)) {
        struct group gr, *pResult = NULL;
        if (getgrnam_r(pGroup, &gr, sBuffer, sizeof(sBuffer), &pResult) != 0 || pResult == NULL) {
            errno = ENOENT;
            return XSTDERR;
        }
        nGid = gr.gr_gid;
    }
    // Reached only when each given name was found, so an unknown group does not leave the user
    // already changed.
    return chown(pPath, nUid, nGid) == 0 ? 0 : XSTDERR;
}
