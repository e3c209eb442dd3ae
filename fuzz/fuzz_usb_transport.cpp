// The PTP transport over a fuzzed camera (fake_libusb.h): the session opened,
// up to four escape calls with rooms from 30 bytes up, the session closed.
// Every escape must keep within the caller's buffers (each an exact heap
// block), report no more than the room, report nothing on failure, and
// nothing of libusb may stay alive after the close.
//
// Input, read in order (missing bytes read as zero):
//   u8 packet size: 0 8, 1 64, 2 512, 3 1000, 4 1024, else 1 + the byte
//   four escapes of 8 bytes each:
//     u8 flags: bits 0-1 next phase (0 read, 1 write, 2 none, 3 unknown),
//       bit 2 ESCAPE_PTP_CLEAR_STALLS instead, bit 3 a short request block
//     u16 operation code, u8 parameter count (mod 7: 6 is one too many),
//     u16 room: below 0x8000 30 + (room mod 64), 0xFFFF the large pair's
//       2,097,216 bytes, else 30 + 4 x (room - 0x8000)
//     u16 write-data bytes (mod 1025)
//   the bus stream (fake_libusb.h)
#include "fake_libusb.h"

#include <ostrel_platform/ptp.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_usb/usb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace fake = ostrel::fuzz::fakeusb;
namespace protocol = ostrel::protocol;

struct Call {
    uint8_t flags = 0;
    uint16_t opcode = 0;
    uint8_t params = 0;
    uint16_t room = 0;
    uint16_t write = 0;
};

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_usb_transport: %s\n", what);
        std::abort();
    }
}

DWORD Room(uint16_t r) {
    if (r < 0x8000) return 30u + r % 64u;
    if (r == 0xFFFF) return 2097216u;
    return 30u + 4u * (r - 0x8000u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool enabled = setenv("OSTREL_USB", "1", 1) == 0;
    (void)enabled;
    static const bool trace = std::getenv("OSTREL_FUZZ_TRACE") != nullptr;  // each escape's outcome on stderr
    constexpr size_t kHeader = 1 + 4 * 8;
    uint8_t header[kHeader] = {};
    for (size_t i = 0; i < kHeader && i < size; ++i) header[i] = data[i];
    const uint16_t sizes[] = {8, 64, 512, 1000, 1024};
    const uint16_t packet = header[0] < 5 ? sizes[header[0]] : static_cast<uint16_t>(header[0] + 1);
    Call calls[4];
    for (int i = 0; i < 4; ++i) {
        const uint8_t* c = header + 1 + 8 * i;
        calls[i] = {c[0], protocol::LoadU16(c + 1), static_cast<uint8_t>(c[3] % 7), protocol::LoadU16(c + 4),
                    static_cast<uint16_t>(protocol::LoadU16(c + 6) % 1025)};
    }
    const size_t skip = size < kHeader ? size : kHeader;
    fake::Begin(data + skip, size - skip, fake::Bus::OneCamera, packet);
    {
        const auto cameras = ostrel::usb::Enumerate();
        const ostrel_device_ops& ops = ostrel::usb::kCameraOps;
        void* session = nullptr;
        if (!cameras.empty() && ops.open(const_cast<ostrel::usb::Camera*>(cameras.front().get()), &session) == S_OK) {
            for (const Call& c : calls) {
                const size_t requestSize =
                    (c.flags & 8) != 0 ? protocol::kRequestHeaderSize - 1 : protocol::kRequestHeaderSize + c.write;
                std::vector<uint8_t> in(requestSize);
                if (requestSize >= protocol::kRequestHeaderSize) {
                    protocol::StoreU16(in.data() + protocol::kRequestOpCode, c.opcode);
                    for (uint32_t p = 0; p < c.params && p < 5; ++p)
                        protocol::StoreU32(in.data() + protocol::kRequestParams + 4 * p, 0x01010101u * (p + 1));
                    protocol::StoreU32(in.data() + protocol::kRequestNumParams, c.params);
                    const uint32_t phases[] = {protocol::kPhaseReadData, protocol::kPhaseWriteData,
                                               protocol::kPhaseNoData, 0x77};
                    protocol::StoreU32(in.data() + protocol::kRequestNextPhase, phases[c.flags & 3]);
                }
                std::vector<uint8_t> out(Room(c.room));
                DWORD actual = 0xDEADu;
                const DWORD code = (c.flags & 4) != 0 ? ESCAPE_PTP_CLEAR_STALLS : ESCAPE_PTP_VENDOR_COMMAND;
                const HRESULT hr = ops.escape(session, code, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                              static_cast<DWORD>(out.size()), &actual);
                if (trace)
                    std::fprintf(stderr, "escape 0x%x op 0x%04x room %zu: 0x%08x, %lu bytes\n", static_cast<unsigned>(code),
                                 c.opcode, out.size(), static_cast<unsigned>(hr), static_cast<unsigned long>(actual));
                Check(actual <= out.size(), "the count is beyond the room");
                if (FAILED(hr)) Check(actual == 0, "a failure reports bytes");
                if (SUCCEEDED(hr) && code == ESCAPE_PTP_VENDOR_COMMAND)
                    Check(actual >= protocol::kResponseHeaderSize, "a success without the response block");
                if (fake::Left() == 0) break;
            }
            ops.close(session);
        }
    }
    ostrel::usb::ReleaseBus();  // the source keeps its context for the process otherwise
    fake::End();
    return 0;
}
