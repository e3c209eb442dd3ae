// The state behind one virtual camera, shared by the camera object and the
// escape handler it registers.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include "operations.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sim {

namespace detail {

// One answer, written into the response buffer after its header.
struct Outcome {
    uint16_t code = protocol::response::kOk;
    uint32_t length = 0;          // answer data bytes written
    std::optional<size_t> check;  // where the check byte stands, if the answer has one
    bool tooLarge = false;        // the answer does not fit the response buffer
};

struct Built;

}  // namespace detail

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
    std::optional<Misbehaviour> TakeMisbehaviour(const detail::OpInfo* info);

    // Carries out one request; the escape call of the camera's device.
    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual);

    // The answer of one operation, written from `data` on.
    detail::Outcome Copy(const detail::Built& b, BYTE* data, uint32_t room) const;
    detail::Outcome Answer(Op op, const uint32_t* params, const BYTE* writeData, uint32_t writeLength, BYTE* data,
                           uint32_t room);
};

}  // namespace ostrel::sim
