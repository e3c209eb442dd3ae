// The virtual camera: a device in the platform stand-in's device table that
// answers the eight vendor operations through IWiaItemExtras::Escape from a
// consistent camera state, and misbehaves on demand.
//
// Each VirtualCamera registers one device while it lives. Several cameras
// may live side by side, each with its own serial (the device key that
// selects it) and its own state. The device table is per process, so a
// camera must be created in the process that opens it.
#pragma once

#include <ostrel_platform/platform.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_protocol/standard.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sim {

// The vendor operations the camera answers: the kit's own.
using Op = ostrel::protocol::Op;
using ostrel::protocol::kAllOps;

// The standard PTP codes the camera speaks beside its vendor operations.
namespace standard {
// The operations, events and responses: one table for the kit and the camera.
using namespace ostrel::protocol::standard;

// Object formats of the card's files: JPEG (EXIF), sound (WAV), and the
// camera's own codes for RAW pictures and movies; thumbnails are JFIF.
inline constexpr uint16_t kFormatJpeg = 0x3801;
inline constexpr uint16_t kFormatJfif = 0x3808;
inline constexpr uint16_t kFormatWav = 0x3008;
inline constexpr uint16_t kFormatRaw = 0xB101;
inline constexpr uint16_t kFormatMovie = 0xB102;
inline constexpr uint16_t kFormatUndefined = 0x3000;

// The one storage: the card.
inline constexpr uint32_t kStorageId = 0x00010001;
// A property outside the settable-values list: the battery level (UINT8,
// 0 to 100, read only).
inline constexpr uint16_t kBatteryLevel = 0x5001;
// The transaction id of an event no command caused.
inline constexpr uint32_t kNoTransaction = 0xFFFFFFFF;

// PTP data type of a value of the settable-values list's type (the type
// codes of ostrel_model/fields.h): integers as their PTP integer types, an
// enum or bool as UINT8, a ratio as UINT32 (numerator in the low 16 bits,
// denominator in the high 16, the list's four bytes), a size as UINT64
// (width low, height high, the list's eight bytes); 0 for none. A value's
// bytes are the same in the list and in the property operations.
uint16_t DataType(uint16_t listType);
}  // namespace standard

// Short names used on command lines: the vendor operations clear, group4,
// group5, frame, status, files, settings, movie; the standard ones
// deviceinfo, storageids, storageinfo, handles, objectinfo, object, thumb,
// capture, propdesc, getprop, setprop, partial.
const char* OpName(Op op);
std::optional<Op> ParseOp(std::string_view name);
// Every operation the camera answers, vendor ones first (the standard ones
// as Op values of their codes).
std::vector<Op> SupportedOps();

// One file on the camera's card.
struct File {
    uint32_t handle = 0;   // selects the file in the movie and clear operations
    std::string type;      // "JPG", "RAW", "MOV", "WAV": at most 3 characters
    std::string name;      // e.g. "OST_0001.JPG"
    std::string captured;  // "YYYY-MM-DD hh:mm:ss", or empty for none
    uint32_t size = 0;     // bytes
    uint16_t width = 0;    // pixels, 0 for sound
    uint16_t height = 0;
    // The movie bytes the camera has, when they differ from `size` (a file
    // table that is wrong about its movie): fewer end the movie early, more
    // go on past the size.
    std::optional<uint64_t> served = std::nullopt;
    // What a JPEG picture shows: the view frame of this number, encoded at
    // this libjpeg quality (its contents: FileBytes).
    uint8_t jpegQuality = 92;
    uint32_t frame = 0;

    bool IsMovie() const { return type == "MOV"; }
    uint64_t MovieLength() const { return served.value_or(size); }
};

// Six files: JPEG and raw pictures, two movies of a few megabytes, a sound
// memo without a capture time.
std::vector<File> DefaultFiles();

// The parts of `text` between `separator`s: "a:b" -> {"a", "b"}; "" -> {""}.
// For the settings written as text (faults, files).
std::vector<std::string_view> Split(std::string_view text, char separator);

// Changes `files` by a list of "HANDLE:TYPE:SIZE[:SERVED]" entries, comma
// separated (decimal numbers): an entry replaces the file of its handle or
// adds one, named OST_<handle>.<type>; SERVED sets File::served. Throws
// std::invalid_argument naming the first malformed entry.
void ApplyFileSettings(std::string_view text, std::vector<File>& files);

// One entry of the settable-values list.
struct Setting {
    uint16_t code = 0;
    uint16_t type = 0;              // value type code (ostrel_model/fields.h)
    uint32_t count = 0;             // number of values
    std::vector<uint8_t> values;    // count x element size bytes, little-endian
};
std::vector<Setting> DefaultSettings();

// The shooting state behind data group 5 and the camera status page.
struct Shooting {
    uint8_t clock[6] = {26, 12, 1, 10, 30, 0};  // 2026-12-01 10:30:00
    uint16_t shutter = 250;                      // 1/250 s
    uint16_t aperture = 56;                      // f/5.6
    uint8_t exposureMode = 1;
    uint8_t whiteBalance = 0;
    uint8_t flash = 1;
    uint8_t focus = 1;
    uint8_t metering = 0;
    uint8_t drive = 0;
    uint8_t battery = 87;
    uint16_t sensitivity = 400;
    int16_t compensation = -7;                   // -0.7 EV
    uint8_t quality = 3;
    uint8_t firmware[3] = {1, 4, 2};
    uint8_t cardState = 1;
};

// The lens and picture state behind data group 4 and the lens page.
struct Optics {
    uint8_t lens = 1;
    uint8_t zoom = 35;
    uint8_t focusState = 2;
    uint8_t afPoint = 5;
    uint8_t imageSize = 0;
    uint8_t jpegQuality = 92;
    uint8_t colourSpace = 0;
    uint8_t selfTimer = 10;
    uint8_t liveView = 1;
    uint8_t recording = 0;
    uint8_t cardsInUse = 1;
    uint8_t bodyId[6] = {0x0A, 0x57, 0x1E, 0x00, 0x02, 0x72};
    int8_t temperature = 31;
    uint8_t orientation = 0;
    uint16_t focalMin = 18, focalMax = 55, focalNow = 35;
    uint16_t widestAperture = 35;                // f/3.5
};

struct Config {
    // The device key: at least 16 characters of A-Z and 0-9. It ends the
    // PnP identifier "USB\VID_<vendor>&PID_<product>\<serial>".
    std::string serial = "OSTRELSIM0000001";
    std::string vendorId;             // 4 hex digits; empty: the build's OSTREL_VENDOR_ID
    std::string productId = "0272";
    std::string name = "Ostrel Virtual Camera";
    std::string description = "Virtual camera of the ostrel kit";
    std::string port = "\\\\.\\Usbscan0";
    std::vector<File> files = DefaultFiles();
    std::vector<Setting> settings = DefaultSettings();
    Shooting shooting;
    Optics optics;
    uint64_t cardCapacity = 64ull * 1000 * 1000 * 1000;
    uint16_t frameWidth = 640;
    uint16_t frameHeight = 480;
    int jpegQuality = 85;
    // Registered in the stand-in's device table. False for a camera that a
    // test serves through another transport (its escape handler called
    // directly).
    bool listed = true;
    // The folder that keeps the camera's state between processes (settings,
    // captured and cleared files, the next object handle) in SERIAL.state;
    // empty: the state lives as long as the camera object.
    std::string stateFolder;
    // The camera takes a picture by itself every this many milliseconds
    // (0: never), as if its shutter were pressed.
    uint32_t shutterPeriodMs = 0;
    // Events the camera holds until they are taken; more are dropped.
    uint32_t eventCapacity = 256;
};

// A fault the camera shows on demand instead of (or on top of) its answer.
struct Misbehaviour {
    enum class Kind {
        ResponseCode,   // answers `responseCode` with no data; the operation is not carried out
        BadCheckByte,   // a checksummed answer (groups 5 and 4, status, settings) with its check byte off by one
        ShortCount,     // reports the header and only half of the answer data it wrote (rounded up)
        OverlongCount,  // reports 16 bytes more than the response buffer holds
        EscapeFails,    // the escape call fails with `hr`; nothing is written
        ExtraBytes,     // the answer data followed by 16 bytes more (0xEE), reported
        NoCompletion,   // a capture answers OK and then nothing happens: no picture, no events
        Flood,          // the command carried out, then as many DevicePropChanged events as the queue holds
    };
    Kind kind = Kind::ResponseCode;
    uint16_t responseCode = ostrel::protocol::response::kDeviceBusy;
    HRESULT hr = static_cast<HRESULT>(0x8007001Fu);  // ERROR_GEN_FAILURE: device not functioning
    // Commands it lets pass first (answered normally): a fault of one
    // operation from its (after+1)-th command on, a next-command fault from
    // the (after+1)-th command whatever it is.
    uint32_t after = 0;

    static Misbehaviour Response(uint16_t code) { return {Kind::ResponseCode, code, 0}; }
    static Misbehaviour Of(Kind kind) { return {kind, ostrel::protocol::response::kDeviceBusy, static_cast<HRESULT>(0x8007001Fu)}; }
    static Misbehaviour Fails(HRESULT code) { return {Kind::EscapeFails, ostrel::protocol::response::kDeviceBusy, code}; }
};

// "checksum", "short", "long", "extra", "hang", "flood", "escape[=HRESULT]",
// "response[=CODE]" (hex codes with or without 0x; defaults 0x8007001F and
// 0x2019), each with an optional "@N" (decimal): the fault starts after N
// commands.
std::optional<Misbehaviour> ParseMisbehaviour(std::string_view text);

class VirtualCamera {
public:
    // Registers the device. Throws std::invalid_argument for a serial that
    // is not a valid device key, or malformed vendor or product digits.
    explicit VirtualCamera(Config config = {});
    // Removes the device. Handles opened on it keep answering until closed.
    ~VirtualCamera();
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    const std::string& serial() const;
    const std::string& pnpId() const;
    const std::string& deviceId() const;
    const Config& config() const;  // as created; files, settings and counters change, see below

    // The state now.
    std::vector<File> files() const;
    std::optional<File> file(uint32_t handle) const;
    // The whole content of a movie file; empty if `handle` names no movie.
    std::vector<uint8_t> MovieFile(uint32_t handle) const;
    // The whole content of any file, as GetObject serves it; empty if
    // `handle` names no file.
    std::vector<uint8_t> FileBytes(uint32_t handle) const;
    // The current value of a property (its bytes, as GetDevicePropValue
    // sends them); empty for an unknown property.
    std::vector<uint8_t> PropertyValue(uint16_t code) const;
    // Why the state folder or file was not used, or empty.
    std::string stateProblem() const;

    // Events, as raw PTP event containers of the USB shape: length (u32,
    // 12 to 24), type 4 (u16), code (u16), transaction id (u32), up to three
    // u32 parameters. The camera holds up to Config::eventCapacity of them;
    // more are dropped and counted.
    struct Event {
        uint8_t bytes[24] = {};
        uint32_t length = 0;
        uint16_t code() const;
        uint32_t param(unsigned i) const;  // 0 for a parameter the event lacks
    };
    // The oldest event held, waiting up to `timeoutMs` for one; nothing when
    // none came. A picture the shutter period makes due while it waits is
    // taken then.
    std::optional<Event> WaitEvent(uint32_t timeoutMs);
    uint32_t eventsHeld() const;
    uint64_t eventsDropped() const;
    uint64_t freeBytes() const;
    uint32_t framesServed() const;
    uint32_t commandsServed() const;  // commands answered (misbehaving answers included)

    // Misbehaviour, applied to the next command of one operation, to every
    // command of it until Behave(), or to the next command whatever it is.
    // A next-command fault wins over per-operation ones; a one-shot
    // per-operation fault over a lasting one.
    void MisbehaveOnce(Op op, Misbehaviour m);
    void MisbehaveAlways(Op op, Misbehaviour m);
    void MisbehaveNext(Misbehaviour m);
    void Behave();

    // The escape entry of the camera's device, callable directly.
    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual);
    // The answer data (the bytes after the response header) of one read
    // command with these parameters, sent straight to Escape with a response
    // buffer of `room` bytes; empty when the camera does not answer OK. It
    // counts as a command served.
    std::vector<uint8_t> AnswerData(Op op, std::initializer_list<uint32_t> params = {},
                                    uint32_t room = OSL_SMALL_RESPONSE_SIZE);

    struct State;

private:
    std::shared_ptr<State> state_;
    uint64_t device_ = 0;
};

// The folder programs' virtual cameras keep their state in (what
// libostrel_virtual_camera gives Config::stateFolder):
// OSTREL_VIRTUAL_CAMERA_STATE when set ("off" or empty: none kept), else
// $XDG_STATE_HOME/ostrel/virtual-cameras (an absolute XDG_STATE_HOME), else
// $HOME/.local/state/ostrel/virtual-cameras; empty when there is none.
// `problem` says why a set variable was not used.
std::string StateFolderFromEnvironment(std::string* problem);

// Whether `text` is a state file a camera would load: false with the first
// fault, naming its line, in `why`; when it is, its canonical text (what a
// camera that loaded it writes back) in `canonical`.
bool ParseStateText(std::string_view text, std::string* why, std::string* canonical);

// The bytes of movie `handle` from `offset`: a reproducible pseudo-random
// stream seeded by the handle, the same for every camera.
void MovieBytes(uint32_t handle, uint64_t offset, uint8_t* out, size_t length);

}  // namespace ostrel::sim
