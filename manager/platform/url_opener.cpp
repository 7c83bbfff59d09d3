/*
 * Starts a program, taken from the environment or the system lookup, with the link as its one
 * argument and blocks until it ends, returning at the first stage that fails.
 */
#include "url_opener.h"
#include "process.h"

#include <cerrno>
#include <cstdlib>

namespace corvmgr {

ProgramUrlOpener::ProgramUrlOpener(std::string sProgram) : m_sProgram(std::move(sProgram)) {}

UrlOpenResult ProgramUrlOpener::open(const std::string &url) {
    if (m_sProgram.empty()) return UrlOpenResult::not_started(ENOENT);
    ChildProcess child;
    SpawnRequest request;
    request.sProgram = m_sProgram;
    request.args = {url};
    if (const int nError = child.spawn(request)) return UrlOpenResult::not_started(nError);
    ProcessExit exit;
    if (const int nError = child.wait(exit)) return UrlOpenResult::wait_failed(nError);
    if (!exit.bExited) return UrlOpenResult::signalled(exit.nSignal);
    return UrlOpenResult::exited(exit.nCode);
}

std::shared_ptr<UrlOpener> url_opener_from_environment() {
    const char *pValue = std::getenv(kUrlOpenerEnv);
    // An unset, empty or relative value is ignored in favour of the default lookup, so a bare
    // program name here has no effect.
    if (pValue && pValue[0] == '/') return std::make_shared<ProgramUrlOpener>(pValue);
    return std::make_shared<ProgramUrlOpener>(find_system_program(kUrlOpenerName, kUrlOpenerFallback));
}

} // namespace corvmgr
