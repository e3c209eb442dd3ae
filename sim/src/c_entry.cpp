// The C entry points of libostrel_virtual_camera.so, which the stand-in
// loads to serve the cameras that OSTREL_VIRTUAL_CAMERAS lists.
//
// Each camera created here also takes its faults from
// OSTREL_VIRTUAL_CAMERA_FAULTS=[SERIAL:]OP:FAULT[,...]: an entry with a
// serial applies to that camera only, one without to every camera; each makes
// every command OP misbehave (MisbehaveAlways). A malformed entry fails the
// creation with a message, so a test never runs against a camera without the
// fault it asked for. Its card is the default one changed by
// OSTREL_VIRTUAL_CAMERA_FILES=[SERIAL:]HANDLE:TYPE:SIZE[:SERVED][,...]
// (ostrel::sim::ApplyFileSettings), entries with a serial for that camera only.
// It takes pictures by itself at the period of
// OSTREL_VIRTUAL_CAMERA_SHUTTER=[SERIAL:]MILLISECONDS[,...], and keeps its
// state in the folder StateFolderFromEnvironment names; a state that could
// not be used is reported on stderr and a fresh one used.
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_standin/virtual_cameras.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kFaultsVariable = "OSTREL_VIRTUAL_CAMERA_FAULTS";
constexpr const char* kFilesVariable = "OSTREL_VIRTUAL_CAMERA_FILES";
constexpr const char* kShutterVariable = "OSTREL_VIRTUAL_CAMERA_SHUTTER";

// The shutter period of `serial` from OSTREL_VIRTUAL_CAMERA_SHUTTER=
// [SERIAL:]MILLISECONDS[,...]: the entry with its serial, else one with
// none; 0 for none. Throws std::invalid_argument for a malformed entry.
uint32_t ShutterFor(std::string_view text, const std::string& serial) {
    uint32_t general = 0, mine = 0;
    bool haveMine = false;
    for (std::string_view entry : text.empty() ? std::vector<std::string_view>() : ostrel::sim::Split(text, ',')) {
        const std::vector<std::string_view> parts = ostrel::sim::Split(entry, ':');
        const std::string_view digits = parts.back();
        uint64_t ms = 0;
        bool ok = parts.size() <= 2 && !digits.empty() && digits.size() <= 8 && !(parts.size() == 2 && parts[0].empty());
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            ms = ms * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok || ms < 10 || ms > 86400000)
            throw std::invalid_argument(std::string(kShutterVariable) + ": '" + std::string(entry) +
                                        "' is not [SERIAL:]MILLISECONDS (10 to 86400000)");
        if (parts.size() == 1) {
            general = static_cast<uint32_t>(ms);
        } else if (parts[0] == serial) {
            mine = static_cast<uint32_t>(ms);
            haveMine = true;
        }
    }
    return haveMine ? mine : general;
}

// The entries of `files` for `serial`, without their serial: those that
// start with a handle (digits) and those that start with this serial.
std::string FilesFor(std::string_view files, const std::string& serial) {
    std::string mine;
    for (std::string_view entry : files.empty() ? std::vector<std::string_view>() : ostrel::sim::Split(files, ',')) {
        const std::string_view first = entry.substr(0, entry.find(':'));
        if (!first.empty() && first.find_first_not_of("0123456789") != std::string_view::npos) {
            if (first != serial) continue;
            entry.remove_prefix(std::min(entry.size(), first.size() + 1));
        }
        mine += (mine.empty() ? "" : ",") + std::string(entry);
    }
    return mine;
}

// Applies the entries of `faults` that concern `serial`; throws
// std::invalid_argument naming the first malformed entry.
void ApplyFaults(std::string_view faults, const std::string& serial, ostrel::sim::VirtualCamera& camera) {
    while (!faults.empty()) {
        const size_t comma = faults.find(',');
        const std::string_view entry = faults.substr(0, comma);
        faults = comma == std::string_view::npos ? std::string_view() : faults.substr(comma + 1);
        // OP:FAULT or SERIAL:OP:FAULT.
        const std::vector<std::string_view> parts = ostrel::sim::Split(entry, ':');
        const bool forOne = parts.size() == 3;
        const auto op = parts.size() >= 2 && parts.size() <= 3 ? ostrel::sim::ParseOp(parts[parts.size() - 2])
                                                               : std::nullopt;
        const auto fault = op ? ostrel::sim::ParseMisbehaviour(parts.back()) : std::nullopt;
        if (!fault || (forOne && parts[0].empty())) {
            std::string ops;
            for (const ostrel::sim::Op o : ostrel::sim::SupportedOps()) ops += std::string(ops.empty() ? "" : " ") + ostrel::sim::OpName(o);
            throw std::invalid_argument(std::string(kFaultsVariable) + ": '" + std::string(entry) +
                                        "' is not [SERIAL:]OP:FAULT (OP: " + ops +
                                        "; FAULT: response[=CODE] checksum short long extra hang flood escape[=HRESULT])");
        }
        if (!forOne || parts[0] == serial) camera.MisbehaveAlways(*op, *fault);
    }
}

}  // namespace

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
        if (const char* files = std::getenv(kFilesVariable)) {
            try {
                ostrel::sim::ApplyFileSettings(FilesFor(files, serial), config.files);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument(std::string(kFilesVariable) + ": " + e.what());
            }
        }
        if (const char* shutter = std::getenv(kShutterVariable)) config.shutterPeriodMs = ShutterFor(shutter, serial);
        std::string problem;
        config.stateFolder = ostrel::sim::StateFolderFromEnvironment(&problem);
        if (!problem.empty()) std::fprintf(stderr, "ostrel virtual camera %s: %s\n", serial, problem.c_str());
        auto* camera = new ostrel::sim::VirtualCamera(std::move(config));
        if (const std::string p = camera->stateProblem(); !p.empty())
            std::fprintf(stderr, "ostrel virtual camera %s: %s\n", serial, p.c_str());
        try {
            const char* faults = std::getenv(kFaultsVariable);
            if (faults != nullptr) ApplyFaults(faults, serial, *camera);
        } catch (...) {
            delete camera;
            throw;
        }
        return camera;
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
