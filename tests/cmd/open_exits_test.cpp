// Every way osl_CamOpen can end, with the record it leaves and nothing
// leaked: a sweep that fails each platform call of one open in turn, the
// key's mutex, and close and the last command's blocks on what open left.
#include <ostrel_test/standin_devices.h>

#include <ostrel_test/fault_sweep.h>

#include <cstring>
#include <string>

namespace {

using ostrel::test::AddCamera;
using ostrel::test::CameraPnp;
using ostrel::standin::Call;

constexpr HRESULT kFaultCode = E_ACCESSDENIED;

class OpenExits : public ostrel::test::LeakFreeTest {};

// What open gives when the nth call of a kind fails, in the setting of the
// sweep below.
struct Outcome {
    OSL_RESULT result;
    bool buffers = true;  // an open handle holds its buffers
    bool mutex = true;    // an open handle holds its mutex
};

Outcome Expected(Call call, uint64_t nth) {
    switch (call) {
        case Call::CreateMutexA: return {OSL_S_OK, true, false};  // the key is left unmarked
        case Call::CoTaskMemAlloc: return {OSL_S_OK, false, true};
        case Call::CoInitialize:
        case Call::CoCreateInstance:
        case Call::EnumDeviceInfo:
        case Call::EnumReset: return {kFaultCode};
        // The first device is no match anyway; the camera after it is.
        case Call::ReadMultiple:
        case Call::WideCharToMultiByte: return {nth == 1 ? OSL_S_OK : OSL_S_NO_CAMERA};
        default: return {OSL_S_NO_CAMERA};  // enumeration, the taken device
    }
}

// The setting of the sweep: a camera that fails the key test, then the
// camera of the key.
TEST_F(OpenExits, EachPlatformCallFailingInTurn) {
    const std::string key = ostrel::test::UniqueKey();
    AddCamera(CameraPnp(ostrel::test::UniqueKey()), 1);
    AddCamera(CameraPnp(key), 2);

    const ostrel::test::CallCounts made = ostrel::test::SweepEveryCall([&](Call call, uint64_t nth) {
        CamHandle h;
        std::memset(&h, 0x6B, sizeof h);  // a closed record of arbitrary bytes
        h.extras = nullptr;
        OSL_RESULT result;
        bool hit;
        {
            ostrel::standin::Fault fault(call, nth, kFaultCode);
            result = osl_CamOpen(key.c_str(), &h);
            hit = fault.Hits() != 0;
        }
        const Outcome expected = hit ? Expected(call, nth) : Outcome{OSL_S_OK};
        EXPECT_EQ(result, expected.result);
        if (result == OSL_S_OK) {
            ostrel::test::ExpectOpenRecord(h, expected.buffers, expected.mutex);
            EXPECT_EQ(ostrel::test::TakenTag(h), 2u);
            uint8_t req[64], rsp[64];
            uint32_t reqRoom = sizeof req, rspRoom = sizeof rsp;
            EXPECT_EQ(osl_GetLastCommandData(&h, req, &reqRoom, rsp, &rspRoom), OSL_E_PENDING);
            EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
            EXPECT_TRUE(ostrel::test::AllZero(h));
        } else if (result == OSL_S_NO_CAMERA) {
            EXPECT_TRUE(ostrel::test::AllZero(h));
        } else {
            ostrel::test::ExpectFailedOpenRecord(h);
            EXPECT_EQ(osl_CamClose(&h), OSL_E_NOINTERFACE);
        }
        EXPECT_EQ(leaks_.Leaks(), "");
        return hit;
    });

    // Each call as often as its step runs: nothing is retried, and the
    // search stops at the camera taken.
    const ostrel::test::CallCounts expected = ostrel::test::Calls({
        {Call::CreateMutexA, 1},
        {Call::CoTaskMemAlloc, 4},
        {Call::CoInitialize, 1},
        {Call::CoCreateInstance, 1},
        {Call::EnumDeviceInfo, 1},
        {Call::EnumReset, 1},
        {Call::EnumNext, 2},
        {Call::ReadMultiple, 3},  // six properties per device, the taken id once more
        {Call::WideCharToMultiByte, 2},
        {Call::CreateDevice, 1},
        {Call::QueryExtras, 1},
    });
    ostrel::test::ExpectCalls(made, expected);
}

TEST_F(OpenExits, FailuresOfTheEnumeration) {
    struct Case {
        const char* name;
        Call call;
        HRESULT code;
        OSL_RESULT expected;
    };
    const Case cases[] = {
        {"end of the list at once", Call::EnumNext, S_FALSE, OSL_S_NO_CAMERA},
        {"Next fails", Call::EnumNext, E_FAIL, OSL_S_NO_CAMERA},
        {"EnumDeviceInfo fails", Call::EnumDeviceInfo, E_UNEXPECTED, E_UNEXPECTED},
        {"Reset fails", Call::EnumReset, E_UNEXPECTED, E_UNEXPECTED},
        {"CoInitialize in another apartment", Call::CoInitialize, RPC_E_CHANGED_MODE, RPC_E_CHANGED_MODE},
        {"no device manager", Call::CoCreateInstance, REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
        {"taken device not created, a later one would pass", Call::CreateDevice, E_FAIL, OSL_S_NO_CAMERA},
        {"taken device has no interface, a later one would pass", Call::QueryExtras, E_NOINTERFACE,
         OSL_S_NO_CAMERA},
    };
    const std::string key = ostrel::test::UniqueKey();
    AddCamera(CameraPnp(key), 1);
    AddCamera(CameraPnp(key), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamHandle h{};
        {
            ostrel::standin::Fault fault(c.call, 1, c.code);
            EXPECT_EQ(osl_CamOpen(key.c_str(), &h), c.expected);
        }
        if (c.expected == OSL_S_NO_CAMERA)
            EXPECT_TRUE(ostrel::test::AllZero(h));
        else
            ostrel::test::ExpectFailedOpenRecord(h);
        EXPECT_EQ(leaks_.Leaks(), "");
    }
}

// The key's mutex refuses a second open while the first handle is open; the
// first stays usable, and once it is closed the key opens again.
TEST_F(OpenExits, SecondOpenOfAnOpenKey) {
    const std::string key = ostrel::test::UniqueKey();
    AddCamera(CameraPnp(key), 7);
    CamHandle first{};
    ASSERT_EQ(osl_CamOpen(key.c_str(), &first), OSL_S_OK);
    const CamHandle firstBefore = first;

    CamHandle second;
    std::memset(&second, 0x3C, sizeof second);
    second.extras = nullptr;
    EXPECT_EQ(osl_CamOpen(key.c_str(), &second), OSL_E_INVALIDARG);
    ostrel::test::ExpectFailedOpenRecord(second);
    EXPECT_EQ(std::memcmp(&first, &firstBefore, sizeof first), 0);
    EXPECT_EQ(ostrel::test::TakenTag(first), 7u);

    // Another key that also occurs in the camera's identifier is not refused.
    const std::string overlapping = key.substr(0, key.size() - 1);
    CamHandle other{};
    EXPECT_EQ(osl_CamOpen(overlapping.c_str(), &other), OSL_S_OK);
    EXPECT_EQ(osl_CamClose(&other), OSL_S_OK);

    EXPECT_EQ(osl_CamClose(&first), OSL_S_OK);
    EXPECT_TRUE(ostrel::test::AllZero(first));
    EXPECT_EQ(osl_CamClose(&first), OSL_E_NOINTERFACE);
    ASSERT_EQ(osl_CamOpen(key.c_str(), &second), OSL_S_OK);
    EXPECT_EQ(osl_CamClose(&second), OSL_S_OK);
}

TEST_F(OpenExits, MutexNotCreated) {
    const std::string key = ostrel::test::UniqueKey();
    AddCamera(CameraPnp(key));
    struct Case {
        const char* name;
        HRESULT lastError;  // CreateMutexA returns null with this last error
        OSL_RESULT expected;
    };
    const Case cases[] = {
        {"for want of resources", static_cast<HRESULT>(ERROR_TOO_MANY_OPEN_FILES), OSL_S_OK},
        {"because the name exists", static_cast<HRESULT>(ERROR_ALREADY_EXISTS), OSL_E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamHandle h{};
        {
            ostrel::standin::Fault fault(Call::CreateMutexA, 1, c.lastError);
            EXPECT_EQ(osl_CamOpen(key.c_str(), &h), c.expected);
        }
        if (c.expected == OSL_S_OK) {
            // The key is not marked: a second open of it is not refused.
            ostrel::test::ExpectOpenRecord(h, true, false);
            CamHandle second{};
            EXPECT_EQ(osl_CamOpen(key.c_str(), &second), OSL_S_OK);
            EXPECT_EQ(osl_CamClose(&second), OSL_S_OK);
            EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
        } else {
            ostrel::test::ExpectFailedOpenRecord(h);
        }
        EXPECT_EQ(leaks_.Leaks(), "");
    }
}

TEST_F(OpenExits, KeyLengthAndRecordContents) {
    const std::string key16 = ostrel::test::UniqueKey().substr(0, 16);
    ASSERT_EQ(key16.size(), 16u);
    AddCamera(CameraPnp(key16));
    for (uint8_t fill : {0x00, 0x01, 0xA5, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(fill));
        CamHandle h;
        std::memset(&h, fill, sizeof h);
        h.extras = nullptr;
        ASSERT_EQ(osl_CamOpen(key16.c_str(), &h), OSL_S_OK);
        ostrel::test::ExpectOpenRecord(h);
        EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
        EXPECT_TRUE(ostrel::test::AllZero(h));
    }
    // A no-camera open zeroes whatever the record held.
    const std::string otherKey = ostrel::test::UniqueKey();
    CamHandle h;
    std::memset(&h, 0xC3, sizeof h);
    h.extras = nullptr;
    EXPECT_EQ(osl_CamOpen(otherKey.c_str(), &h), OSL_S_NO_CAMERA);
    EXPECT_TRUE(ostrel::test::AllZero(h));
}

// Several handles on one thread: each open adds one COM initialisation and
// each close takes it away again.
TEST_F(OpenExits, HandlesOnOneThread) {
    const std::string keyA = ostrel::test::UniqueKey(), keyB = ostrel::test::UniqueKey();
    AddCamera(CameraPnp(keyA), 1);
    AddCamera(CameraPnp(keyB), 2);
    CamHandle a{}, b{};
    ASSERT_EQ(osl_CamOpen(keyA.c_str(), &a), OSL_S_OK);
    EXPECT_EQ(ostrel::standin::ComDepth(), leaks_.before().comDepth + 1);
    ASSERT_EQ(osl_CamOpen(keyB.c_str(), &b), OSL_S_OK);
    EXPECT_EQ(ostrel::standin::ComDepth(), leaks_.before().comDepth + 2);
    EXPECT_EQ(ostrel::test::TakenTag(a), 1u);
    EXPECT_EQ(ostrel::test::TakenTag(b), 2u);
    EXPECT_EQ(osl_CamOpen(keyB.c_str(), &a), OSL_E_OUTOFMEMORY);
    EXPECT_EQ(osl_CamClose(&a), OSL_S_OK);
    EXPECT_EQ(ostrel::standin::ComDepth(), leaks_.before().comDepth + 1);
    EXPECT_EQ(osl_CamClose(&b), OSL_S_OK);
}

}  // namespace
