// Which cameras the server offers: the keys given on its command line, or
// else every camera the kit's listing (ostrel_devices) finds. The listing is
// asked at most twice a second, on the network thread.
#pragma once

#include <ostrel/ostrel.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::server {

class Listing {
public:
    Listing(const ostrel::Api& api, std::vector<std::string> keys) : api_(api), keys_(std::move(keys)) {}

    // The cameras served, each with a key and whether a program holds it.
    const std::vector<ostrel::CameraInfo>& cameras();
    // Whether `key` is one of them.
    bool served(const std::string& key);

private:
    const ostrel::Api& api_;
    const std::vector<std::string> keys_;
    std::vector<ostrel::CameraInfo> cameras_;
    std::chrono::steady_clock::time_point asked_{};
    bool known_ = false;
    std::string problem_;  // the listing's last failure, reported once
};

}  // namespace ostrel::server
