// The cameras of the server: one thread per open camera, which opens it,
// runs its commands in the order they came and grabs live-view frames for
// the viewers that wait for one, and closes it. Nothing here knows the
// network: finished work is handed to the network thread through `Post`.
#pragma once

#include <ostrel/ostrel.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::server {

using Clock = std::chrono::steady_clock;

// One view frame, grabbed once and shared by every viewer it goes to.
struct Frame {
    std::vector<uint8_t> jpeg;
    uint64_t sequence = 0;   // 1 for the camera's first frame
    Clock::time_point grabbed;  // when the kit handed it over
};
using FramePtr = std::shared_ptr<const Frame>;

// Why something did not work, in the terms the API answers with.
enum class Fault {
    kNone,
    kNoCamera,   // no camera that the key selects (or not one of the server's)
    kHeld,       // another program has the camera open
    kNoFile,     // the camera has no file with that handle
    kCamera,     // a kit call failed, or the camera's answer did not check out
    kUnplugged,  // the camera is gone
    kBusy,       // too many viewers of this camera
    kShutdown,   // the server is stopping
    kRange,      // a download's range selects no byte of the file
};

// What a command came to: a document (or bytes) on success, else the fault,
// the kit's result code when a kit call failed, and a message.
struct Outcome {
    Fault fault = Fault::kNone;
    int32_t result = 0;
    std::string message;
    std::string body;
    // A movie download's start: the movie's size and name in the file
    // table, its validator, and the bytes it sends (all of them, or the
    // part that a Range asked for).
    uint64_t total = 0;
    std::string name;
    std::string tag;
    bool partial = false;
    uint64_t first = 0, length = 0;
};

// The fault of a failed kit call: unplugged for the codes of a camera that
// is gone, a camera failure otherwise.
Fault FaultOf(int32_t result);
Outcome Failure(Fault fault, int32_t result, std::string message);

class CameraWorker {
public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;  // runs a task on the network thread
    using Command = std::function<Outcome(ostrel::Camera&)>;
    using Done = std::function<void(Outcome)>;
    // A frame for a viewer, or null and why its stream ends.
    using Deliver = std::function<void(FramePtr, const Outcome&)>;

    // Starts the camera's thread, which opens the camera of `key`.
    CameraWorker(const ostrel::Api& api, std::string key, Post post);
    // Stops the thread; the camera is closed on it. Commands not yet run end
    // with Fault::kShutdown, as do waiting viewers.
    ~CameraWorker();
    CameraWorker(const CameraWorker&) = delete;
    CameraWorker& operator=(const CameraWorker&) = delete;

    const std::string& key() const { return key_; }

    // Stops the thread now, as the destructor does (once; not on the
    // camera's own thread).
    void Stop();

    // Runs `command` on the camera's thread after those before it, between
    // live-view frames; `done` gets its outcome on the network thread.
    void Submit(Command command, Done done);

    // A viewer that wants at most `fps` frames a second. Returns its id, or
    // nullopt when the camera has `maxViewers` already.
    std::optional<uint64_t> AddViewer(double fps, size_t maxViewers);
    void RemoveViewer(uint64_t viewer);
    // The viewer is ready for a frame: `deliver` gets the next one on the
    // network thread (or the end of the stream). One wait at a time per
    // viewer; a frame is grabbed only for viewers that wait.
    void WaitFrame(uint64_t viewer, Deliver deliver);

    // The camera could not be opened or is gone: the server makes a new
    // worker for the next request. Safe from any thread.
    bool failed() const;
    // Why, once failed() is true.
    Outcome failure() const;
    // Whether the open succeeded (false while it runs and after a failure).
    bool opened() const;
    uint64_t framesGrabbed() const;
    size_t viewers() const;
    Clock::time_point lastUse() const;

private:
    struct Viewer {
        Clock::duration period;
        Clock::time_point ready;   // not before this time
        uint64_t lastSequence = 0;
        Deliver waiting;           // set while the viewer waits
    };
    struct Pending {
        Command command;
        Done done;
    };

    void Run();
    void Open();
    void Grab(std::unique_lock<std::mutex>& lock);
    void FailAll(std::unique_lock<std::mutex>& lock, const Outcome& why);
    std::optional<Clock::time_point> EarliestReady() const;

    const ostrel::Api& api_;
    const std::string key_;
    const Post post_;
    std::optional<ostrel::Camera> camera_;  // used on thread_ only

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool opened_ = false;
    std::optional<Outcome> failure_;
    std::deque<Pending> commands_;
    std::map<uint64_t, Viewer> viewers_;
    uint64_t nextViewer_ = 1;
    FramePtr latest_;
    uint64_t grabbed_ = 0;
    Clock::time_point lastUse_ = Clock::now();
    bool lastWasCommand_ = false;

    std::thread thread_;  // last: starts after everything above exists
};

}  // namespace ostrel::server
