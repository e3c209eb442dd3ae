#include "camera.h"

#include "service.h"

#include <algorithm>
#include <future>
#include <utility>

namespace ostrel::server {

namespace {

// A viewer asking again slightly before its time still gets a frame grabbed
// for others: it is late by less than this part of its period otherwise.
constexpr double kEarlyPart = 0.1;

// How often a thread waiting for the camera before it to close looks
// whether it is asked to stop.
constexpr std::chrono::milliseconds kReleasePoll{10};

}  // namespace

Fault FaultOf(int32_t result) {
    return result == ostrel::result::kDeviceNotConnected ? Fault::kUnplugged : Fault::kCamera;
}

Outcome Failure(Fault fault, int32_t result, std::string message) {
    Outcome o;
    o.fault = fault;
    o.result = result;
    o.message = std::move(message);
    return o;
}

CameraWorker::CameraWorker(const ostrel::Api& api, std::string key, Post post)
    : api_(api), key_(std::move(key)), post_(std::move(post)), releasedFuture_(released_.get_future().share()) {}

std::shared_ptr<CameraWorker> CameraWorker::Start(const ostrel::Api& api, std::string key, Post post,
                                                  Reaper& reaper, std::shared_future<void> after) {
    auto worker = std::make_shared<CameraWorker>(api, std::move(key), std::move(post));
    // The thread waits for its reaper's word before it runs, so that the
    // reaper has it before it can end.
    auto adopted = std::make_shared<std::promise<Reaper::Ended>>();
    std::thread thread([worker, ready = adopted->get_future(), after = std::move(after)]() mutable {
        const Reaper::Ended ended = ready.get();
        worker->Run(std::move(after));
        worker.reset();  // the last reference may be this one: the worker goes here
        ended();
    });
    adopted->set_value(reaper.Adopt(worker, std::move(thread)));
    return worker;
}

void CameraWorker::Stop() {
    {
        MutexLock lock(mutex_);
        stop_ = true;
    }
    wake_.NotifyAll();
}

void CameraWorker::Abandon() {
    std::deque<Pending> commands;
    std::vector<Deliver> waiting;
    Done running;
    {
        MutexLock lock(mutex_);
        abandoned_ = true;
        stop_ = true;
        commands.swap(commands_);
        for (auto& [id, v] : viewers_)
            if (v.waiting) waiting.push_back(std::exchange(v.waiting, nullptr));
        running = std::move(running_);
    }
    wake_.NotifyAll();
    // `commands`, `waiting` and `running` go here, outside the lock: they
    // may hold the last reference to a viewer, which leaves under the lock.
}

void CameraWorker::PostLocked(Task task) {
    if (!abandoned_) post_(std::move(task));
}

void CameraWorker::Submit(Command command, Done done) {
    {
        MutexLock lock(mutex_);
        if (abandoned_) return;
        if (stop_) {
            // The thread may have run its last round: answered here.
            const Outcome why = failure_ ? *failure_ : Failure(Fault::kShutdown, 0, "the server is stopping");
            PostLocked([done = std::move(done), why] { done(why); });
            return;
        }
        commands_.push_back({std::move(command), std::move(done)});
        lastUse_ = Clock::now();
    }
    wake_.NotifyAll();
}

std::optional<uint64_t> CameraWorker::AddViewer(double fps, size_t maxViewers) {
    MutexLock lock(mutex_);
    if (viewers_.size() >= maxViewers) return std::nullopt;
    Viewer v;
    v.period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    v.ready = Clock::now();
    const uint64_t id = nextViewer_++;
    viewers_.emplace(id, std::move(v));
    lastUse_ = Clock::now();
    return id;
}

void CameraWorker::RemoveViewer(uint64_t viewer) {
    Deliver dropped;  // may own the viewer: let it go outside the lock
    MutexLock lock(mutex_);
    const auto it = viewers_.find(viewer);
    if (it == viewers_.end()) return;
    dropped = std::move(it->second.waiting);
    viewers_.erase(it);
    lastUse_ = Clock::now();
}

void CameraWorker::WaitFrame(uint64_t viewer, Deliver deliver) {
    {
        MutexLock lock(mutex_);
        const auto it = viewers_.find(viewer);
        if (it == viewers_.end()) return;
        if (failure_ || stop_) {
            const Outcome why = failure_ ? *failure_ : Failure(Fault::kShutdown, 0, "the server is stopping");
            PostLocked([deliver = std::move(deliver), why] { deliver(nullptr, why); });
            return;
        }
        Viewer& v = it->second;
        const Clock::time_point now = Clock::now();
        // The newest frame, when it is one this viewer has not had, is due
        // and still fresh (grabbed within half a period): no new grab.
        if (latest_ && latest_->sequence > v.lastSequence && latest_->grabbed >= v.ready - v.period &&
            now >= v.ready && now - latest_->grabbed < v.period / 2) {
            v.lastSequence = latest_->sequence;
            v.ready = latest_->grabbed + v.period;
            PostLocked([deliver = std::move(deliver), frame = latest_] { deliver(frame, Outcome{}); });
            return;
        }
        v.waiting = std::move(deliver);
    }
    wake_.NotifyAll();
}

bool CameraWorker::failed() const {
    MutexLock lock(mutex_);
    return failure_.has_value();
}

Outcome CameraWorker::failure() const {
    MutexLock lock(mutex_);
    return failure_ ? *failure_ : Outcome{};
}

bool CameraWorker::opened() const {
    MutexLock lock(mutex_);
    return opened_ && !failure_;
}

uint64_t CameraWorker::framesGrabbed() const {
    MutexLock lock(mutex_);
    return grabbed_;
}

uint64_t CameraWorker::grabFailures() const {
    MutexLock lock(mutex_);
    return grabFailures_;
}

size_t CameraWorker::viewers() const {
    MutexLock lock(mutex_);
    return viewers_.size();
}

Clock::time_point CameraWorker::lastUse() const {
    MutexLock lock(mutex_);
    return lastUse_;
}

std::optional<Clock::time_point> CameraWorker::EarliestReady() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, v] : viewers_)
        if (v.waiting && (!earliest || v.ready < *earliest)) earliest = v.ready;
    return earliest;
}

bool CameraWorker::WaitFor(const std::shared_future<void>& after) {
    if (!after.valid()) return true;
    while (after.wait_for(kReleasePoll) != std::future_status::ready) {
        MutexLock lock(mutex_);
        if (stop_) return false;
    }
    return true;
}

void CameraWorker::Release() {
    if (releasedSet_) return;
    releasedSet_ = true;
    released_.set_value();
}

void CameraWorker::Open() {
    std::error_code ec;
    ostrel::Camera camera = ostrel::Camera::Open(api_, key_, ec);
    Outcome why;
    {
        MutexLock lock(mutex_);
        if (!ec) {
            camera_.emplace(std::move(camera));
            opened_ = true;
        } else {
            const int32_t r = ec.value();
            if (r == OSL_S_NO_CAMERA)
                failure_ = Failure(Fault::kNoCamera, r, "no camera found for key " + key_);
            else if (ec == ostrel::Errc::held)
                failure_ = Failure(Fault::kHeld, r, "the camera with this key is open in another program");
            else
                failure_ = Failure(FaultOf(r), r, "the camera could not be opened: " + ostrel::ResultMessage(r));
            why = *failure_;
        }
    }
    // Logged outside the lock: a slow log reader holds up no request.
    if (!ec)
        service::Log(service::Level::kInfo, "camera " + key_ + " opened");
    else if (why.fault == Fault::kHeld)
        service::Log(service::Level::kNotice, "camera " + key_ + " held by another program");
    else
        service::Log(service::Level::kWarning, "camera " + key_ + " not opened: " + why.message);
}

// Ends every command and wait with `why`.
void CameraWorker::FailAll(const Outcome& why) {
    std::deque<Pending> commands;
    commands.swap(commands_);
    std::vector<Deliver> waiting;
    for (auto& [id, v] : viewers_)
        if (v.waiting) waiting.push_back(std::exchange(v.waiting, nullptr));
    for (Pending& p : commands) PostLocked([done = std::move(p.done), why] { done(why); });
    if (!waiting.empty())
        PostLocked([waiting = std::move(waiting), why] {
            for (const Deliver& d : waiting) d(nullptr, why);
        });
}

void CameraWorker::Grab() {
    // A viewer's next frame is due a period after this one was asked for,
    // so that the time the camera takes does not slow the rate down.
    const Clock::time_point asked = Clock::now();
    mutex_.Unlock();
    std::error_code ec;
    const ostrel::ByteView view = camera_->GetViewFrame(ec);
    std::shared_ptr<Frame> frame;
    if (!ec) {
        // The one copy: out of the handle's buffer, which the next command reuses.
        frame = std::make_shared<Frame>();
        frame->jpeg.assign(view.data, view.data + view.size);
        frame->grabbed = Clock::now();
    }
    mutex_.Lock();
    const Clock::time_point now = Clock::now();
    lastUse_ = now;
    std::vector<Deliver> waiting;
    for (auto& [id, v] : viewers_) {
        if (!v.waiting) continue;
        const auto early = std::chrono::duration_cast<Clock::duration>(v.period * kEarlyPart);
        if (v.ready > now + early) continue;
        if (frame) {
            v.lastSequence = grabbed_ + 1;
            v.ready = asked + v.period;
        }
        waiting.push_back(std::exchange(v.waiting, nullptr));
    }
    Outcome why;
    if (frame) {
        frame->sequence = ++grabbed_;
        latest_ = frame;
    } else {
        why = Failure(FaultOf(ec.value()), ec.value(), "the camera sent no view frame: " + ostrel::ResultMessage(ec.value()));
        ++grabFailures_;
        latest_.reset();  // a camera that fails has no live picture to offer
        if (why.fault == Fault::kUnplugged) failure_ = why;
    }
    if (!waiting.empty())
        PostLocked([waiting = std::move(waiting), frame = FramePtr(frame), why] {
            for (const Deliver& d : waiting) d(frame, why);
        });
}

void CameraWorker::Run(std::shared_future<void> after) {
    cameraThread_.Own();
    // A stop while the camera before this one closes: nothing was opened.
    if (WaitFor(after)) Open();
    after = {};
    MutexLock lock(mutex_);
    while (!stop_) {
        if (failure_) {
            if (camera_) {
                const bool unplugged = failure_->fault == Fault::kUnplugged;
                const std::string message = failure_->message;
                // A camera that is gone is closed now, so that it may come
                // back; outside the lock, as a close may take long.
                lock.Unlock();
                if (unplugged) service::Log(service::Level::kWarning, "camera " + key_ + " unplugged: " + message);
                camera_.reset();
                lock.Lock();
            }
            Release();
            FailAll(*failure_);
            while (!stop_ && commands_.empty() && !EarliestReady()) wake_.Wait(mutex_);
            continue;
        }
        const std::optional<Clock::time_point> ready = EarliestReady();
        const Clock::time_point now = Clock::now();
        const bool frameDue = ready && *ready <= now;
        // Commands and frames take turns, so live view goes on during a download.
        if (!commands_.empty() && !(frameDue && lastWasCommand_)) {
            Command command = std::move(commands_.front().command);
            running_ = std::move(commands_.front().done);  // where an abandon finds it
            commands_.pop_front();
            lock.Unlock();
            Outcome outcome = command(*camera_);
            command = nullptr;
            lock.Lock();
            lastUse_ = Clock::now();
            lastWasCommand_ = true;
            if (outcome.fault == Fault::kUnplugged) failure_ = outcome;
            if (running_)
                PostLocked([done = std::move(running_), outcome = std::move(outcome)]() mutable {
                    done(std::move(outcome));
                });
            running_ = nullptr;
            continue;
        }
        if (frameDue) {
            Grab();
            lastWasCommand_ = false;
            continue;
        }
        if (ready) wake_.WaitUntil(mutex_, *ready);
        else wake_.Wait(mutex_);
    }
    FailAll(failure_ ? *failure_ : Failure(Fault::kShutdown, 0, "the server is stopping"));
    lock.Unlock();
    if (camera_) {
        camera_.reset();  // closed on the thread that opened it
        service::Log(service::Level::kInfo, "camera " + key_ + " closed");
    }
    Release();
}

Reaper::Reaper() : state_(std::make_shared<State>()), thread_([this] { Run(); }) {}

Reaper::~Reaper() {
    if (!finished_) Finish(Clock::now());
}

Reaper::Ended Reaper::Adopt(const std::shared_ptr<CameraWorker>& worker, std::thread thread) {
    MutexLock lock(state_->mutex);
    const uint64_t id = state_->next++;
    Entry& e = state_->entries[id];
    e.thread = std::move(thread);
    e.worker = worker;
    return [state = state_, id] {
        {
            MutexLock lock(state->mutex);
            const auto it = state->entries.find(id);
            if (it != state->entries.end()) it->second.ended = true;
        }
        state->changed.NotifyAll();
    };
}

void Reaper::Run() {
    MutexLock lock(state_->mutex);
    for (;;) {
        std::vector<std::thread> ended;
        for (auto it = state_->entries.begin(); it != state_->entries.end();) {
            if (it->second.ended) {
                ended.push_back(std::move(it->second.thread));
                it = state_->entries.erase(it);
            } else {
                ++it;
            }
        }
        if (!ended.empty()) {
            lock.Unlock();
            for (std::thread& t : ended) t.join();  // each has returned or is about to
            lock.Lock();
            state_->changed.NotifyAll();
            continue;
        }
        if (state_->finishing) return;
        state_->changed.Wait(state_->mutex);
    }
}

std::vector<std::shared_ptr<CameraWorker>> Reaper::Finish(Clock::time_point deadline) {
    std::vector<std::shared_ptr<CameraWorker>> left;
    {
        MutexLock lock(state_->mutex);
        while (!state_->entries.empty() && state_->changed.WaitUntil(state_->mutex, deadline)) {
        }
        for (auto& [id, e] : state_->entries) {
            if (!e.ended)
                if (auto worker = e.worker.lock()) left.push_back(std::move(worker));
            e.thread.detach();
        }
        state_->entries.clear();
        state_->finishing = true;
    }
    state_->changed.NotifyAll();
    thread_.join();  // it joins only threads that have ended
    finished_ = true;
    return left;
}

}  // namespace ostrel::server
