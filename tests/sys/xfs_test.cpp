/*
 * Runs the file, path and directory calls of sys/xfs.h against the real file system. Tests that
 * need files build them in a TempDir, make a call, then compare its return value with what a
 * second route reports, such as lstat, fcntl or ReadFile. Results carry more than success or
 * failure: depending on the call they are a byte count, a three-way answer or -1, and errno is
 * checked where a caller would need the reason. Tables of cases run in loops under SCOPED_TRACE,
 * so a failure names its row. The same record is often opened again within a test, which requires
 * closing it first.
 */
#include "sys/xfs.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using corv_test::PathExists;
using corv_test::ReadFile;
using corv_test::TempDir;

// Uses lstat, so a symbolic link is described itself and not its target. A path that cannot be
// examined gives 0, which has no type bits and therefore also fails an S_ISDIR check.
static mode_t ModeOf(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// One row of the flag table: the letters and starting state go in, and the expected state of the
// descriptor comes out.
struct FlagCase {
    const char *flags;
    bool existing;   /* the file is there before the open */
    int accmode;     /* O_RDONLY, O_RDWR; -1 when the open must fail */
    bool append;     /* O_APPEND on the descriptor */
    size_t sizeThen; /* file size right after the open */
};

// The rows show how letters combine. Without "c" a missing file is not created, "t" cuts the five
// bytes of "hello" to 0, and "e" together with "c" refuses a file that is already there. "a" sets
// O_APPEND but gives no write access, and the unknown letters in "rzq" are ignored.
TEST(Files, FlagLettersGiveTheDescriptorsMode) {
    const FlagCase cases[] = {
        {"", true, O_RDONLY, false, 5},      {"r", true, O_RDONLY, false, 5},
        {nullptr, true, O_RDONLY, false, 5}, {"w", true, O_RDWR, false, 5},
        {"x", true, O_RDWR, false, 5},       {"cwt", true, O_RDWR, false, 0},
        {"cwt", false, O_RDWR, false, 0},    {"cwa", true, O_RDWR, true, 5},
        {"a", true, O_RDONLY, true, 5},      {"w", false, -1, false, 0},
        {"cew", true, -1, false, 5},         {"cew", false, O_RDWR, false, 0},
        {"rzq", true, O_RDONLY, false, 5},
    };
    for (const FlagCase &c : cases) {
        // The null row needs its own text, because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.flags ? c.flags : "(null)") + (c.existing ? " existing" : " missing"));
        TempDir dir;
        std::string path = dir.join("f");
        if (c.existing) dir.write("f", "hello");

        xfile_t file;
        int fd = XFile_Open(&file, path.c_str(), c.flags, nullptr);
        // A failed open must still leave the record in a defined closed state, with its flags
        // cleared. The remaining checks need a live descriptor, so the row ends here.
        if (c.accmode < 0) {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(0, XFile_IsOpen(&file));
            EXPECT_EQ(0, file.nFlags);
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(fd, file.nFD);
        EXPECT_EQ(XFile_ParseFlags(c.flags), file.nFlags);
        // The kernel is asked what the open really applied. The access mode is a value within
        // O_ACCMODE and not a set of independent bits, so it is masked and compared whole, while
        // O_APPEND is tested as one bit.
        int fl = fcntl(fd, F_GETFL);
        EXPECT_EQ(c.accmode, fl & O_ACCMODE);
        EXPECT_EQ(c.append, (fl & O_APPEND) != 0);
        // Close-on-exec belongs to the descriptor and not to the open file, hence F_GETFD here
        // instead of F_GETFL.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // Nothing has been written yet, so any change from five bytes was made by the open itself.
        EXPECT_EQ(c.sizeThen, (size_t)XPath_GetSize(path.c_str()));
        EXPECT_EQ(4096u, file.nBlockSize);
        XFile_Close(&file);
        EXPECT_EQ(-1, file.nFD);
        EXPECT_EQ(0, file.nFlags);
    }
}

// Only the owner's read and write positions reach the file: "rw-r--r--" ends as 0600 and
// "r--rw-rw-" as 0400. A null string means 0600. A string that is not nine characters long gives
// mode 0, yet the file is still created.
TEST(Files, PermissionStringGivesOwnerBitsOfACreatedFile) {
    struct PermCase {
        const char *perms;
        mode_t expect;
    };
    for (const PermCase &c :
         {PermCase{"rw-r--r--", 0600}, PermCase{"r--rw-rw-", 0400}, PermCase{"-w-------", 0200},
          PermCase{nullptr, 0600}, PermCase{"rw", 0}, PermCase{"rw-r--r--x", 0}}) {
        SCOPED_TRACE(c.perms ? c.perms : "(default)");
        TempDir dir;
        std::string path = dir.join("f");
        xfile_t file;
        // The open succeeds even for modes 0400 and 0, because the permissions of a newly created
        // file apply to later opens, not to the descriptor that creates it.
        ASSERT_GE(XFile_Open(&file, path.c_str(), "cw", c.perms), 0);
        XFile_Close(&file);
        EXPECT_EQ(c.expect, ModeOf(path) & 0777);
    }

    // The starting value 123 proves that a refused string resets the output to 0 and does not
    // leave it untouched.
    xmode_t mode = 123;
    EXPECT_EQ(-1, XPath_PermToMode("rw-", &mode));
    EXPECT_EQ(0, mode);
    // An "x" is accepted in the string but dropped from the result: "r-x------" yields only
    // S_IRUSR, 0400.
    EXPECT_EQ(1, XPath_PermToMode("r-x------", &mode));
    EXPECT_EQ((xmode_t)S_IRUSR, mode);
}

// Only the two bits of 0600 are replaced. From 0755, clearing them leaves 0155 and adding owner
// read gives 0555; "rw-------" then brings back 0755. Execute, group and other bits stay as they
// were.
TEST(Files, SetPermChangesOnlyTheOwnersReadAndWrite) {
    TempDir dir;
    std::string sub = dir.mkdir("sub");
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(1, XPath_SetPerm(sub.c_str(), "r--------"));
    EXPECT_EQ(0555u, ModeOf(sub) & 0777);
    EXPECT_EQ(1, XPath_SetPerm(sub.c_str(), "rw-------"));
    EXPECT_EQ(0755u, ModeOf(sub) & 0777);
    EXPECT_EQ(-1, XPath_SetPerm(sub.c_str(), "rw"));
    EXPECT_EQ(-1, XPath_SetPerm(dir.join("missing").c_str(), "rw-------"));

    char perm[16];
    // The text has nine characters plus a terminator, and its group and other positions are dashes
    // even though the directory is 0755.
    EXPECT_EQ(9u, XPath_GetPerm(perm, sizeof(perm), sub.c_str()));
    EXPECT_STREQ("rwx------", perm);
    std::string file = dir.write("f", "x");
    chmod(file.c_str(), 0444);
    EXPECT_EQ(9u, XPath_GetPerm(perm, sizeof(perm), file.c_str()));
    EXPECT_STREQ("r--------", perm);
    // A missing path still returns 9, with nine dashes, so the length does not tell a caller that
    // the path was absent.
    EXPECT_EQ(9u, XPath_GetPerm(perm, sizeof(perm), dir.join("missing").c_str()));
    EXPECT_STREQ("---------", perm);
}

TEST(Files, ModeTextsAndTypes) {
    char out[16];
    // A directory reads as "rwx------" even when its mode holds no permission bits, while a
    // regular file shows the owner bits it has.
    EXPECT_EQ(9u, XPath_ModeToPerm(out, sizeof(out), S_IFDIR));
    EXPECT_STREQ("rwx------", out);
    EXPECT_EQ(9u, XPath_ModeToPerm(out, sizeof(out), S_IFREG | 0444));
    EXPECT_STREQ("r--------", out);
    EXPECT_EQ(9u, XPath_ModeToPerm(out, sizeof(out), S_IFREG | 0750));
    EXPECT_STREQ("rwx------", out);
    // Nine characters need ten bytes. With only nine, the result is an empty string and 0, not a
    // shortened permission text that could be misread.
    EXPECT_EQ(0u, XPath_ModeToPerm(out, 9, S_IFREG | 0644));
    EXPECT_STREQ("", out);

    // The digits follow the same owner-only view: a directory of 0500 becomes "700", and a file of
    // 0644 loses its group and other bits to become "600".
    EXPECT_EQ(3u, XPath_ModeToChmod(out, sizeof(out), S_IFDIR | 0500));
    EXPECT_STREQ("700", out);
    EXPECT_EQ(3u, XPath_ModeToChmod(out, sizeof(out), S_IFREG | 0644));
    EXPECT_STREQ("600", out);

    // Ties one set of mode type bits to both of its forms, the letter and the enum value.
    struct TypeCase {
        mode_t mode;
        char pathType;
        xfile_type_t type;
    };
    // The letter is reached by two routes, straight from the mode and through the enum value, and
    // both must agree. A mode of 0 has no type bits and falls to '?' and XF_UNKNOWN.
    for (const TypeCase &c : {TypeCase{S_IFDIR, 'd', XF_DIRECTORY}, TypeCase{S_IFIFO, 'p', XF_PIPE},
                              TypeCase{S_IFCHR, 'c', XF_CHAR_DEVICE}, TypeCase{S_IFBLK, 'b', XF_BLOCK_DEVICE},
                              TypeCase{S_IFREG, '-', XF_REGULAR}, TypeCase{S_IFLNK, 'l', XF_SYMLINK},
                              TypeCase{S_IFSOCK, 's', XF_SOCKET}, TypeCase{0, '?', XF_UNKNOWN}}) {
        SCOPED_TRACE(c.pathType);
        EXPECT_EQ(c.pathType, XPath_GetType((xmode_t)c.mode));
        EXPECT_EQ(c.type, XFile_GetType((xmode_t)c.mode));
        EXPECT_EQ(c.pathType, XFile_GetTypeChar(c.type));
    }
    // Only a single file type has a letter. XF_EXEC and a combination of two types both give '?'.
    EXPECT_EQ('?', XFile_GetTypeChar(XF_EXEC));
    EXPECT_EQ('?', XFile_GetTypeChar((xfile_type_t)(XF_REGULAR | XF_DIRECTORY)));
    // One execute bit is enough, whoever it is for: 0001 and 0010 each count without the owner's
    // bit.
    EXPECT_EQ(1, XFile_IsExec(S_IFREG | 0001));
    EXPECT_EQ(1, XFile_IsExec(S_IFREG | 0010));
    EXPECT_EQ(0, XFile_IsExec(S_IFREG | 0666));
}

// A line keeps its newline and the return value counts it, so "ab\n" is 3. A last line without a
// newline is still delivered, here "cd" as 2, and only the next call returns 0 and sets bEOF.
TEST(Files, LinesAreReadByteWise) {
    TempDir dir;
    std::string path = dir.write("lines", "ab\ncd");
    xfile_t file;
    ASSERT_GE(XFile_Open(&file, path.c_str(), "r", nullptr), 0);
    char line[16];
    EXPECT_EQ(3, XFile_GetLine(&file, line, sizeof(line)));
    EXPECT_STREQ("ab\n", line);
    EXPECT_EQ(2, XFile_GetLine(&file, line, sizeof(line)));
    EXPECT_STREQ("cd", line);
    EXPECT_EQ(0, XFile_GetLine(&file, line, sizeof(line)));
    EXPECT_STREQ("", line);
    EXPECT_EQ(1, file.bEOF);
    // A missing or zero-sized buffer gives -2, which keeps a caller's mistake apart from the -1 of
    // a file that is not open.
    EXPECT_EQ(-2, XFile_GetLine(&file, nullptr, 4));
    EXPECT_EQ(-2, XFile_GetLine(&file, line, 0));
    XFile_Close(&file);

    /* A buffer shorter than the line takes it in pieces, always terminated. */
    path = dir.write("long", "abcdef\nxy\n\nlast");
    ASSERT_GE(XFile_Open(&file, path.c_str(), "r", nullptr), 0);
    // Four bytes hold three characters and the terminator. The next call goes on where this one
    // stopped, so "abcdef\n" arrives as "abc" and then "def\n".
    EXPECT_EQ(3, XFile_GetLine(&file, line, 4));
    EXPECT_STREQ("abc", line);
    EXPECT_EQ(4, XFile_GetLine(&file, line, sizeof(line)));
    EXPECT_STREQ("def\n", line);
    EXPECT_EQ(3, XFile_GetLineCount(&file)); /* "xy\n", "\n", "last" */
    // Counting starts at the current position and consumes the file. At the end there is nothing
    // left to count, and the result is -1 rather than 0.
    EXPECT_EQ(-1, XFile_GetLineCount(&file));

    EXPECT_EQ(0, XFile_Seek(&file, 0, SEEK_SET));
    EXPECT_EQ(3, XFile_ReadLine(&file, line, sizeof(line), 2));
    EXPECT_STREQ("xy\n", line);
    EXPECT_EQ(0, XFile_Seek(&file, 0, SEEK_SET));
    EXPECT_EQ(4, XFile_ReadLine(&file, line, sizeof(line), 4));
    EXPECT_STREQ("last", line);
    EXPECT_EQ(0, XFile_Seek(&file, 0, SEEK_SET));
    EXPECT_EQ(-1, XFile_ReadLine(&file, line, sizeof(line), 5));
    XFile_Close(&file);
}

TEST(Files, TextModeReadsBytesAsTheyAre) {
    TempDir dir;
    // The explicit length is needed because the text contains a zero byte, at which a plain
    // literal would stop: 5 for "one\r\n", 3 for "two", 1 for \x1a, 1 for the zero and 5 for
    // "three" make 15.
    std::string content("one\r\ntwo\x1a\0three", 15);
    std::string path = dir.write("crlf", content);
    size_t size = 0;
    uint8_t *data = XPath_Load(path.c_str(), &size);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(content, std::string((char *)data, size));
    // A zero byte follows the data but is not counted in size, so text can be used as a C string
    // while binary data keeps its true length.
    EXPECT_EQ(0, data[size]);
    // The loaded block belongs to the caller and is released with free.
    free(data);

    xfile_t file;
    char line[16];
    ASSERT_GE(XFile_Open(&file, path.c_str(), "", nullptr), 0);
    // The carriage return is kept and counted: three letters, \r and \n make 5.
    EXPECT_EQ(5, XFile_GetLine(&file, line, sizeof(line)));
    EXPECT_STREQ("one\r\n", line);
    XFile_Close(&file);
}

TEST(Files, WriteAndLoadRoundTrip) {
    TempDir dir;
    std::string path = dir.join("data.bin");
    std::string content;
    // Stepping by 7, which is odd, runs through all 256 byte values, zero included. The 10000
    // bytes also exceed the 4096-byte block size, so one block cannot hold them.
    for (int i = 0; i < 10000; ++i) content.push_back((char)(i * 7));

    EXPECT_EQ((int)content.size(),
              XPath_Write(path.c_str(), (const uint8_t *)content.data(), content.size(), "cwt"));
    EXPECT_EQ(0600u, ModeOf(path) & 0777);
    EXPECT_EQ(content, ReadFile(path));
    EXPECT_EQ((int64_t)content.size(), XPath_GetSize(path.c_str()));

    size_t size = 0;
    uint8_t *data = XPath_Load(path.c_str(), &size);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(content, std::string((char *)data, size));
    free(data);

    // The limit of 4097 is one byte past a 4096-byte block. The terminator must follow the limited
    // data, at index 4097, although the file itself goes on.
    data = XPath_LoadSize(path.c_str(), 4097, &size);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(4097u, size);
    EXPECT_EQ(content.substr(0, 4097), std::string((char *)data, size));
    EXPECT_EQ(0, data[4097]);
    free(data);

    /* Appending keeps what is there; truncating replaces it. */
    EXPECT_EQ(0, XPath_Write(path.c_str(), (const uint8_t *)"end", 3, "a")); /* "a" alone is read-only */
    EXPECT_EQ(content, ReadFile(path));
    EXPECT_EQ(-1, (int)XPath_GetSize(dir.join("missing").c_str()));
    EXPECT_EQ(3, XPath_Write(path.c_str(), (const uint8_t *)"new", 3, "cwt"));
    EXPECT_EQ("new", ReadFile(path));
    EXPECT_EQ(3, XPath_Write(path.c_str(), (const uint8_t *)"end", 3, "wa"));
    EXPECT_EQ("newend", ReadFile(path));

    // Missing data, zero length, a missing path and a failed open all return -1. That differs from
    // the 0 above, where the file opened but took no bytes.
    EXPECT_EQ(-1, XPath_Write(path.c_str(), nullptr, 3, "cwt"));
    EXPECT_EQ(-1, XPath_Write(path.c_str(), (const uint8_t *)"x", 0, "cwt"));
    EXPECT_EQ(-1, XPath_Write(nullptr, (const uint8_t *)"x", 1, "cwt"));
    EXPECT_EQ(-1, XPath_Write(dir.join("no/such/dir").c_str(), (const uint8_t *)"x", 1, "cwt"));
    // 2^31 is one more than the largest value a 32-bit int result can report. The source also
    // holds far less than that, so the length has to be refused before anything is read from it.
    EXPECT_EQ(0, XPath_Write(path.c_str(), (const uint8_t *)"x", (size_t)1 << 31, "cwt"));
    EXPECT_EQ("newend", ReadFile(path)); /* refused before opening: not truncated */

    uint8_t small[4];
    // One byte of the buffer is kept for the terminator: of the six bytes in "newend", four bytes
    // of room take "new".
    EXPECT_EQ(3, XPath_Read(path.c_str(), small, sizeof(small)));
    EXPECT_STREQ("new", (char *)small);
}

TEST(Files, LoadBufferTakesOnlyNonEmptyRegularFiles) {
    TempDir dir;
    // The buffer goes in uninitialised, so a load sets every field used below and cannot release
    // earlier contents. That is why XByteBuffer_Clear has to run before the buffer is loaded
    // again.
    xbyte_buffer_t buffer;
    std::string path = dir.write("cfg.json", "{\"a\":1}");
    EXPECT_EQ(7u, XPath_LoadBuffer(path.c_str(), &buffer));
    ASSERT_NE(nullptr, buffer.pData);
    EXPECT_EQ(7u, buffer.nUsed);
    // nSize includes the terminator and nUsed does not: 7 bytes of text occupy 8. With the limit
    // of 3 below, the pair is 3 and 4.
    EXPECT_EQ(8u, buffer.nSize);
    EXPECT_STREQ("{\"a\":1}", (char *)buffer.pData);
    XByteBuffer_Clear(&buffer);

    EXPECT_EQ(3u, XPath_LoadBufferSize(path.c_str(), &buffer, 3));
    EXPECT_STREQ("{\"a", (char *)buffer.pData);
    EXPECT_EQ(4u, buffer.nSize);
    XByteBuffer_Clear(&buffer);

    struct Refused {
        const char *why;
        std::string path;
    };
    // An empty file, a directory and a missing path look the same to the caller: no data and a
    // length of 0.
    for (const Refused &r : {Refused{"empty", dir.write("empty", "")}, Refused{"directory", dir.mkdir("d")},
                             Refused{"missing", dir.join("missing")}}) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(0u, XPath_LoadBuffer(r.path.c_str(), &buffer));
        EXPECT_EQ(nullptr, buffer.pData);
        EXPECT_EQ(0u, buffer.nUsed);
        // Starts at 99 so that the check shows the failing call writes 0 itself.
        size_t size = 99;
        EXPECT_EQ(nullptr, XPath_Load(r.path.c_str(), &size));
        EXPECT_EQ(0u, size);
    }
    // Filling the record with a pattern shows that even a null path resets it. Otherwise the
    // XByteBuffer_Clear that follows would work on a garbage pointer.
    memset(&buffer, 0x5a, sizeof(buffer));
    EXPECT_EQ(0u, XPath_LoadBuffer(nullptr, &buffer));
    EXPECT_EQ(nullptr, buffer.pData);
    XByteBuffer_Clear(&buffer);
    EXPECT_EQ(0u, XPath_LoadBuffer(path.c_str(), nullptr));
}

TEST(Files, ObjectOperations) {
    TempDir dir;
    std::string path = dir.join("obj");
    // The record comes from the heap and nAlloc marks it so. XFile_Free takes the address of the
    // pointer in order to set it to null afterwards.
    xfile_t *pFile = XFile_Alloc(path.c_str(), "cwt", "rw-r--r--");
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(1, pFile->nAlloc);
    EXPECT_EQ(9, XFile_Print(pFile, "%s=%05d", "val", 42));
    // The size and mode in the record are filled by this call, so it comes after the write:
    // "val=00042" is 9 bytes.
    EXPECT_EQ(1, XFile_GetStats(pFile));
    EXPECT_EQ(9u, pFile->nSize);
    EXPECT_TRUE(S_ISREG((mode_t)pFile->nMode));
    // Reading and writing share one file position, which the print left at the end. Without this
    // rewind the read would find nothing.
    EXPECT_EQ(0, XFile_Seek(pFile, 0, SEEK_SET));
    // Zeroing the buffer makes the nine bytes read a terminated string, whatever the read does
    // past them.
    char buf[32] = {0};
    EXPECT_EQ(9, XFile_Read(pFile, buf, sizeof(buf)));
    EXPECT_STREQ("val=00042", buf);
    // The end of the file shows only on the read that gets no bytes: it returns 0 and sets bEOF.
    EXPECT_EQ(0, XFile_Read(pFile, buf, sizeof(buf)));
    EXPECT_EQ(1, pFile->bEOF);
    EXPECT_EQ(3, XFile_Seek(pFile, 3, SEEK_SET));
    EXPECT_EQ(9, XFile_Seek(pFile, 0, SEEK_END));

    /* Reopen points the same record at another file. */
    std::string other = dir.write("other", "zz");
    EXPECT_GE(XFile_Reopen(pFile, other.c_str(), "r", nullptr), 0);
    EXPECT_EQ(1, XFile_GetStats(pFile));
    EXPECT_EQ(2u, pFile->nSize);
    EXPECT_EQ(1, pFile->nAlloc); /* still the heap record that XFile_Free releases */
    XFile_Free(&pFile);
    EXPECT_EQ(nullptr, pFile);

    // A failed open yields no record at all, so there is nothing for the caller to free.
    EXPECT_EQ(nullptr, XFile_Alloc(dir.join("missing").c_str(), "r", nullptr));
    EXPECT_EQ(nullptr, XFile_Alloc(nullptr, "r", nullptr));

    xfile_t empty;
    ASSERT_GE(XFile_Open(&empty, dir.write("empty", "").c_str(), "r", nullptr), 0);
    // An empty file returns 0 here, where files with content return 1, so 0 does not by itself
    // mean that the call failed.
    EXPECT_EQ(0, XFile_GetStats(&empty));
    XFile_Close(&empty);
    XFile_Close(nullptr);
}

TEST(Files, ClosedObjectIsRefusedWithTheCheckLine) {
    xfile_t file;
    // The failing open is what puts the record into its defined closed state; without it the reads
    // below would look at uninitialised fields.
    XFile_Open(&file, "/nonexistent/corv/file", "r", nullptr);
    char buf[8];
    // The refusals print their message to standard output, which is captured to check that it
    // names the refusing function.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, XFile_Read(&file, buf, sizeof(buf)));
    EXPECT_EQ(-1, XFile_Write(nullptr, buf, 1));
    EXPECT_EQ(-1, XFile_GetLine(&file, buf, sizeof(buf)));
    EXPECT_EQ(nullptr, XFile_Load(&file, nullptr));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Assert failed: ")) << out;
    EXPECT_NE(std::string::npos, out.find("XFile_Read()")) << out;
    EXPECT_NE(std::string::npos, out.find("XFile_Write()")) << out;
    EXPECT_EQ(-1, XFile_Open(nullptr, "x", "r", nullptr));
    EXPECT_EQ(-1, XFile_Open(&file, nullptr, "r", nullptr));
}

TEST(Files, CopyFollowsTheSource) {
    TempDir dir;
    // With "tail" the source is 10004 bytes, more than two blocks of 4096, so its end lies in a
    // third.
    std::string content(10000, 'q');
    content += "tail";
    std::string src = dir.write("src", content);
    std::string dst = dir.write("dst", "old content that is longer than nothing");
    // The return value is the number of bytes copied, and the old text of the target must be gone
    // completely.
    EXPECT_EQ((int64_t)content.size(), XPath_CopyFile(src.c_str(), dst.c_str()));
    EXPECT_EQ(content, ReadFile(dst));
    EXPECT_EQ(-1, XPath_CopyFile(dir.join("missing").c_str(), dst.c_str()));
    EXPECT_EQ(-1, XPath_CopyFile(src.c_str(), dir.join("no/dir/x").c_str()));
    // An empty source returns -1 just like a missing one, so a caller cannot read this result as
    // proof of an input or output error.
    EXPECT_EQ(-1, XPath_CopyFile(dir.write("empty", "").c_str(), dst.c_str()));

    /* From the current position of the source. */
    xfile_t in, out;
    ASSERT_GE(XFile_Open(&in, src.c_str(), "r", nullptr), 0);
    ASSERT_GE(XFile_Open(&out, dst.c_str(), "cwt", nullptr), 0);
    // Skips the 10000 filler bytes, which leaves only "tail" and explains the count of 4.
    XFile_Seek(&in, 10000, SEEK_SET);
    EXPECT_EQ(4, XFile_Copy(&in, &out));
    XFile_Close(&in);
    XFile_Close(&out);
    EXPECT_EQ("tail", ReadFile(dst));
}

TEST(Paths, ParseSplitsDirectoryAndName) {
    TempDir dir;
    dir.mkdir("existing");
    // result is the length of the file name, or the length of the path when there is no name:
    // "/usr/lib/file.so" gives 7 and "/usr/lib/" gives 9. A nonzero stat lets an existing
    // directory count as path even without a trailing slash.
    struct ParseCase {
        std::string text;
        xbool_t stat;
        int result;
        std::string path;
        std::string file;
    };
    const std::string existing = dir.join("existing");
    // A doubled slash is stored as one, and the path part keeps its closing slash. The last two
    // rows parse the same text: with stat set, "existing" belongs to the path, without it the last
    // component is taken as a file name.
    const ParseCase cases[] = {
        {"/usr/lib/file.so", 0, 7, "/usr/lib/", "file.so"},
        {"usr//lib/file.so", 0, 7, "usr/lib/", "file.so"},
        {"/usr/lib/", 0, 9, "/usr/lib/", ""},
        {"name.txt", 0, 8, "", "name.txt"},
        {"/name.txt", 0, 8, "/", "name.txt"},
        {existing, 1, (int)existing.size(), existing, ""},
        {existing, 0, 8, dir.path() + "/", "existing"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        xpath_t parsed;
        EXPECT_EQ(c.result, XPath_Parse(&parsed, c.text.c_str(), c.stat));
        EXPECT_EQ(c.path, parsed.sPath);
        EXPECT_EQ(c.file, parsed.sFile);
    }
    xpath_t parsed;
    testing::internal::CaptureStdout();
    // Empty text is -1 and a missing output record is -2.
    EXPECT_EQ(-1, XPath_Parse(&parsed, "", 0));
    EXPECT_EQ(-2, XPath_Parse(nullptr, "a/b", 0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("XPath_Parse()")) << out;
}

TEST(Dirs, CreateMakesParents) {
    TempDir dir;
    std::string three = dir.join("one/two/three/");
    EXPECT_EQ(1, XDir_Create(three.c_str(), 0755));
    EXPECT_TRUE(S_ISDIR(ModeOf(dir.join("one/two/three"))));
    EXPECT_EQ(0755u, ModeOf(dir.join("one/two")) & 0755);
    // Creating a directory that already exists succeeds, so callers need not check first.
    EXPECT_EQ(1, XDir_Create(three.c_str(), 0755));
    EXPECT_EQ(1, XDir_Valid(three.c_str()));

    dir.write("file", "x");
    // A regular file stands where a parent directory is needed, so nothing can be created below
    // it.
    EXPECT_EQ(0, XDir_Create(dir.join("file/sub").c_str(), 0755));
    EXPECT_EQ(0, XDir_Create("", 0755));
    std::string tooLong = dir.path() + "/" + std::string(2100, 'a');
    EXPECT_EQ(0, XDir_Create(tooLong.c_str(), 0755));
    EXPECT_FALSE(PathExists(tooLong.substr(0, 2047)));

    // The answer is three-way: 1 for a directory, 0 with ENOTDIR for something else at that path,
    // -1 when nothing is there. Treating the result as a plain boolean would take a missing path
    // for a valid one.
    EXPECT_EQ(0, XDir_Valid(dir.join("file").c_str()));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(-1, XDir_Valid(dir.join("missing").c_str()));
    // An occupied name counts as success even though a regular file holds it, so 1 does not prove
    // that a directory is there. Unlike XDir_Create, this call makes one level only, which is why
    // "x/y" fails below.
    EXPECT_EQ(1, XDir_Make(dir.join("file").c_str(), 0755)); /* it exists */
    EXPECT_EQ(0, XDir_Make(dir.join("x/y").c_str(), 0755));
}

// Everything before the last slash is created as directories and the final name is left alone, so
// a caller can make that file or socket itself.
TEST(Dirs, EnsureDirectoryCreatesTheFilesParent) {
    TempDir dir;
    EXPECT_EQ(1, XPath_EnsureDirectory(dir.join("a/b/file.sock").c_str()));
    EXPECT_TRUE(S_ISDIR(ModeOf(dir.join("a/b"))));
    EXPECT_FALSE(PathExists(dir.join("a/b/file.sock")));
    EXPECT_EQ(1, XPath_EnsureDirectory("/file-under-root"));

    // A bare name is resolved against the working directory, so the test moves into its own
    // folder. The working directory belongs to the whole process and is put back for the tests
    // that follow.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_EQ(0, XPath_EnsureDirectory("bare-name"));
    EXPECT_FALSE(PathExists(dir.join("bare-name")));
    ASSERT_EQ(0, chdir(cwd));

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, XPath_EnsureDirectory(""));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("XPath_EnsureDirectory()"));
}

TEST(Dirs, ListingSkipsDotEntries) {
    TempDir dir;
    dir.write("a", "1");
    dir.write("b", "2");
    dir.mkdir("c");
    xdir_t listing;
    ASSERT_EQ(1, XDir_Open(&listing, dir.path().c_str()));
    // A directory listing has no defined order, so the names are compared as a set.
    std::set<std::string> names;
    char name[256];
    while (XDir_Read(&listing, name, sizeof(name)) == 1) {
        names.insert(name);
        EXPECT_STREQ(name, listing.pCurrEntry);
    }
    // Reading past the end keeps returning 0 while the listing is open; after XDir_Close the same
    // call returns -1.
    EXPECT_EQ(0, XDir_Read(&listing, name, sizeof(name)));
    XDir_Close(&listing);
    EXPECT_EQ((std::set<std::string>{"a", "b", "c"}), names);
    EXPECT_EQ(-1, XDir_Read(&listing, name, sizeof(name)));

    ASSERT_EQ(1, XDir_Open(&listing, dir.mkdir("empty").c_str()));
    // The name buffer is optional: null with size 0 is accepted.
    EXPECT_EQ(0, XDir_Read(&listing, nullptr, 0));
    XDir_Close(&listing);

    EXPECT_EQ(-1, XDir_Open(&listing, dir.join("a").c_str()));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(-1, XDir_Open(&listing, dir.join("missing").c_str()));
    EXPECT_EQ(-1, XDir_Open(&listing, ""));
}

TEST(Dirs, RemoveTakesTheTreeButNotWhatLinksPointTo) {
    // The link targets live in a second folder, so that their survival can be checked after the
    // whole tree is gone.
    TempDir outside;
    std::string keep = outside.write("precious/keep.txt", "keep me");
    std::string keepFile = outside.write("lone.txt", "me too");

    TempDir dir;
    std::string root = dir.mkdir("tree");
    dir.write("tree/a.txt", "a");
    dir.write("tree/sub/b.txt", "b");
    dir.write("tree/sub/deeper/c.txt", "c");
    dir.mkdir("tree/sub/empty");
    // The tree gets a link to a directory, one to a file and one to nothing. Following the first
    // would delete keep.txt, and relying on the target of the last would leave an entry that keeps
    // its directory from being removed.
    ASSERT_EQ(0, symlink(outside.join("precious").c_str(), dir.join("tree/sub/link-to-dir").c_str()));
    ASSERT_EQ(0, symlink(keepFile.c_str(), dir.join("tree/link-to-file").c_str()));
    ASSERT_EQ(0, symlink(dir.join("nowhere").c_str(), dir.join("tree/dangling").c_str()));

    EXPECT_EQ(1, XDir_Remove(root.c_str()));
    EXPECT_FALSE(PathExists(root));
    EXPECT_EQ("keep me", ReadFile(keep));
    EXPECT_EQ("me too", ReadFile(keepFile));

    /* A path that is a link itself loses only the link, through either call. */
    std::string link = dir.join("top-link");
    ASSERT_EQ(0, symlink(outside.join("precious").c_str(), link.c_str()));
    EXPECT_EQ(1, XDir_Remove(link.c_str()));
    EXPECT_FALSE(PathExists(link));
    ASSERT_EQ(0, symlink(outside.join("precious").c_str(), link.c_str()));
    EXPECT_EQ(1, XPath_Remove(link.c_str()));
    EXPECT_FALSE(PathExists(link));
    EXPECT_EQ("keep me", ReadFile(keep));

    /* XPath_Remove takes files and whole directories too. */
    std::string file = dir.write("f", "x");
    EXPECT_EQ(1, XPath_Remove(file.c_str()));
    EXPECT_FALSE(PathExists(file));
    dir.write("t/u/v", "x");
    EXPECT_EQ(1, XPath_Remove(dir.join("t").c_str()));
    EXPECT_FALSE(PathExists(dir.join("t")));
    EXPECT_EQ(-1, XPath_Remove(dir.join("missing").c_str()));

    // errno is cleared first, so the EINVAL seen below was set by this call and not left from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(-1, XDir_Remove(""));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, XDir_Remove(dir.join("missing").c_str()));
}

/* Builds a chain of directories whose full path is longer than the system allows, working from
 * descriptors: the removal cannot even name its deepest entries. */
static void MakeDeepChain(const std::string &top, int levels) {
    // A failing ASSERT in this helper returns only from the helper; the test that called it
    // carries on.
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 200 characters stay below the usual limit of 255 for a single name, so each level can be
    // made and only the joined path grows too long.
    std::string name(200, 'd');
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755)) << strerror(errno);
        // The next level is opened relative to the current one before that is closed, so at most
        // two descriptors are open whatever the depth.
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(leaf, 0);
    close(leaf);
    close(fd);
}

TEST(Dirs, RemoveStopsAtAnEntryThatCannotGo) {
    TempDir dir;
    std::string top = dir.mkdir("deep");
    MakeDeepChain(top, 24); /* about 4,800 characters, more than a listing may be opened with */
    errno = 0;
    // Twenty-four levels of 201 characters, slash included, make 4824, beyond the usual Linux path
    // limit of 4096. The removal reports the error, and the top directory remains.
    EXPECT_EQ(-1, XDir_Remove(top.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_TRUE(PathExists(top));

    // Root is not held back by directory permissions, so this case can only fail as expected for
    // an ordinary user.
    if (geteuid() != 0) {
        /* Without write permission on a directory its entries cannot be unlinked. */
        std::string locked = dir.mkdir("locked/inner");
        dir.write("locked/inner/file", "x");
        chmod(locked.c_str(), 0555);
        errno = 0;
        EXPECT_EQ(-1, XDir_Remove(dir.join("locked").c_str()));
        EXPECT_EQ(EACCES, errno);
        EXPECT_TRUE(PathExists(dir.join("locked/inner/file")));
        // Gives write permission back, without which an ordinary user could not delete the file
        // inside.
        chmod(locked.c_str(), 0755);
    }
}

TEST(Paths, ExistsAndWrappers) {
    TempDir dir;
    std::string file = dir.write("f", "abc");
    EXPECT_EQ(1, XPath_Exists(file.c_str()));
    EXPECT_EQ(1, XPath_Exists(dir.path().c_str()));
    EXPECT_EQ(0, XPath_Exists(dir.join("missing").c_str()));
    EXPECT_EQ(0, XPath_Exists(""));
    EXPECT_EQ(0, XPath_Exists(nullptr));

    xstat_t st;
    EXPECT_EQ(1, xstat(file.c_str(), &st));
    EXPECT_EQ(3, st.st_size);
    // The earlier success left a size of 3 in st, so the 0 below shows that a failure clears the
    // record.
    EXPECT_EQ(-1, xstat(dir.join("missing").c_str(), &st));
    EXPECT_EQ(0, st.st_size);

    // These wrappers return 0 for success like the system calls, not 1 like the XDir and XPath
    // functions.
    EXPECT_EQ(0, xmkdir(dir.join("m").c_str(), 0700));
    EXPECT_EQ(0700u, ModeOf(dir.join("m")) & 0777);
    EXPECT_EQ(0, xchmod(dir.join("m").c_str(), 0750));
    EXPECT_EQ(0750u, ModeOf(dir.join("m")) & 0777);
    EXPECT_EQ(0, xrmdir(dir.join("m").c_str()));
    EXPECT_EQ(0, xunlink(file.c_str()));
    EXPECT_EQ(-1, xunlink(file.c_str()));

    std::string owned = dir.write("owned", "x");
    // A user name that cannot be resolved is an error, while a null name leaves that owner or
    // group alone.
    EXPECT_EQ(-1, xchown(owned.c_str(), "no-such-user-corv", nullptr));
    struct stat before;
    ASSERT_EQ(0, stat(owned.c_str(), &before));
    EXPECT_EQ(0, xchown(owned.c_str(), nullptr, nullptr)); /* nothing asked, nothing changes */
}

TEST(Files, RenameWithoutReplacingRefusesATakenName) {
    TempDir dir;
    const std::string a = dir.write("a", "first"), b = dir.join("b");
    EXPECT_EQ(0, xrename_noreplace(a.c_str(), b.c_str()));
    EXPECT_FALSE(PathExists(a));
    EXPECT_EQ("first", ReadFile(b));

    const std::string c = dir.write("c", "second");
    errno = 0;
    // A refused rename must leave both files as they were, the source included, and give EEXIST so
    // that a caller can tell a taken name from other failures.
    EXPECT_EQ(-1, xrename_noreplace(c.c_str(), b.c_str()));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("first", ReadFile(b)) << "nothing is replaced";
    EXPECT_EQ("second", ReadFile(c));
    // A check that follows links would report this name as free, because its target does not
    // exist.
    ASSERT_EQ(0, symlink(dir.join("nowhere").c_str(), dir.join("dangling").c_str()));
    EXPECT_EQ(-1, xrename_noreplace(c.c_str(), dir.join("dangling").c_str()))
        << "a dangling link takes a name too";
    EXPECT_EQ(EEXIST, errno);
}

TEST(Files, SyncsReachTheFileAndTheDirectory) {
    TempDir dir;
    xfile_t file;
    ASSERT_GE(XFile_Open(&file, dir.join("f").c_str(), "cw", NULL), 0);
    ASSERT_EQ(4, XFile_Write(&file, "data", 4));
    // Takes an offset and a length, here the four bytes just written, and comes before the full
    // sync.
    EXPECT_EQ(1, XFile_StartWriteback(&file, 0, 4));
    EXPECT_EQ(1, XFile_Sync(&file));
    XFile_Close(&file);
    EXPECT_EQ("data", ReadFile(dir.join("f")));

    EXPECT_EQ(1, XDir_Sync(dir.path().c_str()));
    errno = 0;
    EXPECT_EQ(-1, XDir_Sync(dir.join("missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
    // The path exists, so ENOTDIR tells this case apart from the ENOENT of a missing one.
    EXPECT_EQ(-1, XDir_Sync(dir.join("f").c_str())) << "a file is no directory";
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(-1, XDir_Sync(""));
}
