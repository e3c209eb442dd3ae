// A camera handle whose escape call is scripted by the test: each command's
// request is recorded, and the camera answers with the reply the test set.
//
// The handle is opened with osl_CamOpen, so the operation libraries run on a
// handle exactly as OSTREL_cmd opens it: on Linux against a device of the
// platform stand-in whose escape handler plays the script; on Windows (where
// no camera can be enumerated under test) against a device manager of the
// test's own, which OSTREL_cmd's CoCreateInstance of the WIA device manager
// gets while the camera opens, and whose one camera plays the script.
#pragma once

#include <ostrel/ostrel.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::test {

// What the camera does with the next command.
struct Reply {
    int32_t hr = 0;                 // what Escape returns
    uint16_t responseCode = 0x2001; // PTP response code written at offset 0
    std::vector<uint8_t> data;      // answer data written from offset 30
    // Count reported through Escape's last argument; by default 30 + data
    // size. Set it to report more (or fewer) bytes than were written.
    std::optional<uint32_t> count;
    bool writeNothing = false;      // write no bytes and store no count
};

// One escape call as the camera saw it.
struct Call {
    uint32_t escapeCode = 0;
    std::vector<uint8_t> request;   // the request block, inSize bytes
    uint32_t responseRoom = 0;      // the response size passed to Escape
};

struct CameraOptions {
    bool buffers = true;            // false: the handle's four buffers are null
    bool recordCalls = true;        // false: calls() stays empty (for long benchmark runs)
};

class ScriptedCamera {
public:
    explicit ScriptedCamera(CameraOptions options = {});
    ~ScriptedCamera();  // closes the handle if it is still open
    ScriptedCamera(const ScriptedCamera&) = delete;
    ScriptedCamera& operator=(const ScriptedCamera&) = delete;

    CamHandle* handle() { return &handle_; }
    bool open() const { return handle_.extras != nullptr; }

    // The reply for every following command until the next SetReply.
    void SetReply(Reply reply);
    // Shorthand: OK answer with these data bytes.
    void SetAnswer(std::vector<uint8_t> data) { SetReply(Reply{0, 0x2001, std::move(data), {}, false}); }

    const std::vector<Call>& calls() const;
    const Call& lastCall() const;

    // Closes through osl_CamClose (for tests of what outlives the handle).
    int32_t Close();

    struct State;  // the script and its record; shared with the escape handler

private:
    State* state_;
    CamHandle handle_{};
};

}  // namespace ostrel::test
