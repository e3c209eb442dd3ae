// Where the server listens. Every listening socket is made here, so that
// another source of them (sockets handed over by a service manager) or
// another stream on top (TLS) is added in this one place.
#pragma once

#include "net.h"

#include <list>
#include <string>

namespace ostrel::server {

struct Listeners {
    std::list<tcp::acceptor> acceptors;
    uint16_t port = 0;
    std::string shown;  // the address in the printed URL: 127.0.0.1, [::1], the --bind address
    std::string note;   // what the server does not serve and why, when it serves less than asked
    bool handed = false;  // the sockets came from a service manager
};

// Sockets that a service manager handed over (socket activation) are the
// listeners, as they are: --port and --bind then do not count. Else the
// listeners `config` asks for: 127.0.0.1 and ::1 on one port by
// default (with port 0, a port free on both), else the --bind address.
// A family that is asked for and cannot be had is an error (another
// program may hold that address and would get the browser's requests);
// only a machine without IPv6 is served on IPv4 alone, with a note. False
// with the reason in *problem.
bool OpenListeners(asio::io_context& io, const Config& config, Listeners* out, std::string* problem);

}  // namespace ostrel::server
