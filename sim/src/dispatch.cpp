// Request dispatch: checks a request's header, applies the faults asked for
// and writes the answer of its operation into the response block.
#include "state.h"

#include "answers.h"
#include "frame.h"

#include <ostrel_protocol/protocol.h>

#include <algorithm>
#include <cstring>

namespace ostrel::sim {

namespace {

using namespace ostrel::protocol;
using detail::Outcome;

constexpr uint32_t kShotSize = 6u * 1000 * 1000;  // what one more picture takes on the card

const HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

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

Outcome VirtualCamera::State::Answer(Op op, const uint32_t* params, const BYTE* writeData, uint32_t writeLength,
                                     BYTE* data, uint32_t room) {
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
            if (!b) return Reply(response::kInvalidParameter);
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
            files.erase(it);
            return Outcome{};
        }
    }
    return Reply(response::kOperationNotSupported);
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

    std::lock_guard<std::mutex> lock(mutex);
    ++commands;
    const detail::OpInfo* info = detail::FindOp(opcode);
    const std::optional<Misbehaviour> m = TakeMisbehaviour(info);
    if (m && m->kind == Misbehaviour::Kind::EscapeFails) return m->hr;

    std::memset(out, 0, kResponseHeaderSize);
    Outcome o;
    if (info == nullptr) {
        o.code = response::kOperationNotSupported;
    } else if (numParams != info->numParams) {
        o.code = response::kParameterNotSupported;
    } else if (phase != info->phase) {
        o.code = response::kGeneralError;
    } else if (m && m->kind == Misbehaviour::Kind::ResponseCode) {
        o.code = m->responseCode;
    } else {
        o = Answer(info->op, params, inSize > kRequestHeaderSize ? in + kRequestHeaderSize : nullptr,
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
            default:
                break;
        }
    }
    StoreU16(out + kResponseCode, o.code);
    *actual = static_cast<DWORD>(std::min<uint64_t>(count, UINT32_MAX));
    return S_OK;
}

}  // namespace ostrel::sim
