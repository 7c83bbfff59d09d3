#pragma once
/* The manager page packed into the program: a read-only table of brotli streams made at build time
 * (corv_embed_assets) and decoded when the web view asks for a file. */
#include <cstddef>
#include <string>
#include <string_view>

struct EmbeddedAsset {
    const char *pPath;          /* exact key, e.g. "/index.html" */
    const unsigned char *pData; /* one brotli stream */
    size_t nStoredSize;         /* bytes in pData */
    size_t nPlainSize;          /* bytes once decoded */
};

/* The generated table, sorted by key. */
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

/* The content security policy sent with every served file. */
extern const char EMBEDDED_ASSET_CSP[];

/* Returns the table entry for pPath, matched exactly; "/" names "/index.html". Null when absent. */
const EmbeddedAsset *embedded_asset_find(std::string_view path);

/* Decodes one entry into out. Returns false, with out emptied, when the stream is damaged or does not
 * decode to exactly the recorded plain size. */
bool embedded_asset_decode(const EmbeddedAsset &asset, std::string &out);

/* Looks pPath up and decodes it. Returns false for an unknown path or a damaged stream. */
bool embedded_asset_read(std::string_view path, std::string &out);

/* The MIME type served for a path, from its extension; WebKit runs a module script only when it is
 * served as JavaScript. */
const char *embedded_asset_mime_type(std::string_view path);
