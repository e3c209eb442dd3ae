// What the tethering routes ask of a camera, as commands for its thread:
// a file's thumbnail, a capture, a setting changed, the camera's events.
// Results beyond a document go into a record the command shares with the
// route (filled on the camera's thread before the outcome is posted, read
// on the network thread after).
#pragma once

#include "camera.h"

#include <ostrel/ostrel.hpp>
#include <ostrel_documents/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::server {

// One event of the camera and when the server saw it (seconds since 1970).
struct SeenEvent {
    ostrel::Event event;
    double time = 0;
};

// What a camera's thread keeps to report its events: the C++ layer's
// watcher (events where the platform gives them, else the object handles
// polled). One per camera worker, used on that worker's thread only.
struct EventSource {
    std::optional<ostrel::EventWatcher> watcher;
};

// The seconds since 1970 now, with microseconds.
double WallClock();

// A file's thumbnail (Outcome::body: its JPEG bytes).
CameraWorker::Command ThumbnailCall(uint32_t handle);

// A capture: the new file's document, when the capture was issued, and the
// events the camera sent meanwhile (they reach the event streams).
struct CaptureResult {
    uint32_t handle = 0;
    documents::Value file;  // the file's document, as `files` shows its row
    double issued = 0;   // just before the capture command went to the camera
    double done = 0;     // when the new file was known
    std::vector<SeenEvent> events;
};
CameraWorker::Command CaptureCall(std::shared_ptr<EventSource> source, std::shared_ptr<CaptureResult> result);

// A setting set to a value given as the settings document shows it
// ("1/250"): checked against the camera's settable-values list first, and
// nothing is sent for a value not in it (then `allowed` holds the values,
// and `refused` the reason). The body is the setting read back.
struct SetResult {
    bool refused = false;
    bool unknown = false;  // the camera has no such setting
    std::vector<std::string> allowed;
};
CameraWorker::Command SetCall(uint16_t code, std::string value, std::shared_ptr<SetResult> result);

// {"settings": [{"code", "name", "value", "number"}]}: each setting's value
// now, as a set reads it back ("value" and "number" null for one the camera
// does not give).
CameraWorker::Command ValuesCall();

// The events that came since the last call (at most a few dozen a call).
CameraWorker::Command EventsCall(std::shared_ptr<EventSource> source, std::shared_ptr<std::vector<SeenEvent>> out);

}  // namespace ostrel::server
