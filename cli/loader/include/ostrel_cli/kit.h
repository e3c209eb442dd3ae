// Loads the nine libraries of the kit at run time, as an application does,
// and resolves their exports by name.
#pragma once

#include <ostrel/ostrel.h>

#include <string>

namespace ostrel::cli {

// The exports of the kit, one pointer each.
struct Kit {
    decltype(&osl_CamOpen) CamOpen = nullptr;
    decltype(&osl_CamClose) CamClose = nullptr;
    decltype(&osl_GetLastCommandData) GetLastCommandData = nullptr;
    decltype(&osl_FreeArrayMemory) FreeArrayMemory = nullptr;
    decltype(&osl_GetCamDataGrp5) GetCamDataGrp5 = nullptr;
    decltype(&osl_GetCamDataGrp4) GetCamDataGrp4 = nullptr;
    decltype(&osl_GetCamStatus2) GetCamStatus2 = nullptr;
    decltype(&osl_GetCamCanSetInfo5) GetCamCanSetInfo5 = nullptr;
    decltype(&osl_GetPictFileInfo2) GetPictFileInfo2 = nullptr;
    decltype(&osl_GetCamViewFrame) GetCamViewFrame = nullptr;
    decltype(&osl_GetPartialMovieFile) GetPartialMovieFile = nullptr;
    decltype(&osl_ClearImageDBSignle) ClearImageDBSignle = nullptr;
};

// The file name of kit library `name` on this platform: libNAME.so, NAME.dll.
std::string LibraryFileName(const std::string& name);

// The directory of the running program, without a trailing separator.
std::string ProgramDirectory();

class KitLoader {
public:
    KitLoader() = default;
    ~KitLoader();  // unloads what was loaded
    KitLoader(const KitLoader&) = delete;
    KitLoader& operator=(const KitLoader&) = delete;

    // Loads every library from `directory` and resolves every export. On
    // failure returns false with a message naming the library or export
    // that is missing, and keeps nothing loaded.
    bool Load(const std::string& directory, std::string* error);

    const Kit& kit() const { return kit_; }

private:
    void Unload();

    static constexpr int kLibraries = 9;
    void* modules_[kLibraries] = {};
    Kit kit_;
};

}  // namespace ostrel::cli
