// osl_PtpSetDevicePropValue on a camera that lists the vendor settable-values
// list: a value its description allows but the list does not is refused,
// and nothing is set. The camera answers each operation by its code (a
// device of the stand-in's table, Linux).
#include <ostrel/ostrel.h>
#include <ostrel/ptp.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/camera_pnp.h>
#include <ostrel_test/escape_camera.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using ostrel::protocol::LoadU16;
using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kWhiteBalance = 0x5005;

Bytes DeviceInfo() {
    Bytes b;
    PutU16(b, 100);
    PutU32(b, 0);
    PutU16(b, 0);
    b.push_back(0);
    PutU16(b, 0);
    const uint16_t ops[] = {0x1001, 0x1014, 0x1015, 0x1016, 0x9030};
    PutU32(b, 5);
    for (uint16_t op : ops) PutU16(b, op);
    for (int list = 0; list < 4; ++list) PutU32(b, 0);
    for (int s = 0; s < 4; ++s) b.push_back(0);
    return b;
}

// UINT16, get/set, an enumeration of 2, 4 and 6.
Bytes Description() {
    Bytes b;
    PutU16(b, kWhiteBalance);
    PutU16(b, OSL_PTP_TYPE_UINT16);
    b.push_back(1);
    PutU16(b, 2);
    PutU16(b, 2);
    b.push_back(2);
    PutU16(b, 3);
    for (uint16_t v : {2, 4, 6}) PutU16(b, v);
    return b;
}

// The settable-values list: white balance takes 2 and 4 only (type 3, two
// bytes per value, inline in the entry).
Bytes SettableValues() {
    Bytes a;
    PutU32(a, 0);  // L, below
    PutU32(a, 1);
    PutU16(a, kWhiteBalance);
    PutU16(a, 3);
    PutU32(a, 2);
    PutU16(a, 2);
    PutU16(a, 4);
    const uint32_t l = static_cast<uint32_t>(a.size() - 4);
    ostrel::protocol::StoreU32(a.data(), l);
    unsigned sum = 0;
    for (uint8_t x : a) sum += x;
    a.push_back(static_cast<uint8_t>(sum));
    return a;
}

struct Seen {
    std::vector<uint16_t> opcodes;
    Bytes setData;
};

TEST(PtpSettableList, AValueOutsideTheListIsRefusedUnsent) {
    const std::string key = ostrel::test::ProcessKey("PTPLIST", 1);
    auto seen = std::make_shared<Seen>();
    const auto id = ostrel::standin::AddDevice(ostrel::test::EscapeCamera(
        key, ostrel::test::CameraPnp(key),
        [seen](DWORD, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) -> HRESULT {
            const uint16_t op = LoadU16(in);
            seen->opcodes.push_back(op);
            Bytes data;
            if (op == 0x1001) data = DeviceInfo();
            if (op == 0x1014) data = Description();
            if (op == 0x9030) data = SettableValues();
            if (op == 0x1016) seen->setData.assign(in + 38, in + inSize);
            std::memset(out, 0, 30);
            ostrel::protocol::StoreU16(out, 0x2001);
            if (30 + data.size() > outSize) return E_FAIL;
            if (!data.empty()) std::memcpy(out + 30, data.data(), data.size());
            *actual = static_cast<DWORD>(30 + data.size());
            return S_OK;
        }));
    CamHandle handle{};
    ASSERT_EQ(osl_CamOpen(key.c_str(), &handle), OSL_S_OK);
    PtpSession session{};
    ASSERT_EQ(osl_PtpOpen(&handle, &session, nullptr), OSL_S_OK);
    ASSERT_EQ(session.listsCanSetList, 1u);

    struct Case {
        uint16_t value;
        OSL_RESULT expected;
        std::vector<uint16_t> sent;
    };
    const Case cases[] = {
        {6, OSL_E_PTP_VALUE_NOT_ALLOWED, {0x1014, 0x9030}},  // in the enumeration, not in the list
        {5, OSL_E_PTP_VALUE_NOT_ALLOWED, {0x1014}},          // in neither: the list is not read
        {4, OSL_S_OK, {0x1014, 0x9030, 0x1016}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        seen->opcodes.clear();
        seen->setData.clear();
        PtpValue value{};
        value.dataType = OSL_PTP_TYPE_UINT16;
        value.length = 2;
        value.data[0] = static_cast<uint8_t>(c.value);
        EXPECT_EQ(osl_PtpSetDevicePropValue(&session, kWhiteBalance, &value), c.expected);
        EXPECT_EQ(seen->opcodes, c.sent);
        if (c.expected == OSL_S_OK) {
            EXPECT_EQ(seen->setData, (Bytes{static_cast<uint8_t>(c.value), 0}));
        }
    }
    EXPECT_EQ(osl_PtpClose(&session), OSL_S_OK);
    EXPECT_EQ(osl_CamClose(&handle), OSL_S_OK);
    ostrel::standin::RemoveDevice(id);
}

}  // namespace
