/*
 * Serves the packed page files: a request path is found by binary search in the generated table,
 * and the entry is decompressed whole into the caller's string. A read chains lookup and decode,
 * and a failure in either leaves that string empty.
 */
#include "embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

const char EMBEDDED_ASSET_CSP[] = "default-src 'self'; style-src 'self' 'unsafe-inline'";

static bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

const EmbeddedAsset *embedded_asset_find(std::string_view path) {
    if (path == "/") path = "/index.html";
    const EmbeddedAsset *begin = kEmbeddedAssets;
    const EmbeddedAsset *end = kEmbeddedAssets + kEmbeddedAssetCount;
    // The search needs the table in the byte order that string_view compares by. It gives the
    // first key not less than path, so "/index.htm" can land on "/index.html"; the equality test
    // below turns that into a miss.
    const EmbeddedAsset *it = std::lower_bound(
        begin, end, path, [](const EmbeddedAsset &a, std::string_view key) { return a.pPath < key; });
    if (it == end || std::string_view(it->pPath) != path) return nullptr;
    return it;
}

bool embedded_asset_decode(const EmbeddedAsset &asset, std::string &out) {
    out.assign(asset.nPlainSize, '\0');
    size_t decoded = asset.nPlainSize;
    /* A stream that wants to write past the recorded size fails here rather than being cut short. */
    BrotliDecoderResult result = BrotliDecoderDecompress(asset.nStoredSize, asset.pData, &decoded,
                                                         reinterpret_cast<uint8_t *>(out.data()));
    // A valid stream may be shorter than recorded: 90 bytes against 100 succeeds in the decoder,
    // and the size test refuses it.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.nPlainSize) {
        out.clear();
        return false;
    }
    return true;
}

bool embedded_asset_read(std::string_view path, std::string &out) {
    const EmbeddedAsset *asset = embedded_asset_find(path);
    if (asset == nullptr) {
        out.clear();
        return false;
    }
    return embedded_asset_decode(*asset, out);
}

const char *embedded_asset_mime_type(std::string_view path) {
    if (path == "/" || ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    return "application/octet-stream";
}
