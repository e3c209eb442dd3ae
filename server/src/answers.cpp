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
    int status = 0;
    const documents::Failure f = FailureFor(o, &status);
    return {status, ErrorDocument(f).Json()};
}

documents::Failure FailureFor(const Outcome& o, int* status) {
    const std::string kitName = ostrel::DescribeResult(o.result).name;
    const auto with = [&](int s, int32_t code, std::string name, int exitCode) {
        *status = s;
        return documents::Failure{code, std::move(name), o.message, exitCode};
    };
    switch (o.fault) {
        case Fault::kNone: break;
        case Fault::kNoCamera: return with(404, o.result, "no_camera", kExitNoCamera);
        case Fault::kHeld: return with(409, o.result, "held", kExitHeld);
        case Fault::kNoFile: return with(404, o.result, "no_file", kExitNoFile);
        case Fault::kCamera: return with(502, o.result, kitName, kExitKitFailed);
        case Fault::kUnplugged: return with(503, o.result, kitName, kExitKitFailed);
        case Fault::kBusy: return with(503, 0, "too_many_viewers", kExitUsage);
        case Fault::kShutdown: return with(503, 0, "shutdown", kExitKitFailed);
        case Fault::kRange: return with(416, 0, "range_not_satisfiable", kExitUsage);
    }
    return with(500, o.result, kitName, kExitKitFailed);
}

ErrorAnswer RequestError(int status, const std::string& name, const std::string& message) {
    return {status, Error(0, name, message, kExitUsage)};
}

}  // namespace ostrel::server
