// The camera misbehaving on demand, and what the kit makes of it; the
// camera's own checks of the requests it gets.
#include "e2e.h"

#include <ostrel_protocol/bytes.h>

#include <ostrel_platform/platform.h>
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_test/operation_call.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ostrel::test {
namespace {

using protocol::LoadU16;
using protocol::StoreU16;
using protocol::StoreU32;
using sim::Misbehaviour;
using sim::Op;
using sim::VirtualCamera;
using Kind = Misbehaviour::Kind;

constexpr int32_t kBusy = static_cast<int32_t>(0xA0002019u);
constexpr int32_t kDeviceFailed = static_cast<int32_t>(0x8007001Fu);

// One call of the operation, with arguments that succeed on a well-behaved
// camera; outputs are released again. A clear clears file `file`.
int32_t Call(Op op, CamHandle* h, uint32_t file = 1) {
    ostrel::test::CallArguments args;
    args.clearFile = file;
    return ostrel::test::CallOperation(Kit(), op, h, args);
}

bool Checksummed(Op op) {
    return op == Op::DataGroup5 || op == Op::DataGroup4 || op == Op::Status || op == Op::Settings;
}

// What the kit returns for each fault: the camera's codes come back mapped,
// a wrong check byte as the checksum code, a count past the buffer as
// invalid data. A short count is refused where the kit decodes by the bytes
// received (settings, file table); the data groups and the status block are
// read from the cleared buffer, and bulk data are handed back shorter.
int32_t Expected(Op op, const Misbehaviour& m) {
    switch (m.kind) {
        case Kind::ResponseCode: return OSL_E_CAMERA(m.responseCode);
        case Kind::EscapeFails: return m.hr;
        case Kind::OverlongCount: return OSL_E_INVALID_DATA;
        case Kind::BadCheckByte: return Checksummed(op) ? OSL_E_CHECKSUM : OSL_S_OK;
        case Kind::ShortCount:
            return op == Op::Settings || op == Op::FileInfo ? OSL_E_INVALID_DATA : OSL_S_OK;
        case Kind::ExtraBytes:
        case Kind::NoCompletion:
        case Kind::Flood:
            break;  // faults of the standard operations, not swept here
    }
    return OSL_E_FAIL;
}

TEST(Misbehaviour, EachFaultGivesItsResultCodeForEveryOperation) {
    const Misbehaviour faults[] = {
        Misbehaviour::Response(0x2019),          Misbehaviour::Response(0xA081),
        Misbehaviour::Fails(kDeviceFailed),      Misbehaviour::Of(Kind::BadCheckByte),
        Misbehaviour::Of(Kind::ShortCount),      Misbehaviour::Of(Kind::OverlongCount),
    };
    const LeakCheck leaks;
    for (const Op op : sim::kAllOps) {
        for (const Misbehaviour& m : faults) {
            SCOPED_TRACE(testing::Message() << sim::OpName(op) << " fault " << static_cast<int>(m.kind) << " code 0x"
                                            << std::hex << m.responseCode);
            VirtualCamera camera(Camera());  // fresh: a clear that goes through removes its file
            OpenHandle h(camera.serial());
            ASSERT_EQ(h.openResult(), OSL_S_OK);
            camera.MisbehaveOnce(op, m);
            EXPECT_EQ(Call(op, h.get()), Expected(op, m));
            EXPECT_EQ(Call(op, h.get(), 2), OSL_S_OK) << "a one-shot fault lasts one command";
        }
    }
    EXPECT_EQ(leaks.Leaks(), "");
}

TEST(Misbehaviour, FaultsLastAsLongAsAsked) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);

    // The next command, whatever its operation.
    camera.MisbehaveNext(Misbehaviour::Response(0x2019));
    EXPECT_EQ(Call(Op::FileInfo, h.get()), kBusy);
    EXPECT_EQ(Call(Op::FileInfo, h.get()), OSL_S_OK);

    // Every command of one operation until told to behave; a one-shot fault
    // of the same operation comes first, a next-command fault before both.
    camera.MisbehaveAlways(Op::ViewFrame, Misbehaviour::Fails(kDeviceFailed));
    camera.MisbehaveOnce(Op::ViewFrame, Misbehaviour::Response(0x2019));
    camera.MisbehaveNext(Misbehaviour::Of(Kind::OverlongCount));
    EXPECT_EQ(Call(Op::ViewFrame, h.get()), OSL_E_INVALID_DATA);
    EXPECT_EQ(Call(Op::ViewFrame, h.get()), kBusy);
    EXPECT_EQ(Call(Op::ViewFrame, h.get()), kDeviceFailed);
    EXPECT_EQ(Call(Op::ViewFrame, h.get()), kDeviceFailed);
    EXPECT_EQ(Call(Op::Status, h.get()), OSL_S_OK);
    camera.Behave();
    EXPECT_EQ(Call(Op::ViewFrame, h.get()), OSL_S_OK);
}

TEST(Misbehaviour, ARefusedClearRemovesNothing) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);
    camera.MisbehaveOnce(Op::Clear, Misbehaviour::Response(0x200D));  // Object WriteProtected
    EXPECT_EQ(Kit().ClearImageDBSignle(h.get(), 1), static_cast<int32_t>(0xA000200Du));
    EXPECT_TRUE(camera.file(1).has_value());
}

// ------------------------------------------------------------ requests

std::vector<BYTE> Request(uint16_t opcode, uint32_t numParams, uint32_t phase, std::vector<uint32_t> params = {},
                          size_t writeBytes = 0) {
    std::vector<BYTE> in(38 + writeBytes, 0);
    StoreU16(in.data(), opcode);
    for (size_t i = 0; i < params.size(); ++i) StoreU32(in.data() + 10 + 4 * i, params[i]);
    StoreU32(in.data() + 30, numParams);
    StoreU32(in.data() + 34, phase);
    return in;
}

TEST(Protocol, TheCameraChecksEveryRequestAndWritesWithinTheRoom) {
    VirtualCamera camera(Camera());
    constexpr DWORD kGuard = 64;
    struct Case {
        const char* name;
        DWORD escapeCode;
        std::vector<BYTE> in;
        DWORD inSize;   // 0: the whole request
        DWORD room;     // response bytes offered
        HRESULT hr;
        uint16_t response;  // when hr is S_OK
        DWORD count;        // 0: any
    };
    const Case cases[] = {
        {"unknown operation", 0x100, Request(0x9999, 0, 3), 0, 4096, S_OK, 0x2005, 30},
        {"too many parameters", 0x100, Request(0x9027, 1, 3), 0, 4096, S_OK, 0x2006, 30},
        {"read operation with a write phase", 0x100, Request(0x9023, 0, 4), 0, 4096, S_OK, 0x2002, 30},
        {"clear without its data phase", 0x100, Request(0x901C, 1, 4, {1}), 0, 4096, S_OK, 0x2007, 30},
        {"clear with its data phase", 0x100, Request(0x901C, 1, 4, {1}, 8), 0, 4096, S_OK, 0x2001, 30},
        {"another escape code", 0x200, Request(0x9027, 0, 3), 0, 4096, E_INVALIDARG, 0, 0},
        {"request shorter than its header", 0x100, Request(0x9027, 0, 3), 37, 4096, E_INVALIDARG, 0, 0},
        {"no room for the header", 0x100, Request(0x9027, 0, 3), 0, 29, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
         0, 0},
        {"a frame in a small room", 0x100, Request(0x902B, 0, 3), 0, 30 + 2000,
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0, 0},
        {"a status block one byte too large", 0x100, Request(0x902C, 3, 3, {0}), 0, 30 + 34,
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), 0, 0},
        {"a movie slice bounded by the room", 0x100, Request(0x9037, 5, 3, {3, 0, 0, 100000, 0}), 0, 30 + 1000, S_OK,
         0x2001, 30 + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> out(c.room + kGuard, 0xA5);
        DWORD count = 0;
        const DWORD inSize = c.inSize != 0 ? c.inSize : static_cast<DWORD>(c.in.size());
        EXPECT_EQ(camera.Escape(c.escapeCode, c.in.data(), inSize, out.data(), c.room, &count), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(LoadU16(out.data()), c.response);
            if (c.count != 0) {
                EXPECT_EQ(count, c.count);
            }
        }
        for (DWORD i = c.room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past the room at " << i;
    }
    EXPECT_FALSE(camera.file(1).has_value());  // the well-formed clear went through
}

}  // namespace
}  // namespace ostrel::test
