#include "documents.h"

#include "cli.h"
#include "format.h"

#include <ostrel_model/fields.h>
#include <ostrel_protocol/protocol.h>

namespace ostrel::server {

namespace {

using ostrel::cli::Json;

// The program's exit codes for the same outcomes.
constexpr int kExitKitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoCamera = 4;
constexpr int kExitNoFile = 6;
constexpr int kExitHeld = 7;

template <class Group, size_t N>
void ShowGroup(Json& json, const char* key, const Group& g, const model::FieldInfo (&fields)[N]) {
    static_assert(N == Group::kFieldCount);
    json.Key(key).Begin('{').Key("mask").Number(g.mask()).Key("fields").Begin('[');
    for (int i = 0; i < static_cast<int>(N); ++i) {
        const ostrel::ByteView f = g.field(i);
        json.Begin('{').Key("number").Number(static_cast<uint64_t>(i)).Key("name").String(fields[i].name);
        json.Key("present").Bool(g.has(i));
        if (g.has(i)) {
            json.Key("value").String(cli::FormatField(fields[i].format, fields[i].names, f.data, f.size));
            json.Key("bytes").String(cli::HexBytes(f.data, f.size));
        }
        json.End('{');
    }
    json.End('[').End('{');
}

void Status(Json& json, uint32_t page, const ostrel::StatusBlock& block) {
    const auto n = static_cast<uint32_t>(block.bytes.size());
    const bool named = page < model::kStatusPageCount;
    const bool known = named && n == model::kStatusPages[page].length;
    json.Begin('{').Key("page").Number(page).Key("name").String(named ? model::kStatusPageNames[page] : "");
    json.Key("length").Number(n).Key("check_byte_at").Number(block.u32(model::kStatusSummed));
    json.Key("reported_count").Number(block.reportedCount).Key("fields").Begin('[');
    for (size_t i = 0; known && i < model::kStatusPages[page].count; ++i) {
        const model::StatusField& f = model::kStatusPages[page].fields[i];
        json.Begin('{').Key("name").String(f.name);
        json.Key("value").String(cli::FormatField(f.format, f.names, block.bytes.data() + f.offset, f.size)).End('{');
    }
    json.End('[').Key("bytes").String(cli::HexBytes(block.bytes.data(), block.bytes.size())).End('{');
}

std::string Error(int32_t code, const std::string& name, const std::string& message, int exitCode) {
    Json json;
    json.Begin('{').Key("error").Begin('{').Key("code").Signed(code).Key("name").String(name);
    json.Key("message").String(message).Key("exit_code").Signed(exitCode).End('{').End('{');
    return json.str();
}

}  // namespace

std::string CamerasDocument(const std::vector<CameraEntry>& cameras) {
    Json json;
    json.Begin('{').Key("cameras").Begin('[');
    for (const CameraEntry& c : cameras) {
        json.Begin('{').Key("key").String(c.key).Key("name").String(c.name).Key("held").Bool(c.held);
        json.Key("open").Bool(c.open).Key("failed").Bool(c.failed).Key("problem").String(c.problem).End('{');
    }
    json.End('[').End('{');
    return json.str();
}

std::string InfoDocument(const ostrel::DataGroup5& g5, const ostrel::DataGroup4& g4,
                         const std::vector<ostrel::StatusBlock>& pages) {
    Json json;
    json.Begin('{');
    ShowGroup(json, "data_group5", g5, model::kGroup5Fields);
    ShowGroup(json, "data_group4", g4, model::kGroup4Fields);
    json.Key("status").Begin('[');
    for (size_t page = 0; page < pages.size(); ++page) Status(json, static_cast<uint32_t>(page), pages[page]);
    json.End('[').End('{');
    return json.str();
}

std::string StatusDocument(uint32_t page, const ostrel::StatusBlock& block) {
    Json json;
    Status(json, page, block);
    return json.str();
}

std::string SettingsDocument(const ostrel::Settings& list) {
    Json json;
    json.Begin('{').Key("settings").Begin('[');
    for (size_t i = 0; i < list.size(); ++i) {
        const ostrel::Setting item = list[i];
        const model::SettingInfo* info = model::FindSetting(item.code());
        const char* typeName = item.type() < protocol::kSettingTypeCount ? model::kValueTypeNames[item.type()] : "?";
        const ostrel::ByteView bytes = item.bytes();
        const unsigned size = item.element_size();
        json.Begin('{').Key("code").Number(item.code()).Key("name").String(info ? info->name : "");
        json.Key("type").Number(item.type()).Key("type_name").String(typeName).Key("count").Number(item.count());
        json.Key("values").Begin('[');
        for (uint32_t v = 0; v < item.count() && size != 0; ++v) json.Number(item.value(v));
        json.End('[').Key("display").Begin('[');
        for (uint32_t v = 0; v < item.count() && bytes.data != nullptr && size != 0; ++v)
            json.String(cli::FormatSettingValue(item.type(), bytes.data + v * size, info ? info->names : nullptr));
        json.End('[').End('{');
    }
    json.End('[').End('{');
    return json.str();
}

std::string FilesDocument(const ostrel::FileTable& table) {
    Json json;
    json.Begin('{').Key("count").Signed(table.reportedCount).Key("files").Begin('[');
    for (const ostrel::FileInfo& f : table.files) {
        json.Begin('{').Key("handle").Number(f.handle).Key("name").String(f.name).Key("type").String(f.type);
        json.Key("jpeg").Bool(f.jpeg).Key("size").Number(f.size).Key("width").Number(f.width);
        json.Key("height").Number(f.height).Key("captured");
        if (f.captured.empty()) json.Null();
        else json.String(f.captured);
        json.End('{');
    }
    json.End('[').End('{');
    return json.str();
}

std::string ClearedDocument(uint32_t handle) {
    Json json;
    json.Begin('{').Key("cleared").Number(handle).End('{');
    return json.str();
}

ErrorAnswer ErrorFor(const Outcome& o) {
    const std::string kitName = ostrel::DescribeResult(o.result).name;
    switch (o.fault) {
        case Fault::kNone: break;
        case Fault::kNoCamera: return {404, Error(o.result, "no_camera", o.message, kExitNoCamera)};
        case Fault::kHeld: return {409, Error(o.result, "held", o.message, kExitHeld)};
        case Fault::kNoFile: return {404, Error(0, "no_file", o.message, kExitNoFile)};
        case Fault::kCamera: return {502, Error(o.result, kitName, o.message, kExitKitFailed)};
        case Fault::kUnplugged: return {503, Error(o.result, kitName, o.message, kExitKitFailed)};
        case Fault::kBusy: return {503, Error(0, "too_many_viewers", o.message, kExitUsage)};
        case Fault::kShutdown: return {503, Error(0, "shutdown", o.message, kExitKitFailed)};
    }
    return {500, Error(o.result, kitName, o.message, kExitKitFailed)};
}

ErrorAnswer RequestError(int status, const std::string& name, const std::string& message) {
    return {status, Error(0, name, message, kExitUsage)};
}

}  // namespace ostrel::server
