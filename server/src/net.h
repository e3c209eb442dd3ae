// The network side of `ostrel serve`, on Boost.Beast and Asio: what its
// files share. server.cpp holds the listeners and the served cameras,
// session.cpp a connection's requests, their checks and the routes,
// viewer.h, mjpeg.cpp and websocket.cpp the live-view streams, download.cpp
// movie downloads. Everything here runs on the one network
// thread; cameras are reached only through their workers. Asio and Beast
// are compiled once, in beast.cpp (their separate-compilation mode).
#pragma once

#include <utility>  // before Boost, for the mingw-w64 build

#include <ostrel_server/server.h>

#include "calls.h"
#include "camera.h"
#include "documents.h"
#include "listing.h"
#include "request.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ostrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr uint32_t kSliceBytes = 256 * 1024;  // per movie command: live view goes on between slices

class Server;

// Every open connection, so that a stop can close them all.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(Server& server);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual void Stop() = 0;

protected:
    Server& server_;

private:
    std::list<Connection*>::iterator self_;
};

// The headers every answer carries: no caching, no sniffing, no referrer,
// a policy that lets a page load nothing but what it came with.
template <class Fields>
void Secure(Fields& f, const std::string& csp) {
    f.set("Content-Security-Policy", csp);
    f.set("X-Content-Type-Options", "nosniff");
    f.set("Referrer-Policy", "no-referrer");
    f.set("X-Frame-Options", "DENY");
    f.set(http::field::cache_control, "no-store");
    f.set(http::field::server, "ostrel");
}
inline const std::string kApiPolicy = "default-src 'none'; frame-ancestors 'none'";
http::response<http::string_body> Answer(unsigned version, http::status status, std::string body,
                                         const char* type = "application/json");
http::response<http::string_body> ErrorResponse(unsigned version, const ErrorAnswer& e);

// The same headers as text, for a stream that writes its own bytes.
std::string HeaderText(const http::response<http::empty_body>& res);

class Server {
public:
    Server(asio::io_context& io, const ostrel::Api& api, const Config& config)
        : io_(io), api_(api), config_(config), token_(NewToken()), listing_(api, config.keys), sweeper_(io),
          signals_(io) {}

    // Binds and starts; false with a message on stderr.
    bool Start(std::FILE* out);
    void Shutdown();

    asio::io_context& io() { return io_; }
    const Config& config() const { return config_; }
    const std::string& token() const { return token_; }
    const std::string& cookieName() const { return cookie_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    bool stopping() const { return stopping_; }

    std::list<Connection*>::iterator Track(Connection* c) { return connections_.insert(connections_.end(), c); }
    void Untrack(std::list<Connection*>::iterator it) { connections_.erase(it); }
    size_t connections() const { return connections_.size(); }

    // The worker of a served camera (made when none runs); null for a key
    // that is not one of the served cameras.
    std::shared_ptr<CameraWorker> Camera(const std::string& key);
    // After an outcome: remembers whether the camera is held elsewhere.
    void Note(const std::string& key, const Outcome& o);
    std::string CamerasJson();

private:
    bool Listen(const tcp::endpoint& endpoint, bool required);
    void Accept(tcp::acceptor& acceptor);
    void Sweep();

    asio::io_context& io_;
    const ostrel::Api& api_;
    const Config config_;
    const std::string token_;
    std::string cookie_;
    std::vector<std::string> hosts_;
    std::list<tcp::acceptor> acceptors_;
    std::list<Connection*> connections_;
    Listing listing_;
    std::map<std::string, std::shared_ptr<CameraWorker>> cameras_;
    std::set<std::string> held_;
    asio::steady_timer sweeper_;
    asio::signal_set signals_;
    bool stopping_ = false;
};

// The connections after a request has been read: each takes the stream
// over and runs until it ends.
void StartSession(Server& server, tcp::socket socket);
void StartMjpegViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps,
                      unsigned version);
void StartSocketViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps,
                       http::request<http::string_body> req);
void StartDownload(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, MovieRequest request,
                   unsigned version);

}  // namespace ostrel::server
