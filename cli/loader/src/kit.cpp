#include <ostrel_cli/kit.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstring>

namespace ostrel::cli {

namespace {

struct Export {
    const char* symbol;
    void** slot;
};

struct Library {
    const char* name;
    int exports;  // how many of the table's entries, in order, it provides
};

constexpr Library kLibraryTable[] = {
    {"OSTREL_cmd", 4},
    {"OSTREL_GetCamDataGrp5", 1},
    {"OSTREL_GetCamDataGrp4", 1},
    {"OSTREL_GetCamStatus2", 1},
    {"OSTREL_GetCamCanSetInfo5", 1},
    {"OSTREL_GetPictFileInfo2", 1},
    {"OSTREL_GetCamViewFrame", 1},
    {"OSTREL_GetPartialMovieFile", 1},
    {"OSTREL_ClearImageDBSingle", 1},
};

std::string LastLoadError() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
#endif
}

void* OpenLibrary(const std::string& path) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* FindSymbol(void* module, const char* symbol) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), symbol));
#else
    dlerror();
    return dlsym(module, symbol);
#endif
}

void CloseLibrary(void* module) {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

template <typename F>
void** Slot(F& f) {
    return reinterpret_cast<void**>(&f);
}

}  // namespace

std::string LibraryFileName(const std::string& name) {
#if defined(_WIN32)
    return name + ".dll";
#else
    return "lib" + name + ".so";
#endif
}

std::string ProgramDirectory() {
    std::string path;
#if defined(_WIN32)
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n > 0 && n < MAX_PATH) path.assign(buffer, n);
    const size_t cut = path.find_last_of("\\/");
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) path.assign(buffer, static_cast<size_t>(n));
    const size_t cut = path.find_last_of('/');
#endif
    if (cut == std::string::npos) return ".";
    return path.substr(0, cut == 0 ? 1 : cut);
}

KitLoader::~KitLoader() { Unload(); }

void KitLoader::Unload() {
    for (void*& m : modules_) {
        if (m != nullptr) CloseLibrary(m);
        m = nullptr;
    }
    kit_ = Kit{};
}

bool KitLoader::Load(const std::string& directory, std::string* error) {
    Unload();
    const Export exports[] = {
        {"osl_CamOpen", Slot(kit_.CamOpen)},
        {"osl_CamClose", Slot(kit_.CamClose)},
        {"osl_GetLastCommandData", Slot(kit_.GetLastCommandData)},
        {"osl_FreeArrayMemory", Slot(kit_.FreeArrayMemory)},
        {"osl_GetCamDataGrp5", Slot(kit_.GetCamDataGrp5)},
        {"osl_GetCamDataGrp4", Slot(kit_.GetCamDataGrp4)},
        {"osl_GetCamStatus2", Slot(kit_.GetCamStatus2)},
        {"osl_GetCamCanSetInfo5", Slot(kit_.GetCamCanSetInfo5)},
        {"osl_GetPictFileInfo2", Slot(kit_.GetPictFileInfo2)},
        {"osl_GetCamViewFrame", Slot(kit_.GetCamViewFrame)},
        {"osl_GetPartialMovieFile", Slot(kit_.GetPartialMovieFile)},
        {"osl_ClearImageDBSignle", Slot(kit_.ClearImageDBSignle)},
    };
#if defined(_WIN32)
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    int next = 0;
    for (int i = 0; i < kLibraries; ++i) {
        const std::string file = LibraryFileName(kLibraryTable[i].name);
        const std::string path = directory + separator + file;
        modules_[i] = OpenLibrary(path);
        if (modules_[i] == nullptr) {
            if (error != nullptr) *error = "cannot load library " + file + " from " + directory + ": " + LastLoadError();
            Unload();
            return false;
        }
        for (int k = 0; k < kLibraryTable[i].exports; ++k, ++next) {
            void* f = FindSymbol(modules_[i], exports[next].symbol);
            if (f == nullptr) {
                if (error != nullptr)
                    *error = std::string("library ") + file + " has no export " + exports[next].symbol;
                Unload();
                return false;
            }
            std::memcpy(exports[next].slot, &f, sizeof f);
        }
    }
    return true;
}

}  // namespace ostrel::cli
