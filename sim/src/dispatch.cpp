// Request dispatch: checks a request's header, applies the faults asked for
// and writes the answer of its operation into the response block.
#include "state.h"

#include "answers.h"
#include "frame.h"

#include <ostrel_model/fields.h>

#include <ostrel_protocol/protocol.h>

#include <algorithm>
#include <cstring>

namespace ostrel::sim {

namespace {

using namespace ostrel::protocol;
using detail::Outcome;

constexpr uint32_t kShotSize = 6u * 1000 * 1000;  // what one more picture takes on the card

const HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// Session and transaction ids of both blocks (PTP_VENDOR_DATA_IN and _OUT).
constexpr uint32_t kRequestSession = 2, kRequestTransaction = 6;
constexpr uint32_t kResponseSession = 2, kResponseTransaction = 6;

Outcome Reply(uint16_t code) {
    Outcome o;
    o.code = code;
    return o;
}

}  // namespace

std::optional<Misbehaviour> VirtualCamera::State::TakeMisbehaviour(const detail::OpInfo* info) {
    // A fault that still lets commands pass counts this one down instead.
    const auto pass = [](Misbehaviour& m) {
        if (m.after == 0) return false;
        --m.after;
        return true;
    };
    std::optional<Misbehaviour> m;
    if (next) {
        if (pass(*next)) return m;
        m = next;
        next.reset();
        return m;
    }
    if (info == nullptr) return m;
    const Op op = info->op;
    if (auto it = once.find(op); it != once.end()) {
        if (pass(it->second)) return m;
        m = it->second;
        once.erase(it);
    } else if (auto lasting = always.find(op); lasting != always.end()) {
        if (pass(lasting->second)) return m;
        m = lasting->second;
    }
    return m;
}

Outcome VirtualCamera::State::Copy(const detail::Built& b, BYTE* data, uint32_t room) const {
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

Outcome VirtualCamera::State::Answer(Op op, const uint32_t* params, uint32_t numParams, uint32_t transaction,
                                     const BYTE* writeData, uint32_t writeLength, BYTE* data, uint32_t room) {
    switch (op) {
        case Op::DataGroup5: {
            const auto shots = static_cast<uint32_t>(std::min<uint64_t>(FreeBytes() / kShotSize, UINT32_MAX));
            return Copy(detail::Group5(shooting, shots), data, room);
        }
        case Op::DataGroup4:
            return Copy(detail::Group4(optics), data, room);
        case Op::Status: {
            detail::Counters c;
            c.commands = commands;
            c.frames = frames;
            c.capacity = config.cardCapacity;
            c.freeBytes = FreeBytes();
            c.files = static_cast<uint32_t>(files.size());
            c.movies = static_cast<uint32_t>(std::count_if(files.begin(), files.end(),
                                                           [](const File& f) { return f.IsMovie(); }));
            const auto b = detail::Status(params[0], params[1], params[2], shooting, optics, c);
            if (!b) return Reply(response::kInvalidParameter);
            return Copy(*b, data, room);
        }
        case Op::Settings:
            return Copy(detail::SettingsList(Settable()), data, room);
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
            if (f == nullptr) return Reply(response::kInvalidObjectHandle);
            if (!f->IsMovie()) return Reply(response::kInvalidObjectFormatCode);
            const uint64_t offset = params[1] | (static_cast<uint64_t>(params[2]) << 32);
            const uint64_t wanted = params[3] | (static_cast<uint64_t>(params[4]) << 32);
            const uint64_t length = f->MovieLength();
            if (offset > length || wanted == 0) return Reply(response::kInvalidParameter);
            const uint64_t n = std::min<uint64_t>({wanted, length - offset, room});
            MovieBytes(f->handle, offset, data, static_cast<size_t>(n));
            Outcome o;
            o.length = static_cast<uint32_t>(n);
            return o;
        }
        case Op::Clear: {
            // The write phase carries the 8 bytes the clear operation sends.
            if (writeData == nullptr || writeLength == 0) return Reply(response::kIncompleteTransfer);
            auto it = std::find_if(files.begin(), files.end(),
                                   [&](const File& f) { return f.handle == params[0]; });
            if (it == files.end()) return Reply(response::kInvalidObjectHandle);
            const uint32_t handle = it->handle;
            files.erase(it);
            if (std::any_of(config.files.begin(), config.files.end(),
                            [&](const File& c) { return c.handle == handle; }))
                cleared.push_back(handle);
            Save();
            Raise(standard::kObjectRemoved, transaction, {handle});
            return Outcome{};
        }
    }
    return Standard(static_cast<uint16_t>(op), params, numParams, transaction, writeData, writeLength, data, room);
}

Outcome VirtualCamera::State::Standard(uint16_t code, const uint32_t* params, uint32_t numParams,
                                       uint32_t transaction, const BYTE* writeData, uint32_t writeLength, BYTE* data,
                                       uint32_t room) {
    namespace ptp = standard;
    const auto findProperty = [&](uint16_t property) -> const Setting* {
        for (const Setting& s : config.settings)
            if (s.code == property) return &s;
        return nullptr;
    };
    switch (code) {
        case ptp::kGetDeviceInfo: {
            std::vector<uint16_t> properties;
            for (const Setting& s : config.settings)
                if (values.count(s.code) != 0) properties.push_back(s.code);
            properties.push_back(ptp::kBatteryLevel);
            return Copy(detail::DeviceInfo(config, properties), data, room);
        }
        case ptp::kGetStorageIds: {
            detail::Built b;
            protocol::PutU32(b.data, 1);
            protocol::PutU32(b.data, ptp::kStorageId);
            return Copy(b, data, room);
        }
        case ptp::kGetStorageInfo: {
            if (params[0] != ptp::kStorageId) return Reply(ptp::kInvalidStorageId);
            const auto images = static_cast<uint32_t>(std::min<uint64_t>(FreeBytes() / kShotSize, UINT32_MAX));
            return Copy(detail::StorageInfo(config.cardCapacity, FreeBytes(), images), data, room);
        }
        case ptp::kGetObjectHandles: {
            const uint32_t storage = params[0];
            const uint32_t format = numParams >= 2 ? params[1] : 0;
            const uint32_t parent = numParams >= 3 ? params[2] : 0;
            if (storage != 0xFFFFFFFFu && storage != ptp::kStorageId) return Reply(ptp::kInvalidStorageId);
            if (parent != 0 && parent != 0xFFFFFFFFu)
                return Reply(Find(parent) != nullptr ? ptp::kInvalidParentObject : response::kInvalidObjectHandle);
            detail::Built b;
            protocol::PutU32(b.data, 0);
            uint32_t n = 0;
            for (const File& f : files) {
                if (format != 0 && format != detail::ObjectFormat(f)) continue;
                protocol::PutU32(b.data, f.handle);
                ++n;
            }
            protocol::StoreU32(b.data.data(), n);
            return Copy(b, data, room);
        }
        case ptp::kGetObjectInfo: {
            const File* f = Find(params[0]);
            if (f == nullptr) return Reply(response::kInvalidObjectHandle);
            return Copy(detail::ObjectInfo(*f, *Content(*f)), data, room);
        }
        case ptp::kGetObject:
        case ptp::kGetPartialObject: {
            const File* f = Find(params[0]);
            if (f == nullptr) return Reply(response::kInvalidObjectHandle);
            const auto content = Content(*f);
            const uint64_t size = content->size();
            uint64_t offset = 0, n = size;
            if (code == ptp::kGetPartialObject) {
                offset = params[1];
                if (offset > size) return Reply(response::kInvalidParameter);
                n = std::min<uint64_t>({params[2], size - offset, room});
            } else if (size > room) {
                Outcome o;
                o.tooLarge = true;
                return o;
            }
            content->Read(offset, data, static_cast<size_t>(n));
            Outcome o;
            o.length = static_cast<uint32_t>(n);
            if (code == ptp::kGetPartialObject) o.param1 = o.length;
            return o;
        }
        case ptp::kGetThumb: {
            const File* f = Find(params[0]);
            if (f == nullptr) return Reply(response::kInvalidObjectHandle);
            const auto content = Content(*f);
            if (content->thumbnail().empty()) return Reply(ptp::kNoThumbnailPresent);
            detail::Built b;
            b.data = content->thumbnail();
            return Copy(b, data, room);
        }
        case ptp::kInitiateCapture: {
            const uint32_t storage = numParams >= 1 ? params[0] : 0;
            const uint32_t format = numParams >= 2 ? params[1] : 0;
            if (storage != 0 && storage != ptp::kStorageId) return Reply(ptp::kInvalidStorageId);
            if (format != 0 && format != ptp::kFormatJpeg) return Reply(ptp::kFormatUnsupported);
            return Reply(Capture(transaction, false));
        }
        case ptp::kGetDevicePropDesc:
        case ptp::kGetDevicePropValue: {
            const auto property = static_cast<uint16_t>(params[0]);
            if (params[0] > 0xFFFF) return Reply(ptp::kDevicePropNotSupported);
            if (property == ptp::kBatteryLevel) {
                const std::vector<uint8_t> level = {shooting.battery};
                if (code == ptp::kGetDevicePropValue) return Copy(detail::Built{level, std::nullopt}, data, room);
                detail::Built b;
                protocol::PutU16(b.data, property);
                protocol::PutU16(b.data, standard::DataType(model::kTypeUInt8));
                b.data.insert(b.data.end(), {0, 100, shooting.battery, 1, 0, 100, 1});  // read only; range 0..100
                return Copy(b, data, room);
            }
            const Setting* s = findProperty(property);
            const auto current = values.find(property);
            if (s == nullptr || current == values.end()) return Reply(ptp::kDevicePropNotSupported);
            if (code == ptp::kGetDevicePropValue) return Copy(detail::Built{current->second, std::nullopt}, data, room);
            const std::vector<Setting> list = Settable();
            const Setting* allowed = nullptr;
            for (const Setting& x : list)
                if (x.code == property) allowed = &x;
            return Copy(detail::PropDesc(property, s->type, true, factory[property], current->second, allowed), data,
                        room);
        }
        case ptp::kSetDevicePropValue:
            if (writeData == nullptr || writeLength == 0) return Reply(response::kIncompleteTransfer);
            if (params[0] > 0xFFFF) return Reply(ptp::kDevicePropNotSupported);
            return Reply(SetProperty(static_cast<uint16_t>(params[0]), writeData, writeLength));
        default:
            break;
    }
    return Reply(response::kOperationNotSupported);
}

uint16_t VirtualCamera::State::SetProperty(uint16_t code, const BYTE* value, uint32_t length) {
    if (code == standard::kBatteryLevel) return standard::kAccessDenied;
    const auto current = values.find(code);
    const Setting* base = nullptr;
    for (const Setting& s : config.settings)
        if (s.code == code) base = &s;
    if (base == nullptr || current == values.end()) return standard::kDevicePropNotSupported;
    const size_t size = current->second.size();
    if (length != size) return response::kInvalidParameter;
    const std::vector<Setting> before = Settable();
    const Setting* allowed = nullptr;
    for (const Setting& s : before)
        if (s.code == code) allowed = &s;
    bool found = false;
    for (uint32_t i = 0; allowed != nullptr && i < allowed->count && !found; ++i)
        found = std::equal(value, value + size, allowed->values.begin() + i * size);
    if (!found) return standard::kInvalidDevicePropValue;
    const std::vector<uint8_t> next(value, value + size);
    if (next == current->second) return response::kOk;
    current->second = next;
    detail::ApplyValue(code, next, config.settings, shooting, optics);
    Save();
    Raise(standard::kDevicePropChanged, standard::kNoTransaction, {code});
    // A new exposure mode changes what other settings offer.
    const std::vector<Setting> after = Settable();
    for (size_t i = 0; i < after.size() && i < before.size(); ++i)
        if (after[i].code != code && (after[i].count != before[i].count || after[i].values != before[i].values))
            Raise(standard::kDevicePropChanged, standard::kNoTransaction, {after[i].code});
    return response::kOk;
}

HRESULT VirtualCamera::State::Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                                     DWORD* actual) {
    if (actual == nullptr) return E_POINTER;
    if (escapeCode != ESCAPE_PTP_VENDOR_COMMAND || in == nullptr || inSize < kRequestHeaderSize) return E_INVALIDARG;
    if (out == nullptr || outSize < kResponseHeaderSize) return kInsufficientBuffer;

    const uint16_t opcode = LoadU16(in + kRequestOpCode);
    uint32_t params[kMaxParams];
    for (uint32_t i = 0; i < kMaxParams; ++i) params[i] = LoadU32(in + kRequestParams + 4 * i);
    const uint32_t numParams = LoadU32(in + kRequestNumParams);
    const uint32_t phase = LoadU32(in + kRequestNextPhase);
    const uint32_t session = LoadU32(in + kRequestSession);
    const uint32_t requested = LoadU32(in + kRequestTransaction);

    std::lock_guard<std::mutex> lock(mutex);
    Refresh();
    Tick();
    ++commands;
    // The driver numbers transactions; a request that carries no number gets
    // the camera's own.
    ++transaction;
    const uint32_t tid = requested != 0 ? requested : transaction;
    const detail::OpInfo* info = detail::FindOp(opcode);
    const std::optional<Misbehaviour> m = TakeMisbehaviour(info);
    if (m && m->kind == Misbehaviour::Kind::EscapeFails) return m->hr;

    std::memset(out, 0, kResponseHeaderSize);
    Outcome o;
    const bool phaseOk = info != nullptr && (phase == info->phase || (info->phase == kPhaseNoData && phase == kPhaseReadData));
    if (info == nullptr) {
        o.code = response::kOperationNotSupported;
    } else if (numParams < info->minParams || numParams > info->maxParams) {
        o.code = response::kParameterNotSupported;
    } else if (!phaseOk) {
        o.code = response::kGeneralError;
    } else if (m && m->kind == Misbehaviour::Kind::ResponseCode) {
        o.code = m->responseCode;
    } else if (m && m->kind == Misbehaviour::Kind::NoCompletion && opcode == standard::kInitiateCapture) {
        o.code = response::kOk;  // the shutter never fires
    } else {
        o = Answer(info->op, params, numParams, tid, inSize > kRequestHeaderSize ? in + kRequestHeaderSize : nullptr,
                   inSize - kRequestHeaderSize, out + kResponseHeaderSize, outSize - kResponseHeaderSize);
        if (o.tooLarge) return kInsufficientBuffer;
    }

    uint64_t count = kResponseHeaderSize + static_cast<uint64_t>(o.length);
    if (m && o.code == response::kOk) {
        switch (m->kind) {
            case Misbehaviour::Kind::BadCheckByte:
                if (o.check) ++out[kResponseHeaderSize + *o.check];
                break;
            case Misbehaviour::Kind::ShortCount:
                count = kResponseHeaderSize + (o.length + 1) / 2;  // half, rounded up
                break;
            case Misbehaviour::Kind::OverlongCount:
                count = static_cast<uint64_t>(outSize) + 16;
                break;
            case Misbehaviour::Kind::ExtraBytes: {
                const uint64_t extra = std::min<uint64_t>(16, outSize - count);
                std::memset(out + count, 0xEE, static_cast<size_t>(extra));
                count += extra;
                break;
            }
            case Misbehaviour::Kind::Flood:
                for (uint32_t i = 0; i < config.eventCapacity; ++i)
                    Raise(standard::kDevicePropChanged, standard::kNoTransaction, {standard::kBatteryLevel});
                break;
            default:
                break;
        }
    }
    StoreU16(out + kResponseCode, o.code);
    if (info != nullptr && info->standard) {
        StoreU32(out + kResponseSession, session);
        StoreU32(out + kResponseTransaction, tid);
        if (o.param1 && o.code == response::kOk) StoreU32(out + kResponseParams, *o.param1);
    }
    *actual = static_cast<DWORD>(std::min<uint64_t>(count, UINT32_MAX));
    return S_OK;
}

}  // namespace ostrel::sim
