/*
 * Creates scratch directories for tests and takes whole trees down again. The TempDir constructor
 * keeps a path once mkdtemp has made the directory, and the destructor passes a kept path to
 * RemoveTree. RemoveTree handles the root itself and leaves its contents to RemoveInside, which
 * recurses over directory descriptors. The members that create things build their paths with join,
 * and write calls mkdir first for a name that contains a slash.
 */
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corv_test {

/* Empties the directory open as dirFd, working relative to descriptors so that depth and path
 * length do not matter; links are removed, never followed. */
static void RemoveInside(int dirFd) {
    // On success the stream owns dirFd and closedir closes it; the explicit close is for the
    // failure path.
    DIR *dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    // Names are collected before anything is deleted, since readdir need not give a consistent
    // listing while entries disappear.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string &name : names) {
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) continue;
        fchmodat(dirfd(dir), name.c_str(), 0700, 0);
        int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) RemoveInside(child);
        // AT_REMOVEDIR needs an empty directory, so this comes after the recursion.
        unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR);
    }
    closedir(dir);
}

bool RemoveTree(const std::string &path) {
    if (!PathExists(path)) return true;
    if (unlink(path.c_str()) == 0) return true;
    /* A directory made read-only by a test must still be emptied. */
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) RemoveInside(fd);
    rmdir(path.c_str());
    // The steps above ignore their errors; what is left at the path decides the result.
    return !PathExists(path);
}

bool PathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string &path) {
    struct stat st;
    // The failure value has bits outside 07777, so it cannot equal a real mode.
    if (lstat(path.c_str(), &st) != 0) return (unsigned)(mode_t)-1;
    return st.st_mode & 07777;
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
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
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
    // Creates one level per slash: "a/b" makes <dir>/a, then <dir>/a/b at the end of the string. A
    // level that already exists makes ::mkdir fail, which is ignored.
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
