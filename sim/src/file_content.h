// The bytes of the files on the camera's card, generated on demand: any
// slice of any file can be read without building the whole file.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::sim::detail {

// A reproducible pseudo-random byte stream: bytes [offset, offset + length)
// of the stream of `seed`.
void Noise(uint64_t seed, uint64_t offset, uint8_t* out, size_t length);

// A baseline JPEG (4:2:0, one flat colour per 8x8 block) of frame `frame` of
// the test pattern drawn at 640x480 (480x640 for an upright picture) and
// sampled at width x height, quantised for libjpeg quality `quality`:
// everything after its SOI marker. A few hundred kilobytes for 24 megapixels.
std::vector<uint8_t> BlockJpegBody(uint32_t frame, uint16_t width, uint16_t height, int quality);

// The contents of one file. A JPEG picture is SOI, an Exif segment with its
// thumbnail, comment segments of pseudo-random bytes that bring it to the
// size the file table states, and the picture (BlockJpegBody): it decodes at
// the table's width and height. A picture whose table size is too small for
// that, or that has no pixels, is pseudo-random bytes. A RAW file opens with
// a 16-byte header; a sound memo is a 16-bit mono PCM WAV at 44.1 kHz (a
// triangle tone); a movie is MovieBytes (MovieLength() bytes). The rest of
// each file is pseudo-random, seeded by its handle.
class FileContent {
public:
    static std::shared_ptr<const FileContent> Of(const File& f);

    uint64_t size() const { return size_; }
    // Copies bytes [offset, offset + length) of the file; the range must lie
    // within size().
    void Read(uint64_t offset, uint8_t* out, size_t length) const;

    // The thumbnail JPEG (empty for a file without one) and its pixels.
    const std::vector<uint8_t>& thumbnail() const { return thumbnail_; }
    uint16_t thumbWidth() const { return thumbWidth_; }
    uint16_t thumbHeight() const { return thumbHeight_; }
    // Whether the file is a JPEG that decodes at the table's size.
    bool isPicture() const { return picture_; }

    // The key a cached content is reused for.
    bool Describes(const File& f) const;

private:
    File file_;
    uint64_t size_ = 0;
    uint64_t seed_ = 0;
    bool picture_ = false;
    std::vector<uint8_t> head_;  // the first bytes of the file
    uint64_t padEnd_ = 0;        // comment segments from head_.size() to here (pictures)
    std::vector<uint8_t> tail_;  // the last bytes (pictures): from padEnd_ on
    std::vector<uint8_t> thumbnail_;
    uint16_t thumbWidth_ = 0;
    uint16_t thumbHeight_ = 0;
};

}  // namespace ostrel::sim::detail
