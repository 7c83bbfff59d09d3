#pragma once
/* Whole-file reads of the platform layer. */

#include <string>

namespace corvmgr {

/* Reads the whole regular file. Returns 0 or the errno value of the failure; a path that names
 * anything else (a FIFO, a device, a socket) is refused with EINVAL, a directory with EISDIR,
 * neither of them waiting on the file. */
int read_whole_file(const std::string &path, std::string &content);

} // namespace corvmgr
