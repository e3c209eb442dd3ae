#include <ostrel_documents/documents.h>

#include <ostrel_documents/format.h>
#include <ostrel_model/fields.h>
#include <ostrel_protocol/protocol.h>

#include <cstdio>

namespace ostrel::documents {

namespace {

// Serves both data groups. The position in `fields` is the field number passed to has() and
// field(), so the table must be in field order; the assertion catches a wrong length but not a
// wrong order.
template <class Group, size_t N>
Value GroupDocument(const Group& g, const model::FieldInfo (&fields)[N]) {
    static_assert(N == Group::kFieldCount);
    Value list = Value::Array();
    for (int i = 0; i < static_cast<int>(N); ++i) {
        Value field = Value::Object();
        field.Set("number", Value::Number(static_cast<uint64_t>(i)))
            .Set("name", Value::Text(fields[i].name))
            .Set("present", Value::Bool(g.has(i)));
        // Only a present field has its bytes fetched and decoded. An absent one still gets its
        // entry, so the position in the list equals the field number.
        if (g.has(i)) {
            const ostrel::ByteView f = g.field(i);
            field.Set("value", Value::Text(FormatField(fields[i].format, fields[i].names, f.data, f.size)))
                .Set("bytes", Value::Text(HexBytes(f.data, f.size)));
        }
        list.Add(std::move(field));
    }
    // Set returns a reference to the temporary object, so the return copies it before the
    // temporary ends. Keeping that reference in a variable instead would leave it dangling.
    return Value::Object().Set("mask", Value::Number(g.mask())).Set("fields", std::move(list));
}

}  // namespace

Value DataGroup5Document(const ostrel::DataGroup5& group) { return GroupDocument(group, model::kGroup5Fields); }
Value DataGroup4Document(const ostrel::DataGroup4& group) { return GroupDocument(group, model::kGroup4Fields); }

// The header states the page count without including the model tables; this stops the build if the
// two numbers part.
static_assert(kStatusPages == model::kStatusPageCount);

Value StatusPageDocument(uint32_t page, const ostrel::StatusBlock& block) {
    const auto n = static_cast<uint32_t>(block.bytes.size());
    // Guards both table lookups below, the page's layout and its name, since `page` comes
    // unchecked from the caller.
    const bool paged = page < model::kStatusPageCount;
    Value fields = Value::Array();
    // The page is tested before it is used as an index. The exact length matters because the field
    // offsets are then read with no further bounds check.
    if (paged && n == model::kStatusPages[page].length) {
        const model::StatusPageInfo& info = model::kStatusPages[page];
        for (size_t i = 0; i < info.count; ++i) {
            const model::StatusField& f = info.fields[i];
            fields.Add(Value::Object()
                           .Set("name", Value::Text(f.name))
                           .Set("value", Value::Text(FormatField(f.format, f.names, block.bytes.data() + f.offset,
                                                                 f.size))));
        }
    }
    // Length, check byte position, count and bytes are filled in for an unknown page or an
    // unexpected length too, so a block that was not decoded still shows its content.
    return Value::Object()
        .Set("page", Value::Number(page))
        .Set("name", Value::Text(paged ? model::kStatusPageNames[page] : ""))
        .Set("length", Value::Number(n))
        .Set("check_byte_at", Value::Number(block.u32(model::kStatusSummed)))
        .Set("reported_count", Value::Number(block.reportedCount))
        .Set("fields", std::move(fields))
        .Set("bytes", Value::Text(HexBytes(block.bytes.data(), block.bytes.size())));
}

std::string StatusPagesHelp() {
    std::string text;
    for (uint32_t page = 0; page < model::kStatusPageCount; ++page) {
        const model::StatusPageInfo& info = model::kStatusPages[page];
        text += std::to_string(page) + " " + model::kStatusPageNames[page] + ":";
        // The first field follows a space and later ones a comma, so fields A and B on page 1 give
        // "1 storage: A, B". A page without fields would end at the colon.
        for (size_t i = 0; i < info.count; ++i) text += std::string(i == 0 ? " " : ", ") + info.fields[i].name;
        text += "\n";
    }
    return text;
}

Value InfoDocument(const ostrel::DataGroup5& group5, const ostrel::DataGroup4& group4,
                   const std::vector<ostrel::StatusBlock>& pages) {
    Value status = Value::Array();
    // The position in `pages` is taken as the page number. The caller must pass the pages from 0
    // upwards without gaps, or later blocks would be read with another page's layout.
    for (size_t page = 0; page < pages.size(); ++page)
        status.Add(StatusPageDocument(static_cast<uint32_t>(page), pages[page]));
    return Value::Object()
        .Set("data_group5", DataGroup5Document(group5))
        .Set("data_group4", DataGroup4Document(group4))
        .Set("status", std::move(status));
}

Value SettingsDocument(const ostrel::Settings& settings) {
    Value list = Value::Array();
    for (size_t i = 0; i < settings.size(); ++i) {
        const ostrel::Setting item = settings[i];
        // Null for an unknown code. The setting is still listed, with its values formatted without
        // enum names.
        const model::SettingInfo* info = model::FindSetting(item.code());
        const ostrel::ByteView bytes = item.bytes();
        const unsigned size = item.element_size();
        Value values = Value::Array(), display = Value::Array();
        // With no bytes or an element size of 0 both lists stay empty, while "count" below still
        // gives item.count(). Otherwise they grow together, so values[v] and display[v] belong to
        // the same element.
        for (uint32_t v = 0; v < item.count() && bytes.data != nullptr && size != 0; ++v) {
            values.Add(Value::Number(item.value(v)));
            // Elements lie side by side: with a size of 2, element 3 starts at byte 6. The cast
            // makes the product a size_t rather than a 32-bit number.
            display.Add(Value::Text(FormatSettingValue(item.type(), bytes.data + static_cast<size_t>(v) * size,
                                                       info != nullptr ? info->names : nullptr)));
        }
        // The type code is compared with the table size before it picks a name; a code beyond the
        // table shows as "?".
        list.Add(Value::Object()
                     .Set("code", Value::Number(item.code()))
                     .Set("name", Value::Text(info != nullptr ? info->name : ""))
                     .Set("type", Value::Number(item.type()))
                     .Set("type_name", Value::Text(item.type() < protocol::kSettingTypeCount
                                                       ? model::kValueTypeNames[item.type()]
                                                       : "?"))
                     .Set("count", Value::Number(item.count()))
                     .Set("values", std::move(values))
                     .Set("display", std::move(display)));
    }
    return Value::Object().Set("settings", std::move(list));
}

Value FileDocument(const ostrel::FileInfo& f) {
    return Value::Object()
        .Set("handle", Value::Number(f.handle))
        .Set("name", Value::CameraText(f.name))
        .Set("type", Value::CameraText(f.type))
        .Set("jpeg", Value::Bool(f.jpeg))
        .Set("size", Value::Number(f.size))
        .Set("width", Value::Number(f.width))
        .Set("height", Value::Number(f.height))
        .Set("captured", f.captured.empty() ? Value::Null() : Value::CameraText(f.captured));
}

Value FilesDocument(const ostrel::FileTable& table) {
    Value files = Value::Array();
    for (const ostrel::FileInfo& f : table.files) files.Add(FileDocument(f));
    return Value::Object().Set("count", Value::Signed(table.reportedCount)).Set("files", std::move(files));
}

Value FileDownloadDocument(const FileDownload& d) {
    return Value::Object()
        .Set("handle", Value::Number(d.handle))
        .Set("name", Value::CameraText(d.name))
        .Set("path", Value::Text(d.path))
        .Set("size", Value::Number(d.size))
        .Set("resumed_from", Value::Number(d.resumedFrom))
        .Set("bytes", Value::Number(d.bytes))
        .Set("slices", Value::Number(d.slices))
        .Set("seconds", Value::Real(d.seconds));
}

Value SetDocument(uint16_t code, const std::string& name, const std::string& value, uint64_t number) {
    return Value::Object()
        .Set("code", Value::Number(code))
        .Set("name", Value::Text(name))
        .Set("value", Value::Text(value))
        .Set("number", Value::Number(number));
}

Value EventDocument(const ostrel::Event& e, double time) {
    Value parameters = Value::Array();
    for (unsigned i = 0; i < e.parameterCount && i < 3; ++i) parameters.Add(Value::Number(e.parameters[i]));
    const char* name = ostrel::EventName(e.code);
    return Value::Object()
        .Set("event", Value::Text(name != nullptr ? name : "Unknown"))
        .Set("code", Value::Number(e.code))
        .Set("transaction", Value::Number(e.transaction))
        .Set("parameters", std::move(parameters))
        .Set("time", Value::Real(time));
}

Value FramesDocument(const std::vector<SavedFrame>& frames) {
    Value list = Value::Array();
    for (const SavedFrame& f : frames)
        list.Add(Value::Object()
                     .Set("path", Value::Text(f.path))
                     .Set("bytes", Value::Number(f.bytes))
                     .Set("width", Value::Number(f.width))
                     .Set("height", Value::Number(f.height)));
    return Value::Object().Set("frames", std::move(list));
}

// The two texts differ in encoding. In `name` the bytes C3 A9 are two characters, U+00C3 and
// U+00A9; in `path` they are one, U+00E9.
Value MovieDocument(const Download& d) {
    return Value::Object()
        .Set("handle", Value::Number(d.handle))
        .Set("name", Value::CameraText(d.name))
        .Set("path", Value::Text(d.path))
        .Set("bytes", Value::Number(d.bytes))
        .Set("slices", Value::Number(d.slices))
        .Set("seconds", Value::Real(d.seconds));
}

Value ResultsDocument(const std::vector<int32_t>& codes) {
    Value list = Value::Array();
    for (const int32_t code : codes) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        const ostrel::ResultInfo info = ostrel::DescribeResult(code);
        list.Add(Value::Object()
                     .Set("code", Value::Signed(code))
                     .Set("hex", Value::Text(hex))
                     .Set("name", Value::Text(info.name))
                     .Set("meaning", Value::Text(info.meaning))
                     .Set("message", Value::Text(ostrel::ResultMessage(code))));
    }
    return Value::Object().Set("results", std::move(list));
}

Value ClearedDocument(uint32_t handle) { return Value::Object().Set("cleared", Value::Number(handle)); }

Value CameraDocument(const ostrel::CameraInfo& c) {
    return Value::Object()
        .Set("key", Value::CameraText(c.key))
        .Set("name", Value::CameraText(c.name))
        .Set("pnp_id", Value::CameraText(c.pnpId))
        .Set("device_id", Value::CameraText(c.deviceId))
        .Set("description", Value::CameraText(c.description))
        .Set("index", Value::Number(c.index))
        .Set("held", Value::Bool(c.held));
}

Value CamerasDocument(const std::vector<ostrel::CameraInfo>& cameras) {
    Value list = Value::Array();
    for (const ostrel::CameraInfo& c : cameras) list.Add(CameraDocument(c));
    return Value::Object().Set("cameras", std::move(list));
}

const ExitInfo kExits[9] = {
    {kExitOk, "ok", "success"},
    {kExitKitFailed, "kit_failed", "a kit call failed (the message gives its result code)"},
    {kExitUsage, "usage", "the command line is wrong"},
    {kExitLoad, "load", "the kit cannot be loaded (a library or export is missing)"},
    {kExitNoCamera, "no_camera", "no camera that the key selects"},
    {kExitCheck, "check", "a check of the data or an output failed (nothing changed)"},
    {kExitNoFile, "no_file", "the camera has no file with that handle"},
    {kExitHeld, "held", "the camera with this key is open in another program"},
    {kExitReportLost, "report_lost", "done (a file saved or cleared), but the report on standard output was lost"},
};

const char* ExitName(int exit) {
    for (const ExitInfo& e : kExits)
        if (e.code == exit) return e.name;
    return "failed";
}

// Codes are written signed, so 0xA000A081 appears as -1610571647 in "code".
Value ErrorDocument(const Failure& f) {
    return Value::Object().Set("error", Value::Object()
                                            .Set("code", Value::Signed(f.code))
                                            .Set("name", Value::Text(f.name))
                                            .Set("message", Value::Text(f.message))
                                            .Set("exit_code", Value::Signed(f.exitCode)));
}

// The values must follow the member order of Failure: code, name, message, exitCode. `call` must
// not be null, as a std::string is built from it, and `result` is described as a failure without
// being tested for one.
Failure KitFailure(const char* call, int32_t result, int exitCode) {
    return {result, ostrel::DescribeResult(result).name,
            std::string(call) + " failed: " + ostrel::ResultMessage(result), exitCode};
}

std::string SettingName(uint16_t code) {
    const model::SettingInfo* info = model::FindSetting(code);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    return info != nullptr ? info->name : hex;
}

std::vector<std::string> SettingValues(const Setting& item) {
    std::vector<std::string> shown;
    const model::SettingInfo* info = model::FindSetting(item.code());
    const ByteView bytes = item.bytes();
    const unsigned size = item.element_size();
    for (uint32_t v = 0; v < item.count() && bytes.data != nullptr && size != 0; ++v)
        shown.push_back(FormatSettingValue(item.type(), bytes.data + static_cast<size_t>(v) * size,
                                           info != nullptr ? info->names : nullptr));
    return shown;
}

std::string SettingNumber(const Setting& item, uint64_t number) {
    const model::SettingInfo* info = model::FindSetting(item.code());
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    if (item.element_size() == 0) return std::to_string(number);
    return FormatSettingValue(item.type(), bytes, info != nullptr ? info->names : nullptr);
}

}  // namespace ostrel::documents
