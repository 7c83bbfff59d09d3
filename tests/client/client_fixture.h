/*
 * Shared pieces of the client tests: a temporary configuration home (XDG_CONFIG_HOME, APPDATA
 * unset) and standard input fed from a string for the prompts.
 */
#ifndef CORV_TEST_CLIENT_FIXTURE_H
#define CORV_TEST_CLIENT_FIXTURE_H

#include "tempdir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corv_test {

/* Points the default configuration search at a fresh directory for the life of the object. */
class ConfigHome {
public:
    ConfigHome() {
        Save("APPDATA", m_appData, m_hadAppData);
        Save("XDG_CONFIG_HOME", m_xdg, m_hadXdg);
        unsetenv("APPDATA");
        setenv("XDG_CONFIG_HOME", m_dir.path().c_str(), 1);
    }
    ~ConfigHome() {
        Restore("APPDATA", m_appData, m_hadAppData);
        Restore("XDG_CONFIG_HOME", m_xdg, m_hadXdg);
    }
    const TempDir &dir() const { return m_dir; }
    std::string defaultConfig() const { return m_dir.join("corvalinth/client.json"); }

private:
    static void Save(const char *pName, std::string &value, bool &had) {
        const char *p = getenv(pName);
        had = p != nullptr;
        if (had) value = p;
    }
    static void Restore(const char *pName, const std::string &value, bool had) {
        if (had)
            setenv(pName, value.c_str(), 1);
        else
            unsetenv(pName);
    }
    TempDir m_dir;
    std::string m_appData, m_xdg;
    bool m_hadAppData = false, m_hadXdg = false;
};

/* Standard input (descriptor 0) reads the given text, then its end, for the life of the object. */
class StdinText {
public:
    explicit StdinText(const std::string &text) {
        int fds[2];
        if (pipe(fds) != 0) abort();
        /* The text is small: it fits the pipe, so writing before anyone reads cannot block. */
        if (write(fds[1], text.data(), text.size()) != (ssize_t)text.size()) abort();
        close(fds[1]);
        m_saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
    }
    ~StdinText() {
        dup2(m_saved, 0);
        close(m_saved);
    }

private:
    int m_saved = -1;
};

/* argv for getopt: owns the strings. */
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : m_args(args) {
        for (std::string &s : m_args) m_ptrs.push_back(s.data());
        m_ptrs.push_back(nullptr);
    }
    int argc() const { return (int)m_args.size(); }
    char **argv() { return m_ptrs.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char *> m_ptrs;
};

} // namespace corv_test

#endif /* CORV_TEST_CLIENT_FIXTURE_H */
