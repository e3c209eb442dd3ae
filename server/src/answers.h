// What the API answers besides the program's --json documents (which it
// takes from ostrel::documents as they are): the camera list with what this
// server knows of each camera, and the error document with the HTTP status
// that goes with each fault.
#pragma once

#include "camera.h"

#include <ostrel/ostrel.hpp>

#include <string>
#include <vector>

namespace ostrel::documents {
struct Failure;
}

namespace ostrel::server {

// One camera of the list, as the listing gives it and as the server has it.
struct ServedCamera {
    ostrel::CameraInfo info;
    bool open = false;    // this server has it open
    bool failed = false;  // the last try found it gone or failing
    std::string problem;  // why, then
};

// The program's camera list, each entry with "open", "failed", "problem".
std::string CameraListJson(const std::vector<ServedCamera>& cameras);

// {"error": {"code", "name", "message", "exit_code"}}, and its HTTP status.
struct ErrorAnswer {
    int status;
    std::string body;
};
ErrorAnswer ErrorFor(const Outcome& outcome);
// The same as the failure the error document holds, and its HTTP status.
documents::Failure FailureFor(const Outcome& outcome, int* status);
// An error of the request itself (401, 403, 404, 405, 413, 431...).
ErrorAnswer RequestError(int status, const std::string& name, const std::string& message);

}  // namespace ostrel::server
