// The state behind one virtual camera, shared by the camera object and the
// escape handler it registers.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include "file_content.h"
#include "operations.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
    std::optional<uint32_t> param1;  // the response's first parameter
};

struct Built;

// What outlives the process (persist.cpp).
struct Saved {
    uint32_t nextHandle = 0;
    std::vector<uint32_t> cleared;                  // handles of the configured card's files
    std::vector<File> captured;                     // pictures taken, in order
    std::map<uint16_t, std::vector<uint8_t>> values;  // current property values
};

// What tells one version of a state file from another (each save renames a
// new file over it): its inode, size and modification time; `exists` false
// when there is none.
struct StateStamp {
    bool exists = false;
    uint64_t inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    bool operator==(const StateStamp& o) const {
        return exists == o.exists && inode == o.inode && size == o.size && seconds == o.seconds &&
               nanoseconds == o.nanoseconds;
    }
    bool operator!=(const StateStamp& o) const { return !(*this == o); }
};
}  // namespace detail

struct VirtualCamera::State {
    mutable std::mutex mutex;
    std::condition_variable eventArrived;
    Config config;
    std::string pnpId;
    std::string deviceId;
    std::vector<File> files;
    uint32_t frames = 0;
    uint32_t commands = 0;
    std::optional<Misbehaviour> next;
    std::map<Op, Misbehaviour> once;
    std::map<Op, Misbehaviour> always;

    // The shooting state now, and the properties' values (bytes of the
    // settable-values list's element size), current and factory.
    Shooting shooting;
    Optics optics;
    std::map<uint16_t, std::vector<uint8_t>> values;
    std::map<uint16_t, std::vector<uint8_t>> factory;
    uint32_t nextHandle = 1;
    std::vector<uint32_t> cleared;  // configured files cleared
    std::set<uint32_t> captured;    // files the camera took
    uint32_t transaction = 0;       // the camera's own transaction count

    std::deque<Event> events;
    uint64_t dropped = 0;

    std::chrono::steady_clock::time_point nextShot;
    std::string stateProblem;

    // Contents of the files read last (building a picture's takes a few ms).
    mutable std::vector<std::shared_ptr<const detail::FileContent>> contents;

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
    std::shared_ptr<const detail::FileContent> Content(const File& f) const;

    // Loads the saved state (at creation) and saves it after each change.
    void Load();
    void Save();
    // Reads the state again when another process replaced or removed its
    // file since this camera last read or wrote it (looked at every 100 ms
    // at most): back to the configured camera, then the saved state.
    void Refresh();
    std::chrono::steady_clock::time_point lastLook;
    detail::StateStamp known;

    // The settable-values list as the current exposure mode has it.
    std::vector<Setting> Settable() const;

    // Queues one event; drops it when the queue is full.
    void Raise(uint16_t code, uint32_t transaction, std::initializer_list<uint32_t> params);
    // The oldest event, waiting up to `timeoutMs` for one (takes the lock).
    std::optional<Event> WaitEvent(uint32_t timeoutMs);
    // Takes the pictures the shutter period has made due.
    void Tick();
    // Takes a picture into the card; the response code.
    uint16_t Capture(uint32_t transaction, bool byShutter);

    // The fault for this command: the next-command one whatever the
    // operation (an unknown one included), else the operation's own.
    std::optional<Misbehaviour> TakeMisbehaviour(const detail::OpInfo* info);

    // Carries out one request; the escape call of the camera's device.
    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual);

    // The answer of one operation, written from `data` on.
    detail::Outcome Copy(const detail::Built& b, BYTE* data, uint32_t room) const;
    detail::Outcome Answer(Op op, const uint32_t* params, uint32_t numParams, uint32_t transaction,
                           const BYTE* writeData, uint32_t writeLength, BYTE* data, uint32_t room);
    detail::Outcome Standard(uint16_t code, const uint32_t* params, uint32_t numParams, uint32_t transaction,
                             const BYTE* writeData, uint32_t writeLength, BYTE* data, uint32_t room);
    uint16_t SetProperty(uint16_t code, const BYTE* value, uint32_t length);
};

}  // namespace ostrel::sim
