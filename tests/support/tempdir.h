/*
 * Private temporary directories for tests that touch the file system. Each TempDir is a fresh
 * directory made with mkdtemp and removed with everything in it when the object goes away; the
 * removal never follows a symbolic link, so a link to an outside directory cannot take it along.
 */
#ifndef CORV_TEST_TEMPDIR_H
#define CORV_TEST_TEMPDIR_H

#include <cstddef>
#include <string>

namespace corv_test {

class TempDir {
public:
    /* Makes the directory under $TMPDIR (or /tmp); the test fails at once when that is impossible. */
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    /* The path of a name inside the directory ("a/b" gives <dir>/a/b). */
    std::string join(const std::string &name) const;

    /* Writes (replacing) a file inside the directory, making its parent directories; returns its path. */
    std::string write(const std::string &name, const std::string &content) const;
    /* Makes a directory (with parents) inside the directory; returns its path. */
    std::string mkdir(const std::string &name) const;

private:
    std::string m_path;
};

/* Whole content of a file; an empty string when it cannot be read. */
std::string ReadFile(const std::string &path);
/* True when something (a link included, without following it) exists at the path. */
bool PathExists(const std::string &path);
/* The permission bits (07777) of what is at the path, without following a link; (mode_t)-1 when
 * nothing is there. */
unsigned ModeOf(const std::string &path);
/* Removes a tree without following symbolic links; true when nothing is left. */
bool RemoveTree(const std::string &path);

} // namespace corv_test

#endif /* CORV_TEST_TEMPDIR_H */
