#include "documents.h"

#include <ostrel_documents/documents.h>

namespace ostrel::server {

namespace {

using ostrel::documents::Value;

// The program's exit codes for the same outcomes (cli/README.md).
constexpr int kExitKitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoCamera = 4;
constexpr int kExitNoFile = 6;
constexpr int kExitHeld = 7;

std::string Error(int32_t code, const std::string& name, const std::string& message, int exitCode) {
    return ostrel::documents::ErrorDocument({code, name, message, exitCode}).Json();
}

}  // namespace

std::string CamerasDocument(const std::vector<CameraEntry>& cameras) {
    std::vector<ostrel::documents::CameraEntry> listed;
    for (const CameraEntry& c : cameras)
        listed.push_back({c.info.key, c.info.name, c.info.pnpId, c.info.deviceId, c.info.description, c.info.index,
                          c.info.held});
    const Value doc = ostrel::documents::CamerasDocument(listed);
    Value list = Value::Array();
    for (size_t i = 0; i < cameras.size(); ++i) {
        Value entry = doc["cameras"].items()[i];
        entry.Set("open", Value::Bool(cameras[i].open))
            .Set("failed", Value::Bool(cameras[i].failed))
            .Set("problem", Value::Text(cameras[i].problem));
        list.Add(std::move(entry));
    }
    return Value::Object().Set("cameras", std::move(list)).Json();
}

std::string InfoDocument(const ostrel::DataGroup5& g5, const ostrel::DataGroup4& g4,
                         const std::vector<ostrel::StatusBlock>& pages) {
    return ostrel::documents::InfoDocument(g5, g4, pages).Json();
}

std::string StatusDocument(uint32_t page, const ostrel::StatusBlock& block) {
    return ostrel::documents::StatusPageDocument(page, block).Json();
}

std::string SettingsDocument(const ostrel::Settings& list) { return ostrel::documents::SettingsDocument(list).Json(); }

std::string FilesDocument(const ostrel::FileTable& table) { return ostrel::documents::FilesDocument(table).Json(); }

std::string ClearedDocument(uint32_t handle) { return ostrel::documents::ClearedDocument(handle).Json(); }

ErrorAnswer ErrorFor(const Outcome& o) {
    const std::string kitName = ostrel::DescribeResult(o.result).name;
    switch (o.fault) {
        case Fault::kNone: break;
        case Fault::kNoCamera: return {404, Error(o.result, "no_camera", o.message, kExitNoCamera)};
        case Fault::kHeld: return {409, Error(o.result, "held", o.message, kExitHeld)};
        case Fault::kNoFile: return {404, Error(o.result, "no_file", o.message, kExitNoFile)};
        case Fault::kCamera: return {502, Error(o.result, kitName, o.message, kExitKitFailed)};
        case Fault::kUnplugged: return {503, Error(o.result, kitName, o.message, kExitKitFailed)};
        case Fault::kBusy: return {503, Error(0, "too_many_viewers", o.message, kExitUsage)};
        case Fault::kShutdown: return {503, Error(0, "shutdown", o.message, kExitKitFailed)};
        case Fault::kRange: return {416, Error(0, "range_not_satisfiable", o.message, kExitUsage)};
    }
    return {500, Error(o.result, kitName, o.message, kExitKitFailed)};
}

ErrorAnswer RequestError(int status, const std::string& name, const std::string& message) {
    return {status, Error(0, name, message, kExitUsage)};
}

}  // namespace ostrel::server
