// C++ layer over the kit's C exports (C++17, header only).
//
//   ostrel::Library kit("/opt/ostrel/lib");          // or ostrel::LinkedApi()
//   ostrel::Camera camera = ostrel::Camera::Open(kit.api(), "OSTRELSIM0000001");
//   ostrel::Settings settings = camera.GetSettings(); // released by its destructor
//   ostrel::ByteView frame = camera.GetViewFrame();   // valid until the next large-pair command
//
// Every failure is an ostrel::Error (a std::system_error in the "ostrel"
// category); each method also has a form that takes a std::error_code& and
// does not throw. Nothing here keeps state beyond the Camera and Settings
// objects; the layer calls only the nine libraries' exports.
#pragma once

#include <ostrel/ostrel.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace ostrel {

// ------------------------------------------------------------ result codes

// Name and meaning of a result code.
struct ResultInfo {
    const char* name;     // "E_NOINTERFACE"; "CAMERA" for a camera's own code
    const char* meaning;  // one sentence
};

// Standard names of the PTP response codes 0x2001 to 0x2020; null for others.
inline const char* ResponseCodeName(uint16_t code) {
    static const char* const kNames[] = {
        "OK", "General Error", "Session Not Open", "Invalid TransactionID", "Operation Not Supported",
        "Parameter Not Supported", "Incomplete Transfer", "Invalid StorageID", "Invalid ObjectHandle",
        "DeviceProp Not Supported", "Invalid ObjectFormatCode", "Store Full", "Object WriteProtected",
        "Store Read-Only", "Access Denied", "No Thumbnail Present", "SelfTest Failed", "Partial Deletion",
        "Store Not Available", "Selection By Format Unsupported", "No Valid ObjectInfo", "Invalid Code Format",
        "Unknown Vendor Code", "Capture Already Terminated", "Device Busy", "Invalid ParentObject",
        "Invalid DeviceProp Format", "Invalid DeviceProp Value", "Invalid Parameter", "Session Already Open",
        "Transaction Cancelled", "Destination Unsupported"};
    if (code < OSL_PTP_RESPONSE_OK || code >= OSL_PTP_RESPONSE_OK + sizeof kNames / sizeof kNames[0]) return nullptr;
    return kNames[code - OSL_PTP_RESPONSE_OK];
}

inline ResultInfo DescribeResult(OSL_RESULT result) {
    struct Known {
        uint32_t value;
        ResultInfo info;
    };
    // The kit's own codes by their names in the C header; the platform's as values.
    constexpr auto Code = [](OSL_RESULT r) { return static_cast<uint32_t>(r); };
    static const Known kKnown[] = {
        {Code(OSL_S_OK), {"S_OK", "success"}},
        {Code(OSL_S_NO_CAMERA), {"S_NO_CAMERA", "no camera that the device key selects could be opened"}},
        {Code(OSL_E_INVALIDARG),
         {"E_INVALIDARG",
          "an argument is invalid: a null pointer or a zero value, a device key shorter than 16 characters, "
          "or a device key that is already open"}},
        {Code(OSL_E_POINTER), {"E_POINTER", "a required output pointer is null"}},
        {Code(OSL_E_NOINTERFACE), {"E_NOINTERFACE", "the camera handle is not open"}},
        {Code(OSL_E_OUTOFMEMORY),
         {"E_OUTOFMEMORY",
          "out of memory or out of room: the handle is already open, a buffer is too small for the answer, "
          "or the camera sent an empty settings list"}},
        {Code(OSL_E_FAIL), {"E_FAIL", "the camera handle has no command buffers (they could not be allocated at open)"}},
        {Code(OSL_E_PENDING), {"E_PENDING", "no command has reached the camera since the handle was opened"}},
        {Code(OSL_E_INVALID_DATA),
         {"E_INVALID_DATA",
          "the camera's answer does not fit its own layout or the buffer it arrived in (a wrong length or offset)"}},
        {Code(OSL_E_CHECKSUM), {"E_CHECKSUM", "the camera's answer failed its checksum (or the camera answered 0xA081)"}},
        {0x80004001u, {"E_NOTIMPL", "the platform does not implement the call"}},
        {0x80070002u,
         {"ERROR_FILE_NOT_FOUND",
          "a component of the platform was not found (is the image acquisition service installed?)"}},
        {0x80070005u, {"E_ACCESSDENIED", "access to the device was denied"}},
        {0x8007001Fu, {"ERROR_GEN_FAILURE", "the device attached to the system is not functioning"}},
        {0x80070015u, {"ERROR_NOT_READY", "the device is not ready"}},
        {0x8007048Fu, {"ERROR_DEVICE_NOT_CONNECTED", "the camera is no longer connected"}},
        {0x800700AAu, {"ERROR_BUSY", "the camera is in use by another program"}},
        {0x800705B4u, {"ERROR_TIMEOUT", "the camera did not answer in time"}},
        {0x8007045Du, {"ERROR_IO_DEVICE", "the camera stalled a transfer (the stall was cleared; the handle is usable)"}},
        {0x8007007Au, {"ERROR_INSUFFICIENT_BUFFER", "the device's answer does not fit the response buffer"}},
        {0x800401F0u, {"CO_E_NOTINITIALIZED", "COM is not initialised on this thread"}},
        {0x80010106u, {"RPC_E_CHANGED_MODE", "COM is already initialised on this thread in another apartment mode"}},
        {0x80040154u, {"REGDB_E_CLASSNOTREG", "the image acquisition service is not available"}},
        {0x8000FFFFu, {"E_UNEXPECTED", "unexpected failure of the platform"}},
    };
    const auto value = static_cast<uint32_t>(result);
    for (const Known& k : kKnown)
        if (k.value == value) return k.info;
    if (OSL_IS_CAMERA_CODE(result) && (value & 0x0FFF0000u) == 0)
        return {"CAMERA", "the camera refused the operation with its own response code"};
    if (result > 0) return {"S_POSITIVE", "the escape call returned a positive code, so the camera's answer was not used"};
    return {"PLATFORM_ERROR", "the platform's call failed with this code"};
}

// "E_NOINTERFACE (0x80004002): the camera handle is not open", or for a
// camera's code "CAMERA 0x2019 (Device Busy) (0xA0002019): ...".
inline std::string ResultMessage(OSL_RESULT result) {
    const ResultInfo info = DescribeResult(result);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(result));
    std::string name = info.name;
    std::string meaning = info.meaning;
    if (name == "CAMERA") {
        const auto code = static_cast<uint16_t>(static_cast<uint32_t>(result) & 0xFFFFu);
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
        const char* ptp = ResponseCodeName(code);
        name = std::string("CAMERA ") + text + (ptp != nullptr ? std::string(" (") + ptp + ")" : std::string());
        meaning = std::string("the camera refused the operation with PTP response code ") + text +
                  (ptp != nullptr ? std::string(", ") + ptp : std::string());
    }
    return name + " (" + hex + "): " + meaning;
}

namespace detail {
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "ostrel"; }
    std::string message(int code) const override { return ResultMessage(static_cast<OSL_RESULT>(code)); }
};
}  // namespace detail

// The "ostrel" error category: its values are the kit's 32-bit result codes.
inline const std::error_category& Category() {
    static const detail::Category category;
    return category;
}

inline std::error_code MakeErrorCode(OSL_RESULT result) { return {static_cast<int>(result), Category()}; }

// A failed call: the result code, its name and meaning, and what was called.
class Error : public std::system_error {
public:
    Error(OSL_RESULT result, const std::string& what) : std::system_error(MakeErrorCode(result), what) {}
    OSL_RESULT result() const noexcept { return static_cast<OSL_RESULT>(code().value()); }
    const char* name() const noexcept { return DescribeResult(result()).name; }
};

namespace detail {
// Success for the layer: 0, and for open 0 alone (its 1 means "no camera").
inline bool Failed(OSL_RESULT r) { return r != OSL_S_OK; }
inline void Throw(const std::error_code& ec, const char* call) {
    if (ec) throw Error(static_cast<OSL_RESULT>(ec.value()), call);
}
}  // namespace detail

// ------------------------------------------------------- reaching the kit

// The kit's exports, one pointer each.
struct Api {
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

// The exports of the libraries this program links (ostrel::ostrel, or the
// nine ostrel:: targets). Using it makes the program depend on all nine.
inline const Api& LinkedApi() {
    static const Api api{osl_CamOpen,           osl_CamClose,          osl_GetLastCommandData, osl_FreeArrayMemory,
                         osl_GetCamDataGrp5,    osl_GetCamDataGrp4,    osl_GetCamStatus2,      osl_GetCamCanSetInfo5,
                         osl_GetPictFileInfo2,  osl_GetCamViewFrame,   osl_GetPartialMovieFile, osl_ClearImageDBSignle};
    return api;
}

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

// The nine libraries loaded at run time from one folder (dlopen or
// LoadLibrary), as an application that ships them beside itself does.
// Unloads them when destroyed: objects made with its api() must be gone by then.
class Library {
public:
    // Throws std::runtime_error naming the library or export that is missing;
    // nothing stays loaded then.
    explicit Library(const std::string& directory) {
        std::string error;
        if (!Load(directory, &error)) throw std::runtime_error(error);
    }
    Library(const std::string& directory, std::string* error) { Load(directory, error); }
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return api_.CamOpen != nullptr; }
    const Api& api() const { return api_; }

private:
    struct Entry {
        const char* library;
        const char* symbol;
        void** slot;
    };

    bool Load(const std::string& directory, std::string* error) {
        const Entry entries[] = {
            {"OSTREL_cmd", "osl_CamOpen", Slot(api_.CamOpen)},
            {"OSTREL_cmd", "osl_CamClose", Slot(api_.CamClose)},
            {"OSTREL_cmd", "osl_GetLastCommandData", Slot(api_.GetLastCommandData)},
            {"OSTREL_cmd", "osl_FreeArrayMemory", Slot(api_.FreeArrayMemory)},
            {"OSTREL_GetCamDataGrp5", "osl_GetCamDataGrp5", Slot(api_.GetCamDataGrp5)},
            {"OSTREL_GetCamDataGrp4", "osl_GetCamDataGrp4", Slot(api_.GetCamDataGrp4)},
            {"OSTREL_GetCamStatus2", "osl_GetCamStatus2", Slot(api_.GetCamStatus2)},
            {"OSTREL_GetCamCanSetInfo5", "osl_GetCamCanSetInfo5", Slot(api_.GetCamCanSetInfo5)},
            {"OSTREL_GetPictFileInfo2", "osl_GetPictFileInfo2", Slot(api_.GetPictFileInfo2)},
            {"OSTREL_GetCamViewFrame", "osl_GetCamViewFrame", Slot(api_.GetCamViewFrame)},
            {"OSTREL_GetPartialMovieFile", "osl_GetPartialMovieFile", Slot(api_.GetPartialMovieFile)},
            {"OSTREL_ClearImageDBSingle", "osl_ClearImageDBSignle", Slot(api_.ClearImageDBSignle)},
        };
        const char* current = nullptr;
        void* module = nullptr;
        for (const Entry& e : entries) {
            if (current == nullptr || std::strcmp(current, e.library) != 0) {
                current = e.library;
#if defined(_WIN32)
                const std::string path = directory + '\\' + LibraryFileName(e.library);
#else
                const std::string path = directory + '/' + LibraryFileName(e.library);
#endif
                module = Open(path);
                if (module == nullptr) {
                    if (error != nullptr)
                        *error = "cannot load library " + LibraryFileName(e.library) + " from " + directory + ": " +
                                 LastError();
                    Unload();
                    return false;
                }
                modules_[count_++] = module;
            }
            *e.slot = Find(module, e.symbol);
            if (*e.slot == nullptr) {
                if (error != nullptr)
                    *error = "library " + LibraryFileName(e.library) + " has no export " + e.symbol;
                Unload();
                return false;
            }
        }
        return true;
    }

    void Unload() {
        for (int i = count_; i > 0; --i) Close(modules_[i - 1]);
        count_ = 0;
        api_ = Api{};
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

    static constexpr int kLibraries = 9;
    void* modules_[kLibraries] = {};
    int count_ = 0;
    Api api_;
};

// ---------------------------------------------------------------- results

// Bytes the kit hands out in place: a view into a response buffer of the
// camera's handle. Valid until the next command on the same buffer pair of
// that camera (which clears the pair before it sends), or until the camera
// is closed; copy what must live longer.
struct ByteView {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
    bool empty() const { return size == 0; }
    std::vector<uint8_t> copy() const { return {begin(), end()}; }
};

namespace detail {
inline uint64_t LoadLE(const uint8_t* p, std::size_t size) {
    uint64_t v = 0;
    for (std::size_t i = size; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}
}  // namespace detail

// A data group: the presence bitmap and the fields at their fixed places.
// `Record` is CamDataGrp5 or CamDataGrp4.
template <class Record, std::size_t kFields, const int (&kOffsets)[kFields], const int (&kSizes)[kFields]>
struct DataGroup {
    Record record{};
    static constexpr int kFieldCount = static_cast<int>(kFields);

    uint16_t mask() const { return record.fieldMask; }
    // Whether the camera sent field i (0-based field number).
    bool has(int i) const { return i >= 0 && i < kFieldCount && ((record.fieldMask >> i) & 1u) != 0; }
    // Field i's bytes in the record (whatever `has` says: absent fields keep
    // the bytes the record held before the call, zero for a new group).
    ByteView field(int i) const {
        if (i < 0 || i >= kFieldCount) return {};
        return {reinterpret_cast<const uint8_t*>(&record) + kOffsets[i], static_cast<std::size_t>(kSizes[i])};
    }
    // Field i as a little-endian unsigned number.
    uint64_t value(int i) const {
        const ByteView f = field(i);
        return f.data == nullptr ? 0 : detail::LoadLE(f.data, f.size);
    }
};

namespace detail {
inline constexpr int kGroup5Offsets[OSL_GRP5_FIELD_COUNT] = OSL_GRP5_FIELD_OFFSETS;
inline constexpr int kGroup5Sizes[OSL_GRP5_FIELD_COUNT] = OSL_GRP5_FIELD_SIZES;
inline constexpr int kGroup4Offsets[OSL_GRP4_FIELD_COUNT] = OSL_GRP4_FIELD_OFFSETS;
inline constexpr int kGroup4Sizes[OSL_GRP4_FIELD_COUNT] = OSL_GRP4_FIELD_SIZES;
}  // namespace detail

using DataGroup5 = DataGroup<CamDataGrp5, OSL_GRP5_FIELD_COUNT, detail::kGroup5Offsets, detail::kGroup5Sizes>;
using DataGroup4 = DataGroup<CamDataGrp4, OSL_GRP4_FIELD_COUNT, detail::kGroup4Offsets, detail::kGroup4Sizes>;

// A status block, copied out of the handle: the reported count of the
// exchange (its 30-byte header included) and the block's N bytes.
struct StatusBlock {
    std::vector<uint8_t> bytes;  // N bytes, the length field N included
    uint32_t reportedCount = 0;
    uint32_t u32(std::size_t offset) const {
        return offset + 4 <= bytes.size() ? static_cast<uint32_t>(detail::LoadLE(bytes.data() + offset, 4)) : 0;
    }
};

// Bytes per value of the settable-values list, by value type code (0 to 12);
// type codes from 13 on have no size.
inline constexpr uint8_t kSettingElementSize[OSL_SETTING_TYPE_COUNT] = OSL_SETTING_ELEMENT_SIZES;
inline unsigned SettingElementSize(uint16_t dataType) {
    return dataType < sizeof kSettingElementSize ? kSettingElementSize[dataType] : 0;
}

// One setting of the list: its code, value type and value run. A view into
// the Settings object that it came from.
class Setting {
public:
    explicit Setting(const CanSetItem& item) : item_(item) {}
    uint16_t code() const { return item_.code; }
    uint16_t type() const { return item_.dataType; }
    uint32_t count() const { return item_.valueCount; }
    unsigned element_size() const { return SettingElementSize(item_.dataType); }
    // The value run, count() * element_size() bytes.
    ByteView bytes() const {
        if (item_.values == nullptr) return {};
        return {static_cast<const uint8_t*>(item_.values), static_cast<std::size_t>(count()) * element_size()};
    }
    // Value i as the little-endian unsigned number of element_size() bytes.
    uint64_t value(uint32_t i) const {
        const ByteView run = bytes();
        const unsigned size = element_size();
        if (i >= count() || run.data == nullptr || size == 0) return 0;
        return detail::LoadLE(run.data + static_cast<std::size_t>(i) * size, size);
    }
    // Value i sign-extended from element_size() bytes.
    int64_t signed_value(uint32_t i) const {
        const unsigned size = element_size();
        const uint64_t v = value(i);
        if (size == 0 || size >= 8) return static_cast<int64_t>(v);
        const uint64_t sign = uint64_t{1} << (size * 8 - 1);
        return static_cast<int64_t>((v ^ sign) - sign);
    }
    std::vector<uint64_t> values() const {
        std::vector<uint64_t> out;
        out.reserve(count());
        for (uint32_t i = 0; i < count(); ++i) out.push_back(value(i));
        return out;
    }

private:
    CanSetItem item_;
};

// The settable-values list: owns what the kit allocated for it and releases
// it once, through osl_FreeArrayMemory, when destroyed. Independent of the
// camera: it may outlive it.
class Settings {
public:
    Settings() = default;
    Settings(const Api& api, const CamCanSetInfo5& list) : api_(&api), list_(list), owned_(true) {}
    ~Settings() { Release(); }
    Settings(Settings&& other) noexcept : api_(other.api_), list_(other.list_), owned_(other.owned_) {
        other.owned_ = false;
    }
    Settings& operator=(Settings&& other) noexcept {
        if (this != &other) {
            Release();
            api_ = other.api_;
            list_ = other.list_;
            owned_ = other.owned_;
            other.owned_ = false;
        }
        return *this;
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::size_t size() const { return owned_ ? list_.itemCount : 0; }
    bool empty() const { return size() == 0; }
    Setting operator[](std::size_t i) const { return Setting(Items()[i]); }
    // The setting with `code`; throws std::out_of_range when it is absent.
    Setting at_code(uint16_t code) const {
        for (std::size_t i = 0; i < size(); ++i)
            if (Items()[i].code == code) return Setting(Items()[i]);
        throw std::out_of_range("no setting with this code");
    }

private:
    const CanSetItem* Items() const {
        CanSetItem* items;
        std::memcpy(&items, reinterpret_cast<const uint8_t*>(&list_) + offsetof(CamCanSetInfo5, items), sizeof items);
        return items;
    }
    void Release() {
        if (owned_) api_->FreeArrayMemory(&list_);
        owned_ = false;
    }

    const Api* api_ = nullptr;
    CamCanSetInfo5 list_{};
    bool owned_ = false;
};

// One picture file as the camera's file table describes it.
struct FileInfo {
    std::string type;      // "JPG", ...: at most 3 characters
    std::string name;      // text A
    std::string captured;  // text B; empty when the file has none
    uint32_t size = 0;     // the entry's first number (valueA)
    uint32_t handle = 0;   // the entry's second number (valueB): selects the file for movie and clear
    uint16_t width = 0;    // numberA
    uint16_t height = 0;   // numberB
    bool jpeg = false;     // the kit marked it EXIF/JPEG (objectFormat 0x3801)
};

// The file table: the files that fit the capacity asked for, the count the
// camera reported (which may be larger), and the camera's whole answer in
// place (a view: valid until the next small-pair command).
struct FileTable {
    std::vector<FileInfo> files;
    int32_t reportedCount = 0;
    ByteView raw;
};

// The last command's blocks, copied out of the handle.
struct LastCommand {
    std::vector<uint8_t> request;   // the whole request block: 38 bytes, or 46 for a clear
    std::vector<uint8_t> response;  // the whole response block, answer data from byte 30
    bool large = false;             // which buffer pair it ran on
};

// ----------------------------------------------------------------- camera

// One open camera: owns one handle record from open to close.
//
// Open, every call and close (the destructor) must run on one thread: the
// kit initialises COM on the opening thread and uninitialises it on the
// closing one. Debug builds (NDEBUG not defined) check this and abort with a
// message on a call from another thread. One call at a time.
class Camera {
public:
    // Opens the camera that `key` selects (16 or more characters of its PnP
    // identifier). Throws Error: S_NO_CAMERA (1) when no camera matched,
    // E_INVALIDARG for a short key or one that is open already.
    static Camera Open(const Api& api, const std::string& key) {
        std::error_code ec;
        Camera camera = Open(api, key, ec);
        detail::Throw(ec, "osl_CamOpen");
        return camera;
    }
    static Camera Open(const Api& api, const std::string& key, std::error_code& ec) {
        Camera camera(api);
        // The kit reads the key up to its first NUL: a key with one inside
        // would select another camera than the one asked for.
        if (key.find('\0') != std::string::npos) {
            ec = MakeErrorCode(OSL_E_INVALIDARG);
            return camera;
        }
        const OSL_RESULT r = api.CamOpen(key.c_str(), &camera.handle_);
        ec = detail::Failed(r) ? MakeErrorCode(r) : std::error_code();
        if (ec) {
            // A record that holds an interface is open whatever the code said:
            // close it rather than leak it.
            if (camera.handle_.extras != nullptr) api.CamClose(&camera.handle_);
            camera.handle_ = CamHandle{};
        }
        return camera;
    }

    ~Camera() {
        if (is_open()) {
            Check();
            api_->CamClose(&handle_);
        }
    }
    Camera(Camera&& other) noexcept : api_(other.api_), handle_(other.handle_), thread_(other.thread_) {
        other.handle_ = CamHandle{};
    }
    Camera& operator=(Camera&& other) noexcept {
        if (this != &other) {
            std::error_code ignored;
            Close(ignored);
            api_ = other.api_;
            handle_ = other.handle_;
            thread_ = other.thread_;
            other.handle_ = CamHandle{};
        }
        return *this;
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool is_open() const { return handle_.extras != nullptr; }
    // The record, for calls the layer does not wrap. Still owned here.
    const CamHandle& handle() const { return handle_; }

    // Closes now (the destructor does it otherwise). Closing a closed camera
    // reports E_NOINTERFACE.
    void Close() {
        std::error_code ec;
        Close(ec);
        detail::Throw(ec, "osl_CamClose");
    }
    void Close(std::error_code& ec) {
        if (is_open()) Check();  // a closed camera may be closed (or assigned to) anywhere
        Set(ec, api_->CamClose(&handle_));
    }

    DataGroup5 GetDataGroup5() {
        std::error_code ec;
        DataGroup5 g = GetDataGroup5(ec);
        detail::Throw(ec, "osl_GetCamDataGrp5");
        return g;
    }
    DataGroup5 GetDataGroup5(std::error_code& ec) {
        DataGroup5 g;
        Check();
        Set(ec, api_->GetCamDataGrp5(&handle_, &g.record));
        return g;
    }
    DataGroup4 GetDataGroup4() {
        std::error_code ec;
        DataGroup4 g = GetDataGroup4(ec);
        detail::Throw(ec, "osl_GetCamDataGrp4");
        return g;
    }
    DataGroup4 GetDataGroup4(std::error_code& ec) {
        DataGroup4 g;
        Check();
        Set(ec, api_->GetCamDataGrp4(&handle_, &g.record));
        return g;
    }

    // A status block of at most `room` bytes (a larger block is refused with
    // E_OUTOFMEMORY).
    StatusBlock GetStatus(uint32_t param0, uint32_t param1, uint32_t param2, uint32_t room = 4096) {
        std::error_code ec;
        StatusBlock block = GetStatus(param0, param1, param2, room, ec);
        detail::Throw(ec, "osl_GetCamStatus2");
        return block;
    }
    StatusBlock GetStatus(uint32_t param0, uint32_t param1, uint32_t param2, uint32_t room, std::error_code& ec) {
        Check();
        StatusBlock block;
        block.bytes.resize(room != 0 ? room : 1);
        Set(ec, api_->GetCamStatus2(&handle_, param0, param1, param2, block.bytes.data(), room, &block.reportedCount));
        const uint32_t n = ec ? 0u : static_cast<uint32_t>(detail::LoadLE(block.bytes.data(), room >= 4 ? 4 : 0));
        block.bytes.resize(ec ? 0 : (n < room ? n : room));
        return block;
    }

    // The settable-values list, released when the returned object goes.
    Settings GetSettings() {
        std::error_code ec;
        Settings s = GetSettings(ec);
        detail::Throw(ec, "osl_GetCamCanSetInfo5");
        return s;
    }
    Settings GetSettings(std::error_code& ec) {
        Check();
        CamCanSetInfo5 list{};
        Set(ec, api_->GetCamCanSetInfo5(&handle_, &list));
        if (ec) return {};
        return Settings(*api_, list);
    }

    // The file table, at most `capacity` files decoded.
    FileTable GetFiles(int32_t capacity = 256) {
        std::error_code ec;
        FileTable t = GetFiles(capacity, ec);
        detail::Throw(ec, "osl_GetPictFileInfo2");
        return t;
    }
    FileTable GetFiles(int32_t capacity, std::error_code& ec) {
        Check();
        FileTable table;
        std::vector<PictFileInfo2> records(capacity > 0 ? static_cast<std::size_t>(capacity) : 1);
        for (PictFileInfo2& r : records) std::memset(&r, 0, sizeof r);
        int32_t count = 0;
        uint8_t* raw = nullptr;
        uint32_t rawLength = 0;
        Set(ec, api_->GetPictFileInfo2(&handle_, records.data(), capacity, &count, &raw, &rawLength));
        if (ec) return table;
        table.reportedCount = count;
        table.raw = {raw, rawLength >= OSL_RESPONSE_HEADER_SIZE ? rawLength - OSL_RESPONSE_HEADER_SIZE : 0u};
        const int32_t shown = count < capacity ? count : capacity;
        for (int32_t i = 0; i < shown; ++i) {
            const PictFileInfo2& r = records[static_cast<std::size_t>(i)];
            FileInfo f;
            f.type = Text(r.fileType, sizeof r.fileType);
            f.name = Text(r.textA, sizeof r.textA);
            f.captured = Text(r.textB, sizeof r.textB);
            f.size = r.valueA;
            f.handle = r.valueB;
            f.width = r.numberA;
            f.height = r.numberB;
            f.jpeg = r.objectFormat == OSL_OBJECT_FORMAT_EXIF_JPEG;
            table.files.push_back(std::move(f));
        }
        return table;
    }

    // The view frame's bytes (after the 30-byte response header that the
    // kit's frame length counts). A view: valid until the next large-pair
    // command (status, settings, frame, movie) or close.
    ByteView GetViewFrame() {
        std::error_code ec;
        ByteView v = GetViewFrame(ec);
        detail::Throw(ec, "osl_GetCamViewFrame");
        return v;
    }
    ByteView GetViewFrame(std::error_code& ec) {
        Check();
        uint8_t* data = nullptr;
        uint32_t length = 0;
        Set(ec, api_->GetCamViewFrame(&handle_, &data, &length));
        if (ec) return {};
        return {data, length >= OSL_RESPONSE_HEADER_SIZE ? length - OSL_RESPONSE_HEADER_SIZE : 0u};
    }

    // One slice of a movie file. A view: valid until the next large-pair
    // command or close.
    ByteView GetMovieSlice(uint32_t selector, uint64_t firstValue, uint64_t secondValue) {
        std::error_code ec;
        ByteView v = GetMovieSlice(selector, firstValue, secondValue, ec);
        detail::Throw(ec, "osl_GetPartialMovieFile");
        return v;
    }
    ByteView GetMovieSlice(uint32_t selector, uint64_t firstValue, uint64_t secondValue, std::error_code& ec) {
        Check();
        uint8_t* data = nullptr;
        uint32_t length = 0;
        Set(ec, api_->GetPartialMovieFile(&handle_, selector, firstValue, secondValue, &data, &length));
        if (ec) return {};
        return {data, length};
    }

    // Clears one entry of the camera's image database.
    void Clear(uint32_t selector) {
        std::error_code ec;
        Clear(selector, ec);
        detail::Throw(ec, "osl_ClearImageDBSignle");
    }
    void Clear(uint32_t selector, std::error_code& ec) {
        Check();
        Set(ec, api_->ClearImageDBSignle(&handle_, selector));
    }

    // The blocks of the last command that reached the camera (E_PENDING
    // when none did since open).
    LastCommand GetLastCommand() {
        std::error_code ec;
        LastCommand c = GetLastCommand(ec);
        detail::Throw(ec, "osl_GetLastCommandData");
        return c;
    }
    LastCommand GetLastCommand(std::error_code& ec) {
        LastCommand c;
        const bool large = handle_.lastPairLarge != 0;
        uint32_t requestRoom = large ? handle_.largeRequestSize : handle_.smallRequestSize;
        uint32_t responseRoom = large ? handle_.largeResponseSize : handle_.smallResponseSize;
        // Exactly the recorded lengths: the kit refuses less and copies no more.
        requestRoom = handle_.lastRequestLength < requestRoom ? handle_.lastRequestLength : requestRoom;
        responseRoom = handle_.lastResponseLength < responseRoom ? handle_.lastResponseLength : responseRoom;
        c.request.resize(requestRoom != 0 ? requestRoom : 1);
        c.response.resize(responseRoom != 0 ? responseRoom : 1);
        Set(ec, api_->GetLastCommandData(&handle_, c.request.data(), &requestRoom, c.response.data(), &responseRoom));
        if (ec) return LastCommand{};
        c.request.resize(requestRoom);
        c.response.resize(responseRoom);
        c.large = large;
        return c;
    }

private:
    explicit Camera(const Api& api) : api_(&api), thread_(std::this_thread::get_id()) {}

    static void Set(std::error_code& ec, OSL_RESULT r) { ec = detail::Failed(r) ? MakeErrorCode(r) : std::error_code(); }
    static std::string Text(const char* text, std::size_t room) { return std::string(text, strnlen(text, room)); }

    void Check() const {
#ifndef NDEBUG
        if (std::this_thread::get_id() != thread_) {
            std::fprintf(stderr, "ostrel::Camera used on another thread than the one that opened it\n");
            std::abort();
        }
#endif
    }

    const Api* api_ = nullptr;
    CamHandle handle_{};
    std::thread::id thread_;
};

}  // namespace ostrel

