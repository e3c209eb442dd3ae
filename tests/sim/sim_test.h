// Requests to the virtual camera's escape handler and a reader of the
// standard datasets it answers, written apart from the camera's own code.
#pragma once

#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::test {

namespace ptp = sim::standard;

// The defaults stand for a call that failed: Send fills the other fields only after S_OK, so a
// test that compares code with 0x2001 also fails when the escape itself did.
struct Reply {
    HRESULT hr = E_FAIL;
    uint16_t code = 0;
    uint32_t transaction = 0;
    uint32_t param1 = 0;
    std::vector<uint8_t> data;  // the bytes after the response header, as many as reported
};

// One request with these parameters, phase and write data, answered into a
// response buffer of `room` bytes after the header.
inline Reply Send(sim::VirtualCamera& camera, uint16_t code, std::initializer_list<uint32_t> params = {},
                  uint32_t phase = protocol::kPhaseReadData, const std::vector<uint8_t>& write = {},
                  uint32_t room = protocol::kLargeAnswerRoom) {
    // The vector starts as zeros, so header fields and parameter slots not stored below go out as
    // zero.
    std::vector<uint8_t> request(protocol::kRequestHeaderSize + write.size());
    protocol::StoreU16(request.data() + protocol::kRequestOpCode, code);
    uint32_t n = 0;
    // Parameter i lands at kRequestParams + 4 * i, and n ends as the count stored next. The list
    // must fit the header's parameter slots.
    for (uint32_t p : params) protocol::StoreU32(request.data() + protocol::kRequestParams + 4 * n++, p);
    protocol::StoreU32(request.data() + protocol::kRequestNumParams, n);
    protocol::StoreU32(request.data() + protocol::kRequestNextPhase, phase);
    std::copy(write.begin(), write.end(), request.begin() + protocol::kRequestHeaderSize);
    std::vector<uint8_t> response(protocol::kResponseHeaderSize + room);
    DWORD count = 0;
    Reply r;
    r.hr = camera.Escape(ESCAPE_PTP_VENDOR_COMMAND, request.data(), static_cast<DWORD>(request.size()),
                         response.data(), static_cast<DWORD>(response.size()), &count);
    if (r.hr != S_OK) return r;
    r.code = protocol::LoadU16(response.data());
    r.transaction = protocol::LoadU32(response.data() + 6);
    r.param1 = protocol::LoadU32(response.data() + protocol::kResponseParams);
    // The reported count includes the header and is capped at the buffer's size, so a count that
    // is too large cannot carry the copy past the response. With a room of 16 and a count of
    // header + 20, data gets 16 bytes; a count of the header or less leaves it empty.
    const size_t end = std::min<size_t>(count, response.size());
    if (end > protocol::kResponseHeaderSize)
        r.data.assign(response.begin() + protocol::kResponseHeaderSize, response.begin() + static_cast<long>(end));
    return r;
}

// Reads a dataset front to back; throws std::out_of_range at its end.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& data) : d_(data) {}
    // Little-endian value of up to 8 bytes. The position moves only after the length check, so a
    // read that throws consumes nothing.
    uint64_t Int(size_t size) {
        Need(size);
        uint64_t v = protocol::LoadLE(d_.data() + at_, size);
        at_ += size;
        return v;
    }
    uint8_t U8() { return static_cast<uint8_t>(Int(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Int(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Int(4)); }
    uint64_t U64() { return Int(8); }
    std::vector<uint8_t> Bytes(size_t n) {
        Need(n);
        std::vector<uint8_t> v(d_.begin() + static_cast<long>(at_), d_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return v;
    }
    // The leading count is in 16-bit units and includes the closing NUL. Count 3 with 41 00 4A 00
    // 00 00 gives "AJ"; count 0 is an empty string with no units after it. Units outside ASCII
    // become '?'.
    std::string String() {
        const uint8_t units = U8();
        std::string s;
        for (uint8_t i = 0; i < units; ++i) {
            const uint16_t c = U16();
            if (i + 1 == units) {
                if (c != 0) throw std::out_of_range("string without its NUL");
            } else {
                s += static_cast<char>(c < 0x80 ? c : '?');
            }
        }
        return s;
    }
    // Elements are appended as they are read, with nothing reserved from the count, so a false
    // large count ends in the exception at the dataset's end and not in a huge allocation.
    std::vector<uint16_t> Array16() {
        const uint32_t n = U32();
        std::vector<uint16_t> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(U16());
        return v;
    }
    std::vector<uint32_t> Array32() {
        const uint32_t n = U32();
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(U32());
        return v;
    }
    bool AtEnd() const { return at_ == d_.size(); }

private:
    // Reading exactly up to the end is allowed: at position 8 of 10 bytes, 2 passes and 3 throws.
    void Need(size_t n) const {
        if (at_ + n > d_.size()) throw std::out_of_range("past the dataset's end");
    }
    // A reference, so the vector must outlive the reader.
    const std::vector<uint8_t>& d_;
    size_t at_ = 0;
};

struct ObjectInfo {
    uint32_t storage;
    uint16_t format, protection;
    uint32_t size;
    uint16_t thumbFormat;
    uint32_t thumbSize, thumbWidth, thumbHeight, width, height, depth, parent;
    uint16_t association;
    uint32_t associationDesc, sequence;
    std::string name, captured, modified, keywords;
};

// The dataset has no tags or field lengths, so the order of these reads is the format: one wrong
// width shifts everything after it. Too few bytes throw, while bytes left over only record a
// failure and the parsed result is still returned.
inline ObjectInfo ReadObjectInfo(const std::vector<uint8_t>& data) {
    Reader r(data);
    ObjectInfo o;
    o.storage = r.U32();
    o.format = r.U16();
    o.protection = r.U16();
    o.size = r.U32();
    o.thumbFormat = r.U16();
    o.thumbSize = r.U32();
    o.thumbWidth = r.U32();
    o.thumbHeight = r.U32();
    o.width = r.U32();
    o.height = r.U32();
    o.depth = r.U32();
    o.parent = r.U32();
    o.association = r.U16();
    o.associationDesc = r.U32();
    o.sequence = r.U32();
    o.name = r.String();
    o.captured = r.String();
    o.modified = r.String();
    o.keywords = r.String();
    EXPECT_TRUE(r.AtEnd()) << "bytes after the object info";
    return o;
}

struct PropDesc {
    uint16_t code, type;
    uint8_t getSet;
    std::vector<uint8_t> factory, current;
    uint8_t form;
    std::vector<std::vector<uint8_t>> values;  // enumeration, or minimum, maximum, step
};

// Type codes come in pairs of signed and unsigned, and each pair doubles the width: 0x0006 is 4
// bytes. Other types throw, because without a width the rest of the description cannot be located.
inline size_t TypeSize(uint16_t type) {
    switch (type) {
        case 0x0001: case 0x0002: return 1;
        case 0x0003: case 0x0004: return 2;
        case 0x0005: case 0x0006: return 4;
        case 0x0007: case 0x0008: return 8;
        default: throw std::out_of_range("a data type the test does not read");
    }
}

inline PropDesc ReadPropDesc(const std::vector<uint8_t>& data) {
    Reader r(data);
    PropDesc d;
    d.code = r.U16();
    d.type = r.U16();
    d.getSet = r.U8();
    // The type has to be known first, since it sets the width of both defaults and of each entry
    // in values. Forms other than 1 and 2 leave values empty.
    const size_t size = TypeSize(d.type);
    d.factory = r.Bytes(size);
    d.current = r.Bytes(size);
    d.form = r.U8();
    if (d.form == 1) {
        for (int i = 0; i < 3; ++i) d.values.push_back(r.Bytes(size));
    } else if (d.form == 2) {
        const uint16_t n = r.U16();
        for (uint16_t i = 0; i < n; ++i) d.values.push_back(r.Bytes(size));
    }
    EXPECT_TRUE(r.AtEnd()) << "bytes after the property desc";
    return d;
}

// The reverse of Reader::Int: Le(1600, 4) is 40 06 00 00. Bytes of v above size are dropped, and
// size must not exceed 8, the width of the shifted value.
inline std::vector<uint8_t> Le(uint64_t v, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// Every event the camera holds now.
inline std::vector<sim::VirtualCamera::Event> Drain(sim::VirtualCamera& camera) {
    std::vector<sim::VirtualCamera::Event> events;
    while (auto e = camera.WaitEvent(0)) events.push_back(*e);
    return events;
}

}  // namespace ostrel::test
