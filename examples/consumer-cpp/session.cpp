// Two camera sessions in C++: usage `session SERIAL`.
//
// First on the C exports of the libraries it links: the camera is closed by
// its owner's destructor and the settable-values list by its own; clearing a
// file takes it out of the file table. Then through the installed C++ layer
// <ostrel/ostrel.hpp>, with the kit loaded at run time from the installed
// library directory. Exits 0 when all of that holds.
#include <ostrel/ostrel.h>
#include <ostrel/loader.hpp>
#include <ostrel/version.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void Check(const char* call, OSL_RESULT r) {
    if (r != OSL_S_OK) {
        char text[80];
        std::snprintf(text, sizeof text, "%s failed: 0x%08X", call, static_cast<unsigned>(r));
        throw std::runtime_error(text);
    }
}

class Camera {
public:
    explicit Camera(const std::string& key) {
        const OSL_RESULT r = osl_CamOpen(key.c_str(), &handle_);
        if (r == OSL_S_NO_CAMERA) throw std::runtime_error("no camera with key " + key);
        Check("osl_CamOpen", r);
    }
    ~Camera() { osl_CamClose(&handle_); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    CamHandle* handle() { return &handle_; }

private:
    CamHandle handle_{};
};

// The settable-values list, released with the kit's own function.
class Settings {
public:
    explicit Settings(Camera& camera) { Check("osl_GetCamCanSetInfo5", osl_GetCamCanSetInfo5(camera.handle(), &list_)); }
    ~Settings() { osl_FreeArrayMemory(&list_); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    const CanSetItem* begin() const { return list_.items; }
    const CanSetItem* end() const { return list_.items + list_.itemCount; }

private:
    CamCanSetInfo5 list_{};
};

std::vector<PictFileInfo2> Files(Camera& camera) {
    std::vector<PictFileInfo2> files(32);
    int32_t count = 0;
    uint8_t* raw = nullptr;
    uint32_t rawLength = 0;
    Check("osl_GetPictFileInfo2", osl_GetPictFileInfo2(camera.handle(), files.data(), static_cast<int32_t>(files.size()),
                                                      &count, &raw, &rawLength));
    files.resize(static_cast<size_t>(count) < files.size() ? static_cast<size_t>(count) : files.size());
    return files;
}

int Session(const std::string& key) {
    std::printf("ostrel %s\n", OSTREL_VERSION_STRING);
    Camera camera(key);

    CamDataGrp4 group{};
    Check("osl_GetCamDataGrp4", osl_GetCamDataGrp4(camera.handle(), &group));
    std::printf("data group 4: field mask 0x%04X\n", static_cast<unsigned>(group.fieldMask));

    size_t settings = 0, values = 0;
    {
        Settings list(camera);
        for (const CanSetItem& item : list) {
            ++settings;
            values += item.valueCount;
        }
    }
    std::printf("settings: %zu with %zu values\n", settings, values);

    const std::vector<PictFileInfo2> before = Files(camera);
    if (before.empty()) throw std::runtime_error("no files on the camera");
    const uint32_t victim = before.front().valueB;
    Check("osl_ClearImageDBSignle", osl_ClearImageDBSignle(camera.handle(), victim));
    const std::vector<PictFileInfo2> after = Files(camera);
    for (const PictFileInfo2& f : after)
        if (f.valueB == victim) throw std::runtime_error("the cleared file is still listed");
    std::printf("files: %zu, %zu after clearing file %u\n", before.size(), after.size(), victim);
    if (settings == 0 || after.size() + 1 != before.size()) throw std::runtime_error("unexpected counts");
    return 0;
}

// The same camera through the C++ layer, the kit loaded from its directory.
void LoadedSession(const std::string& key) {
    ostrel::Library kit(OSTREL_LIBRARY_DIR);
    ostrel::Camera camera = ostrel::Camera::Open(kit.api(), key);
    const ostrel::Settings settings = camera.GetSettings();
    const ostrel::ByteView frame = camera.GetViewFrame();
    if (settings.empty() || frame.size < 2 || frame.data[0] != 0xFF || frame.data[1] != 0xD8)
        throw std::runtime_error("the loaded kit gave no settings or no JPEG frame");
    std::printf("loaded from %s: %zu settings, a %zu-byte frame\n", OSTREL_LIBRARY_DIR, settings.size(), frame.size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: session SERIAL\n");
        return 2;
    }
    try {
        const int r = Session(argv[1]);
        LoadedSession(argv[1]);
        std::puts("session ok");
        return r;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session FAILED: %s\n", e.what());
        return 1;
    }
}
