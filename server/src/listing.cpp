/*
 * Keeps a recent list of cameras without making its readers wait for a slow lookup. A thread in
 * Run sleeps until a listing is wanted, builds it with the mutex released and swaps it into a
 * State that both sides share. Readers copy the last result and, when it is old enough, set the
 * flag that wakes the thread. Finish raises the stop flag and then either joins the thread or lets
 * it go.
 */
#include "listing.h"

#include <cstdio>

namespace ostrel::server {

namespace {

constexpr std::chrono::milliseconds kFreshFor(500);

}  // namespace

Listing::Listing(const ostrel::Api& api, std::vector<std::string> keys)
    : state_(std::make_shared<State>(api, std::move(keys))), thread_([state = state_] { Run(state); }) {}

Listing::~Listing() {
    if (!finished_) Finish(std::chrono::steady_clock::now());
}

void Listing::Run(const std::shared_ptr<State>& state) {
    std::string problem;  // the listing's last failure, reported once
    MutexLock lock(state->mutex);
    for (;;) {
        // Not more often than twice a second, and only when asked.
        while (!state->stop && !state->wanted) state->changed.Wait(state->mutex);
        if (state->stop) break;
        const auto next = state->listed + kFreshFor;
        // The first listing skips this pause. Later ones start at least 500 ms after the previous
        // start: a wake before then only resumes the wait, unless it brings a stop.
        if (state->known)
            while (!state->stop && state->changed.WaitUntil(state->mutex, next)) {
            }
        if (state->stop) break;
        // Cleared before the work starts, so a request that arrives during a slow listing sets it
        // again and gets another one.
        state->wanted = false;
        state->listed = std::chrono::steady_clock::now();
        lock.Unlock();

        std::vector<ostrel::CameraInfo> cameras;
        if (!state->keys.empty()) {
            for (const std::string& k : state->keys) {
                ostrel::CameraInfo c;
                c.key = k;
                c.held = state->api.KeyHeld != nullptr && state->api.KeyHeld(k.c_str()) == 1;
                cameras.push_back(std::move(c));
            }
        } else {
            std::error_code ec;
            for (ostrel::CameraInfo& c : ostrel::ListCameras(state->api, ec))
                if (!c.key.empty()) cameras.push_back(std::move(c));
            const std::string now = ec ? ec.message() : "";
            if (ec && now != problem) std::fprintf(stderr, "ostrel serve: the camera listing failed: %s\n", now.c_str());
            // A success empties this, so the same failure is printed again if it returns later.
            problem = now;
        }

        lock.Lock();
        state->cameras.swap(cameras);
        state->known = true;
        state->changed.NotifyAll();
        lock.Unlock();
        cameras.clear();  // the old listing goes outside the lock
        lock.Lock();
    }
    state->ended = true;
    state->changed.NotifyAll();
}

void Listing::WaitFirst(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(state_->mutex);
    while (!state_->known && state_->changed.WaitUntil(state_->mutex, deadline)) {
    }
}

std::vector<ostrel::CameraInfo> Listing::cameras() {
    std::vector<ostrel::CameraInfo> cameras;
    {
        MutexLock lock(state_->mutex);
        cameras = state_->cameras;
        // The age counts from the listing's start, and a request already pending is not repeated.
        if (!state_->wanted && std::chrono::steady_clock::now() - state_->listed >= kFreshFor) {
            state_->wanted = true;
            state_->changed.NotifyAll();
        }
    }
    return cameras;
}

bool Listing::served(const std::string& key) {
    if (!state_->keys.empty()) {
        for (const std::string& k : state_->keys)
            if (k == key) return true;
        return false;
    }
    for (const ostrel::CameraInfo& c : cameras())
        if (c.key == key) return true;
    return false;
}

bool Listing::Finish(std::chrono::steady_clock::time_point deadline) {
    bool ended = false;
    {
        MutexLock lock(state_->mutex);
        state_->stop = true;
        state_->changed.NotifyAll();
        while (!state_->ended && state_->changed.WaitUntil(state_->mutex, deadline)) {
        }
        ended = state_->ended;
    }
    // The join is short, as Run has nothing left to do after setting the flag. A detached thread
    // still has its own reference to the state. Call this once: the thread can be joined or
    // detached only one time.
    if (ended) thread_.join();
    else thread_.detach();
    finished_ = true;
    return ended;
}

}  // namespace ostrel::server
