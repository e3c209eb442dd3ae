/*
 * Builds the bytes of a simulated camera file in two stages. FileContent::Of does the costly work
 * once: it fixes the size and seed, lays out the first bytes and, for a JPEG that fits its stated
 * size, encodes the thumbnail and the picture that ends the file. Read then serves a slice from up
 * to three spans in order: the stored head, a middle computed from the file offset alone, and the
 * stored tail. Since a finished object is handed out as const and Read changes no member, the same
 * offset gives the same byte however a file is sliced.
 */
#include "file_content.h"

#include "frame.h"

#include <ostrel_protocol/bytes.h>

#include <algorithm>
#include <cstring>

namespace ostrel::sim::detail {

namespace {

// The splitmix64 step: neighbouring inputs give unrelated words, so Noise can hash a plain block
// number and needs no running state.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ------------------------------------------------------------ block JPEG

constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The example quantisation tables of the JPEG standard, in natural order.
constexpr uint8_t kLumaTable[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaTable[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The standard's DC luminance code lengths (counts per length 1..16) and
// symbols, used for every component; the AC table has one symbol, the end
// of block, as a 1-bit code: every block is flat.
constexpr uint8_t kDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcSymbols = 12;

// Follows libjpeg's quality scaling: at 75 the scale is 50, so a base of 16 becomes (800 + 50) /
// 100 = 8. At 100 the scale is 0, and the clamp raises the result to 1, since a zero divisor is
// not allowed. The quality must not be 0 here; BlockJpegBody clamps it first.
uint8_t Scaled(uint8_t base, int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const int q = (base * scale + 50) / 100;
    return static_cast<uint8_t>(std::clamp(q, 1, 255));
}

void Segment(std::vector<uint8_t>& v, uint8_t marker, const std::vector<uint8_t>& payload) {
    v.push_back(0xFF);
    v.push_back(marker);
    // The length field counts its own two bytes but not the marker, so a payload may hold at most
    // 65533 bytes.
    const size_t length = payload.size() + 2;
    v.push_back(static_cast<uint8_t>(length >> 8));
    v.push_back(static_cast<uint8_t>(length));
    v.insert(v.end(), payload.begin(), payload.end());
}

// Packs bits most significant first, as JPEG entropy-coded data requires. Bits stay in byte_ until
// eight have gathered, so Finish must be called before anything else is appended to the same
// vector.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void Put(uint32_t bits, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            byte_ = static_cast<uint8_t>((byte_ << 1) | ((bits >> i) & 1u));
            if (++filled_ == 8) Flush();
        }
    }
    void Finish() {
        while (filled_ != 0) Put(1, 1);  // pad with ones
    }

private:
    void Flush() {
        out_.push_back(byte_);
        // A 0xFF in the scan would read as the start of a marker; the zero after it tells the
        // decoder that it is data.
        if (byte_ == 0xFF) out_.push_back(0x00);  // stuffed
        byte_ = 0;
        filled_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t byte_ = 0;
    unsigned filled_ = 0;
};

// Derives the canonical Huffman codes from kDcCounts as a decoder does: count up within a length,
// then shift left for the next. The only 2-bit code is 00, the five 3-bit codes run from 010 to
// 110, then come 1110, 11110 and so on. Because the symbols are 0 to 11 in order, the array index
// is also the DC category.
struct DcCodes {
    uint16_t code[kDcSymbols];
    uint8_t length[kDcSymbols];
    DcCodes() {
        uint16_t code = 0;
        unsigned symbol = 0;
        for (unsigned len = 1; len <= 16; ++len) {
            for (unsigned i = 0; i < kDcCounts[len - 1]; ++i) {
                this->code[symbol] = code++;
                this->length[symbol++] = static_cast<uint8_t>(len);
            }
            code = static_cast<uint16_t>(code << 1);
        }
    }
};

// Writes one whole block: the category (the bit length of the difference), its value bits, and the
// end of block. The difference must fit in 11 bits; the largest here is 1016 + 1024 = 2040, with a
// divisor of 1.
void PutDc(BitWriter& w, const DcCodes& codes, int diff) {
    const int magnitude = diff < 0 ? -diff : diff;
    unsigned category = 0;
    while ((magnitude >> category) != 0) ++category;
    w.Put(codes.code[category], codes.length[category]);
    // Negative values are stored as diff + 2^category - 1, which makes their top bit 0. For
    // example 5 is written as 101, and -5 as -5 + 7 = 2, or 010.
    if (category != 0) w.Put(static_cast<uint32_t>(diff < 0 ? diff + (1 << category) - 1 : diff), category);
    w.Put(0, 1);  // end of block
}

int QuantisedDc(int sample, uint8_t q) {
    // The DC coefficient of a flat 8x8 block is eight times its level-shifted sample. Division
    // rounds to nearest on both sides of zero: sample 100 with q = 16 gives -224 and then -14,
    // which decodes to -14 * 16 / 8 + 128 = 100.
    const int dc = 8 * (sample - 128);
    return dc >= 0 ? (dc + q / 2) / q : -((-dc + q / 2) / q);
}

}  // namespace

// The stream is a row of 8-byte words, each hashed from the seed plus its index and emitted low
// byte first. Offset 13 therefore starts at byte 5 of word 1, with no need to produce what comes
// before.
void Noise(uint64_t seed, uint64_t offset, uint8_t* out, size_t length) {
    uint64_t block = offset / 8;
    uint64_t word = Mix(seed + block);
    unsigned shift = static_cast<unsigned>(offset % 8) * 8;
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(word >> shift);
        shift += 8;
        if (shift == 64) {
            shift = 0;
            word = Mix(seed + ++block);
        }
    }
}

// Emits the tables, the frame header, the scan and the end marker, leaving out SOI because the
// caller puts its own segments between SOI and this body. Each block carries only a DC value, so
// no transform is needed.
std::vector<uint8_t> BlockJpegBody(uint32_t frame, uint16_t width, uint16_t height, int quality) {
    quality = std::clamp(quality, 1, 100);
    const bool upright = height > width;
    const Pattern pattern = Pattern::Of(frame, upright ? 480 : 640, upright ? 640 : 480);
    std::vector<uint8_t> out;

    std::vector<uint8_t> p;
    uint8_t q[2][64];
    for (int t = 0; t < 2; ++t) {
        p.push_back(static_cast<uint8_t>(t));
        for (int k = 0; k < 64; ++k) {
            // A DQT segment lists its values in zigzag order while the base tables are in natural
            // order, hence the lookup. Entry 0 is the DC divisor in both orders, which is the one
            // the scan below uses.
            q[t][k] = Scaled((t == 0 ? kLumaTable : kChromaTable)[kZigzag[k]], quality);
            p.push_back(q[t][k]);
        }
    }
    Segment(out, 0xDB, p);

    // Frame header: 8-bit samples, height before width, then three components. Luma is sampled 2x2
    // with table 0, both chroma components 1x1 with table 1; the block order in the scan loop must
    // match this.
    p = {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
         static_cast<uint8_t>(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    Segment(out, 0xC0, p);

    p = {0x00};
    p.insert(p.end(), kDcCounts, kDcCounts + 16);
    for (uint8_t s = 0; s < kDcSymbols; ++s) p.push_back(s);
    // The AC table, class 1 and id 0: one code of length 1, none of the other 15 lengths, and the
    // symbol 0x00 for end of block. It is what makes the single 0 bit in PutDc valid.
    p.push_back(0x10);
    p.push_back(1);
    p.insert(p.end(), 15, 0);
    p.push_back(0x00);
    Segment(out, 0xC4, p);

    // All three components name DC table 0 and AC table 0, the only ones defined above.
    p = {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0};
    Segment(out, 0xDA, p);

    // The picture's point (x, y) is the pattern's point scaled.
    const auto colour = [&](int x, int y, int* yc, int* cb, int* cr) {
        // Blocks in the last column and row can reach past the picture, so the edge pixel is
        // repeated. At width 20 the second MCU samples x = 28, which becomes 19.
        x = std::min(x, width - 1);
        y = std::min(y, height - 1);
        uint8_t rgb[3];
        pattern.Pixel(static_cast<int>(static_cast<int64_t>(x) * pattern.width / width),
                      static_cast<int>(static_cast<int64_t>(y) * pattern.height / height), rgb);
        // The conversion is 16-bit fixed point. The chroma terms round with 32767 rather than
        // 32768 so that full blue or red ends at 255 instead of 256.
        const int r = rgb[0], g = rgb[1], b = rgb[2];
        *yc = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
        *cb = (-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16;
        *cr = (32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16;
    };
    const DcCodes codes;
    BitWriter w(out);
    // Each component's DC is coded as the difference from its previous block, starting from 0 and
    // running through the whole scan, as no restart markers are used.
    int last[3] = {0, 0, 0};
    const int mcusX = (width + 15) / 16, mcusY = (height + 15) / 16;
    for (int my = 0; my < mcusY; ++my) {
        for (int mx = 0; mx < mcusX; ++mx) {
            int y, cb, cr;
            // Four luma blocks, left to right and then top to bottom, each coloured from a point
            // near its centre. One Cb and one Cr block follow, each covering the full 16x16 area.
            for (int b = 0; b < 4; ++b) {
                colour(mx * 16 + (b & 1) * 8 + 4, my * 16 + (b >> 1) * 8 + 4, &y, &cb, &cr);
                const int dc = QuantisedDc(y, q[0][0]);
                PutDc(w, codes, dc - last[0]);
                last[0] = dc;
            }
            colour(mx * 16 + 8, my * 16 + 8, &y, &cb, &cr);
            const int dcb = QuantisedDc(std::clamp(cb, 0, 255), q[1][0]);
            PutDc(w, codes, dcb - last[1]);
            last[1] = dcb;
            const int dcr = QuantisedDc(std::clamp(cr, 0, 255), q[1][0]);
            PutDc(w, codes, dcr - last[2]);
            last[2] = dcr;
        }
    }
    // Pads the last partial byte so that the end marker starts on a byte boundary and no bits are
    // lost.
    w.Finish();
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

namespace {

constexpr uint64_t kJpegSeed = 0x4A504547ull, kRawSeed = 0x52415721ull, kOtherSeed = 0x46494C45ull;
constexpr uint32_t kFullComment = 65537;   // marker, length and 65533 bytes
constexpr uint16_t kThumbLongSide = 160;

// One IFD entry of a little-endian TIFF structure.
void Entry(std::vector<uint8_t>& v, uint16_t tag, uint16_t type, uint32_t value) {
    protocol::PutU16(v, tag);
    protocol::PutU16(v, type);
    protocol::PutU32(v, 1);
    protocol::PutU32(v, value);
}

// SOI and the Exif segment: IFD0 (orientation), IFD1 pointing at the
// thumbnail, the thumbnail, then `fill` zero bytes.
std::vector<uint8_t> ExifHead(const std::vector<uint8_t>& thumb, size_t fill) {
    // TIFF offsets count from the 'I', 'I' bytes, not from the six Exif bytes before them.
    std::vector<uint8_t> tiff = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0};
    protocol::PutU32(tiff, 8);
    protocol::PutU16(tiff, 1);
    Entry(tiff, 0x0112, 3, 1);  // orientation: as stored
    // 8 bytes of header, 2 of entry count, 12 for the one entry and 4 for this link make 26.
    protocol::PutU32(tiff, 26);  // IFD1
    protocol::PutU16(tiff, 3);
    Entry(tiff, 0x0103, 3, 6);  // compression: JPEG
    // The thumbnail starts right after IFD1: 26 + 2 + 3 * 12 + 4 = 68. Adding an entry to either
    // IFD moves this offset.
    Entry(tiff, 0x0201, 4, 68);
    Entry(tiff, 0x0202, 4, static_cast<uint32_t>(thumb.size()));
    protocol::PutU32(tiff, 0);
    tiff.insert(tiff.end(), thumb.begin(), thumb.end());
    tiff.insert(tiff.end(), fill, 0);
    std::vector<uint8_t> head = {0xFF, 0xD8};
    Segment(head, 0xE1, tiff);
    return head;
}

}  // namespace

// Covers every field that Of reads directly. A new field that shapes the bytes must be compared
// here too, or a content built from its old value would still match.
bool FileContent::Describes(const File& f) const {
    return f.handle == file_.handle && f.type == file_.type && f.size == file_.size && f.width == file_.width &&
           f.height == file_.height && f.jpegQuality == file_.jpegQuality && f.frame == file_.frame &&
           f.served == file_.served;
}

std::shared_ptr<const FileContent> FileContent::Of(const File& f) {
    auto c = std::make_shared<FileContent>();
    c->file_ = f;
    c->size_ = f.IsMovie() ? f.MovieLength() : f.size;
    if (f.type == "JPG") {
        c->seed_ = Mix(kJpegSeed ^ f.handle);
        if (f.width != 0 && f.height != 0) {
            const bool upright = f.height > f.width;
            const uint32_t longSide = upright ? f.height : f.width, shortSide = upright ? f.width : f.height;
            // Rounds the short side to nearest: 6000x4000 gives (160 * 4000 + 3000) / 6000 = 107.
            // The minimum of 1 keeps very narrow pictures from getting a zero side, which
            // EncodePattern refuses.
            const auto other = static_cast<uint16_t>(std::max<uint32_t>(1, (kThumbLongSide * shortSide + longSide / 2) / longSide));
            const uint16_t tw = upright ? other : kThumbLongSide, th = upright ? kThumbLongSide : other;
            // The buffer size also bounds the Exif segment, whose payload must stay within 65533
            // bytes. A thumbnail that does not fit comes back with length 0, and the file is then
            // not a picture.
            std::vector<uint8_t> thumb(60000);
            thumb.resize(EncodePattern(f.frame, upright ? 480 : 640, upright ? 640 : 480, tw, th, 75,
                                       "ostrel virtual camera thumbnail", thumb.data(), thumb.size()));
            std::vector<uint8_t> body = BlockJpegBody(f.frame, f.width, f.height, f.jpegQuality);
            std::vector<uint8_t> head = ExifHead(thumb, 0);
            const uint64_t fixed = head.size() + body.size();
            if (!thumb.empty() && fixed <= c->size_) {
                // Comment segments fill the gap; a remainder too short for a
                // segment of its own goes into the Exif segment.
                const uint64_t gap = c->size_ - fixed;
                // A comment segment needs 4 bytes for marker and length. With a gap of 65539 the
                // remainder is 2, so the Exif segment grows by 2 and exactly one full comment is
                // left. A remainder of 4 makes a comment with no text.
                const uint64_t rest = gap % kFullComment;
                if (rest > 0 && rest < 4) head = ExifHead(thumb, static_cast<size_t>(rest));
                c->head_ = std::move(head);
                c->tail_ = std::move(body);
                c->padEnd_ = c->size_ - c->tail_.size();
                c->thumbnail_ = std::move(thumb);
                c->thumbWidth_ = tw;
                c->thumbHeight_ = th;
                c->picture_ = true;
            }
        }
    } else if (f.type == "RAW") {
        c->seed_ = Mix(kRawSeed ^ f.handle);
        c->head_ = {'O', 'S', 'T', 'R', 'E', 'L', 'R', 'A', 'W', 0};
        protocol::PutU16(c->head_, f.width);
        protocol::PutU16(c->head_, f.height);
        protocol::PutU16(c->head_, 14);  // bits per sample
    } else if (f.type == "WAV") {
        c->seed_ = Mix(kOtherSeed ^ f.handle);
        const uint32_t size = f.size;
        // Sizes below the 44-byte header would wrap around in the unsigned subtraction, so they
        // are stated as 0. A 1044-byte file states 1000 bytes of data and 1036 in the RIFF field.
        const uint32_t data = size >= 44 ? size - 44 : 0;
        auto& h = c->head_;
        h = {'R', 'I', 'F', 'F'};
        protocol::PutU32(h, size >= 8 ? size - 8 : 0);
        h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        protocol::PutU32(h, 16);
        protocol::PutU16(h, 1);      // PCM
        protocol::PutU16(h, 1);      // mono
        protocol::PutU32(h, 44100);  // samples per second
        protocol::PutU32(h, 88200);  // bytes per second
        protocol::PutU16(h, 2);      // bytes per sample
        protocol::PutU16(h, 16);     // bits per sample
        h.insert(h.end(), {'d', 'a', 't', 'a'});
        protocol::PutU32(h, data);
    } else {
        c->seed_ = Mix(kOtherSeed ^ f.handle);
    }
    // Read serves the head without checking size_, so a file shorter than its header must have the
    // head cut here.
    if (c->head_.size() > c->size_) c->head_.resize(static_cast<size_t>(c->size_));
    // Without a picture there is no tail, and the middle runs to the end of the file.
    if (!c->picture_) c->padEnd_ = c->size_;
    return c;
}

// Each span moves offset and out forward together, so a read may start, end or cross over
// anywhere. Movies are generated elsewhere and use none of the stored spans.
void FileContent::Read(uint64_t offset, uint8_t* out, size_t length) const {
    if (file_.IsMovie()) {
        MovieBytes(file_.handle, offset, out, length);
        return;
    }
    const uint64_t end = offset + length;
    // The head.
    while (offset < end && offset < head_.size()) *out++ = head_[offset++];
    // The middle: comment segments of a picture, or the rest of any other file.
    if (offset < end && offset < padEnd_) {
        const uint64_t stop = std::min(end, padEnd_);
        if (!picture_) {
            if (file_.type == "WAV") {
                // A triangle tone of period 100 samples after the 44-byte header.
                for (; offset < stop; ++offset) {
                    // The sample number comes from the offset for every byte, so a read may begin
                    // on the high half of a sample. The tone climbs from -16000 in steps of 640,
                    // peaks at 16000 when t is 50, and falls again.
                    const uint64_t i = (offset - 44) / 2;
                    const int t = static_cast<int>(i % 100);
                    const int v = t < 50 ? -16000 + t * 640 : 16000 - (t - 50) * 640;
                    *out++ = static_cast<uint8_t>(static_cast<uint16_t>(v) >> (((offset - 44) % 2) * 8));
                }
            } else {
                Noise(seed_, offset, out, static_cast<size_t>(stop - offset));
                out += stop - offset;
                offset = stop;
            }
        } else {
            const uint64_t start = head_.size(), last = padEnd_ - start;
            while (offset < stop) {
                const uint64_t in = offset - start;
                const uint64_t segment = in / kFullComment, at = in % kFullComment;
                // Only the last segment can be shorter. A padding of 70000 bytes splits into 65537
                // and 4463, and the second states a length of 4461. Of has ruled out a last
                // segment under 4 bytes, so the subtraction of 2 below cannot wrap.
                const uint64_t segmentSize = std::min<uint64_t>(kFullComment, last - segment * kFullComment);
                if (at < 4) {
                    const uint8_t header[4] = {0xFF, 0xFE, static_cast<uint8_t>((segmentSize - 2) >> 8),
                                               static_cast<uint8_t>(segmentSize - 2)};
                    *out++ = header[at];
                    ++offset;
                    continue;
                }
                // Stops at the end of the segment or of the read, whichever is nearer; the next
                // pass then writes the following header. Decoders skip a comment by its length, so
                // 0xFF bytes in the noise are harmless.
                const uint64_t n = std::min(stop - offset, segmentSize - at);
                Noise(seed_, offset, out, static_cast<size_t>(n));
                out += n;
                offset += n;
            }
        }
    }
    // The tail of a picture.
    if (offset < end) std::memcpy(out, tail_.data() + (offset - padEnd_), static_cast<size_t>(end - offset));
}

}  // namespace ostrel::sim::detail
