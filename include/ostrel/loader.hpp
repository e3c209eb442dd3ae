// The kit's run-time loader for the C++ layer: the nine libraries, the result
// table (ostrel_results) and the camera listing (ostrel_devices, when it is
// there) loaded from a folder
// (dlopen or LoadLibrary), as an application that ships them beside itself
// does. Separate from <ostrel/ostrel.hpp> because it needs the
// platform's loader headers (<dlfcn.h> and <unistd.h>, or <windows.h>, which
// it includes with NOMINMAX and WIN32_LEAN_AND_MEAN).
//
//   ostrel::Library kit(ostrel::ProgramDirectory());
//   ostrel::Camera camera = ostrel::Camera::Open(kit.api(), key);
#pragma once

#include <ostrel/ostrel.hpp>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#define OSTREL_LOADER_DEFINED_NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#define OSTREL_LOADER_DEFINED_LEAN
#endif
#include <windows.h>
#ifdef OSTREL_LOADER_DEFINED_NOMINMAX
#undef NOMINMAX
#undef OSTREL_LOADER_DEFINED_NOMINMAX
#endif
#ifdef OSTREL_LOADER_DEFINED_LEAN
#undef WIN32_LEAN_AND_MEAN
#undef OSTREL_LOADER_DEFINED_LEAN
#endif
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace ostrel {

// The file name of kit library `name` on this platform: libNAME.so, NAME.dll.
inline std::string LibraryFileName(const std::string& name) {
#if defined(_WIN32)
    return name + ".dll";
#else
    return "lib" + name + ".so";
#endif
}

// The folder of the running program, without a trailing separator: where an
// application that ships the kit beside itself finds it.
inline std::string ProgramDirectory() {
    std::string path;
#if defined(_WIN32)
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n > 0 && n < MAX_PATH) path.assign(buffer, n);
    const std::size_t cut = path.find_last_of("\\/");
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) path.assign(buffer, static_cast<std::size_t>(n));
    const std::size_t cut = path.find_last_of('/');
#endif
    if (cut == std::string::npos) return ".";
    return path.substr(0, cut == 0 ? 1 : cut);
}

// The nine libraries and the result table loaded at run time from one folder. The libraries stay
// loaded while the Library or anything made with its api() (a Camera, a
// Settings list) lives: a camera opened with the api() of a temporary
// Library keeps the kit it calls.
class Library {
public:
    // Loads the kit from `directory`. Throws std::runtime_error naming the
    // library or export that is missing and the folder; nothing stays
    // loaded then.
    explicit Library(const std::string& directory) : Library(std::vector<std::string>{directory}) {}
    Library(const std::string& directory, std::string* error) : Library(std::vector<std::string>{directory}, error) {}
    // Loads the kit from the first of `directories` that holds the command
    // library (an installed program looks beside itself, then in the
    // library folder): a library missing there is reported with that folder.
    explicit Library(const std::vector<std::string>& directories) {
        std::string error;
        if (!Load(directories, &error)) throw std::runtime_error(error);
    }
    Library(const std::vector<std::string>& directories, std::string* error) {
        std::string ignored;
        Load(directories, error != nullptr ? error : &ignored);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return loaded_; }
    // The kit's functions; those of a Library that failed to load answer
    // every call with Errc::not_loaded.
    const Api& api() const { return api_; }
    // The folder the kit was loaded from (empty when it was not).
    const std::string& directory() const { return directory_; }
    // Whether the folder also held the camera listing (ostrel_devices).
    bool has_listing() const { return listing_; }
    // Why a kit that loaded has no listing (its api() answers ListCameras
    // with Errc::not_loaded): the listing library missing from the folder,
    // or without its exports. Empty when the listing is there, or when the
    // kit did not load (the constructor's error says why).
    const std::string& listing_error() const { return listing_error_; }
    // Whether the folder also held the standard operations (ostrel_ptp),
    // and why not when it did not (as listing_error()).
    bool has_ptp() const { return ptp_; }
    const std::string& ptp_error() const { return ptpError_; }

private:
    // The loaded modules, closed in reverse order when the last Api copy goes.
    struct Modules {
        static constexpr int kMost = 12;
        void* handles[kMost] = {};
        int count = 0;
        Modules() = default;
        Modules(const Modules&) = delete;
        Modules& operator=(const Modules&) = delete;
        ~Modules() {
            for (int i = count; i > 0; --i) Close(handles[i - 1]);
        }
    };
    struct Entry {
        const char* library;
        const char* symbol;
        void** slot;
    };

    bool Load(const std::vector<std::string>& directories, std::string* error) {
        const std::string command = LibraryFileName("OSTREL_cmd");
        std::string searched;
        for (const std::string& directory : directories) {
            if (Exists(Path(directory, command))) return LoadFrom(directory, error);
            searched += (searched.empty() ? "" : " or ") + directory;
        }
        // No folder holds the command library: the system's loader says why
        // for the first one.
        std::string why = "no folder to search";
        if (!directories.empty()) {
            void* module = Open(Path(directories.front(), command));
            if (module != nullptr) Close(module);
            why = module != nullptr ? "no such file" : LastError();
        }
        *error = "cannot load library " + command + " from " + searched + ": " + why;
        return false;
    }

    bool LoadFrom(const std::string& directory, std::string* error) {
        Api api;
        const Entry entries[] = {
            {"OSTREL_cmd", "osl_CamOpen", Slot(api.CamOpen)},
            {"OSTREL_cmd", "osl_CamClose", Slot(api.CamClose)},
            {"OSTREL_cmd", "osl_GetLastCommandData", Slot(api.GetLastCommandData)},
            {"OSTREL_cmd", "osl_FreeArrayMemory", Slot(api.FreeArrayMemory)},
            {"OSTREL_GetCamDataGrp5", "osl_GetCamDataGrp5", Slot(api.GetCamDataGrp5)},
            {"OSTREL_GetCamDataGrp4", "osl_GetCamDataGrp4", Slot(api.GetCamDataGrp4)},
            {"OSTREL_GetCamStatus2", "osl_GetCamStatus2", Slot(api.GetCamStatus2)},
            {"OSTREL_GetCamCanSetInfo5", "osl_GetCamCanSetInfo5", Slot(api.GetCamCanSetInfo5)},
            {"OSTREL_GetPictFileInfo2", "osl_GetPictFileInfo2", Slot(api.GetPictFileInfo2)},
            {"OSTREL_GetCamViewFrame", "osl_GetCamViewFrame", Slot(api.GetCamViewFrame)},
            {"OSTREL_GetPartialMovieFile", "osl_GetPartialMovieFile", Slot(api.GetPartialMovieFile)},
            {"OSTREL_ClearImageDBSingle", "osl_ClearImageDBSignle", Slot(api.ClearImageDBSignle)},
        };
        auto modules = std::make_shared<Modules>();
        const char* current = nullptr;
        void* module = nullptr;
        for (const Entry& e : entries) {
            if (current == nullptr || std::strcmp(current, e.library) != 0) {
                current = e.library;
                module = Open(Path(directory, LibraryFileName(e.library)));
                if (module == nullptr) {
                    *error = "cannot load library " + LibraryFileName(e.library) + " from " + directory + ": " +
                             LastError();
                    return false;
                }
                modules->handles[modules->count++] = module;
            }
            void* found = Find(module, e.symbol);
            if (found == nullptr) {
                *error = "library " + LibraryFileName(e.library) + " has no export " + e.symbol + " (in " + directory +
                         ")";
                return false;
            }
            *e.slot = found;
        }
        // The result table names the codes of the kit's calls: a kit folder
        // without it does not load. The first table loaded in the process
        // stays loaded for good (error codes outlive their Library); a later
        // one closes with its Library.
        const std::string results = LibraryFileName("ostrel_results");
        void* table = Open(Path(directory, results));
        if (table == nullptr) {
            *error = "cannot load library " + results + " from " + directory + ": " + LastError();
            return false;
        }
        auto functions = std::make_unique<ResultTable>();
        const char* missing = nullptr;
        const Entry tableEntries[] = {
            {"ostrel_results", "ostrel_result_name", Slot(functions->Name)},
            {"ostrel_results", "ostrel_result_message", Slot(functions->Message)},
            {"ostrel_results", "ostrel_ptp_response_name", Slot(functions->PtpResponseName)},
            {"ostrel_results", "ostrel_result_text", Slot(functions->Text)},
            {"ostrel_results", "ostrel_result_list", Slot(functions->List)},
        };
        for (const Entry& e : tableEntries) {
            void* found = Find(table, e.symbol);
            if (found == nullptr) {
                missing = e.symbol;
                break;
            }
            *e.slot = found;
        }
        if (missing != nullptr) {
            Close(table);
            *error = "library " + results + " has no export " + missing + " (in " + directory + ")";
            return false;
        }
        if (UseResultTable(functions.get()))
            functions.release();  // kept with its library for the life of the process
        else
            modules->handles[modules->count++] = table;

        // The camera listing is a library of its own: a kit folder without it
        // loads, and its Api answers a listing with Errc::not_loaded.
        const std::string devices = LibraryFileName("ostrel_devices");
        if (void* listing = Open(Path(directory, devices))) {
            void* list = Find(listing, "ostrel_list_cameras");
            void* held = Find(listing, "ostrel_key_held");
            void* walk = Find(listing, "ostrel_walk_devices");
            if (list != nullptr && held != nullptr && walk != nullptr) {
                *Slot(api.ListCameras) = list;
                *Slot(api.KeyHeld) = held;
                *Slot(api.WalkDevices) = walk;
                modules->handles[modules->count++] = listing;
                listing_ = true;
            } else {
                listing_error_ = "library " + devices + " has no export " +
                                 (list == nullptr ? "ostrel_list_cameras"
                                  : held == nullptr ? "ostrel_key_held"
                                                    : "ostrel_walk_devices") +
                                 " (in " + directory + ")";
                Close(listing);
            }
        } else {
            listing_error_ = "cannot load library " + devices + " from " + directory + ": " + LastError();
        }
        // The standard operations too, when the folder has them.
        const std::string ptp = LibraryFileName("ostrel_ptp");
        if (void* standard = Open(Path(directory, ptp))) {
            const Entry ptpEntries[] = {
                {"ostrel_ptp", "osl_PtpOpen", Slot(api.PtpOpen)},
                {"ostrel_ptp", "osl_PtpClose", Slot(api.PtpClose)},
                {"ostrel_ptp", "osl_PtpGetDeviceInfo", Slot(api.PtpGetDeviceInfo)},
                {"ostrel_ptp", "osl_PtpGetStorageIDs", Slot(api.PtpGetStorageIDs)},
                {"ostrel_ptp", "osl_PtpGetStorageInfo", Slot(api.PtpGetStorageInfo)},
                {"ostrel_ptp", "osl_PtpGetObjectHandles", Slot(api.PtpGetObjectHandles)},
                {"ostrel_ptp", "osl_PtpGetObjectInfo", Slot(api.PtpGetObjectInfo)},
                {"ostrel_ptp", "osl_PtpGetPartialObject", Slot(api.PtpGetPartialObject)},
                {"ostrel_ptp", "osl_PtpGetObject", Slot(api.PtpGetObject)},
                {"ostrel_ptp", "osl_PtpGetThumb", Slot(api.PtpGetThumb)},
                {"ostrel_ptp", "osl_PtpInitiateCapture", Slot(api.PtpInitiateCapture)},
                {"ostrel_ptp", "osl_PtpGetDevicePropDesc", Slot(api.PtpGetDevicePropDesc)},
                {"ostrel_ptp", "osl_PtpGetDevicePropValue", Slot(api.PtpGetDevicePropValue)},
                {"ostrel_ptp", "osl_PtpSetDevicePropValue", Slot(api.PtpSetDevicePropValue)},
                {"ostrel_ptp", "osl_PtpWaitEvent", Slot(api.PtpWaitEvent)},
            };
            void* found[sizeof ptpEntries / sizeof ptpEntries[0]] = {};
            const char* absent = nullptr;
            for (size_t i = 0; i < sizeof ptpEntries / sizeof ptpEntries[0] && absent == nullptr; ++i)
                if ((found[i] = Find(standard, ptpEntries[i].symbol)) == nullptr) absent = ptpEntries[i].symbol;
            if (absent == nullptr) {
                for (size_t i = 0; i < sizeof ptpEntries / sizeof ptpEntries[0]; ++i) *ptpEntries[i].slot = found[i];
                modules->handles[modules->count++] = standard;
                ptp_ = true;
            } else {
                ptpError_ = "library " + ptp + " has no export " + absent + " (in " + directory + ")";
                Close(standard);
            }
        } else {
            ptpError_ = "cannot load library " + ptp + " from " + directory + ": " + LastError();
        }
        api.lifetime = std::move(modules);
        api_ = std::move(api);
        directory_ = directory;
        loaded_ = true;
        return true;
    }

    static std::string Path(const std::string& directory, const std::string& file) {
#if defined(_WIN32)
        return directory + '\\' + file;
#else
        return directory + '/' + file;
#endif
    }
    static bool Exists(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return false;
        std::fclose(f);
        return true;
    }
    template <typename F>
    static void** Slot(F& f) {
        return reinterpret_cast<void**>(&f);
    }

#if defined(_WIN32)
    static void* Open(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }
    static void* Find(void* module, const char* symbol) {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), symbol));
    }
    static void Close(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }
    static std::string LastError() { return "error " + std::to_string(GetLastError()); }
#else
    static void* Open(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
    static void* Find(void* module, const char* symbol) {
        dlerror();
        return dlsym(module, symbol);
    }
    static void Close(void* module) { dlclose(module); }
    static std::string LastError() {
        const char* e = dlerror();
        return e != nullptr ? e : "unknown error";
    }
#endif

    Api api_;
    std::string directory_;
    bool loaded_ = false;
    bool listing_ = false;
    std::string listing_error_;
    bool ptp_ = false;
    std::string ptpError_;
};

}  // namespace ostrel
