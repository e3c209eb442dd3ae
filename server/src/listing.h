// Which cameras the server offers: the keys given on its command line, or
// else every camera the kit's listing (ostrel_devices) finds. The listing
// runs on a thread of its own (a USB device slow to give its strings holds
// up nothing else), at most twice a second and only while it is asked
// for; the network thread reads the last one it finished.
#pragma once

#include "thread_annotations.h"

#include <ostrel/ostrel.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::server {

class Listing {
public:
    // Starts the thread, which lists the cameras once at once.
    Listing(const ostrel::Api& api, std::vector<std::string> keys);
    ~Listing();  // Finish(now), if it was not called
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Waits until the first listing is in, or `timeout` passed (before the
    // server serves: its first page should name the cameras).
    void WaitFirst(std::chrono::milliseconds timeout);
    // The last listing's cameras, each with a key and whether a program
    // holds it; asks for a new listing when that one is older than half a
    // second. Returns at once.
    std::vector<ostrel::CameraInfo> cameras();
    // Whether `key` is one of the served cameras (by the last listing).
    bool served(const std::string& key);
    // Stops the thread: waits for a listing that runs until `deadline`,
    // then leaves it to end on its own. Whether the thread had ended.
    bool Finish(std::chrono::steady_clock::time_point deadline);

private:
    struct State {
        State(const ostrel::Api& a, std::vector<std::string> k) : api(a), keys(std::move(k)) {}
        const ostrel::Api api;  // a copy: keeps the kit loaded while the thread runs
        const std::vector<std::string> keys;
        Mutex mutex;
        CondVar changed;
        std::vector<ostrel::CameraInfo> cameras GUARDED_BY(mutex);
        std::chrono::steady_clock::time_point listed GUARDED_BY(mutex){};  // when the last listing started
        bool known GUARDED_BY(mutex) = false;    // a listing has finished
        bool wanted GUARDED_BY(mutex) = true;    // someone asked for a newer one
        bool stop GUARDED_BY(mutex) = false;
        bool ended GUARDED_BY(mutex) = false;    // the thread is done
    };
    static void Run(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> state_;  // shared with the thread, which may outlive the listing
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace ostrel::server
