#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace corv_test {

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    /* FTW_DEPTH gives children before their directory; remove() takes files, links and empty dirs. */
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

bool RemoveTree(const std::string &path) {
    if (!PathExists(path)) return true;
    /* A directory made read-only by a test must still be emptied. */
    chmod(path.c_str(), 0700);
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *st, int type, struct FTW *) {
            if (type == FTW_D || type == FTW_DNR || type == FTW_DP) chmod(p, 0700);
            (void)st;
            return 0;
        },
        16, FTW_PHYS);
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return !PathExists(path);
}

bool PathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/corv-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp(" << tmpl << "): " << strerror(errno);
        return;
    }
    m_path = tmpl;
}

TempDir::~TempDir() {
    if (!m_path.empty()) RemoveTree(m_path);
}

std::string TempDir::join(const std::string &name) const {
    return m_path + "/" + name;
}

std::string TempDir::mkdir(const std::string &name) const {
    std::string full = join(name);
    for (size_t pos = m_path.size() + 1; pos <= full.size(); ++pos) {
        if (pos == full.size() || full[pos] == '/') ::mkdir(full.substr(0, pos).c_str(), 0755);
    }
    return full;
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) mkdir(name.substr(0, slash));
    std::string full = join(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << full;
    return full;
}

} // namespace corv_test
