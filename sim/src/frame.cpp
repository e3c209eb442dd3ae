#include "frame.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace ostrel::sim::detail {

namespace {

// ------------------------------------------------------------ the pattern

// 5 x 7 glyphs of the digits, one row per byte, bit 4 the leftmost pixel.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

constexpr int kCounterDigits = 8;
static_assert(sizeof(Pattern::digits) / sizeof(int) == kCounterDigits);
constexpr int kScale = 4;                    // pixels per glyph dot
constexpr int kGlyphStep = 6 * kScale;       // 5 dots and a gap
constexpr int kCounterX = 16, kCounterY = 16, kCounterPad = 8;
constexpr int kBarWidth = 16, kBarStep = 20;  // the moving bar: width, pixels per frame

// Whether (x, y) is a lit dot of the frame counter, and whether it lies in
// the counter's box at all.
bool CounterBox(const Pattern& p, int x, int y, bool* lit) {
    const int boxW = kCounterDigits * kGlyphStep - kScale + 2 * kCounterPad;
    const int boxH = 7 * kScale + 2 * kCounterPad;
    const int bx = x - kCounterX, by = y - kCounterY;
    if (bx < 0 || by < 0 || bx >= boxW || by >= boxH) return false;
    *lit = false;
    const int gx = bx - kCounterPad, gy = by - kCounterPad;
    if (gx < 0 || gy < 0 || gy >= 7 * kScale) return true;
    const int digit = gx / kGlyphStep, col = (gx % kGlyphStep) / kScale, row = gy / kScale;
    if (digit >= kCounterDigits || col >= 5) return true;
    *lit = (kDigits[p.digits[digit]][row] >> (4 - col)) & 1;
    return true;
}

}  // namespace

Pattern Pattern::Of(uint32_t number, int width, int height) {
    Pattern p{number, width, height, {}};
    uint32_t n = number;
    for (int i = kCounterDigits - 1; i >= 0; --i, n /= 10) p.digits[i] = static_cast<int>(n % 10);
    return p;
}

void Pattern::Pixel(int x, int y, uint8_t* rgb) const {
    const Pattern& p = *this;
    const int barsEnd = p.height * 2 / 3, rampEnd = p.height * 5 / 6;
    const int barX = static_cast<int>((static_cast<uint64_t>(p.number) * kBarStep) % static_cast<uint64_t>(p.width));
    bool lit = false;
    if (CounterBox(p, x, y, &lit)) {
        const uint8_t v = lit ? 255 : 0;
        rgb[0] = rgb[1] = rgb[2] = v;
    } else if (x >= barX && x < barX + kBarWidth) {
        rgb[0] = 255, rgb[1] = 140, rgb[2] = 0;  // the moving bar
    } else if (y < barsEnd) {
        const uint8_t* c = kBars[x * 8 / p.width];
        rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
    } else if (y < rampEnd) {
        const auto v = static_cast<uint8_t>(x * 255 / (p.width > 1 ? p.width - 1 : 1));
        rgb[0] = rgb[1] = rgb[2] = v;
    } else {
        // A checkerboard that scrolls by 8 pixels a frame.
        const int cx = (x + static_cast<int>(p.number % 32u) * 8) / 32, cy = (y - rampEnd) / 16;
        const bool dark = ((cx + cy) & 1) != 0;
        rgb[0] = dark ? 20 : 60, rgb[1] = dark ? 30 : 90, rgb[2] = dark ? 90 : 200;
    }
}

namespace {

// One row of the pattern drawn at `width` pixels, sampled from a pattern of
// its own size or, for a thumbnail, from a larger one.
void FillRow(const Pattern& p, int width, int height, int y, JSAMPLE* row) {
    const int py = static_cast<int>(static_cast<int64_t>(y) * p.height / height);
    for (int x = 0; x < width; ++x) {
        const int px = static_cast<int>(static_cast<int64_t>(x) * p.width / width);
        p.Pixel(px, py, row + 3 * x);
    }
}

// ------------------------------------------------------------ the encoder

// libjpeg reports fatal errors through error_exit, which must not return:
// it jumps back to Compress, whose locals all have trivial destructors.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void OnMessage(j_common_ptr, int) {}
void OnOutput(j_common_ptr) {}

// Writes into the caller's buffer and never past its end: when the buffer is
// full the encoder starts over at its beginning and the frame counts as not
// fitting.
struct Destination {
    jpeg_destination_mgr pub;
    uint8_t* start;
    size_t room;
    bool overflow;
};

void InitDestination(j_compress_ptr) {}
boolean EmptyDestination(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->overflow = true;
    d->pub.next_output_byte = d->start;
    d->pub.free_in_buffer = d->room;
    return TRUE;
}
void TermDestination(j_compress_ptr) {}

size_t Compress(const Pattern& p, int width, int height, int quality, const char* comment, JSAMPLE* row,
                uint8_t* out, size_t room) {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    Destination dest;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
    err.pub.output_message = OnOutput;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    dest.pub.init_destination = InitDestination;
    dest.pub.empty_output_buffer = EmptyDestination;
    dest.pub.term_destination = TermDestination;
    dest.pub.next_output_byte = out;
    dest.pub.free_in_buffer = room;
    dest.start = out;
    dest.room = room;
    dest.overflow = false;
    cinfo.dest = &dest.pub;

    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment),
                      static_cast<unsigned>(std::strlen(comment)));
    while (cinfo.next_scanline < cinfo.image_height) {
        FillRow(p, width, height, static_cast<int>(cinfo.next_scanline), row);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    const size_t length = dest.overflow ? 0 : room - dest.pub.free_in_buffer;
    jpeg_destroy_compress(&cinfo);
    return length;
}

}  // namespace

size_t EncodePattern(uint32_t number, uint16_t patternWidth, uint16_t patternHeight, uint16_t width, uint16_t height,
                     int quality, const char* comment, uint8_t* out, size_t room) {
    // Below this the markers alone would not fit; libjpeg also writes one
    // byte before it asks for more room, so an empty buffer is refused here.
    constexpr size_t kMinimumRoom = 1024;
    if (width == 0 || height == 0 || patternWidth == 0 || patternHeight == 0 || out == nullptr || room < kMinimumRoom)
        return 0;
    const Pattern p = Pattern::Of(number, patternWidth, patternHeight);
    std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
    return Compress(p, width, height, quality < 1 ? 1 : quality > 100 ? 100 : quality, comment, row.data(), out, room);
}

size_t EncodeTestFrame(uint32_t number, uint16_t width, uint16_t height, int quality, uint8_t* out, size_t room) {
    return EncodePattern(number, width, height, width, height, quality, "ostrel virtual camera view frame", out, room);
}

}  // namespace ostrel::sim::detail
