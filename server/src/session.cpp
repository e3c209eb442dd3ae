// A connection's requests: reading them, their checks (Host, token,
// Origin, method), the routes, and the page.
#include "net.h"

#include "body.h"
#include "calls.h"
#include "events.h"
#include "page.h"
#include "request.h"

#include <ostrel_documents/documents.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::server {

namespace {

constexpr double kDefaultFps = 30;
// The refusal text in Handle spells this limit out as 120; change both together.
constexpr double kMaxFps = 120;
constexpr uint32_t kStatusPageCount = ostrel::documents::kStatusPages;

// ------------------------------------------------------------ requests

class Session final : public Connection {
public:
    // The false makes the connection a guest, which the server may drop to make room, until Admit
    // is called.
    Session(Server& server, tcp::socket socket) : Connection(server, false), stream_(std::move(socket)) {}

    // Kept apart from the constructor because Read calls shared_from_this, which needs a
    // shared_ptr that already owns the object.
    void Start() { Read(); }
    // Closing the socket ends a pending read or write with an error; its handler then runs and
    // lets go of the session. A second call is harmless, since the error of the close is ignored.
    void Stop() override {
        stopped_ = true;
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    // One turn of the connection's loop: Read, OnRead, Handle, Reply and Read again. The self held
    // by each handler is what keeps the session alive between the turns.
    void Read() {
        // A parser serves one message, so each request gets a new one with its limits set again.
        // buffer_ is kept, since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(server_.config().headerLimit));
        parser_->body_limit(server_.config().bodyLimit);
        // One deadline covers the whole request, header and body; Reply sets a new one for the
        // answer.
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(error_code ec) {
        // Stop closed the socket under the pending read, so there is nobody left to answer.
        if (stopped_) return;
        if (ec == http::error::header_limit) server_.CountRefused("header_too_large");
        if (ec == http::error::body_limit) server_.CountRefused("body_too_large");
        // The parser did not finish, so no request version is at hand and 11 (HTTP/1.1) is used.
        // The close is forced because the unread rest of the message would otherwise be taken for
        // the next request, and keepAlive_ may still hold the value of an earlier one.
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

    // The connection goes on only if the client wants it, the caller does not ask for a close and
    // the server is not stopping. An outcome that arrives after Stop may still come here: the
    // write then fails on the closed socket and ends in Stop again.
    void Reply(http::response<http::string_body> res, bool close = false) {
        res.keep_alive(keepAlive_ && !close && !server_.stopping());
        // async_write keeps only a reference to the message, so the handler shares its ownership
        // until the write is over.
        auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        http::async_write(stream_, *shared, [self, shared](error_code ec, std::size_t) {
            if (ec || !shared->keep_alive()) {
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return self->Stop();
            }
            // The next request is read only after this answer is written, so a connection has one
            // request at a time and answers stay in order.
            self->Read();
        });
    }
    void Refuse(unsigned version, int status, const char* name, const std::string& message) {
        server_.CountRefused(name);
        // 404 and 405 leave the connection open for another request; other refusals, such as 401
        // or 403, close it.
        Reply(ErrorResponse(version, RequestError(status, name, message)), status != 404 && status != 405);
    }

    // The order of the checks matters: repeated headers, Host and Origin come before any route,
    // then the addresses that take no credential, then the credential, and only then route, method
    // and camera. A new address placed above the credential check is open to everyone who passes
    // the first three.
    void Handle(http::request<http::string_body> req) {
        const unsigned v = req.version();
        keepAlive_ = req.keep_alive();  // HTTP/1.0, or "Connection: close": the answer ends the connection
        // path, query and inner are views into req and end with this call, so whatever a later
        // handler needs must be copied, as base is for a capture. For "/a?b=1" the path is "/a"
        // and the query "b=1".
        const std::string_view target(req.target().data(), req.target().size());
        const size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

        // A name that resolves to this machine from another site (DNS
        // rebinding) still carries that site's name in Host. A second Host
        // (or Origin, or Authorization) is a request that two parties may
        // read two ways: refused.
        if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1 ||
            req.count(http::field::authorization) > 1)
            return Refuse(v, 400, "bad_request", "a request carries one Host, Origin and Authorization header at most");
        const auto host = req.find(http::field::host);
        // A missing Host is refused like a wrong one, in HTTP/1.0 requests too.
        if (host == req.end() || !HostAllowed(std::string_view(host->value().data(), host->value().size()),
                                              server_.hosts()))
            return Refuse(v, 403, "host_refused", "the Host header names no address of this server");

        const bool upgrade = websocket::is_upgrade(req);
        const auto origin = req.find(http::field::origin);
        // A missing Origin is not bad in itself; the test below decides where one is required.
        const bool originBad =
            origin != req.end() &&
            !OriginAllowed(std::string_view(origin->value().data(), origin->value().size()), server_.hosts(),
                          server_.tls());
        // Browsers let any page open a WebSocket to any host, so an upgrade must carry an allowed
        // Origin. A POST is refused only for a wrong one: scripts that send no Origin still pass.
        // A plain GET is not checked.
        if ((upgrade && (origin == req.end() || originBad)) || (req.method() == http::verb::post && originBad))
            return Refuse(v, 403, "origin_refused", "the request comes from a page of another site");

        // The page and its API live under the site's path, the only path
        // the session cookie is sent to.
        const std::string& prefix = server_.prefix();
        std::string_view inner = path;
        bool inSite = false;
        // With a prefix "/s/ab", "/s/ab/x" is in the site and inner is "/x"; "/s/abc/x" is not,
        // because the rest starts with 'c' and not with a slash. Outside the site inner stays the
        // whole path, so a client with the token needs no prefix.
        if (path.substr(0, prefix.size()) == prefix) {
            const std::string_view rest = path.substr(prefix.size());
            // The cookie's Path ends in a slash, so a browser would not send it for the bare
            // prefix; the redirect adds the slash.
            if (rest.empty()) return SeeOther(v, prefix + "/", false);
            if (rest.front() == '/') {
                inSite = true;
                inner = rest;
            }
        }
        if (!inSite && path == "/") return Door(v, req, query);
        // For a supervisor: no credential, and nothing secret in the answer.
        if (!inSite && path == "/healthz") {
            if (req.method() != http::verb::get) return Refuse(v, 405, "method_not_allowed", "this address takes GET");
            auto [ok, doc] = server_.Health();
            // The status alone tells the result, 200 or 503, so a supervisor need not parse the
            // body.
            return Reply(Answer(v, ok ? http::status::ok : http::status::service_unavailable, doc + "\n"));
        }
        // The page of an earlier run of the server: its session is gone.
        if (!inSite && req.method() == http::verb::get && path.substr(0, 3) == "/s/" && path.back() == '/')
            return SeeOther(v, "/", false);

        Credential credential = Credential::kNone;
        // One valid credential is enough: a wrong token in the header does not spoil a right one
        // in the query or a valid cookie.
        if (const auto given = BearerToken(req); given && server_.TokenIs(*given)) credential = Credential::kToken;
        if (const auto given = QueryParameter(query, "token"); given && server_.TokenIs(*given))
            credential = Credential::kToken;
        // The session cookie counts only under the site's path; elsewhere the token itself is
        // needed.
        if (const auto cookies = req.find(http::field::cookie); inSite && cookies != req.end()) {
            const auto given = CookieValue(std::string_view(cookies->value().data(), cookies->value().size()),
                                           server_.sessionCookie());
            if (given && server_.SessionIs(*given)) credential = Credential::kSession;
        }
        if (credential == Credential::kNone)
            return Refuse(v, 401, "unauthorized",
                          "a token is needed: open the address that `ostrel serve` printed");
        // From here on MakeRoom no longer picks this connection to drop. Later requests on it call
        // Admit again, which then changes nothing.
        Admit();

        if (inner == "/metrics") {
            if (req.method() != http::verb::get) return Refuse(v, 405, "method_not_allowed", "this address takes GET");
            return Reply(Answer(v, http::status::ok, server_.MetricsText(), "text/plain; version=0.0.4; charset=utf-8"));
        }
        const Target t = ParseTarget(inner);
        if (t.route == Route::kNone) return Refuse(v, 404, "not_found", "no such address");
        // Upgrade and live route must come together: an upgrade on another route is refused, and
        // so is a plain GET of the live view.
        if (upgrade != (t.route == Route::kLive))
            return Refuse(v, 400, "bad_request",
                          upgrade ? "only the live view is a WebSocket" : "the live view needs a WebSocket upgrade");
        const http::verb want = t.post ? http::verb::post : http::verb::get;
        if (req.method() != want) {
            // Built by hand and not with Refuse, because the answer carries an Allow header; the
            // refusal is therefore counted here as well.
            auto res = ErrorResponse(v, RequestError(405, "method_not_allowed",
                                                     std::string("this address takes ") + (t.post ? "POST" : "GET")));
            res.set(http::field::allow, t.post ? "POST" : "GET");
            server_.CountRefused("method_not_allowed");
            return Reply(std::move(res));
        }
        if (t.badKey) return Refuse(v, 404, "no_camera", "the address names no camera key");

        // The page, the listing and the capture of several cameras name no single camera, so they
        // are served before the lookup below.
        if (t.route == Route::kPage) return Page(v, std::string(host->value()));
        if (t.route == Route::kCameras) return Reply(Answer(v, http::status::ok, server_.CamerasJson() + "\n"));
        if (t.route == Route::kCaptureAll) return CaptureMany(v, req);

        // This may start the camera's worker if none is running. It gives null when the key is not
        // served or the server is stopping.
        std::shared_ptr<CameraWorker> camera = server_.Camera(t.key);
        if (!camera) return Reply(ErrorResponse(v, ErrorFor(Failure(Fault::kNoCamera, OSL_S_NO_CAMERA,
                                                                    "the server has no camera with key " + t.key))));
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        // Holds the session and the worker until the outcome is there. Note comes before the
        // answer, so a client that then asks for the listing sees a camera found held, or free
        // again, in its new state.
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
                // Checked before anything is submitted, so a page out of range costs the camera
                // nothing.
                if (t.number >= kStatusPageCount)
                    return Refuse(v, 404, "no_page",
                                  "the camera has status pages 0 to " + std::to_string(kStatusPageCount - 1));
                return camera->Submit(StatusCall(t.number), reply);
            case Route::kClear: return camera->Submit(ClearCall(t.number), reply);
            case Route::kThumbnail:
                // Has its own callback because the body is a JPEG: no newline may be added, and
                // its size is counted as bytes sent but, with false, not as a frame.
                return camera->Submit(ThumbnailCall(t.number), [self, camera, v](Outcome o) {
                    self->server_.Note(camera->key(), o);
                    if (o.fault != Fault::kNone) return self->Reply(ErrorResponse(v, ErrorFor(o)));
                    self->server_.CountSent(camera->key(), o.body.size(), false);
                    self->Reply(Answer(v, http::status::ok, std::move(o.body), "image/jpeg"));
                });
            case Route::kCapture: {
                // Location names the new file's content beside this address.
                const std::string base(path.substr(0, path.size() - std::string_view("capture").size()));
                return CaptureOne(server_, camera, v, base + "files/",
                                  [self](http::response<http::string_body> res) { self->Reply(std::move(res)); });
            }
            case Route::kValues: return camera->Submit(ValuesCall(), reply);
            case Route::kSet: return SetSetting(v, camera, static_cast<uint16_t>(t.number), req.body());
            case Route::kEvents: {
                // Stays empty when the header is missing or is not a number.
                std::optional<uint64_t> last;
                if (const auto id = req.find("Last-Event-ID"); id != req.end())
                    if (const auto n = ParseNumber(std::string_view(id->value().data(), id->value().size()))) last = *n;
                // The stream moves to the new object, so this session must not read or write any
                // more. No handler of its own is pending, and it ends once the current one
                // returns.
                stopped_ = true;
                return StartEventStream(server_, std::move(stream_), camera->key(), last, v);
            }
            case Route::kMovie:
            case Route::kContent: {
                // Both routes share the download; object tells the content route from the movie
                // route. Range and If-Range are only collected here and go along with the request.
                MovieRequest movie;
                movie.handle = t.number;
                movie.object = t.route == Route::kContent;
                movie.slice = kSliceBytes;
                if (const auto range = req.find(http::field::range); range != req.end())
                    movie.range = ParseRange(std::string_view(range->value().data(), range->value().size()));
                if (const auto tag = req.find(http::field::if_range); tag != req.end())
                    movie.ifRange = std::string(tag->value());
                stopped_ = true;
                return StartDownload(server_, std::move(stream_), camera, std::move(movie), v);
            }
            case Route::kMjpeg:
            case Route::kLive: {
                // The rate is settled before the stream is moved away, since Refuse still has to
                // write on it. "1" and "120" pass, "0" and "121" are refused.
                double fps = kDefaultFps;
                if (const auto given = QueryParameter(query, "fps")) {
                    const auto n = ParseNumber(*given);
                    if (!n || *n < 1 || *n > kMaxFps)
                        return Refuse(v, 400, "bad_request", "fps must be a whole number from 1 to 120");
                    fps = *n;
                }
                stopped_ = true;
                if (t.route == Route::kMjpeg)
                    return StartMjpegViewer(server_, std::move(stream_), camera, fps, v);
                // The request goes along because the WebSocket handshake is answered from its
                // headers.
                return StartSocketViewer(server_, std::move(stream_), camera, fps, std::move(req));
            }
            default: return Refuse(v, 404, "not_found", "no such address");
        }
    }

    // POST .../settings/{code} with {"value": "1/250"}: the value as the
    // settings document shows it, checked against the allowed ones first.
    void SetSetting(unsigned v, const std::shared_ptr<CameraWorker>& camera, uint16_t code, const std::string& text) {
        const std::optional<Body> body = ParseBody(text);
        // Without a body this is a placeholder iterator; the next test looks at !body first and so
        // never compares it.
        const auto value = body ? body->find("value") : Body::const_iterator();
        if (!body || value == body->end() || value->second.kind != BodyMember::Kind::kText)
            return Refuse(v, 400, "bad_request", "the body must be a JSON object {\"value\": TEXT}");
        // Carries what Outcome does not: an unknown setting and a refused value come back with
        // Fault::kNone and are told apart only by this object. Call and callback share it, so it
        // lives until both are done.
        auto result = std::make_shared<SetResult>();
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        camera->Submit(SetCall(code, value->second.text, result), [self, camera, v, code, result,
                                                                  wanted = value->second.text](Outcome o) {
            self->server_.Note(camera->key(), o);
            if (o.fault != Fault::kNone) return self->Reply(ErrorResponse(v, ErrorFor(o)));
            if (result->unknown)
                return self->Reply(ErrorResponse(v, RequestError(404, "no_setting",
                                                                 "the camera has no setting " + std::to_string(code) +
                                                                     " that takes a value (nothing was sent)")));
            if (result->refused) {
                // The answer is the usual error document with the values the setting takes now
                // added, so a client can offer them without asking again.
                documents::Value allowed = documents::Value::Array();
                for (const std::string& a : result->allowed) allowed.Add(documents::Value::CameraText(a));
                documents::Value doc = documents::ErrorDocument(
                    {0, "not_allowed",
                     "the setting cannot take that value now (nothing was sent); its values are in \"allowed\"",
                     documents::kExitUsage});
                doc.Set("allowed", std::move(allowed));
                // Counted here because the answer does not go through Refuse; the connection may
                // stay open.
                self->server_.CountRefused("not_allowed");
                return self->Reply(Answer(v, http::status::unprocessable_entity, doc.Json() + "\n"));
            }
            self->Reply(Answer(v, http::status::ok, std::move(o.body) + "\n"));
        });
    }

    // POST /api/capture: every camera served, or those of {"keys": [...]}.
    void CaptureMany(unsigned v, const http::request<http::string_body>& req) {
        const std::optional<Body> body = ParseBody(req.body());
        if (!body) return Refuse(v, 400, "bad_request", "the body must be empty or a JSON object {\"keys\": [TEXTS]}");
        std::vector<std::string> keys;
        // Only a missing "keys" stands for every camera; a list that is given is taken as it is.
        if (const auto given = body->find("keys"); given != body->end()) {
            if (given->second.kind != BodyMember::Kind::kTexts)
                return Refuse(v, 400, "bad_request", "\"keys\" must be an array of camera keys");
            const std::vector<std::string> served = server_.ServedKeys();
            for (const std::string& k : given->second.texts) {
                // One unknown key refuses the whole request, before any camera is told to capture.
                if (std::find(served.begin(), served.end(), k) == served.end())
                    return Refuse(v, 404, "no_camera", "the server has no camera with key " + k);
                // Repeats are dropped and the order is kept, so A, B, A becomes A, B and no camera
                // is triggered twice by one request.
                if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
            }
        } else {
            keys = server_.ServedKeys();
        }
        auto self = std::static_pointer_cast<Session>(shared_from_this());
        CaptureAll(server_, keys, v, [self](http::response<http::string_body> res) { self->Reply(std::move(res)); });
    }

    // "Authorization: Bearer TOKEN", as a scrape or a script sends it.
    static std::optional<std::string> BearerToken(const http::request<http::string_body>& req) {
        const auto field = req.find(http::field::authorization);
        if (field == req.end()) return std::nullopt;
        const std::string_view value(field->value().data(), field->value().size());
        constexpr std::string_view kScheme = "bearer ";
        // Also turns away the scheme with nothing after it, and makes sure that the loop below
        // stays within value.
        if (value.size() <= kScheme.size()) return std::nullopt;
        // Scheme names ignore case, so "Bearer" and "BEARER" both match. The token after the
        // single space is taken unchanged: a second space would become part of it.
        for (size_t i = 0; i < kScheme.size(); ++i)
            if (static_cast<char>(std::tolower(static_cast<unsigned char>(value[i]))) != kScheme[i])
                return std::nullopt;
        return std::string(value.substr(kScheme.size()));
    }

    // A 303 makes the browser load the target with GET, even after the form's POST, so a reload
    // does not send the token again. enter adds the session cookie and may be true only once a
    // ticket or the token has been accepted.
    void SeeOther(unsigned v, const std::string& where, bool enter) {
        auto res = Answer(v, http::status::see_other, "", "text/plain; charset=utf-8");
        res.set(http::field::location, where);
        if (enter) res.set(http::field::set_cookie, server_.SessionSetCookie());
        Reply(std::move(res));
    }

    // The way in, at "/": the printed address's one-time ticket, or the
    // token given in the form, becomes the session cookie of the site's
    // path, and the browser goes there. A used ticket, or none, shows the
    // form.
    void Door(unsigned v, const http::request<http::string_body>& req, std::string_view query) {
        if (req.method() == http::verb::get) {
            const auto ticket = QueryParameter(query, "ticket");
            // TakeTicket clears the ticket when it matches, so a second load of the same address
            // ends at the form. The redirect also takes the ticket out of the address shown.
            if (ticket && server_.TakeTicket(*ticket)) return SeeOther(v, server_.prefix() + "/", true);
            return Login(v, http::status::ok,
                         ticket ? "This address was used already: give the token instead." : "");
        }
        if (req.method() == http::verb::post) {
            // A form's body has the same name=value shape as a query, so the same lookup serves.
            // Browsers escape some characters, "a%2Fb" for "a/b", hence the decoding; text that
            // cannot be decoded is treated as a wrong token.
            const auto given = QueryParameter(req.body(), "token");
            const auto token = given ? PercentDecode(*given) : std::nullopt;
            if (token && server_.TokenIs(*token)) {
                // Needed here because Door returns before Handle reaches its own Admit.
                Admit();
                return SeeOther(v, server_.prefix() + "/", true);
            }
            return Login(v, http::status::unauthorized, "That is not the token.");
        }
        auto res = ErrorResponse(v, RequestError(405, "method_not_allowed", "this address takes GET or POST"));
        res.set(http::field::allow, "GET, POST");
        Reply(std::move(res));
    }

    void Login(unsigned v, http::status status, const char* message) {
        // The style element and the policy header must carry the same nonce, or the browser
        // ignores the style.
        const std::string nonce = NewToken().substr(0, 32);
        std::string html =
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>ostrel</title>"
            "<style nonce=\"" + nonce + "\">body{font:16px system-ui,sans-serif;margin:3em auto;max-width:30em;"
            "padding:0 1em}input{font:inherit;width:100%;box-sizing:border-box;margin:.5em 0}</style></head><body>"
            "<h1>ostrel serve</h1><p id=\"login-message\">";
        html += message;  // our own text, no markup
        html +=
            "</p><form method=\"post\" action=\"/\"><label>Token (printed by <code>ostrel serve</code>, or in its "
            "token file)<input type=\"password\" name=\"token\" autocomplete=\"off\" autofocus></label>"
            "<input type=\"submit\" value=\"Open\"></form></body></html>\n";
        auto res = Answer(v, status, std::move(html), "text/html; charset=utf-8");
        // Nothing but this style may load, and no script runs. form-action must allow 'self', as
        // the form posts to "/" and default-src does not govern forms.
        res.set("Content-Security-Policy", "default-src 'none'; style-src 'nonce-" + nonce +
                                               "'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
        Reply(std::move(res));
    }

    // The page, with a fresh nonce for its script and style.
    void Page(unsigned v, const std::string& host) {
        const std::string nonce = NewToken().substr(0, 32);
        auto res = Answer(v, http::status::ok, PageHtml(nonce), "text/html; charset=utf-8");
        res.set("Content-Security-Policy",
                "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                    "'; img-src 'self' blob:; connect-src 'self' ws://" + host +
                    "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        Reply(std::move(res));
    }

    beast::tcp_stream stream_;
    // Outlives the parsers: bytes read beyond one request wait here for the next.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keepAlive_ = false;
    // Set by Stop, and also when stream_ has been handed to a viewer, a download or an event
    // stream.
    bool stopped_ = false;
};

}  // namespace

// Nobody keeps the pointer: the server's list holds plain ones, and the session lives by the
// handlers it starts. When the last of them ends, the destructor takes it off that list.
void StartSession(Server& server, tcp::socket socket) { std::make_shared<Session>(server, std::move(socket))->Start(); }

}  // namespace ostrel::server
