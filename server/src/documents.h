// The JSON documents of the API: the same documents as the program's
// --json output, one function each, and the error document with the HTTP
// status that goes with each fault.
#pragma once

#include "camera.h"

#include <ostrel/ostrel.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::server {

// One camera of the list.
struct CameraEntry {
    std::string key;
    std::string name;
    bool held = false;    // another program has it open
    bool open = false;    // this server has it open
    bool failed = false;  // the last try found it gone or failing
    std::string problem;  // why, then
};

std::string CamerasDocument(const std::vector<CameraEntry>& cameras);
std::string InfoDocument(const ostrel::DataGroup5& g5, const ostrel::DataGroup4& g4,
                         const std::vector<ostrel::StatusBlock>& pages);
std::string StatusDocument(uint32_t page, const ostrel::StatusBlock& block);
std::string SettingsDocument(const ostrel::Settings& list);
std::string FilesDocument(const ostrel::FileTable& table);
std::string ClearedDocument(uint32_t handle);

// {"error": {"code", "name", "message", "exit_code"}}, and its HTTP status.
struct ErrorAnswer {
    int status;
    std::string body;
};
ErrorAnswer ErrorFor(const Outcome& outcome);
// An error of the request itself (401, 403, 404, 405, 413, 431...).
ErrorAnswer RequestError(int status, const std::string& name, const std::string& message);

}  // namespace ostrel::server
