// The cameras of the server: one thread per open camera, which opens it,
// runs its commands in the order they came and grabs live-view frames for
// the viewers that wait for one, and closes it. Nothing here knows the
// network: finished work is handed to the network thread through `Post`.
// Nothing here makes the network thread wait for a camera either: a stop
// is only asked for, and the reaper joins each camera's thread once it
// has ended (a close that blocks holds up nobody but that camera).
#pragma once

#include "metrics.h"
#include "thread_annotations.h"

#include <ostrel/ostrel.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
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
    // What the status pages a command read said of battery and card.
    Readings readings;
};

// The fault of a failed kit call: unplugged for the codes of a camera that
// is gone, a camera failure otherwise.
Fault FaultOf(int32_t result);
Outcome Failure(Fault fault, int32_t result, std::string message);

class Reaper;

class CameraWorker : public std::enable_shared_from_this<CameraWorker> {
public:
    using Task = std::function<void()>;
    using Post = std::function<void(Task)>;  // runs a task on the network thread
    using Command = std::function<Outcome(ostrel::Camera&)>;
    using Done = std::function<void(Outcome)>;
    // A frame for a viewer, or null and why its stream ends.
    using Deliver = std::function<void(FramePtr, const Outcome&)>;

    // A worker whose thread opens the camera of `key`; `reaper` joins the
    // thread once it has ended. The thread holds the worker until then.
    // `after`, when valid, is the release of the worker this one replaces:
    // the thread waits for it before the open (the camera's thread waits,
    // never the network's), so that the open does not find the key still
    // held by the server's own camera closing.
    static std::shared_ptr<CameraWorker> Start(const ostrel::Api& api, std::string key, Post post, Reaper& reaper,
                                               std::shared_future<void> after = {});
    CameraWorker(const ostrel::Api& api, std::string key, Post post);  // for Start only
    CameraWorker(const CameraWorker&) = delete;
    CameraWorker& operator=(const CameraWorker&) = delete;

    const std::string& key() const { return key_; }
    // Ready once this worker holds no camera any more: its open failed, or
    // the camera is closed (or the thread ended).
    std::shared_future<void> released() const { return releasedFuture_; }

    // Asks the thread to stop and returns at once: it closes the camera
    // when the command or frame it runs has come back. Commands not yet run
    // end with Fault::kShutdown, as do waiting viewers.
    void Stop();
    // For a camera that did not stop in time: everything of the network
    // that the worker holds (the outcomes and viewers it would hand work
    // to) is let go here, on the calling thread, and nothing is posted any
    // more; the camera's thread is left to end on its own.
    void Abandon();
    // Whether anything but the server's table and the camera's thread
    // holds the worker (a viewer, a download, a request waiting).
    bool used() const { return weak_from_this().use_count() > 2; }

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
    uint64_t grabFailures() const;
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
    void Run(std::shared_future<void> after);
    // Waits for `after` until it is ready or a stop is asked for; false on a stop.
    bool WaitFor(const std::shared_future<void>& after) REQUIRES(cameraThread_) EXCLUDES(mutex_);
    void Open() REQUIRES(cameraThread_) EXCLUDES(mutex_);
    // The camera is closed, or was never opened: released() becomes ready.
    void Release() REQUIRES(cameraThread_);
    // Grabs a frame with the mutex let go meanwhile, and hands it out.
    void Grab() REQUIRES(mutex_, cameraThread_);
    void FailAll(const Outcome& why) REQUIRES(mutex_);
    // Hands `task` to the network thread: called with the lock held, so
    // that an abandon either finds the work not yet taken out or sees it
    // posted; after an abandon nothing is posted (the task goes here).
    void PostLocked(Task task) REQUIRES(mutex_);
    std::optional<Clock::time_point> EarliestReady() const REQUIRES(mutex_);

    const ostrel::Api api_;  // a copy: keeps the kit loaded while the thread runs
    const std::string key_;
    const Post post_;
    ThreadRole cameraThread_;  // the thread that opens, uses and closes the camera
    std::optional<ostrel::Camera> camera_ GUARDED_BY(cameraThread_);
    bool lastWasCommand_ GUARDED_BY(cameraThread_) = false;
    std::promise<void> released_;  // set once, on the camera's thread
    bool releasedSet_ GUARDED_BY(cameraThread_) = false;
    const std::shared_future<void> releasedFuture_;

    mutable Mutex mutex_;
    CondVar wake_;
    bool stop_ GUARDED_BY(mutex_) = false;
    bool opened_ GUARDED_BY(mutex_) = false;
    std::optional<Outcome> failure_ GUARDED_BY(mutex_);
    std::deque<Pending> commands_ GUARDED_BY(mutex_);
    std::map<uint64_t, Viewer> viewers_ GUARDED_BY(mutex_);
    uint64_t nextViewer_ GUARDED_BY(mutex_) = 1;
    FramePtr latest_ GUARDED_BY(mutex_);
    uint64_t grabbed_ GUARDED_BY(mutex_) = 0;
    uint64_t grabFailures_ GUARDED_BY(mutex_) = 0;
    Clock::time_point lastUse_ GUARDED_BY(mutex_) = Clock::now();
    bool abandoned_ GUARDED_BY(mutex_) = false;
    Done running_ GUARDED_BY(mutex_);  // the outcome of the command on the camera now
};

// Joins the camera threads that have ended, on a thread of its own; at the
// server's end, waits for the others until a deadline and leaves those
// that still run (a camera stalled in a kit call).
class Reaper {
public:
    Reaper();
    ~Reaper();  // Finish() now, if it was not called
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // Takes the thread of `worker`; `ended` is what the thread calls last.
    using Ended = std::function<void()>;
    Ended Adopt(const std::shared_ptr<CameraWorker>& worker, std::thread thread);
    // Waits until every thread adopted has ended or `deadline` passed.
    // Returns the workers whose threads still run: their threads are
    // detached (the caller abandons the workers).
    std::vector<std::shared_ptr<CameraWorker>> Finish(Clock::time_point deadline);

private:
    struct Entry {
        std::thread thread;
        std::weak_ptr<CameraWorker> worker;
        bool ended = false;
    };
    struct State {
        Mutex mutex;
        CondVar changed;
        std::map<uint64_t, Entry> entries GUARDED_BY(mutex);
        uint64_t next GUARDED_BY(mutex) = 1;
        bool finishing GUARDED_BY(mutex) = false;
    };
    void Run();

    const std::shared_ptr<State> state_;  // shared with the threads, which may outlive the reaper
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace ostrel::server
