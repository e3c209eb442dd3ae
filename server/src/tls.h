// TLS for listeners beyond this machine (--tls-cert, --tls-key), on
// Boost.Asio's SSL with OpenSSL: TLS 1.2 or later. A TLS connection is
// handshaken here and then served as any other: its decrypted bytes reach
// an ordinary session through a socket pair of the process's own, so the
// requests, WebSocket and MJPEG viewers and downloads run unchanged over
// TLS, at the cost of one more local hop for TLS connections only.
#pragma once

#include "net.h"

#include <memory>
#include <string>

namespace ostrel::server {

struct Tls;

// Whether this build has TLS (not on Windows, where the server has no OpenSSL).
bool TlsBuiltIn();

// The certificate chain and private key (PEM files). Null with the reason in
// *problem: a file missing or not PEM, a key that does not match the
// certificate, a key that others may read.
std::shared_ptr<Tls> LoadTls(const std::string& certificate, const std::string& key, std::string* problem);

// Handshakes `socket` as a TLS server within the request timeout, then
// hands the connection's plain side to StartSession. At most as many
// handshakes at a time as the server keeps room for guests; more are closed.
void StartTlsSession(Server& server, const std::shared_ptr<Tls>& tls, tcp::socket socket);

// Closes every TLS connection at once (the server's stop).
void StopTlsSessions();

}  // namespace ostrel::server
