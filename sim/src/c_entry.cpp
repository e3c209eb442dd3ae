// The C entry points of libostrel_virtual_camera.so, which the stand-in
// loads to serve the cameras that OSTREL_VIRTUAL_CAMERAS lists.
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_standin/virtual_cameras.h>

#include <cstdio>
#include <exception>
#include <new>

extern "C" __attribute__((visibility("default"))) void* ostrel_virtual_camera_create(const char* serial, char* message,
                                                                                    size_t messageSize) {
    auto fail = [&](const char* reason) -> void* {
        if (message != nullptr && messageSize > 0) std::snprintf(message, messageSize, "%s", reason);
        return nullptr;
    };
    if (serial == nullptr) return fail("no serial");
    try {
        ostrel::sim::Config config;
        config.serial = serial;
        return new ostrel::sim::VirtualCamera(std::move(config));
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown error");
    }
}

extern "C" __attribute__((visibility("default"))) void ostrel_virtual_camera_destroy(void* camera) {
    delete static_cast<ostrel::sim::VirtualCamera*>(camera);
}

// Both functions have the types the stand-in calls them through.
namespace {
[[maybe_unused]] constexpr OstrelVirtualCameraCreate kCreate = &ostrel_virtual_camera_create;
[[maybe_unused]] constexpr OstrelVirtualCameraDestroy kDestroy = &ostrel_virtual_camera_destroy;
}  // namespace
