/*
 * Private files and directories: objects only their owner (and the system's administrators, who
 * can read everything anyway) may open. On this platform that is a directory of mode 0700 and a
 * file of mode 0600, both set explicitly so that the process umask cannot widen or narrow them;
 * the file is created exclusively (never an existing name, never through a symbolic link) and put
 * in place by rename, which replaces the target in one step. Failures keep errno for the caller's
 * message.
 */
#ifndef NUVREK_XPRIV_H
#define NUVREK_XPRIV_H

#include "xstd.h"

/* Makes one directory level with mode 0700. 1 made, 0 it exists already, -1 failure (a missing
 * parent included). */
XSTATUS XPriv_MakeDir(const char *pPath);
/* The per-user configuration base folder: $XDG_CONFIG_HOME, else $HOME/.config, bounded to nSize;
 * its length, 0 when neither is known. */
size_t XPriv_GetConfigBase(char *pPath, size_t nSize);
/* Makes the configuration base folder with mode 0700 when it is missing, as the folder other
 * platforms always have: only that folder, never its parents. 1 made, 0 it exists already, -1
 * failure (no base known, a missing parent, or a name that is no directory). */
XSTATUS XPriv_MakeConfigBase(void);
/* Creates a new file of mode 0600 for writing only. 1 with the descriptor in *pFD, 0 when the name
 * exists (a symbolic link or a dangling one included), -1 on any other failure. */
XSTATUS XPriv_CreateFile(const char *pPath, int *pFD);
/* Writes every byte, repeating on the rest; a failed write or one that writes nothing gives -1. */
XSTATUS XPriv_WriteAll(int nFD, const uint8_t *pData, size_t nLength);
/* Flushes the file's data to the disk; 1 or -1. */
XSTATUS XPriv_Sync(int nFD);
/* Closes a descriptor from XPriv_CreateFile; 1 or -1 (a delayed write error shows here). */
XSTATUS XPriv_Close(int nFD);
/* Moves pFrom over pTo in one step (a symbolic link at pTo is replaced, never followed) and flushes
 * the directory entry to the disk; 1 or -1. */
XSTATUS XPriv_Replace(const char *pFrom, const char *pTo);
/* Removes a file name; 1 or -1. */
XSTATUS XPriv_Remove(const char *pPath);
/* True when the path itself is a symbolic link, whether or not it points anywhere. */
xbool_t XPriv_IsLink(const char *pPath);
/* The account name of the process's user, bounded to nSize; its length, 0 when unknown. */
size_t XPriv_GetUserName(char *pName, size_t nSize);

#endif /* NUVREK_XPRIV_H */
