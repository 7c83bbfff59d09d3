/* The old random-method hook is the one way to make OpenSSL draw known bytes. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common.h"

#include "child.h"
#include "envvar.h"
#include "logcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using corv_test::EnvVar;
using corv_test::ReadFile;
using corv_test::TempDir;

using corv_test::ModeOf;

namespace {

// Lists hidden entries too, so a leftover temporary file is seen. A directory that cannot be
// opened gives an empty list. The order is that of readdir, which does not matter to callers
// expecting a single name.
std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == NULL) return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// The content must not be empty, because the function under test refuses a length of 0.
bool Write(const std::string &path, const std::string &content) {
    return Corvalinth_WritePrivateFile(path.c_str(), (const uint8_t *)content.data(), content.size());
}

// The mask belongs to the whole process, so it has to be put back even when an assertion leaves
// the test early; umask returns the old value while setting the new one.
class Umask {
public:
    explicit Umask(mode_t m) : m_old(umask(m)) {}
    ~Umask() { umask(m_old); }

private:
    mode_t m_old;
};

/* Replaces OpenSSL's random bytes: every draw gives the bytes of the current round, the round
 * counting up from 0, so temporary names are known in advance. */
int g_nRound = 0;
// Fills the whole buffer with the round number, whatever its size: the first draw is all 00, the
// second all 01. Returning 1 is success for OpenSSL.
int FixedBytes(unsigned char *pBuf, int nNum) {
    memset(pBuf, g_nRound++, (size_t)nNum);
    return 1;
}
int FixedStatus() {
    return 1;
}

// OpenSSL is given a pointer to the table inside this object, so the object must stay in place
// until the destructor restores the default method. The constructor restarts the rounds at 0, and
// each new instance therefore repeats the same names. While it lives, all random bytes OpenSSL
// draws in the process are predictable.
class FixedRandom {
public:
    FixedRandom() {
        g_nRound = 0;
        memset(&m_method, 0, sizeof(m_method));
        m_method.bytes = FixedBytes;
        m_method.status = FixedStatus;
        m_method.pseudorand = FixedBytes;
        RAND_set_rand_method(&m_method);
    }
    ~FixedRandom() { RAND_set_rand_method(NULL); }

private:
    RAND_METHOD m_method;
};

} // namespace

TEST(PrivateFile, OwnerOnlyFileInAnOwnerOnlyDirectoryWhateverTheUmask) {
    // A mask of 0 removes nothing, so 0600 and 0700 appear only if the code asks for them itself;
    // 022 and 077 show that stricter masks do not change the result.
    for (mode_t mask : {(mode_t)0, (mode_t)022, (mode_t)077}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        Umask um(mask);
        const std::string path = dir.join("conf/client.json");
        ASSERT_TRUE(Write(path, "{\"a\":1}"));
        EXPECT_EQ("{\"a\":1}", ReadFile(path));
        EXPECT_EQ((mode_t)0600, ModeOf(path));
        EXPECT_EQ((mode_t)0700, ModeOf(dir.join("conf")));
        // The single name also shows that the temporary file is gone after a successful write.
        EXPECT_EQ(std::vector<std::string>{"client.json"}, Names(dir.join("conf")));
    }
}

TEST(PrivateFile, ReplacesTheTargetInOneStep) {
    TempDir dir;
    const std::string path = dir.join("client.json");
    ASSERT_TRUE(Write(path, "old content"));
    /* A reader of the old file keeps seeing it whole: the new bytes never go into the old file. */
    int nOld = open(path.c_str(), O_RDONLY);
    ASSERT_GE(nOld, 0);
    ASSERT_TRUE(Write(path, "new"));
    EXPECT_EQ("new", ReadFile(path));
    char buf[64] = {0};
    // The descriptor still refers to the first file, all 11 bytes of it. Had the new text been
    // written in place, this read would have returned "new" or a mixture.
    EXPECT_EQ(11, read(nOld, buf, sizeof(buf)));
    EXPECT_STREQ("old content", buf);
    close(nOld);
    EXPECT_EQ((mode_t)0600, ModeOf(path));
    EXPECT_EQ(std::vector<std::string>{"client.json"}, Names(dir.path()));
}

TEST(PrivateFile, ASymbolicLinkAtTheTargetIsRefused) {
    TempDir dir;
    const std::string victim = dir.write("victim", "keep me");
    // A mode other than 0600, so a permission change made through the link would be noticed as
    // well as a change of content.
    chmod(victim.c_str(), 0644);
    const std::string link = dir.join("client.json");
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    corv_test::LogCapture log;
    EXPECT_FALSE(Write(link, "overwritten"));
    EXPECT_EQ("keep me", ReadFile(victim));
    EXPECT_EQ((mode_t)0644, ModeOf(victim));
    EXPECT_TRUE(S_ISLNK([&] {
        struct stat st;
        // lstat looks at the link itself; stat would follow it and report the regular file behind
        // it.
        lstat(link.c_str(), &st);
        return st.st_mode;
    }()));
    EXPECT_TRUE(log.Lines().empty()); /* refused silently */

    /* A dangling link is refused too, and nothing appears where it points. */
    const std::string dangling = dir.join("dangling");
    ASSERT_EQ(0, symlink(dir.join("nowhere").c_str(), dangling.c_str()));
    EXPECT_FALSE(Write(dangling, "x"));
    EXPECT_FALSE(corv_test::PathExists(dir.join("nowhere")));
}

TEST(PrivateFile, OnlyTheLastDirectoryLevelIsMade) {
    TempDir dir;
    corv_test::LogCapture log;
    EXPECT_FALSE(Write(dir.join("a/b/client.json"), "x"));
    EXPECT_FALSE(corv_test::PathExists(dir.join("a")));
    // The directory named is the direct parent of the file. Error 2 is ENOENT on Linux, since the
    // level above it is missing too.
    EXPECT_EQ(1u, log.Count("Failed to create private directory: dir(" + dir.join("a/b") + "), error(2)"));
}

/* A fresh home has no configuration folder: it is made (owner-only) for the file below it, as the
 * folder other platforms always have; only it and the last level, never anything further up. */
TEST(PrivateFile, AFreshHomeGetsItsConfigurationFolder) {
    TempDir dir;
    dir.mkdir("home");
    struct Case {
        const char *name;
        std::string xdg; /* empty: unset, so the home's .config is the folder */
        std::string file;
        bool expect;
        std::string made; /* owner-only afterwards; empty when nothing may exist */
    };
    // The first two cases need two new levels, the configuration folder and the one below it. In
    // the third the configuration folder lacks a parent of its own, and in the fourth the missing
    // folder is not the configuration folder, so both must fail.
    const Case cases[] = {
        {"HomeConfig", "", dir.join("home/.config/corvalinth/client.json"), true, dir.join("home/.config")},
        {"ConfigHome", dir.join("xdg"), dir.join("xdg/corvalinth/devices"), true, dir.join("xdg")},
        {"ConfigHomeWithoutParent", dir.join("gone/xdg"), dir.join("gone/xdg/corvalinth/devices"), false, ""},
        {"NotBelowTheFolder", "", dir.join("home/other/corvalinth/client.json"), false, ""},
    };
    EnvVar home("HOME", dir.join("home").c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg.empty() ? nullptr : c.xdg.c_str());
        corv_test::LogCapture log;
        EXPECT_EQ(c.expect, Write(c.file, "{}"));
        if (c.expect) {
            EXPECT_EQ((mode_t)0700, ModeOf(c.made));
            EXPECT_EQ((mode_t)0700, ModeOf(c.made + "/corvalinth"));
            EXPECT_EQ((mode_t)0600, ModeOf(c.file));
        } else {
            EXPECT_TRUE(log.Has("Failed to create private directory"));
        }
    }
    // The refused cases must leave no partly made path behind.
    EXPECT_FALSE(corv_test::PathExists(dir.join("gone")));
    EXPECT_FALSE(corv_test::PathExists(dir.join("home/other")));
}

TEST(PrivateFile, ParentDirectoryCases) {
    TempDir dir;
    dir.write("plain", "x");
    dir.mkdir("there");
    struct Case {
        std::string path;
        bool expect;
    };
    // Paths whose parent is the working directory, the root or a bare drive need nothing to be
    // made. Both kinds of slash separate, and the last one of either kind ends the parent.
    const Case cases[] = {
        {"client.json", true},  /* working directory */
        {"/client.json", true}, /* separator first */
        {"./client.json", true},
        {"C:/client.json", true}, /* a drive alone */
        {"C:\\client.json", true},
        {dir.join("there/f"), true},      /* exists */
        {dir.join("plain/f"), false},     /* not a directory */
        {dir.path() + "\\made\\f", true}, /* the later separator counts */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expect, (bool)Corvalinth_EnsurePrivateFileParent(c.path.c_str()));
    }
    // The drive paths above succeeded without a directory called "C:" being made in the working
    // directory.
    EXPECT_FALSE(corv_test::PathExists("C:"));
    /* Too long to copy whole: a cut copy would end inside the last name and judge its existing
     * grandparent instead, so the path is refused. */
    std::string deep = dir.path();
    while (deep.size() < 1900) deep += "/" + std::string(200, 'd');
    dir.mkdir(deep.substr(dir.path().size() + 1));
    // Adds 203 characters to a path of at least 1900, giving 2103 or more, past the 2048 asserted
    // next. The directory named with the letter c does not exist, whereas the one above it does.
    const std::string longPath = deep + "/" + std::string(200, 'c') + "/f";
    ASSERT_GT(longPath.size(), 2048u);
    EXPECT_FALSE(Corvalinth_EnsurePrivateFileParent(longPath.c_str()));
    // On Linux a backslash is an ordinary character in a name, so the directory made here is a
    // neighbour of the temporary one, with the backslash as part of its name.
    EXPECT_EQ((mode_t)0700, ModeOf(dir.path() + "\\made"));
    corv_test::LogCapture log;
    EXPECT_FALSE(Corvalinth_EnsurePrivateFileParent(""));
    EXPECT_TRUE(log.Has("Assert failed"));
}

TEST(PrivateFile, AStaleTemporaryNameIsSkippedAndSixteenEndTheAttempts) {
    TempDir dir;
    const std::string path = dir.join("client.json");
    // The suffix is six random bytes in hex. Round 0 gives twelve zeros, which this file occupies,
    // so the write has to draw again and succeeds with 010101010101.
    const std::string stale0 = dir.write("client.json.tmp.000000000000", "stale");
    {
        FixedRandom rnd;
        ASSERT_TRUE(Write(path, "fresh"));
    }
    EXPECT_EQ("fresh", ReadFile(path));
    // A file already using the temporary name is neither overwritten nor removed.
    EXPECT_EQ("stale", ReadFile(stale0));

    char sName[64];
    // Occupies the names of rounds 0 to 15, from twelve zeros to 0f0f0f0f0f0f. The next
    // FixedRandom starts at round 0 again, so all sixteen attempts collide; a seventeenth would
    // find a free name and succeed.
    for (int i = 0; i < 16; i++) {
        snprintf(sName, sizeof(sName), "client.json.tmp.%02x%02x%02x%02x%02x%02x", i, i, i, i, i, i);
        dir.write(sName, "stale");
    }
    {
        FixedRandom rnd;
        EXPECT_FALSE(Write(path, "never"));
    }
    EXPECT_EQ("fresh", ReadFile(path));
}

TEST(PrivateFile, AFailedWriteLeavesTheOldTargetAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.join("client.json");
    ASSERT_TRUE(Write(path, "old"));
    // Runs in a child because the file size limit and the signal setting apply to a whole process,
    // and a lowered hard limit cannot be raised again without privileges.
    corv_test::ChildResult r = corv_test::RunChild([&]() {
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
        // the write fail with an error that the code can handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {16, 16};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The exit status is inverted: 0 means the write was refused as expected. With 4096 bytes
        // against a limit of 16, the failure comes once the temporary file has been started.
        _exit(Write(path, std::string(4096, 'n')) ? 1 : 0);
    });
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("old", ReadFile(path));
    EXPECT_EQ(std::vector<std::string>{"client.json"}, Names(dir.path()));
}

TEST(PrivateFile, MissingArguments) {
    corv_test::LogCapture log;
    const uint8_t b = 'x';
    EXPECT_FALSE(Corvalinth_WritePrivateFile("", &b, 1));
    EXPECT_FALSE(Corvalinth_WritePrivateFile("f", NULL, 1));
    // A length of 0 counts as a missing argument, even with a valid pointer, so an empty file
    // cannot be written this way.
    EXPECT_FALSE(Corvalinth_WritePrivateFile("f", &b, 0));
    EXPECT_EQ(3u, log.Count("Assert failed"));
}

TEST(CommonText, HomeDirectoryFromTheEnvironment) {
    struct Case {
        const char *profile, *drive, *homePath, *home;
        const char *expect;
    };
    // Shows the order of preference: USERPROFILE, then HOMEDRIVE joined with HOMEPATH, then HOME.
    // An empty value counts as unset, and a drive without a path is passed over, which is why the
    // third case ends at HOME. Backslashes come out as slashes.
    const Case cases[] = {
        {"C:\\Users\\ann", "D:", "\\x", "/h", "C:/Users/ann"},
        {NULL, "D:", "\\Users\\bob", "/h", "D:/Users/bob"},
        {"", "D:", "", "/home/cid", "/home/cid"},
        {NULL, NULL, NULL, NULL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        EnvVar a("USERPROFILE", c.profile), b("HOMEDRIVE", c.drive), d("HOMEPATH", c.homePath),
            e("HOME", c.home);
        // Filled beforehand so that the last case proves the buffer is emptied when no home is
        // found.
        char sHome[256] = "junk";
        EXPECT_EQ(strlen(c.expect), Corvalinth_GetHomeDir(sHome, sizeof(sHome)));
        EXPECT_STREQ(c.expect, sHome);
    }
}

TEST(CommonText, UserNameIsTheAccountName) {
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(nullptr, pw);
    char sName[256];
    EXPECT_EQ(strlen(pw->pw_name), Corvalinth_GetUserName(sName, sizeof(sName)));
    EXPECT_STREQ(pw->pw_name, sName);
    // Room for two characters and the terminator. The result is the length stored, not the length
    // of the full name.
    char sShort[3];
    EXPECT_EQ(2u, Corvalinth_GetUserName(sShort, sizeof(sShort)));
}

TEST(CommonText, TokensAndTrimming) {
    struct Case {
        const char *text;
        const char *afterSpace, *afterToken, *trimmed;
    };
    // A token ends at a blank, so text that starts with one is left where it is by the token skip.
    // Trimming removes trailing blanks, tabs and line ends but keeps those at the front and in the
    // middle.
    const Case cases[] = {
        {"  name  id \t\n", "name  id \t\n", "  name  id \t\n", "  name  id"},
        {"", "", "", ""},
        {"   ", "", "   ", ""},
        {"word", "word", "", "word"},
        {"\tab cd", "ab cd", "\tab cd", "\tab cd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string s = c.text;
        EXPECT_STREQ(c.afterSpace, Corvalinth_JumpWiteSpace(&s[0]));
        EXPECT_STREQ(c.afterToken, Corvalinth_SkipToken(&s[0]));
        // Comes last because it shortens the string in place, while the two checks above compare
        // against the full text.
        Corvalinth_TrimStringRight(&s[0]);
        EXPECT_STREQ(c.trimmed, s.c_str());
    }
    char sPath[] = "C:\\a\\b/c";
    Corvalinth_PathToSlash(sPath);
    EXPECT_STREQ("C:/a/b/c", sPath);
}

TEST(CommonText, RemoveNewLine) {
    struct Case {
        const char *text;
        int expect;
        const char *after;
    };
    // One line end is removed, be it a pair or a single character: "abc\n\n" keeps its first line
    // feed and gives 4. An empty string gives -1, which sets it apart from a line that becomes
    // empty and gives 0.
    const Case cases[] = {
        {"abc\r\n", 3, "abc"}, {"abc\n", 3, "abc"}, {"abc\r", 3, "abc"}, {"abc\n\n", 4, "abc\n"},
        {"\n", 0, ""},         {"abc", 3, "abc"},   {"", -1, ""},        {"\r\n", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string s = c.text;
        size_t nLength = s.size();
        EXPECT_EQ(c.expect, Corvalinth_RemoveNewLine(&s[0], &nLength));
        EXPECT_STREQ(c.after, s.c_str());
        if (c.expect >= 0) {
            EXPECT_EQ((size_t)c.expect, nLength);
        }
    }
}

TEST(CommonText, FindCRLF) {
    struct Case {
        std::string bytes;
        size_t length;
        int expect;
        size_t offset;
    };
    // Both characters must lie inside the given length: "ab\r\n" with length 3 ends after the
    // carriage return and is not a match. A lone carriage return is passed over, so "a\rb\r\n" is
    // found at 3.
    const Case cases[] = {
        {"ab\r\ncd", 6, 1, 2}, {"\r\n", 2, 1, 0}, {"ab\r\n", 3, 0, 0}, /* outside the length */
        {"\n\r", 2, 0, 0},     {"\r", 1, 0, 0},   {"a\rb\r\n", 5, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        size_t nOffset = 99;
        EXPECT_EQ(c.expect, Corvalinth_FindCRLF((const uint8_t *)c.bytes.data(), c.length, &nOffset));
        if (c.expect) {
            EXPECT_EQ(c.offset, nOffset);
        }
    }
    // The offset is optional; a caller that needs just the yes or no may pass NULL.
    EXPECT_EQ(1, Corvalinth_FindCRLF((const uint8_t *)"x\r\n", 3, NULL));
}

TEST(CommonText, StrictNumbers) {
    struct Case {
        std::string text;
        size_t length;
        int expect;
        int64_t value;
    };
    // Leading blanks and a plus sign are accepted, but anything after the number within the given
    // length is refused. "5 " therefore fails with length 2 and gives 5 with length 1. The lowest
    // 64-bit value still fits, while the twenty-digit positive number does not.
    const Case cases[] = {
        {"42", 2, 1, 42},
        {"42a", 3, 0, 7},
        {"", 0, 0, 7},
        {"12345678901234567890", 20, 0, 7}, /* out of range */
        {"-9223372036854775808", 20, 1, INT64_MIN},
        {" +5", 3, 1, 5},
        {"5 ", 2, 0, 7}, /* a blank after the number */
        {"5 ", 1, 1, 5}, /* only the given length counts */
        {"-", 1, 0, 7},
        {std::string(64, '1'), 64, 0, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.length));
        // The starting value 7 is what the refused cases expect, which shows that a failure leaves
        // the caller's variable untouched.
        int64_t nValue = 7;
        EXPECT_EQ(c.expect, Corvalinth_ParseI64(c.text.data(), c.length, &nValue));
        EXPECT_EQ(c.value, nValue);
    }
}

TEST(CommonText, QueryValues) {
    struct Case {
        const char *uri, *key;
        const char *expect;
    };
    // The first value that is not empty wins, so "rk=&rk=late" gives "late". Stray separators are
    // skipped, the key has to match whole (rkx is not rk), and the value is returned without
    // percent decoding.
    const Case cases[] = {
        {"/ws?&rk=first&&rk=second", "rk", "first"},
        {"/ws?rk=&rk=late", "rk", "late"},
        {"/ws?rk=", "rk", ""},
        {"/ws?rkx=1", "rk", ""},
        {"/ws?a=1&rk=a%20b", "rk", "a%20b"},
        {"/ws", "rk", ""},
        {"/ws?", "rk", ""},
        {"/ws?rk=1", "", ""},
        {"", "rk", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.key);
        char sValue[64] = "junk";
        EXPECT_EQ(strlen(c.expect), Corvalinth_GetQueryValue(c.uri, c.key, sValue, sizeof(sValue)));
        EXPECT_STREQ(c.expect, sValue);
    }
    // Three characters and the terminator fit. The value is cut to "abc" and the result is 3, so
    // it does not reveal that the value was longer.
    char sSmall[4];
    EXPECT_EQ(3u, Corvalinth_GetQueryValue("/?rk=abcdef", "rk", sSmall, sizeof(sSmall)));
    EXPECT_STREQ("abc", sSmall);
}

TEST(CommonText, OnlyHttpsEndpointsAreAllowed) {
    struct Case {
        const char *url;
        bool expect;
    };
    // The scheme is compared without regard to case and a host must follow it. An encrypted scheme
    // other than https, such as wss, is refused as well.
    const Case cases[] = {
        {"https://api.example.com/v1", true},
        {"HTTPS://api.example.com", true},
        {"https://api.example.com:8443/x", true},
        {"http://api.example.com", false},
        {"https://", false},
        {"wss://api.example.com", false},
        {"", false},
        {"api.example.com", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.expect, (bool)Corvalinth_IsAPIEndpointAllowed(c.url));
    }
    EXPECT_FALSE(Corvalinth_IsAPIEndpointAllowed(NULL));
}
