// The server in this process on a kit of the test's own whose calls can be
// made to block: a camera whose close, frame grab or open does not come
// back, and a camera listing that hangs. Whatever blocks, the network
// thread goes on: the camera list and another camera's live view answer
// in time, and a stop ends the server within its limit, with the cameras
// that answer closed and the stalled one left behind.
#include "serve_thread.h"

#include <ostrel/devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::test::serve::Client;
using ostrel::test::serve::ServerThread;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A call that blocks while the gate is shut: until it opens, or for the
// time it was shut for.
class Gate {
public:
    void Shut(milliseconds limit) {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = true;
        entered_ = false;
        limit_ = limit;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shut_ = false;
        }
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!shut_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, limit_, [this] { return !shut_; });
    }
    // Waits until a call is held at the gate.
    bool WaitEntered(milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool shut_ = false;
    bool entered_ = false;
    milliseconds limit_{0};
};

// Two cameras: the stalling one and one that always answers.
constexpr const char* kKeys[] = {"STALLCAMERA000001", "ANSWERCAMERA00002"};
constexpr int kStalling = 0, kAnswering = 1;

// How long the close of the first test blocks; longer (5000) to measure
// the figures. The other stalls last until the test ends.
milliseconds StallFor() {
    const char* given = std::getenv("OSTREL_SERVE_STALL_MS");
    return milliseconds(given != nullptr ? std::atoi(given) : 3000);
}

struct FakeCamera {
    std::atomic<int> open{0};
    Gate opening, grabbing, closing;
    std::atomic<uint32_t> frames{0};
    uint8_t frame[32];
};
FakeCamera gCameras[2];
Gate gListing;
std::atomic<int> gListings{0};

int IndexOf(const char* key) {
    for (int i = 0; i < 2; ++i)
        if (std::strcmp(key, kKeys[i]) == 0) return i;
    return -1;
}

OSL_RESULT OSL_CALL FakeOpen(const char* key, CamHandle* h) {
    const int i = IndexOf(key);
    if (i < 0) return OSL_S_NO_CAMERA;
    if (gCameras[i].open > 0) return OSL_E_INVALIDARG;  // as the kit answers for a key that is open
    gCameras[i].opening.Pass();
    h->extras = &gCameras[i];
    ++gCameras[i].open;
    return OSL_S_OK;
}

OSL_RESULT OSL_CALL FakeClose(CamHandle* h) {
    auto* c = static_cast<FakeCamera*>(h->extras);
    if (c == nullptr) return OSL_E_NOINTERFACE;
    c->closing.Pass();
    h->extras = nullptr;
    --c->open;
    return OSL_S_OK;
}

OSL_RESULT OSL_CALL FakeFrame(CamHandle* h, uint8_t** data, uint32_t* length) {
    auto* c = static_cast<FakeCamera*>(h->extras);
    c->grabbing.Pass();
    const uint8_t jpeg[] = {0xFF, 0xD8, 'f', 'r', 'a', 'm', 'e', 0xFF, 0xD9};
    std::memcpy(c->frame, jpeg, sizeof jpeg);
    ++c->frames;
    *data = c->frame;
    *length = static_cast<uint32_t>(sizeof jpeg) + OSL_RESPONSE_HEADER_SIZE;
    return OSL_S_OK;
}

// Held while open, as the kit's probe sees any program's open key.
std::atomic<int> gHeldProbes{0};
OSL_RESULT OSL_CALL FakeHeld(const char* key) {
    ++gHeldProbes;
    const int i = IndexOf(key);
    return i >= 0 && gCameras[i].open > 0 ? 1 : 0;
}

OSL_RESULT OSL_CALL FakeList(OstrelCameraInfo* cameras, uint32_t capacity, uint32_t* count) {
    ++gListings;
    gListing.Pass();
    *count = 2;
    for (uint32_t i = 0; i < 2 && i < capacity; ++i) {
        cameras[i] = OstrelCameraInfo{};
        std::snprintf(cameras[i].key, sizeof cameras[i].key, "%s", kKeys[i]);
        std::snprintf(cameras[i].name, sizeof cameras[i].name, "Fake %u", i);
        cameras[i].index = i + 1;
    }
    return OSL_S_OK;
}

ostrel::Api FakeKit() {
    ostrel::Api api;
    api.CamOpen = FakeOpen;
    api.CamClose = FakeClose;
    api.GetCamViewFrame = FakeFrame;
    api.KeyHeld = FakeHeld;
    api.ListCameras = FakeList;
    return api;
}

// A live view of one camera read on a thread of its own: when each frame
// came, so a test can see the longest gap.
class Watcher {
public:
    Watcher(const ServerThread& server, const char* key) : client_(server.port()) {
        client_.Timeout(milliseconds(10000));
        client_.Send(server.Get("/api/cameras/" + std::string(key) + "/live.mjpg?fps=50", false));
        thread_ = std::thread([this] {
            size_t seen = 0;
            while (!stop_ && client_.ReadSome()) {
                const std::string& r = client_.received();
                size_t at = seen;
                std::lock_guard<std::mutex> lock(mutex_);
                while ((at = r.find("X-Frame-Sequence: ", at)) != std::string::npos) {
                    arrivals_.push_back(Clock::now());
                    at += 18;
                    seen = at;
                }
            }
        });
    }
    ~Watcher() {
        stop_ = true;
        thread_.join();
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_.size();
    }
    // The longest time without a frame from `since` until now.
    milliseconds LongestGap(Clock::time_point since) {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point last = since;
        Clock::duration gap{};
        for (const Clock::time_point t : arrivals_) {
            if (t < since) continue;
            gap = std::max(gap, t - last);
            last = t;
        }
        gap = std::max(gap, Clock::now() - last);
        return std::chrono::duration_cast<milliseconds>(gap);
    }

private:
    Client client_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> arrivals_;
    std::thread thread_;
};

// How long a GET of the camera list takes to its last byte (10 s: no answer).
milliseconds TimeCameraList(const ServerThread& server) {
    const Clock::time_point start = Clock::now();
    Client c(server.port());
    c.Timeout(milliseconds(10000));
    c.Send(server.Get("/api/cameras"));
    const std::string answer = c.ReadUntil("]}");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

bool WaitFor(const std::function<bool()>& done, milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// The longest the network thread may seem to stand still while a camera
// call blocks: frames come every 20 ms; the rest is room for a loaded
// machine and the sanitizers.
constexpr milliseconds kStandStill(600);

class StalledCamera : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
        config_.port = 0;
        config_.keys = {kKeys[0], kKeys[1]};
    }
    void TearDown() override {
        // Nothing stays blocked for the next test, and every camera closes.
        for (FakeCamera& c : gCameras) {
            c.opening.Open();
            c.grabbing.Open();
            c.closing.Open();
        }
        gListing.Open();
        EXPECT_TRUE(WaitFor([] { return gCameras[0].open == 0 && gCameras[1].open == 0; }, milliseconds(10000)));
#if defined(_WIN32)
        WSACleanup();
#endif
    }
    ostrel::Api api_ = FakeKit();
    ostrel::server::Config config_;
};

// A camera nobody uses any more is closed, and its close blocks: the
// network thread goes on (the close is only asked for; the camera's
// thread closes it and the reaper joins that thread).
TEST_F(StalledCamera, ABlockingCloseHoldsUpNoOtherRequest) {
    config_.cameraIdle = milliseconds(200);
    ServerThread server(api_, config_);
    ASSERT_NE(server.port(), 0) << server.url();
    Watcher answering(server, kKeys[kAnswering]);
    gCameras[kStalling].closing.Shut(StallFor());
    {
        Watcher stalling(server, kKeys[kStalling]);
        ASSERT_TRUE(WaitFor([&] { return stalling.frames() >= 2; }, milliseconds(5000)));
    }
    ASSERT_TRUE(gCameras[kStalling].closing.WaitEntered(milliseconds(5000))) << "the idle camera was not closed";
    const Clock::time_point blocked = Clock::now();
    milliseconds slowestList{0};
    while (Clock::now() - blocked < StallFor() - milliseconds(300))
        slowestList = std::max(slowestList, TimeCameraList(server));
    const milliseconds gap = answering.LongestGap(blocked);
    std::printf("while a close blocked %lld ms: slowest camera list %lld ms, longest gap in another camera's "
                "stream %lld ms\n",
                static_cast<long long>(StallFor().count()), static_cast<long long>(slowestList.count()),
                static_cast<long long>(gap.count()));
    EXPECT_LT(slowestList, kStandStill);
    EXPECT_LT(gap, kStandStill);
    EXPECT_EQ(gCameras[kStalling].open.load(), 1);  // still in its close
    gCameras[kStalling].closing.Open();
    EXPECT_TRUE(WaitFor([] { return gCameras[kStalling].open == 0; }, milliseconds(2000)));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.abandoned(), 0u);
    EXPECT_EQ(gCameras[kAnswering].open.load(), 0) << "the answering camera was not closed";
}

// The camera list's "held" of a camera.
std::string HeldIn(const std::string& list, const char* key) {
    const size_t at = list.find(std::string("\"key\":\"") + key + "\"");
    if (at == std::string::npos) return "missing";
    const size_t held = list.find("\"held\":", at);
    return held == std::string::npos ? "missing" : list.substr(held + 7, list[held + 7] == 't' ? 4 : 5);
}

// A viewer that comes while the server's own camera of that key still
// closes (the kit refuses an open key): it waits for the close on the
// camera's thread, is never told another program holds the camera (by
// its answer or by the camera list), and gets its frames once the close
// is done; meanwhile the network thread goes on.
TEST_F(StalledCamera, AViewerDuringTheCloseBeforeItWaitsAndIsNotToldHeld) {
    config_.cameraIdle = milliseconds(200);
    ServerThread server(api_, config_);
    ASSERT_NE(server.port(), 0) << server.url();
    gCameras[kStalling].closing.Shut(milliseconds(10000));
    {
        Watcher once(server, kKeys[kStalling]);  // opened, then idle: closed by the sweep
        ASSERT_TRUE(WaitFor([&] { return once.frames() >= 1; }, milliseconds(5000)));
    }
    ASSERT_TRUE(gCameras[kStalling].closing.WaitEntered(milliseconds(5000))) << "the idle camera was not closed";
    Watcher again(server, kKeys[kStalling]);
    std::this_thread::sleep_for(milliseconds(700));  // the last listing is old: the next request asks anew
    const int before = gHeldProbes;
    EXPECT_LT(TimeCameraList(server), kStandStill);
    ASSERT_TRUE(WaitFor([&] { return gHeldProbes > before; }, milliseconds(2000)));
    std::this_thread::sleep_for(milliseconds(100));  // its result taken in: the key is held (by the close)
    Client list(server.port());
    list.Send(server.Get("/api/cameras"));
    const std::string answer = list.ReadUntil("]}");
    EXPECT_EQ(HeldIn(answer, kKeys[kStalling]), "false") << answer;
    EXPECT_EQ(again.frames(), 0u);  // the close has not ended
    gCameras[kStalling].closing.Open();
    EXPECT_TRUE(WaitFor([&] { return again.frames() >= 2; }, milliseconds(5000))) << "no frames after the close";
    EXPECT_EQ(server.Stop(), 0);
}

// A listing that hangs (a USB device slow to give its strings): requests
// answer from the last listing, and live view goes on.
TEST_F(StalledCamera, AHangingListingHoldsUpNoRequest) {
    config_.keys.clear();  // every camera the listing finds
    ServerThread server(api_, config_);
    ASSERT_NE(server.port(), 0) << server.url();
    Watcher answering(server, kKeys[kAnswering]);
    ASSERT_TRUE(WaitFor([&] { return answering.frames() >= 2; }, milliseconds(5000)));
    gListing.Shut(milliseconds(10000));
    std::this_thread::sleep_for(milliseconds(600));  // the last listing is old: the next request asks anew
    TimeCameraList(server);
    ASSERT_TRUE(gListing.WaitEntered(milliseconds(5000))) << "no listing was asked for";
    const Clock::time_point blocked = Clock::now();
    milliseconds slowestList{0};
    while (Clock::now() - blocked < milliseconds(1500)) slowestList = std::max(slowestList, TimeCameraList(server));
    EXPECT_LT(slowestList, kStandStill);
    EXPECT_LT(answering.LongestGap(blocked), kStandStill);
    // The last listing still names both cameras.
    Client list(server.port());
    list.Send(server.Get("/api/cameras"));
    const std::string answer = list.ReadUntil("]}");
    EXPECT_NE(answer.find(kKeys[kStalling]), std::string::npos);
    EXPECT_NE(answer.find(kKeys[kAnswering]), std::string::npos);
    // A stop does not wait for the listing past its limit.
    const Clock::time_point stop = Clock::now();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_LT(Clock::now() - stop, milliseconds(3000));
    EXPECT_EQ(server.abandoned(), 1u);  // the listing's thread
}

// A stop while one camera is stalled in a call (its open, a frame grab, its
// close) and the listing hangs: the server ends within 3 s, the camera that
// answers is closed, the stalled one is left behind (and counted). Before
// the stop the page, the camera list and the other camera's stream answer
// throughout: the network thread makes no call that blocks.
enum class Stall { kOpen, kGrab, kClose };
class StalledCameraAtStop : public StalledCamera, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledCameraAtStop, StopsInTimeAndLeavesOnlyTheStalledCamera) {
    config_.keys.clear();
    config_.cameraIdle = milliseconds(200);
    ServerThread server(api_, config_);
    ASSERT_NE(server.port(), 0) << server.url();
    Watcher answering(server, kKeys[kAnswering]);
    ASSERT_TRUE(WaitFor([&] { return answering.frames() >= 2; }, milliseconds(5000)));

    FakeCamera& stalling = gCameras[kStalling];
    Gate& gate = GetParam() == Stall::kOpen ? stalling.opening
                 : GetParam() == Stall::kGrab ? stalling.grabbing
                                              : stalling.closing;
    gate.Shut(milliseconds(10000));
    gListing.Shut(milliseconds(10000));
    std::unique_ptr<Watcher> viewer;
    if (GetParam() == Stall::kClose) {
        Watcher once(server, kKeys[kStalling]);  // opened, then idle: closed by the sweep
        ASSERT_TRUE(WaitFor([&] { return once.frames() >= 1; }, milliseconds(5000)));
    } else {
        viewer = std::make_unique<Watcher>(server, kKeys[kStalling]);
    }
    ASSERT_TRUE(gate.WaitEntered(milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(600));
    TimeCameraList(server);  // asks for a listing, which hangs
    ASSERT_TRUE(gListing.WaitEntered(milliseconds(5000)));

    const Clock::time_point blocked = Clock::now();
    milliseconds slowest{0};
    while (Clock::now() - blocked < milliseconds(800)) {
        slowest = std::max(slowest, TimeCameraList(server));
        const Clock::time_point start = Clock::now();
        Client page(server.port());
        page.Timeout(milliseconds(10000));
        page.Send(server.Get("/"));
        EXPECT_NE(page.ReadUntil("</html>").find("</html>"), std::string::npos);
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    }
    EXPECT_LT(slowest, kStandStill);
    EXPECT_LT(answering.LongestGap(blocked), kStandStill);

    const Clock::time_point stop = Clock::now();
    const int exit = server.Stop();
    EXPECT_LT(Clock::now() - stop, milliseconds(3000));
    EXPECT_EQ(exit, 1);
    EXPECT_EQ(server.abandoned(), 2u);  // the camera's thread and the listing's
    EXPECT_EQ(gCameras[kAnswering].open.load(), 0) << "the answering camera was not closed";
    viewer.reset();
    // TearDown opens the gate: the stalled camera's thread then ends on its
    // own, and closes the camera it opened.
}

INSTANTIATE_TEST_SUITE_P(Calls, StalledCameraAtStop, ::testing::Values(Stall::kOpen, Stall::kGrab, Stall::kClose),
                         [](const auto& info) {
                             return info.param == Stall::kOpen ? "Open" : info.param == Stall::kGrab ? "Grab" : "Close";
                         });

}  // namespace
