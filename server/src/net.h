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
#include "answers.h"
#include "listing.h"
#include "request.h"
#include "thread_annotations.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <cstdio>
#include <future>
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
class EventHub;

// Every open connection, so that a stop can close them all. A connection
// is a guest until a request on it has shown a credential: guests have a
// share of the connections of their own, and the oldest guest makes room
// for a new connection, so that clients without the token cannot starve
// those with it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, bool member);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual void Stop() = 0;

protected:
    // A request on it showed a credential.
    void Admit();

    Server& server_;

private:
    friend class Server;
    std::list<Connection*>::iterator self_;   // in the server's connections
    std::list<Connection*>::iterator guest_;  // in its guests, while guest_ is set
    bool guest_set_ = false;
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

// Who a request is: what it showed to get in.
enum class Credential {
    kNone,
    kToken,    // the token: Authorization: Bearer, or ?token=
    kSession,  // the session cookie of the site's path
};

struct Tls;

class Server {
public:
    // `tokenPlace`: the file the token came from, empty for a token of
    // this run's own (which is then printed).
    Server(asio::io_context& io, const ostrel::Api& api, const Config& config, std::string token,
           std::string tokenPlace);

    // Listens and starts; false with a message on stderr.
    bool Start(std::FILE* out);
    // Closes the listeners and connections and asks every camera to stop.
    void Shutdown();
    // After the network thread's work is done: waits until `deadline` for
    // the cameras to close and the listing to end, then abandons the
    // cameras that did not (each named on stderr). Returns how many.
    struct Left {
        size_t cameras = 0;    // abandoned in a kit call
        bool listing = false;  // the listing still runs
    };
    Left Finish(Clock::time_point deadline);

    asio::io_context& io() { return io_; }
    const Config& config() const { return config_; }
    const std::vector<std::string>& hosts() const {
        network_.Own();
        return hosts_;
    }
    bool stopping() const {
        network_.Own();
        return stopping_;
    }
    bool tls() const { return tls_ != nullptr; }  // every listener speaks TLS (set before the loop runs)

    // The credentials. The page and its API live under the site's path
    // prefix ("/s/" and random digits, new at every start), and the
    // session cookie is set for that path only: a browser sends it to no
    // other path, so to no other server on this machine, whatever its port.
    const std::string& prefix() const { return prefix_; }
    const std::string& sessionCookie() const { return cookieName_; }
    bool TokenIs(std::string_view given) const;
    bool SessionIs(std::string_view given) const;
    // Takes the one-time ticket of the printed address: true once for the
    // right ticket, never again.
    bool TakeTicket(std::string_view given);
    // The Set-Cookie value that makes a browser a session.
    std::string SessionSetCookie() const;

    // Connections: every one, and the guests oldest first.
    void Track(Connection* c, bool member);
    void Untrack(Connection* c);
    void Admit(Connection* c);
    size_t connections() const {
        network_.Own();
        return connections_.size();
    }

    // The worker of a served camera (made when none runs); null for a key
    // that is not one of the served cameras.
    std::shared_ptr<CameraWorker> Camera(const std::string& key);
    // After an outcome: remembers whether the camera is held elsewhere.
    void Note(const std::string& key, const Outcome& o);
    // The event hub of a served camera, made at its first use; null for a
    // key that is not one of the served cameras (events.cpp).
    std::shared_ptr<EventHub> Events(const std::string& key);
    // The keys of the cameras served, by the last listing.
    std::vector<std::string> ServedKeys();
    std::string CamerasJson();

    // The metrics' counts, kept on the network thread per camera key
    // across the workers a camera has over time.
    void CountSent(const std::string& key, uint64_t bytes, bool frame);
    void CountDownload(const std::string& key);
    void CountRefused(const std::string& reason);
    std::string MetricsText();
    // /healthz: whether the server runs and a camera answers, and the
    // document that says so (counts only: no key, token or file name).
    std::pair<bool, std::string> Health();

private:
    struct Totals {
        uint64_t grabbedBefore = 0, failuresBefore = 0;  // of the workers before the one now
        uint64_t framesSent = 0, bytesSent = 0, downloads = 0;
        Readings readings;
    };
    // A worker leaves the table: its counts go into the camera's totals,
    // and the next worker of its key opens once it has closed.
    void Retire(const CameraWorker& worker) REQUIRES(network_);
    const char* StateOf(const ostrel::CameraInfo& c) const REQUIRES(network_);
    // Whether the listing's "held" for `c` is another program's: not while
    // this server's own camera of that key is still closing.
    bool HeldByOthers(const ostrel::CameraInfo& c) const REQUIRES(network_);

    void StopEvents() REQUIRES(network_);  // events.cpp
    void Accept(tcp::acceptor& acceptor);
    // Room for one more connection: false when every place is a member's.
    bool MakeRoom() REQUIRES(network_);
    void Sweep();
    void LogRefused(Clock::time_point now, bool last);

    asio::io_context& io_;
    const ostrel::Api& api_;
    const Config config_;
    const std::string token_;
    const std::string tokenPlace_;    // the token's file; empty: the token is printed
    const std::string prefix_;        // "/s/" + 32 hexadecimal digits
    const std::string session_;       // the session cookie's value
    const std::string cookieName_;
    // The thread that runs the io_context: everything below that no lock
    // guards is its own (asserted in debug builds at each entry).
    ThreadRole network_;
    std::string ticket_ GUARDED_BY(network_);  // empty once taken
    std::vector<std::string> hosts_ GUARDED_BY(network_);
    std::list<tcp::acceptor> acceptors_ GUARDED_BY(network_);
    std::list<Connection*> connections_ GUARDED_BY(network_);
    std::list<Connection*> guests_ GUARDED_BY(network_);
    Listing listing_;
    Reaper reaper_;  // before the cameras: it outlives their table
    std::map<std::string, std::shared_ptr<CameraWorker>> cameras_ GUARDED_BY(network_);
    std::map<std::string, std::shared_ptr<EventHub>> hubs_ GUARDED_BY(network_);
    std::set<std::string> held_ GUARDED_BY(network_);
    // The release of the last worker retired for each key.
    std::map<std::string, std::shared_future<void>> closing_ GUARDED_BY(network_);
    std::map<std::string, Totals> totals_ GUARDED_BY(network_);
    std::map<std::string, uint64_t> refused_ GUARDED_BY(network_);
    std::map<std::string, uint64_t> refusedLogged_ GUARDED_BY(network_);  // the counts of the last log line
    Clock::time_point refusedAt_ GUARDED_BY(network_){};
    asio::steady_timer sweeper_;
    asio::signal_set signals_;
    std::shared_ptr<Tls> tls_;
    bool stopping_ GUARDED_BY(network_) = false;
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
