/*
 * Builds the list of offered cameras and keeps it for half a second, so lookups by key share the
 * cached answer. The returned reference points at that cache, which the next refresh clears and
 * refills.
 */
#include "listing.h"

#include <cstdio>

namespace ostrel::server {

const std::vector<ostrel::CameraInfo>& Listing::cameras() {
    const auto now = std::chrono::steady_clock::now();
    if (known_ && now - asked_ < std::chrono::milliseconds(500)) return cameras_;
    asked_ = now;
    known_ = true;
    cameras_.clear();
    if (!keys_.empty()) {
        for (const std::string& k : keys_) {
            ostrel::CameraInfo c;
            c.key = k;
            c.held = api_.KeyHeld != nullptr && api_.KeyHeld(k.c_str()) == 1;
            cameras_.push_back(std::move(c));
        }
        return cameras_;
    }
    std::error_code ec;
    for (ostrel::CameraInfo& c : ostrel::ListCameras(api_, ec))
        if (!c.key.empty()) cameras_.push_back(std::move(c));
    const std::string problem = ec ? ec.message() : "";
    // A failure that persists is printed once; a refresh without error resets the text, so the
    // same failure later prints again.
    if (ec && problem != problem_) std::fprintf(stderr, "ostrel serve: the camera listing failed: %s\n", problem.c_str());
    problem_ = problem;
    return cameras_;
}

bool Listing::served(const std::string& key) {
    for (const ostrel::CameraInfo& c : cameras())
        if (c.key == key) return true;
    return false;
}

}  // namespace ostrel::server
