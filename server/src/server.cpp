// The server: its listeners and connections, the served cameras, the stop.
#include "net.h"

#include "listen.h"
#include "request.h"
#include "service.h"
#include "tls.h"
#include "token.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::server {

Connection::Connection(Server& server, bool member) : server_(server) { server.Track(this, member); }
Connection::~Connection() { server_.Untrack(this); }
void Connection::Admit() { server_.Admit(this); }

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

Server::Server(asio::io_context& io, const ostrel::Api& api, const Config& config, std::string token,
               std::string tokenPlace)
    : io_(io), api_(api), config_(config), token_(std::move(token)), tokenPlace_(std::move(tokenPlace)),
      prefix_("/s/" + NewToken().substr(0, 32)), session_(NewToken()), cookieName_("ostrel_session"),
      ticket_(NewToken()), listing_(api, config.keys), sweeper_(io), signals_(io) {}

bool Server::TokenIs(std::string_view given) const { return SameToken(given, token_); }
bool Server::SessionIs(std::string_view given) const { return SameToken(given, session_); }

bool Server::TakeTicket(std::string_view given) {
    network_.Own();
    if (ticket_.empty() || !SameToken(given, ticket_)) return false;
    ticket_.clear();
    return true;
}

std::string Server::SessionSetCookie() const {
    return cookieName_ + "=" + session_ + "; Path=" + prefix_ + "/; HttpOnly; SameSite=Strict" +
           (tls_ ? "; Secure" : "");
}

void Server::Track(Connection* c, bool member) {
    network_.Own();
    c->self_ = connections_.insert(connections_.end(), c);
    if (!member) {
        c->guest_ = guests_.insert(guests_.end(), c);
        c->guest_set_ = true;
    }
}

void Server::Admit(Connection* c) {
    network_.Own();
    if (!c->guest_set_) return;
    guests_.erase(c->guest_);
    c->guest_set_ = false;
}

void Server::Untrack(Connection* c) {
    network_.Own();
    Admit(c);
    connections_.erase(c->self_);
}

bool Server::MakeRoom() {
    // Guests that were told to stop are gone from guests_ at once; their
    // objects leave connections_ a moment later, when their handlers end.
    const size_t members = connections_.size() - guests_.size();
    const size_t guestLimit = std::min(config_.maxGuests, config_.maxConnections);
    if (guests_.size() < guestLimit && connections_.size() < config_.maxConnections) return true;
    if (guests_.empty()) return members < config_.maxConnections;
    CountRefused("unauthenticated_dropped");
    Connection* oldest = guests_.front();
    Admit(oldest);  // out of the guests, so that it is not chosen twice
    oldest->Stop();
    return true;
}

void Server::Accept(tcp::acceptor& acceptor) {
    network_.Own();
    acceptor.async_accept([this, &acceptor](error_code ec, tcp::socket socket) {
        network_.Own();
        if (stopping_) return;
        if (!ec) {
            if (!MakeRoom()) {
                CountRefused("connection_limit");
                error_code ignored;
                socket.close(ignored);  // every place is taken by a client with the token: refused at once
            } else {
                // Frames go out whole at once: no waiting for acknowledgements.
                socket.set_option(tcp::no_delay(true), ec);
                if (tls_) StartTlsSession(*this, tls_, std::move(socket));
                else StartSession(*this, std::move(socket));
            }
        }
        Accept(acceptor);
    });
}

bool Server::Start(std::FILE* out) {
    network_.Own();
    Listeners listeners;
    std::string problem;
    if (!config_.tlsCert.empty() && !(tls_ = LoadTls(config_.tlsCert, config_.tlsKey, &problem))) {
        service::Log(service::Level::kError, problem);
        return false;
    }
    if (!OpenListeners(io_, config_, &listeners, &problem)) {
        service::Log(service::Level::kError, problem);
        return false;
    }
    // Sockets handed over may be anywhere: beyond loopback they need TLS
    // (or --insecure), as --bind does.
    for (const tcp::acceptor& a : listeners.acceptors) {
        error_code ec;
        const tcp::endpoint e = a.local_endpoint(ec);
        if (!ec && !e.address().is_loopback() && !tls_ && !config_.insecure) {
            service::Log(service::Level::kError, "a socket handed over listens on " + e.address().to_string() +
                                                     ", beyond this machine: give --tls-cert and --tls-key, or "
                                                     "--insecure");
            return false;
        }
    }
    if (!listeners.note.empty()) service::Log(service::Level::kWarning, listeners.note);
    if (!config_.bind.empty() && !IsLoopback(config_.bind) && !tls_)
        service::Log(service::Level::kWarning,
                     "warning: --insecure: listening on " + config_.bind +
                         " without TLS, not only on this machine: anyone on the way reads the token and the "
                         "pictures, and whoever learns the token can watch and clear the cameras");
    acceptors_ = std::move(listeners.acceptors);
    for (tcp::acceptor& a : acceptors_) Accept(a);
    const uint16_t port = listeners.port;
    hosts_ = AllowedHosts(config_.bind, port);

    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](error_code e, int) {
        if (!e) Shutdown();
    });
    Sweep();
    // The first page should name the cameras; a listing that hangs holds
    // the start up only this long.
    listing_.WaitFirst(std::chrono::seconds(5));
    // The address to open carries a ticket that its first load exchanges
    // for the session: what a browser's history keeps of it grants nothing.
    // With a token file nothing secret is printed: the address opens a
    // form that takes the token.
    if (tokenPlace_.empty())
        std::fprintf(out, "%s://%s:%u/?ticket=%s\ntoken %s\n", tls_ ? "https" : "http", listeners.shown.c_str(), port,
                     ticket_.c_str(), token_.c_str());
    else
        std::fprintf(out, "%s://%s:%u/\ntoken in %s\n", tls_ ? "https" : "http", listeners.shown.c_str(), port,
                     tokenPlace_.c_str());
    std::fflush(out);
    std::string where;
    for (const tcp::acceptor& a : acceptors_) {
        error_code ec;
        const tcp::endpoint e = a.local_endpoint(ec);
        if (ec) continue;
        where += (where.empty() ? "" : " and ") +
                 (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) + ":" +
                 std::to_string(e.port());
    }
    service::Log(service::Level::kNotice,
                 "started, listening on " + where + (listeners.handed ? " (sockets of the service manager)" : "") +
                     ", " +
                     (config_.keys.empty() ? std::string("every camera listed")
                                           : std::to_string(config_.keys.size()) + " cameras") +
                     (tokenPlace_.empty() ? "" : ", token in " + tokenPlace_));
    return true;
}

void Server::Shutdown() {
    network_.Own();
    if (stopping_) return;
    stopping_ = true;
    service::Notify("STOPPING=1");
    LogRefused(Clock::now(), true);
    service::Log(service::Level::kNotice, "stopping");
    StopTlsSessions();
    error_code ignored;
    for (tcp::acceptor& a : acceptors_) a.close(ignored);
    sweeper_.cancel();
    signals_.cancel();
    // Each camera closes on its own thread; its viewers and commands end.
    StopEvents();
    for (auto& [key, camera] : cameras_) camera->Stop();
    cameras_.clear();
    // Held while they stop: a viewer's stop lets go of the camera's hold
    // on it, which may be the last one.
    std::vector<std::shared_ptr<Connection>> open;
    for (Connection* c : connections_) open.push_back(c->shared_from_this());
    for (const std::shared_ptr<Connection>& c : open) c->Stop();
}

Server::Left Server::Finish(Clock::time_point deadline) {
    network_.Own();
    const std::vector<std::shared_ptr<CameraWorker>> stalled = reaper_.Finish(deadline);
    for (const std::shared_ptr<CameraWorker>& camera : stalled) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(config_.stopWait).count());
        service::Log(service::Level::kWarning, "camera " + camera->key() + " did not close within " + seconds +
                                                   " s of the stop: left as it is (its key is freed when the "
                                                   "program ends)");
        camera->Abandon();
    }
    Left left;
    left.cameras = stalled.size();
    left.listing = !listing_.Finish(deadline);
    if (left.listing)
        service::Log(service::Level::kWarning, "the camera listing did not end with the stop: left as it is");
    return left;
}

// Closes the cameras nobody uses, and forgets those that failed.
void Server::Sweep() {
    network_.Own();
    const Clock::time_point now = Clock::now();
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        if (!it->second->used() && (it->second->failed() || now - it->second->lastUse() > config_.cameraIdle)) {
            it->second->Stop();  // it closes on its thread; the reaper joins that
            Retire(*it->second);
            it = cameras_.erase(it);
        } else {
            ++it;
        }
    }
    LogRefused(now, false);
    sweeper_.expires_after(std::chrono::milliseconds(250));
    sweeper_.async_wait([this](error_code ec) {
        network_.Own();
        if (!ec && !stopping_) Sweep();
    });
}

std::shared_ptr<CameraWorker> Server::Camera(const std::string& key) {
    network_.Own();
    if (stopping_ || !listing_.served(key)) return nullptr;
    auto it = cameras_.find(key);
    if (it != cameras_.end() && it->second->failed()) {
        it->second->Stop();  // its users still see the failure
        Retire(*it->second);
        cameras_.erase(it);
        it = cameras_.end();
    }
    if (it == cameras_.end()) {
        // A worker of this key that was stopped may still be closing its
        // camera: the new one's thread waits for that before it opens.
        std::shared_future<void> after;
        if (const auto c = closing_.find(key); c != closing_.end()) after = c->second;
        auto worker = CameraWorker::Start(
            api_, key, [this](CameraWorker::Task task) { asio::post(io_, std::move(task)); }, reaper_,
            std::move(after));
        it = cameras_.emplace(key, std::move(worker)).first;
    }
    return it->second;
}

void Server::Note(const std::string& key, const Outcome& o) {
    network_.Own();
    if (o.fault == Fault::kHeld) held_.insert(key);
    else if (o.fault == Fault::kNone) held_.erase(key);
    if (o.fault == Fault::kNone) Merge(o.readings, &totals_[key].readings);
}

void Server::Retire(const CameraWorker& worker) {
    closing_[worker.key()] = worker.released();
    Totals& t = totals_[worker.key()];
    t.grabbedBefore += worker.framesGrabbed();
    t.failuresBefore += worker.grabFailures();
}

void Server::CountSent(const std::string& key, uint64_t bytes, bool frame) {
    network_.Own();
    Totals& t = totals_[key];
    t.bytesSent += bytes;
    t.framesSent += frame;
}

void Server::CountDownload(const std::string& key) {
    network_.Own();
    ++totals_[key].downloads;
}

void Server::CountRefused(const std::string& reason) {
    network_.Own();
    ++refused_[reason];
}

// Refused requests in the log as one line a minute at most (and one at the
// stop): how many since the last line, by reason. A flood of them is then
// a line, not a line each.
void Server::LogRefused(Clock::time_point now, bool last) {
    network_.Own();
    if (!last && now - refusedAt_ < std::chrono::seconds(60)) return;
    refusedAt_ = now;
    uint64_t total = 0;
    std::string reasons;
    for (const auto& [reason, n] : refused_) {
        uint64_t& logged = refusedLogged_[reason];
        if (n == logged) continue;
        total += n - logged;
        reasons += (reasons.empty() ? "" : ", ") + std::to_string(n - logged) + " " + reason;
        logged = n;
    }
    if (total != 0)
        service::Log(service::Level::kNotice,
                     "refused " + std::to_string(total) + " requests since the last count: " + reasons);
}

bool Server::HeldByOthers(const ostrel::CameraInfo& c) const {
    if (!c.held) return false;
    const auto it = closing_.find(c.key);
    return it == closing_.end() || it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The state of a listed camera as /api/cameras and the metrics give it.
const char* Server::StateOf(const ostrel::CameraInfo& c) const {
    const auto it = cameras_.find(c.key);
    if (it != cameras_.end() && it->second->opened()) return "open";
    if (HeldByOthers(c) || held_.count(c.key) != 0) return "held";
    if (it != cameras_.end() && it->second->failed()) {
        const Fault f = it->second->failure().fault;
        return f == Fault::kHeld ? "held" : f == Fault::kUnplugged ? "unplugged" : "failing";
    }
    return "closed";
}

std::string Server::MetricsText() {
    network_.Own();
    std::vector<CameraMetrics> list;
    for (const ostrel::CameraInfo& c : listing_.cameras()) {
        CameraMetrics m;
        m.key = c.key;
        m.state = StateOf(c);
        const Totals& t = totals_[c.key];
        m.framesGrabbed = t.grabbedBefore;
        m.grabFailures = t.failuresBefore;
        if (const auto it = cameras_.find(c.key); it != cameras_.end()) {
            m.framesGrabbed += it->second->framesGrabbed();
            m.grabFailures += it->second->grabFailures();
            m.viewers = it->second->viewers();
        }
        m.framesSent = t.framesSent;
        m.bytesSent = t.bytesSent;
        m.downloads = t.downloads;
        m.readings = t.readings;
        list.push_back(std::move(m));
    }
    ServerMetrics s;
    s.guests = guests_.size();
    s.authenticated = connections_.size() - guests_.size();
    s.refused = refused_;
    return ostrel::server::MetricsText(list, s);
}

std::pair<bool, std::string> Server::Health() {
    network_.Own();
    size_t listed = 0, answering = 0;
    for (const ostrel::CameraInfo& c : listing_.cameras()) {
        ++listed;
        const std::string state = StateOf(c);
        answering += state == "open" || state == "closed";
    }
    const bool ok = !stopping_ && answering > 0;
    return {ok, std::string("{\"status\":\"") + (ok ? "ok" : stopping_ ? "stopping" : "no_camera_answers") +
                    "\",\"cameras\":" + std::to_string(listed) + ",\"answering\":" + std::to_string(answering) + "}"};
}

std::string Server::CamerasJson() {
    network_.Own();
    std::vector<ServedCamera> list;
    for (const ostrel::CameraInfo& c : listing_.cameras()) {
        ServedCamera e;
        e.info = c;
        const auto it = cameras_.find(c.key);
        e.open = it != cameras_.end() && it->second->opened();
        // The listing sees this server's own cameras as held too.
        e.info.held = !e.open && (HeldByOthers(c) || held_.count(c.key) != 0);
        if (it != cameras_.end() && it->second->failed()) {
            const Outcome why = it->second->failure();
            e.failed = why.fault != Fault::kHeld;
            e.problem = why.message;
        }
        list.push_back(std::move(e));
    }
    return CameraListJson(list);
}

int Serve(const ostrel::Api& api, const Config& config, std::FILE* out, size_t* running) {
    // The token: from --token-file (made when missing), from the service
    // manager's credential, or new for this run (and then printed).
    std::string token, place = config.tokenFile, problem;
    bool create = true;
    if (place.empty()) {
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        const std::string candidate = credentials && *credentials ? std::string(credentials) + "/ostrel-token" : "";
        struct stat st {};
        if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0) {
            place = candidate;
            create = false;  // a service manager's credentials are read only
        }
    }
    if (place.empty()) {
        token = NewToken();
    } else if (!LoadToken(place, create, &token, &problem)) {
        service::Log(service::Level::kError, problem);
        return 5;
    }
    asio::io_context io(1);
    int exit = 0;
    {
        Server server(io, api, config, token, place);
        if (!server.Start(out)) {
            // The listing's thread runs already: ended, not left running.
            server.Finish(Clock::now() + config.stopWait);
            return 5;
        }
        // Ready once the loop runs: the listeners accept from then on.
        asio::post(io, [] { service::Notify("READY=1"); });
        io.run();
        const Clock::time_point deadline = Clock::now() + config.stopWait;
        server.Shutdown();
        io.restart();
        io.run();  // what the stop left to finish
        const Server::Left left = server.Finish(deadline);
        if (running != nullptr) *running = left.cameras + (left.listing ? 1 : 0);
        if (left.cameras != 0) exit = 1;
        io.restart();
        io.run();  // the outcomes the cameras posted as they closed
    }
    return exit;
}

}  // namespace ostrel::server
