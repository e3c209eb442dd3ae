// The network side of `ostrel serve`, on Boost.Beast and Asio: listeners,
// requests and their checks, the routes, the live-view streams (multipart
// JPEG and WebSocket) and movie downloads. Everything here runs on the one
// network thread; cameras are reached only through their workers. This is
// the one file that includes Beast (it takes long to compile).
#include <utility>  // before Boost, for the mingw-w64 build

#include <ostrel_server/server.h>

#include "calls.h"
#include "camera.h"
#include "documents.h"
#include "listing.h"
#include "page.h"
#include "request.h"

#include <ostrel_documents/documents.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr uint32_t kSliceBytes = 256 * 1024;  // per movie command: live view goes on between slices
constexpr double kDefaultFps = 30;
constexpr double kMaxFps = 120;
constexpr const char* kBoundary = "ostrelframe";
constexpr uint32_t kStatusPageCount = ostrel::documents::kStatusPages;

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
const std::string kApiPolicy = "default-src 'none'; frame-ancestors 'none'";

http::response<http::string_body> Answer(unsigned version, http::status status, std::string body,
                                         const char* type = "application/json") {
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

Connection::Connection(Server& server) : server_(server), self_(server.Track(this)) {}
Connection::~Connection() { server_.Untrack(self_); }

// ------------------------------------------------------------ live view

// Frames of one camera to one viewer, newest first, as a multipart stream
// or as WebSocket messages. The viewer asks for the next frame only when
// the last one is on the socket: a slow viewer misses frames, never queues
// them.
class Viewer : public Connection {
public:
    Viewer(Server& server, std::shared_ptr<CameraWorker> camera, double fps)
        : Connection(server), camera_(std::move(camera)), fps_(fps) {}
    ~Viewer() override {
        if (id_) camera_->RemoveViewer(*id_);
    }

protected:
    // Joins the camera's viewers; false when it has too many.
    bool Join() {
        id_ = camera_->AddViewer(fps_, server_.config().maxViewers);
        return id_.has_value();
    }
    void Wait() {
        if (stopped_) return;
        auto self = std::static_pointer_cast<Viewer>(shared_from_this());
        camera_->WaitFrame(*id_, [self](FramePtr frame, const Outcome& why) {
            if (self->stopped_) return;
            if (frame) self->Send(std::move(frame));
            else self->End(why);
        });
    }
    virtual void Send(FramePtr frame) = 0;
    virtual void End(const Outcome& why) = 0;
    // Leaves the camera's viewers at once: no frame is grabbed for it.
    void Leave() {
        stopped_ = true;
        const auto keep = shared_from_this();  // the camera may hold the last reference
        if (id_) camera_->RemoveViewer(*std::exchange(id_, std::nullopt));
    }

    std::shared_ptr<CameraWorker> camera_;
    const double fps_;
    std::optional<uint64_t> id_;
    bool stopped_ = false;
};

class MjpegViewer final : public Viewer {
public:
    MjpegViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps,
                unsigned version)
        : Viewer(server, std::move(camera), fps), stream_(std::move(stream)), version_(version) {}

    void Start() {
        if (!Join()) {
            End(Failure(Fault::kBusy, 0, "the camera has " + std::to_string(server_.config().maxViewers) +
                                             " viewers already"));
            return;
        }
        Wait();
    }
    void Stop() override {
        Leave();
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    void Send(FramePtr frame) override {
        text_.clear();
        if (!started_) {
            http::response<http::empty_body> res{http::status::ok, version_};
            Secure(res, kApiPolicy);
            res.set(http::field::content_type, std::string("multipart/x-mixed-replace; boundary=") + kBoundary);
            res.set(http::field::connection, "close");
            text_ = HeaderText(res);
            started_ = true;
        }
        const auto grabbed =
            std::chrono::duration_cast<std::chrono::microseconds>(frame->grabbed.time_since_epoch()).count();
        text_ += std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                 std::to_string(frame->jpeg.size()) + "\r\nX-Frame-Sequence: " + std::to_string(frame->sequence) +
                 "\r\nX-Frame-Grabbed-Us: " + std::to_string(grabbed) + "\r\n\r\n";
        frame_ = std::move(frame);
        const std::array<asio::const_buffer, 3> buffers = {asio::buffer(text_), asio::buffer(frame_->jpeg),
                                                           asio::buffer("\r\n", 2)};
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<MjpegViewer>(shared_from_this());
        asio::async_write(stream_, buffers, [self](error_code ec, std::size_t) {
            self->frame_.reset();
            if (ec) return self->Stop();
            self->Wait();
        });
    }
    void End(const Outcome& why) override {
        auto self = std::static_pointer_cast<MjpegViewer>(shared_from_this());
        if (!started_) {
            // Nothing sent yet: the fault as a status and an error document.
            auto res = std::make_shared<http::response<http::string_body>>(ErrorResponse(version_, ErrorFor(why)));
            res->set(http::field::connection, "close");
            server_.Note(camera_->key(), why);
            http::async_write(stream_, *res, [self, res](error_code, std::size_t) { self->Stop(); });
            return;
        }
        text_ = std::string("--") + kBoundary + "--\r\n";
        asio::async_write(stream_, asio::buffer(text_), [self](error_code, std::size_t) { self->Stop(); });
    }

    beast::tcp_stream stream_;
    const unsigned version_;
    bool started_ = false;
    std::string text_;
    FramePtr frame_;
};

class SocketViewer final : public Viewer {
public:
    SocketViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps)
        : Viewer(server, std::move(camera), fps), ws_(std::move(stream)) {}

    void Start(http::request<http::string_body> req) {
        req_ = std::move(req);  // read by the accept until it completes
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.handshake_timeout = server_.config().requestTimeout;
        ws_.set_option(timeout);
        ws_.read_message_max(1024);
        ws_.auto_fragment(false);  // each JPEG in one frame
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            Secure(res, kApiPolicy);
        }));
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        ws_.async_accept(req_, [self](error_code ec) {
            if (ec) return self->Stop();
            self->ws_.binary(true);
            self->Read();
            if (!self->Join()) {
                self->End(Failure(Fault::kBusy, 0, "the camera has " +
                                                       std::to_string(self->server_.config().maxViewers) +
                                                       " viewers already"));
                return;
            }
            self->Wait();
        });
    }
    void Stop() override {
        Leave();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    // The page sends nothing; a read stays open to see the viewer go.
    void Read() {
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        ws_.async_read(in_, [self](error_code ec, std::size_t) {
            if (ec) return self->Stop();
            self->in_.consume(self->in_.size());
            self->Read();
        });
    }
    void Send(FramePtr frame) override {
        frame_ = std::move(frame);
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        ws_.async_write(asio::buffer(frame_->jpeg), [self](error_code ec, std::size_t) {
            self->frame_.reset();
            if (ec) return self->Stop();
            self->Wait();
        });
    }
    // The stream ends with the error document as a text message, then a close.
    void End(const Outcome& why) override {
        server_.Note(camera_->key(), why);
        text_ = ErrorFor(why).body;
        ws_.text(true);
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        ws_.async_write(asio::buffer(text_), [self, fault = why.fault](error_code ec, std::size_t) {
            if (ec) return self->Stop();
            const auto code = fault == Fault::kShutdown ? websocket::close_code::going_away
                                                        : websocket::close_code::internal_error;
            self->ws_.async_close(code, [self](error_code) { self->Stop(); });
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> req_;
    beast::flat_buffer in_;
    FramePtr frame_;
    std::string text_;
};

// ------------------------------------------------------------ downloads

// One movie from slices read between frames: the header once the first
// slice is in, then each slice as it comes. A camera that fails half-way
// cuts the connection, so the client sees fewer bytes than Content-Length.
class Download final : public Connection {
public:
    Download(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, MovieRequest request,
             unsigned version)
        : Connection(server), stream_(std::move(stream)), camera_(std::move(camera)), request_(std::move(request)),
          version_(version), reader_(std::make_shared<ostrel::MovieReader>()) {}

    void Start() {
        auto self = std::static_pointer_cast<Download>(shared_from_this());
        camera_->Submit(MovieStartCall(reader_, request_), [self](Outcome o) { self->Begin(std::move(o)); });
    }
    void Stop() override {
        stopped_ = true;
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    void Begin(Outcome o) {
        if (stopped_) return;
        auto self = std::static_pointer_cast<Download>(shared_from_this());
        if (o.fault != Fault::kNone) {
            server_.Note(camera_->key(), o);
            auto res = std::make_shared<http::response<http::string_body>>(ErrorResponse(version_, ErrorFor(o)));
            if (o.fault == Fault::kRange) res->set(http::field::content_range, "bytes */" + std::to_string(o.total));
            res->set(http::field::connection, "close");
            http::async_write(stream_, *res, [self, res](error_code, std::size_t) { self->Stop(); });
            return;
        }
        total_ = o.length;
        http::response<http::empty_body> res{o.partial ? http::status::partial_content : http::status::ok, version_};
        Secure(res, kApiPolicy);
        res.set(http::field::content_type, "application/octet-stream");
        res.set(http::field::content_disposition,
                "attachment; filename=\"" + SafeFileName(o.name, request_.handle) + "\"");
        res.set(http::field::accept_ranges, "bytes");
        res.set(http::field::etag, o.tag);
        if (o.partial)
            res.set(http::field::content_range, "bytes " + std::to_string(o.first) + "-" +
                                                    std::to_string(o.first + o.length - 1) + "/" +
                                                    std::to_string(o.total));
        res.content_length(total_);
        res.set(http::field::connection, "close");
        header_ = HeaderText(res);
        Write(std::move(o.body));
    }
    void Write(std::string bytes) {
        slice_ = std::move(bytes);
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header_), asio::buffer(slice_)};
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<Download>(shared_from_this());
        asio::async_write(stream_, buffers, [self](error_code ec, std::size_t) {
            if (ec || self->stopped_) return self->Stop();
            self->header_.clear();
            self->done_ += self->slice_.size();
            if (self->done_ >= self->total_) {
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                return self->Stop();
            }
            self->camera_->Submit(MovieSliceCall(self->reader_), [self](Outcome o) {
                if (self->stopped_) return;
                if (o.fault != Fault::kNone) {
                    std::fprintf(stderr, "ostrel serve: download of file %u cut at byte %llu: %s\n", self->request_.handle,
                                 static_cast<unsigned long long>(self->done_), o.message.c_str());
                    self->server_.Note(self->camera_->key(), o);
                    return self->Stop();
                }
                self->Write(std::move(o.body));
            });
        });
    }
    beast::tcp_stream stream_;
    std::shared_ptr<CameraWorker> camera_;
    const MovieRequest request_;
    const unsigned version_;
    const std::shared_ptr<ostrel::MovieReader> reader_;  // used on the camera's thread only
    uint64_t total_ = 0, done_ = 0;  // bytes of this answer's body: to send, sent
    std::string header_, slice_;
    bool stopped_ = false;
};

// ------------------------------------------------------------ requests

class Session final : public Connection {
public:
    Session(Server& server, tcp::socket socket) : Connection(server), stream_(std::move(socket)) {}

    void Start() { Read(); }
    void Stop() override {
        stopped_ = true;
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    void Read() {
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(server_.config().headerLimit));
        parser_->body_limit(server_.config().bodyLimit);
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(error_code ec) {
        if (stopped_) return;
        if (ec == http::error::header_limit)
            return Reply(ErrorResponse(11, RequestError(431, "header_too_large",
                                                        "the request's header is larger than " +
                                                            std::to_string(server_.config().headerLimit) + " bytes")),
                         true);
        if (ec == http::error::body_limit)
            return Reply(ErrorResponse(11, RequestError(413, "body_too_large",
                                                        "the request's body is larger than " +
                                                            std::to_string(server_.config().bodyLimit) + " bytes")),
                         true);
        if (ec) return Stop();  // closed, timed out or not HTTP: nothing to answer
        Handle(parser_->release());
    }

    void Reply(http::response<http::string_body> res, bool close = false) {
        res.keep_alive(keepAlive_ && !close && !server_.stopping());
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        http::async_write(stream_, *shared, [self, shared](error_code ec, std::size_t) {
            if (ec || !shared->keep_alive()) {
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->Stop();
            }
            self->Read();
        });
    }
    void Refuse(unsigned version, int status, const char* name, const std::string& message) {
        Reply(ErrorResponse(version, RequestError(status, name, message)), status != 404 && status != 405);
    }

    void Handle(http::request<http::string_body> req) {
        const unsigned v = req.version();
        keepAlive_ = req.keep_alive();  // HTTP/1.0, or "Connection: close": the answer ends the connection
        const std::string_view target(req.target().data(), req.target().size());
        const size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

        // A name that resolves to this machine from another site (DNS
        // rebinding) still carries that site's name in Host.
        const auto host = req.find(http::field::host);
        if (host == req.end() || !HostAllowed(std::string_view(host->value().data(), host->value().size()),
                                              server_.hosts()))
            return Refuse(v, 403, "host_refused", "the Host header names no address of this server");

        const std::optional<std::string> fromQuery = QueryParameter(query, "token");
        const auto cookies = req.find(http::field::cookie);
        const std::optional<std::string> fromCookie =
            cookies == req.end()
                ? std::nullopt
                : CookieValue(std::string_view(cookies->value().data(), cookies->value().size()), server_.cookieName());
        const bool authorised = (fromQuery && SameToken(*fromQuery, server_.token())) ||
                                (fromCookie && SameToken(*fromCookie, server_.token()));
        if (!authorised)
            return Refuse(v, 401, "unauthorized",
                          "a token is needed: open the address that `ostrel serve` printed");

        const bool upgrade = websocket::is_upgrade(req);
        const auto origin = req.find(http::field::origin);
        const bool originBad =
            origin != req.end() &&
            !OriginAllowed(std::string_view(origin->value().data(), origin->value().size()), server_.hosts());
        if ((upgrade && (origin == req.end() || originBad)) || (req.method() == http::verb::post && originBad))
            return Refuse(v, 403, "origin_refused", "the request comes from a page of another site");

        const Target t = ParseTarget(path);
        if (t.route == Route::kNone) return Refuse(v, 404, "not_found", "no such address");
        if (upgrade != (t.route == Route::kLive))
            return Refuse(v, 400, "bad_request",
                          upgrade ? "only the live view is a WebSocket" : "the live view needs a WebSocket upgrade");
        const http::verb want = t.post ? http::verb::post : http::verb::get;
        if (req.method() != want) {
            auto res = ErrorResponse(v, RequestError(405, "method_not_allowed",
                                                     std::string("this address takes ") + (t.post ? "POST" : "GET")));
            res.set(http::field::allow, t.post ? "POST" : "GET");
            return Reply(std::move(res));
        }
        if (t.badKey) return Refuse(v, 404, "no_camera", "the address names no camera key");

        if (t.route == Route::kPage) return Page(v, fromQuery.has_value(), std::string(host->value()));
        if (t.route == Route::kCameras) return Reply(Answer(v, http::status::ok, server_.CamerasJson() + "\n"));

        std::shared_ptr<CameraWorker> camera = server_.Camera(t.key);
        if (!camera) return Reply(ErrorResponse(v, ErrorFor(Failure(Fault::kNoCamera, OSL_S_NO_CAMERA,
                                                                    "the server has no camera with key " + t.key))));
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        const auto reply = [self, camera, v](Outcome o) {
            self->server_.Note(camera->key(), o);
            if (o.fault != Fault::kNone) return self->Reply(ErrorResponse(v, ErrorFor(o)));
            self->Reply(Answer(v, http::status::ok, std::move(o.body) + "\n"));
        };
        switch (t.route) {
            case Route::kInfo: return camera->Submit(InfoCall(), reply);
            case Route::kSettings: return camera->Submit(SettingsCall(), reply);
            case Route::kFiles: return camera->Submit(FilesCall(), reply);
            case Route::kStatus:
                if (t.number >= kStatusPageCount)
                    return Refuse(v, 404, "no_page",
                                  "the camera has status pages 0 to " + std::to_string(kStatusPageCount - 1));
                return camera->Submit(StatusCall(t.number), reply);
            case Route::kClear: return camera->Submit(ClearCall(t.number), reply);
            case Route::kMovie: {
                MovieRequest movie;
                movie.handle = t.number;
                movie.slice = kSliceBytes;
                if (const auto range = req.find(http::field::range); range != req.end())
                    movie.range = ParseRange(std::string_view(range->value().data(), range->value().size()));
                if (const auto tag = req.find(http::field::if_range); tag != req.end())
                    movie.ifRange = std::string(tag->value());
                stopped_ = true;
                return std::make_shared<Download>(server_, std::move(stream_), camera, std::move(movie), v)->Start();
            }
            case Route::kMjpeg:
            case Route::kLive: {
                double fps = kDefaultFps;
                if (const auto given = QueryParameter(query, "fps")) {
                    const auto n = ParseNumber(*given);
                    if (!n || *n < 1 || *n > kMaxFps)
                        return Refuse(v, 400, "bad_request", "fps must be a whole number from 1 to 120");
                    fps = *n;
                }
                stopped_ = true;
                if (t.route == Route::kMjpeg)
                    return std::make_shared<MjpegViewer>(server_, std::move(stream_), camera, fps, v)->Start();
                return std::make_shared<SocketViewer>(server_, std::move(stream_), camera, fps)->Start(std::move(req));
            }
            default: return Refuse(v, 404, "not_found", "no such address");
        }
    }

    // The page, with a fresh nonce for its script and style; loaded with
    // the token, it sets the cookie that later requests carry instead.
    void Page(unsigned v, bool setCookie, const std::string& host) {
        const std::string nonce = NewToken().substr(0, 32);
        auto res = Answer(v, http::status::ok, PageHtml(nonce), "text/html; charset=utf-8");
        res.set("Content-Security-Policy",
                "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                    "'; img-src 'self' blob:; connect-src 'self' ws://" + host +
                    "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        if (setCookie)
            res.set(http::field::set_cookie,
                    server_.cookieName() + "=" + server_.token() + "; Path=/; HttpOnly; SameSite=Strict");
        Reply(std::move(res));
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = false;
    bool stopped_ = false;
};

// ------------------------------------------------------------ the server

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
                std::make_shared<Session>(*this, std::move(socket))->Start();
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

}  // namespace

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
