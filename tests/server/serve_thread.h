// The server on a thread of a test's own, and a client over a plain
// socket, for the in-process server tests.
#pragma once

#include <ostrel_server/server.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace ostrel::test::serve {

#if defined(_WIN32)
using Socket = SOCKET;
#else
using Socket = int;
#endif

class Client {
public:
    explicit Client(uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
#if defined(_WIN32)
        closesocket(socket_);
#else
        close(socket_);
#endif
    }
    bool connected() const { return connected_; }
    // A receive that waits longer than this ends the read (as if closed).
    void Timeout(std::chrono::milliseconds limit) {
#if defined(_WIN32)
        const DWORD ms = static_cast<DWORD>(limit.count());
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
    }
    // Reads what is there, waiting for some; false when the peer closed
    // (or the wait timed out).
    bool ReadSome() {
        char buffer[4096];
        const auto n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    const std::string& received() const { return received_; }
    void Send(const std::string& text) { ::send(socket_, text.data(), static_cast<int>(text.size()), 0); }
    // Reads until `text` holds `until` (or the peer closes); what came.
    std::string ReadUntil(const std::string& until) {
        while (received_.find(until) == std::string::npos) {
            char buffer[4096];
            const auto n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received_.append(buffer, static_cast<size_t>(n));
        }
        return received_;
    }

private:
    Socket socket_;
    bool connected_ = false;
    std::string received_;
};

// `Serve` on its own thread until the object goes (SIGTERM, then joined).
class ServerThread {
public:
    ServerThread(const ostrel::Api& api, const ostrel::server::Config& config) : out_(std::tmpfile()) {
        if (out_ == nullptr) return;
        thread_ = std::thread([this, &api, config] {
            size_t abandoned = 0;
            exit_ = ostrel::server::Serve(api, config, out_, &abandoned);
            abandoned_ = abandoned;
        });
        // Two lines: the address with its ticket, then "token TOKEN".
        std::string token;
        for (int i = 0; i < 500 && token.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            char line[256] = {}, second[256] = {};
            std::rewind(out_);
            if (std::fgets(line, sizeof line, out_) != nullptr && std::fgets(second, sizeof second, out_) != nullptr &&
                std::strchr(second, '\n') != nullptr) {
                url_ = line;
                token = second;
            }
        }
        if (url_.rfind("http://127.0.0.1:", 0) != 0 || token.rfind("token ", 0) != 0) return;
        port_ = static_cast<uint16_t>(std::stoi(url_.substr(17)));
        ticket_ = url_.substr(url_.find("ticket=") + 7, 64);
        token_ = token.substr(6, 64);
    }
    ~ServerThread() { Stop(); if (out_ != nullptr) std::fclose(out_); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // The exit code of Serve after a SIGTERM.
    int Stop() {
        if (thread_.joinable()) {
            std::raise(SIGTERM);
            thread_.join();
        }
        return exit_;
    }
    uint16_t port() const { return port_; }  // 0 when it did not start
    size_t abandoned() const { return abandoned_; }  // threads the stop left in a kit call
    const std::string& url() const { return url_; }
    const std::string& ticket() const { return ticket_; }
    // "GET TARGET?token=..." with the Host line, ready to send.
    std::string Get(const std::string& target, bool close = true) const {
        return "GET " + target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + token_ +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    }

private:
    std::FILE* out_;
    std::thread thread_;
    std::atomic<int> exit_{-1};
    std::atomic<size_t> abandoned_{0};
    std::string url_, ticket_, token_;
    uint16_t port_ = 0;
};

}  // namespace ostrel::test::serve
