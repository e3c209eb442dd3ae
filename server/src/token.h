// The server's token kept in a file, so that it survives restarts and
// stays out of logs: --token-file, or a service manager's credential.
#pragma once

#include <string>

namespace ostrel::server {

// The token in the file at `path`: its first line, 32 to 256 letters,
// digits, '-' or '_'. A missing file is made (mode 0600, a new token) when
// `create`. On POSIX systems a file that is not the user's own, or that
// its group or others may read or write, is refused. False with the reason
// in *problem.
bool LoadToken(const std::string& path, bool create, std::string* token, std::string* problem);

}  // namespace ostrel::server
