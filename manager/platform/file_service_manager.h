#pragma once
/* A stand-in service manager kept in files, for the tests and the demo. It is shared by every
 * process that names the same directory, the manager window and its elevated copy included.
 *
 * The directory holds one file "<service>.json" per installed service (no file: not installed)
 * and a ".lock" file that serialises every operation across processes. A service file is a JSON
 * object; all members are optional:
 *   "state"        "stopped" (default), "start_pending", "stop_pending", "running",
 *                  "continue_pending", "pause_pending" or "paused"
 *   "startMs"      how long a start stays pending, in milliseconds (default 0: at once)
 *   "stopMs"       how long a stop stays pending
 *   "startFails"   true: a pending start ends in "stopped" instead of "running"
 *   "startError"   a Windows code that refuses every start request (1058: disabled)
 *   "stopError"    a Windows code that refuses every stop control
 *   "openError"    a Windows code that refuses opening the service
 *   "pendingUntil" written by the stand-in: wall-clock time in milliseconds since the epoch at
 *                  which the pending state ends; a pending state without it never ends
 *   "exec"         the service's program and arguments: a start request runs it as a daemon (own
 *                  session, input from /dev/null), a stop control sends it SIGTERM, and once it
 *                  has ended the service reads as stopped
 *   "log"          file that receives the program's standard output and error (default: none)
 *   "pid", "pidStart"  written by the stand-in: the running program (pid and start time)
 * Opening a service with the start or stop right is refused with 5 unless the process carries the
 * elevated mark; a file that is not such an object makes every operation fail with 13. */

#include "service_manager.h"

#include <cstdint>
#include <functional>
#include <string>

namespace corvmgr {

class FileServiceManager final : public ServiceControlManager {
public:
    /* fnNowMs gives wall-clock milliseconds since the epoch (default: the system clock); it must
     * agree between processes that share the directory. */
    FileServiceManager(std::string sDirectory, bool bElevated, std::function<std::int64_t()> fnNowMs = {});
    WinError connect(std::uint32_t access, std::unique_ptr<ServiceManagerConnection> &connection) override;

    /* Wall-clock milliseconds since the epoch. */
    static std::int64_t system_now_ms();

private:
    std::string m_sDirectory;
    bool m_bElevated;
    std::function<std::int64_t()> m_fnNowMs;
};

} // namespace corvmgr
