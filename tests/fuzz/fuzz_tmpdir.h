/* A scratch directory for a fuzz target, under $TMPDIR (or /tmp), removed with everything in it when
 * the process ends normally: a fuzzing session runs for minutes and a replay on every test run, and
 * neither may leave directories behind. A crash leaves the directory for the one who looks into it. */
#ifndef CORV_FUZZ_TMPDIR_H
#define CORV_FUZZ_TMPDIR_H

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

#include <string>

namespace corv_fuzz {

inline std::string &TempDirPath() {
    static std::string path;
    return path;
}

inline int RemoveEntry(const char *pPath, const struct stat *, int, struct FTW *) {
    return remove(pPath);
}

inline void RemoveTempDir() {
    const std::string &path = TempDirPath();
    if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

/* Makes <tmp>/corv-fuzz-<name>-XXXXXX once and returns its path; aborts when it cannot. */
inline const char *MakeTempDir(const char *pName) {
    std::string &path = TempDirPath();
    if (!path.empty()) return path.c_str();
    const char *pTmp = getenv("TMPDIR");
    std::string pattern =
        std::string(pTmp != NULL && pTmp[0] ? pTmp : "/tmp") + "/corv-fuzz-" + pName + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == NULL) abort();
    path = pattern;
    atexit(RemoveTempDir);
    return path.c_str();
}

} // namespace corv_fuzz

#endif /* CORV_FUZZ_TMPDIR_H */
