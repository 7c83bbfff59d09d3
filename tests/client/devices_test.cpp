/*
 * Tests the list of device names and ids, both in memory and as a text file with one pair per
 * line. Corvalinth_Devices_Add and Corvalinth_Devices_Search work on the map alone, while
 * Corvalinth_Devices_Load and Corvalinth_Devices_Write move it from and to the file, so a change
 * reaches the disk only with a write. The tests compare maps through DeviceMap::Pairs, files by
 * their exact bytes, and directories by the names left in them.
 */
#include "devices.h"

#include "child.h"
#include "data/str.h"
#include "logcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

using corv_test::ReadFile;
using corv_test::TempDir;

namespace {

/* The map as the client makes it: 64 slots, owning its copies through the clear callback. */
class DeviceMap {
public:
    DeviceMap() {
        XMap_Init(&map, NULL, 64);
        // Set before the first pair goes in, so the keys and values the map takes over are
        // released by it. A pair put in directly must therefore be made of heap copies.
        map.clearCb = Corvalinth_ClearDevicePair;
    }
    ~DeviceMap() { XMap_Destroy(&map); }
    // Copies the pairs into a sorted map, so the comparisons do not depend on the order in which
    // the hash map hands them out.
    std::map<std::string, std::string> Pairs() {
        std::map<std::string, std::string> out;
        XMap_Iterate(
            &map,
            [](xmap_pair_t *p, void *ctx) {
                (*(std::map<std::string, std::string> *)ctx)[p->pKey] = (const char *)p->pData;
                // Asks the iteration to go on to the next pair.
                return 1;
            },
            &out);
        return out;
    }
    xmap_t map;
};

// Lists hidden files too, so a temporary file left by a write is seen. The order is that of
// readdir, which is why it is compared only where a single name is expected.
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

} // namespace

TEST(Devices, ParseTable) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> expect;
    };
    // The two sides of the limit: a name or id of 255 characters is held, one of 256 makes its
    // line be passed over while the next line is still read.
    const std::string n255(255, 'n'), n256(256, 'n');
    // Blanks, tabs and a carriage return around the fields are dropped, a line with one field is
    // skipped, the later of two equal names wins, and the last line needs no line feed.
    const Case cases[] = {
        {"box  id-1\n", {{"box", "id-1"}}},
        {"  box\t\tid-1  \r\n", {{"box", "id-1"}}},
        {"single\n\n   \nbox id\n", {{"box", "id"}}},
        /* More than two fields: an older save of a name with blanks, no pair of ours. */
        {"a b c d\nbox id\n", {{"box", "id"}}},
        {"box old\nbox new\n", {{"box", "new"}}},
        {n256 + " id\n" + n255 + " id\n", {{n255, "id"}}},
        {"box " + n256 + "\nok " + std::string(255, 'i') + "\n", {{"ok", std::string(255, 'i')}}},
        {"last line", {{"last", "line"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        TempDir dir;
        const std::string path = dir.write("devices", c.text);
        DeviceMap m;
        EXPECT_TRUE(Corvalinth_Devices_Load(&m.map, path.c_str()));
        EXPECT_EQ(c.expect, m.Pairs());
    }
}

TEST(Devices, MissingOrEmptyListIsNoError) {
    TempDir dir;
    corv_test::LogCapture log;
    DeviceMap m;
    EXPECT_FALSE(Corvalinth_Devices_Load(&m.map, dir.join("none").c_str()));
    EXPECT_FALSE(Corvalinth_Devices_Load(&m.map, ""));
    // The file is there but holds no pair: "only" is a name without an id.
    EXPECT_FALSE(Corvalinth_Devices_Load(&m.map, dir.write("blank", "\n  \nonly\n").c_str()));
    EXPECT_TRUE(log.Lines().empty());
    // Comes after the check for an empty log, because a null map is a caller's error and is
    // logged.
    EXPECT_FALSE(Corvalinth_Devices_Load(NULL, "x"));
    EXPECT_TRUE(log.Has("Assert failed"));
}

TEST(Devices, Search) {
    corv_test::LogCapture log;
    DeviceMap m;
    ASSERT_TRUE(Corvalinth_Devices_Add(&m.map, "box", "0123456789", XFALSE));
    char sID[2048];
    EXPECT_TRUE(Corvalinth_Devices_Search(&m.map, "box", sID, sizeof(sID)));
    EXPECT_STREQ("0123456789", sID);
    // Room for four characters and the closing zero: "0123456789" is cut to "0123" and the search
    // still succeeds.
    char sSmall[5];
    EXPECT_TRUE(Corvalinth_Devices_Search(&m.map, "box", sSmall, sizeof(sSmall)));
    EXPECT_STREQ("0123", sSmall);
    EXPECT_FALSE(Corvalinth_Devices_Search(&m.map, "other", sID, sizeof(sID)));
    EXPECT_FALSE(Corvalinth_Devices_Search(&m.map, "", sID, sizeof(sID)));
    EXPECT_TRUE(log.Lines().empty());

    /* Only a pair put in behind the list's back can hold an empty id. */
    XMap_Put(&m.map, xstrdup("hollow"), xstrdup(""));
    // An empty id counts as not found, but unlike an unknown name it is logged.
    EXPECT_FALSE(Corvalinth_Devices_Search(&m.map, "hollow", sID, sizeof(sID)));
    EXPECT_TRUE(log.Has("Invalid device ID for device 'hollow'"));
}

TEST(Devices, ADuplicateIsRefusedWithoutForceAndTheFileStaysUnchanged) {
    TempDir dir;
    const std::string path = dir.write("devices", "box  old-id\n");
    corv_test::LogCapture log;
    DeviceMap m;
    ASSERT_TRUE(Corvalinth_Devices_Load(&m.map, path.c_str()));
    EXPECT_FALSE(Corvalinth_Devices_Add(&m.map, "box", "new-id", XFALSE));
    EXPECT_TRUE(log.Has("Duplicate device name in list: box"));
    EXPECT_EQ("box  old-id\n", ReadFile(path));
    // The refusal leaves the map as it was, so a write after it would not carry the new id either.
    EXPECT_EQ("old-id", m.Pairs()["box"]);

    EXPECT_TRUE(Corvalinth_Devices_Add(&m.map, "box", "new-id", XTRUE));
    ASSERT_TRUE(Corvalinth_Devices_Write(&m.map, path.c_str()));
    EXPECT_EQ("box  new-id\n", ReadFile(path));

    // Force replaces a name already there; it does not let an empty name or id in.
    EXPECT_FALSE(Corvalinth_Devices_Add(&m.map, "", "id", XTRUE));
    EXPECT_FALSE(Corvalinth_Devices_Add(&m.map, "x", "", XTRUE));
}

TEST(Devices, WriteRoundTripsThroughARename) {
    TempDir dir;
    const std::string path = dir.join("devices");
    DeviceMap m;
    std::map<std::string, std::string> expect;
    for (int i = 0; i < 40; i++) {
        // Ids are seven times the number, so a pair matched with the wrong neighbour would show:
        // dev3 must have id-21.
        std::string name = "dev" + std::to_string(i), id = "id-" + std::to_string(i * 7);
        ASSERT_TRUE(Corvalinth_Devices_Add(&m.map, name.c_str(), id.c_str(), XFALSE));
        expect[name] = id;
    }
    ASSERT_TRUE(Corvalinth_Devices_Write(&m.map, path.c_str()));
    // The finished list is the only name left, so the file it was written to before the rename is
    // gone.
    EXPECT_EQ(std::vector<std::string>{"devices"}, Names(dir.path()));

    const std::string text = ReadFile(path);
    EXPECT_NE(std::string::npos, text.find("dev3  id-21\n"));
    DeviceMap back;
    ASSERT_TRUE(Corvalinth_Devices_Load(&back.map, path.c_str()));
    EXPECT_EQ(expect, back.Pairs());
}

/* A name or id the list cannot hold is refused with its reason, and nothing is stored in its place;
 * a line an older version wrote for such a name is neither read as another pair nor lost by a save. */
TEST(Devices, ANameWithBlanksIsRefusedAndOldLinesStayWhole) {
    struct Case {
        const char *name;
        const char *id;
        const char *reason; /* in the refusal; null: held */
    };
    const Case cases[] = {
        {"My demo box", "dev-1", "name cannot be kept in the list: it holds white space"},
        {"tab\there", "dev-1", "name cannot be kept in the list: it holds white space"},
        {"box", "dev 1", "id cannot be kept in the list: it holds white space"},
        {"box", "", "id cannot be kept in the list: it is empty"},
        {"box", "dev-1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *pRefusal = Corvalinth_Devices_Refusal(c.name, c.id);
        if (c.reason == nullptr) {
            EXPECT_EQ(nullptr, pRefusal);
            continue;
        }
        ASSERT_NE(nullptr, pRefusal);
        EXPECT_NE(std::string::npos, std::string(pRefusal).find(c.reason)) << pRefusal;
        corv_test::LogCapture log;
        DeviceMap m;
        // Called with force, so the refusal cannot come from a duplicate; it must agree with what
        // Corvalinth_Devices_Refusal said.
        EXPECT_FALSE(Corvalinth_Devices_Add(&m.map, c.name, c.id, XTRUE));
        EXPECT_EQ(0, XMap_UsedSize(&m.map));
    }

    TempDir dir;
    // The first line has four fields, My, demo, box and dev-1, and must not be taken for a pair or
    // for the device box on the second line.
    const std::string path = dir.write("devices", "My demo box  dev-1\nbox  id-2\n");
    corv_test::LogCapture log;
    DeviceMap m;
    ASSERT_TRUE(Corvalinth_Devices_Load(&m.map, path.c_str()));
    EXPECT_EQ((std::map<std::string, std::string>{{"box", "id-2"}}), m.Pairs());
    EXPECT_TRUE(log.Has("line 1: more than a name and an id"));
    ASSERT_TRUE(Corvalinth_Devices_Add(&m.map, "lab", "id-3", XFALSE));
    ASSERT_TRUE(Corvalinth_Devices_Write(&m.map, path.c_str()));
    const std::string text = ReadFile(path);
    // The old line is still the first in the file, byte for byte, although the map never held it.
    EXPECT_EQ(0u, text.find("My demo box  dev-1\n")) << text;
    EXPECT_NE(std::string::npos, text.find("box  id-2\n")) << text;
    EXPECT_NE(std::string::npos, text.find("lab  id-3\n")) << text;
    // Two blanks between My and demo would mean that the first two fields had been saved as a
    // pair.
    EXPECT_EQ(std::string::npos, text.find("My  demo")) << text;
}

TEST(Devices, AFailedWriteLeavesTheOldListAndReportsFailure) {
    TempDir dir;
    const std::string path = dir.write("devices", "box  old-id\n");
    // The size limit and the ignored signal hold for a whole process, so they are set in a child
    // and the test's own process keeps its settings.
    corv_test::ChildResult r = corv_test::RunChild([&]() {
        corv_test::LogCapture log;
        DeviceMap m;
        // Each line takes at least 8 + 2 + 16 + 1 = 27 bytes, so 200 of them make 5400 or more,
        // far past the 512 allowed below.
        for (int i = 0; i < 200; i++) {
            std::string name = "device-" + std::to_string(i);
            Corvalinth_Devices_Add(&m.map, name.c_str(), "0123456789abcdef", XFALSE);
        }
        // Past the limit the default action of SIGXFSZ would end the child; ignored, it lets the
        // write fail with an error that the code under test can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {512, 512}; /* the new list stops part-way */
        setrlimit(RLIMIT_FSIZE, &lim);
        xbool_t bOk = Corvalinth_Devices_Write(&m.map, path.c_str());
        // The verdict travels as the exit code, 0 for a failure that was reported as expected.
        // _exit skips the exit handlers the child took over from the test program.
        _exit(!bOk && log.Has("Failed to write device list: " + path) ? 0 : 1);
    });
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("box  old-id\n", ReadFile(path));
    EXPECT_EQ(std::vector<std::string>{"devices"}, Names(dir.path()));
}

TEST(Devices, NothingToWriteOrNowhereToWriteIt) {
    TempDir dir;
    corv_test::LogCapture log;
    DeviceMap m;
    // An empty map is not written as an empty file: the call fails quietly and creates nothing.
    EXPECT_FALSE(Corvalinth_Devices_Write(&m.map, dir.join("devices").c_str()));
    EXPECT_FALSE(corv_test::PathExists(dir.join("devices")));
    ASSERT_TRUE(Corvalinth_Devices_Add(&m.map, "box", "id", XFALSE));
    EXPECT_FALSE(Corvalinth_Devices_Write(&m.map, ""));
    EXPECT_TRUE(log.Lines().empty());
    /* A directory cannot be made below a regular file. */
    dir.write("file", "x");
    EXPECT_FALSE(Corvalinth_Devices_Write(&m.map, dir.join("file/devices").c_str()));
    EXPECT_TRUE(log.Has("Failed to create the device list's directory: " + dir.join("file/devices") +
                        " (Not a directory)"));
}

/* On a fresh machine the configuration directory does not exist yet: the list makes it, private. */
TEST(Devices, WritingMakesTheListsPrivateDirectory) {
    TempDir dir;
    DeviceMap m;
    ASSERT_TRUE(Corvalinth_Devices_Add(&m.map, "box", "id", XFALSE));
    ASSERT_TRUE(Corvalinth_Devices_Write(&m.map, dir.join("corvalinth/devices").c_str()));
    EXPECT_EQ("box  id\n", ReadFile(dir.join("corvalinth/devices")));
    struct stat st;
    ASSERT_EQ(0, stat(dir.join("corvalinth").c_str(), &st));
    // Exactly 0700: the owner can enter the new directory, and nobody else gets a permission bit.
    EXPECT_EQ(0700u, st.st_mode & 0777);
}
