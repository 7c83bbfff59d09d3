/*
 * Private files over mkdir/chmod, open(O_CREAT | O_EXCL | O_NOFOLLOW), fsync and rename.
 */
#include "sys/xpriv.h"

#include <cerrno>
#include <fcntl.h>
#include <libgen.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/str.h"

XSTATUS XPriv_MakeDir(const char *pPath) {
    if (!xstrused(pPath)) return XSTDERR;
    // EEXIST is given for any object of that name, a plain file included, so 0 does not promise a
    // folder; XPriv_MakeConfigBase checks that with stat.
    if (mkdir(pPath, 0700) != 0) return errno == EEXIST ? XSTDNON : XSTDERR;
    /* The umask may have taken bits away; the mode must be exactly the owner's. */
    if (chmod(pPath, 0700) != 0) {
        // rmdir may overwrite errno, and the caller is to see why chmod failed.
        int nErr = errno;
        rmdir(pPath);
        errno = nErr;
        return XSTDERR;
    }
    return XSTDOK;
}

size_t XPriv_GetConfigBase(char *pPath, size_t nSize) {
    if (pPath == NULL || nSize == 0) return 0;
    pPath[0] = '\0';
    const char *pXdg = getenv("XDG_CONFIG_HOME");
    if (xstrused(pXdg)) return xstrncpy(pPath, nSize, pXdg);
    const char *pHome = getenv("HOME");
    if (!xstrused(pHome)) return 0;
    return xstrncpyf(pPath, nSize, "%s/.config", pHome);
}

XSTATUS XPriv_MakeConfigBase(void) {
    char sBase[4096];
    /* A cut name would make some other folder. */
    size_t nLength = XPriv_GetConfigBase(sBase, sizeof(sBase));
    // sBase holds 4095 characters and the terminator, so a length of 4095 may be a cut name and is
    // refused; 4094 is the longest accepted.
    if (nLength == 0 || nLength + 1 >= sizeof(sBase)) {
        errno = ENOENT;
        return XSTDERR;
    }
    struct stat st;
    if (stat(sBase, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return XSTDNON;
        errno = ENOTDIR;
        return XSTDERR;
    }
    XSTATUS nStatus = XPriv_MakeDir(sBase);
    if (nStatus != XSTDNON) return nStatus;
    /* Made meanwhile by someone else: it exists, which is all that was asked, if as a folder. */
    if (stat(sBase, &st) == 0 && S_ISDIR(st.st_mode)) return XSTDNON;
    errno = ENOTDIR;
    return XSTDERR;
}

XSTATUS XPriv_CreateFile(const char *pPath, int *pFD) {
    if (!xstrused(pPath) || pFD == NULL) return XSTDERR;
    *pFD = -1;
    int nFD = open(pPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nFD < 0) return errno == EEXIST ? XSTDNON : XSTDERR;
    // The umask can clear bits of the mode given to open, so it is set again through the
    // descriptor. On failure the name is removed, or the next attempt would end in EEXIST.
    if (fchmod(nFD, 0600) != 0) {
        int nErr = errno;
        close(nFD);
        unlink(pPath);
        errno = nErr;
        return XSTDERR;
    }
    *pFD = nFD;
    return XSTDOK;
}

XSTATUS XPriv_WriteAll(int nFD, const uint8_t *pData, size_t nLength) {
    size_t nDone = 0;
    while (nDone < nLength) {
        // write may take only part: of 10 bytes with 4 written, the next call starts at offset 4
        // and asks for 6. A length of 0 makes no call and succeeds.
        ssize_t nWritten = write(nFD, pData + nDone, nLength - nDone);
        if (nWritten < 0 && errno == EINTR) continue;
        if (nWritten <= 0) {
            if (nWritten == 0) errno = EIO;
            return XSTDERR;
        }
        nDone += (size_t)nWritten;
    }
    return XSTDOK;
}

XSTATUS XPriv_Sync(int nFD) {
    return fsync(nFD) == 0 ? XSTDOK : XSTDERR;
}

XSTATUS XPriv_Close(int nFD) {
    return close(nFD) == 0 ? XSTDOK : XSTDERR;
}

XSTATUS XPriv_Replace(const char *pFrom, const char *pTo) {
    if (!xstrused(pFrom) || !xstrused(pTo)) return XSTDERR;
    // Only the name moves here: XPriv_Sync must have flushed the file before, or a crash can leave
    // the new name with incomplete contents.
    if (rename(pFrom, pTo) != 0) return XSTDERR;

    /* Write-through: the new name must survive a crash, not only the file's bytes. */
    char sDir[4096];
    // dirname may write into its argument, so it works on a copy of pTo.
    xstrncpy(sDir, sizeof(sDir), pTo);
    int nDir = open(dirname(sDir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDir >= 0) {
        fsync(nDir);
        close(nDir);
    }
    return XSTDOK;
}

XSTATUS XPriv_Remove(const char *pPath) {
    return (xstrused(pPath) && unlink(pPath) == 0) ? XSTDOK : XSTDERR;
}

xbool_t XPriv_IsLink(const char *pPath) {
    struct stat st;
    return (xstrused(pPath) && lstat(pPath, &st) == 0 && S_ISLNK(st.st_mode)) ? XTRUE : XFALSE;
}

size_t XPriv_GetUserName(char *pName, size_t nSize) {
    if (pName == NULL || nSize == 0) return 0;
    pName[0] = '\0';
    struct passwd pw, *pResult = NULL;
    char sBuffer[4096];
    // The strings of pw lie in sBuffer, so the name is copied out before returning. A user without
    // an entry gives result 0 with pResult NULL, hence both tests.
    if (getpwuid_r(getuid(), &pw, sBuffer, sizeof(sBuffer), &pResult) != 0 || pResult == NULL) return 0;
    if (!xstrused(pw.pw_name)) return 0;
    return xstrncpy(pName, nSize, pw.pw_name);
}
