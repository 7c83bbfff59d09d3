#pragma once
/* Owner-only files: the agent's configuration holds its verifier and pairing token. */

#include <string>

namespace corvagent {

/* Reads the whole file; 0 or the errno value of the failure. */
int ReadWholeFile(const std::string &sPath, std::string &sContent);

/* Replaces sPath with sContent, mode 0600, through a temporary file in the same directory, fsync
 * and rename; the directory (and its parents) are made when missing. 0 or the errno value. */
int WritePrivateFileAtomic(const std::string &sPath, const std::string &sContent);

} // namespace corvagent
