/*
 * Runs the background file thread as reader and as writer and checks the bytes it moves, the
 * SHA-256 it keeps and the errors it passes back. FileThread bundles the file, the hash context
 * and the thread. A reader case loops over Take and Release until Take stops returning data; a
 * writer case calls Put for each chunk and Flush to wait for the rest. The thread updates the hash
 * while it runs, so a case must call Stop before it finishes the digest.
 */
#include <gtest/gtest.h>

#include "tempdir.h"
#include "transfer_io.h"

#include <openssl/evp.h>

#include <cerrno>
#include <string>

using corv_test::ReadFile;
using corv_test::TempDir;

namespace {

// A xorshift generator whose low byte becomes the data, so the same seed gives the same content
// again. The seed must not be 0, which would stay 0 for ever. Seed 1 becomes 0x2001, then 0x42021,
// so the first byte is 0x21.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = (char)(x & 0xff);
    }
    return s;
}

// Uses OpenSSL, not the XSHA256 code under the thread, so the expected value is computed
// independently. The length is passed explicitly because a raw digest may contain zero bytes.
std::string Digest(const std::string &s) {
    uint8_t d[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), NULL);
    return std::string((const char *)d, sizeof(d));
}

std::string Final(xsha256_t *pSha) {
    uint8_t d[XSHA256_DIGEST_SIZE];
    XSHA256_Final(pSha, d);
    return std::string((const char *)d, sizeof(d));
}

/* An open file record, the hash context its thread fills and the thread (1000-byte chunks),
 * stopped before the file closes. */
struct FileThread {
    xfile_t file;
    xsha256_t sha;
    corvalinth_transfer_io_t *pIO = nullptr;
    FileThread(const std::string &path, const char *pFlags) {
        XFile_Open(&file, path.c_str(), pFlags, NULL);
        XSHA256_Init(&sha);
    }
    // The thread has to end before the file it works on is closed.
    ~FileThread() {
        Stop();
        XFile_Close(&file);
    }
    bool Writer() { return (pIO = Corvalinth_TransferIO_StartWriter(&file, &sha, 1000)) != nullptr; }
    bool Reader(uint32_t nChunks) {
        return (pIO = Corvalinth_TransferIO_StartReader(&file, &sha, 1000, nChunks)) != nullptr;
    }
    void Stop() {
        Corvalinth_TransferIO_Stop(pIO);
        // Cases call Stop themselves and the destructor calls it again; clearing the pointer keeps
        // the second call from using a handle that has already ended.
        pIO = nullptr;
    }
};

struct ReadCase {
    const char *what;
    size_t fileSize;
    uint32_t chunks;      /* the most the reader may read */
    size_t expectedBytes; /* what it hands out, in chunks of 1000 */
};

TEST(TransferIO, ReaderHandsOutTheFileInOrderHashedAndNoMoreThanItsChunks) {
    TempDir dir;
    // 5500 bytes make five full chunks and one of 500. 4000 bytes must end after four without an
    // extra empty chunk, and the limit of 3 cuts 9000 bytes off at 3000.
    for (const ReadCase &c :
         {ReadCase{"ends inside a chunk", 5500, 100, 5500},
          ReadCase{"ends on a chunk's end", 4000, 100, 4000},
          ReadCase{"longer than its chunks", 9000, 3, 3000}, ReadCase{"empty", 0, 100, 0}}) {
        SCOPED_TRACE(c.what);
        const std::string content = Pattern(c.fileSize, 7);
        FileThread f(dir.write("src.bin", content), NULL);
        ASSERT_TRUE(f.Reader(c.chunks));
        corvalinth_transfer_io_t *pIO = f.pIO;

        std::string got;
        const uint8_t *pData = NULL;
        int64_t n;
        while ((n = Corvalinth_TransferIO_Take(pIO, &pData)) > 0) {
            EXPECT_LE(n, 1000);
            EXPECT_TRUE(n == 1000 || got.size() + (size_t)n == c.expectedBytes)
                << "only the last chunk is short";
            // The data is copied before Release, which gives the buffer back to the reader for
            // later chunks.
            got.append((const char *)pData, (size_t)n);
            Corvalinth_TransferIO_Release(pIO);
        }
        EXPECT_EQ(0, n);
        EXPECT_EQ(0, Corvalinth_TransferIO_Take(pIO, &pData)) << "the end stays the end";
        // Rounds up to whole chunks: 5500 gives 6499 / 1000 = 6, and an empty file gives 999 /
        // 1000 = 0.
        EXPECT_EQ((c.expectedBytes + 999) / 1000, Corvalinth_TransferIO_Done(pIO));
        f.Stop();
        EXPECT_EQ(content.substr(0, c.expectedBytes), got);
        EXPECT_EQ(Digest(got), Final(&f.sha)) << "the hash covers exactly what was handed out";
    }
}

TEST(TransferIO, ReaderReportsAFailedRead) {
    TempDir dir;
    FileThread f(dir.path(), NULL); /* a directory opens, but reading it fails */
    ASSERT_TRUE(f.Reader(10));
    const uint8_t *pData = NULL;
    // errno is separate for each thread, so the reader's error reaches this one only if Take sets
    // it here. Clearing it first rules out a value left by an earlier call.
    errno = 0;
    EXPECT_EQ(-1, Corvalinth_TransferIO_Take(f.pIO, &pData));
    EXPECT_EQ(EISDIR, errno);
}

TEST(TransferIO, WriterWritesEveryChunkInOrderAndHashesIt) {
    TempDir dir;
    const std::string path = dir.join("dst.bin");
    FileThread f(path, "cew");
    ASSERT_TRUE(f.Writer());
    corvalinth_transfer_io_t *pIO = f.pIO;

    /* Many more chunks than buffers, of different lengths, so the writer falls behind and wraps. */
    std::string all;
    for (uint32_t i = 0; i < 5 * CORVALINTH_TRANSFER_IO_SLOTS; i++) {
        // Lengths run from 1 to 1000 and so never exceed the chunk size: i = 0, 1, 2, 3 give 1,
        // 398, 795 and 192. The seed i + 1 is never 0.
        const std::string chunk = Pattern(1 + (i * 397) % 1000, i + 1);
        ASSERT_EQ(1, Corvalinth_TransferIO_Put(pIO, (const uint8_t *)chunk.data(), chunk.size()));
        all += chunk;
    }
    ASSERT_EQ(1, Corvalinth_TransferIO_Flush(pIO));
    EXPECT_EQ(5u * CORVALINTH_TRANSFER_IO_SLOTS, Corvalinth_TransferIO_Done(pIO));
    EXPECT_EQ(all, ReadFile(path)) << "flushed means on disk";

    // One byte more than the chunk size. The refused chunk must not reach the hash either, which
    // the digest of the accepted data confirms below.
    const std::string tooLong(1001, 'x');
    errno = 0;
    EXPECT_EQ(-1, Corvalinth_TransferIO_Put(pIO, (const uint8_t *)tooLong.data(), tooLong.size()));
    EXPECT_EQ(EINVAL, errno);
    f.Stop();
    EXPECT_EQ(Digest(all), Final(&f.sha));
}

TEST(TransferIO, AFailedWriteIsReportedAndNothingAfterItIsWritten) {
    TempDir dir;
    const std::string path = dir.write("dst.bin", "");
    FileThread f(path, NULL); /* read-only: every write fails */
    ASSERT_TRUE(f.Writer());
    corvalinth_transfer_io_t *pIO = f.pIO;
    const std::string chunk(100, 'a');
    int nFailedPuts = 0;
    // Put can accept a chunk before the thread has tried to write it, so the first calls may
    // succeed. Three times as many chunks as buffers make sure that the failure is met, though not
    // at which call.
    for (int i = 0; i < 3 * CORVALINTH_TRANSFER_IO_SLOTS; i++)
        if (Corvalinth_TransferIO_Put(pIO, (const uint8_t *)chunk.data(), chunk.size()) < 0) nFailedPuts++;
    EXPECT_GT(nFailedPuts, 0) << "once the buffers are full, the failure stops the producer";
    errno = 0;
    EXPECT_EQ(-1, Corvalinth_TransferIO_Flush(pIO));
    EXPECT_EQ(EBADF, errno);
    // Done counts chunks that were really written, not those that Put accepted.
    EXPECT_EQ(0u, Corvalinth_TransferIO_Done(pIO));
    f.Stop();
    EXPECT_EQ("", ReadFile(path));
}

TEST(TransferIO, StopEndsAWriterThatStillHoldsChunks) {
    TempDir dir;
    const std::string path = dir.join("dst.bin");
    FileThread f(path, "cew");
    ASSERT_TRUE(f.Writer());
    corvalinth_transfer_io_t *pIO = f.pIO;
    const std::string chunk(1000, 'b');
    for (int i = 0; i < CORVALINTH_TRANSFER_IO_SLOTS; i++)
        ASSERT_EQ(1, Corvalinth_TransferIO_Put(pIO, (const uint8_t *)chunk.data(), chunk.size()));
    f.Stop(); /* returns without waiting for the rest to be written */
    const std::string written = ReadFile(path);
    // How far the thread got depends on timing, so anything from no chunk to all of them is right;
    // only a partial chunk or surplus data is an error.
    EXPECT_EQ(0u, written.size() % 1000) << "a chunk is written whole or not at all";
    EXPECT_LE(written.size(), chunk.size() * CORVALINTH_TRANSFER_IO_SLOTS);
}

} // namespace
