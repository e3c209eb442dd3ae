// The exports of ostrel_ptp on a scripted camera: the commands they send,
// what they hand back, and what is refused before anything is sent.
#include <ostrel/ostrel.h>
#include <ostrel/ptp.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using ostrel::protocol::LoadU16;
using ostrel::protocol::LoadU32;
using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

using Bytes = std::vector<uint8_t>;

void PutString(Bytes& b, const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    if (n == 0) {
        b.push_back(0);
        return;
    }
    b.push_back(static_cast<uint8_t>(n + 1));
    for (size_t i = 0; i <= n; ++i) PutU16(b, s[i]);
}

// DeviceInfo listing these operations.
Bytes DeviceInfo(const std::vector<uint16_t>& operations) {
    Bytes b;
    PutU16(b, 100);
    PutU32(b, 0);
    PutU16(b, 0);
    PutString(b, u"");
    PutU16(b, 0);
    PutU32(b, static_cast<uint32_t>(operations.size()));
    for (uint16_t op : operations) PutU16(b, op);
    for (int list = 0; list < 4; ++list) PutU32(b, 0);
    PutString(b, u"Maker");
    PutString(b, u"Model");
    PutString(b, u"1.0");
    PutString(b, u"SERIAL");
    return b;
}

const std::vector<uint16_t> kEveryOperation = {0x1001, 0x1002, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009,
                                               0x100A, 0x100E, 0x1014, 0x1015, 0x1016, 0x101B};

// The request block of the last command: opcode, parameters, phase.
struct Sent {
    uint16_t opcode;
    std::vector<uint32_t> params;
    uint32_t phase;
    Bytes data;
};
Sent LastSent(const ScriptedCamera& camera) {
    const Bytes& r = camera.lastCall().request;
    Sent s{LoadU16(r.data()), {}, LoadU32(r.data() + 34), Bytes(r.begin() + 38, r.end())};
    const uint32_t n = LoadU32(r.data() + 30);
    for (uint32_t i = 0; i < n; ++i) s.params.push_back(LoadU32(r.data() + 10 + 4 * i));
    return s;
}

class Ptp : public ::testing::Test {
protected:
    void Open(const std::vector<uint16_t>& operations = kEveryOperation) {
        camera_.SetAnswer(DeviceInfo(operations));
        ASSERT_EQ(osl_PtpOpen(camera_.handle(), &session_, &info_), OSL_S_OK);
    }
    void TearDown() override {
        if (session_.state == OSL_PTP_SESSION_OPEN) {
            EXPECT_EQ(osl_PtpClose(&session_), OSL_S_OK);
        }
    }
    ScriptedCamera camera_;
    PtpSession session_{};
    PtpDeviceInfo info_{};
};

TEST_F(Ptp, OpenReadsTheDeviceInfoAndKeepsItsOperations) {
    Open({0x1001, 0x1007, 0x9030});
    EXPECT_EQ(LastSent(camera_).opcode, 0x1001);
    EXPECT_EQ(camera_.lastCall().responseRoom, OSL_SMALL_RESPONSE_SIZE);
    EXPECT_STREQ(info_.serialNumber, "SERIAL");
    EXPECT_EQ(+session_.camera, camera_.handle());
    EXPECT_EQ(+session_.listsCanSetList, 1u);
    EXPECT_EQ(osl_PtpOpen(camera_.handle(), &session_, nullptr), OSL_E_OUTOFMEMORY);

    // Last-command data shows the standard command like any of the kit's.
    std::vector<uint8_t> request(OSL_LARGE_REQUEST_SIZE), response(OSL_LARGE_RESPONSE_SIZE);
    uint32_t requestLength = static_cast<uint32_t>(request.size()), responseLength = static_cast<uint32_t>(response.size());
    ASSERT_EQ(osl_GetLastCommandData(camera_.handle(), request.data(), &requestLength, response.data(), &responseLength),
              OSL_S_OK);
    EXPECT_EQ(LoadU16(request.data()), 0x1001);
}

TEST_F(Ptp, AnOperationTheCameraDoesNotListIsRefusedUnsent) {
    Open({0x1001, 0x1007});
    const size_t before = camera_.calls().size();
    uint32_t ids[4], count = 0;
    PtpStorageInfo storage;
    PtpObjectInfo object;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    PtpPropDesc desc;
    PtpValue value{};
    EXPECT_EQ(osl_PtpGetStorageIDs(&session_, ids, 4, &count), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetStorageInfo(&session_, 1, &storage), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetObjectInfo(&session_, 1, &object), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetPartialObject(&session_, 1, 0, 10, &data, &length), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetObject(&session_, 1, &data, &length), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetThumb(&session_, 1, &data, &length), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpInitiateCapture(&session_, 0, 0), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetDevicePropDesc(&session_, 0x5001, &desc, nullptr, 0), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpGetDevicePropValue(&session_, 0x5001, OSL_PTP_TYPE_UINT16, &value), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(osl_PtpSetDevicePropValue(&session_, 0x5001, &value), OSL_E_PTP_NOT_SUPPORTED);
    EXPECT_EQ(camera_.calls().size(), before);
    camera_.SetAnswer({0, 0, 0, 0});
    EXPECT_EQ(osl_PtpGetObjectHandles(&session_, OSL_PTP_ALL_STORAGES, 0, 0, ids, 4, &count), OSL_S_OK);
    EXPECT_EQ(camera_.calls().size(), before + 1);
}

TEST_F(Ptp, ArgumentsAndStateAreCheckedBeforeAnything) {
    uint32_t count = 0;
    PtpEvent event;
    EXPECT_EQ(osl_PtpOpen(nullptr, &session_, nullptr), OSL_E_INVALIDARG);
    EXPECT_EQ(osl_PtpOpen(camera_.handle(), nullptr, nullptr), OSL_E_INVALIDARG);
    EXPECT_EQ(osl_PtpGetObjectHandles(&session_, 0, 0, 0, nullptr, 1, &count), OSL_E_INVALIDARG);
    EXPECT_EQ(osl_PtpGetObjectHandles(&session_, 0, 0, 0, nullptr, 0, &count), OSL_E_NOINTERFACE);  // not open
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 0, &event), OSL_E_NOINTERFACE);
    EXPECT_EQ(osl_PtpClose(&session_), OSL_E_NOINTERFACE);
    EXPECT_TRUE(camera_.calls().empty());

    ScriptedCamera closed;
    ASSERT_EQ(closed.Close(), OSL_S_OK);
    EXPECT_EQ(osl_PtpOpen(closed.handle(), &session_, nullptr), OSL_E_NOINTERFACE);

    // A failed device info leaves the session closed.
    camera_.SetReply(Reply{0, 0x2019, {}, {}, false});
    EXPECT_EQ(osl_PtpOpen(camera_.handle(), &session_, nullptr), OSL_E_CAMERA(0x2019));
    EXPECT_EQ(+session_.state, 0u);
    camera_.SetAnswer({1, 2, 3});
    EXPECT_EQ(osl_PtpOpen(camera_.handle(), &session_, nullptr), OSL_E_INVALID_DATA);
    EXPECT_EQ(+session_.state, 0u);
}

TEST_F(Ptp, EachOperationSendsItsCodeParametersAndPair) {
    Open();
    uint32_t ids[4], count = 0;
    PtpStorageInfo storage;
    PtpObjectInfo object;
    PtpPropDesc desc;
    PtpValue value;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    struct Case {
        const char* name;
        std::function<OSL_RESULT()> call;
        uint16_t opcode;
        std::vector<uint32_t> params;
        uint32_t phase;
        uint32_t room;
    };
    const uint32_t small = OSL_SMALL_RESPONSE_SIZE, large = OSL_LARGE_RESPONSE_SIZE;
    const Case cases[] = {
        {"storage ids", [&] { return osl_PtpGetStorageIDs(&session_, ids, 4, &count); }, 0x1004, {}, 3, small},
        {"storage info", [&] { return osl_PtpGetStorageInfo(&session_, 0x10001, &storage); }, 0x1005, {0x10001}, 3,
         small},
        {"object handles", [&] { return osl_PtpGetObjectHandles(&session_, 0xFFFFFFFF, 0x3801, 0xFFFFFFFF, ids, 4, &count); },
         0x1007, {0xFFFFFFFF, 0x3801, 0xFFFFFFFF}, 3, large},
        {"object info", [&] { return osl_PtpGetObjectInfo(&session_, 42, &object); }, 0x1008, {42}, 3, small},
        {"object", [&] { return osl_PtpGetObject(&session_, 42, &data, &length); }, 0x1009, {42}, 3, large},
        {"thumb", [&] { return osl_PtpGetThumb(&session_, 42, &data, &length); }, 0x100A, {42}, 3, large},
        {"partial object", [&] { return osl_PtpGetPartialObject(&session_, 42, 0xFFFFFFF0u, 1000, &data, &length); },
         0x101B, {42, 0xFFFFFFF0u, 1000}, 3, large},
        {"capture", [&] { return osl_PtpInitiateCapture(&session_, 0, 0x3801); }, 0x100E, {0, 0x3801}, 5, small},
        {"prop desc", [&] { return osl_PtpGetDevicePropDesc(&session_, 0x500F, &desc, nullptr, 0); }, 0x1014,
         {0x500F}, 3, large},
        {"prop value", [&] { return osl_PtpGetDevicePropValue(&session_, 0x500F, OSL_PTP_TYPE_UINT16, &value); },
         0x1015, {0x500F}, 3, small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera_.SetReply(Reply{0, 0x2009, {}, {}, false});  // the camera's refusal comes back as its code
        EXPECT_EQ(c.call(), OSL_E_CAMERA(0x2009));
        const Sent sent = LastSent(camera_);
        EXPECT_EQ(+sent.opcode, +c.opcode);
        EXPECT_EQ(sent.params, c.params);
        EXPECT_EQ(+sent.phase, +c.phase);
        EXPECT_TRUE(sent.data.empty());
        EXPECT_EQ(camera_.lastCall().responseRoom, +c.room);
    }
}

TEST_F(Ptp, ObjectBytesComeBackInPlaceAndASliceIsNeverLongerThanAsked) {
    Open();
    Bytes bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    camera_.SetAnswer(bytes);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(osl_PtpGetPartialObject(&session_, 1, 100, 5000, &data, &length), OSL_S_OK);
    EXPECT_EQ(data, camera_.handle()->largeResponse + OSL_RESPONSE_HEADER_SIZE);
    ASSERT_EQ(length, 5000u);
    EXPECT_EQ(std::memcmp(data, bytes.data(), length), 0);

    uint8_t* const kept = reinterpret_cast<uint8_t*>(0x1);
    data = kept;
    length = 7;
    EXPECT_EQ(osl_PtpGetPartialObject(&session_, 1, 100, 4999, &data, &length), OSL_E_INVALID_DATA);
    EXPECT_EQ(data, kept);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(osl_PtpGetPartialObject(&session_, 1, 0, 0, &data, &length), OSL_E_INVALIDARG);
    EXPECT_EQ(osl_PtpGetPartialObject(&session_, 1, 0, OSL_PTP_MAX_SLICE + 1, &data, &length), OSL_E_INVALIDARG);

    camera_.SetAnswer({});
    ASSERT_EQ(osl_PtpGetPartialObject(&session_, 1, 5000, 100, &data, &length), OSL_S_OK);  // at the end
    EXPECT_EQ(length, 0u);
}

TEST_F(Ptp, HandlesFillTheRoomAndCountAll) {
    Open();
    Bytes answer;
    PutU32(answer, 3);
    for (uint32_t h : {5u, 6u, 7u}) PutU32(answer, h);
    camera_.SetAnswer(answer);
    uint32_t handles[2] = {0, 0}, count = 0;
    ASSERT_EQ(osl_PtpGetObjectHandles(&session_, OSL_PTP_ALL_STORAGES, 0, 0, handles, 2, &count), OSL_S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(+handles[1], 6u);
}

// A UINT16 description with an enumeration of 2, 4 and 0x8004.
Bytes EnumDesc(uint8_t getSet) {
    Bytes b;
    PutU16(b, 0x5005);
    PutU16(b, OSL_PTP_TYPE_UINT16);
    b.push_back(getSet);
    PutU16(b, 2);
    PutU16(b, 2);
    b.push_back(2);
    PutU16(b, 3);
    for (uint16_t v : {2, 4, 0x8004}) PutU16(b, v);
    return b;
}
PtpValue U16(uint16_t v) {
    PtpValue value{};
    value.dataType = OSL_PTP_TYPE_UINT16;
    value.length = 2;
    value.data[0] = static_cast<uint8_t>(v);
    value.data[1] = static_cast<uint8_t>(v >> 8);
    return value;
}

TEST_F(Ptp, SetSendsTheEncodedValueOnlyWhenTheDescriptionAllowsIt) {
    Open();
    camera_.SetAnswer(EnumDesc(1));  // also the (ignored) answer of the set itself
    size_t before = camera_.calls().size();
    const PtpValue allowed = U16(0x8004);
    ASSERT_EQ(osl_PtpSetDevicePropValue(&session_, 0x5005, &allowed), OSL_S_OK);
    ASSERT_EQ(camera_.calls().size(), before + 2);  // the description, then the set
    const Sent set = LastSent(camera_);
    EXPECT_EQ(+set.opcode, 0x1016);
    EXPECT_EQ(set.params, std::vector<uint32_t>{0x5005});
    EXPECT_EQ(+set.phase, 4u);
    EXPECT_EQ(set.data, (Bytes{0x04, 0x80}));
    EXPECT_EQ(camera_.lastCall().request.size(), 40u);

    struct Case {
        const char* name;
        Bytes desc;
        PtpValue value;
        OSL_RESULT expected;
    };
    PtpValue u32 = U16(4);
    u32.dataType = OSL_PTP_TYPE_UINT32;
    u32.length = 4;
    const Case refused[] = {
        {"not in the enumeration", EnumDesc(1), U16(3), OSL_E_PTP_VALUE_NOT_ALLOWED},
        {"read only", EnumDesc(0), U16(4), OSL_E_PTP_READ_ONLY},
        {"another type", EnumDesc(1), u32, OSL_E_PTP_TYPE_MISMATCH},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        camera_.SetAnswer(c.desc);
        before = camera_.calls().size();
        EXPECT_EQ(osl_PtpSetDevicePropValue(&session_, 0x5005, &c.value), +c.expected);
        ASSERT_EQ(camera_.calls().size(), before + 1);  // the description only
        EXPECT_EQ(LastSent(camera_).opcode, 0x1014);
    }
}

TEST_F(Ptp, AValueIsReadInTheTypeOfItsDescription) {
    Open();
    Bytes answer;
    PutU16(answer, 0xFFFE);
    camera_.SetAnswer(answer);
    PtpValue value;
    ASSERT_EQ(osl_PtpGetDevicePropValue(&session_, 0x5010, OSL_PTP_TYPE_INT16, &value), OSL_S_OK);
    int64_t v = 0;
    std::memcpy(&v, value.data, 8);
    EXPECT_EQ(v, -2);
    EXPECT_EQ(osl_PtpGetDevicePropValue(&session_, 0x5010, 0x000B, &value), OSL_E_PTP_UNKNOWN_TYPE);
}

TEST_F(Ptp, EventsAreRefusedWithItsCodeWhereThePlatformGivesNone) {
    Open();
    if (session_.eventsAvailable != 0) GTEST_SKIP() << "this platform gives the scripted camera events";
    PtpEvent event;
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 0, &event), OSL_E_PTP_NO_EVENTS);
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 0, nullptr), OSL_E_INVALIDARG);
}

}  // namespace
