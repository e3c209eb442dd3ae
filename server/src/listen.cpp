#include "listen.h"

#include "service.h"

#include <cstdio>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace ostrel::server {

namespace {

// A listening socket on `endpoint`, or the error.
error_code Open(asio::io_context& io, const tcp::endpoint& endpoint, std::list<tcp::acceptor>* into) {
    error_code ec;
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
#ifdef _WIN32
    // Windows lets SO_REUSEADDR take over a port that another socket
    // listens on; exclusive use refuses that, both ways.
    if (!ec) {
        const BOOL on = TRUE;
        if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<const char*>(&on), sizeof on) != 0)
            ec = error_code(::WSAGetLastError(), asio::error::get_system_category());
    }
#else
    // Lets a restarted server bind while old connections linger; on POSIX
    // it never shares a port that another socket listens on.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) into->push_back(std::move(acceptor));
    return ec;
}

// Whether an error says the machine has no such address family (no IPv6
// loopback), rather than that the address is taken.
bool FamilyMissing(const error_code& ec) {
    return ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

std::string Where(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

std::string Cannot(const tcp::endpoint& e, const error_code& ec) {
    std::string text = "cannot listen on " + Where(e) + ": " + ec.message();
    if (ec == asio::error::address_in_use)
        text += " (another program has it, and would get the requests of a browser sent there)";
    return text;
}

bool Loopbacks(asio::io_context& io, uint16_t asked, Listeners* out, std::string* problem) {
    const auto v4 = asio::ip::address_v4::loopback();
    const auto v6 = asio::ip::address_v6::loopback();
    // With port 0 the first family picks the port; the second may find it
    // taken, and then both try another.
    const int tries = asked == 0 ? 16 : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        out->acceptors.clear();
        if (const error_code ec = Open(io, {v4, asked}, &out->acceptors)) {
            *problem = Cannot({v4, asked}, ec);
            return false;
        }
        const uint16_t port = out->acceptors.front().local_endpoint().port();
        const error_code ec = Open(io, {v6, port}, &out->acceptors);
        if (!ec) {
            out->port = port;
            return true;
        }
        if (FamilyMissing(ec)) {
            out->port = port;
            out->note = "no IPv6 loopback on this machine: serving 127.0.0.1 only (" + ec.message() + ")";
            return true;
        }
        *problem = Cannot({v6, port}, ec);
    }
    return false;
}

// The listening sockets a service manager handed over, taken as they are
// (their addresses are the socket unit's); all on one port, which the Host
// check and the printed address use.
bool Adopt(asio::io_context& io, const std::vector<int>& fds, Listeners* out, std::string* problem) {
#ifdef _WIN32
    (void)io;
    (void)out;
    *problem = "sockets handed over are not served on Windows";
    return fds.empty();
#else
    for (const int fd : fds) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
            *problem = "socket " + std::to_string(fd) + " handed over is no TCP socket";
            return false;
        }
        error_code ec;
        tcp::acceptor acceptor(io);
        acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        const tcp::endpoint local = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
        if (ec) {
            *problem = "socket " + std::to_string(fd) + " handed over: " + ec.message();
            return false;
        }
        if (!out->acceptors.empty() && local.port() != out->port) {
            *problem = "the sockets handed over listen on more than one port";
            return false;
        }
        out->port = local.port();
        if (out->shown.empty() || local.address().is_v4())
            out->shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
        out->acceptors.push_back(std::move(acceptor));
    }
    out->handed = true;
    return true;
#endif
}

}  // namespace

bool OpenListeners(asio::io_context& io, const Config& config, Listeners* out, std::string* problem) {
    std::vector<int> handed;
    if (!service::ListenSockets(&handed, problem)) return false;
    if (!handed.empty()) return Adopt(io, handed, out, problem);
    if (config.bind.empty() || config.bind == "localhost") {
        if (!Loopbacks(io, config.port, out, problem)) return false;
        out->shown = "127.0.0.1";
        return true;
    }
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(config.bind, ec);
    if (ec) {
        *problem = "--bind " + config.bind + " is no IP address";
        return false;
    }
    if (const error_code e = Open(io, {address, config.port}, &out->acceptors)) {
        *problem = Cannot({address, config.port}, e);
        return false;
    }
    out->port = out->acceptors.front().local_endpoint().port();
    out->shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return true;
}

}  // namespace ostrel::server
