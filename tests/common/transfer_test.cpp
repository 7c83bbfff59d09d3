/*
 * Tests the file transfer engine by playing both ends in one process. The sending end hands its
 * messages to a queue as serialised bytes; the tests take them off, or build their own with good
 * or bad contents, and pass them to the receiving end one by one. Checks then look at the engine's
 * state, its log lines and what is left in temporary directories. Replacements for a few file
 * system calls record their order and can be told to fail. Their settings are shared by the whole
 * process, so a test that changes them puts them back before its checks.
 */
#include <gtest/gtest.h>

#include "child.h"
#include "logcapture.h"
#include "protocol.h"
#include "tempdir.h"
#include "transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/* The calls that name and sync a received file, as this test binary sees them. link() and
 * renameat2() can be made to fail as they do where a file system has no second names (FAT and
 * exFAT: link() gives EPERM) or no rename that refuses a taken name (EINVAL); while recording,
 * each call is noted in order, with a private name shown as ".corvpart-*" and the recorded
 * directory as "<dir>". Everything else goes to the kernel unchanged. */
namespace fs_seam {
// Guards calls and bRecord, because the engine also works from a thread of its own and may reach
// Note() from there. It is not recursive, so code holding it must not make a call that ends in
// Note().
std::mutex lock;
bool bRecord = false;
// Compared as whole text with the path read from a descriptor, so it must be spelled the way /proc
// spells it: absolute and without a trailing slash.
std::string sDir;
std::vector<std::string> calls;
// Zero lets the call through to the kernel; another value is the errno it fails with, without
// touching the disk. Left set, they would also break the transfers of later tests.
int nLinkErrno = 0, nRenameErrno = 0;

// The whole directory is compared first, since otherwise only its last component would be shown. A
// path without a slash comes back whole, because npos + 1 is 0. For example,
// "/tmp/x/.corvpart-ab12" becomes ".corvpart-*", so that expected lists need not know the changing
// end of the name.
std::string Shown(const std::string &sPath) {
    if (sPath == sDir) return "<dir>";
    std::string sName = sPath.substr(sPath.rfind('/') + 1);
    return sName.rfind(".corvpart-", 0) == 0 ? ".corvpart-*" : sName;
}
// Asks /proc which name the descriptor has at this moment. readlink() writes no terminator, so the
// string is built from the returned length; a failure gives "?" and the recorded call stays
// visible.
std::string FdPath(int nFd) {
    char sLink[64], sPath[4096];
    snprintf(sLink, sizeof(sLink), "/proc/self/fd/%d", nFd);
    ssize_t n = readlink(sLink, sPath, sizeof(sPath) - 1);
    return n > 0 ? std::string(sPath, (size_t)n) : "?";
}
void Note(const std::string &sCall) {
    std::lock_guard<std::mutex> guard(lock);
    if (bRecord) calls.push_back(sCall);
}
// The error number comes in by value and errno is set last, because noting the call allocates and
// locks, which may change errno. The caller can return the -1 directly, as a failed system call
// would.
int Failed(const std::string &sCall, int nErrno) {
    Note(sCall + " failed(" + std::to_string(nErrno) + ")");
    errno = nErrno;
    return -1;
}
} // namespace fs_seam

// A definition in the test binary is chosen before the C library's, so the engine's calls land
// here. The real work must go through syscall(), as calling link() again would recurse. With
// nLinkErrno at EPERM the note reads "link .corvpart-* f.bin failed(1)".
extern "C" int link(const char *pOld, const char *pNew) noexcept {
    const std::string sCall = "link " + fs_seam::Shown(pOld) + " " + fs_seam::Shown(pNew);
    if (fs_seam::nLinkErrno != 0) return fs_seam::Failed(sCall, fs_seam::nLinkErrno);
    // With AT_FDCWD and no flags, linkat behaves as link() does: relative paths start at the
    // working directory and a symbolic link given as the old name is not followed.
    const int nStatus = (int)syscall(SYS_linkat, AT_FDCWD, pOld, AT_FDCWD, pNew, 0);
    if (nStatus < 0) return fs_seam::Failed(sCall, errno);
    fs_seam::Note(sCall);
    return nStatus;
}
extern "C" int renameat2(int nOldDir, const char *pOld, int nNewDir, const char *pNew,
                         unsigned int nFlags) noexcept {
    // Only the flag that forbids replacing is shown, because the tests need to tell such a rename
    // from one that could overwrite a file. Other flags still reach the kernel.
    const std::string sCall = "rename " + fs_seam::Shown(pOld) + " " + fs_seam::Shown(pNew) +
                              (nFlags & RENAME_NOREPLACE ? " noreplace" : "");
    if (fs_seam::nRenameErrno != 0) return fs_seam::Failed(sCall, fs_seam::nRenameErrno);
    const int nStatus = (int)syscall(SYS_renameat2, nOldDir, pOld, nNewDir, pNew, nFlags);
    if (nStatus < 0) return fs_seam::Failed(sCall, errno);
    fs_seam::Note(sCall);
    return nStatus;
}
// Noted before the call and without its outcome, so a failed unlink reads the same in the record
// as one that worked.
extern "C" int unlink(const char *pPath) noexcept {
    fs_seam::Note("unlink " + fs_seam::Shown(pPath));
    return (int)syscall(SYS_unlinkat, AT_FDCWD, pPath, 0);
}
extern "C" int fdatasync(int nFd) noexcept {
    // The name is looked up when the sync is called, so the record shows whether the data was
    // synced while the file still had its private name.
    fs_seam::Note("fdatasync " + fs_seam::Shown(fs_seam::FdPath(nFd)));
    return (int)syscall(SYS_fdatasync, nFd);
}
extern "C" int fsync(int nFd) noexcept {
    // For a descriptor open on the recorded directory this gives "fsync <dir>", which is how the
    // tests see that the new name itself was synced.
    fs_seam::Note("fsync " + fs_seam::Shown(fs_seam::FdPath(nFd)));
    return (int)syscall(SYS_fsync, nFd);
}

using corv_test::LogCapture;
using corv_test::ReadFile;
using corv_test::TempDir;

namespace {

typedef std::vector<uint8_t> Bytes;

// Lower-case hex of the digest: 32 bytes give 64 digits. Each snprintf writes two digits and a
// terminator that the next one overwrites, and the last terminator fills hex[64].
std::string Sha256Hex(const std::string &s) {
    uint8_t d[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), NULL);
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// Makes repeatable pseudo-random bytes with a xorshift generator, so lost or swapped chunks change
// the content where a constant fill would hide them. The start value must not be zero, since zero
// maps to itself. A shorter pattern is the beginning of a longer one.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = (char)(x & 0xff);
    }
    return s;
}

// Names beginning with a dot are included, which the tests rely on to find leftover private files.
// A directory that can't be opened gives the same empty set as an empty one.
std::set<std::string> List(const std::string &sDir) {
    std::set<std::string> names;
    DIR *d = opendir(sDir.c_str());
    if (d == NULL) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
    return names;
}

// The count includes the descriptor that opendir() holds during the listing, so only the
// difference between two counts means anything.
size_t OpenDescriptors() {
    return List("/proc/self/fd").size();
}

/* The wire between the two engines: every message is serialised, then parsed again. */
struct Wire {
    // Holds copies of the bytes in sending order, so they outlive the buffer they were built in.
    std::deque<Bytes> packets;
    // The value is the number of sends that pass before failures begin: with 1, the first send
    // passes and the second and later ones fail. At -1 no send is made to fail and nSent is not
    // counted.
    int nFailAfter = -1; /* make the n-th send fail */
    int nSent = 0;
    // Static, so that it fits the engine's callback type; pCtx must point to a Wire. It gives 1
    // once the message is queued and -1 on failure. The header remains the caller's to free, as
    // StartPacket and FilePacket do.
    static int Send(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength, void *pCtx) {
        Wire *w = (Wire *)pCtx;
        if (w->nFailAfter >= 0 && w->nSent++ >= w->nFailAfter) return -1;
        xbyte_buffer_t buf;
        XByteBuffer_Init(&buf, 0, 0);
        if (!Corvalinth_Proto_Build(&buf, pHeader, pPayload, nLength, XFALSE)) return -1;
        w->packets.emplace_back(buf.pData, buf.pData + buf.nUsed);
        XByteBuffer_Clear(&buf);
        return 1;
    }
};

/* Parses one packet and hands it to the receiving engine by its action; the result of the call. */
int Route(corvalinth_transfer_t *pRx, const Bytes &raw, const std::string &sDir, Wire *pAcks,
          std::string *pAction = NULL) {
    corvalinth_pkg_t pkg;
    // A packet that does not parse gives -100, to keep it apart from the engine's own -1. An
    // action not listed below gives 0, so neither can pass for a success of 1.
    if (!Corvalinth_Package_Parse(&pkg, raw.data(), raw.size())) return -100;
    // The cast does not check the message type, so only file messages may be routed here. The
    // action is copied into a string, which stays valid after the package is cleared.
    std::string sAction = ((corvalinth_pkg_file_t *)pkg.pPackage)->pAction;
    if (pAction) *pAction = sAction;
    int r = 0;
    if (sAction == "start")
        r = Corvalinth_Transfer_HandleStart(pRx, &pkg, sDir.c_str());
    else if (sAction == "chunk")
        r = Corvalinth_Transfer_HandleChunk(pRx, &pkg);
    else if (sAction == "end")
        r = Corvalinth_Transfer_HandleEnd(pRx, &pkg, pAcks ? &Wire::Send : NULL, pAcks);
    else if (sAction == "cancel")
        r = Corvalinth_Transfer_HandleCancel(pRx);
    Corvalinth_Package_Clear(&pkg);
    return r;
}

// Uses the fixed id "id1", which the chunk, end and cancel messages built in these tests repeat so
// that they belong to the same transfer. The defaults describe an empty file.
Bytes StartPacket(const char *pName, uint64_t nSize = 0, uint32_t nChunks = 0) {
    Wire w;
    xjson_obj_t *h = Corvalinth_Proto_BuildFileStart("id1", pName, nSize, nChunks, 65536);
    Wire::Send(h, NULL, 0, &w);
    XJSON_FreeObject(h);
    return w.packets.front();
}

// Takes ownership of the header and frees it, so a builder's result can be passed in directly but
// must not be used again. An empty payload is sent as NULL with length 0, which serves end and
// cancel messages and also the test of a chunk without data.
Bytes FilePacket(xjson_obj_t *h, const Bytes &payload = Bytes()) {
    Wire w;
    Wire::Send(h, payload.empty() ? NULL : payload.data(), payload.size(), &w);
    XJSON_FreeObject(h);
    return w.packets.front();
}

TEST(Transfer, SendsAndReceivesByteExact) {
    LogCapture log;
    // The sizes sit around the chunk boundary: nothing, exactly one chunk, one byte more, and a
    // longer file that ends in a short chunk. They give 0, 1, 2 and 49 chunks.
    const size_t sizes[] = {0, 65536, 65537, 3 * 1024 * 1024 + 123};
    for (size_t nSize : sizes) {
        SCOPED_TRACE(nSize);
        TempDir src, dst;
        const std::string sContent = Pattern(nSize);
        const std::string sPath = src.write("payload.bin", sContent);

        corvalinth_transfer_t tx, rx;
        Corvalinth_Transfer_Init(&tx);
        Corvalinth_Transfer_Init(&rx);
        Wire wire, acks;
        ASSERT_EQ(1, Corvalinth_Transfer_Send(&tx, sPath.c_str(), &Wire::Send, &wire));
        // Rounds up: 65537 + 65535 is 131072, which makes 2 chunks, while an empty file gives
        // 65535 / 65536, which is 0.
        EXPECT_EQ((nSize + 65535) / 65536, tx.nTotalChunks);
        EXPECT_EQ(16u, strlen(tx.sId));
        EXPECT_STREQ("payload.bin", tx.sName);

        size_t nCalls = 0;
        while (Corvalinth_Transfer_SendNext(&tx, &Wire::Send, &wire) == 1) nCalls++;
        // Send has already put out the start message. SendNext then succeeds once for each chunk
        // and once more for the end message, so even an empty file takes one call.
        EXPECT_EQ(tx.nTotalChunks + 1u, nCalls);
        EXPECT_EQ(XTRANSFER_STATE_DONE, tx.eState);
        // Asking again after the end gives 0, which separates "nothing left" from the -1 of a
        // failure.
        EXPECT_EQ(0, Corvalinth_Transfer_SendNext(&tx, &Wire::Send, &wire));

        std::string sLast;
        while (!wire.packets.empty()) {
            EXPECT_EQ(1, Route(&rx, wire.packets.front(), dst.path(), &acks, &sLast));
            wire.packets.pop_front();
        }
        EXPECT_EQ("end", sLast);
        EXPECT_EQ(XTRANSFER_STATE_DONE, rx.eState);

        const std::string sGot = ReadFile(dst.join("payload.bin"));
        EXPECT_EQ(nSize, sGot.size());
        EXPECT_TRUE(sGot == sContent);
        EXPECT_EQ(Sha256Hex(sContent), Sha256Hex(sGot));

        // The receiver answers once for the whole file, at its end, and not after each chunk.
        ASSERT_EQ(1u, acks.packets.size());
        corvalinth_pkg_t ack;
        ASSERT_TRUE(Corvalinth_Package_Parse(&ack, acks.packets[0].data(), acks.packets[0].size()));
        auto *f = (corvalinth_pkg_file_t *)ack.pPackage;
        EXPECT_STREQ("ack", f->pAction);
        // In an acknowledgement this field carries the number of chunks received, not the last
        // index: 2 for the file of 65537 bytes, whose last chunk has index 1.
        EXPECT_EQ(tx.nTotalChunks, f->transfer.nChunkIndex);
        EXPECT_STREQ(tx.sId, f->transfer.pTransferId);
        Corvalinth_Package_Clear(&ack);

        Corvalinth_Transfer_Destroy(&tx);
        // Destroyed before the last check on purpose: this call deletes an unfinished file, and
        // must leave a finished one alone.
        Corvalinth_Transfer_Destroy(&rx);
        EXPECT_EQ(sContent.size(), ReadFile(dst.join("payload.bin")).size()) << "a finished file stays";
    }
}

TEST(Transfer, RefusesNamesOutsideTheDirectory) {
    LogCapture log;
    TempDir root;
    const std::string sDir = root.mkdir("in");
    const std::string sTooLong(5000, 'n'); /* a path cut at its bound would name another file */
    const std::string names[] = {"",     ".",     "..",   "../escape", "a/b", "/etc/passwd",
                                 "a\\b", "..\\x", "sub/", sTooLong};
    for (const std::string &sName : names) {
        const char *pName = sName.c_str();
        SCOPED_TRACE(sName.substr(0, 20));
        log.Clear();
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        EXPECT_EQ(-1, Route(&rx, StartPacket(pName), sDir, NULL));
        // A bad name is turned away before the transfer begins, so the state is still idle. A
        // usable name that can't be created ends in the error state instead, as the next test
        // shows.
        EXPECT_EQ(XTRANSFER_STATE_IDLE, rx.eState);
        EXPECT_TRUE(log.Has("Assert failed:") && log.Has("Corvalinth_Transfer_HandleStart")) << log.Text();
        Corvalinth_Transfer_Destroy(&rx);
    }
    EXPECT_TRUE(List(sDir).empty());
    // "../escape" would land beside "in", so the parent directory must be looked at as well as the
    // receiving one.
    EXPECT_EQ(std::set<std::string>({"in"}), List(root.path()));
}

TEST(Transfer, NeverOpensWhatIsAlreadyThere) {
    LogCapture log;
    TempDir root, outside;
    const std::string sDir = root.mkdir("in");
    const std::string sExisting = root.write("in/exists.txt", "keep me");
    const std::string sTarget = outside.write("target.txt", "outside");
    ASSERT_EQ(0, symlink(sTarget.c_str(), (sDir + "/link.txt").c_str()));
    // This link points to a name that does not exist. An open that followed it would create
    // new.txt in the other directory, which the last listing of this test would show.
    ASSERT_EQ(0, symlink((outside.path() + "/new.txt").c_str(), (sDir + "/dangling.txt").c_str()));

    for (const char *pName : {"exists.txt", "link.txt", "dangling.txt"}) {
        SCOPED_TRACE(pName);
        log.Clear();
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        // The name is claimed at the start message, so the refusal comes before any content is
        // sent.
        EXPECT_EQ(-1, Route(&rx, StartPacket(pName, 3, 1), sDir, NULL));
        EXPECT_EQ(XTRANSFER_STATE_ERROR, rx.eState);
        EXPECT_TRUE(log.Has("Failed to open transfer destination for writing: id(id1)")) << log.Text();
        /* A chunk after the refused start writes nothing anywhere. */
        EXPECT_EQ(-1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0), Bytes{'b', 'a', 'd'}),
                            sDir, NULL));
        Corvalinth_Transfer_Destroy(&rx);
    }
    EXPECT_EQ("keep me", ReadFile(sExisting));
    EXPECT_EQ("outside", ReadFile(sTarget));
    EXPECT_EQ(std::set<std::string>({"target.txt"}), List(outside.path()));
}

TEST(Transfer, InboundEdgeCases) {
    LogCapture log;
    TempDir dst;
    // An empty file still needs a valid digest in its end message, namely that of no bytes at all.
    const std::string sEmptyHash = Sha256Hex("");
    {
        SCOPED_TRACE("empty file: start with 0 chunks, then end");
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        Wire acks;
        EXPECT_EQ(1, Route(&rx, StartPacket("empty.txt"), dst.path(), &acks));
        EXPECT_EQ(1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileEnd("id1", sEmptyHash.c_str())),
                           dst.path(), &acks));
        EXPECT_EQ(XTRANSFER_STATE_DONE, rx.eState);
        EXPECT_TRUE(corv_test::PathExists(dst.join("empty.txt")));
        EXPECT_EQ("", ReadFile(dst.join("empty.txt")));
        ASSERT_EQ(1u, acks.packets.size());
        Corvalinth_Transfer_Destroy(&rx);
    }
    {
        SCOPED_TRACE("zero chunks but a size");
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        log.Clear();
        // Ten bytes can't arrive in zero chunks. Zero chunks are accepted only together with size
        // zero, as in the block above.
        EXPECT_EQ(-1, Route(&rx, StartPacket("z.txt", 10, 0), dst.path(), NULL));
        EXPECT_TRUE(log.Has("Inbound transfer start has invalid zero-chunk payload: id(id1)")) << log.Text();
        EXPECT_FALSE(corv_test::PathExists(dst.join("z.txt")));
    }
    {
        SCOPED_TRACE("chunk order, missing payload, digest case and length");
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        EXPECT_EQ(1, Route(&rx, StartPacket("c.txt", 3, 1), dst.path(), NULL));
        log.Clear();
        EXPECT_EQ(-1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0)), dst.path(), NULL));
        EXPECT_TRUE(log.Has("Inbound transfer chunk is missing payload: id(id1), chunk(0/1)")) << log.Text();
        // A chunk without data is refused but does not end the transfer: the expected index is
        // still 0, so the same chunk can follow with its data. A wrong index, further down, does
        // end it.
        EXPECT_EQ(XTRANSFER_STATE_RECEIVING, rx.eState);
        EXPECT_EQ(1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0), Bytes{'a', 'b', 'c'}),
                           dst.path(), NULL));
        std::string sUpper = Sha256Hex("abc");
        // The digest is accepted in upper case too. The cast matters because toupper() is
        // undefined for negative values, which a plain char may hold.
        for (char &ch : sUpper) ch = (char)toupper((unsigned char)ch);
        EXPECT_EQ(1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileEnd("id1", sUpper.c_str())), dst.path(),
                           NULL));
        EXPECT_EQ(XTRANSFER_STATE_DONE, rx.eState);
        EXPECT_EQ("abc", ReadFile(dst.join("c.txt")));

        // The same record is used again without a new Init: a start is accepted after a finished
        // transfer, and below after failed ones.
        EXPECT_EQ(1, Route(&rx, StartPacket("d.txt", 3, 1), dst.path(), NULL));
        log.Clear();
        EXPECT_EQ(-1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 1), Bytes{'x'}),
                            dst.path(), NULL));
        EXPECT_TRUE(log.Has("Inbound transfer chunk index mismatch: id(id1), expected(0), got(1)"))
            << log.Text();
        EXPECT_EQ(XTRANSFER_STATE_ERROR, rx.eState);

        EXPECT_EQ(1, Route(&rx, StartPacket("e.txt", 0, 0), dst.path(), NULL));
        log.Clear();
        // Dropping one digit leaves 63, so the digest is refused for its form before it can be
        // compared with the content.
        EXPECT_EQ(-1,
                  Route(&rx, FilePacket(Corvalinth_Proto_BuildFileEnd("id1", sEmptyHash.substr(1).c_str())),
                        dst.path(), NULL));
        EXPECT_TRUE(log.Has("Inbound transfer end is missing valid SHA-256: id(id1)")) << log.Text();

        EXPECT_EQ(1, Route(&rx, StartPacket("f.txt", 0, 0), dst.path(), NULL));
        log.Clear();
        // This digest has the right form but belongs to other content, so it must reach the
        // comparison and give the mismatch line, not the one about a missing digest.
        EXPECT_EQ(-1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileEnd("id1", Sha256Hex("x").c_str())),
                            dst.path(), NULL));
        EXPECT_TRUE(log.Has("Inbound transfer SHA-256 mismatch: id(id1)")) << log.Text();
        Corvalinth_Transfer_Destroy(&rx);
    }
}

TEST(Transfer, PartialFilesAreRemoved) {
    LogCapture log;
    TempDir dst;
    corvalinth_transfer_t rx;
    Corvalinth_Transfer_Init(&rx);
    EXPECT_EQ(1, Route(&rx, StartPacket("one.txt", 10, 2), dst.path(), NULL));
    EXPECT_EQ(
        1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0), Bytes{'1'}), dst.path(), NULL));
    EXPECT_EQ(1, Route(&rx, StartPacket("two.txt", 10, 2), dst.path(), NULL));
    /* A new start removes the partial file; the one under way has only its private name. */
    std::set<std::string> names = List(dst.path());
    // Had the first file's partial content stayed, two private names would be listed here.
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names.begin()->rfind(".corvpart-", 0)) << *names.begin();
    struct stat st;
    ASSERT_EQ(0, stat(dst.join(*names.begin()).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "only the user may read what is not verified yet";

    EXPECT_EQ(1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileCancel("id1", "user")), dst.path(), NULL));
    EXPECT_EQ(XTRANSFER_STATE_CANCELLED, rx.eState);
    EXPECT_TRUE(List(dst.path()).empty());
    EXPECT_TRUE(log.Has("Transfer cancelled by remote peer: id(id1)"));

    // Leaves one more file half received, so that Destroy has something to remove; the cancelled
    // one is already gone.
    EXPECT_EQ(1, Route(&rx, StartPacket("three.txt", 10, 2), dst.path(), NULL));
    Corvalinth_Transfer_Destroy(&rx);
    EXPECT_TRUE(List(dst.path()).empty()) << "closing the connection removes the partial file";
}

TEST(Transfer, SendOverAnActiveTransferReleasesIt) {
    LogCapture log;
    TempDir src, dst;
    // 200000 bytes make four chunks, so this transfer is still under way after the single SendNext
    // below.
    const std::string sA = src.write("a.bin", Pattern(200000));
    // Taken once the log capture and both directories exist and before the engine opens anything,
    // so a later difference comes from the transfer.
    const size_t nBaseline = OpenDescriptors();

    corvalinth_transfer_t t;
    Corvalinth_Transfer_Init(&t);
    Wire wire;
    ASSERT_EQ(1, Route(&t, StartPacket("partial.bin", 10, 2), dst.path(), NULL));
    ASSERT_EQ(1,
              Route(&t, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0), Bytes{'1'}), dst.path(), NULL));
    // The one extra descriptor is the partial inbound file. The count stays the same after Send,
    // where it must stand for the new source instead; two extra would mean that the old file was
    // left open.
    EXPECT_EQ(nBaseline + 1, OpenDescriptors());

    ASSERT_EQ(1, Corvalinth_Transfer_Send(&t, sA.c_str(), &Wire::Send, &wire));
    EXPECT_TRUE(List(dst.path()).empty()) << "the partial inbound file is gone";
    EXPECT_EQ(nBaseline + 1, OpenDescriptors()) << "only the new source is open";

    ASSERT_EQ(1, Corvalinth_Transfer_SendNext(&t, &Wire::Send, &wire));
    ASSERT_EQ(1, Corvalinth_Transfer_Send(&t, sA.c_str(), &Wire::Send, &wire));
    EXPECT_EQ(nBaseline + 1, OpenDescriptors()) << "the earlier source is closed";
    // One chunk of the earlier transfer had gone out, so zero shows that the new one counts from
    // the beginning.
    EXPECT_EQ(0u, t.nCurrentChunk);

    Corvalinth_Transfer_Destroy(&t);
    EXPECT_EQ(nBaseline, OpenDescriptors());
}

TEST(Transfer, SourceThatShrinksEndsWithWhatWasSent) {
    LogCapture log;
    TempDir src, dst;
    // 70000 bytes are two chunks, of 65536 and 4464 bytes.
    const std::string sContent = Pattern(70000);
    const std::string sPath = src.write("s.bin", sContent);
    corvalinth_transfer_t tx, rx;
    Corvalinth_Transfer_Init(&tx);
    Corvalinth_Transfer_Init(&rx);
    Wire wire;
    ASSERT_EQ(1, Corvalinth_Transfer_Send(&tx, sPath.c_str(), &Wire::Send, &wire));
    ASSERT_EQ(2u, tx.nTotalChunks);
    // Cut only after the start message has announced 70000 bytes in two chunks, so the sender
    // meets the end of the file earlier than it planned.
    ASSERT_EQ(0, truncate(sPath.c_str(), 10));

    EXPECT_EQ(1, Corvalinth_Transfer_SendNext(&tx, &Wire::Send, &wire)); /* the 10 bytes left */
    EXPECT_EQ(1, Corvalinth_Transfer_SendNext(&tx, &Wire::Send, &wire)); /* end of file: the end message */
    EXPECT_EQ(XTRANSFER_STATE_DONE, tx.eState);
    // The start, one chunk of 10 bytes and the end; the second announced chunk is not sent.
    EXPECT_EQ(3u, wire.packets.size());

    while (!wire.packets.empty()) {
        EXPECT_EQ(1, Route(&rx, wire.packets.front(), dst.path(), NULL));
        wire.packets.pop_front();
    }
    // Receiving less than announced is accepted as long as the digest matches what came. Receiving
    // more is refused, as the test of hostile transfers shows.
    EXPECT_EQ(XTRANSFER_STATE_DONE, rx.eState);
    EXPECT_EQ(sContent.substr(0, 10), ReadFile(dst.join("s.bin")));
    Corvalinth_Transfer_Destroy(&tx);
    Corvalinth_Transfer_Destroy(&rx);
}

TEST(Transfer, OutboundFailures) {
    LogCapture log;
    TempDir src;
    corvalinth_transfer_t t;
    Corvalinth_Transfer_Init(&t);
    Wire wire;

    // A directory can be examined but is no regular file, which takes a different path from the
    // missing name below, where the examination itself fails.
    EXPECT_EQ(-1, Corvalinth_Transfer_Send(&t, src.path().c_str(), &Wire::Send, &wire));
    EXPECT_TRUE(log.Has("Transfer source is not a regular file"));
    EXPECT_EQ(XTRANSFER_STATE_ERROR, t.eState);

    EXPECT_EQ(-1, Corvalinth_Transfer_Send(&t, src.join("missing").c_str(), &Wire::Send, &wire));
    EXPECT_TRUE(log.Has("Failed to stat transfer source"));

    const std::string sFile = src.write("f.bin", Pattern(70000));
    wire.nFailAfter = 1; /* start goes out, the first chunk fails */
    // nSent is still 0 here, as sends are counted only once nFailAfter is set. The start compares
    // 0 with 1 and passes; the chunk compares 1 with 1 and fails.
    ASSERT_EQ(1, Corvalinth_Transfer_Send(&t, sFile.c_str(), &Wire::Send, &wire));
    EXPECT_EQ(-1, Corvalinth_Transfer_SendNext(&t, &Wire::Send, &wire));
    EXPECT_TRUE(log.Has("Failed to send transfer chunk"));
    EXPECT_EQ(XTRANSFER_STATE_ERROR, t.eState);
    Corvalinth_Transfer_Destroy(&t);
    EXPECT_EQ(Pattern(70000), ReadFile(sFile)) << "the source is never changed";

    char a[32], b[32];
    Corvalinth_Transfer_GenerateId(a, sizeof(a));
    Corvalinth_Transfer_GenerateId(b, sizeof(b));
    EXPECT_EQ(16u, strlen(a));
    // Compares only the last four of the 16 characters: two ids made one right after the other
    // must differ there, even if their beginnings are equal.
    EXPECT_NE(std::string(a + 12), std::string(b + 12));
    EXPECT_STREQ("unknown", Corvalinth_Transfer_StateToString((corvalinth_transfer_state_t)17));
}

} // namespace

/* A peer sending more, longer or other than it announced leaves nothing behind: no file under the
 * announced name and no temporary one. */
TEST(Transfer, HostileInboundTransfersLeaveNothingOnDisk) {
    auto chunk = [](uint32_t nIndex, size_t nBytes) {
        return FilePacket(Corvalinth_Proto_BuildFileChunk("id1", nIndex), Bytes(nBytes, 'z'));
    };
    // The digest is of the given text, whether or not that was sent, so a case can end with a
    // digest that does not fit.
    auto end = [](const std::string &content) {
        return FilePacket(Corvalinth_Proto_BuildFileEnd("id1", Sha256Hex(content).c_str()));
    };
    // The first chunk completes the announced single byte, and 39 more follow. The first of those
    // is already one too many.
    std::vector<Bytes> overCounted = {StartPacket("f.bin", 1, 1), chunk(0, 1)};
    for (uint32_t i = 1; i < 40; i++) overCounted.push_back(chunk(i, 1));
    struct Case {
        const char *name;
        std::vector<Bytes> packets;
        // The log line to look for. Empty means that no message of the case is refused, and "?"
        // means that the last one is refused but its line is not checked.
        const char *line;
        const char *failure = ""; /* the reason the user is given, for a transfer that got under way */
    };
    /* A start refused for its name alone: valid UTF-8 holding a control, or not UTF-8 at all. */
    auto unusable = [](const char *pLabel, const char *pName) {
        return Case{pLabel, {StartPacket(pName, 1, 1)}, "unusable transfer id or file name"};
    };
    // The limits are broken one at a time. 65537 bytes can't fit in one chunk; a chunk of 65537
    // bytes is within the announced 200000 yet larger than one chunk may be; and "zzz" arrives
    // with the digest of "abc". Cases refused at their start keep an empty failure reason, since
    // no transfer got under way.
    const Case cases[] = {
        {"40 chunks for one", overCounted, "Inbound transfer chunk exceeds the announced file",
         "more came than was announced"},
        {"more bytes than announced",
         {StartPacket("f.bin", 3, 1), chunk(0, 4)},
         "Inbound transfer chunk exceeds the announced file",
         "more came than was announced"},
        {"chunk over 64 KiB",
         {StartPacket("f.bin", 200000, 4), chunk(0, 65537)},
         "Inbound transfer chunk exceeds the announced file",
         "more came than was announced"},
        {"size beyond its chunks",
         {StartPacket("f.bin", 65537, 1)},
         "Inbound transfer start announces more than its chunks hold"},
        {"hash mismatch",
         {StartPacket("f.bin", 3, 1), chunk(0, 3), end("abc")},
         "SHA-256 mismatch",
         "its content does not match its checksum"},
        {"gap in the chunks",
         {StartPacket("f.bin", 6, 2), chunk(1, 3)},
         "chunk index mismatch",
         "its pieces came out of order"},
        {"stopped midway", {StartPacket("f.bin", 6, 2), chunk(0, 3)}, ""},
        /* The JSON layer keeps this one escaped, so the bare-name check refuses it first. */
        {"escape in the name", {StartPacket("f\x1b[2J.bin", 1, 1)}, "?"},
        {"DEL in the name", {StartPacket("f\x7f.bin", 1, 1)}, "unusable transfer id or file name"},
        {"C1 in the name", {StartPacket("f\xc2\x9b.bin", 1, 1)}, "unusable transfer id or file name"},
        {"right-to-left override",
         {StartPacket("f\xe2\x80\xaegpj.bin", 1, 1)},
         "unusable transfer id or file name"},
        {"isolate in the name",
         {StartPacket("f\xe2\x81\xa6.bin", 1, 1)},
         "unusable transfer id or file name"},
        unusable("C1 next line in the name", "f\xc2\x85.bin"),
        unusable("first embedding control", "f\xe2\x80\xaa.bin"),
        unusable("stray continuation byte", "f\x9b.bin"),
        unusable("lead byte without its continuation", "f\xc3.bin"),
        unusable("overlong slash", "f\xc0\xaf.bin"),
        unusable("encoded surrogate", "f\xed\xa0\x80.bin"),
        unusable("beyond U+10FFFF", "f\xf4\x90\x80\x80.bin"),
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TempDir dst;
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        int nLast = 1;
        for (const Bytes &packet : c.packets) {
            // Stops at the first message that puts the receiver in error, so nLast keeps the
            // result of the refusal itself and not that of a later message.
            if (rx.eState == XTRANSFER_STATE_ERROR) break;
            nLast = Route(&rx, packet, dst.path(), NULL);
            /* While it is under way, the content has only its private name. */
            EXPECT_EQ(0u, List(dst.path()).count("f.bin"));
        }
        // The transfer stopped midway has no refusal to expect; there it is Destroy that must
        // remove the partial file.
        if (*c.line) {
            EXPECT_EQ(-1, nLast);
        }
        if (*c.line && strcmp(c.line, "?") != 0) {
            EXPECT_TRUE(log.Has(c.line)) << log.Text();
        }
        EXPECT_STREQ(c.failure, rx.sFailure);
        Corvalinth_Transfer_Destroy(&rx); /* the session's end */
        // The listing includes names with a leading dot, so a forgotten private file fails this as
        // surely as one under the announced name.
        EXPECT_EQ(std::set<std::string>(), List(dst.path()));
    }
}

/* The names a user's files carry, in the scripts they are written in, arrive under the very bytes
 * they were sent with. */
TEST(Transfer, TakesEveryValidUtf8NameByteExact) {
    LogCapture log;
    // The names are written as bytes, so the encoding of the source file plays no part. One
    // literal is split in two because the "e" after \x9f would otherwise be read as another hex
    // digit.
    const char *names[] = {"\xc3\x84nderung.txt", /* Änderung.txt */
                           "\xc3\x84rger.txt",    /* Ärger.txt */
                           "stra\xc3\x9f"
                           "e.txt",                                /* straße.txt */
                           "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt", /* файл.txt */
                           "\xe6\x97\xa5\xe6\x9c\xac.txt",         /* 日本.txt */
                           "emoji-\xf0\x9f\x98\x80.txt",           /* emoji-😀.txt */
                           "na\xc3\xafve.txt",                     /* naïve.txt */
                           "\xc2\xa0nbsp and spaces .txt"};        /* U+00A0, the first after C1 */
    for (const char *pName : names) {
        SCOPED_TRACE(pName);
        TempDir src, dst;
        const std::string sContent = Pattern(70000);
        const std::string sPath = src.write(pName, sContent);
        corvalinth_transfer_t tx, rx;
        Corvalinth_Transfer_Init(&tx);
        Corvalinth_Transfer_Init(&rx);
        Wire wire;
        ASSERT_EQ(1, Corvalinth_Transfer_Send(&tx, sPath.c_str(), &Wire::Send, &wire));
        while (Corvalinth_Transfer_SendNext(&tx, &Wire::Send, &wire) == 1) {}
        for (const Bytes &packet : wire.packets) EXPECT_EQ(1, Route(&rx, packet, dst.path(), NULL));
        EXPECT_EQ(XTRANSFER_STATE_DONE, rx.eState) << log.Text();
        EXPECT_STREQ(pName, rx.sName);
        // Compares bytes, so a name changed to another Unicode form that looks the same, such as a
        // letter with a separate accent, would fail.
        EXPECT_EQ(std::set<std::string>({pName}), List(dst.path()));
        EXPECT_TRUE(sContent == ReadFile(dst.join(pName)));
        Corvalinth_Transfer_Destroy(&tx);
        Corvalinth_Transfer_Destroy(&rx);
    }
}

/* A name the file system cannot hold is refused at its start, with that reason, before any byte
 * comes; the name kept for the told line keeps its head and its end, cut between characters. */
TEST(Transfer, ANameTooLongForTheFileSystemIsRefusedWithThatReason) {
    // 150 letters of two bytes each make 300 bytes, and 304 with the ending, more than the 255
    // that common Linux file systems allow for a name.
    std::string sLong;
    while (sLong.size() < 300) sLong += "\xc3\xa9"; /* é: a cut at 255 bytes would split one */
    // The second name is too long as well but plain ASCII, where any place is good for a cut. At
    // 4000 bytes it is still short enough to reach the file system; the 5000 bytes used earlier
    // are refused before that.
    for (const std::string &sName : {sLong + ".txt", std::string(4000, 'n')}) {
        SCOPED_TRACE(sName.size());
        LogCapture log;
        TempDir dst;
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        EXPECT_EQ(-1, Route(&rx, StartPacket(sName.c_str(), 3, 1), dst.path(), NULL));
        EXPECT_EQ(XTRANSFER_STATE_ERROR, rx.eState);
        EXPECT_STREQ("File name too long", rx.sFailure);
        /* Its head and its end around an ellipsis, cut between characters. */
        const std::string sKept = rx.sName;
        // The ellipsis marks the cut. What stands before it must be the beginning of the sent
        // name, and what follows must be its end, so the user still sees the file's extension.
        const size_t nCut = sKept.find("\u2026");
        ASSERT_NE(std::string::npos, nCut) << sKept;
        EXPECT_EQ(sName.substr(0, nCut), sKept.substr(0, nCut));
        // The ellipsis takes three bytes in UTF-8, so the tail begins at nCut + 3.
        const std::string sTail = sKept.substr(nCut + 3);
        EXPECT_EQ(sName.substr(sName.size() - sTail.size()), sTail);
        EXPECT_GE(sTail.size(), 47u);
        EXPECT_LE(sKept.size(), 255u);
        // There are two cuts, and each may give up one byte to keep a two-byte letter whole, so
        // the kept name may fall to 253 bytes but no lower.
        EXPECT_GE(sKept.size(), 253u);
        EXPECT_TRUE(List(dst.path()).empty());
        Corvalinth_Transfer_Destroy(&rx);
    }
}

namespace {

struct NamingCase {
    const char *name;
    int nLinkErrno;       /* what link() gives, 0 for the kernel's answer */
    int nRenameErrno;     /* what renameat2() gives, 0 for the kernel's answer */
    bool bTaken;          /* a file takes the name while the content is arriving */
    const char *keptName; /* the name the verified content ends under: "f.bin" or ".corvpart-*" */
    const char *failure;  /* the reason it did not take its own name */
    // The expected record from the end message up to the acknowledgement, compared in order, so a
    // sync that comes too late fails as much as a missing one.
    std::vector<std::string> calls;
};

/* The end of a one-chunk transfer, with the calls the engine made from its end message on. */
std::vector<std::string> EndRecorded(corvalinth_transfer_t *pRx, const std::string &sDir, int *pResult) {
    corvalinth_pkg_t pkg;
    const Bytes raw = FilePacket(Corvalinth_Proto_BuildFileEnd("id1", Sha256Hex("new").c_str()));
    // The marker matches no expected list, so a message that does not parse shows up as a
    // difference there. The result is then left as the caller set it.
    if (!Corvalinth_Package_Parse(&pkg, raw.data(), raw.size())) return {"unparsed"};
    {
        // The lock is held in its own block and released before HandleEnd runs: the engine's calls
        // take the same lock in Note() and would otherwise wait for ever.
        std::lock_guard<std::mutex> guard(fs_seam::lock);
        fs_seam::calls.clear();
        fs_seam::sDir = sDir;
        fs_seam::bRecord = true;
    }
    Wire acks;
    // Captures nothing, so it converts to the plain function pointer the engine wants. Its note
    // puts the acknowledgement in the same record as the syncs, which shows that it came after
    // them.
    auto ack = [](xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength, void *pCtx) {
        fs_seam::Note("ack");
        return Wire::Send(pHeader, pPayload, nLength, pCtx);
    };
    *pResult = Corvalinth_Transfer_HandleEnd(pRx, &pkg, ack, &acks);
    Corvalinth_Package_Clear(&pkg);
    // Held until the returned copy has been made. Recording stops here, so the clean-up of the
    // directories and the next transfers leave no notes.
    std::lock_guard<std::mutex> guard(fs_seam::lock);
    fs_seam::bRecord = false;
    return fs_seam::calls;
}

} // namespace

/* A verified file is never deleted for want of a name: it takes its name by a second name, else
 * by a rename that replaces nothing (a file system without hard links), else it stays under its
 * private name, which the record gives for the user. Its data is synced before it is named, the
 * directory after, and only then is it acknowledged. */
TEST(Transfer, AVerifiedFileIsNamedOrKeptWhateverTheFileSystemAllows) {
    // The numbers in the records are Linux errno values: 1 is EPERM, 17 EEXIST and 22 EINVAL. The
    // 17 comes from the kernel itself, because the name really is taken. A taken name ends the
    // attempt without trying the rename, and where both ways are unsupported the reason given is
    // that of the failed link. A rename needs no unlink after it, since it moves the only name.
    const NamingCase cases[] = {
        {"second name",
         0,
         0,
         false,
         "f.bin",
         "",
         {"fdatasync .corvpart-*", "link .corvpart-* f.bin", "unlink .corvpart-*", "fsync <dir>", "ack"}},
        {"no hard links, as on vfat",
         EPERM,
         0,
         false,
         "f.bin",
         "",
         {"fdatasync .corvpart-*", "link .corvpart-* f.bin failed(1)", "rename .corvpart-* f.bin noreplace",
          "fsync <dir>", "ack"}},
        {"no hard links and no rename that replaces nothing",
         EPERM,
         EINVAL,
         false,
         ".corvpart-*",
         "Operation not permitted",
         {"fdatasync .corvpart-*", "link .corvpart-* f.bin failed(1)",
          "rename .corvpart-* f.bin noreplace failed(22)", "fsync <dir>", "ack"}},
        {"name taken meanwhile",
         0,
         0,
         true,
         ".corvpart-*",
         "a file of that name is already there",
         {"fdatasync .corvpart-*", "link .corvpart-* f.bin failed(17)", "fsync <dir>", "ack"}},
        {"no hard links, name taken meanwhile",
         EPERM,
         0,
         true,
         ".corvpart-*",
         "a file of that name is already there",
         {"fdatasync .corvpart-*", "link .corvpart-* f.bin failed(1)",
          "rename .corvpart-* f.bin noreplace failed(17)", "fsync <dir>", "ack"}},
    };
    for (const NamingCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TempDir dst;
        corvalinth_transfer_t rx;
        Corvalinth_Transfer_Init(&rx);
        ASSERT_EQ(1, Route(&rx, StartPacket("f.bin", 3, 1), dst.path(), NULL));
        ASSERT_EQ(1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0), Bytes{'n', 'e', 'w'}),
                           dst.path(), NULL));
        // Written only after the start was accepted, because a start for a name already in use
        // would be refused at once.
        if (c.bTaken) dst.write("f.bin", "old");
        fs_seam::nLinkErrno = c.nLinkErrno;
        fs_seam::nRenameErrno = c.nRenameErrno;
        int nResult = 0;
        const std::vector<std::string> calls = EndRecorded(&rx, dst.path(), &nResult);
        // Put back before the checks: an ASSERT below leaves the test early and would otherwise
        // pass the failures on to later tests.
        fs_seam::nLinkErrno = fs_seam::nRenameErrno = 0;

        // Keeping the content under its private name still counts as success, and the sender gets
        // its acknowledgement; only sFailure and sSavedAs tell the difference.
        EXPECT_EQ(1, nResult) << log.Text();
        EXPECT_EQ(XTRANSFER_STATE_DONE, rx.eState);
        EXPECT_EQ(c.calls, calls);
        EXPECT_STREQ(c.failure, rx.sFailure);
        std::set<std::string> names = List(dst.path());
        std::string sKept;
        // Finds the name that holds the verified content. When another file took "f.bin", that
        // entry is passed over and the private name remains.
        for (const std::string &sName : names)
            if (sName != "f.bin" || !c.bTaken) sKept = sName;
        ASSERT_EQ(c.bTaken ? 2u : 1u, names.size());
        EXPECT_EQ(c.keptName, fs_seam::Shown(sKept));
        EXPECT_EQ("new", ReadFile(dst.join(sKept)));
        if (c.bTaken) {
            EXPECT_EQ("old", ReadFile(dst.join("f.bin"))) << "nothing is replaced";
        }
        // The full path is given only when the file kept its private name; under its own name the
        // field stays empty.
        EXPECT_EQ(sKept == "f.bin" ? "" : dst.join(sKept), std::string(rx.sSavedAs));

        Corvalinth_Transfer_Destroy(&rx);
        // The same names as before must be listed: once verified, the file is no longer a partial
        // one that Destroy removes, even under its private name.
        EXPECT_EQ(names, List(dst.path())) << "the end of the session keeps the verified file";
    }
}

/* A start while a file is arriving ends that file; the record names it for the line that tells
 * the user, and the new one is under way. */
TEST(Transfer, ANewStartNamesTheFileItEnded) {
    LogCapture log;
    TempDir dst;
    corvalinth_transfer_t rx;
    Corvalinth_Transfer_Init(&rx);
    ASSERT_EQ(1, Route(&rx, StartPacket("one.txt", 10, 2), dst.path(), NULL));
    ASSERT_EQ(
        1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", 0), Bytes{'1'}), dst.path(), NULL));
    EXPECT_STREQ("", rx.sReplaced);
    ASSERT_EQ(1, Route(&rx, StartPacket("two.txt", 10, 2), dst.path(), NULL));
    EXPECT_STREQ("one.txt", rx.sReplaced);
    EXPECT_STREQ("two.txt", rx.sName);
    EXPECT_EQ(XTRANSFER_STATE_RECEIVING, rx.eState);
    // Cleared by hand, as whoever shows the message would do, so that the check after the next
    // start sees only what that start wrote.
    rx.sReplaced[0] = '\0';

    /* A start after a cancelled file ends nothing. */
    ASSERT_EQ(1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileCancel("id1", "user")), dst.path(), NULL));
    ASSERT_EQ(1, Route(&rx, StartPacket("three.txt", 10, 2), dst.path(), NULL));
    EXPECT_STREQ("", rx.sReplaced);
    Corvalinth_Transfer_Destroy(&rx);
}

/* The rest of a refused file keeps coming: its first chunk gets its line, the others one line
 * with their count when the file's end comes. */
TEST(Transfer, LaterChunksOfARefusedFileAreCountedInOneLine) {
    LogCapture log;
    TempDir dst;
    dst.write("taken.bin", "keep");
    corvalinth_transfer_t rx;
    Corvalinth_Transfer_Init(&rx);
    // The size fits the 40 chunks exactly, so the name already in use is the only reason for the
    // refusal.
    EXPECT_EQ(-1, Route(&rx, StartPacket("taken.bin", 40 * 65536, 40), dst.path(), NULL));
    for (uint32_t i = 0; i < 40; i++)
        EXPECT_EQ(-1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", i), Bytes(10, 'z')),
                            dst.path(), NULL));
    EXPECT_EQ(1u, log.Count("Received transfer chunk while state is not receiving")) << log.Text();
    EXPECT_EQ(0u, log.Count("Passed over transfer chunks")) << "counted until the run ends";
    // The end of a refused file fails too, but it closes the run of chunks, and that brings out
    // the line with their number. The 40 includes the first chunk, which had its own line.
    EXPECT_EQ(-1, Route(&rx, FilePacket(Corvalinth_Proto_BuildFileEnd("id1", Sha256Hex("").c_str())),
                        dst.path(), NULL));
    EXPECT_EQ(
        1u,
        log.Count(
            "Passed over transfer chunks while state is not receiving: id(id1), state(error), chunks(40)"))
        << log.Text();
    EXPECT_EQ(std::set<std::string>({"taken.bin"}), List(dst.path()));
    EXPECT_EQ("keep", ReadFile(dst.join("taken.bin")));

    /* A run that the session's end cuts short is counted too. */
    log.Clear();
    // No new start has come, so the state is still error, and the count begins again at zero after
    // the line above.
    for (uint32_t i = 0; i < 3; i++)
        Route(&rx, FilePacket(Corvalinth_Proto_BuildFileChunk("id1", i), Bytes(10, 'z')), dst.path(), NULL);
    Corvalinth_Transfer_Destroy(&rx);
    EXPECT_EQ(1u, log.Count("chunks(3)")) << log.Text();
}

TEST(Transfer, AWriteThatFailsBehindTheChunksFailsTheTransferAndLeavesNothing) {
    TempDir src, dst;
    // Written before the child sets its limit, since 200000 bytes would exceed it. The file makes
    // four chunks, the last of 3392 bytes.
    const std::string sPath = src.write("big.bin", Pattern(200000));
    /* The file limit stops the second chunk's write part way (EFBIG); the writer's thread finds
     * it while later chunks are already on their way. */
    corv_test::ChildResult r = corv_test::RunChild([&]() {
        LogCapture log;
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with EFBIG, which is the error the engine has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // The first chunk ends at 65536, under the limit; the second would end at 131072 and stops
        // at 100000, hence the expected "chunk(1/4)". The limit holds for the whole process, which
        // is why the test runs in a child.
        struct rlimit lim = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &lim);
        corvalinth_transfer_t tx, rx;
        Corvalinth_Transfer_Init(&tx);
        Corvalinth_Transfer_Init(&rx);
        Wire wire;
        // Exit code 2 tells a failed preparation from the 1 of a failed check.
        if (Corvalinth_Transfer_Send(&tx, sPath.c_str(), &Wire::Send, &wire) != 1) _exit(2);
        while (tx.eState == XTRANSFER_STATE_SENDING) Corvalinth_Transfer_SendNext(&tx, &Wire::Send, &wire);
        int nFailed = 0;
        // The start is let through although the receiver is not receiving yet. After the failure
        // the remaining packets are held back, so just one call may report it.
        for (const Bytes &packet : wire.packets)
            if (rx.eState == XTRANSFER_STATE_RECEIVING || packet == wire.packets.front())
                nFailed += Route(&rx, packet, dst.path(), NULL) < 0;
        // Which message meets the writer's error depends on timing, so only the number of failed
        // calls is checked, while the log must name the chunk that was really at fault. 27 is
        // EFBIG.
        const bool bOK = nFailed == 1 && rx.eState == XTRANSFER_STATE_ERROR && List(dst.path()).empty() &&
                         log.Count("Failed to write inbound transfer chunk") == 1 &&
                         log.Has("chunk(1/4), errno(27)") && strcmp(rx.sFailure, "File too large") == 0;
        printf("failed(%d) state(%d) files(%zu)\n%s", nFailed, (int)rx.eState, List(dst.path()).size(),
               log.Text().c_str());
        fflush(stdout); /* _exit does not flush: the parent shows this when the test fails */
        Corvalinth_Transfer_Destroy(&tx);
        Corvalinth_Transfer_Destroy(&rx);
        // Leaves without unwinding, so the child does not run the destructors of the directories,
        // which belong to the parent's test.
        _exit(bOK ? 0 : 1);
    });
    EXPECT_EQ(0, r.exitCode) << r.out;
}
