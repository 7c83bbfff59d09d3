/*
 * Builds addresses on the application's own scheme and decides whether a URI belongs to it, by
 * comparing its scheme and its authority without regard to letter case.
 */
#include "app_scheme.h"

namespace corvmgr {

static bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        // Folds ASCII letters only, so the locale has no say in the result.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string app_scheme_uri(std::string_view pagePath) {
    return std::string(kAppScheme) + "://" + kAppHost + "/" + std::string(pagePath);
}

bool app_scheme_owns_uri(const char *uri) {
    if (uri == nullptr) return false;
    std::string_view text(uri);
    size_t colon = text.find("://");
    if (colon == std::string_view::npos || !equals_ignoring_case(text.substr(0, colon), kAppScheme))
        return false;
    std::string_view rest = text.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    /* The whole authority must be the host: a user part ("x@") or a port makes it another one. */
    return equals_ignoring_case(authority, kAppHost);
}

} // namespace corvmgr
