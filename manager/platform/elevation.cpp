/*
 * Runs a program with raised rights and reduces what it printed and how it ended to one signed
 * number. Both elevators fill a spawn request with standard output piped and pass it to a shared
 * helper, which starts the child, collects its output, waits and parses the result line. The
 * child's side writes that line, so writer and parser must keep the same prefix and final newline.
 * The pkexec variant also keeps a sentence about its last run that gave -1.
 */
#include "elevation.h"
#include "process.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace corvmgr {

namespace {

std::int32_t run_and_collect(const SpawnRequest &request, int *pSpawnError = nullptr,
                             ProcessExit *pExit = nullptr) {
    ChildProcess child;
    if (const int nError = child.spawn(request)) {
        if (pSpawnError) *pSpawnError = nError;
        return -1;
    }
    std::string out, err;
    // Output is collected before the wait, since a child blocked on a full pipe could not exit.
    child.communicate({}, out, err);
    ProcessExit exit;
    if (child.wait(exit)) return -1;
    if (pExit) *pExit = exit;
    return elevated_result_from_output(out, exit);
}

} // namespace

PkexecElevator::PkexecElevator(std::string sPkexec) : m_sPkexec(std::move(sPkexec)) {}

std::string pkexec_failure_text(int nSpawnError, const ProcessExit &exit) {
    if (nSpawnError == ENOENT) return "pkexec was not found; install polkit (pkexec) to control the service.";
    if (nSpawnError != 0)
        return std::string("pkexec could not be started: ") + std::strerror(nSpawnError) + ".";
    // A death by signal has no exit code to read, so no pkexec explanation is given.
    if (!exit.bExited) return {};
    if (exit.nCode == 126) return "The administrator authentication was dismissed (pkexec exit 126).";
    if (exit.nCode == 127) return "Not authorised to control the service (pkexec exit 127).";
    return {};
}

std::int32_t PkexecElevator::run_elevated(const std::string &program, const std::vector<std::string> &args) {
    // Cleared first, so that a success does not leave the previous run's reason behind.
    m_sFailure.clear();
    if (m_sPkexec.empty()) {
        m_sFailure = pkexec_failure_text(ENOENT, ProcessExit{});
        return -1;
    }
    SpawnRequest request;
    request.sProgram = m_sPkexec;
    request.args.push_back(program);
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.bPipeStdout = true;
    int nSpawnError = 0;
    ProcessExit exit;
    const std::int32_t code = run_and_collect(request, &nSpawnError, &exit);
    if (code == -1) m_sFailure = pkexec_failure_text(nSpawnError, exit);
    return code;
}

DirectElevator::DirectElevator(std::vector<std::string> extraEnv) : m_extraEnv(std::move(extraEnv)) {}

std::int32_t DirectElevator::run_elevated(const std::string &program, const std::vector<std::string> &args) {
    SpawnRequest request;
    request.sProgram = program;
    request.args = args;
    request.extraEnv = m_extraEnv;
    request.extraEnv.push_back(std::string(kElevatedMarkEnv) + "=1");
    request.bPipeStdout = true;
    return run_and_collect(request);
}

std::shared_ptr<Elevator> elevator_from_environment() {
    const char *pValue = std::getenv(kElevationEnv);
    if (pValue && std::strcmp(pValue, "direct") == 0) return std::make_shared<DirectElevator>();
    return std::make_shared<PkexecElevator>(find_system_program(kPkexecName, kPkexecFallback));
}

bool has_elevated_mark() {
    const char *pValue = std::getenv(kElevatedMarkEnv);
    return pValue && std::strcmp(pValue, "1") == 0;
}

int report_elevated_result(int fd, std::int32_t code) {
    const std::string line = std::string(kResultLinePrefix) + std::to_string(code) + "\n";
    size_t nDone = 0;
    // A pipe may take part of the line, so writing resumes at nDone; an interrupted write is
    // repeated.
    while (nDone < line.size()) {
        const ssize_t n = ::write(fd, line.data() + nDone, line.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        nDone += static_cast<size_t>(n);
    }
    return 0;
}

std::int32_t elevated_result_from_output(std::string_view output, const ProcessExit &exit) {
    bool bFound = false;
    std::int32_t code = -1;
    size_t pos = 0;
    // Scans to the end, so the last valid result line wins: lines carrying 5 and then 0 give 0.
    // Other output is skipped.
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        /* Only a whole line counts: a copy that died mid-write reported nothing. */
        if (end == std::string_view::npos) break;
        const std::string_view line = output.substr(pos, end - pos);
        if (line.substr(0, kResultLinePrefix.size()) == kResultLinePrefix) {
            const std::string_view number = line.substr(kResultLinePrefix.size());
            std::int32_t value = 0;
            const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
            // The number must fill the rest of the line: "12x", an empty rest or a value beyond 32
            // bits is ignored, and an earlier valid result stands.
            if (ec == std::errc() && ptr == number.data() + number.size() && !number.empty()) {
                code = value;
                bFound = true;
            }
        }
        pos = end + 1;
    }
    if (bFound) return code;
    // Without a result line, even exit status 0 counts as -1, while a kill by signal 9 gives -9.
    return exit.bExited ? -1 : -exit.nSignal;
}

int exit_status_for_code(std::uint32_t code) {
    // Plain truncation would turn 256 into 0; here it becomes 255.
    return code <= 255 ? static_cast<int>(code) : 255;
}

} // namespace corvmgr
