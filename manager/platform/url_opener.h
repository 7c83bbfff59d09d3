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

/* How an open ended. The kinds carry different numbers: an errno value for an opener that could
 * not be started or waited for, an exit status, a signal. */
struct UrlOpenResult {
    enum class Kind { Opened, NotStarted, WaitFailed, Exited, Signalled };
    Kind kind = Kind::Opened;
    int nNumber = 0;

    static UrlOpenResult opened() { return {}; }
    static UrlOpenResult not_started(int nErrno) { return {Kind::NotStarted, nErrno}; }
    static UrlOpenResult wait_failed(int nErrno) { return {Kind::WaitFailed, nErrno}; }
    static UrlOpenResult exited(int nStatus) { return {nStatus ? Kind::Exited : Kind::Opened, nStatus}; }
    static UrlOpenResult signalled(int nSignal) { return {Kind::Signalled, nSignal}; }
    bool ok() const { return kind == Kind::Opened; }
    bool operator==(const UrlOpenResult &) const = default;
};

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    /* Opens the link and waits for the opener to finish. */
    virtual UrlOpenResult open(const std::string &url) = 0;
};

class ProgramUrlOpener final : public UrlOpener {
public:
    /* sProgram: path of the opener (empty: not available, every open is not started with ENOENT). */
    explicit ProgramUrlOpener(std::string sProgram);
    UrlOpenResult open(const std::string &url) override;

private:
    std::string m_sProgram;
};

std::shared_ptr<UrlOpener> url_opener_from_environment();

} // namespace corvmgr
