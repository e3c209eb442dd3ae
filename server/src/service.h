// `ostrel serve` under a service manager, by the manager's small documented
// protocols and without its library: listening sockets handed over at start
// (LISTEN_PID, LISTEN_FDS, descriptors from 3 on), state changes sent as
// datagrams to $NOTIFY_SOCKET (READY=1, STOPPING=1), and log lines with a
// "<N>" priority prefix when standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode). Outside a service manager
// every call here does nothing, and log lines go out as they are.
#pragma once

#include <string>
#include <vector>

namespace ostrel::server::service {

// The listening stream sockets the service manager handed to this process:
// none when LISTEN_PID is not this process (or either variable is missing).
// A handover that names another process is left alone; one that is broken
// (a count that is no number or too large, a descriptor that is not a
// listening stream socket) is false with the reason in *problem. The
// variables are removed either way, so children do not take them for
// theirs, and each descriptor is marked close-on-exec.
bool ListenSockets(std::vector<int>* fds, std::string* problem);

// Sends `state` ("READY=1", "STOPPING=1", "STATUS=...") to $NOTIFY_SOCKET
// (a path, or '@' for an abstract name); false when there is none or the
// datagram could not be sent. Never blocks.
bool Notify(const std::string& state);

// Syslog priorities of the log lines.
enum class Level { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// One log line on standard error: "ostrel serve: " and the text, prefixed
// with "<N>" when standard error is the journal. The text is one line: any
// control character in it is written as '?'.
void Log(Level level, const std::string& text);

// Whether standard error is the journal's stream (read once).
bool StderrIsJournal();

}  // namespace ostrel::server::service
