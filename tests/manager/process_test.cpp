/*
 * Runs real programs through ChildProcess and checks what a child inherits, how it ends and which
 * requests are turned down. A test that runs a child to its end calls spawn, then communicate,
 * then wait: spawn gives 0 or an errno, communicate moves the input and output, and wait fills the
 * ProcessExit. The path tests start nothing; they look up a program in directories made for the
 * test.
 */
#include "manager_test_support.h"
#include "platform/process.h"

#include <csignal>

using namespace corvmgr;
using namespace corv_test;

TEST(Process, PipesDoNotLeakIntoOtherChildren) {
    /* A reads its stdin to the end; B, started while A's stdin is still open, lives for 3 s. If B
     * inherited A's stdin write end, A would see EOF only when B ends. */
    ChildProcess a, b;
    ASSERT_EQ(0, a.spawn({"/bin/cat", {}, {}, true, true, false}));
    ASSERT_EQ(0, b.spawn({"/bin/sleep", {"3"}, {}, true, true, false}));
    const auto start = std::chrono::steady_clock::now();
    std::string out, err;
    a.communicate("hello", out, err);
    ProcessExit exit;
    ASSERT_EQ(0, a.wait(exit));
    // The bound lies below the 3 s that b sleeps: if b held a's pipe open, cat would end only
    // after 3 s and this line would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ("hello", out);
    EXPECT_EQ(0, exit.code32());
    ::kill(b.pid(), SIGKILL);
    ASSERT_EQ(0, b.wait(exit));
    // Death by a signal reads as the negated signal number, here -9, so it cannot be mistaken for
    // an exit status, which is 0 to 255.
    EXPECT_EQ(-SIGKILL, exit.code32());
}

TEST(Process, ExtraEnvironmentReplacesInheritedEntries) {
    ::setenv("CORV_PROCESS_TEST", "inherited", 1);
    ChildProcess child;
    ASSERT_EQ(0, child.spawn(
                     {"/bin/sh",
                      {"-c", "echo \"$CORV_PROCESS_TEST/$CORV_OTHER\"; env | grep -c '^CORV_PROCESS_TEST='"},
                      {"CORV_PROCESS_TEST=given", "CORV_OTHER=x"},
                      false,
                      true,
                      false}));
    std::string out, err;
    child.communicate({}, out, err);
    ProcessExit exit;
    child.wait(exit);
    EXPECT_EQ("given/x\n1\n", out);
    ::unsetenv("CORV_PROCESS_TEST");
}

TEST(Process, ChildGetsDefaultSigpipeAndTheWriterSurvivesAClosedReader) {
    std::signal(SIGPIPE, SIG_DFL); /* the runner must not depend on the process ignoring it */
    ChildProcess child;
    ASSERT_EQ(0, child.spawn(
                     {"/bin/sh", {"-c", "grep SigIgn /proc/self/status; exec 0<&-"}, {}, true, true, false}));
    std::string out, err;
    // 1 MiB is more than a default Linux pipe holds (64 KiB), so the parent is still writing when
    // the shell closes its stdin, and the write ends in EPIPE.
    const ProcessIo io = child.communicate(std::string(1 << 20, 'x'), out, err);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(EPIPE, io.nWriteErrno);
    ProcessExit exit;
    ASSERT_EQ(0, child.wait(exit));
    /* Bit 13 (SIGPIPE, 0x1000) is not in the child's ignored set. */
    ASSERT_EQ(0u, out.rfind("SigIgn:", 0)) << out;
    // "SigIgn:" is 7 characters long; stoull skips the blank after it and reads the hexadecimal
    // mask. Signal n is bit n - 1.
    const unsigned long long ignored = std::stoull(out.substr(7), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1)));
}

TEST(Process, SpawnFailureIsAnErrnoNotAnExitStatus) {
    ChildProcess child;
    EXPECT_EQ(ENOENT, child.spawn({"/nonexistent/program", {}, {}, true, true, true}));
    TempDir dir;
    write_file(dir.join("not-exec"), "#!/bin/sh\n");
    EXPECT_EQ(EACCES, child.spawn({dir.join("not-exec"), {}, {}, false, false, false}));
}

TEST(Process, SearchPathSkipsEmptyAndRelativeEntries) {
    TempDir dir;
    write_file(dir.join("bin/tool"), "#!/bin/sh\n", true);
    write_file(dir.join("noexec/tool"), "#!/bin/sh\n");
    struct Row {
        std::string path;
        std::string expect;
    };
    for (const Row &r :
         {Row{dir.join("bin"), dir.join("bin/tool")}, Row{(dir.join("bin")) + "/", dir.join("bin/tool")},
          Row{":." + std::string(":") + (dir.join("noexec")) + ":" + (dir.join("bin")), dir.join("bin/tool")},
          Row{"", ""}, Row{".", ""}, Row{"bin", ""}}) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.expect, find_program_in_path("tool", r.path));
    }
    // Splitting keeps empty entries, so four colons give five fields; leaving them out is the work
    // of the lookup.
    EXPECT_EQ((std::vector<std::string>{"", "a", "", "b", ""}), split_search_path(":a::b:"));
}

TEST(Process, RefusesWhatCannotBePassedWhole) {
    /* execve would see each of these cut at the NUL: "-sed", "dev" for "dev\0-evil". */
    TempDir dir;
    const std::string record = dir.join("args");
    write_file(dir.join("tool"), "#!/bin/sh\necho \"$@\" > '" + record + "'\n", true);
    // The explicit length 9 keeps the bytes after the NUL; without it the string would be just
    // "dev".
    const std::string nul("dev\0-evil", 9);
    struct Row {
        SpawnRequest request;
        const char *name;
    };
    for (const Row &r :
         {Row{{dir.join("tool"), {"-sed", nul}, {}, false, false, false}, "argument"},
          Row{{dir.join("tool") + std::string(1, '\0') + "x", {}, {}, false, false, false}, "program"},
          Row{{dir.join("tool"), {}, {std::string("A=b\0c", 5)}, false, false, false}, "environment"}}) {
        SCOPED_TRACE(r.name);
        ChildProcess child;
        EXPECT_EQ(EINVAL, child.spawn(r.request));
        EXPECT_EQ(-1, child.pid());
    }
    // The tool writes this file whenever it runs, so its absence shows that no shortened request
    // was carried out.
    EXPECT_FALSE(std::filesystem::exists(record));
}
