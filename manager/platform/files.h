#pragma once
/* Whole-file reads of the platform layer. */

#include <string>

namespace corvmgr {

/* Reads the whole file. Returns 0 or the errno value of the failure. */
int read_whole_file(const std::string &path, std::string &content);

} // namespace corvmgr
