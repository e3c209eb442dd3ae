// The server in this process on a kit of the test's own (an Api whose
// calls answer at once: one camera, numbered frames), so it runs where no
// virtual camera does (the Windows build under Wine) and under the thread
// sanitizer with every thread in view: the page and a live-view frame, the
// frame byte for byte what the kit handed over, then a clean stop by signal.
#include "serve_thread.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::test::serve::Client;
using ostrel::test::serve::ServerThread;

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

    ServerThread server(api, config);
    ASSERT_NE(server.port(), 0) << server.url();
    const uint16_t port = server.port();

    {
        // The printed ticket becomes the session cookie of the site's path.
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        Client door(port);
        ASSERT_TRUE(door.connected());
        door.Send("GET /?ticket=" + server.ticket() + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        const std::string answer = door.ReadUntil("\r\n\r\n");
        ASSERT_EQ(answer.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u) << answer.substr(0, 200);
        const size_t location = answer.find("Location: ");
        const size_t cookie = answer.find("Set-Cookie: ");
        ASSERT_NE(location, std::string::npos);
        ASSERT_NE(cookie, std::string::npos);
        const std::string site = answer.substr(location + 10, answer.find("\r\n", location) - location - 10);
        const std::string value = answer.substr(cookie + 12, answer.find(';', cookie) - cookie - 12);
        EXPECT_NE(answer.find("; Path=" + site + "; HttpOnly; SameSite=Strict"), std::string::npos) << answer;

        Client page(port);
        ASSERT_TRUE(page.connected());
        page.Send("GET " + site + " HTTP/1.1\r\n" + host + "Cookie: " + value + "\r\nConnection: close\r\n\r\n");
        const std::string html = page.ReadUntil("</html>");
        EXPECT_EQ(html.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << html.substr(0, 200);
        EXPECT_NE(html.find("<title>ostrel serve</title>"), std::string::npos);
    }
    {
        Client live(port);
        ASSERT_TRUE(live.connected());
        live.Send(server.Get("/api/cameras/" + std::string(kKey) + "/live.mjpg?fps=10", false));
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

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(gOpen.load(), 0) << "the camera was not closed";
#if defined(_WIN32)
    WSACleanup();
#endif
}

// Viewers that go and come back at once: a viewer's place among the
// camera's viewers is free when its connection closes, not at its next
// frame (a second away at 1 frame/s), so the new ones are let in.
TEST(ServeInProcess, AClosedViewerFreesItsPlaceAtOnce) {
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
    config.maxViewers = 4;
    ServerThread server(api, config);
    ASSERT_NE(server.port(), 0) << server.url();
    const std::string live = server.Get("/api/cameras/" + std::string(kKey) + "/live.mjpg?fps=1", false);

    std::vector<std::unique_ptr<Client>> viewers;
    for (size_t i = 0; i < config.maxViewers; ++i) {
        viewers.push_back(std::make_unique<Client>(server.port()));
        viewers.back()->Send(live);
        ASSERT_EQ(viewers.back()->ReadUntil("\xFF\xD9\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    {
        Client over(server.port());
        over.Send(live);
        EXPECT_EQ(over.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 503", 0), 0u);
    }
    viewers.clear();  // all go at once
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    for (size_t i = 0; i < config.maxViewers; ++i) {
        for (;;) {
            auto viewer = std::make_unique<Client>(server.port());
            viewer->Send(live);
            if (viewer->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
                viewers.push_back(std::move(viewer));
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "viewer " << i << " refused";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    viewers.clear();
    EXPECT_EQ(server.Stop(), 0);
#if defined(_WIN32)
    WSACleanup();
#endif
}

}  // namespace
