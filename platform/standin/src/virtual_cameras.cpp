// OSTREL_VIRTUAL_CAMERAS: the virtual cameras that an unmodified application
// sees. Each time a device manager is created the variable is compared with
// the value last acted on; a new value replaces the cameras it registered.
// A malformed value is reported on stderr and registers no camera.
#include "internal.h"

#include <ostrel_protocol/device_id.h>
#include <ostrel_standin/virtual_cameras.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef OSTREL_VIRTUAL_CAMERA_LIBRARY
#error "OSTREL_VIRTUAL_CAMERA_LIBRARY must name the virtual camera library's file"
#endif

namespace ostrel::standin::detail {

namespace {

struct Registry {
    std::mutex lock;
    bool acted = false;   // `value` holds the value last acted on
    std::string value;
    void* library = nullptr;
    OstrelVirtualCameraCreate create = nullptr;
    OstrelVirtualCameraDestroy destroy = nullptr;
    std::vector<std::pair<std::string, void*>> cameras;  // by serial, in the variable's order
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives static destruction, as the device table does
    return *registry;
}

void Complain(const std::string& what) {
    std::fprintf(stderr, "ostrel: %s: %s; no virtual camera registered\n", OSTREL_VIRTUAL_CAMERAS_VARIABLE,
                 what.c_str());
}

// The serials of `value`, or an empty list and the reason in *error.
std::vector<std::string> ParseSerials(std::string_view value, std::string* error) {
    std::vector<std::string> serials;
    if (value.empty()) return serials;
    size_t start = 0;
    while (true) {
        size_t end = value.find(',', start);
        std::string_view item = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (item.empty()) {
            *error = "empty serial in '" + std::string(value) + "'";
            return {};
        }
        if (!ostrel::protocol::IsCameraSerial(item)) {
            *error = "'" + std::string(item) + "' is not a serial (" + std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) +
                     " to " + std::to_string(ostrel::protocol::kMaxCameraSerialLength) +
                     " characters of A-Z and 0-9)";
            return {};
        }
        for (const std::string& s : serials)
            if (s == item) {
                *error = "serial " + s + " is listed twice";
                return {};
            }
        serials.emplace_back(item);
        if (end == std::string_view::npos) return serials;
        start = end + 1;
    }
}

// Loads the virtual camera library from the stand-in's own directory.
bool LoadLibrary(Registry& r, std::string* error) {
    if (r.library != nullptr) return true;
    Dl_info self{};
    std::string path = OSTREL_VIRTUAL_CAMERA_LIBRARY;
    if (dladdr(reinterpret_cast<void*>(&RegisterEnvironmentCameras), &self) != 0 && self.dli_fname != nullptr) {
        std::string file = self.dli_fname;
        size_t slash = file.rfind('/');
        if (slash != std::string::npos) path = file.substr(0, slash + 1) + path;
    }
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        *error = "cannot load the virtual camera library: " + std::string(why != nullptr ? why : path);
        return false;
    }
    auto create = reinterpret_cast<OstrelVirtualCameraCreate>(dlsym(library, OSTREL_VIRTUAL_CAMERA_CREATE));
    auto destroy = reinterpret_cast<OstrelVirtualCameraDestroy>(dlsym(library, OSTREL_VIRTUAL_CAMERA_DESTROY));
    if (create == nullptr || destroy == nullptr) {
        *error = path + " is not the virtual camera library (no " OSTREL_VIRTUAL_CAMERA_CREATE ")";
        dlclose(library);
        return false;
    }
    r.library = library;
    r.create = create;
    r.destroy = destroy;
    return true;
}

void RemoveAll(Registry& r) {
    for (auto& [serial, camera] : r.cameras) r.destroy(camera);
    r.cameras.clear();
}

}  // namespace

void LockRegistryForFork() { TheRegistry().lock.lock(); }
void UnlockRegistryAfterFork() { TheRegistry().lock.unlock(); }

void RegisterEnvironmentCameras() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    const char* raw = std::getenv(OSTREL_VIRTUAL_CAMERAS_VARIABLE);
    std::string value = raw != nullptr ? raw : "";
    if (r.acted && value == r.value) return;
    r.acted = true;
    r.value = value;

    std::string error;
    std::vector<std::string> serials = ParseSerials(value, &error);
    RemoveAll(r);
    if (!error.empty()) {
        Complain(error);
        return;
    }
    if (serials.empty()) return;
    if (!LoadLibrary(r, &error)) {
        Complain(error);
        return;
    }
    for (const std::string& serial : serials) {
        char message[256] = {};
        void* camera = r.create(serial.c_str(), message, sizeof message);
        if (camera == nullptr) {
            RemoveAll(r);
            Complain("serial " + serial + ": " + message);
            return;
        }
        r.cameras.emplace_back(serial, camera);
    }
}

}  // namespace ostrel::standin::detail
