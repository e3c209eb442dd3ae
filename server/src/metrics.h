// What `GET /metrics` reports, and its text in the Prometheus exposition
// format. The readings of a camera come from status pages that requests
// fetched anyway: the server asks a camera nothing for its metrics.
#pragma once

#include <ostrel/ostrel.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::server {

// A camera's state of charge and card space, when a status page said.
struct Readings {
    std::optional<uint32_t> batteryPercent;
    std::optional<uint64_t> freeBytes;
};
// The readings in status page `page` (the camera page's battery, the
// storage page's free bytes); a block too short for a field leaves it out.
Readings ReadStatus(uint32_t page, const ostrel::StatusBlock& block);
// `update`'s readings over those of `into`.
void Merge(const Readings& update, Readings* into);

struct CameraMetrics {
    std::string key;
    std::string state;  // open, closed, held, unplugged, failing
    uint64_t framesGrabbed = 0, grabFailures = 0, framesSent = 0, bytesSent = 0, downloads = 0;
    size_t viewers = 0;
    Readings readings;
};

struct ServerMetrics {
    size_t authenticated = 0, guests = 0;        // open connections
    std::map<std::string, uint64_t> refused;     // by reason (the error's name)
};

// The camera states, in the order the state metric lists them.
inline constexpr const char* kCameraStates[] = {"open", "closed", "held", "unplugged", "failing"};

std::string MetricsText(const std::vector<CameraMetrics>& cameras, const ServerMetrics& server);

}  // namespace ostrel::server
