#include "camera.h"

#include "service.h"

#include <algorithm>
#include <utility>

namespace ostrel::server {

namespace {

constexpr int32_t kDeviceNotConnected = static_cast<int32_t>(0x8007048Fu);  // HRESULT_FROM_WIN32(1167)

// A viewer asking again slightly before its time still gets a frame grabbed
// for others: it is late by less than this part of its period otherwise.
constexpr double kEarlyPart = 0.1;

}  // namespace

Fault FaultOf(int32_t result) { return result == kDeviceNotConnected ? Fault::kUnplugged : Fault::kCamera; }

Outcome Failure(Fault fault, int32_t result, std::string message) {
    Outcome o;
    o.fault = fault;
    o.result = result;
    o.message = std::move(message);
    return o;
}

CameraWorker::CameraWorker(const ostrel::Api& api, std::string key, Post post)
    : api_(api), key_(std::move(key)), post_(std::move(post)), thread_([this] { Run(); }) {}

CameraWorker::~CameraWorker() { Stop(); }

void CameraWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CameraWorker::Submit(Command command, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back({std::move(command), std::move(done)});
        lastUse_ = Clock::now();
    }
    wake_.notify_all();
}

std::optional<uint64_t> CameraWorker::AddViewer(double fps, size_t maxViewers) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = viewers_.find(viewer);
    if (it == viewers_.end()) return;
    dropped = std::move(it->second.waiting);
    viewers_.erase(it);
    lastUse_ = Clock::now();
}

void CameraWorker::WaitFrame(uint64_t viewer, Deliver deliver) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = viewers_.find(viewer);
        if (it == viewers_.end()) return;
        if (failure_ || stop_) {
            const Outcome why = failure_ ? *failure_ : Failure(Fault::kShutdown, 0, "the server is stopping");
            post_([deliver = std::move(deliver), why] { deliver(nullptr, why); });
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
            post_([deliver = std::move(deliver), frame = latest_] { deliver(frame, Outcome{}); });
            return;
        }
        v.waiting = std::move(deliver);
    }
    wake_.notify_all();
}

bool CameraWorker::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_.has_value();
}

Outcome CameraWorker::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_ ? *failure_ : Outcome{};
}

bool CameraWorker::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_ && !failure_;
}

uint64_t CameraWorker::framesGrabbed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grabbed_;
}

size_t CameraWorker::viewers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return viewers_.size();
}

Clock::time_point CameraWorker::lastUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUse_;
}

std::optional<Clock::time_point> CameraWorker::EarliestReady() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, v] : viewers_)
        if (v.waiting && (!earliest || v.ready < *earliest)) earliest = v.ready;
    return earliest;
}

void CameraWorker::Open() {
    std::error_code ec;
    ostrel::Camera camera = ostrel::Camera::Open(api_, key_, ec);
    Outcome why;
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
void CameraWorker::FailAll(std::unique_lock<std::mutex>& lock, const Outcome& why) {
    std::deque<Pending> commands;
    commands.swap(commands_);
    std::vector<Deliver> waiting;
    for (auto& [id, v] : viewers_)
        if (v.waiting) waiting.push_back(std::exchange(v.waiting, nullptr));
    lock.unlock();
    for (Pending& p : commands) post_([done = std::move(p.done), why] { done(why); });
    if (!waiting.empty())
        post_([waiting = std::move(waiting), why] {
            for (const Deliver& d : waiting) d(nullptr, why);
        });
    lock.lock();
}

void CameraWorker::Grab(std::unique_lock<std::mutex>& lock) {
    // A viewer's next frame is due a period after this one was asked for,
    // so that the time the camera takes does not slow the rate down.
    const Clock::time_point asked = Clock::now();
    lock.unlock();
    std::error_code ec;
    const ostrel::ByteView view = camera_->GetViewFrame(ec);
    std::shared_ptr<Frame> frame;
    if (!ec) {
        // The one copy: out of the handle's buffer, which the next command reuses.
        frame = std::make_shared<Frame>();
        frame->jpeg.assign(view.data, view.data + view.size);
        frame->grabbed = Clock::now();
    }
    lock.lock();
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
        latest_.reset();  // a camera that fails has no live picture to offer
        if (why.fault == Fault::kUnplugged) failure_ = why;
    }
    lock.unlock();
    if (!waiting.empty())
        post_([waiting = std::move(waiting), frame = FramePtr(frame), why] {
            for (const Deliver& d : waiting) d(frame, why);
        });
    lock.lock();
}

void CameraWorker::Run() {
    Open();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (failure_) {
            if (camera_ && failure_->fault == Fault::kUnplugged) {
                const std::string message = failure_->message;
                lock.unlock();
                service::Log(service::Level::kWarning, "camera " + key_ + " unplugged: " + message);
                lock.lock();
            }
            camera_.reset();  // a camera that is gone is closed now, so that it may come back
            FailAll(lock, *failure_);
            wake_.wait(lock, [this] { return stop_ || !commands_.empty() || EarliestReady().has_value(); });
            continue;
        }
        const std::optional<Clock::time_point> ready = EarliestReady();
        const Clock::time_point now = Clock::now();
        const bool frameDue = ready && *ready <= now;
        // Commands and frames take turns, so live view goes on during a download.
        if (!commands_.empty() && !(frameDue && lastWasCommand_)) {
            Pending p = std::move(commands_.front());
            commands_.pop_front();
            lock.unlock();
            Outcome outcome = p.command(*camera_);
            lock.lock();
            lastUse_ = Clock::now();
            lastWasCommand_ = true;
            if (outcome.fault == Fault::kUnplugged) failure_ = outcome;
            lock.unlock();
            post_([done = std::move(p.done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
            lock.lock();
            continue;
        }
        if (frameDue) {
            Grab(lock);
            lastWasCommand_ = false;
            continue;
        }
        if (ready) wake_.wait_until(lock, *ready);
        else wake_.wait(lock);
    }
    FailAll(lock, Failure(Fault::kShutdown, 0, "the server is stopping"));
    lock.unlock();
    if (camera_) {
        camera_.reset();  // closed on the thread that opened it
        service::Log(service::Level::kInfo, "camera " + key_ + " closed");
    }
}

}  // namespace ostrel::server
