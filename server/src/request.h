// What the server decides about a request before it touches a camera: the
// route, the token, the Host and Origin a browser sent, the names it hands
// out. Pure functions over text, so that each rule is tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::server {

// A fresh random token of 256 bits as 64 lower-case hexadecimal digits.
std::string NewToken();

// Whether two tokens are equal, in a time that does not depend on where
// they differ.
bool SameToken(std::string_view a, std::string_view b);

// The raw value of parameter `name` in a query string ("a=1&token=x").
std::optional<std::string> QueryParameter(std::string_view query, std::string_view name);

// The value of cookie `name` in a Cookie header ("a=1; ostrel_token_80=x").
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// %XX escapes decoded; nullopt for a broken escape or a decoded byte below
// 0x20, 0x7F or above (a device key is printable ASCII).
std::optional<std::string> PercentDecode(std::string_view text);

// The Host values a request may carry: localhost, 127.0.0.1 and [::1] with
// the port, and the address the server was bound to when that is another
// (which is also what its address shows).
std::vector<std::string> AllowedHosts(const std::string& bound, uint16_t port);
// Host names compare without regard to case.
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);
// "http://" followed by an allowed host, nothing else.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed, bool tls = false);

// Whether an address (as given to --bind) is a loopback address.
bool IsLoopback(std::string_view address);

// A file name that is safe in a Content-Disposition header and on any file
// system: letters, digits, '.', '-' and '_' of the camera's name (others
// become '_'), no leading dot, at most 64 characters; "movie-HANDLE.bin"
// when nothing usable is left.
std::string SafeFileName(std::string_view name, uint32_t handle);

// A decimal number from 0 to 4294967295: digits only.
std::optional<uint32_t> ParseNumber(std::string_view text);

// One range of a Range header: "bytes=A-B", "bytes=A-" or "bytes=-N".
struct ByteRange {
    std::optional<uint64_t> first;  // empty for a suffix ("-N")
    std::optional<uint64_t> last;   // the last byte, or N of a suffix; empty for "A-"
};
// The one range of a Range header; nullopt for a header the server
// ignores (answering with the whole file): another unit, several ranges,
// or a malformed one.
std::optional<ByteRange> ParseRange(std::string_view header);
// The bytes a range selects of a file of `size` bytes, as offset and
// length; nullopt when it selects none (unsatisfiable: 416).
struct ByteSpan {
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::optional<ByteSpan> ResolveRange(const ByteRange& range, uint64_t size);

// A download's strong validator: the file's handle, size and capture time
// (hexadecimal), quoted. A resumed download that sends it back in If-Range
// gets the rest of the same file, or the whole file when it changed.
std::string EntityTag(uint32_t handle, uint64_t size, std::string_view captured);

// The API's routes.
enum class Route {
    kNone,      // no such path
    kPage,      // GET /
    kCameras,   // GET /api/cameras
    kInfo,      // GET /api/cameras/{key}/info
    kSettings,  // GET .../settings
    kFiles,     // GET .../files
    kStatus,    // GET .../status/{page}
    kMjpeg,     // GET .../live.mjpg
    kLive,      // GET .../live (WebSocket)
    kMovie,     // GET .../files/{handle}/movie
    kClear,     // POST .../files/{handle}/clear
    kContent,   // GET .../files/{handle}/content
    kThumbnail, // GET .../files/{handle}/thumbnail
    kCapture,   // POST .../capture
    kSet,       // POST .../settings/{code}
    kEvents,    // GET .../events (Server-Sent Events)
    kCaptureAll,  // POST /api/capture
    kValues,    // GET .../settings/values
};

struct Target {
    Route route = Route::kNone;
    std::string key;      // decoded
    uint32_t number = 0;  // the page, the file handle or the setting's code
    bool post = false;    // the route is POST only (else GET only)
    bool badKey = false;  // the path names a key that cannot be one (broken escape, control bytes)
};

// The route of a request target's path (without the query).
Target ParseTarget(std::string_view path);

}  // namespace ostrel::server
