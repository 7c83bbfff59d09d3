#include "service_manager.h"
#include "elevation.h"
#include "file_service_manager.h"
#include "process.h"
#include "systemd_service_manager.h"

#include <cstdlib>
#include <cstring>

namespace corvmgr {

std::shared_ptr<ServiceControlManager> service_manager_from_environment() {
    const char *pValue = std::getenv(kServiceManagerEnv);
    if (pValue && std::strncmp(pValue, "file:", 5) == 0 && pValue[5] != '\0')
        return std::make_shared<FileServiceManager>(pValue + 5, has_elevated_mark());
    return std::make_shared<SystemdServiceManager>(find_system_program(kSystemctlName, kSystemctlFallback));
}

} // namespace corvmgr
