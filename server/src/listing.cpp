#include "listing.h"

#include <cstdlib>
#include <string_view>

namespace ostrel::server {

// The virtual cameras that OSTREL_VIRTUAL_CAMERAS registers, by serial;
// a serial is the key that selects its camera.
std::vector<ListedCamera> ListCameras(const std::vector<std::string>& keys) {
    std::vector<ListedCamera> cameras;
    if (!keys.empty()) {
        for (const std::string& k : keys) cameras.push_back({k, "", false});
        return cameras;
    }
    const char* value = std::getenv("OSTREL_VIRTUAL_CAMERAS");
    std::string_view rest = value != nullptr ? value : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view serial = rest.substr(0, comma);
        if (!serial.empty()) cameras.push_back({std::string(serial), "Ostrel Virtual Camera", false});
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return cameras;
}

bool IsServed(const std::vector<std::string>& keys, const std::string& key) {
    for (const ListedCamera& c : ListCameras(keys))
        if (c.key == key) return true;
    return false;
}

}  // namespace ostrel::server
