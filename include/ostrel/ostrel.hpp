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
#include <ostrel/results.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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

// A movie download in progress (Camera::ReadMovie): one slice per Next.
class MovieReader {
public:
    MovieReader() = default;
    const FileInfo& file() const { return file_; }  // file().size: the bytes the table gives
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

    FileInfo file_;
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
            detail::Call(api_.CamClose, &handle_);
        }
    }
    Camera(Camera&& other) noexcept
        : api_(other.api_),
          handle_(other.handle_),
          thread_(other.thread_),
          observer_(other.observer_),
          observerContext_(other.observerContext_) {
        other.handle_ = CamHandle{};
    }
    Camera& operator=(Camera&& other) noexcept {
        if (this != &other) {
            std::error_code ignored;
            Close(ignored);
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

    Api api_;
    CamHandle handle_{};
    std::thread::id thread_;
    CallObserver observer_ = nullptr;
    void* observerContext_ = nullptr;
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
    const FileInfo* entry = nullptr;
    for (const FileInfo& f : table.files)
        if (f.handle == handle) entry = &f;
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
    const ByteView extra = camera.GetMovieSlice(file_.handle, file_.size, 1, probe);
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
        const ByteView piece = camera.GetMovieSlice(file_.handle, at, want, ec);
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

}  // namespace ostrel
