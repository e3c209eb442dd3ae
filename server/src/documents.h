// The API's documents: the program's --json documents (ostrel::documents),
// and the error document with the HTTP status that goes with each fault.
#pragma once

#include "camera.h"

#include <ostrel/ostrel.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::server {

// One camera of the list, as the listing gives it and as the server has it.
struct CameraEntry {
    ostrel::CameraInfo info;
    bool open = false;    // this server has it open
    bool failed = false;  // the last try found it gone or failing
    std::string problem;  // why, then
};

// The program's camera list, each entry with "open", "failed", "problem".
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
