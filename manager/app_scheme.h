#pragma once
/* The application's own URI scheme, on which the web view is given the packed page. */
#include <string>
#include <string_view>

namespace corvmgr {

inline constexpr const char *kAppScheme = "corvalinth";
inline constexpr const char *kAppHost = "localhost";

/* "corvalinth://localhost/" followed by the page path (without its leading slash). */
std::string app_scheme_uri(std::string_view pagePath);

/* True only for a URI of the application scheme on its one host, with no user part and no port
 * (scheme and host in any letter case). Null or anything else is false: the view shows no other
 * document, and the command bridge answers no other. */
bool app_scheme_owns_uri(const char *uri);

} // namespace corvmgr
