#pragma once
/* The Windows error codes that the manager carries as numbers between its layers. They become
 * English sentences only where a command answers the page. */

#include <cstdint>

namespace corvmgr {

using WinError = std::uint32_t;

inline constexpr WinError kErrorSuccess = 0;
inline constexpr WinError kErrorFileNotFound = 2;
inline constexpr WinError kErrorPathNotFound = 3;
inline constexpr WinError kErrorAccessDenied = 5;
inline constexpr WinError kErrorInvalidData = 13;
inline constexpr WinError kErrorGenFailure = 31;
inline constexpr WinError kErrorInvalidParameter = 87;
inline constexpr WinError kErrorServiceRequestTimeout = 1053;
inline constexpr WinError kErrorServiceAlreadyRunning = 1056;
inline constexpr WinError kErrorServiceDisabled = 1058;
inline constexpr WinError kErrorServiceDoesNotExist = 1060;
inline constexpr WinError kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr WinError kErrorServiceNotActive = 1062;

/* Maps an errno value of the platform layer to the nearest of the codes above. */
WinError win_error_from_errno(int nErrno);

} // namespace corvmgr
