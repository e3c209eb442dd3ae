// The server: its listeners and connections, the served cameras, the stop.
#include "net.h"

#include "request.h"

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::server {

Connection::Connection(Server& server) : server_(server), self_(server.Track(this)) {}
Connection::~Connection() { server_.Untrack(self_); }

http::response<http::string_body> Answer(unsigned version, http::status status, std::string body, const char* type) {
    http::response<http::string_body> res{status, version};
    Secure(res, kApiPolicy);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

http::response<http::string_body> ErrorResponse(unsigned version, const ErrorAnswer& e) {
    return Answer(version, static_cast<http::status>(e.status), e.body + "\n");
}

std::string HeaderText(const http::response<http::empty_body>& res) {
    std::ostringstream out;
    out << res.base();
    return out.str();
}

bool Server::Listen(const tcp::endpoint& endpoint, bool required) {
    error_code ec;
    tcp::acceptor acceptor(io_);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (required)
            std::fprintf(stderr, "ostrel serve: cannot listen on %s port %u: %s\n",
                         endpoint.address().to_string().c_str(), endpoint.port(), ec.message().c_str());
        return false;
    }
    acceptors_.push_back(std::move(acceptor));
    Accept(acceptors_.back());
    return true;
}

void Server::Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (!ec) {
            if (connections_.size() >= config_.maxConnections) {
                error_code ignored;
                socket.close(ignored);  // over the limit: refused at once
            } else {
                // Frames go out whole at once: no waiting for acknowledgements.
                socket.set_option(tcp::no_delay(true), ec);
                StartSession(*this, std::move(socket));
            }
        }
        Accept(acceptor);
    });
}

bool Server::Start(std::FILE* out) {
    error_code ec;
    std::string shown;
    if (config_.bind.empty() || config_.bind == "localhost") {
        if (!Listen({asio::ip::address_v4::loopback(), config_.port}, true)) return false;
        const uint16_t port = acceptors_.front().local_endpoint().port();
        Listen({asio::ip::address_v6::loopback(), port}, false);  // where the machine has IPv6
        shown = "127.0.0.1";
    } else {
        const asio::ip::address address = asio::ip::make_address(config_.bind, ec);
        if (ec) {
            std::fprintf(stderr, "ostrel serve: --bind %s is no IP address\n", config_.bind.c_str());
            return false;
        }
        if (!IsLoopback(config_.bind))
            std::fprintf(stderr,
                         "ostrel serve: warning: listening on %s, not only on this machine: anyone who can reach it "
                         "and learns the token can watch and clear the cameras\n",
                         config_.bind.c_str());
        if (!Listen({address, config_.port}, true)) return false;
        shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    }
    const uint16_t port = acceptors_.front().local_endpoint().port();
    hosts_ = AllowedHosts(config_.bind, port);
    cookie_ = "ostrel_token_" + std::to_string(port);

    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](error_code e, int) {
        if (!e) Shutdown();
    });
    Sweep();
    std::fprintf(out, "http://%s:%u/?token=%s\n", shown.c_str(), port, token_.c_str());
    std::fflush(out);
    return true;
}

void Server::Shutdown() {
    if (stopping_) return;
    stopping_ = true;
    error_code ignored;
    for (tcp::acceptor& a : acceptors_) a.close(ignored);
    sweeper_.cancel();
    signals_.cancel();
    // Each camera closes on its own thread; its viewers and commands end.
    for (auto& [key, camera] : cameras_) camera->Stop();
    cameras_.clear();
    const std::vector<Connection*> open(connections_.begin(), connections_.end());
    for (Connection* c : open) c->Stop();
}

// Closes the cameras nobody uses, and forgets those that failed.
void Server::Sweep() {
    const Clock::time_point now = Clock::now();
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        const bool unused = it->second.use_count() == 1;
        if (unused && (it->second->failed() || now - it->second->lastUse() > config_.cameraIdle)) {
            it->second->Stop();
            it = cameras_.erase(it);
        } else {
            ++it;
        }
    }
    sweeper_.expires_after(std::chrono::milliseconds(250));
    sweeper_.async_wait([this](error_code ec) {
        if (!ec && !stopping_) Sweep();
    });
}

std::shared_ptr<CameraWorker> Server::Camera(const std::string& key) {
    if (stopping_ || !listing_.served(key)) return nullptr;
    auto it = cameras_.find(key);
    if (it != cameras_.end() && it->second->failed()) {
        cameras_.erase(it);  // its users hold it until they have seen the failure
        it = cameras_.end();
    }
    if (it == cameras_.end()) {
        auto worker = std::make_shared<CameraWorker>(api_, key, [this](CameraWorker::Task task) {
            asio::post(io_, std::move(task));
        });
        it = cameras_.emplace(key, std::move(worker)).first;
    }
    return it->second;
}

void Server::Note(const std::string& key, const Outcome& o) {
    if (o.fault == Fault::kHeld) held_.insert(key);
    else if (o.fault == Fault::kNone) held_.erase(key);
}

std::string Server::CamerasJson() {
    std::vector<CameraEntry> list;
    for (const ostrel::CameraInfo& c : listing_.cameras()) {
        CameraEntry e;
        e.info = c;
        const auto it = cameras_.find(c.key);
        e.open = it != cameras_.end() && it->second->opened();
        // The listing sees this server's own cameras as held too.
        e.info.held = !e.open && (c.held || held_.count(c.key) != 0);
        if (it != cameras_.end() && it->second->failed()) {
            const Outcome why = it->second->failure();
            e.failed = why.fault != Fault::kHeld;
            e.problem = why.message;
        }
        list.push_back(std::move(e));
    }
    return CamerasDocument(list);
}

int Serve(const ostrel::Api& api, const Config& config, std::FILE* out) {
    asio::io_context io(1);
    int exit = 0;
    {
        Server server(io, api, config);
        if (!server.Start(out)) return 5;
        io.run();
        server.Shutdown();
        io.restart();
        io.run();  // what the stop left to finish
    }
    return exit;
}

}  // namespace ostrel::server
