/*
 * Files, paths and directories: a file object over a descriptor with block reads, whole-file
 * loading and byte-wise line reading; one-call path functions; permission strings; directory
 * listing, creation with parents and recursive removal. Paths are narrow (UTF-8) and use "/".
 *
 * Text mode: this platform has none. Opening without any flag letter gives a read-only
 * descriptor that reads the bytes as they are (no CR LF folding, no Ctrl-Z end); every other
 * flag string gives the same descriptor kind, so "text" and "binary" only differ in access.
 * Descriptors are opened close-on-exec so that no child program inherits them.
 */
#ifndef NUVREK_XFS_H
#define NUVREK_XFS_H

#include "xstd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "data/buf.h"

#define XFILE_BLOCK_SIZE 4096
#define XPATH_MAX 2048
#define XNAME_MAX 256
#define XPERM_LEN 9
#define XPERM_DEFAULT "rw-r--r--"

typedef int xmode_t;
typedef struct stat xstat_t;

typedef struct XFile {
    uint64_t nPosit;   /* 0 after open and close; reads and writes do not move it */
    xmode_t nMode;     /* permission mode given at open; after XFile_GetStats, the file's mode bits */
    size_t nBlockSize; /* read block size, always 4096 */
    size_t nSize;      /* file size, filled by XFile_GetStats */
    xbool_t bEOF;      /* a read returned 0 or failed with an error other than EAGAIN */
    xbool_t nAlloc;    /* made by XFile_Alloc and freed with it */
    int nFlags;        /* open flags in use, 0 when closed */
    int nFD;           /* descriptor, -1 when closed */
} xfile_t;

typedef enum {
    XF_UNKNOWN = 0,
    XF_BLOCK_DEVICE = 1,
    XF_CHAR_DEVICE = 2,
    XF_DIRECTORY = 4,
    XF_REGULAR = 8,
    XF_SYMLINK = 16,
    XF_SOCKET = 32,
    XF_PIPE = 64,
    XF_EXEC = 128
} xfile_type_t;

typedef struct XDir {
    const char *pPath;      /* the path given, not copied */
    const char *pCurrEntry; /* name of the entry last returned (valid until the next read or close) */
    struct dirent *entry;   /* the current entry */
    DIR *pDirectory;        /* the listing handle */
    uint8_t nFirstFile;     /* the entry read when opening has not been returned yet */
    uint8_t nOpen;
} xdir_t;

typedef struct XPath {
    char sPath[XPATH_MAX]; /* directory part, ending in "/" */
    char sFile[XNAME_MAX]; /* last component */
} xpath_t;

/* Open flags and permissions. */

/* Letters a (append), c (create), e (exclusive), t (truncate), w and x (read and write) to open
 * flags; other letters add nothing; null, empty or no listed letter gives read-only (0). */
int XFile_ParseFlags(const char *pFlags);

/* File object. Unless said otherwise a null or closed record prints the argument-check line and
 * gives -1. */

/* Resets the record and opens; pPerms ("rw-r--r--" form, null for the default) gives the owner's
 * read and write bits of a created file. Returns the descriptor or -1 (null record or path: no line). */
int XFile_Open(xfile_t *pFile, const char *pPath, const char *pFlags, const char *pPerms);
int XFile_OpenM(xfile_t *pFile, const char *pPath, const char *pFlags, xmode_t nMode);
/* Closes the current descriptor and opens again like XFile_Open. */
int XFile_Reopen(xfile_t *pFile, const char *pPath, const char *pFlags, const char *pPerms);
/* Heap record opened like XFile_Open; null for a null path or a failed open. */
xfile_t *XFile_Alloc(const char *pPath, const char *pFlags, const char *pPerms);
xbool_t XFile_IsOpen(xfile_t *pFile);
void XFile_Close(xfile_t *pFile);
/* Closes; frees the record when XFile_Alloc made it. */
void XFile_Destroy(xfile_t *pFile);
void XFile_Free(xfile_t **ppFile);
/* Moves the descriptor from nOffset (SEEK_SET, SEEK_CUR, SEEK_END); returns the new position. */
int64_t XFile_Seek(xfile_t *pFile, uint64_t nPosit, int nOffset);
/* One write; the count written or -1. */
int XFile_Write(xfile_t *pFile, const void *pBuff, size_t nSize);
/* One read; the count, 0 at the end, -1 on failure. */
int XFile_Read(xfile_t *pFile, void *pBuff, size_t nSize);
/* Formats into a heap text and writes it once; the count written or -1. */
int XFile_Print(xfile_t *pFile, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* Writes the file's data, and the size needed to read it back, through to the device
 * (fdatasync(2)); 1, or -1 with errno set. */
XSTATUS XFile_Sync(xfile_t *pFile);
/* Starts writing nLength bytes from nOffset through to the device and returns without waiting for
 * them (sync_file_range(2) with SYNC_FILE_RANGE_WRITE), so that a later XFile_Sync has only the
 * rest to wait for. A hint: 1, or -1 with errno set where the file system has no such call;
 * nothing is lost either way. */
XSTATUS XFile_StartWriteback(xfile_t *pFile, uint64_t nOffset, uint64_t nLength);
/* Fills nMode, nSize and nBlockSize; 1 for a non-empty file, 0 for an empty one, -1 on failure. */
XSTATUS XFile_GetStats(xfile_t *pFile);
/* Loads a non-empty regular file whole (at most nMaxSize bytes when that is not 0) into a new heap
 * block terminated after the bytes read; null when nothing was read. The caller frees it. */
uint8_t *XFile_Load(xfile_t *pFile, size_t *pSize);
uint8_t *XFile_LoadSize(xfile_t *pFile, size_t nMaxSize, size_t *pSize);
/* Copies from the current position in 4096-byte blocks; the bytes copied, -1 for an empty or
 * unreadable source or a closed target. */
int64_t XFile_Copy(xfile_t *pIn, xfile_t *pOut);
/* Reads byte by byte up to and including "\n", or nSize - 1 bytes; always terminates. The count,
 * 0 at the end; -2 for a null or zero-size line buffer. */
int XFile_GetLine(xfile_t *pFile, char *pLine, size_t nSize);
/* Lines from the current position to the end (a line over 2047 bytes counts as several); -1 when
 * there is nothing to read. */
int XFile_GetLineCount(xfile_t *pFile);
/* Reads on until line nLineNum (from 1) is in pLine; its length, or -1 when the file ends first. */
int XFile_ReadLine(xfile_t *pFile, char *pLine, size_t nSize, size_t nLineNum);

/* Types and permissions. */
char XPath_GetType(xmode_t nMode); /* d p c b - l s, '?' otherwise */
xfile_type_t XFile_GetType(xmode_t nMode);
xbool_t XFile_IsExec(xmode_t nMode);
char XFile_GetTypeChar(xfile_type_t eType);
/* Owner read and write bits from a 9-character string (1); otherwise mode 0 and -1. */
XSTATUS XPath_PermToMode(const char *pPerm, xmode_t *pMode);
/* The owner's r, w and x (all three for a directory) and "------"; 9, or 0 and an empty text when
 * the output is under 10 bytes. */
size_t XPath_ModeToPerm(char *pOutput, size_t nSize, xmode_t nMode);
/* "%d00" of the owner's digit (7 for a directory); the length. */
size_t XPath_ModeToChmod(char *pOutput, size_t nSize, xmode_t nMode);
/* XPath_ModeToPerm of the path's mode; nine dashes when it cannot be examined. */
size_t XPath_GetPerm(char *pOutput, size_t nSize, const char *pPath);
/* Sets the owner's read and write permission from a 9-character string, leaving every other
 * permission bit as it was; 1, or -1 on failure or a shorter string. */
XSTATUS XPath_SetPerm(const char *pPath, const char *pPerm);

/* Path functions: each opens its own read-only file object and closes it. */
xbool_t XPath_Exists(const char *pPath);
/* The size; -1 when the file cannot be opened, 0 when its status cannot be read. */
int64_t XPath_GetSize(const char *pPath);
/* One read of at most nSize - 1 bytes, terminated; the count or -1. */
int XPath_Read(const char *pPath, uint8_t *pBuffer, size_t nSize);
uint8_t *XPath_Load(const char *pPath, size_t *pSize);
uint8_t *XPath_LoadSize(const char *pPath, size_t nMaxSize, size_t *pSize);
/* Initialises the buffer empty and hands it a loaded non-empty regular file (used = bytes read,
 * capacity one more, terminated); the bytes read, 0 for a null argument or a missing, empty or
 * irregular file. */
size_t XPath_LoadBuffer(const char *pPath, xbyte_buffer_t *pBuffer);
size_t XPath_LoadBufferSize(const char *pPath, xbyte_buffer_t *pBuffer, size_t nMaxSize);
/* Opens with pFlags (a created file is owner read and write) and writes until all is written or a
 * write gives nothing; the bytes written; -1 for null data or path or size 0; a size of 2 GiB or
 * more is refused with 0 before anything is opened. */
int XPath_Write(const char *pPath, const uint8_t *pData, size_t nSize, const char *pFlags);
int XPath_WriteBuffer(const char *pPath, xbyte_buffer_t *pBuffer, const char *pFlags);
/* Copies a file to pDst (created or truncated); the bytes copied, -1 when either cannot be opened. */
int64_t XPath_CopyFile(const char *pSrc, const char *pDst);
/* Splits a path into its directory part (ending in "/") and last component; the length of the part
 * that received the last piece. Null record -2, empty text -1 (each with the check line). */
int XPath_Parse(xpath_t *pPath, const char *pPathStr, xbool_t bStat);
/* Creates the directory part of a file path with its parents; 1, 0 when there is no "/" or
 * creation fails, -1 (with the check line) for an empty path. */
XSTATUS XPath_EnsureDirectory(const char *pPath);
/* Removes a file, a symbolic link (never what it points to) or a directory with everything in
 * it; -1 when the path cannot be examined or something cannot be removed. */
XSTATUS XPath_Remove(const char *pPath);

/* Directories. */
/* Makes the names created in or removed from a directory durable (fsync(2) of the directory
 * itself); 1, or -1 with errno set. */
XSTATUS XDir_Sync(const char *pPath);
XSTATUS XDir_Open(xdir_t *pDir, const char *pPath);
/* Next entry other than "." and ".."; its name goes into pFile when given. 1, 0 at the end, -1
 * when not open. */
XSTATUS XDir_Read(xdir_t *pDir, char *pFile, size_t nSize);
void XDir_Close(xdir_t *pDir);
/* 1 for a directory; 0 with errno ENOTDIR for another kind; -1 when it cannot be examined. */
XSTATUS XDir_Valid(const char *pPath);
/* 1 when the path exists or one directory was made (EEXIST counts as made), else 0. */
XSTATUS XDir_Make(const char *pPath, xmode_t nMode);
/* Creates the directory with its parents, each with nMode (less the umask); 1 or 0. */
XSTATUS XDir_Create(const char *pDir, xmode_t nMode);
/* Removes a directory tree. Symbolic links inside it are removed themselves, never followed; a
 * path that is itself a link loses only the link. Stops at the first entry that cannot be removed
 * and returns -1 with errno holding that cause; 1 when everything is gone. */
XSTATUS XDir_Remove(const char *pPath);

/* Thin wrappers over the system calls. */
XSTATUS xstat(const char *pPath, xstat_t *pStat); /* clears the record; 1 or -1 */
int xchmod(const char *pPath, xmode_t nMode);
int xunlink(const char *pPath);
/* A second name for an existing file (link(2)): never replaces what is at pNew; 0 or -1. */
int xlink(const char *pOld, const char *pNew);
/* Moves pOld to the name pNew only while nothing is there (renameat2(2) with RENAME_NOREPLACE),
 * where the file system gives no second names; 0 or -1: EEXIST when something is at pNew, EINVAL
 * or ENOSYS where the file system or the kernel cannot rename without replacing. */
int xrename_noreplace(const char *pOld, const char *pNew);
/* The entry itself, a symbolic link not followed (lstat(2)); 0 or -1. */
int xlstat(const char *pPath, xstat_t *pStat);
int xrmdir(const char *pPath);
int xmkdir(const char *pPath, xmode_t nMode);
int xclose(int nFD);
/* Gives the path to a user and a group by name (either may be null to keep it); 0 or -1. */
int xchown(const char *pPath, const char *pUser, const char *pGroup);

#endif /* NUVREK_XFS_H */
