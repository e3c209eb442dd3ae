#include "answers.h"

#include <ostrel_documents/documents.h>

namespace ostrel::server {

namespace {

using namespace ostrel::documents;  // the documents and the program's exit codes

std::string Error(int32_t code, const std::string& name, const std::string& message, int exitCode) {
    return ErrorDocument({code, name, message, exitCode}).Json();
}

}  // namespace

std::string CameraListJson(const std::vector<ServedCamera>& cameras) {
    Value list = Value::Array();
    for (const ServedCamera& c : cameras)
        list.Add(CameraDocument(c.info)
                     .Set("open", Value::Bool(c.open))
                     .Set("failed", Value::Bool(c.failed))
                     .Set("problem", Value::Text(c.problem)));
    return Value::Object().Set("cameras", std::move(list)).Json();
}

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
