#pragma once
/* Opening a link in the user's browser (the Windows shell's "open"): xdg-open with the link as its
 * one argument, never through a shell. */

#include <cstdint>
#include <memory>
#include <string>

namespace corvmgr {

inline constexpr const char *kUrlOpenerName = "xdg-open";
inline constexpr const char *kUrlOpenerFallback = "/usr/bin/xdg-open";
/* Names another opener program (an absolute path), for tests and the demo. */
inline constexpr const char *kUrlOpenerEnv = "CORVALINTH_URL_OPENER";

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    /* Opens the link and waits for the opener to finish. Returns 0 on success, else a positive
     * failure number: the errno value when the opener cannot be started, its exit status when it
     * fails, or 128 plus the signal that killed it. */
    virtual std::int32_t open(const std::string &url) = 0;
};

class ProgramUrlOpener final : public UrlOpener {
public:
    /* sProgram: path of the opener (empty: not available, every open fails with ENOENT). */
    explicit ProgramUrlOpener(std::string sProgram);
    std::int32_t open(const std::string &url) override;

private:
    std::string m_sProgram;
};

std::shared_ptr<UrlOpener> url_opener_from_environment();

} // namespace corvmgr
