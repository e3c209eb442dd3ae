// serve's settings file (`--config FILE`, /etc/ostrel/serve.conf for the
// service): one option a line with the command line's names, without their
// dashes. A line is `NAME = VALUE`, or `NAME` alone for an option without a
// value; `#` starts a comment line; blank lines and the blanks around NAME
// and VALUE do not count. Options given on the command line win over the
// file's.
#pragma once

#include <string>
#include <vector>

namespace ostrel::server {

struct Setting {
    std::string argument;  // "--NAME=VALUE" or "--NAME"
    std::string name;      // "--NAME"
    unsigned line = 0;
};

// The settings of the file at `path`, in order. False with "PATH:LINE: why"
// (or "PATH: why" when it cannot be read) in *problem: a line that is not a
// setting, a name with characters other than lower-case letters, digits
// and '-', a file larger than 64 KiB, a NUL byte.
bool ReadSettingsFile(const std::string& path, std::vector<Setting>* settings, std::string* problem);

}  // namespace ostrel::server
