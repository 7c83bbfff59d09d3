/* Test helper: writes every file of the embedded table, decoded, under <dir>, and <dir>/manifest.json
 * with each key's file name and MIME type and the content security policy, so that a test server
 * answers the browser with exactly what the manager's web view is given. */
#include "embedded_assets.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

static std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::string manifest = "{\"csp\":" + json_string(EMBEDDED_ASSET_CSP) + ",\"files\":{";
    for (size_t i = 0; i < kEmbeddedAssetCount; i++) {
        const EmbeddedAsset &asset = kEmbeddedAssets[i];
        std::string body;
        if (!embedded_asset_decode(asset, body)) {
            std::fprintf(stderr, "%s: %s does not decode\n", argv[0], asset.pPath);
            return 1;
        }
        std::string name = std::string(asset.pPath).substr(1);
        std::filesystem::create_directories((dir / name).parent_path());
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out << body;
        if (!out.flush()) return 1;
        if (i > 0) manifest += ",";
        manifest += json_string(asset.pPath) + ":{\"file\":" + json_string(name) +
                    ",\"type\":" + json_string(embedded_asset_mime_type(asset.pPath)) + "}";
    }
    manifest += "}}";
    std::ofstream out(dir / "manifest.json", std::ios::binary | std::ios::trunc);
    out << manifest;
    return out.flush() ? 0 : 1;
}
