// The server in this process on a kit of the test's own (an Api whose
// calls answer at once: one camera, numbered frames), so it runs where no
// virtual camera does (the Windows build under Wine) and under the thread
// sanitizer with every thread in view: the page and a live-view frame, the
// frame byte for byte what the kit handed over, then a clean stop by signal.
#include <ostrel_server/server.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
#endif

namespace {

constexpr char kKey[] = "FAKEKITCAMERA00001";

std::atomic<int> gOpen{0};
std::atomic<uint32_t> gFrames{0};
uint8_t gFrame[64];
int gHandleTag;

// A frame: the JPEG markers around the frame's number.
std::vector<uint8_t> FrameBytes(uint32_t n) {
    std::vector<uint8_t> f = {0xFF, 0xD8};
    const std::string text = "frame " + std::to_string(n);
    f.insert(f.end(), text.begin(), text.end());
    f.push_back(0xFF);
    f.push_back(0xD9);
    return f;
}

OSL_RESULT OSL_CALL FakeOpen(const char* key, CamHandle* h) {
    if (std::strcmp(key, kKey) != 0) return OSL_S_NO_CAMERA;
    h->extras = &gHandleTag;
    ++gOpen;
    return OSL_S_OK;
}

OSL_RESULT OSL_CALL FakeClose(CamHandle* h) {
    if (h->extras == nullptr) return OSL_E_NOINTERFACE;
    h->extras = nullptr;
    --gOpen;
    return OSL_S_OK;
}

OSL_RESULT OSL_CALL FakeFrame(CamHandle*, uint8_t** data, uint32_t* length) {
    const std::vector<uint8_t> f = FrameBytes(++gFrames);
    std::memcpy(gFrame, f.data(), f.size());
    *data = gFrame;
    *length = static_cast<uint32_t>(f.size()) + OSL_RESPONSE_HEADER_SIZE;  // the kit counts the answer's header
    return OSL_S_OK;
}

OSL_RESULT OSL_CALL FakeHeld(const char*) { return 0; }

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

TEST(ServeInProcess, ServesThePageAndALiveFrameThenStopsOnASignal) {
#if defined(_WIN32)
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
    ostrel::Api api;
    api.CamOpen = FakeOpen;
    api.CamClose = FakeClose;
    api.GetCamViewFrame = FakeFrame;
    api.KeyHeld = FakeHeld;
    ostrel::server::Config config;
    config.port = 0;
    config.keys = {kKey};

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::atomic<int> exit{-1};
    std::thread server([&] { exit = ostrel::server::Serve(api, config, out); });
    // Stopped by signal on every way out of the test, a failed check included.
    struct Stop {
        std::thread& server;
        ~Stop() {
            if (server.joinable()) {
                std::raise(SIGTERM);
                server.join();
            }
        }
    } stop{server};

    std::string url;
    for (int i = 0; i < 500 && url.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char line[256] = {};
        std::rewind(out);
        if (std::fgets(line, sizeof line, out) != nullptr && std::strchr(line, '\n') != nullptr) url = line;
    }
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
    const std::string token = url.substr(url.find("token=") + 6, 64);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    {
        Client page(port);
        ASSERT_TRUE(page.connected());
        page.Send("GET /?token=" + token + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        const std::string answer = page.ReadUntil("</html>");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("<title>ostrel serve</title>"), std::string::npos);
        EXPECT_NE(answer.find("HttpOnly; SameSite=Strict"), std::string::npos);
    }
    {
        Client live(port);
        ASSERT_TRUE(live.connected());
        live.Send("GET /api/cameras/" + std::string(kKey) + "/live.mjpg?fps=10&token=" + token + " HTTP/1.1\r\n" +
                  host + "\r\n");
        const std::string answer = live.ReadUntil("\xFF\xD9\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
        const size_t part = answer.find("--ostrelframe\r\n");
        ASSERT_NE(part, std::string::npos) << answer;
        const size_t sequence = answer.find("X-Frame-Sequence: ", part);
        ASSERT_NE(sequence, std::string::npos);
        const auto n = static_cast<uint32_t>(std::stoul(answer.substr(sequence + 18)));
        const std::vector<uint8_t> want = FrameBytes(n);
        const size_t body = answer.find("\r\n\r\n", part) + 4;
        EXPECT_EQ(answer.substr(body, want.size()), std::string(want.begin(), want.end()));
        EXPECT_EQ(gOpen.load(), 1);
    }

    std::raise(SIGTERM);
    server.join();
    EXPECT_EQ(exit.load(), 0);
    EXPECT_EQ(gOpen.load(), 0) << "the camera was not closed";
    std::fclose(out);
#if defined(_WIN32)
    WSACleanup();
#endif
}

}  // namespace
