// Registration: a camera's device in the stand-in's device table, and the
// camera object's view of its state.
#include <ostrel_sim/virtual_camera.h>

#include <ostrel_config/config.h>
#include <ostrel_protocol/device_id.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_model/fields.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_standin/control.h>

#include "answers.h"
#include "state.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ostrel::sim {

namespace {

bool IsHex4(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

HRESULT EscapeEntry(void* connection, DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                    DWORD* actual) {
    try {
        return static_cast<VirtualCamera::State*>(connection)->Escape(code, in, inSize, out, outSize, actual);
    } catch (...) {
        return E_OUTOFMEMORY;  // nothing may unwind into the caller of Escape
    }
}

// The camera's next event; the wait also takes the pictures the shutter
// period makes due.
HRESULT ReadEventEntry(void* connection, DWORD timeoutMs, BYTE event[OSTREL_PTP_EVENT_MAX_SIZE], DWORD* length) {
    if (event == nullptr || length == nullptr) return E_POINTER;
    *length = 0;
    try {
        const std::optional<VirtualCamera::Event> e = static_cast<VirtualCamera::State*>(connection)->WaitEvent(timeoutMs);
        if (!e) return S_FALSE;
        std::memcpy(event, e->bytes, e->length);
        *length = e->length;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The camera's entries in the stand-in: the device is its state and needs no
// opening.
const ostrel_device_ops kDeviceOps = {
    OSTREL_DEVICE_OPS_VERSION,
    nullptr,  // open
    nullptr,  // close
    EscapeEntry,
    ReadEventEntry,
};

}  // namespace

VirtualCamera::VirtualCamera(Config config) : state_(std::make_shared<State>()) {
    if (config.vendorId.empty()) config.vendorId = OSTREL_VENDOR_ID;
    if (!ostrel::protocol::IsCameraSerial(config.serial))
        throw std::invalid_argument("camera serial must be " + std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) + " to " +
                                    std::to_string(ostrel::protocol::kMaxCameraSerialLength) +
                                    " characters of A-Z and 0-9: " + config.serial);
    if (!IsHex4(config.vendorId) || !IsHex4(config.productId))
        throw std::invalid_argument("vendor and product ids must be 4 upper-case hex digits");
    for (const File& f : config.files)
        if (f.type.size() > 3 || f.name.size() > 127 || f.captured.size() > 127)
            throw std::invalid_argument("file " + f.name + ": type or texts too long for the file table");

    State& s = *state_;
    s.pnpId = "USB\\VID_" + config.vendorId + "&PID_" + config.productId + "\\" + config.serial;
    // The image device class, and the serial to tell cameras apart.
    s.deviceId = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + config.serial;
    if (config.eventCapacity == 0) throw std::invalid_argument("the event queue must hold at least one event");
    s.files = config.files;
    s.shooting = config.shooting;
    s.optics = config.optics;
    s.factory = detail::InitialValues(config.settings, config.shooting, config.optics);
    s.values = s.factory;
    for (const File& f : config.files) s.nextHandle = std::max(s.nextHandle, f.handle == UINT32_MAX ? f.handle : f.handle + 1);
    s.config = std::move(config);
    s.nextShot = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.config.shutterPeriodMs);
    s.Load();

    ostrel::standin::DeviceConfig setup;
    setup.properties = {
        ostrel::standin::Property::Text(WIA_DIP_DEV_ID, s.deviceId),
        ostrel::standin::Property::Text(WIA_DIP_DEV_NAME, s.config.name),
        ostrel::standin::Property::Text(WIA_DIP_DEV_DESC, s.config.description),
        ostrel::standin::Property::Number(WIA_DIP_DEV_TYPE, VT_I4, protocol::kCameraDeviceType),
        ostrel::standin::Property::Text(WIA_DIP_PORT_NAME, s.config.port),
        ostrel::standin::Property::Text(WIA_DIP_PNP_ID, s.pnpId),
    };
    // The table shares the state: an interface handed out before the camera
    // object goes keeps a live camera behind it.
    setup.ops = &kDeviceOps;
    setup.device = state_;
    if (s.config.listed) device_ = ostrel::standin::AddDevice(std::move(setup));
}

VirtualCamera::~VirtualCamera() {
    if (device_ != 0) ostrel::standin::RemoveDevice(device_);
}

const std::string& VirtualCamera::serial() const { return state_->config.serial; }
const std::string& VirtualCamera::pnpId() const { return state_->pnpId; }
const std::string& VirtualCamera::deviceId() const { return state_->deviceId; }
const Config& VirtualCamera::config() const { return state_->config; }

std::vector<File> VirtualCamera::files() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Tick();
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
    std::vector<uint8_t> bytes(static_cast<size_t>(f->MovieLength()));
    MovieBytes(handle, 0, bytes.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> VirtualCamera::FileBytes(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const File* f = state_->Find(handle);
    if (f == nullptr) return {};
    const auto content = state_->Content(*f);
    std::vector<uint8_t> bytes(static_cast<size_t>(content->size()));
    content->Read(0, bytes.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> VirtualCamera::PropertyValue(uint16_t code) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (code == standard::kBatteryLevel) return {state_->shooting.battery};
    const auto it = state_->values.find(code);
    return it == state_->values.end() ? std::vector<uint8_t>() : it->second;
}

std::string VirtualCamera::stateProblem() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stateProblem;
}

std::optional<VirtualCamera::Event> VirtualCamera::WaitEvent(uint32_t timeoutMs) { return state_->WaitEvent(timeoutMs); }

uint32_t VirtualCamera::eventsHeld() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<uint32_t>(state_->events.size());
}

uint64_t VirtualCamera::eventsDropped() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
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

std::vector<uint8_t> VirtualCamera::AnswerData(Op op, std::initializer_list<uint32_t> params, uint32_t room) {
    BYTE request[protocol::kRequestHeaderSize] = {};
    protocol::StoreU16(request + protocol::kRequestOpCode, static_cast<uint16_t>(op));
    uint32_t n = 0;
    for (uint32_t p : params)
        if (n < protocol::kMaxParams) protocol::StoreU32(request + protocol::kRequestParams + 4 * n++, p);
    protocol::StoreU32(request + protocol::kRequestNumParams, n);
    protocol::StoreU32(request + protocol::kRequestNextPhase, protocol::kPhaseReadData);
    std::vector<uint8_t> response(std::max(room, protocol::kResponseHeaderSize));
    DWORD count = 0;
    const HRESULT hr = Escape(ESCAPE_PTP_VENDOR_COMMAND, request, sizeof request, response.data(),
                              static_cast<DWORD>(response.size()), &count);
    if (hr != S_OK || count < protocol::kResponseHeaderSize || count > response.size() ||
        protocol::LoadU16(response.data() + protocol::kResponseCode) != protocol::response::kOk)
        return {};
    return std::vector<uint8_t>(response.begin() + protocol::kResponseHeaderSize, response.begin() + count);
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
