/*
 * The embedded asset table is compared here with the page files on disk that it was built from,
 * and its lookup, decoding, MIME types and policy text are pinned. Lookup yields a table entry,
 * decoding turns that entry into the plain bytes, and embedded_asset_read does both from a path.
 * The failure tests also fix one shared rule: when either reading call returns false, the output
 * string is left empty. The tests only read the table, so their order does not matter.
 */
#include "embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// A file that cannot be opened fails the running test but still returns, giving an empty string,
// because a gtest ASSERT cannot be used in a function that returns a value. Binary mode keeps the
// bytes exact for the comparison.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* The page files after the build filled in their settings: what the table must give back. */
std::string built_page_file(const std::string &name) {
    return read_file(std::string(CORV_PAGE_DIR) + "/" + name);
}

} // namespace

TEST(EmbeddedAssets, TableHoldsThePageFilesUnchanged) {
    struct Case {
        const char *key;
        const char *file;
    };
    // The exact count makes a newly embedded file fail here until it gets a row in the list below.
    ASSERT_EQ(3u, kEmbeddedAssetCount);
    for (const Case &c : {Case{"/index.html", "index.html"}, Case{"/assets/index.js", "assets/index.js"},
                          Case{"/assets/index.css", "assets/index.css"}}) {
        SCOPED_TRACE(c.key);
        const EmbeddedAsset *asset = embedded_asset_find(c.key);
        ASSERT_NE(asset, nullptr);
        std::string expected = built_page_file(c.file);
        std::string body;
        ASSERT_TRUE(embedded_asset_read(c.key, body));
        EXPECT_EQ(expected, body);
        EXPECT_EQ(expected.size(), asset->nPlainSize);
        /* Stored compressed, not as plain text. */
        EXPECT_LT(asset->nStoredSize, asset->nPlainSize);
        // Text starting with @CORV_ marks a setting that the build should have replaced. Comparing
        // with the built file would not reveal one left over, because both sides would hold it.
        EXPECT_EQ(std::string::npos, body.find("@CORV_"));
    }
}

TEST(EmbeddedAssets, LooksUpExactPathsOnly) {
    struct Case {
        const char *path;
        const char *expectKey; /* null: not served */
    };
    // Paths are compared byte for byte, with "/" as the one alias. Case, doubled slashes, dot
    // segments and trailing blanks are not normalised, so a caller must pass a path already in its
    // final form.
    for (const Case &c :
         {Case{"/", "/index.html"}, Case{"/index.html", "/index.html"},
          Case{"/assets/index.js", "/assets/index.js"}, Case{"/assets/index.css", "/assets/index.css"},
          Case{"index.html", nullptr}, Case{"/INDEX.HTML", nullptr}, Case{"/index.html/", nullptr},
          Case{"//index.html", nullptr}, Case{"/assets/../index.html", nullptr}, Case{"/assets/", nullptr},
          Case{"", nullptr}, Case{"/index.htm", nullptr}, Case{"/assets/index.js ", nullptr}}) {
        SCOPED_TRACE(c.path);
        const EmbeddedAsset *asset = embedded_asset_find(c.path);
        if (c.expectKey == nullptr) {
            EXPECT_EQ(asset, nullptr);
            // The old content proves that a failed read clears the string instead of leaving it as
            // it was.
            std::string body = "stale";
            EXPECT_FALSE(embedded_asset_read(c.path, body));
            EXPECT_TRUE(body.empty());
        } else {
            ASSERT_NE(asset, nullptr);
            EXPECT_STREQ(c.expectKey, asset->pPath);
        }
    }
}

TEST(EmbeddedAssets, RefusesDamagedOrMismatchedStreams) {
    const EmbeddedAsset *real = embedded_asset_find("/assets/index.js");
    ASSERT_NE(real, nullptr);
    std::string damaged(reinterpret_cast<const char *>(real->pData), real->nStoredSize);
    // XOR with a non-zero value is sure to change the byte. The work is done on a copy, since the
    // table itself is constant.
    damaged[damaged.size() / 2] ^= 0x5a;
    damaged[damaged.size() / 3] ^= 0xa5;
    // This points into damaged, so the string must not be resized or destroyed before the loop
    // ends.
    const unsigned char *damagedData = reinterpret_cast<const unsigned char *>(damaged.data());
    struct Case {
        const char *name;
        EmbeddedAsset asset;
    };
    // Each row spoils one property and keeps the others real. The first two show that the decoded
    // length must equal nPlainSize exactly: one byte off in either direction is refused even
    // though the stream is intact.
    for (const Case &c : {
             Case{"plain size one short",
                  {real->pPath, real->pData, real->nStoredSize, real->nPlainSize - 1}},
             Case{"plain size one long", {real->pPath, real->pData, real->nStoredSize, real->nPlainSize + 1}},
             Case{"stream cut short", {real->pPath, real->pData, real->nStoredSize / 2, real->nPlainSize}},
             Case{"stream empty", {real->pPath, real->pData, 0, real->nPlainSize}},
             Case{"bytes flipped", {real->pPath, damagedData, damaged.size(), real->nPlainSize}},
         }) {
        SCOPED_TRACE(c.name);
        std::string body = "stale";
        EXPECT_FALSE(embedded_asset_decode(c.asset, body));
        EXPECT_TRUE(body.empty());
    }
}

TEST(EmbeddedAssets, ServesEachFileWithItsMimeType) {
    struct Case {
        const char *path;
        const char *type;
    };
    // The type comes from the path alone: the last two rows are not in the table and still get an
    // answer. For index.js.map the final suffix decides, so it is not taken for a script.
    for (const Case &c : {Case{"/", "text/html"}, Case{"/index.html", "text/html"},
                          Case{"/assets/index.js", "text/javascript"}, Case{"/assets/index.css", "text/css"},
                          Case{"/assets/index.js.map", "application/octet-stream"},
                          Case{"/favicon.ico", "application/octet-stream"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(c.type, embedded_asset_mime_type(c.path));
    }
}

TEST(EmbeddedAssets, PolicyAllowsOnlyThePageItself) {
    EXPECT_STREQ("default-src 'self'; style-src 'self' 'unsafe-inline'", EMBEDDED_ASSET_CSP);
}

TEST(EmbeddedAssets, PageHasNoInlineScript) {
    std::string html;
    ASSERT_TRUE(embedded_asset_read("/index.html", html));
    size_t scripts = 0;
    for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        scripts++;
        size_t close = html.find("</script>", at);
        ASSERT_NE(close, std::string::npos);
        // The piece runs from "<script" up to, but not including, "</script>". With an empty
        // element its last character is the ">" of the opening tag; any code in between would put
        // another character there.
        std::string tag = html.substr(at, close - at);
        EXPECT_NE(std::string::npos, tag.find("type=\"module\" src=\"/assets/index.js\"")) << tag;
        EXPECT_EQ('>', tag.back()) << "inline code in " << tag;
    }
    EXPECT_EQ(1u, scripts);
    EXPECT_NE(std::string::npos, html.find("<link rel=\"stylesheet\" href=\"/assets/index.css\" />"));
}
