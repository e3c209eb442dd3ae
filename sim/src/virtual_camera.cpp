#include <ostrel_sim/virtual_camera.h>

#include <ostrel_sim/layout.h>
#include <ostrel_standin/control.h>

#include "answers.h"
#include "frame.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <ostrel_config/config.h>

namespace ostrel::sim {

namespace {

constexpr uint32_t kRequestHeader = 38;
constexpr uint32_t kResponseHeader = 30;
constexpr uint32_t kDeviceTypeCamera = 0x00020000;  // StiDeviceTypeDigitalCamera, no subtype
constexpr uint32_t kShotSize = 6u * 1000 * 1000;    // what one more picture takes on the card

// PTP response codes the camera answers with.
constexpr uint16_t kOk = 0x2001;
constexpr uint16_t kGeneralError = 0x2002;
constexpr uint16_t kNotSupported = 0x2005;
constexpr uint16_t kParameterNotSupported = 0x2006;
constexpr uint16_t kIncompleteTransfer = 0x2007;
constexpr uint16_t kInvalidHandle = 0x2009;
constexpr uint16_t kInvalidFormat = 0x200B;
constexpr uint16_t kInvalidParameter = 0x201D;

const HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

struct OpInfo {
    Op op;
    const char* name;
    uint32_t numParams;
    uint32_t phase;
};
constexpr OpInfo kOps[] = {
    {Op::Clear, "clear", 1, PTP_NEXTPHASE_WRITE_DATA},  {Op::DataGroup4, "group4", 0, PTP_NEXTPHASE_READ_DATA},
    {Op::DataGroup5, "group5", 0, PTP_NEXTPHASE_READ_DATA}, {Op::ViewFrame, "frame", 0, PTP_NEXTPHASE_READ_DATA},
    {Op::Status, "status", 3, PTP_NEXTPHASE_READ_DATA},  {Op::FileInfo, "files", 0, PTP_NEXTPHASE_READ_DATA},
    {Op::Settings, "settings", 0, PTP_NEXTPHASE_READ_DATA}, {Op::Movie, "movie", 5, PTP_NEXTPHASE_READ_DATA},
};

const OpInfo* FindOp(uint16_t code) {
    for (const OpInfo& o : kOps)
        if (static_cast<uint16_t>(o.op) == code) return &o;
    return nullptr;
}

uint32_t Load32(const BYTE* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool IsHex4(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

bool IsDeviceKey(const std::string& s) {
    return s.size() >= 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
           });
}

std::vector<uint8_t> Values16(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) {
        out.push_back(static_cast<uint8_t>(x));
        out.push_back(static_cast<uint8_t>(static_cast<unsigned>(x) >> 8));
    }
    return out;
}
std::vector<uint8_t> Values32(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return out;
}
std::vector<uint8_t> Values64(std::initializer_list<uint64_t> v) {
    std::vector<uint8_t> out;
    for (uint64_t x : v)
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return out;
}
Setting Make(uint16_t code, uint16_t type, std::vector<uint8_t> values) {
    const uint32_t size = camera::kElementSize[type];
    const auto count = static_cast<uint32_t>(size == 0 ? 0 : values.size() / size);
    return Setting{code, type, count, std::move(values)};
}

// One answer, written into the response buffer from offset 30.
struct Outcome {
    uint16_t code = kOk;
    uint32_t length = 0;                // answer data bytes written
    std::optional<size_t> check;        // where the check byte stands, if the answer has one
    bool tooLarge = false;              // the answer does not fit the response buffer
};

Outcome Reply(uint16_t code) {
    Outcome o;
    o.code = code;
    return o;
}

}  // namespace

const char* OpName(Op op) {
    for (const OpInfo& o : kOps)
        if (o.op == op) return o.name;
    return "?";
}

std::optional<Op> ParseOp(std::string_view name) {
    for (const OpInfo& o : kOps)
        if (name == o.name) return o.op;
    return std::nullopt;
}

std::optional<Misbehaviour> ParseMisbehaviour(std::string_view text) {
    const size_t eq = text.find('=');
    const std::string_view kind = text.substr(0, eq);
    std::optional<uint32_t> value;
    if (eq != std::string_view::npos) {
        std::string_view digits = text.substr(eq + 1);
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        uint32_t v = 0;
        for (char c : digits) {
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
            v = v * 16 + d;
        }
        value = v;
    }
    if (kind == "response") {
        if (value && *value > 0xFFFF) return std::nullopt;
        return Misbehaviour::Response(value ? static_cast<uint16_t>(*value) : Misbehaviour{}.responseCode);
    }
    if (kind == "escape") return Misbehaviour::Fails(value ? static_cast<HRESULT>(*value) : Misbehaviour{}.hr);
    if (value) return std::nullopt;
    if (kind == "checksum") return Misbehaviour::Of(Misbehaviour::Kind::BadCheckByte);
    if (kind == "short") return Misbehaviour::Of(Misbehaviour::Kind::ShortCount);
    if (kind == "long") return Misbehaviour::Of(Misbehaviour::Kind::OverlongCount);
    return std::nullopt;
}

std::vector<File> DefaultFiles() {
    return {
        {1, "JPG", "OST_0001.JPG", "2026-12-01 09:12:31", 6143210, 6000, 4000},
        {2, "RAW", "OST_0002.RAW", "2026-12-01 09:12:31", 24117248, 6000, 4000},
        {3, "MOV", "OST_0003.MOV", "2026-12-01 09:20:05", 5242917, 1920, 1080},
        {4, "JPG", "OST_0004.JPG", "2026-12-01 09:41:58", 5871004, 4000, 6000},
        {5, "MOV", "OST_0005.MOV", "2026-12-01 10:02:44", 3000000, 1280, 720},
        {6, "WAV", "OST_0006.WAV", "", 441044, 0, 0},
    };
}

std::vector<Setting> DefaultSettings() {
    using namespace camera;
    return {
        Make(kSetExposureTime, kTypeRatio,
             Values16({1, 4000, 1, 2000, 1, 1000, 1, 500, 1, 250, 1, 125, 1, 60, 1, 30, 1, 15, 1, 8, 1, 4, 1, 2,
                       1, 1, 2, 1, 4, 1, 8, 1, 15, 1, 30, 1})),
        Make(kSetAperture, kTypeUInt16,
             Values16({350, 400, 450, 500, 560, 630, 710, 800, 900, 1000, 1100, 1300, 1400, 1600, 1800, 2000,
                       2200})),
        Make(kSetSensitivity, kTypeUInt32, Values32({100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600})),
        Make(kSetWhiteBalance, kTypeEnum, {0, 1, 2, 3}),           // four codes: inline
        Make(kSetImageSize, kTypeSize, Values32({6000, 4000, 4496, 3000, 2992, 2000})),
        Make(kSetQuality, kTypeUInt8, {1, 2, 3}),                  // inline, three of four bytes
        Make(kSetCompensation, kTypeInt16,
             Values16({-30, -27, -23, -20, -17, -13, -10, -7, -3, 0, 3, 7, 10, 13, 17, 20, 23, 27, 30})),
        Make(kSetExposureMode, kTypeEnum, {0, 1, 2, 3}),
        Make(kSetFlash, kTypeEnum, {0, 1, 2, 3}),
        Make(kSetAutoOff, kTypeInt32, Values32({300})),          // one value filling the entry
        Make(kSetInterval, kTypeUInt64, Values64({2000000})),    // one value, but 8 bytes: a run
        Setting{kSetBracketing, kTypeUInt8, 0, {}},              // nothing to choose in this mode
        Make(kSetSharpness, kTypeInt8, {0xFD, 0xFE, 0xFF, 0, 1, 2, 3}),
    };
}

void MovieBytes(uint32_t handle, uint64_t offset, uint8_t* out, size_t length) {
    const uint64_t seed = Mix(0x05747245ull ^ handle);
    uint64_t block = offset / 8;
    uint64_t word = Mix(seed + block);
    unsigned shift = static_cast<unsigned>(offset % 8) * 8;
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(word >> shift);
        shift += 8;
        if (shift == 64) {
            shift = 0;
            word = Mix(seed + ++block);
        }
    }
}

// ------------------------------------------------------------ the state

struct VirtualCamera::State {
    mutable std::mutex mutex;
    Config config;
    std::string pnpId;
    std::string deviceId;
    std::vector<File> files;
    uint32_t frames = 0;
    uint32_t commands = 0;
    std::optional<Misbehaviour> next;
    std::map<Op, Misbehaviour> once;
    std::map<Op, Misbehaviour> always;

    uint64_t FreeBytes() const {
        uint64_t used = 0;
        for (const File& f : files) used += f.size;
        return used >= config.cardCapacity ? 0 : config.cardCapacity - used;
    }
    const File* Find(uint32_t handle) const {
        for (const File& f : files)
            if (f.handle == handle) return &f;
        return nullptr;
    }

    // The fault for this command: the next-command one whatever the
    // operation (an unknown one included), else the operation's own.
    std::optional<Misbehaviour> TakeMisbehaviour(const OpInfo* info) {
        std::optional<Misbehaviour> m;
        if (next) {
            m = next;
            next.reset();
            return m;
        }
        if (info == nullptr) return m;
        const Op op = info->op;
        if (auto it = once.find(op); it != once.end()) {
            m = it->second;
            once.erase(it);
        } else if (auto lasting = always.find(op); lasting != always.end()) {
            m = lasting->second;
        }
        return m;
    }

    Outcome Copy(const detail::Built& b, BYTE* data, uint32_t room) const {
        Outcome o;
        if (b.data.size() > room) {
            o.tooLarge = true;
            return o;
        }
        std::memcpy(data, b.data.data(), b.data.size());
        o.length = static_cast<uint32_t>(b.data.size());
        o.check = b.check;
        return o;
    }

    Outcome Answer(Op op, const uint32_t* params, const BYTE* writeData, uint32_t writeLength, BYTE* data,
                   uint32_t room) {
        switch (op) {
            case Op::DataGroup5: {
                const auto shots = static_cast<uint32_t>(std::min<uint64_t>(FreeBytes() / kShotSize, UINT32_MAX));
                return Copy(detail::Group5(config.shooting, shots), data, room);
            }
            case Op::DataGroup4:
                return Copy(detail::Group4(config.optics), data, room);
            case Op::Status: {
                detail::Counters c;
                c.commands = commands;
                c.frames = frames;
                c.capacity = config.cardCapacity;
                c.freeBytes = FreeBytes();
                c.files = static_cast<uint32_t>(files.size());
                c.movies = static_cast<uint32_t>(std::count_if(files.begin(), files.end(),
                                                               [](const File& f) { return f.IsMovie(); }));
                const auto b = detail::Status(params[0], params[1], params[2], config.shooting, config.optics, c);
                if (!b) return Reply(kInvalidParameter);
                return Copy(*b, data, room);
            }
            case Op::Settings:
                return Copy(detail::SettingsList(config.settings), data, room);
            case Op::FileInfo:
                return Copy(detail::FileTable(files), data, room);
            case Op::ViewFrame: {
                const size_t n = detail::EncodeTestFrame(frames, config.frameWidth, config.frameHeight,
                                                         config.jpegQuality, data, room);
                if (n == 0) {
                    Outcome o;
                    o.tooLarge = true;
                    return o;
                }
                ++frames;
                Outcome o;
                o.length = static_cast<uint32_t>(n);
                return o;
            }
            case Op::Movie: {
                const File* f = Find(params[0]);
                if (f == nullptr) return Reply(kInvalidHandle);
                if (!f->IsMovie()) return Reply(kInvalidFormat);
                const uint64_t offset = params[1] | (static_cast<uint64_t>(params[2]) << 32);
                const uint64_t wanted = params[3] | (static_cast<uint64_t>(params[4]) << 32);
                if (offset > f->size || wanted == 0) return Reply(kInvalidParameter);
                const uint64_t n = std::min<uint64_t>({wanted, f->size - offset, room});
                MovieBytes(f->handle, offset, data, static_cast<size_t>(n));
                Outcome o;
                o.length = static_cast<uint32_t>(n);
                return o;
            }
            case Op::Clear: {
                // The write phase carries the 8 bytes the clear operation sends.
                if (writeData == nullptr || writeLength == 0) return Reply(kIncompleteTransfer);
                auto it = std::find_if(files.begin(), files.end(),
                                       [&](const File& f) { return f.handle == params[0]; });
                if (it == files.end()) return Reply(kInvalidHandle);
                files.erase(it);
                return Outcome{};
            }
        }
        return Reply(kNotSupported);
    }

    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
        if (actual == nullptr) return E_POINTER;
        if (escapeCode != ESCAPE_PTP_VENDOR_COMMAND || in == nullptr || inSize < kRequestHeader) return E_INVALIDARG;
        if (out == nullptr || outSize < kResponseHeader) return kInsufficientBuffer;

        const uint16_t opcode = static_cast<uint16_t>(in[0] | (in[1] << 8));
        uint32_t params[PTP_MAX_PARAMS];
        for (unsigned i = 0; i < PTP_MAX_PARAMS; ++i) params[i] = Load32(in + 10 + 4 * i);
        const uint32_t numParams = Load32(in + 30);
        const uint32_t phase = Load32(in + 34);

        std::lock_guard<std::mutex> lock(mutex);
        ++commands;
        const OpInfo* info = FindOp(opcode);
        const std::optional<Misbehaviour> m = TakeMisbehaviour(info);
        if (m && m->kind == Misbehaviour::Kind::EscapeFails) return m->hr;

        std::memset(out, 0, kResponseHeader);
        Outcome o;
        if (info == nullptr) {
            o.code = kNotSupported;
        } else if (numParams != info->numParams) {
            o.code = kParameterNotSupported;
        } else if (phase != info->phase) {
            o.code = kGeneralError;
        } else if (m && m->kind == Misbehaviour::Kind::ResponseCode) {
            o.code = m->responseCode;
        } else {
            o = Answer(info->op, params, inSize > kRequestHeader ? in + kRequestHeader : nullptr,
                       inSize - kRequestHeader, out + kResponseHeader, outSize - kResponseHeader);
            if (o.tooLarge) return kInsufficientBuffer;
        }

        uint64_t count = kResponseHeader + static_cast<uint64_t>(o.length);
        if (m && o.code == kOk) {
            switch (m->kind) {
                case Misbehaviour::Kind::BadCheckByte:
                    if (o.check) ++out[kResponseHeader + *o.check];
                    break;
                case Misbehaviour::Kind::ShortCount:
                    count = kResponseHeader + (o.length + 1) / 2;  // half, rounded up
                    break;
                case Misbehaviour::Kind::OverlongCount:
                    count = static_cast<uint64_t>(outSize) + 16;
                    break;
                default:
                    break;
            }
        }
        out[0] = static_cast<BYTE>(o.code);
        out[1] = static_cast<BYTE>(o.code >> 8);
        *actual = static_cast<DWORD>(std::min<uint64_t>(count, UINT32_MAX));
        return S_OK;
    }
};

// ------------------------------------------------------------ the camera

VirtualCamera::VirtualCamera(Config config) : state_(std::make_shared<State>()) {
    if (config.vendorId.empty()) config.vendorId = OSTREL_VENDOR_ID;
    if (!IsDeviceKey(config.serial))
        throw std::invalid_argument("camera serial must be 16 or more characters of A-Z and 0-9: " + config.serial);
    if (!IsHex4(config.vendorId) || !IsHex4(config.productId))
        throw std::invalid_argument("vendor and product ids must be 4 upper-case hex digits");
    for (const File& f : config.files)
        if (f.type.size() > 3 || f.name.size() > 127 || f.captured.size() > 127)
            throw std::invalid_argument("file " + f.name + ": type or texts too long for the file table");

    State& s = *state_;
    s.pnpId = "USB\\VID_" + config.vendorId + "&PID_" + config.productId + "\\" + config.serial;
    // The image device class, and the serial to tell cameras apart.
    s.deviceId = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + config.serial;
    s.files = config.files;
    s.config = std::move(config);

    ostrel::standin::DeviceConfig setup;
    setup.properties = {
        ostrel::standin::Property::Text(WIA_DIP_DEV_ID, s.deviceId),
        ostrel::standin::Property::Text(WIA_DIP_DEV_NAME, s.config.name),
        ostrel::standin::Property::Text(WIA_DIP_DEV_DESC, s.config.description),
        ostrel::standin::Property::Number(WIA_DIP_DEV_TYPE, VT_I4, kDeviceTypeCamera),
        ostrel::standin::Property::Text(WIA_DIP_PORT_NAME, s.config.port),
        ostrel::standin::Property::Text(WIA_DIP_PNP_ID, s.pnpId),
    };
    // The handler shares the state: an interface handed out before the
    // camera object goes keeps a live camera behind it.
    std::shared_ptr<State> shared = state_;
    setup.escape = [shared](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                           DWORD* actual) -> HRESULT {
        try {
            return shared->Escape(code, in, inSize, out, outSize, actual);
        } catch (...) {
            return E_OUTOFMEMORY;  // nothing may unwind into the caller of Escape
        }
    };
    device_ = ostrel::standin::AddDevice(std::move(setup));
}

VirtualCamera::~VirtualCamera() { ostrel::standin::RemoveDevice(device_); }

const std::string& VirtualCamera::serial() const { return state_->config.serial; }
const std::string& VirtualCamera::pnpId() const { return state_->pnpId; }
const std::string& VirtualCamera::deviceId() const { return state_->deviceId; }
const Config& VirtualCamera::config() const { return state_->config; }

std::vector<File> VirtualCamera::files() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->files;
}

std::optional<File> VirtualCamera::file(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const File* f = state_->Find(handle);
    if (f == nullptr) return std::nullopt;
    return *f;
}

std::vector<uint8_t> VirtualCamera::MovieFile(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const File* f = state_->Find(handle);
    if (f == nullptr || !f->IsMovie()) return {};
    std::vector<uint8_t> bytes(f->size);
    MovieBytes(handle, 0, bytes.data(), bytes.size());
    return bytes;
}

uint64_t VirtualCamera::freeBytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->FreeBytes();
}

uint32_t VirtualCamera::framesServed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->frames;
}

uint32_t VirtualCamera::commandsServed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->commands;
}

void VirtualCamera::MisbehaveOnce(Op op, Misbehaviour m) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->once[op] = m;
}

void VirtualCamera::MisbehaveAlways(Op op, Misbehaviour m) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->always[op] = m;
}

void VirtualCamera::MisbehaveNext(Misbehaviour m) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->next = m;
}

void VirtualCamera::Behave() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->next.reset();
    state_->once.clear();
    state_->always.clear();
}

HRESULT VirtualCamera::Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                              DWORD* actual) {
    try {
        return state_->Escape(escapeCode, in, inSize, out, outSize, actual);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace ostrel::sim
