// C++ layer over the kit's C exports (C++17, header only).
//
//   ostrel::Library kit("/opt/ostrel/lib");          // <ostrel/loader.hpp>; or ostrel::LinkedApi()
//   ostrel::Camera camera = ostrel::Camera::Open(kit.api(), "OSTRELSIM0000001");
//   ostrel::Settings settings = camera.GetSettings(); // released by its destructor
//   ostrel::ByteView frame = camera.GetViewFrame();   // valid until the next large-pair command
//
// Every failure is an ostrel::Error (a std::system_error in the "ostrel"
// category); each method also has a form that takes a std::error_code& and
// does not throw. Nothing here keeps state beyond the Camera and Settings
// objects and the result table that names codes (set once, see
// ResultTable); the layer calls only the kit's exports. This header includes no
// platform header: the run-time loader is in <ostrel/loader.hpp>.
#pragma once

#include <ostrel/devices.h>
#include <ostrel/ostrel.h>
#include <ostrel/ptp.h>
#include <ostrel/results.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

// ------------------------------------------------------------ result codes

// The kit's result codes as C++ constants (the header's OSL_* macros are C
// casts, which strict C++ builds warn about).
namespace result {
inline constexpr OSL_RESULT kOk = 0;
inline constexpr OSL_RESULT kNoCamera = 1;
inline constexpr OSL_RESULT kInvalidArg = static_cast<OSL_RESULT>(0x80070057u);
inline constexpr OSL_RESULT kPointer = static_cast<OSL_RESULT>(0x80004003u);
inline constexpr OSL_RESULT kNoInterface = static_cast<OSL_RESULT>(0x80004002u);
inline constexpr OSL_RESULT kOutOfMemory = static_cast<OSL_RESULT>(0x8007000Eu);
inline constexpr OSL_RESULT kFail = static_cast<OSL_RESULT>(0x80004005u);
inline constexpr OSL_RESULT kPending = static_cast<OSL_RESULT>(0x8000000Au);
inline constexpr OSL_RESULT kInvalidData = static_cast<OSL_RESULT>(0x8007000Du);
inline constexpr OSL_RESULT kChecksum = static_cast<OSL_RESULT>(0xA000A081u);
inline constexpr OSL_RESULT kNotImplemented = static_cast<OSL_RESULT>(0x80004001u);
// The standard operations' codes (ostrel/ptp.h) that the layer tells apart.
inline constexpr OSL_RESULT kNoEvents = static_cast<OSL_RESULT>(0x8004F205u);
inline constexpr OSL_RESULT kEventsLost = static_cast<OSL_RESULT>(0x8004F206u);
inline constexpr OSL_RESULT kValueNotAllowed = static_cast<OSL_RESULT>(0x8004F202u);
inline constexpr OSL_RESULT kNoEventYet = static_cast<OSL_RESULT>(0x0004F209u);  // a wait's timeout: no failure
// HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED), which the platform gives
// for a camera that is gone (unplugged): every later call returns it.
inline constexpr OSL_RESULT kDeviceNotConnected = static_cast<OSL_RESULT>(0x8007048Fu);
// The camera's own PTP response code `code`, as the kit returns it.
constexpr OSL_RESULT Camera(uint16_t code) { return static_cast<OSL_RESULT>(0xA0000000u | code); }
constexpr bool IsCamera(OSL_RESULT r) { return (static_cast<uint32_t>(r) & 0xF0000000u) == 0xA0000000u; }
}  // namespace result

// Outcomes that the layer tells apart itself, where the kit's code alone
// cannot say what happened. They are result codes of the "ostrel" category
// like the kit's (interface-specific failures, 0x8004F1xx, which the kit
// never returns): `ec == ostrel::Errc::held` tests for one.
enum class Errc : uint32_t {
    held = 0x8004F101u,             // open: the key is valid, but a program has the camera of this key open
    not_loaded = 0x8004F102u,       // the Api has no function for the call (its library did not load)
    no_file = 0x8004F103u,          // the camera's file table has no file with the handle asked for
    movie_cut_short = 0x8004F104u,  // the camera sent no bytes before the end that its file table gives
    movie_too_long = 0x8004F105u,   // the camera has bytes past the end that its file table gives
    sink_stopped = 0x8004F106u,     // the caller's sink refused the bytes of a download
    no_camera_listed = 0x8004F107u, // no camera is connected (open the only camera)
    several_cameras = 0x8004F108u,  // more than one camera is connected (open the only camera)
    capture_timed_out = 0x8004F109u, // a capture saw no new object within its timeout
};

}  // namespace ostrel

namespace std {
template <>
struct is_error_code_enum<ostrel::Errc> : true_type {};
}  // namespace std

namespace ostrel {

namespace result {
constexpr OSL_RESULT Of(Errc e) { return static_cast<OSL_RESULT>(static_cast<uint32_t>(e)); }
}  // namespace result

// Name and meaning of a result code.
struct ResultInfo {
    const char* name;     // "E_NOINTERFACE"; "CAMERA" for a camera's own code
    const char* meaning;  // one sentence
};

// The functions of the result table (library ostrel_results,
// <ostrel/results.h>) that this program names result codes with. The first
// table given is kept for the life of the process: LinkedApi() gives the
// linked library's, an ostrel::Library the one of the folder it loaded
// (which then stays loaded, since error codes outlive their Library). Before
// either, codes are shown by number only. The table is per module (program
// or shared library) that includes this header.
struct ResultTable {
    decltype(&ostrel_result_name) Name = nullptr;
    decltype(&ostrel_result_message) Message = nullptr;
    decltype(&ostrel_ptp_response_name) PtpResponseName = nullptr;
    decltype(&ostrel_result_text) Text = nullptr;
    decltype(&ostrel_result_list) List = nullptr;
};

namespace detail {
inline std::atomic<const ResultTable*>& ResultTableSlot() {
    static std::atomic<const ResultTable*> slot{nullptr};
    return slot;
}
}  // namespace detail

// Makes `table` (which must live as long as the process, every pointer set)
// the one codes are named with, unless there is one already. True when it
// was taken.
inline bool UseResultTable(const ResultTable* table) {
    if (table == nullptr || table->Name == nullptr || table->Message == nullptr ||
        table->PtpResponseName == nullptr || table->Text == nullptr || table->List == nullptr)
        return false;
    const ResultTable* none = nullptr;
    return detail::ResultTableSlot().compare_exchange_strong(none, table);
}
// The table codes are named with; null before one was given.
inline const ResultTable* CurrentResultTable() { return detail::ResultTableSlot().load(); }

// The result table of the linked library ostrel_results (ostrel::results in
// CMake, in ostrel::ostrel), which the program then depends on; LinkedApi()
// makes it the current one.
inline const ResultTable& LinkedResultTable() {
    static const ResultTable table{ostrel_result_name, ostrel_result_message, ostrel_ptp_response_name,
                                   ostrel_result_text, ostrel_result_list};
    return table;
}

// Standard names of the PTP response codes 0x2001 to 0x2020; null for others
// (and before a result table is given).
inline const char* ResponseCodeName(uint16_t code) {
    const ResultTable* table = CurrentResultTable();
    return table != nullptr ? table->PtpResponseName(code) : nullptr;
}

// What each code means wherever it can arise: the kit's own checks, and the
// platform calls whose codes it passes on. Without a result table every code
// is "UNNAMED".
inline ResultInfo DescribeResult(OSL_RESULT r) {
    const ResultTable* table = CurrentResultTable();
    if (table == nullptr) return {"UNNAMED", "no result table is loaded (library ostrel_results) to name this code"};
    return {table->Name(r), table->Message(r)};
}

// Every result code with a name of its own, in the table's order (empty
// before a result table is given).
inline std::vector<OSL_RESULT> NamedResults() {
    std::vector<OSL_RESULT> codes;
    const ResultTable* table = CurrentResultTable();
    uint32_t count = 0;
    if (table == nullptr || table->List(nullptr, 0, &count) != result::kOk) return codes;
    codes.resize(count);
    if (table->List(codes.data(), count, &count) != result::kOk) count = 0;
    codes.resize(count < codes.size() ? count : codes.size());
    return codes;
}

// "E_NOINTERFACE (0x80004002): the camera handle is not open ...", or for a
// camera's code "CAMERA 0x2019 (Device Busy) (0xA0002019): ...".
inline std::string ResultMessage(OSL_RESULT r) {
    const ResultTable* table = CurrentResultTable();
    char text[1024];
    if (table == nullptr) {
        std::snprintf(text, sizeof text, "0x%08X (no result table is loaded to name this code)",
                      static_cast<unsigned>(r));
        return text;
    }
    const uint32_t length = table->Text(r, text, sizeof text);
    return std::string(text, length < sizeof text ? length : sizeof text - 1);
}

namespace detail {
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "ostrel"; }
    std::string message(int code) const override { return ResultMessage(code); }
};
}  // namespace detail

// The "ostrel" error category: its values are the 32-bit result codes of
// the kit and the layer's own (Errc).
inline const std::error_category& Category() {
    static const detail::Category category;
    return category;
}

inline std::error_code MakeErrorCode(OSL_RESULT r) { return {r, Category()}; }
inline std::error_code make_error_code(Errc e) { return MakeErrorCode(result::Of(e)); }

// A failed call: the result code, its name and meaning, and what was called.
class Error : public std::system_error {
public:
    Error(OSL_RESULT r, const std::string& what) : std::system_error(MakeErrorCode(r), what) {}
    OSL_RESULT result() const noexcept { return code().value(); }
    const char* name() const noexcept { return DescribeResult(result()).name; }
};

namespace detail {
// Success for the layer: 0, and for open 0 alone (its 1 means "no camera").
inline bool Failed(OSL_RESULT r) { return r != result::kOk; }
inline void Set(std::error_code& ec, OSL_RESULT r) { ec = Failed(r) ? MakeErrorCode(r) : std::error_code(); }
inline void Throw(const std::error_code& ec, const std::string& call) {
    if (ec) throw Error(ec.value(), call);
}

// What an unusable Api holds instead of an export: every call fails with
// Errc::not_loaded, so no call through an Api ever reaches a null pointer.
template <class F>
struct Unloaded;
template <class... A>
struct Unloaded<OSL_RESULT(OSL_CALL*)(A...)> {
    static OSL_RESULT OSL_CALL Call(A...) { return result::Of(Errc::not_loaded); }
};
template <class F>
constexpr F NotLoaded() {
    return &Unloaded<F>::Call;
}
}  // namespace detail

// ------------------------------------------------------- reaching the kit

// The kit's exports, one pointer each. A default Api (and the api() of a
// Library that failed to load) answers every call with Errc::not_loaded.
// `lifetime` keeps loaded libraries loaded: the Camera and Settings objects
// made with an Api hold a copy, so they never outlive the code they call.
struct Api {
    decltype(&osl_CamOpen) CamOpen = detail::NotLoaded<decltype(&osl_CamOpen)>();
    decltype(&osl_CamClose) CamClose = detail::NotLoaded<decltype(&osl_CamClose)>();
    decltype(&osl_GetLastCommandData) GetLastCommandData = detail::NotLoaded<decltype(&osl_GetLastCommandData)>();
    decltype(&osl_FreeArrayMemory) FreeArrayMemory = detail::NotLoaded<decltype(&osl_FreeArrayMemory)>();
    decltype(&osl_GetCamDataGrp5) GetCamDataGrp5 = detail::NotLoaded<decltype(&osl_GetCamDataGrp5)>();
    decltype(&osl_GetCamDataGrp4) GetCamDataGrp4 = detail::NotLoaded<decltype(&osl_GetCamDataGrp4)>();
    decltype(&osl_GetCamStatus2) GetCamStatus2 = detail::NotLoaded<decltype(&osl_GetCamStatus2)>();
    decltype(&osl_GetCamCanSetInfo5) GetCamCanSetInfo5 = detail::NotLoaded<decltype(&osl_GetCamCanSetInfo5)>();
    decltype(&osl_GetPictFileInfo2) GetPictFileInfo2 = detail::NotLoaded<decltype(&osl_GetPictFileInfo2)>();
    decltype(&osl_GetCamViewFrame) GetCamViewFrame = detail::NotLoaded<decltype(&osl_GetCamViewFrame)>();
    decltype(&osl_GetPartialMovieFile) GetPartialMovieFile = detail::NotLoaded<decltype(&osl_GetPartialMovieFile)>();
    decltype(&osl_ClearImageDBSignle) ClearImageDBSignle = detail::NotLoaded<decltype(&osl_ClearImageDBSignle)>();
    // The camera listing (library ostrel_devices), for ListCameras and
    // Camera::OpenOnly.
    decltype(&ostrel_list_cameras) ListCameras = detail::NotLoaded<decltype(&ostrel_list_cameras)>();
    decltype(&ostrel_key_held) KeyHeld = detail::NotLoaded<decltype(&ostrel_key_held)>();
    decltype(&ostrel_walk_devices) WalkDevices = detail::NotLoaded<decltype(&ostrel_walk_devices)>();
    // The standard operations (library ostrel_ptp), for the Camera's
    // standard-operation methods. A kit folder without the library loads;
    // these then answer Errc::not_loaded.
#define OSTREL_PTP_ENTRY(name) decltype(&osl_Ptp##name) Ptp##name = detail::NotLoaded<decltype(&osl_Ptp##name)>();
    OSTREL_PTP_ENTRY(Open)
    OSTREL_PTP_ENTRY(Close)
    OSTREL_PTP_ENTRY(GetDeviceInfo)
    OSTREL_PTP_ENTRY(GetStorageIDs)
    OSTREL_PTP_ENTRY(GetStorageInfo)
    OSTREL_PTP_ENTRY(GetObjectHandles)
    OSTREL_PTP_ENTRY(GetObjectInfo)
    OSTREL_PTP_ENTRY(GetPartialObject)
    OSTREL_PTP_ENTRY(GetObject)
    OSTREL_PTP_ENTRY(GetThumb)
    OSTREL_PTP_ENTRY(InitiateCapture)
    OSTREL_PTP_ENTRY(GetDevicePropDesc)
    OSTREL_PTP_ENTRY(GetDevicePropValue)
    OSTREL_PTP_ENTRY(SetDevicePropValue)
    OSTREL_PTP_ENTRY(WaitEvent)
#undef OSTREL_PTP_ENTRY
    std::shared_ptr<const void> lifetime;  // what keeps the functions loaded; empty for linked ones
};

namespace detail {
inline Api Linked() {
    UseResultTable(&LinkedResultTable());
    Api api;
    api.CamOpen = osl_CamOpen;
    api.CamClose = osl_CamClose;
    api.GetLastCommandData = osl_GetLastCommandData;
    api.FreeArrayMemory = osl_FreeArrayMemory;
    api.GetCamDataGrp5 = osl_GetCamDataGrp5;
    api.GetCamDataGrp4 = osl_GetCamDataGrp4;
    api.GetCamStatus2 = osl_GetCamStatus2;
    api.GetCamCanSetInfo5 = osl_GetCamCanSetInfo5;
    api.GetPictFileInfo2 = osl_GetPictFileInfo2;
    api.GetCamViewFrame = osl_GetCamViewFrame;
    api.GetPartialMovieFile = osl_GetPartialMovieFile;
    api.ClearImageDBSignle = osl_ClearImageDBSignle;
    return api;
}
}  // namespace detail

// The exports of the libraries this program links (ostrel::ostrel, or the
// nine ostrel:: targets). Using it makes the program depend on all nine.
// Its camera listing is not loaded: see LinkedApiWithDevices. Codes are then
// named with the linked result table (ostrel_results, also in
// ostrel::ostrel).
inline const Api& LinkedApi() {
    static const Api api = detail::Linked();
    return api;
}
// The same with the camera listing of the linked library ostrel_devices
// (ostrel::devices in CMake), which the program then depends on too.
inline const Api& LinkedApiWithDevices() {
    static const Api api = [] {
        Api a = detail::Linked();
        a.ListCameras = ostrel_list_cameras;
        a.KeyHeld = ostrel_key_held;
        a.WalkDevices = ostrel_walk_devices;
        return a;
    }();
    return api;
}

// `api` with the standard operations of the linked library ostrel_ptp
// (ostrel::ptp in CMake), which the program then depends on too.
inline Api WithLinkedPtp(Api api) {
    api.PtpOpen = osl_PtpOpen;
    api.PtpClose = osl_PtpClose;
    api.PtpGetDeviceInfo = osl_PtpGetDeviceInfo;
    api.PtpGetStorageIDs = osl_PtpGetStorageIDs;
    api.PtpGetStorageInfo = osl_PtpGetStorageInfo;
    api.PtpGetObjectHandles = osl_PtpGetObjectHandles;
    api.PtpGetObjectInfo = osl_PtpGetObjectInfo;
    api.PtpGetPartialObject = osl_PtpGetPartialObject;
    api.PtpGetObject = osl_PtpGetObject;
    api.PtpGetThumb = osl_PtpGetThumb;
    api.PtpInitiateCapture = osl_PtpInitiateCapture;
    api.PtpGetDevicePropDesc = osl_PtpGetDevicePropDesc;
    api.PtpGetDevicePropValue = osl_PtpGetDevicePropValue;
    api.PtpSetDevicePropValue = osl_PtpSetDevicePropValue;
    api.PtpWaitEvent = osl_PtpWaitEvent;
    return api;
}
// The nine and the standard operations, linked.
inline const Api& LinkedApiWithPtp() {
    static const Api api = WithLinkedPtp(detail::Linked());
    return api;
}

namespace detail {
// One call through an Api: a null pointer (an Api filled by hand) fails
// like an unloaded library instead of being called.
template <class F, class... A>
OSL_RESULT Call(F function, A... args) {
    return function == nullptr ? result::Of(Errc::not_loaded) : function(args...);
}
}  // namespace detail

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
// camera: it may outlive it (it keeps the command library loaded).
class Settings {
public:
    Settings() = default;
    Settings(const Api& api, const CamCanSetInfo5& list)
        : free_(api.FreeArrayMemory), lifetime_(api.lifetime), list_(list), owned_(true) {}
    ~Settings() { Release(); }
    Settings(Settings&& other) noexcept
        : free_(other.free_), lifetime_(std::move(other.lifetime_)), list_(other.list_), owned_(other.owned_) {
        other.owned_ = false;
    }
    Settings& operator=(Settings&& other) noexcept {
        if (this != &other) {
            Release();
            free_ = other.free_;
            lifetime_ = std::move(other.lifetime_);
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
        if (owned_) detail::Call(free_, &list_);
        owned_ = false;
        lifetime_.reset();
    }

    decltype(&osl_FreeArrayMemory) free_ = nullptr;
    std::shared_ptr<const void> lifetime_;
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

// The file table: the files decoded, the count the camera reported, and the
// camera's whole answer in place (a view: valid until the next small-pair
// command). GetFiles() decodes every file the camera reports; with a
// capacity, `reportedCount` may be larger than `files`.
struct FileTable {
    std::vector<FileInfo> files;
    int32_t reportedCount = 0;
    ByteView raw;

    // The entry of file `handle` (the first, should the camera list a handle
    // twice); null when the table has none.
    const FileInfo* Find(uint32_t handle) const {
        for (const FileInfo& f : files)
            if (f.handle == handle) return &f;
        return nullptr;
    }
};

// The last command's blocks, copied out of the handle.
struct LastCommand {
    std::vector<uint8_t> request;   // the whole request block: 38 bytes, or 46 for a clear
    std::vector<uint8_t> response;  // the whole response block, answer data from byte 30
    bool large = false;             // which buffer pair it ran on
};

// What a movie download delivered: the file table's entry for the movie and
// the bytes and slices handed to the sink, also when the download failed.
struct MovieDownload {
    FileInfo file;        // file.size: the bytes the movie has by the file table
    uint64_t bytes = 0;   // bytes handed to the sink
    uint32_t slices = 0;  // slices handed to the sink
};

// The bytes a download asks the camera for at a time, and the most that the
// kit's large response buffer holds after its header.
inline constexpr uint32_t kMovieSlice = 1u << 20;
inline constexpr uint32_t kLargestSlice = OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE;

// A progress callable that does nothing.
struct NoProgress {
    void operator()(uint64_t, uint64_t) const {}
};

namespace detail {
// Hands one slice to a sink that returns bool (false: stop), a
// std::error_code (set: stop, reported as it is) or nothing.
template <class Sink>
bool Deliver(Sink& sink, const ByteView& bytes, std::error_code& ec) {
    using Returned = decltype(sink(bytes));
    if constexpr (std::is_void_v<Returned>) {
        sink(bytes);
        return true;
    } else if constexpr (std::is_same_v<std::decay_t<Returned>, std::error_code>) {
        ec = sink(bytes);
        return !ec;
    } else {
        static_assert(std::is_convertible_v<Returned, bool>, "a sink returns bool, std::error_code or nothing");
        if (sink(bytes)) return true;
        ec = make_error_code(Errc::sink_stopped);
        return false;
    }
}
template <class T>
inline constexpr bool kIsErrorCode = std::is_same_v<std::decay_t<T>, std::error_code>;
}  // namespace detail

// ------------------------------------------------- standard PTP results

// The standard (ISO 15740) operations of the library ostrel_ptp, as C++
// values: texts UTF-8, arrays as vectors, copied out of the kit's records.

// What the camera says of itself (GetDeviceInfo).
struct DeviceInfo {
    uint16_t standardVersion = 0;  // 100 for version 1.00
    uint32_t vendorExtensionId = 0;
    uint16_t vendorExtensionVersion = 0;
    std::string vendorExtensionDesc;
    uint16_t functionalMode = 0;
    std::vector<uint16_t> operations, events, properties, captureFormats, imageFormats;
    std::string manufacturer, model, deviceVersion, serialNumber;

    bool supports_operation(uint16_t code) const { return Has(operations, code); }
    bool supports_event(uint16_t code) const { return Has(events, code); }
    bool supports_property(uint16_t code) const { return Has(properties, code); }

private:
    static bool Has(const std::vector<uint16_t>& list, uint16_t code) {
        for (const uint16_t c : list)
            if (c == code) return true;
        return false;
    }
};

// One store of the camera (GetStorageInfo).
struct StorageInfo {
    uint32_t id = 0;
    uint16_t type = 0, filesystemType = 0, accessCapability = 0;
    uint64_t maxCapacity = 0, freeSpace = 0;
    uint32_t freeImages = 0;
    std::string description, label;
};

// Every field of the object dataset (GetObjectInfo), and the handle it was
// asked for.
struct ObjectInfo {
    uint32_t handle = 0;
    uint32_t storageId = 0;
    uint16_t format = 0;      // 0x3801 EXIF/JPEG, ...
    uint16_t protection = 0;
    uint32_t size = 0;        // ObjectCompressedSize; 0xFFFFFFFF: 4 GiB or more
    uint16_t thumbFormat = 0;
    uint32_t thumbSize = 0, thumbWidth = 0, thumbHeight = 0;
    uint32_t width = 0, height = 0, bitDepth = 0;
    uint32_t parent = 0;
    uint16_t associationType = 0;
    uint32_t associationDesc = 0, sequenceNumber = 0;
    std::string filename, captured, modified, keywords;  // dates as YYYYMMDDThhmmss[.s][zone]
};

// A property value, by the property's data type: integers of up to 64
// bits in `number` (signed ones sign-extended into it), strings in `text`.
struct PropertyValue {
    uint16_t type = 0;  // the PTP data type code: 0x0001 INT8 ... 0x000A UINT128, 0x4000|type arrays, 0xFFFF string
    uint64_t number = 0;
    std::string text;
    // Arrays: their elements at their wire size, packed; 128-bit integers:
    // their 16 bytes (`number` holds the low 64 bits).
    std::vector<uint8_t> elements;

    bool is_string() const { return type == 0xFFFFu; }
    bool is_signed() const {
        return type == 0x0001u || type == 0x0003u || type == 0x0005u || type == 0x0007u || type == 0x0009u;
    }
    int64_t signed_number() const { return static_cast<int64_t>(number); }
    bool operator==(const PropertyValue& o) const {
        return type == o.type && (is_string() ? text == o.text : number == o.number && elements == o.elements);
    }
    bool operator!=(const PropertyValue& o) const { return !(*this == o); }
};

// What a property is and may be (GetDevicePropDesc).
struct PropertyDesc {
    enum class Form : uint8_t { none = 0, range = 1, enumeration = 2 };
    uint16_t code = 0;
    uint16_t type = 0;
    bool settable = false;
    PropertyValue factory, current;
    Form form = Form::none;
    PropertyValue minimum, maximum, step;  // Form::range
    std::vector<PropertyValue> values;     // Form::enumeration
};

// One event of the camera: its code, the transaction it belongs to and its
// parameters (ObjectAdded 0x4002: the new object's handle).
struct Event {
    uint16_t code = 0;
    uint32_t transaction = 0;
    uint32_t parameters[3] = {};
    uint8_t parameterCount = 0;
    uint32_t parameter(unsigned i) const { return i < parameterCount && i < 3 ? parameters[i] : 0u; }
};

// Standard event codes.
namespace event {
inline constexpr uint16_t kObjectAdded = OSL_PTP_EVENT_OBJECT_ADDED;
inline constexpr uint16_t kObjectRemoved = OSL_PTP_EVENT_OBJECT_REMOVED;
inline constexpr uint16_t kStoreAdded = OSL_PTP_EVENT_STORE_ADDED;
inline constexpr uint16_t kStoreRemoved = OSL_PTP_EVENT_STORE_REMOVED;
inline constexpr uint16_t kDevicePropChanged = OSL_PTP_EVENT_DEVICE_PROP_CHANGED;
inline constexpr uint16_t kDeviceInfoChanged = OSL_PTP_EVENT_DEVICE_INFO_CHANGED;
inline constexpr uint16_t kStoreFull = OSL_PTP_EVENT_STORE_FULL;
inline constexpr uint16_t kStorageInfoChanged = OSL_PTP_EVENT_STORAGE_INFO_CHANGED;
inline constexpr uint16_t kCaptureComplete = OSL_PTP_EVENT_CAPTURE_COMPLETE;
}  // namespace event

// The standard name of an event code ("ObjectAdded"); null for others.
inline const char* EventName(uint16_t code) {
    static const char* const kNames[] = {"CancelTransaction", "ObjectAdded",       "ObjectRemoved",
                                         "StoreAdded",        "StoreRemoved",      "DevicePropChanged",
                                         "ObjectInfoChanged", "DeviceInfoChanged", "RequestObjectTransfer",
                                         "StoreFull",         "DeviceReset",       "StorageInfoChanged",
                                         "CaptureComplete",   "UnreportedStatus"};
    if (code < 0x4001 || code > 0x400E) return nullptr;
    return kNames[code - 0x4001];
}

// What a file download delivered (DownloadFile): the object's info, where
// it started and the bytes and slices handed to the sink, also on failure.
struct FileDownload {
    ObjectInfo object;    // object.size: the bytes the file has
    uint64_t from = 0;    // the offset it started at (a resumed download)
    uint64_t bytes = 0;   // bytes handed to the sink
    uint32_t slices = 0;  // slices handed to the sink
};

// ---------------------------------------------------------- camera listing

// One camera that open can select, as the listing found it. The texts are
// made safe to print (control and non-ASCII characters are '?').
struct CameraInfo {
    std::string key;          // selects exactly this camera; empty when no key can
    std::string pnpId;
    std::string name;
    std::string deviceId;
    std::string description;
    uint32_t index = 0;       // position among all the system's imaging devices, from 1
    bool held = false;        // some program has a key open that selects this camera (any key, not only `key`)
};

namespace detail {
inline std::string Field(const char (&text)[OSTREL_CAMERA_TEXT_SIZE]) {
    return std::string(text, strnlen(text, sizeof text));
}
}  // namespace detail

// The cameras that open can select, in the system's order (COM and the
// device manager are set up and torn down inside, on the calling thread).
// Errc::not_loaded when the Api has no listing (LinkedApi, or a kit folder
// without the ostrel_devices library).
inline std::vector<CameraInfo> ListCameras(const Api& api, std::error_code& ec) {
    std::vector<CameraInfo> cameras;
    try {
        // Asked again with room for all while cameras come and go.
        std::vector<OstrelCameraInfo> records(8);
        for (int round = 0;; ++round) {
            uint32_t count = 0;
            detail::Set(ec, detail::Call(api.ListCameras, records.data(), static_cast<uint32_t>(records.size()), &count));
            if (ec) return cameras;
            if (count <= records.size() || round == 3) {
                if (count < records.size()) records.resize(count);
                break;
            }
            records.resize(count);
        }
        for (const OstrelCameraInfo& r : records) {
            CameraInfo c;
            c.key = detail::Field(r.key);
            c.pnpId = detail::Field(r.pnpId);
            c.name = detail::Field(r.name);
            c.deviceId = detail::Field(r.deviceId);
            c.description = detail::Field(r.description);
            c.index = r.index;
            c.held = r.held != 0;
            cameras.push_back(std::move(c));
        }
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        cameras.clear();
    }
    return cameras;
}
inline std::vector<CameraInfo> ListCameras(const Api& api) {
    std::error_code ec;
    std::vector<CameraInfo> cameras = ListCameras(api, ec);
    detail::Throw(ec, "ostrel_list_cameras");
    return cameras;
}

// One device of the system as open's discovery judged it for a key
// (ostrel_walk_devices). Texts are UTF-8 as the device reports them, not
// made safe to print.
struct DeviceReport {
    uint32_t index = 0;          // position among all the system's imaging devices, from 1
    uint32_t verdict = OSTREL_VERDICT_NOT_EXAMINED;  // OSTREL_VERDICT_*
    std::string why;             // the verdict in words
    uint32_t flags = 0;          // OSTREL_DEVICE_*
    OSL_RESULT readResult = 0;   // the property read's result
    uint32_t type = 0;           // WIA_DIP_DEV_TYPE
    std::string name, deviceId, description, port, pnpId;
    uint32_t connectStep = OSTREL_CONNECT_OK;  // OSTREL_CONNECT_*, when connectTried()
    OSL_RESULT connectResult = 0;

    bool examined() const { return verdict != OSTREL_VERDICT_NOT_EXAMINED; }
    bool selected() const { return verdict == OSTREL_VERDICT_SELECTED; }
    bool hasStore() const { return (flags & OSTREL_DEVICE_HAS_STORE) != 0; }
    bool readable() const { return (flags & OSTREL_DEVICE_READABLE) != 0; }
    bool nameIsText() const { return (flags & OSTREL_DEVICE_NAME_TEXT) != 0; }
    bool connectTried() const { return (flags & OSTREL_DEVICE_CONNECT_TRIED) != 0; }
};

namespace detail {
inline std::string Field(const char (&text)[OSTREL_DEVICE_TEXT_SIZE]) {
    return std::string(text, strnlen(text, sizeof text));
}
}  // namespace detail

// Every device of the system, walked and judged for `key` as open walks
// them (empty: no key); with `connect`, the selected device connected to as
// open connects and released at once. Errc::not_loaded when the Api has no
// listing.
inline std::vector<DeviceReport> WalkDevices(const Api& api, const std::string& key, bool connect,
                                             std::error_code& ec) {
    std::vector<DeviceReport> devices;
    if (key.find('\0') != std::string::npos) {
        ec = MakeErrorCode(result::kInvalidArg);
        return devices;
    }
    try {
        // Room for a machine's devices at once: each walk may connect to a
        // camera, so it is asked again only when they do not fit.
        std::vector<OstrelDeviceReport> records(32);
        for (int round = 0;; ++round) {
            uint32_t count = 0;
            detail::Set(ec, detail::Call(api.WalkDevices, key.c_str(), connect ? 1u : 0u, records.data(),
                                         static_cast<uint32_t>(records.size()), &count));
            if (ec) return devices;
            if (count <= records.size() || round == 3) {
                if (count < records.size()) records.resize(count);
                break;
            }
            records.resize(count);
        }
        for (const OstrelDeviceReport& r : records) {
            DeviceReport d;
            d.index = r.index;
            d.verdict = r.verdict;
            d.why = detail::Field(r.why);
            d.flags = r.flags;
            d.readResult = r.readResult;
            d.type = r.type;
            d.name = detail::Field(r.name);
            d.deviceId = detail::Field(r.deviceId);
            d.description = detail::Field(r.description);
            d.port = detail::Field(r.port);
            d.pnpId = detail::Field(r.pnpId);
            d.connectStep = r.connectStep;
            d.connectResult = r.connectResult;
            devices.push_back(std::move(d));
        }
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        devices.clear();
    }
    return devices;
}

// Whether `key` is open in some program: 1 held, 0 not, or a failure in `ec`.
inline bool KeyHeld(const Api& api, const std::string& key, std::error_code& ec) {
    if (key.find('\0') != std::string::npos) {
        ec = MakeErrorCode(result::kInvalidArg);
        return false;
    }
    const OSL_RESULT r = detail::Call(api.KeyHeld, key.c_str());
    if (r == 0 || r == 1) {
        ec.clear();
        return r == 1;
    }
    ec = MakeErrorCode(r);
    return false;
}

class Camera;

// Either reader under the name of what it reads in general.
class MovieReader;
using FileReader = MovieReader;

// When a MovieReader asks the camera whether the movie goes on past the
// size its file table gives (one byte asked for at that offset).
enum class MovieEndCheck {
    kAfterLast,    // after the last byte: a download that streams as it reads
    kBeforeFirst,  // in ReadMovie, before any byte: for a caller that must
                   // know the outcome before it sends the first byte on
                   // (an HTTP status line goes out before the body)
};

// How Camera::ReadMovie reads a movie.
struct MovieReadOptions {
    uint32_t slice = kMovieSlice;  // bytes asked for per slice (1 or more)
    MovieEndCheck check = MovieEndCheck::kAfterLast;
};

// A download in progress, one slice per Next: of a movie by the vendor
// movie transfer (Camera::ReadMovie, the size from the file table), or of
// any file by the standard partial-object transfer (Camera::ReadFile, the
// size from the object's info). Both follow the same rules.
class MovieReader {
public:
    MovieReader() = default;
    const FileInfo& file() const { return file_; }  // file().size: the bytes the table (or object) gives
    uint64_t done() const { return done_; }          // bytes handed out so far
    uint32_t slices() const { return slices_; }      // slices handed out so far
    bool ended() const { return ended_; }
    uint64_t first() const { return first_; }        // offset of the first byte handed out
    uint64_t end() const { return end_; }            // offset after the last one

    // Limits a reader that has handed out nothing yet to the `length`
    // bytes from `offset` (a part of the movie, read from there: nothing
    // before it is asked for). E_INVALIDARG, and the reader ends, for an
    // empty part or one past the size that the file table gives. The end
    // after the last byte is checked only when the part reaches the end.
    bool Restrict(uint64_t offset, uint64_t length, std::error_code& ec) {
        if (ended_) {
            ec = failure_;
            return false;
        }
        if (done_ != 0 || length == 0 || offset > file_.size || length > file_.size - offset)
            return End(ec, MakeErrorCode(result::kInvalidArg));
        first_ = offset;
        end_ = offset + length;
        ec.clear();
        return true;
    }

    // The next slice in `slice` (a view: valid until the next large-pair
    // command on the camera) and true; or false when the download has
    // ended: with `ec` clear the movie is complete (its end confirmed),
    // else `ec` says why not (a camera's code, Errc::movie_cut_short,
    // Errc::movie_too_long, E_INVALID_DATA for a slice longer than asked
    // for). After the end it keeps answering false with the same `ec`.
    // `camera` is the one the reader came from.
    bool Next(Camera& camera, ByteView& slice, std::error_code& ec);

private:
    friend class Camera;
    bool End(std::error_code& ec, std::error_code why) {
        ended_ = true;
        failure_ = why;
        ec = why;
        return false;
    }
    // The answer to one byte asked for at the table's end: the reader's
    // end with its outcome. A refusal is no failure, but for a movie of
    // size 0 from which nothing came (nothing else says that the handle is
    // a movie).
    bool Checked(Camera& camera, std::error_code& ec);
    // Up to `want` bytes from `offset`, by the transfer the reader uses.
    ByteView Fetch(Camera& camera, uint64_t offset, uint64_t want, std::error_code& ec) const;

    FileInfo file_;
    bool object_ = false;  // the standard partial-object transfer, not the movie one
    uint32_t slice_ = kMovieSlice;
    uint64_t first_ = 0, end_ = 0;
    uint64_t done_ = 0;
    uint32_t slices_ = 0;
    bool checkAtEnd_ = true;
    bool ended_ = true;
    std::error_code failure_ = MakeErrorCode(result::kInvalidArg);  // a reader from no ReadMovie
};

// ----------------------------------------------------------------- camera

// One open camera: owns one handle record from open to close, and a copy of
// the Api it was opened with (which keeps a loaded kit loaded).
//
// Open, every call and close (the destructor) must run on one thread: the
// kit initialises COM on the opening thread and uninitialises it on the
// closing one. Debug builds (NDEBUG not defined) check this and abort with a
// message on a call from another thread. One call at a time.
class Camera {
public:
    // Opens the camera that `key` selects (16 or more characters of its PnP
    // identifier). Throws Error: S_NO_CAMERA (1) when no camera matched,
    // E_INVALIDARG for a short key, Errc::held when the camera of this key is
    // open (in another program, or in this one).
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
            ec = MakeErrorCode(result::kInvalidArg);
            return camera;
        }
        const OSL_RESULT r = detail::Call(camera.api_.CamOpen, key.c_str(), &camera.handle_);
        // With a non-null handle and a key long enough, the kit's only
        // reason left for E_INVALIDARG is the key's mutex: it is open.
        if (r == result::kInvalidArg && key.size() >= OSL_MIN_DEVICE_KEY_LENGTH) ec = make_error_code(Errc::held);
        else detail::Set(ec, r);
        if (ec) {
            // A record that holds an interface is open whatever the code said:
            // close it rather than leak it.
            if (camera.handle_.extras != nullptr) detail::Call(camera.api_.CamClose, &camera.handle_);
            camera.handle_ = CamHandle{};
        }
        return camera;
    }

    // Opens the only camera there is, without knowing its key: fails with
    // Errc::no_camera_listed when the listing finds none and
    // Errc::several_cameras when it finds more than one (ListCameras then
    // gives their keys), Errc::held when the one camera is open elsewhere.
    static Camera OpenOnly(const Api& api) {
        std::error_code ec;
        Camera camera = OpenOnly(api, ec);
        detail::Throw(ec, "open of the only camera");
        return camera;
    }
    static Camera OpenOnly(const Api& api, std::error_code& ec) {
        const std::vector<CameraInfo> cameras = ListCameras(api, ec);
        if (!ec && cameras.empty()) ec = make_error_code(Errc::no_camera_listed);
        if (!ec && cameras.size() > 1) ec = make_error_code(Errc::several_cameras);
        // A camera that no key selects alone cannot be opened by a key.
        if (!ec && cameras.front().key.empty()) ec = MakeErrorCode(result::kNoCamera);
        if (ec) return Camera(api);
        return Open(api, cameras.front().key, ec);
    }

    ~Camera() {
        if (is_open()) {
            CheckThread();
            ClosePtp();
            detail::Call(api_.CamClose, &handle_);
        }
    }
    // A move ends the standard operations' session of the camera moved from
    // (it holds the handle record's address; its queued events go): the
    // next standard operation opens one again.
    Camera(Camera&& other) noexcept
        : api_(other.api_),
          thread_(other.thread_),
          observer_(other.observer_),
          observerContext_(other.observerContext_) {
        other.ClosePtp();
        handle_ = other.handle_;
        other.handle_ = CamHandle{};
    }
    Camera& operator=(Camera&& other) noexcept {
        if (this != &other) {
            std::error_code ignored;
            Close(ignored);
            other.ClosePtp();
            api_ = other.api_;
            handle_ = other.handle_;
            thread_ = other.thread_;
            observer_ = other.observer_;
            observerContext_ = other.observerContext_;
            other.handle_ = CamHandle{};
        }
        return *this;
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool is_open() const { return handle_.extras != nullptr; }
    // The record, for calls the layer does not wrap. Still owned here.
    const CamHandle& handle() const { return handle_; }

    // Sees each call of the eight operations that this camera makes, as it
    // returns, with the export's name and the kit's own result: also the
    // calls inside one method (the file table's second read, each slice and
    // the probe past a movie's end). For a program that traces every kit
    // call or shows each command's blocks (osl_GetLastCommandData through
    // the Api, not this camera). Null stops it; it moves with the camera.
    using CallObserver = void (*)(void* context, const char* call, OSL_RESULT result);
    void ObserveCalls(CallObserver observer, void* context) {
        observer_ = observer;
        observerContext_ = context;
    }

    // Closes now (the destructor does it otherwise). Closing a closed camera
    // reports E_NOINTERFACE.
    void Close() {
        std::error_code ec;
        Close(ec);
        detail::Throw(ec, "osl_CamClose");
    }
    void Close(std::error_code& ec) {
        if (is_open()) CheckThread();  // a closed camera may be closed (or assigned to) anywhere
        ClosePtp();
        detail::Set(ec, detail::Call(api_.CamClose, &handle_));
    }

    DataGroup5 GetDataGroup5() {
        std::error_code ec;
        DataGroup5 g = GetDataGroup5(ec);
        detail::Throw(ec, "osl_GetCamDataGrp5");
        return g;
    }
    DataGroup5 GetDataGroup5(std::error_code& ec) {
        DataGroup5 g;
        CheckThread();
        detail::Set(ec, Invoke("osl_GetCamDataGrp5", api_.GetCamDataGrp5, &handle_, &g.record));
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
        CheckThread();
        detail::Set(ec, Invoke("osl_GetCamDataGrp4", api_.GetCamDataGrp4, &handle_, &g.record));
        return g;
    }

    // A status block of at most `room` bytes (a larger block is refused with
    // E_OUTOFMEMORY). No block is larger than the large response buffer, so
    // a larger room takes no more memory than that.
    StatusBlock GetStatus(uint32_t param0, uint32_t param1, uint32_t param2, uint32_t room = 4096) {
        std::error_code ec;
        StatusBlock block = GetStatus(param0, param1, param2, room, ec);
        detail::Throw(ec, "osl_GetCamStatus2");
        return block;
    }
    StatusBlock GetStatus(uint32_t param0, uint32_t param1, uint32_t param2, uint32_t room, std::error_code& ec) {
        CheckThread();
        StatusBlock block;
        if (room > kLargestSlice) room = kLargestSlice;
        if (!Allocate(block.bytes, room != 0 ? room : 1u, ec)) return block;
        detail::Set(ec, Invoke("osl_GetCamStatus2", api_.GetCamStatus2, &handle_, param0, param1, param2,
                               block.bytes.data(), room, &block.reportedCount));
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
        CheckThread();
        CamCanSetInfo5 list{};
        detail::Set(ec, Invoke("osl_GetCamCanSetInfo5", api_.GetCamCanSetInfo5, &handle_, &list));
        if (ec) return {};
        return Settings(api_, list);
    }

    // The whole file table: asks again, with room for them all, while the
    // camera reports more files than there was room for.
    FileTable GetFiles() {
        std::error_code ec;
        FileTable t = GetFiles(ec);
        detail::Throw(ec, "osl_GetPictFileInfo2");
        return t;
    }
    FileTable GetFiles(std::error_code& ec) {
        FileTable table = GetFiles(kFirstFileRoom, ec);
        // A camera whose table grows between two answers gets a few more
        // chances; the count it reports is bounded by its answer's size.
        for (int round = 0; round < 4 && !ec && table.reportedCount > static_cast<int32_t>(table.files.size());
             ++round) {
            const std::size_t before = table.files.size();
            table = GetFiles(table.reportedCount, ec);
            if (!ec && table.files.size() <= before) break;  // no more room helps: the records the kit filled
        }
        return table;
    }
    // The first `capacity` files of the table (reportedCount gives them all).
    FileTable GetFiles(int32_t capacity) {
        std::error_code ec;
        FileTable t = GetFiles(capacity, ec);
        detail::Throw(ec, "osl_GetPictFileInfo2");
        return t;
    }
    FileTable GetFiles(int32_t capacity, std::error_code& ec) {
        CheckThread();
        FileTable table;
        // The kit fills at most one record per slot of the answer's offset
        // table, which lies in the small response buffer: more room than
        // that is never used.
        const int32_t most = static_cast<int32_t>(SmallAnswerRoom() / 4);
        const int32_t room = capacity < most ? capacity : most;
        std::vector<PictFileInfo2> records;
        if (!Allocate(records, room > 0 ? static_cast<std::size_t>(room) : 1u, ec)) return table;
        int32_t count = 0;
        uint8_t* raw = nullptr;
        uint32_t rawLength = 0;
        detail::Set(ec, Invoke("osl_GetPictFileInfo2", api_.GetPictFileInfo2, &handle_, records.data(), room, &count,
                               &raw, &rawLength));
        if (ec) return table;
        table.reportedCount = count;
        table.raw = {raw, rawLength >= OSL_RESPONSE_HEADER_SIZE ? rawLength - OSL_RESPONSE_HEADER_SIZE : 0u};
        const int32_t shown = count < room ? count : room;
        try {
            table.files.reserve(shown > 0 ? static_cast<std::size_t>(shown) : 0u);
            for (int32_t i = 0; i < shown; ++i) table.files.push_back(Decode(records[static_cast<std::size_t>(i)]));
        } catch (const std::bad_alloc&) {
            ec = MakeErrorCode(result::kOutOfMemory);
            return FileTable{};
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
        CheckThread();
        uint8_t* data = nullptr;
        uint32_t length = 0;
        detail::Set(ec, Invoke("osl_GetCamViewFrame", api_.GetCamViewFrame, &handle_, &data, &length));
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
        CheckThread();
        uint8_t* data = nullptr;
        uint32_t length = 0;
        detail::Set(ec, Invoke("osl_GetPartialMovieFile", api_.GetPartialMovieFile, &handle_, selector, firstValue,
                               secondValue, &data, &length));
        if (ec) return {};
        return {data, length};
    }

    // Downloads movie `handle` in slices of `slice` bytes, handing each to
    // `sink` (a callable taking a ByteView, valid during the call, and
    // returning bool, std::error_code or nothing) and then calling
    // `progress(done, total)`.
    //
    // The movie's size is its entry's in the file table (Errc::no_file when
    // there is none). A slice may come back shorter than asked for (the
    // next one starts where it ended); an empty one before the end is
    // Errc::movie_cut_short, one longer than asked for E_INVALID_DATA. After
    // the last byte one more byte is asked for: when the camera has it, the
    // movie is longer than the table says (Errc::movie_too_long); a refusal
    // is no failure, but for a movie of size 0 (nothing else came from the
    // camera to say that the handle is a movie). A camera's
    // failure ends the download with its code; so does a sink's refusal
    // (Errc::sink_stopped, or the sink's own code).
    //
    // On any failure the sink has received an incomplete movie, or a movie
    // whose end is unconfirmed: a file written from it must be discarded.
    // The result counts what the sink received, also on failure.
    template <class Sink, class Progress = NoProgress,
              class = std::enable_if_t<!detail::kIsErrorCode<Progress>>>
    MovieDownload DownloadMovie(uint32_t handle, Sink&& sink, Progress&& progress = Progress(),
                                uint32_t slice = kMovieSlice) {
        std::error_code ec;
        MovieDownload d = DownloadMovie(handle, sink, progress, slice, ec);
        if (ec)
            detail::Throw(ec, "download of movie " + std::to_string(handle) + " at byte " + std::to_string(d.bytes) +
                                  " of " + std::to_string(d.file.size));
        return d;
    }
    template <class Sink>
    MovieDownload DownloadMovie(uint32_t handle, Sink&& sink, std::error_code& ec) {
        return DownloadMovie(handle, sink, NoProgress(), kMovieSlice, ec);
    }
    template <class Sink, class Progress>
    MovieDownload DownloadMovie(uint32_t handle, Sink&& sink, Progress&& progress, std::error_code& ec) {
        return DownloadMovie(handle, sink, progress, kMovieSlice, ec);
    }
    template <class Sink, class Progress>
    MovieDownload DownloadMovie(uint32_t handle, Sink&& sink, Progress&& progress, uint32_t slice,
                                std::error_code& ec) {
        MovieDownload d;
        try {
            MovieReader reader = ReadMovie(handle, slice, ec);
            d.file = reader.file();
            ByteView piece;
            while (!ec && reader.Next(*this, piece, ec)) {
                if (!detail::Deliver(sink, piece, ec)) break;
                d.bytes += piece.size;
                ++d.slices;
                progress(d.bytes, uint64_t{d.file.size});
            }
        } catch (const std::bad_alloc&) {  // copies of the table's texts; a sink's own
            ec = MakeErrorCode(result::kOutOfMemory);
        }
        return d;
    }

    // The same download one slice at a time, for a caller that runs other
    // commands between the slices (live view during a download): the
    // reader holds the movie's file-table entry and how far it got, and
    // each MovieReader::Next(camera, ...) asks for one slice by the rules
    // of DownloadMovie. The file table is read here (Errc::no_file for a
    // handle it does not have, E_INVALIDARG for a slice of 0 bytes). With
    // MovieEndCheck::kBeforeFirst the end is checked here too, so a movie
    // longer than its table says fails before any byte is handed out.
    MovieReader ReadMovie(uint32_t handle, const MovieReadOptions& options, std::error_code& ec);
    MovieReader ReadMovie(uint32_t handle, uint32_t slice, std::error_code& ec) {
        MovieReadOptions options;
        options.slice = slice;
        return ReadMovie(handle, options, ec);
    }

    // ------------------------------------------- standard operations (ostrel_ptp)

    // What the camera says of itself. The kit keeps it for the handle and
    // refuses an operation the camera does not list before sending it.
    DeviceInfo GetDeviceInfo() {
        std::error_code ec;
        DeviceInfo d = GetDeviceInfo(ec);
        detail::Throw(ec, "GetDeviceInfo");
        return d;
    }
    DeviceInfo GetDeviceInfo(std::error_code& ec);

    // The camera's stores, and one store's info.
    std::vector<uint32_t> GetStorageIds() {
        std::error_code ec;
        std::vector<uint32_t> ids = GetStorageIds(ec);
        detail::Throw(ec, "GetStorageIDs");
        return ids;
    }
    std::vector<uint32_t> GetStorageIds(std::error_code& ec);
    StorageInfo GetStorageInfo(uint32_t storage) {
        std::error_code ec;
        StorageInfo s = GetStorageInfo(storage, ec);
        detail::Throw(ec, "GetStorageInfo");
        return s;
    }
    StorageInfo GetStorageInfo(uint32_t storage, std::error_code& ec);

    // The handles of the objects (files and folders) in `storage`
    // (0xFFFFFFFF: every store), of `format` (0: any), in `parent` (0: any;
    // 0xFFFFFFFF: the root).
    std::vector<uint32_t> GetObjectHandles(uint32_t storage = 0xFFFFFFFFu, uint16_t format = 0, uint32_t parent = 0) {
        std::error_code ec;
        std::vector<uint32_t> h = GetObjectHandles(storage, format, parent, ec);
        detail::Throw(ec, "GetObjectHandles");
        return h;
    }
    std::vector<uint32_t> GetObjectHandles(uint32_t storage, uint16_t format, uint32_t parent, std::error_code& ec);

    // Every field of object `handle`'s dataset (the camera's
    // Invalid_ObjectHandle, CAMERA 0x2009, for a handle it does not have).
    ObjectInfo GetObjectInfo(uint32_t handle) {
        std::error_code ec;
        ObjectInfo o = GetObjectInfo(handle, ec);
        detail::Throw(ec, "GetObjectInfo of object " + std::to_string(handle));
        return o;
    }
    ObjectInfo GetObjectInfo(uint32_t handle, std::error_code& ec);

    // Up to `length` bytes of object `handle` from `offset` (the standard
    // partial transfer: offsets below 4 GiB). A view: valid until the next
    // command on its buffer pair or close.
    ByteView GetObjectSlice(uint32_t handle, uint64_t offset, uint64_t length) {
        std::error_code ec;
        ByteView v = GetObjectSlice(handle, offset, length, ec);
        detail::Throw(ec, "GetPartialObject");
        return v;
    }
    ByteView GetObjectSlice(uint32_t handle, uint64_t offset, uint64_t length, std::error_code& ec);

    // The thumbnail of object `handle` (a JPEG for a still), a view as above.
    ByteView GetThumbnail(uint32_t handle) {
        std::error_code ec;
        ByteView v = GetThumbnail(handle, ec);
        detail::Throw(ec, "GetThumb");
        return v;
    }
    ByteView GetThumbnail(uint32_t handle, std::error_code& ec);

    // Downloads file `handle` (any object: stills, RAW, sound, movies) from
    // byte `from` on, by the rules of DownloadMovie: the size is the
    // object's (its info is read first), each slice goes to `sink` and then
    // `progress(done, total)` (done counts from the file's start), a camera
    // that stops before the size is Errc::movie_cut_short, one with bytes
    // past it Errc::movie_too_long. Resuming at `from` continues a partial
    // copy of the first `from` bytes (E_INVALIDARG when `from` is past the
    // size). On any failure what the sink received is incomplete and must
    // not be kept as the file, though it may be kept to resume from.
    // Files of 4 GiB or more (a size of 0xFFFFFFFF) are E_NOTIMPL: the
    // standard partial transfer reaches no further.
    template <class Sink, class Progress = NoProgress,
              class = std::enable_if_t<!detail::kIsErrorCode<Progress>>>
    FileDownload DownloadFile(uint32_t handle, Sink&& sink, Progress&& progress = Progress(), uint64_t from = 0) {
        std::error_code ec;
        FileDownload d = DownloadFile(handle, sink, progress, from, ec);
        if (ec)
            detail::Throw(ec, "download of file " + std::to_string(handle) + " at byte " +
                                  std::to_string(d.from + d.bytes) + " of " + std::to_string(d.object.size));
        return d;
    }
    template <class Sink>
    FileDownload DownloadFile(uint32_t handle, Sink&& sink, std::error_code& ec) {
        return DownloadFile(handle, sink, NoProgress(), 0, ec);
    }
    template <class Sink, class Progress>
    FileDownload DownloadFile(uint32_t handle, Sink&& sink, Progress&& progress, uint64_t from, std::error_code& ec) {
        FileDownload d;
        d.object.handle = handle;
        d.from = from;
        const ObjectInfo object = GetObjectInfo(handle, ec);
        if (ec) return d;
        return DownloadFile(object, sink, progress, from, kMovieSlice, ec);
    }
    // The same for an object whose info the caller read already, in slices
    // of `slice` bytes.
    template <class Sink, class Progress>
    FileDownload DownloadFile(const ObjectInfo& object, Sink&& sink, Progress&& progress, uint64_t from,
                              uint32_t slice, std::error_code& ec) {
        FileDownload d;
        try {
            d.object = object;
            d.from = from;
            FileReader reader = ReadFile(object, slice, from, ec);
            ByteView piece;
            while (!ec && reader.Next(*this, piece, ec)) {
                if (!detail::Deliver(sink, piece, ec)) break;
                d.bytes += piece.size;
                ++d.slices;
                progress(from + d.bytes, uint64_t{object.size});
            }
        } catch (const std::bad_alloc&) {
            ec = MakeErrorCode(result::kOutOfMemory);
        }
        return d;
    }

    // The same download one slice at a time (FileReader::Next), from byte
    // `from` of the object.
    FileReader ReadFile(const ObjectInfo& object, uint32_t slice, uint64_t from, std::error_code& ec);

    // The bare InitiateCapture: the camera takes a picture into `storage`
    // (0: its choice) in `format` (0: its choice) and reports it by events.
    void InitiateCapture(uint32_t storage, uint16_t format, std::error_code& ec);

    // Takes a picture (InitiateCapture, the camera's choice of store and
    // format) and returns the new object's info once the camera reported
    // it: its ObjectAdded event (the first new object, where a capture
    // makes several files; CaptureComplete is not waited for, as Windows
    // delivers no other events to applications). Events that waited in the
    // queue before the capture are dropped first. Where the platform
    // delivers no events (or lost some) the object handles are polled
    // every 100 ms for the new one. No new object within `timeout`:
    // Errc::capture_timed_out.
    ObjectInfo Capture(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::error_code ec;
        ObjectInfo o = Capture(timeout, ec);
        detail::Throw(ec, "capture");
        return o;
    }
    ObjectInfo Capture(std::chrono::milliseconds timeout, std::error_code& ec);

    // A property's description: type, current and factory value, form.
    PropertyDesc GetPropertyDesc(uint16_t code) {
        std::error_code ec;
        PropertyDesc d = GetPropertyDesc(code, ec);
        detail::Throw(ec, "GetDevicePropDesc");
        return d;
    }
    PropertyDesc GetPropertyDesc(uint16_t code, std::error_code& ec);

    // A property's current value.
    PropertyValue GetPropertyValue(uint16_t code) {
        std::error_code ec;
        PropertyValue v = GetPropertyValue(code, ec);
        detail::Throw(ec, "GetDevicePropValue");
        return v;
    }
    PropertyValue GetPropertyValue(uint16_t code, std::error_code& ec);

    // Sets a property. The kit encodes the value by the property's data
    // type and checks it against the form of its description and, for a
    // setting of the settable-values list, against the list: a value not
    // allowed is refused with a code and nothing is sent. A value whose
    // `type` is 0 takes the property's own type.
    void SetPropertyValue(uint16_t code, const PropertyValue& value) {
        std::error_code ec;
        SetPropertyValue(code, value, ec);
        detail::Throw(ec, "SetDevicePropValue");
    }
    void SetPropertyValue(uint16_t code, const PropertyValue& value, std::error_code& ec);

    // Typed forms for integer properties: the value as T (E_INVALIDARG when
    // the property's value does not fit T), and a T set with the
    // property's own type.
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    T GetSetting(uint16_t code) {
        std::error_code ec;
        T v = GetSetting<T>(code, ec);
        detail::Throw(ec, "GetDevicePropValue");
        return v;
    }
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    T GetSetting(uint16_t code, std::error_code& ec) {
        const PropertyValue v = GetPropertyValue(code, ec);
        if (ec) return T{};
        if (v.is_string()) {
            ec = MakeErrorCode(result::kInvalidArg);
            return T{};
        }
        const T t = static_cast<T>(v.number);
        const bool fits = v.is_signed() ? static_cast<int64_t>(t) == v.signed_number() &&
                                              (std::is_signed_v<T> || v.signed_number() >= 0)
                                        : static_cast<uint64_t>(t) == v.number && (!std::is_signed_v<T> || t >= 0);
        if (!fits) ec = MakeErrorCode(result::kInvalidArg);
        return fits ? t : T{};
    }
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    void SetSetting(uint16_t code, T value) {
        std::error_code ec;
        SetSetting(code, value, ec);
        detail::Throw(ec, "SetDevicePropValue");
    }
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    void SetSetting(uint16_t code, T value, std::error_code& ec) {
        PropertyValue v;
        v.number = static_cast<uint64_t>(value);
        SetPropertyValue(code, v, ec);
    }

    // The camera's next event, waiting at most `timeout` (0: only what is
    // queued); nothing, with `ec` clear, when none came. The platform's
    // codes pass on: a platform that delivers no events (then poll the
    // object handles: EventWatcher does), the queue's overflow (*lost, when
    // given, says how many events it dropped; the next wait goes on).
    std::optional<Event> WaitEvent(std::chrono::milliseconds timeout, std::error_code& ec, uint32_t* lost = nullptr);
    std::optional<Event> WaitEvent(std::chrono::milliseconds timeout) {
        std::error_code ec;
        std::optional<Event> e = WaitEvent(timeout, ec);
        detail::Throw(ec, "wait for an event");
        return e;
    }

    // Clears one entry of the camera's image database.
    void Clear(uint32_t selector) {
        std::error_code ec;
        Clear(selector, ec);
        detail::Throw(ec, "osl_ClearImageDBSignle");
    }
    void Clear(uint32_t selector, std::error_code& ec) {
        CheckThread();
        detail::Set(ec, Invoke("osl_ClearImageDBSignle", api_.ClearImageDBSignle, &handle_, selector));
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
        if (!Allocate(c.request, requestRoom != 0 ? requestRoom : 1u, ec) ||
            !Allocate(c.response, responseRoom != 0 ? responseRoom : 1u, ec))
            return LastCommand{};
        detail::Set(ec, detail::Call(api_.GetLastCommandData, &handle_, c.request.data(), &requestRoom,
                                     c.response.data(), &responseRoom));
        if (ec) return LastCommand{};
        c.request.resize(requestRoom);
        c.response.resize(responseRoom);
        c.large = large;
        return c;
    }

private:
    static constexpr int32_t kFirstFileRoom = 256;

    explicit Camera(const Api& api) : api_(api), thread_(std::this_thread::get_id()) {}

    static std::string Text(const char* text, std::size_t room) { return std::string(text, strnlen(text, room)); }
    static FileInfo Decode(const PictFileInfo2& r) {
        FileInfo f;
        f.type = Text(r.fileType, sizeof r.fileType);
        f.name = Text(r.textA, sizeof r.textA);
        f.captured = Text(r.textB, sizeof r.textB);
        f.size = r.valueA;
        f.handle = r.valueB;
        f.width = r.numberA;
        f.height = r.numberB;
        f.jpeg = r.objectFormat == OSL_OBJECT_FORMAT_EXIF_JPEG;
        return f;
    }
    // Zeroed room for `n` elements; false and E_OUTOFMEMORY when there is no
    // memory for them (the error_code forms never throw).
    template <class T>
    static bool Allocate(std::vector<T>& v, std::size_t n, std::error_code& ec) {
        try {
            v.assign(n, T{});
            return true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        ec = MakeErrorCode(result::kOutOfMemory);
        return false;
    }
    // The answer data that fit the handle's small response buffer.
    uint32_t SmallAnswerRoom() const {
        const uint32_t size = handle_.smallResponseSize != 0 ? handle_.smallResponseSize : OSL_SMALL_RESPONSE_SIZE;
        return size > OSL_RESPONSE_HEADER_SIZE ? size - OSL_RESPONSE_HEADER_SIZE : 0u;
    }

    // Debug builds: aborts when the camera is used on another thread than the
    // one that opened it (the kit's rule for a handle).
    void CheckThread() const {
#ifndef NDEBUG
        if (std::this_thread::get_id() != thread_) {
            std::fprintf(stderr, "ostrel::Camera used on another thread than the one that opened it\n");
            std::abort();
        }
#endif
    }

    // One call of an operation, seen by the observer.
    template <class F, class... A>
    OSL_RESULT Invoke(const char* call, F function, A... args) {
        const OSL_RESULT r = detail::Call(function, args...);
        if (observer_ != nullptr) observer_(observerContext_, call, r);
        return r;
    }

    // The session of the standard operations, opened by the first of them
    // (it reads the device info and registers for events), closed before
    // the handle.
    PtpSession* Ptp(std::error_code& ec) {
        CheckThread();
        if (ptp_) return ptp_.get();
        try {
            ptp_.reset(new PtpSession{});
        } catch (const std::bad_alloc&) {
            ec = MakeErrorCode(result::kOutOfMemory);
            return nullptr;
        }
        detail::Set(ec, detail::Call(api_.PtpOpen, &handle_, ptp_.get(), static_cast<PtpDeviceInfo*>(nullptr)));
        if (ec) ptp_.reset();
        return ptp_.get();
    }
    void ClosePtp() noexcept {
        if (ptp_) detail::Call(api_.PtpClose, ptp_.get());
        ptp_.reset();
    }

    Api api_;
    CamHandle handle_{};
    std::thread::id thread_;
    CallObserver observer_ = nullptr;
    void* observerContext_ = nullptr;
    std::unique_ptr<PtpSession> ptp_;
};

inline MovieReader Camera::ReadMovie(uint32_t handle, const MovieReadOptions& options, std::error_code& ec) {
    MovieReader reader;
    reader.file_.handle = handle;
    if (options.slice == 0) {
        reader.End(ec, MakeErrorCode(result::kInvalidArg));
        return reader;
    }
    const FileTable table = GetFiles(ec);
    if (ec) {
        reader.End(ec, ec);
        return reader;
    }
    const FileInfo* entry = table.Find(handle);
    if (entry == nullptr) {
        reader.End(ec, make_error_code(Errc::no_file));
        return reader;
    }
    try {
        reader.file_ = *entry;
    } catch (const std::bad_alloc&) {
        reader.End(ec, MakeErrorCode(result::kOutOfMemory));
        return reader;
    }
    reader.slice_ = options.slice;
    reader.first_ = 0;
    reader.end_ = reader.file_.size;
    reader.ended_ = false;
    if (options.check == MovieEndCheck::kBeforeFirst) {
        reader.checkAtEnd_ = false;
        if (!reader.Checked(*this, ec)) return reader;
    }
    ec.clear();
    return reader;
}

inline bool MovieReader::Checked(Camera& camera, std::error_code& ec) {
    // The camera may have more than the table said: ask for what follows.
    // A camera may refuse the offset at the end once it sent the movie;
    // with nothing received, its refusal is the only answer there is.
    std::error_code probe;
    const ByteView extra = Fetch(camera, file_.size, 1, probe);
    if (probe) {
        if (file_.size == 0) return End(ec, probe);
        return true;
    }
    if (!extra.empty()) return End(ec, make_error_code(Errc::movie_too_long));
    return true;
}

inline bool MovieReader::Next(Camera& camera, ByteView& slice, std::error_code& ec) {
    slice = {};
    if (ended_) {
        ec = failure_;
        return false;
    }
    const uint64_t at = first_ + done_;
    if (at < end_) {
        const uint64_t want = end_ - at < slice_ ? end_ - at : slice_;
        const ByteView piece = Fetch(camera, at, want, ec);
        if (ec) return End(ec, ec);
        if (piece.empty()) return End(ec, make_error_code(Errc::movie_cut_short));
        if (piece.size > want) return End(ec, MakeErrorCode(result::kInvalidData));
        done_ += piece.size;
        ++slices_;
        slice = piece;
        return true;
    }
    // A part that ends before the movie does, or a movie whose end was
    // checked before its first byte, has nothing left to confirm.
    if (!checkAtEnd_ || end_ < file_.size) return End(ec, std::error_code());
    if (!Checked(camera, ec)) return false;
    return End(ec, std::error_code());
}


namespace detail {
inline std::string PtpText(const char (&text)[OSL_PTP_STRING_SIZE]) {
    return std::string(text, strnlen(text, sizeof text));
}
// Bytes of a PTP integer type on the wire; 0 for others.
inline unsigned PtpIntegerSize(uint16_t type) {
    switch (type) {
        case OSL_PTP_TYPE_INT8:
        case OSL_PTP_TYPE_UINT8: return 1;
        case OSL_PTP_TYPE_INT16:
        case OSL_PTP_TYPE_UINT16: return 2;
        case OSL_PTP_TYPE_INT32:
        case OSL_PTP_TYPE_UINT32: return 4;
        case OSL_PTP_TYPE_INT64:
        case OSL_PTP_TYPE_UINT64: return 8;
        case OSL_PTP_TYPE_INT128:
        case OSL_PTP_TYPE_UINT128: return 16;
        default: return 0;
    }
}
inline PropertyValue FromPtp(const PtpValue& v) {
    PropertyValue out;
    out.type = v.dataType;
    const uint32_t length = v.length < OSL_PTP_VALUE_SIZE ? v.length : OSL_PTP_VALUE_SIZE;
    if (v.dataType == OSL_PTP_TYPE_STRING) {
        out.text.assign(reinterpret_cast<const char*>(v.data), strnlen(reinterpret_cast<const char*>(v.data), length));
    } else if (PtpIntegerSize(v.dataType) != 0) {
        out.number = LoadLE(v.data, 8);
        if (PtpIntegerSize(v.dataType) == 16) out.elements.assign(v.data, v.data + 16);
    } else {
        out.elements.assign(v.data, v.data + length);
    }
    return out;
}
// False for a value that does not fit the record (E_INVALIDARG).
inline bool ToPtp(const PropertyValue& in, PtpValue* v) {
    *v = PtpValue{};
    v->dataType = in.type;
    const unsigned size = PtpIntegerSize(in.type);
    if (in.type == OSL_PTP_TYPE_STRING) {
        if (in.text.size() >= OSL_PTP_VALUE_SIZE || in.text.find('\0') != std::string::npos) return false;
        std::memcpy(v->data, in.text.data(), in.text.size());
        v->length = static_cast<uint32_t>(in.text.size());
    } else if (size == 16 && in.elements.size() == 16) {
        std::memcpy(v->data, in.elements.data(), 16);
        v->length = 16;
    } else if (size != 0) {
        const bool negative = in.is_signed() && in.signed_number() < 0;
        for (unsigned i = 0; i < 16; ++i)
            v->data[i] = i < 8 ? static_cast<uint8_t>(in.number >> (8 * i)) : (negative ? 0xFF : 0x00);
        v->length = size;
    } else {
        if (in.elements.size() > OSL_PTP_VALUE_SIZE) return false;
        if (!in.elements.empty()) std::memcpy(v->data, in.elements.data(), in.elements.size());
        v->length = static_cast<uint32_t>(in.elements.size());
    }
    return true;
}
// Codes into a vector, asked again with more room while the camera has more.
template <class Ask>
std::vector<uint32_t> Counted(Ask ask, std::error_code& ec) {
    std::vector<uint32_t> out;
    try {
        uint32_t capacity = 256;
        for (int round = 0; round < 4; ++round) {
            out.assign(capacity, 0);
            uint32_t count = 0;
            Set(ec, ask(out.data(), capacity, &count));
            if (ec) return {};
            if (count <= capacity) {
                out.resize(count);
                return out;
            }
            capacity = count;
        }
        ec = MakeErrorCode(result::kInvalidData);  // a camera that keeps answering with more
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
    } catch (const std::length_error&) {
        ec = MakeErrorCode(result::kOutOfMemory);
    }
    return {};
}
}  // namespace detail

inline DeviceInfo Camera::GetDeviceInfo(std::error_code& ec) {
    DeviceInfo d;
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return d;
    std::unique_ptr<PtpDeviceInfo> r;
    try {
        r.reset(new PtpDeviceInfo{});
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return d;
    }
    detail::Set(ec, detail::Call(api_.PtpGetDeviceInfo, session, r.get()));
    if (ec) return d;
    // The lists by their offsets (packed members: read byte by byte).
    const auto* base = reinterpret_cast<const uint8_t*>(r.get());
    const auto list = [base](std::size_t offset, uint32_t count) {
        std::vector<uint16_t> codes(count < OSL_PTP_LIST_MAX ? count : OSL_PTP_LIST_MAX);
        for (std::size_t i = 0; i < codes.size(); ++i)
            codes[i] = static_cast<uint16_t>(detail::LoadLE(base + offset + 2 * i, 2));
        return codes;
    };
    try {
        d.standardVersion = r->standardVersion;
        d.vendorExtensionId = r->vendorExtensionId;
        d.vendorExtensionVersion = r->vendorExtensionVersion;
        d.vendorExtensionDesc = detail::PtpText(r->vendorExtensionDesc);
        d.functionalMode = r->functionalMode;
        d.operations = list(offsetof(PtpDeviceInfo, operations), r->operationCount);
        d.events = list(offsetof(PtpDeviceInfo, events), r->eventCount);
        d.properties = list(offsetof(PtpDeviceInfo, properties), r->propertyCount);
        d.captureFormats = list(offsetof(PtpDeviceInfo, captureFormats), r->captureFormatCount);
        d.imageFormats = list(offsetof(PtpDeviceInfo, imageFormats), r->imageFormatCount);
        d.manufacturer = detail::PtpText(r->manufacturer);
        d.model = detail::PtpText(r->model);
        d.deviceVersion = detail::PtpText(r->deviceVersion);
        d.serialNumber = detail::PtpText(r->serialNumber);
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return DeviceInfo{};
    }
    return d;
}

inline std::vector<uint32_t> Camera::GetStorageIds(std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return {};
    return detail::Counted(
        [&](uint32_t* room, uint32_t capacity, uint32_t* count) {
            return detail::Call(api_.PtpGetStorageIDs, session, room, capacity, count);
        },
        ec);
}

inline StorageInfo Camera::GetStorageInfo(uint32_t storage, std::error_code& ec) {
    StorageInfo s;
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return s;
    PtpStorageInfo r{};
    detail::Set(ec, detail::Call(api_.PtpGetStorageInfo, session, storage, &r));
    if (ec) return s;
    s.id = storage;
    s.type = r.storageType;
    s.filesystemType = r.filesystemType;
    s.accessCapability = r.accessCapability;
    s.maxCapacity = r.maxCapacity;
    s.freeSpace = r.freeSpaceInBytes;
    s.freeImages = r.freeSpaceInImages;
    try {
        s.description = detail::PtpText(r.storageDescription);
        s.label = detail::PtpText(r.volumeLabel);
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return StorageInfo{};
    }
    return s;
}

inline std::vector<uint32_t> Camera::GetObjectHandles(uint32_t storage, uint16_t format, uint32_t parent,
                                                      std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return {};
    return detail::Counted(
        [&](uint32_t* room, uint32_t capacity, uint32_t* count) {
            return detail::Call(api_.PtpGetObjectHandles, session, storage, format, parent, room, capacity, count);
        },
        ec);
}

inline ObjectInfo Camera::GetObjectInfo(uint32_t handle, std::error_code& ec) {
    ObjectInfo o;
    o.handle = handle;
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return o;
    std::unique_ptr<PtpObjectInfo> r;
    try {
        r.reset(new PtpObjectInfo{});
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return o;
    }
    detail::Set(ec, detail::Call(api_.PtpGetObjectInfo, session, handle, r.get()));
    if (ec) return o;
    o.storageId = r->storageId;
    o.format = r->objectFormat;
    o.protection = r->protectionStatus;
    o.size = r->objectCompressedSize;
    o.thumbFormat = r->thumbFormat;
    o.thumbSize = r->thumbCompressedSize;
    o.thumbWidth = r->thumbPixWidth;
    o.thumbHeight = r->thumbPixHeight;
    o.width = r->imagePixWidth;
    o.height = r->imagePixHeight;
    o.bitDepth = r->imageBitDepth;
    o.parent = r->parentObject;
    o.associationType = r->associationType;
    o.associationDesc = r->associationDesc;
    o.sequenceNumber = r->sequenceNumber;
    try {
        o.filename = detail::PtpText(r->filename);
        o.captured = detail::PtpText(r->captureDate);
        o.modified = detail::PtpText(r->modificationDate);
        o.keywords = detail::PtpText(r->keywords);
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        ObjectInfo none;
        none.handle = handle;
        return none;
    }
    return o;
}

inline ByteView Camera::GetObjectSlice(uint32_t handle, uint64_t offset, uint64_t length, std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return {};
    // The standard transfer's offset is 32 bits; a slice is at most what the
    // large pair holds.
    if (offset > 0xFFFFFFFFu) {
        ec = MakeErrorCode(result::kNotImplemented);
        return {};
    }
    const uint32_t want = static_cast<uint32_t>(length < OSL_PTP_MAX_SLICE ? length : OSL_PTP_MAX_SLICE);
    uint8_t* data = nullptr;
    uint32_t got = 0;
    detail::Set(ec, detail::Call(api_.PtpGetPartialObject, session, handle, static_cast<uint32_t>(offset), want, &data,
                                 &got));
    if (ec) return {};
    return {data, got};
}

inline ByteView Camera::GetThumbnail(uint32_t handle, std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return {};
    uint8_t* data = nullptr;
    uint32_t got = 0;
    detail::Set(ec, detail::Call(api_.PtpGetThumb, session, handle, &data, &got));
    if (ec) return {};
    return {data, got};
}

inline void Camera::InitiateCapture(uint32_t storage, uint16_t format, std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return;
    detail::Set(ec, detail::Call(api_.PtpInitiateCapture, session, storage, format));
}

inline PropertyDesc Camera::GetPropertyDesc(uint16_t code, std::error_code& ec) {
    PropertyDesc d;
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return d;
    try {
        // Room for a usual enumeration; asked again with room for a longer one.
        std::unique_ptr<PtpPropDesc> r(new PtpPropDesc{});
        std::vector<PtpValue> values(32);
        detail::Set(ec, detail::Call(api_.PtpGetDevicePropDesc, session, code, r.get(), values.data(),
                                     static_cast<uint32_t>(values.size())));
        if (!ec && r->enumCount > values.size()) {
            values.assign(r->enumCount, PtpValue{});
            detail::Set(ec, detail::Call(api_.PtpGetDevicePropDesc, session, code, r.get(), values.data(),
                                         static_cast<uint32_t>(values.size())));
        }
        if (ec) return d;
        d.code = r->propertyCode;
        d.type = r->dataType;
        d.settable = r->getSet != 0;
        d.factory = detail::FromPtp(r->factoryDefault);
        d.current = detail::FromPtp(r->current);
        d.form = r->formFlag == OSL_PTP_FORM_RANGE         ? PropertyDesc::Form::range
                 : r->formFlag == OSL_PTP_FORM_ENUMERATION ? PropertyDesc::Form::enumeration
                                                           : PropertyDesc::Form::none;
        if (d.form == PropertyDesc::Form::range) {
            d.minimum = detail::FromPtp(r->rangeMin);
            d.maximum = detail::FromPtp(r->rangeMax);
            d.step = detail::FromPtp(r->rangeStep);
        }
        const std::size_t n = r->enumCount < values.size() ? r->enumCount : values.size();
        if (d.form == PropertyDesc::Form::enumeration)
            for (std::size_t i = 0; i < n; ++i) d.values.push_back(detail::FromPtp(values[i]));
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return PropertyDesc{};
    } catch (const std::length_error&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return PropertyDesc{};
    }
    return d;
}

inline PropertyValue Camera::GetPropertyValue(uint16_t code, std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return {};
    PtpValue v{};
    detail::Set(ec, detail::Call(api_.PtpGetDevicePropValue, session, code, static_cast<uint16_t>(0), &v));
    if (ec) return {};
    try {
        return detail::FromPtp(v);
    } catch (const std::bad_alloc&) {
        ec = MakeErrorCode(result::kOutOfMemory);
        return {};
    }
}

inline void Camera::SetPropertyValue(uint16_t code, const PropertyValue& value, std::error_code& ec) {
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return;
    PropertyValue typed = value;
    if (typed.type == 0) {
        const PropertyDesc desc = GetPropertyDesc(code, ec);
        if (ec) return;
        typed.type = desc.type;
        // A number of a signed type was given as its bits: sign-extend them.
        const unsigned size = detail::PtpIntegerSize(typed.type);
        if (typed.is_signed() && size != 0 && size < 8) {
            const uint64_t sign = uint64_t{1} << (size * 8 - 1);
            typed.number &= (sign << 1) - 1;
            typed.number = (typed.number ^ sign) - sign;
        }
    }
    PtpValue v{};
    if (!detail::ToPtp(typed, &v)) {
        ec = MakeErrorCode(result::kInvalidArg);
        return;
    }
    detail::Set(ec, detail::Call(api_.PtpSetDevicePropValue, session, code, &v));
}

inline std::optional<Event> Camera::WaitEvent(std::chrono::milliseconds timeout, std::error_code& ec, uint32_t* lost) {
    if (lost != nullptr) *lost = 0;
    PtpSession* session = Ptp(ec);
    if (session == nullptr) return std::nullopt;
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    PtpEvent e{};
    const OSL_RESULT r = detail::Call(api_.PtpWaitEvent, session,
                                      static_cast<uint32_t>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms), &e);
    if (r == result::kNoEventYet) {
        ec.clear();
        return std::nullopt;
    }
    detail::Set(ec, r);
    if (r == result::kEventsLost && lost != nullptr) *lost = e.lost;
    if (ec) return std::nullopt;
    Event out;
    out.code = e.code;
    out.parameterCount = static_cast<uint8_t>(e.paramCount < 3 ? e.paramCount : 3);
    for (unsigned i = 0; i < out.parameterCount; ++i) out.parameters[i] = e.params[i];
    return out;
}

inline FileReader Camera::ReadFile(const ObjectInfo& object, uint32_t slice, uint64_t from, std::error_code& ec) {
    FileReader reader;
    reader.file_.handle = object.handle;
    reader.object_ = true;
    if (slice == 0 || from > object.size) {
        reader.End(ec, MakeErrorCode(result::kInvalidArg));
        return reader;
    }
    if (object.size == 0xFFFFFFFFu) {  // 4 GiB or more: past what the partial transfer reaches
        reader.End(ec, MakeErrorCode(result::kNotImplemented));
        return reader;
    }
    try {
        reader.file_.name = object.filename;
        reader.file_.captured = object.captured;
    } catch (const std::bad_alloc&) {
        reader.End(ec, MakeErrorCode(result::kOutOfMemory));
        return reader;
    }
    reader.file_.size = object.size;
    reader.file_.width = static_cast<uint16_t>(object.width > 0xFFFFu ? 0xFFFFu : object.width);
    reader.file_.height = static_cast<uint16_t>(object.height > 0xFFFFu ? 0xFFFFu : object.height);
    reader.file_.jpeg = object.format == OSL_OBJECT_FORMAT_EXIF_JPEG;
    reader.slice_ = slice;
    reader.first_ = from;
    reader.end_ = object.size;
    reader.ended_ = false;
    ec.clear();
    return reader;
}

inline ByteView MovieReader::Fetch(Camera& camera, uint64_t offset, uint64_t want, std::error_code& ec) const {
    if (object_) return camera.GetObjectSlice(file_.handle, offset, want, ec);
    return camera.GetMovieSlice(file_.handle, offset, want, ec);
}

namespace detail {
inline bool Contains(const std::vector<uint32_t>& sorted, uint32_t h) {
    return std::binary_search(sorted.begin(), sorted.end(), h);
}
}  // namespace detail

inline ObjectInfo Camera::Capture(std::chrono::milliseconds timeout, std::error_code& ec) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    // Events queued before the capture are not its own (bounded: the queue is).
    bool events = true;
    for (int i = 0; i < 4096; ++i) {
        std::error_code wait;
        const std::optional<Event> stale = WaitEvent(std::chrono::milliseconds(0), wait);
        if (wait == MakeErrorCode(result::kNoEvents)) {
            events = false;
            break;
        }
        if (wait && wait != MakeErrorCode(result::kEventsLost)) {
            ec = wait;
            return {};
        }
        if (!stale && !wait) break;
    }
    // The handles before, to tell the new one by where events are lost.
    std::vector<uint32_t> before = GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
    if (ec) return {};
    std::sort(before.begin(), before.end());
    InitiateCapture(0, 0, ec);
    if (ec) return {};
    std::optional<uint32_t> added;
    bool complete = false;
    while (!complete) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (events) {
            std::error_code wait;
            const std::optional<Event> e = WaitEvent(left, wait);
            if (wait == MakeErrorCode(result::kEventsLost) || wait == MakeErrorCode(result::kNoEvents)) {
                events = false;  // what was lost may be ours: the handles say
                continue;
            }
            if (wait) {
                ec = wait;
                return {};
            }
            if (!e) continue;
            if (e->code == event::kObjectAdded && !added) {
                if (e->parameterCount == 0) {
                    // The platform names no object (Windows): the handles say.
                    std::vector<uint32_t> now_ = GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
                    if (ec) return {};
                    for (const uint32_t h : now_)
                        if (!detail::Contains(before, h) && (!added || h < *added)) added = h;
                } else if (!detail::Contains(before, e->parameter(0))) {
                    added = e->parameter(0);
                }
            }
            // The first new object is the capture's: CaptureComplete is not
            // waited for, since Windows delivers no other events than
            // ObjectAdded and ObjectRemoved to applications.
            if (added) complete = true;
        } else {
            std::vector<uint32_t> now_ = GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
            if (ec) return {};
            for (const uint32_t h : now_)
                if (!detail::Contains(before, h) && (!added || h < *added)) added = h;
            if (added) break;
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
    }
    if (!added) {
        ec = make_error_code(Errc::capture_timed_out);
        return {};
    }
    return GetObjectInfo(*added, ec);
}

// ---------------------------------------------------------------- events

// The camera's events one at a time, for a caller that waits for them in a
// loop (`ostrel watch`): the kit's queue where the platform delivers
// events; where it delivers none (E_PTP_NO_EVENTS), the object handles
// polled every 500 ms and their changes handed out as ObjectAdded and
// ObjectRemoved (transaction 0), so a new file is seen within a second
// either way. Where the platform names no object in those two events (as
// Windows does), the handles are listed then and one event handed out per
// handle added or removed: an ObjectAdded or ObjectRemoved from here always
// carries its handle. Events the queue dropped when it overflowed are
// counted in lost(): a caller that keeps track of files looks at the
// handles then.
class EventWatcher {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{500};

    EventWatcher() = default;
    // Learns whether the platform delivers events, and the handles there
    // are now (no events for them).
    EventWatcher(Camera& camera, std::error_code& ec) {
        uint32_t lost = 0;
        const std::optional<Event> first = camera.WaitEvent(std::chrono::milliseconds(0), ec, &lost);
        if (ec == MakeErrorCode(result::kNoEvents)) {
            polling_ = true;
            ec.clear();
        } else if (ec == MakeErrorCode(result::kEventsLost)) {
            lost_ += lost;
            ec.clear();
        }
        if (ec) return;
        known_ = camera.GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
        std::sort(known_.begin(), known_.end());
        nextPoll_ = std::chrono::steady_clock::now() + kPollPeriod;
        if (first) Arrived(camera, *first, ec);
    }

    // The next event, waiting at most `timeout`; nothing (with `ec` clear)
    // when none came in that time.
    std::optional<Event> Next(Camera& camera, std::chrono::milliseconds timeout, std::error_code& ec) {
        ec.clear();
        if (!pending_.empty()) return Take();
        if (!polling_) {
            uint32_t lost = 0;
            const std::optional<Event> e = camera.WaitEvent(timeout, ec, &lost);
            if (ec == MakeErrorCode(result::kEventsLost)) {
                lost_ += lost;
                ec.clear();
            }
            if (ec || !e) return std::nullopt;
            Arrived(camera, *e, ec);
        } else {
            const auto now = std::chrono::steady_clock::now();
            if (now < nextPoll_) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll_ - now);
                std::this_thread::sleep_for(std::min(wait, timeout));
                if (std::chrono::steady_clock::now() < nextPoll_) return std::nullopt;
            }
            nextPoll_ = std::chrono::steady_clock::now() + kPollPeriod;
            Poll(camera, ec);
        }
        if (ec || pending_.empty()) return std::nullopt;
        return Take();
    }

    bool polling() const { return polling_; }
    uint64_t lost() const { return lost_; }

private:
    std::optional<Event> Take() {
        const Event e = pending_.front();
        pending_.pop_front();
        return e;
    }
    void Changed(uint16_t code, uint32_t handle) {
        Event e;
        e.code = code;
        e.parameters[0] = handle;
        e.parameterCount = 1;
        pending_.push_back(e);
    }
    // The handles now against those known: one event per change.
    void Poll(Camera& camera, std::error_code& ec) {
        std::vector<uint32_t> handles = camera.GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
        if (ec) return;
        std::sort(handles.begin(), handles.end());
        for (const uint32_t h : known_)
            if (!std::binary_search(handles.begin(), handles.end(), h)) Changed(event::kObjectRemoved, h);
        for (const uint32_t h : handles)
            if (!std::binary_search(known_.begin(), known_.end(), h)) Changed(event::kObjectAdded, h);
        known_ = std::move(handles);
    }
    void Arrived(Camera& camera, const Event& e, std::error_code& ec) {
        const bool added = e.code == event::kObjectAdded, removed = e.code == event::kObjectRemoved;
        if ((added || removed) && e.parameterCount == 0) return Poll(camera, ec);
        if (added || removed) {
            const uint32_t h = e.parameters[0];
            const auto at = std::lower_bound(known_.begin(), known_.end(), h);
            if (added && (at == known_.end() || *at != h)) known_.insert(at, h);
            if (removed && at != known_.end() && *at == h) known_.erase(at);
        }
        pending_.push_back(e);
    }

    bool polling_ = false;
    uint64_t lost_ = 0;
    std::vector<uint32_t> known_;  // sorted: the handles there are, by the events and polls so far
    std::deque<Event> pending_;
    std::chrono::steady_clock::time_point nextPoll_{};
};

}  // namespace ostrel
