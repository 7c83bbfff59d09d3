/*
 * The per-user configuration folder: where it is, and that it is made owner-only when missing but
 * never with missing parents of its own.
 */
#include "sys/xpriv.h"

#include "envvar.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using corv_test::EnvVar;
using corv_test::TempDir;

using corv_test::ModeOf;

namespace {} // namespace

TEST(ConfigBase, MadeOwnerOnlyWhenMissingAndOnlyItself) {
    TempDir dir;
    dir.mkdir("home");
    dir.mkdir("home-with/.config");
    dir.write("home-file/.config", "not a folder");
    struct Case {
        const char *name;
        std::string xdg, home; /* empty: unset */
        std::string base;      /* the folder found */
        XSTATUS expect;
        mode_t mode; /* of the base afterwards; (mode_t)-1: it does not exist */
    };
    const Case cases[] = {
        {"HomeWithoutConfig", "", dir.join("home"), dir.join("home/.config"), 1, 0700},
        {"HomeWithConfig", "", dir.join("home-with"), dir.join("home-with/.config"), 0, 0755},
        {"ConfigHomeMissing", dir.join("xdg"), dir.join("home"), dir.join("xdg"), 1, 0700},
        {"ConfigHomeWithoutParent", dir.join("gone/xdg"), "", dir.join("gone/xdg"), -1, (mode_t)-1},
        {"ConfigIsAFile", "", dir.join("home-file"), dir.join("home-file/.config"), -1, 0600},
        {"NothingKnown", "", "", "", -1, (mode_t)-1},
    };
    chmod(dir.join("home-with/.config").c_str(), 0755);
    chmod(dir.join("home-file/.config").c_str(), 0600);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg.empty() ? nullptr : c.xdg.c_str());
        EnvVar home("HOME", c.home.empty() ? nullptr : c.home.c_str());
        char sBase[4096];
        EXPECT_EQ(c.base.size(), XPriv_GetConfigBase(sBase, sizeof(sBase)));
        EXPECT_EQ(c.base, sBase);
        EXPECT_EQ(c.expect, XPriv_MakeConfigBase());
        if (!c.base.empty()) {
            EXPECT_EQ(c.mode, ModeOf(c.base));
        }
    }
    EXPECT_FALSE(corv_test::PathExists(dir.join("gone")));
}
