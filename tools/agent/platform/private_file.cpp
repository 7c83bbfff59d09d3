/*
 * Reads whole files and replaces files so that a reader finds either the old content or the new. A
 * write makes missing parent directories, fills a temporary file beside the target, syncs it and
 * renames it over the target; if a step up to the rename fails, the temporary file is removed.
 * Results are errno values, so errno is saved before a later call can overwrite it.
 */
#include "private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace corvagent {

namespace {

// "a/b.json" gives "a", "b.json" gives "." and "/b.json" gives "/".
std::string ParentDir(const std::string &sPath) {
    const size_t nSlash = sPath.find_last_of('/');
    if (nSlash == std::string::npos) return ".";
    if (nSlash == 0) return "/";
    return sPath.substr(0, nSlash);
}

int MakeDirs(const std::string &sDir) {
    struct stat st;
    if (::stat(sDir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    const std::string sParent = ParentDir(sDir);
    // "/" and "." are their own parents, which ends the recursion.
    if (sParent != sDir) {
        if (int nError = MakeDirs(sParent)) return nError;
    }
    // EEXIST is accepted because another process may have made the directory since the stat.
    if (::mkdir(sDir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

int WriteAll(int nFd, const std::string &sContent) {
    size_t nDone = 0;
    while (nDone < sContent.size()) {
        const ssize_t n = ::write(nFd, sContent.data() + nDone, sContent.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes becomes EIO, as retrying it could loop forever.
        if (n <= 0) return n < 0 ? errno : EIO;
        nDone += (size_t)n;
    }
    return 0;
}

} // namespace

int ReadWholeFile(const std::string &sPath, std::string &sContent) {
    const int nFd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return errno;
    sContent.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(nFd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int nError = errno;
            ::close(nFd);
            return nError;
        }
        if (n == 0) break;
        sContent.append(buf, (size_t)n);
    }
    ::close(nFd);
    return 0;
}

int WritePrivateFileAtomic(const std::string &sPath, const std::string &sContent) {
    const std::string sDir = ParentDir(sPath);
    if (int nError = MakeDirs(sDir)) return nError;

    /* mkstemp creates the file 0600 and exclusively: the secret is never readable by others, not
     * even for the moment before the rename. */
    std::string sTemp = sPath + ".tmp.XXXXXX";
    const int nFd = ::mkostemp(sTemp.data(), O_CLOEXEC);
    if (nFd < 0) return errno;
    int nError = WriteAll(nFd, sContent);
    if (!nError && ::fchmod(nFd, 0600) != 0) nError = errno;
    if (!nError && ::fsync(nFd) != 0) nError = errno;
    // close can report a late write error, but it must not hide an earlier one.
    if (::close(nFd) != 0 && !nError) nError = errno;
    if (!nError && ::rename(sTemp.c_str(), sPath.c_str()) != 0) nError = errno;
    if (nError) {
        ::unlink(sTemp.c_str());
        return nError;
    }
    /* The rename itself must survive a power cut too. */
    const int nDirFd = ::open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The target is already replaced here, so a directory that cannot be opened is not reported as
    // a failed write.
    if (nDirFd >= 0) {
        ::fsync(nDirFd);
        ::close(nDirFd);
    }
    return 0;
}

} // namespace corvagent
