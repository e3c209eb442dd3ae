// The documents of `ostrel --json` and of the server's API, built from the
// C++ layer's results: one builder per document, so every program that
// shows a camera's answers shows them in one format. Field meanings and
// formats come from the camera's layout tables (ostrel_model/fields.h).
//
// Texts that a camera sent are Value::CameraText (8-bit); keys, paths and
// the program's own words are Value::Text (UTF-8).
#pragma once

#include <ostrel/ostrel.hpp>
#include <ostrel_documents/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::documents {

// {"mask": N, "fields": [{"number", "name", "present", "value", "bytes"}]}:
// every field of the group; "value" (its decoded text) and "bytes" (hex,
// "0A 57 1E") only where the camera sent the field.
Value DataGroup5Document(const ostrel::DataGroup5& group);
Value DataGroup4Document(const ostrel::DataGroup4& group);

// {"page", "name", "length", "check_byte_at", "reported_count",
//  "fields": [{"name", "value"}], "bytes"}: one status block. "name" is the
// page's name ("camera", "storage", "lens"; "" for another page); "fields"
// is empty when the block does not have the page's known length.
Value StatusPageDocument(uint32_t page, const ostrel::StatusBlock& block);

// The status pages a camera has: 0 camera, 1 storage, 2 lens.
constexpr uint32_t kStatusPages = 3;
// One line per page saying what it holds: "0 camera: commands served, ...".
std::string StatusPagesHelp();

// {"data_group5": ..., "data_group4": ..., "status": [page documents]}
Value InfoDocument(const ostrel::DataGroup5& group5, const ostrel::DataGroup4& group4,
                   const std::vector<ostrel::StatusBlock>& pages);

// {"settings": [{"code", "name", "type", "type_name", "count",
//  "values": [numbers], "display": [texts]}]}; "name" is "" for a code the
// layout does not know.
Value SettingsDocument(const ostrel::Settings& settings);

// {"count", "files": [{"handle", "name", "type", "jpeg", "size", "width",
//  "height", "captured"}]}; "captured" is null for a file without one.
Value FilesDocument(const ostrel::FileTable& table);

// One file of the table: {"handle", "name", "type", "jpeg", "size",
// "width", "height", "captured"} (the entries of FilesDocument).
Value FileDocument(const ostrel::FileInfo& file);

// {"frames": [{"path", "bytes", "width", "height"}]}
struct SavedFrame {
    std::string path;
    uint64_t bytes = 0;
    unsigned width = 0, height = 0;
};
Value FramesDocument(const std::vector<SavedFrame>& frames);

// {"handle", "name", "path", "bytes", "slices", "seconds"}
struct Download {
    uint32_t handle = 0;
    std::string name;  // the camera's file name
    std::string path;  // where the bytes went ("-": standard output)
    uint64_t bytes = 0;
    uint32_t slices = 0;
    double seconds = 0;
};
Value MovieDocument(const Download& download);

// {"handle", "name", "path", "size", "resumed_from", "bytes", "slices",
// "seconds"}: a file downloaded; "bytes" counts those received now, after
// the "resumed_from" bytes that a partial file held.
struct FileDownload {
    uint32_t handle = 0;
    std::string name;  // the camera's file name
    std::string path;
    uint64_t size = 0;         // the object's size
    uint64_t resumedFrom = 0;  // bytes continued from a partial file
    uint64_t bytes = 0;
    uint32_t slices = 0;
    double seconds = 0;
};
Value FileDownloadDocument(const FileDownload& download);

// {"code", "name", "value", "number"}: a setting's value read back, as
// `settings` shows it ("1/250") and as its number.
Value SetDocument(uint16_t code, const std::string& name, const std::string& value, uint64_t number);

// A setting's name as `settings` prints it, or its code as 0xNNNN.
std::string SettingName(uint16_t code);
// The values of a setting's list as `settings` shows them ("1/250").
std::vector<std::string> SettingValues(const Setting& item);
// A number of the list's type as `settings` shows it.
std::string SettingNumber(const Setting& item, uint64_t number);

// {"event", "code", "transaction", "parameters": [numbers], "time"}: one
// event of the camera ("event": its standard name, or "Unknown"); "time"
// is when it was printed, in seconds since 1970.
Value EventDocument(const ostrel::Event& event, double time);

// {"cleared": handle}
Value ClearedDocument(uint32_t handle);

// {"cameras": [{"key", "name", "pnp_id", "device_id", "description",
//  "index", "held"}]}: the cameras that can be opened (ostrel::ListCameras),
// each with a key that selects it alone; "held" when a program has it open.
// CameraDocument is one element of the list.
Value CameraDocument(const ostrel::CameraInfo& camera);
Value CamerasDocument(const std::vector<ostrel::CameraInfo>& cameras);

// {"results": [{"code", "hex", "name", "meaning", "message"}]}: result codes
// as the result table names them; "code" signed as the kit returns it,
// "hex" its 32 bits ("0x80004002"), "message" the whole text.
Value ResultsDocument(const std::vector<int32_t>& codes);

// The program's exit codes, which error documents carry as "exit_code"
// (the server's too, for the same outcome); kExits says each one's name and
// meaning.
enum Exit : int {
    kExitOk = 0,
    kExitKitFailed = 1,   // a call of the kit returned a failure code
    kExitUsage = 2,       // the command line (or a request) is wrong
    kExitLoad = 3,        // a library or export of the kit is missing
    kExitNoCamera = 4,    // no camera that the key selects
    kExitCheck = 5,       // the program's own check failed: data, lengths, a file or stdout not written
    kExitNoFile = 6,      // the camera has no file with the handle given
    kExitHeld = 7,        // the camera with this key is open in another program
    kExitReportLost = 8,  // done (a file written or cleared), but its report on standard output was lost
};
struct ExitInfo {
    int code;
    const char* name;     // the "name" of the error document for a failure of the program's own
    const char* meaning;
};
extern const ExitInfo kExits[9];
const char* ExitName(int exit);

// {"error": {"code", "name", "message", "exit_code"}}: a failure. For a
// failed kit call "code" is its result code and "name" the result's name
// ("E_CHECKSUM", "CAMERA", ...); for a failure of the program's own "code"
// is 0 (or the kit's code that led to it) and "name" a word for it.
struct Failure {
    int32_t code = 0;
    std::string name;
    std::string message;
    int exitCode = 0;
};
Value ErrorDocument(const Failure& failure);
// The failure of a kit call: its result's name and the call's message
// ("osl_GetCamStatus2 failed: E_CHECKSUM (0xA000A081): ...").
Failure KitFailure(const char* call, int32_t result, int exitCode);

}  // namespace ostrel::documents
