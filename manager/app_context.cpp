/*
 * Fills in the application's settings in one call, draws the window icon by calculation instead of
 * loading an image, and hands reads of the page's files on to the embedded assets.
 */
#include "app_context.h"

#include "embedded_assets.h"

#include <algorithm>
#include <cmath>

namespace corvmgr {

/* A ring in the page's primary blue on a clear ground, with soft edges. */
static void draw_icon(std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> &pixels) {
    // With 16 pixels a side the centre is 7.5, between two pixels, which keeps the ring symmetric.
    const double centre = (kWindowIconSize - 1) / 2.0;
    for (int y = 0; y < kWindowIconSize; y++) {
        for (int x = 0; x < kWindowIconSize; x++) {
            double d = std::hypot(x - centre, y - centre);
            // Opacity climbs from 0 at distance 3.5 to full at 4.5 and falls from full at 6.5 to 0
            // at 7.5. At distance 4, inner is 0.5, stored as alpha 128.
            double outer = std::clamp(7.5 - d, 0.0, 1.0);
            double inner = std::clamp(d - 3.5, 0.0, 1.0);
            double ink = std::min(outer, inner);
            std::uint8_t *p = &pixels[(y * kWindowIconSize + x) * 4];
            p[0] = 0x25;
            p[1] = 0x63;
            p[2] = 0xeb;
            p[3] = static_cast<std::uint8_t>(std::lround(ink * 255));
        }
    }
}

AppContext build_app_context() {
    AppContext ctx;
    ctx.sProductName = "Corvalinth Manager";
    ctx.sVersion = "1.0.0";
    ctx.sIdentifier = CORV_APP_IDENTIFIER;
    ctx.window.sLabel = "main";
    ctx.window.sStartPage = "index.html";
    ctx.window.sTitle = "Corvalinth Manager";
    ctx.window.nWidth = 420;
    ctx.window.nHeight = 620;
    ctx.window.nMinWidth = 380;
    ctx.window.nMinHeight = 540;
    ctx.window.bCentred = true;
    ctx.window.bResizable = true;
    ctx.sContentSecurityPolicy = EMBEDDED_ASSET_CSP;
    draw_icon(ctx.icon);
    return ctx;
}

bool app_context_read_asset(std::string_view path, std::string &body) {
    return embedded_asset_read(path, body);
}

} // namespace corvmgr
