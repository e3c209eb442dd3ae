/*
 * Serves TLS connections by decrypting them into ordinary local ones. LoadTls builds the server
 * context from the certificate and key; StartTlsSession wraps an accepted socket in a Pipe, which
 * handshakes, makes a socket pair, gives one end to StartSession and copies bytes between the
 * other end and the TLS stream. Pending handlers hold the shared pointers that keep a Pipe alive,
 * while the global list holds weak ones for StopTlsSessions. That list and the handshake count
 * have no lock, so the network thread alone may use them. Without OSTREL_SERVE_TLS, stubs report
 * that TLS is absent and close the sockets.
 */
#include "tls.h"

#ifdef OSTREL_SERVE_TLS

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <array>
#include <list>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::server {

namespace ssl = asio::ssl;

struct Tls {
    ssl::context context{ssl::context::tls_server};
};

bool TlsBuiltIn() { return true; }

std::shared_ptr<Tls> LoadTls(const std::string& certificate, const std::string& key, std::string* problem) {
    struct stat st {};
    // Tests the read bit for others alone: mode 0644 is refused, 0640 passes, so a group may share
    // the key. When stat itself fails, the load below reports the reason.
    if (::stat(key.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        *problem = "--tls-key " + key + " may be read by every user: refused (chmod o-r)";
        return nullptr;
    }
    auto tls = std::make_shared<Tls>();
    error_code ec;
    tls->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                 ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                             ec);
    // OpenSSL returns 1 for success here and keeps the reason for a failure in its error queue, so
    // the code is taken from there to share the error path below.
    if (!ec && SSL_CTX_set_min_proto_version(tls->context.native_handle(), TLS1_2_VERSION) != 1)
        ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    if (ec) {
        *problem = "TLS: " + ec.message();
        return nullptr;
    }
    tls->context.use_certificate_chain_file(certificate, ec);
    if (ec) {
        *problem = "--tls-cert " + certificate + ": " + ec.message();
        return nullptr;
    }
    tls->context.use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        *problem = "--tls-key " + key + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(tls->context.native_handle()) != 1) {
        *problem = "--tls-key " + key + " is not the key of --tls-cert " + certificate;
        return nullptr;
    }
    return tls;
}

namespace {

size_t pendingHandshakes = 0;  // network thread only
class Pipe;
std::list<std::weak_ptr<Pipe>> pipes;  // every live one, so that a stop can close them

// One TLS connection: the handshake, then bytes both ways between the TLS
// stream and the session's end of a socket pair. Each direction has one
// buffer and reads again only when its write is done, so a slow reader on
// either side holds the other back instead of filling memory.
class Pipe : public std::enable_shared_from_this<Pipe> {
public:
    Pipe(Server& server, const std::shared_ptr<Tls>& tls, tcp::socket socket)
        : server_(server), tls_(tls), stream_(std::move(socket), tls->context), plain_(server.io()),
          timer_(server.io()) {}

    // Takes the weak entry out of the list. The iterator is set in Start(), so a Pipe must be
    // started once it is made.
    ~Pipe() { pipes.erase(self_); }

    void Start() {
        self_ = pipes.insert(pipes.end(), weak_from_this());
        ++pendingHandshakes;
        counted_ = true;
        timer_.expires_after(server_.config().requestTimeout);
        // Cancelling the timer completes this wait with an error, so a clear code means that the
        // time ran out. Closing the socket then makes the pending handshake fail.
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->Close();  // no handshake in time
        });
        stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
            self->Uncount();
            self->timer_.cancel();
            // A handshake may succeed just as the server stops; no session may begin then.
            if (ec || self->server_.stopping()) return self->Close();
            self->Connect();
        });
    }

private:
    // Gives the handshake's place back once. Both the handshake handler and Close() come here, and
    // without the flag a second call would take the unsigned count below its true value.
    void Uncount() {
        if (counted_) --pendingHandshakes;
        counted_ = false;
    }

    // Makes the socket pair and starts the session on one end. A failure at any step leaves its
    // code in ec and closes the whole connection.
    void Connect() {
        asio::local::stream_protocol::socket other(server_.io());
        error_code ec;
        asio::local::connect_pair(plain_, other, ec);
        tcp::socket session(server_.io());
        if (!ec) {
            const int fd = other.release(ec);
            // StartSession takes a tcp::socket, so the local socket's descriptor is moved into
            // one. Between release and assign neither object owns it, hence the close by hand on
            // failure.
            if (!ec) session.assign(tcp::v4(), fd, ec);
            if (ec && fd >= 0) ::close(fd);  // not taken over: closed here
        }
        if (ec) return Close();
        StartSession(server_, std::move(session));
        Up();
        Down();
    }

    // The client's bytes, decrypted, to the session.
    void Up() {
        stream_.async_read_some(asio::buffer(up_), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec) {
                // The client is done (or gone): the session reads its end.
                error_code ignored;
                // Shuts down just the sending half: the session sees end of file, yet its
                // remaining answers still reach the client through Down().
                self->plain_.shutdown(asio::socket_base::shutdown_send, ignored);
                return;
            }
            asio::async_write(self->plain_, asio::buffer(self->up_.data(), n),
                              [self](error_code e, size_t) {
                                  if (e) return self->Close();
                                  self->Up();
                              });
        });
    }

    // The session's answers, encrypted, to the client.
    void Down() {
        plain_.async_read_some(asio::buffer(down_), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec) {
                if (self->server_.stopping()) return self->Close();
                // The session ended: close_notify, bounded by the timeout.
                self->timer_.expires_after(self->server_.config().requestTimeout);
                // The handshake timer is free again by now and limits the wait for the client's
                // side of the TLS shutdown. Whichever finishes first calls Close(), which cancels
                // the other.
                self->timer_.async_wait([self](error_code e) {
                    if (!e) self->Close();
                });
                self->stream_.async_shutdown([self](error_code) { self->Close(); });
                return;
            }
            asio::async_write(self->stream_, asio::buffer(self->down_.data(), n),
                              [self](error_code e, size_t) {
                                  if (e) return self->Close();
                                  self->Down();
                              });
        });
    }

public:
    // May run more than once, from a timer, a failed write or the server's stop. Closing both
    // sockets aborts the pending operations; their handlers then let go of their references, and
    // the last one destroys the Pipe.
    void Close() {
        Uncount();
        error_code ignored;
        timer_.cancel();
        plain_.close(ignored);
        stream_.lowest_layer().close(ignored);
    }

private:
    Server& server_;
    // Shared, so that the context lasts as long as any connection made from it.
    std::shared_ptr<Tls> tls_;
    ssl::stream<tcp::socket> stream_;
    asio::local::stream_protocol::socket plain_;
    asio::steady_timer timer_;
    bool counted_ = false;
    std::list<std::weak_ptr<Pipe>>::iterator self_;
    // One fixed buffer for each direction, 2 x 16384 bytes or 32 KiB per connection. A buffer must
    // stay untouched until its write completes.
    std::array<char, 16384> up_{};
    std::array<char, 16384> down_{};
};

}  // namespace

void StartTlsSession(Server& server, const std::shared_ptr<Tls>& tls, tcp::socket socket) {
    // With maxGuests at 4, a fifth connection is closed while four handshakes are pending.
    // Finished handshakes no longer count here.
    if (pendingHandshakes >= server.config().maxGuests) {
        error_code ignored;
        socket.close(ignored);  // as many handshakes as guests may be under way
        return;
    }
    std::make_shared<Pipe>(server, tls, std::move(socket))->Start();
}

void StopTlsSessions() {
    // Strong references are gathered first because a Pipe's destructor erases its list entry,
    // which must not happen while the loop walks that list.
    std::vector<std::shared_ptr<Pipe>> live;
    for (const std::weak_ptr<Pipe>& p : pipes)
        if (auto pipe = p.lock()) live.push_back(std::move(pipe));
    for (const std::shared_ptr<Pipe>& pipe : live) pipe->Close();
}

}  // namespace ostrel::server

#else

namespace ostrel::server {

struct Tls {};

bool TlsBuiltIn() { return false; }

// Fails whatever the arguments are, so a caller that asks for TLS gets a reason instead of a
// context.
std::shared_ptr<Tls> LoadTls(const std::string&, const std::string&, std::string* problem) {
    *problem = "this build of the program has no TLS";
    return nullptr;
}

void StartTlsSession(Server&, const std::shared_ptr<Tls>&, tcp::socket socket) {
    error_code ignored;
    socket.close(ignored);
}

void StopTlsSessions() {}

}  // namespace ostrel::server

#endif
