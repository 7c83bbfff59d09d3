#pragma once
/* The manager application's fixed settings: who it is, its one window, the page's security policy,
 * the window icon and the packed page. Built once at start-up and only read afterwards. */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvmgr {

struct WindowSettings {
    std::string sLabel;     /* "main" */
    std::string sStartPage; /* path of the start page in the packed page */
    std::string sTitle;
    int nWidth = 0; /* logical pixels */
    int nHeight = 0;
    int nMinWidth = 0;
    int nMinHeight = 0;
    bool bCentred = false;
    bool bResizable = false;
};

inline constexpr int kWindowIconSize = 16;

struct AppContext {
    std::string sProductName;
    std::string sVersion;
    std::string sIdentifier;
    WindowSettings window;
    std::string sContentSecurityPolicy;
    /* The default window icon: kWindowIconSize squared RGBA pixels, rows top to bottom. */
    std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> icon{};
};

/* The context with the settings above; cannot fail except by running out of memory. */
AppContext build_app_context();

/* The asset reader of the context: the decoded bytes of one packed file ("/" is "/index.html").
 * Returns false for a path that is not packed. */
bool app_context_read_asset(std::string_view path, std::string &body);

} // namespace corvmgr
