/*
 * Turns raw status pages into readings and counts into metrics text. ReadStatus looks fields up by
 * name in the model's tables and yields a value only if the block really holds it; Merge lays such
 * readings over earlier ones, so a gap in one page does not erase what another said. MetricsText
 * then writes one metric family after another through Text, with the samples of each camera under
 * their family's heading. A reading that is unknown gives no sample, which keeps it distinct from
 * zero.
 */
#include "metrics.h"

#include <ostrel_model/fields.h>

namespace ostrel::server {

namespace {

// Little-endian: the bytes 34 12 (hexadecimal) give 0x1234, or 4660. The caller must have checked
// that offset + size lies within the bytes, and size may be at most 8, the width of the result.
uint64_t Load(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t size) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    return v;
}

// The field called `name` of a status page, when the block holds it.
std::optional<uint64_t> Field(const ostrel::model::StatusField* fields, size_t count, const char* name,
                              const ostrel::StatusBlock& block) {
    for (size_t i = 0; i < count; ++i) {
        const auto& f = fields[i];
        if (std::string_view(f.name) != name) continue;
        // Added in 64 bits so that a large offset cannot wrap round and pass. A field at offset 12
        // of size 8 needs a block of at least 20 bytes.
        if (static_cast<uint64_t>(f.offset) + f.size > block.bytes.size()) return std::nullopt;
        return Load(block.bytes, f.offset, f.size);
    }
    return std::nullopt;
}

// A label value: backslash, double quote and line feed escaped.
std::string Label(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Builds the exposition text in call order: Family has to come before the samples of its metric,
// and Take comes last, since it moves the text out.
class Text {
public:
    void Family(const char* name, const char* type, const char* help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const char* name, const std::string& labels, uint64_t value) {
        out_ += name;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + std::to_string(value) + "\n";
    }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

Readings ReadStatus(uint32_t page, const ostrel::StatusBlock& block) {
    namespace m = ostrel::model;
    Readings r;
    // Only a block of the page's own length is read, as its document does.
    if (page >= m::kStatusPageCount || block.bytes.size() != m::kStatusPages[page].length) return r;
    if (page == m::kPageCamera) {
        // A charge above 100 cannot be a percentage and is left out, as if the page had not said.
        if (const auto v = Field(m::kCameraPage, std::size(m::kCameraPage), "battery", block); v && *v <= 100)
            r.batteryPercent = static_cast<uint32_t>(*v);
    } else if (page == m::kPageStorage) {
        r.freeBytes = Field(m::kStoragePage, std::size(m::kStoragePage), "free (bytes)", block);
    }
    return r;
}

// Only values that are present overwrite: an update with just free bytes leaves the battery
// reading as it was.
void Merge(const Readings& update, Readings* into) {
    if (update.batteryPercent) into->batteryPercent = update.batteryPercent;
    if (update.freeBytes) into->freeBytes = update.freeBytes;
}

std::string MetricsText(const std::vector<CameraMetrics>& cameras, const ServerMetrics& server) {
    Text t;
    // Writes one whole family. The heading appears even with no cameras, while a camera whose
    // value is empty gets no line.
    const auto each = [&](const char* name, const char* type, const char* help, auto value) {
        t.Family(name, type, help);
        for (const CameraMetrics& c : cameras) {
            const std::optional<uint64_t> v = value(c);
            if (v) t.Sample(name, "key=\"" + Label(c.key) + "\"", *v);
        }
    };
    using V = std::optional<uint64_t>;
    each("ostrel_camera_frames_grabbed_total", "counter", "View frames grabbed from the camera.",
         [](const CameraMetrics& c) { return V(c.framesGrabbed); });
    each("ostrel_camera_grab_failures_total", "counter", "View frame grabs that failed.",
         [](const CameraMetrics& c) { return V(c.grabFailures); });
    each("ostrel_camera_frames_sent_total", "counter", "View frames written to viewers.",
         [](const CameraMetrics& c) { return V(c.framesSent); });
    each("ostrel_camera_bytes_sent_total", "counter", "Bytes of view frames and movies written to clients.",
         [](const CameraMetrics& c) { return V(c.bytesSent); });
    each("ostrel_camera_downloads_total", "counter", "Movie downloads started.",
         [](const CameraMetrics& c) { return V(c.downloads); });
    each("ostrel_camera_viewers", "gauge", "Live-view viewers now.",
         [](const CameraMetrics& c) { return V(c.viewers); });
    t.Family("ostrel_camera_state", "gauge", "The camera's state: 1 for the state it is in.");
    // Each camera gets a line for every known state, so a change shows as one series going to 0
    // and another to 1. A held camera has 1 at "held" and 0 at the other four; a state outside the
    // list would give 0 throughout.
    for (const CameraMetrics& c : cameras)
        for (const char* s : kCameraStates)
            t.Sample("ostrel_camera_state", "key=\"" + Label(c.key) + "\",state=\"" + s + "\"", c.state == s);
    each("ostrel_camera_battery_percent", "gauge", "Battery charge, as the camera's status page last said.",
         [](const CameraMetrics& c) { return c.readings.batteryPercent ? V(*c.readings.batteryPercent) : V(); });
    each("ostrel_camera_card_free_bytes", "gauge", "Free bytes on the card, as the storage status page last said.",
         [](const CameraMetrics& c) { return c.readings.freeBytes; });
    t.Family("ostrel_connections", "gauge", "Open connections, by whether a request on them showed a credential.");
    t.Sample("ostrel_connections", "kind=\"authenticated\"", server.authenticated);
    t.Sample("ostrel_connections", "kind=\"unauthenticated\"", server.guests);
    t.Family("ostrel_requests_refused_total", "counter", "Requests and connections refused, by reason.");
    // The map is ordered by reason, so the lines keep a stable order between scrapes.
    for (const auto& [reason, n] : server.refused) t.Sample("ostrel_requests_refused_total", "reason=\"" + Label(reason) + "\"", n);
    return t.Take();
}

}  // namespace ostrel::server
