// The kit against cameras on an emulated USB bus: the nine libraries, the
// stand-in's WIA device manager, the USB source and transport, libusb, the
// emulated usbfs and the virtual camera behind it.
#include <ostrel_test/usb_testbed.h>

#include <ostrel/ostrel.h>
#include <ostrel/ostrel.hpp>
#include <ostrel_discovery/discovery.h>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_model/fields.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/kit.h>
#include <ostrel_test/process_key.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/operation_call.h>
#include <ostrel_usb/usb.h>

#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <thread>
#include <csignal>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#if !defined(OSTREL_KIT_DIR) || !defined(OSTREL_PROGRAM)
#error "OSTREL_KIT_DIR and OSTREL_PROGRAM must name the kit's directory and the program"
#endif

namespace ostrel::test::usb {
namespace {

using protocol::Op;
namespace result = ostrel::usb::result;

const ostrel::Api& Kit() { return LoadedKit(OSTREL_KIT_DIR); }

std::string Serial(char tag) { return ProcessKey("USB", static_cast<unsigned char>(tag)); }

// The build's vendor id in lower-case hex, as the PnP identifier and the
// program show it.
std::string VendorHex() {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(OSTREL_VENDOR_ID_NUMBER));
    return text;
}

sim::Config Camera(const std::string& serial) {
    sim::Config config;
    config.serial = serial;
    return config;
}

uint32_t MovieHandle(const sim::Config& config) {
    for (const sim::File& f : config.files)
        if (f.IsMovie()) return f.handle;
    return 0;
}

class Handle {
public:
    explicit Handle(const std::string& key) : result_(Kit().CamOpen(key.c_str(), &handle_)) {}
    ~Handle() {
        if (handle_.extras != nullptr) {
            EXPECT_EQ(Kit().CamClose(&handle_), OSL_S_OK);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CamHandle* get() { return &handle_; }
    int32_t opened() const { return result_; }

private:
    CamHandle handle_{};
    int32_t result_;
};

// One command of each operation, with arguments the default camera accepts.
int32_t RunOp(CamHandle* h, Op op, const sim::Config& config) {
    ostrel::test::CallArguments args;
    args.statusPage = model::kPageStorage;
    args.movie = MovieHandle(config);
    args.movieLength = 65536;
    args.clearFile = config.files.back().handle;
    return ostrel::test::CallOperation(Kit(), op, h, args);
}

// The response block of the handle's last command.
std::vector<uint8_t> LastResponse(CamHandle* h) {
    static std::vector<uint8_t> request(OSL_LARGE_REQUEST_SIZE), response(OSL_LARGE_RESPONSE_SIZE);
    uint32_t requestLength = static_cast<uint32_t>(request.size());
    uint32_t responseLength = static_cast<uint32_t>(response.size());
    if (Kit().GetLastCommandData(h, request.data(), &requestLength, response.data(), &responseLength) != OSL_S_OK)
        return {};
    return std::vector<uint8_t>(response.begin(), response.begin() + responseLength);
}

// The six discovery properties of every device the WIA manager lists.
struct Listed {
    std::string id, name, description, port, pnp;
    LONG type = 0;
};

// A text property as UTF-8.
std::string Narrow(const PROPVARIANT& v) {
    if (v.vt != VT_BSTR || v.bstrVal == nullptr) return "<none>";
    const int length = static_cast<int>(SysStringLen(v.bstrVal));
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(std::max(bytes, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, text.data(), bytes, nullptr, nullptr);
    return text;
}

std::vector<Listed> ListDevices() {
    std::vector<Listed> listed;
    namespace d = ostrel::discovery;
    d::Session session;
    if (FAILED(session.Start())) return listed;
    d::DeviceWalk walk(session.manager());
    if (FAILED(walk.Start())) return listed;
    d::Device device;
    while (walk.Next(nullptr, &device)) {
        if (!device.readable()) continue;
        listed.push_back({Narrow(device.value(d::kDevId)), Narrow(device.value(d::kDevName)),
                          Narrow(device.value(d::kDevDesc)), Narrow(device.value(d::kPortName)),
                          Narrow(device.value(d::kPnpId)), static_cast<LONG>(d::DeviceTypeOf(device.value(d::kDevType)))});
    }
    return listed;
}

// CreateDevice's result for the device with identifier `id`.
HRESULT CreateDevice(const std::string& id) {
    CoInitialize(nullptr);
    IWiaDevMgr* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                                  reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(hr)) {
        std::u16string wide(id.begin(), id.end());
        BSTR text = SysAllocString(wide.c_str());
        IWiaItem* root = nullptr;
        hr = manager->CreateDevice(text, &root);
        if (root != nullptr) root->Release();
        SysFreeString(text);
        manager->Release();
    }
    CoUninitialize();
    return hr;
}

class UsbTest : public ::testing::Test {
protected:
    Testbed bed;
};

TEST_F(UsbTest, EveryOperationAnswersAsTheSameCameraInTheTable) {
    const LeakCheck before;
    const sim::Config usbConfig = Camera(Serial('A'));
    auto device = bed.Plug(DeviceSetup{}, usbConfig);
    sim::VirtualCamera table(Camera(Serial('T')));
    {
        Handle usb(Serial('A')), local(Serial('T'));
        ASSERT_EQ(usb.opened(), OSL_S_OK);
        ASSERT_EQ(local.opened(), OSL_S_OK);
        EXPECT_TRUE(device->sessionOpen());
        for (Op op : protocol::kAllOps) {
            SCOPED_TRACE(sim::OpName(op));
            ASSERT_EQ(RunOp(usb.get(), op, usbConfig), RunOp(local.get(), op, table.config()));
            const std::vector<uint8_t> viaUsb = LastResponse(usb.get()), viaTable = LastResponse(local.get());
            ASSERT_EQ(viaUsb.size(), viaTable.size());
            ASSERT_GE(viaUsb.size(), protocol::kResponseHeaderSize);
            EXPECT_EQ(protocol::LoadU16(viaUsb.data()), protocol::response::kOk);
            EXPECT_TRUE(std::equal(viaUsb.begin() + protocol::kResponseHeaderSize, viaUsb.end(),
                                   viaTable.begin() + protocol::kResponseHeaderSize));
        }
        EXPECT_EQ(device->camera().files().size(), usbConfig.files.size() - 1);  // the clear reached the camera

        // A whole movie in slices of the large pair's room, byte for byte.
        const uint32_t movie = MovieHandle(usbConfig);
        const std::vector<uint8_t> expected = device->camera().MovieFile(movie);
        std::vector<uint8_t> got;
        while (got.size() < expected.size()) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(Kit().GetPartialMovieFile(usb.get(), movie, got.size(),
                                                OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE, &data, &length),
                      OSL_S_OK);
            ASSERT_NE(length, 0u);
            got.insert(got.end(), data, data + length);
        }
        EXPECT_TRUE(got == expected);
    }
    // Closing the handle closed the session and released the device.
    EXPECT_FALSE(device->sessionOpen());
    EXPECT_EQ(device->sessionsClosed(), 1u);
    EXPECT_EQ(before.Leaks(), "");
}

TEST_F(UsbTest, DiscoveryListsStillImageDevicesAndTellsCamerasApartBySerial) {
    DeviceSetup first, second, storage;
    first.port = 3;
    second.port = 4;
    storage.port = 5;
    storage.stillImage = false;
    storage.serial = Serial('S');
    auto a = bed.Plug(first, Camera(Serial('A')));
    auto b = bed.Plug(second, Camera(Serial('B')));
    auto disk = bed.Plug(storage, Camera(Serial('S')));

    const std::vector<Listed> listed = ListDevices();
    ASSERT_EQ(listed.size(), 2u);  // the mass-storage device is not a camera
    EXPECT_EQ(listed[0].pnp,
              "\\\\?\\usb#vid_" + VendorHex() + "&pid_0272#" + Serial('A') + "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
    EXPECT_EQ(listed[0].port, "usb:1-3");
    EXPECT_EQ(listed[1].port, "usb:1-4");
    EXPECT_EQ(listed[0].name, "Ostrel Virtual Camera");
    EXPECT_EQ(listed[0].description, "Ostrel still-image camera on USB");
    EXPECT_EQ(static_cast<uint32_t>(listed[0].type), protocol::kCameraDeviceType);
    EXPECT_NE(listed[0].id, listed[1].id);

    // OSTREL_USB=0 turns the USB source off.
    setenv("OSTREL_USB", "0", 1);
    EXPECT_TRUE(ListDevices().empty());
    setenv("OSTREL_USB", "1", 1);

    // Each key opens its own camera.
    for (auto* device : {b.get(), a.get()}) {
        const unsigned before = device->camera().commandsServed();
        Handle h(device->serial());
        ASSERT_EQ(h.opened(), OSL_S_OK);
        EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, device->camera().config()), OSL_S_OK);
        EXPECT_EQ(device->camera().commandsServed(), before + 1);
    }
    EXPECT_EQ(a->camera().commandsServed(), 1u);
    EXPECT_EQ(b->camera().commandsServed(), 1u);
}

TEST_F(UsbTest, ABusWithoutDevicesListsTheTableAlone) {
    // No device node at all: libusb finds no usbfs and enumeration goes on
    // with the table's devices.
    sim::VirtualCamera table(Camera(Serial('T')));
    const std::vector<Listed> listed = ListDevices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, table.deviceId());
    Handle h(Serial('T'));
    EXPECT_EQ(h.opened(), OSL_S_OK);
}

TEST_F(UsbTest, AKeyInsideTheSerialFindsTheCamera) {
    const std::string key = Serial('K');
    DeviceSetup setup;
    setup.serial = "XY" + key + "00";
    auto device = bed.Plug(setup, Camera(setup.serial));
    Handle h(key);
    ASSERT_EQ(h.opened(), OSL_S_OK);
    EXPECT_EQ(RunOp(h.get(), Op::Status, device->camera().config()), OSL_S_OK);
}

TEST_F(UsbTest, UnpluggedCameraVanishesAndOpensAgainOnceBack) {
    DeviceSetup setup;
    setup.port = 6;
    auto device = bed.Plug(setup, Camera(Serial('U')));
    {
        Handle h(Serial('U'));
        ASSERT_EQ(h.opened(), OSL_S_OK);
    }
    bed.Unplug(device);
    device.reset();
    {
        Handle h(Serial('U'));
        EXPECT_EQ(h.opened(), 1);  // no camera
    }
    EXPECT_TRUE(ListDevices().empty());
    device = bed.Plug(setup, Camera(Serial('U')));
    Handle h(Serial('U'));
    ASSERT_EQ(h.opened(), OSL_S_OK);
    EXPECT_EQ(RunOp(h.get(), Op::DataGroup4, device->camera().config()), OSL_S_OK);
}

TEST_F(UsbTest, UnplugWhileOpenGivesNotConnectedFromThenOn) {
    auto device = bed.Plug(DeviceSetup{}, Camera(Serial('P')));
    Handle h(Serial('P'));
    ASSERT_EQ(h.opened(), OSL_S_OK);
    bed.Unplug(device);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, device->camera().config()), result::kNotConnected);
}

TEST_F(UsbTest, ACameraAnotherProgramHoldsIsNoCamera) {
    auto device = bed.Plug(DeviceSetup{}, Camera(Serial('H')));
    const std::vector<Listed> listed = ListDevices();
    ASSERT_EQ(listed.size(), 1u);

    // The other program: a libusb handle of its own with the interface claimed.
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device_handle* other = libusb_open_device_with_vid_pid(context, OSTREL_VENDOR_ID_NUMBER, 0x0272);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    EXPECT_EQ(CreateDevice(listed[0].id), result::kBusy);
    {
        Handle h(Serial('H'));
        EXPECT_EQ(h.opened(), 1);
    }
    libusb_release_interface(other, 0);
    libusb_close(other);
    libusb_exit(context);

    Handle h(Serial('H'));
    EXPECT_EQ(h.opened(), OSL_S_OK);
}

// Each fault of the bus or the camera: its result, no hang, nothing left
// behind, and the handle usable afterwards where the fault allows.
TEST_F(UsbTest, FaultsGiveTheirResultAndLeaveTheHandleUsable) {
    struct Case {
        const char* name;
        std::function<void(Device&)> inject;
        Op op;
        int32_t expected;
        bool recoverable;
    };
    auto fault = [](Fault f, size_t arg = 0) { return [f, arg](Device& d) { d.Inject(f, arg); }; };
    const Case cases[] = {
        {"stall in the command phase", fault(Fault::StallCommand), Op::DataGroup5, result::kStalled, true},
        {"stall in the data-out phase", fault(Fault::StallDataOut), Op::Clear, result::kStalled, true},
        {"stall in the data-in phase", fault(Fault::StallDataIn), Op::DataGroup5, result::kStalled, true},
        {"stall in the response phase", fault(Fault::StallResponse), Op::Settings, result::kStalled, true},
        {"short packet", fault(Fault::ShortPacket), Op::ViewFrame, result::kProtocol, true},
        {"babble", fault(Fault::Babble), Op::ViewFrame, result::kProtocol, true},
        {"no answer: timeout", fault(Fault::NoAnswer), Op::Status, result::kTimeout, true},
        {"stale transaction id", fault(Fault::StaleResponse), Op::DataGroup4, OSL_S_OK, true},
        {"data phase beyond the room", fault(Fault::Oversize, OSL_SMALL_RESPONSE_SIZE), Op::DataGroup5,
         result::kTooLarge, true},
        {"no zero-length packet", fault(Fault::NoZeroLength), Op::Movie, OSL_S_OK, true},
        {"camera's error response", [](Device& d) { d.camera().MisbehaveOnce(sim::Op::DataGroup5,
                                                                              sim::Misbehaviour::Response(0x2019)); },
         Op::DataGroup5, OSL_E_CAMERA(0x2019), true},
        {"submit refused: no memory", fault(Fault::SubmitNoMemory), Op::FileInfo, result::kNoMemory, true},
        {"submit refused: no device", fault(Fault::SubmitNoDevice), Op::FileInfo, result::kNotConnected, false},
        {"unplug in the data phase", fault(Fault::UnplugInData, 1000), Op::ViewFrame, result::kNotConnected, false},
        // An OK answer with no data, or with an empty data container: the
        // kit's bounds let an empty data group pass.
        {"OK without a data phase", fault(Fault::ResponseNoData, 0), Op::DataGroup5, OSL_S_OK, true},
        {"empty data container", fault(Fault::Oversize, 0), Op::DataGroup5, OSL_S_OK, true},
        {"data container of another operation", fault(Fault::ForeignData), Op::DataGroup4, result::kProtocol, true},
        {"data container of another transaction", fault(Fault::StaleData), Op::Status, result::kProtocol, true},
    };
    uint8_t port = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LeakCheck before;
        DeviceSetup setup;
        setup.port = port++;
        sim::Config config = Camera(Serial("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[port - 10]));
        if (c.op == Op::Movie) {
            // 500 bytes of movie: a data container of exactly one packet.
            config.files = sim::DefaultFiles();
        }
        auto device = bed.Plug(setup, config);
        {
            Handle h(device->serial());
            ASSERT_EQ(h.opened(), OSL_S_OK);
            c.inject(*device);
            const auto start = std::chrono::steady_clock::now();
            int32_t r;
            if (c.op == Op::Movie) {
                uint8_t* data = nullptr;
                uint32_t length = 0;
                r = Kit().GetPartialMovieFile(h.get(), MovieHandle(config), 0, 500, &data, &length);
                EXPECT_EQ(length, 500u);
                const std::vector<uint8_t> movie = device->camera().MovieFile(MovieHandle(config));
                EXPECT_TRUE(data != nullptr && std::equal(movie.begin(), movie.begin() + 500, data));
            } else {
                r = RunOp(h.get(), c.op, config);
            }
            EXPECT_EQ(r, c.expected);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
            EXPECT_FALSE(device->FaultPending());
            const int32_t next = RunOp(h.get(), Op::DataGroup5, config);
            EXPECT_EQ(next, c.recoverable ? OSL_S_OK : result::kNotConnected);
            if (!c.recoverable) bed.Unplug(device);
        }
        EXPECT_EQ(before.Leaks(), "");
    }
}

// One data-in command through the handle's escape interface, into a room of
// exactly `room` bytes (a heap block of its own, so that a read or write
// beyond it shows under the address sanitizer).
HRESULT EscapeInto(CamHandle* h, uint16_t opcode, std::vector<uint8_t>& out, DWORD* actual) {
    std::vector<uint8_t> request(protocol::kRequestHeaderSize);
    protocol::StoreU16(request.data() + protocol::kRequestOpCode, opcode);
    protocol::StoreU32(request.data() + protocol::kRequestNextPhase, protocol::kPhaseReadData);
    auto* extras = static_cast<IWiaItemExtras*>(h->extras);
    return extras->Escape(ESCAPE_PTP_VENDOR_COMMAND, request.data(), static_cast<DWORD>(request.size()), out.data(),
                          static_cast<DWORD>(out.size()), actual);
}

// A response where the data should be, in the smallest rooms the escape call
// takes: only what arrived is used, and a response cut short by the room is
// a malformed answer, not parameters read from beyond it.
TEST_F(UsbTest, AResponseInsteadOfDataIsTakenOnlyWhereItFits) {
    auto device = bed.Plug(DeviceSetup{}, Camera(Serial('R')));
    Handle h(Serial('R'));
    ASSERT_EQ(h.opened(), OSL_S_OK);
    const struct {
        DWORD room;
        size_t params;
        HRESULT expected;
    } cases[] = {
        {30, 0, S_OK}, {30, 5, result::kProtocol}, {31, 1, result::kProtocol}, {41, 5, result::kProtocol},
        {49, 5, result::kProtocol}, {50, 5, S_OK}, {64, 3, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room) + ", " + std::to_string(c.params) + " parameters");
        device->Inject(Fault::ResponseNoData, c.params);
        std::vector<uint8_t> out(c.room);
        DWORD actual = 0;
        EXPECT_EQ(EscapeInto(h.get(), protocol::Code(Op::DataGroup5), out, &actual), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(actual, protocol::kResponseHeaderSize);
            EXPECT_EQ(protocol::LoadU16(out.data()), protocol::response::kOk);
            for (size_t i = 0; i < 5; ++i) {
                // The camera's parameter bytes are 0xA0 + their offset in the container.
                const size_t at = 12 + 4 * i;
                const uint32_t sent = i < c.params ? protocol::LoadU32(std::vector<uint8_t>{
                                                         uint8_t(0xA0 + at), uint8_t(0xA1 + at), uint8_t(0xA2 + at),
                                                         uint8_t(0xA3 + at)}.data())
                                                   : 0;
                EXPECT_EQ(protocol::LoadU32(out.data() + protocol::kResponseParams + 4 * i), sent);
            }
        } else {
            EXPECT_EQ(actual, 0u);
        }
        EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, device->camera().config()), OSL_S_OK);
    }
}

// A data phase without end: the transaction stops by its deadline (three
// phases of 300 ms) or at the drop limit, recovery by its own, and the handle
// is usable afterwards, or not connected when the camera does not stop at
// the reset. The room is whole packets, so that the excess is read and
// dropped transfer by transfer, each within its phase's timeout.
TEST_F(UsbTest, ADataPhaseWithoutEndStopsByTheDeadlineOrTheDropLimit) {
    const struct {
        const char* name;
        Fault fault;
        size_t payload;
        HRESULT expected;
        bool usable;
    } cases[] = {
        {"64 KiB every 50 ms", Fault::Trickle, 8u << 20, result::kTimeout, true},
        {"the same through the reset", Fault::TrickleOnReset, 8u << 20, result::kTimeout, false},
        {"256 MiB at once", Fault::Flood, 256u << 20, result::kTooLarge, true},
    };
    uint8_t port = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSetup setup;
        setup.port = port++;
        auto device = bed.Plug(setup, Camera(Serial(static_cast<char>('k' + (port - 50)))));
        {
            Handle h(device->serial());
            ASSERT_EQ(h.opened(), OSL_S_OK);
            device->Inject(c.fault, c.payload);
            std::vector<uint8_t> out(18 + 128 * 512);
            DWORD actual = 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(EscapeInto(h.get(), protocol::Code(Op::DataGroup5), out, &actual), c.expected);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, std::chrono::milliseconds(900 + 2480));  // the transaction's deadline and recovery's
            EXPECT_LT(device->bytesIn(), uint64_t{32} << 20);
            EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, device->camera().config()),
                      c.usable ? OSL_S_OK : result::kNotConnected);
        }
        bed.Unplug(device);
    }
}

// Reads fit the endpoint's packet size, whatever it is: the answers and the
// largest movie slice arrive whole, and a data phase beyond the room is too
// large, not a babble: read and dropped without recovery where the room is
// whole packets; where it is not, it overflows the room's last packet and
// the pipes are recovered.
TEST_F(UsbTest, EveryPacketSizeCarriesWholeAnswersAndDropsAnOversizeOne) {
    const uint16_t sizes[] = {8, 64, 512, 1000, 1024};
    uint8_t port = 40;
    for (uint16_t size : sizes) {
        SCOPED_TRACE("wMaxPacketSize " + std::to_string(size));
        DeviceSetup setup;
        setup.port = port++;
        setup.packetSize = size;
        const sim::Config config = Camera(Serial(static_cast<char>('a' + (port - 40))));
        auto device = bed.Plug(setup, config);
        Handle h(device->serial());
        ASSERT_EQ(h.opened(), OSL_S_OK);
        for (Op op : protocol::kAllOps) EXPECT_EQ(RunOp(h.get(), op, config), OSL_S_OK) << sim::OpName(op);

        const uint32_t movie = MovieHandle(config);
        const std::vector<uint8_t> expected = device->camera().MovieFile(movie);
        constexpr uint32_t kSlice = OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE;
        uint8_t* data = nullptr;
        uint32_t length = 0;
        const unsigned transfers = device->transfersIn();
        ASSERT_EQ(Kit().GetPartialMovieFile(h.get(), movie, 1, kSlice, &data, &length), OSL_S_OK);
        ASSERT_EQ(length, kSlice);
        EXPECT_TRUE(std::equal(data, data + length, expected.begin() + 1));
        // The slice fills the room to its last byte: one transfer for it,
        // its last partial packet included, and one for the response.
        EXPECT_EQ(device->transfersIn() - transfers, 2u);

        for (size_t over : {size_t{1}, size_t{size} + 7, size_t{70000}}) {
            device->Inject(Fault::Oversize, OSL_SMALL_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE + over);
            EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, config), result::kTooLarge) << over << " bytes over";
            EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, config), OSL_S_OK);
        }
        // A room of whole packets (the data container lands 18 bytes into it).
        const unsigned resets = device->resets();
        for (size_t over : {size_t{1}, size_t{3} * size + 5, size_t{70000}}) {
            std::vector<uint8_t> out(18 + 8 * size_t{size});
            device->Inject(Fault::Oversize, out.size() - 30 + over);
            DWORD actual = 1;
            EXPECT_EQ(EscapeInto(h.get(), protocol::Code(Op::DataGroup5), out, &actual), result::kTooLarge)
                << over << " bytes over";
            EXPECT_EQ(actual, 0u);
        }
        EXPECT_EQ(device->resets(), resets);  // nothing to recover
        EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, config), OSL_S_OK);
    }
}

// The program, as a child process that reaches the emulated bus through
// the same preload: its output (stdout and stderr) and exit code.
struct ProgramRun {
    std::string output;
    int exit = -1;
};

ProgramRun RunProgram(const std::string& arguments) {
    ProgramRun run;
    const std::string command = std::string(OSTREL_PROGRAM) + " --no-sim " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
    const int status = pclose(pipe);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

TEST_F(UsbTest, TheProgramRunsItsDemoOnAUsbCameraAndSaysWhenAnotherProgramHoldsIt) {
    DeviceSetup setup;
    setup.port = 7;
    const sim::Config config = Camera(Serial('D'));
    auto device = bed.Plug(setup, config);
    char directory[] = "/tmp/ostrel-usb-demo-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);

    const ProgramRun demo = RunProgram("--key " + Serial('D') + " demo --dir " + directory);
    EXPECT_EQ(demo.exit, 0) << demo.output;
    EXPECT_NE(demo.output.find("port         usb:1-7"), std::string::npos) << demo.output;
    EXPECT_NE(demo.output.find("USB          vendor " + VendorHex() + ", product 0272, serial " + Serial('D')),
              std::string::npos);
    EXPECT_NE(demo.output.find("open         connects"), std::string::npos);
    const uint32_t movie = 3;
    EXPECT_TRUE(ReadFile(std::string(directory) + "/movie-" + std::to_string(movie) + ".bin") ==
                device->camera().MovieFile(movie));
    std::filesystem::remove_all(directory);

    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device_handle* other = libusb_open_device_with_vid_pid(context, OSTREL_VENDOR_ID_NUMBER, 0x0272);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    const ProgramRun held = RunProgram("--key " + Serial('D') + " info");
    EXPECT_EQ(held.exit, 4);  // no camera for the key
    EXPECT_NE(held.output.find("ERROR_BUSY"), std::string::npos) << held.output;
    EXPECT_NE(held.output.find("another program"), std::string::npos);
    libusb_release_interface(other, 0);
    libusb_close(other);
    libusb_exit(context);
}

// The listed device on `port` of bus 1; an empty record when none is.
Listed OnPort(const std::vector<Listed>& listed, unsigned port) {
    for (const Listed& l : listed)
        if (l.port == "usb:1-" + std::to_string(port)) return l;
    return {};
}

std::u16string Units(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The serial string as the camera sends it: used as the instance id when
// clean, otherwise the port stands in for it, in the PnP id and the device id.
TEST_F(UsbTest, ASerialThatBreaksTheIdentifiersRulesGivesWayToThePort) {
    struct Case {
        const char* name;
        std::u16string serial;
        bool used;
    };
    const std::u16string key = Units(Serial('I'));
    const Case cases[] = {
        {"clean", key, true},
        {"a space and DEL, the rule's bounds", key + u" \x7F", true},
        {"NUL inside", key.substr(0, 4) + u'\0' + key.substr(4), false},
        {"ESC", key + u"\x1B[2J", false},
        {"BEL", key + u'\a', false},
        {"0x1F", key + u'\x1F', false},
        {"0x80", key + u'\x80', false},
        {"Latin-1 letter", key + u"\u00E9", false},
        {"CJK letter", key + u"\u4E2D", false},
        {"unpaired surrogate", key + u'\xD800', false},
        {"comma", key + u",1", false},
        {"#", key + u"#1", false},
        {"&", key + u"&1", false},
        {"backslash", key + u"\\1", false},
        {"empty", u"", false},
    };
    std::vector<std::shared_ptr<Device>> devices;
    unsigned port = 20;
    for (const Case& c : cases) {
        DeviceSetup setup;
        setup.port = static_cast<uint8_t>(port++);
        setup.serialUnits = c.serial;
        devices.push_back(bed.Plug(setup, Camera(Serial('I'))));
    }
    const std::vector<Listed> listed = ListDevices();
    ASSERT_EQ(listed.size(), std::size(cases));
    port = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string location = "1-" + std::to_string(port);
        const Listed device = OnPort(listed, port++);
        const std::string serial = c.used ? std::string(c.serial.begin(), c.serial.end()) : std::string();
        const std::string instance = c.used ? serial : location;
        EXPECT_EQ(device.pnp,
                  "\\\\?\\usb#vid_" + VendorHex() + "&pid_0272#" + instance + "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
        EXPECT_EQ(device.id, "usb:" + location + ":" + VendorHex() + ":0272:" + serial);
    }
}

// Names and descriptions come as the camera's UTF-16 strings, with the
// control characters a camera may put in them made harmless, so that no
// escape sequence of a camera reaches the terminal of `ostrel devices`.
TEST_F(UsbTest, DeviceStringsShowWithoutControlCharacters) {
    struct Case {
        const char* name;
        std::string manufacturer, product;  // one code unit per char
        std::string shownName, shownDescription;  // UTF-8
        std::u16string productUnits = {};  // the product's code units instead, where chars cannot spell them
    };
    const std::string replaced = "\xEF\xBF\xBD";  // U+FFFD
    const Case cases[] = {
        {"plain", "Ostrel", "Ostrel Virtual Camera", "Ostrel Virtual Camera", "Ostrel still-image camera on USB"},
        {"escape sequences", "Maker\x1B]0;title\a", "Cam\x1B[2J\x9B" "1m",
         "Cam" + replaced + "[2J" + replaced + "1m", "Maker" + replaced + "]0;title" + replaced + " still-image camera on USB"},
        {"NUL and DEL", std::string("M\0k", 3), "C\x7F", "C" + replaced,
         "M" + replaced + "k still-image camera on USB"},
        {"Latin-1 letters", "Kam\xE9ra", "\xC5" "ngstr\xF6m", "\xC3\x85ngstr\xC3\xB6m",
         "Kam\xC3\xA9ra still-image camera on USB"},
        // Bidirectional controls reorder what a terminal shows ("Cam\u202Egpj.exe"
        // reads "Camexe.jpg"); Hebrew letters stay.
        {"bidirectional controls", "Ostrel", "", "Cam" + replaced + "gpj" + replaced + "x" + replaced + replaced + "\xD7\x90",
         "Ostrel still-image camera on USB", u"Cam\u202Egpj\u2066x\u200F\u061C\u05D0"},
    };
    std::vector<std::shared_ptr<Device>> devices;
    unsigned port = 40;
    for (const Case& c : cases) {
        DeviceSetup setup;
        setup.port = static_cast<uint8_t>(port);
        setup.manufacturer = c.manufacturer;
        setup.product = c.product;
        if (!c.productUnits.empty()) setup.productUnits = c.productUnits;
        devices.push_back(bed.Plug(setup, Camera(Serial(static_cast<char>('a' + port - 40)))));
        ++port;
    }
    const std::vector<Listed> listed = ListDevices();
    port = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listed device = OnPort(listed, port++);
        EXPECT_EQ(device.name, c.shownName);
        EXPECT_EQ(device.description, c.shownDescription);
    }

    const ProgramRun run = RunProgram("devices");
    EXPECT_EQ(run.exit, 0) << run.output;
    for (const char c : run.output)
        ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << "control character " << int(c);
}

// An open that a table camera satisfies does not reach the bus; a USB open
// reads a device's strings at the first enumeration after its plug only.
TEST_F(UsbTest, TheBusIsScannedOnlyPastTheTableAndEachPlugsStringsReadOnce) {
    DeviceSetup setup;
    setup.port = 50;
    auto device = bed.Plug(setup, Camera(Serial('R')));
    sim::VirtualCamera table(Camera(Serial('T')));
    {
        Handle h(Serial('T'));
        ASSERT_EQ(h.opened(), OSL_S_OK);
    }
    EXPECT_EQ(device->stringsRead(), 0u);

    for (int i = 0; i < 3; ++i) {
        Handle h(Serial('R'));
        ASSERT_EQ(h.opened(), OSL_S_OK);
        EXPECT_EQ(RunOp(h.get(), Op::DataGroup5, device->camera().config()), OSL_S_OK);
    }
    EXPECT_EQ(ListDevices().size(), 2u);
    EXPECT_EQ(device->stringsRead(), 3u);  // manufacturer, product, serial

    // Plugged in again: another plug, read anew.
    bed.Unplug(device);
    device = bed.Plug(setup, Camera(Serial('R')));
    Handle h(Serial('R'));
    ASSERT_EQ(h.opened(), OSL_S_OK);
    EXPECT_EQ(device->stringsRead(), 3u);
}

// CreateDevice opens the camera of the enumeration it follows, without
// another scan; one pulled out and plugged in since is found on the bus.
TEST_F(UsbTest, CreateDeviceUsesTheEnumerationItFollows) {
    DeviceSetup first, later;
    first.port = 51;
    later.port = 52;
    auto device = bed.Plug(first, Camera(Serial('E')));
    ostrel::discovery::Session session;
    ASSERT_EQ(session.Start(), S_OK);
    ostrel::discovery::DeviceWalk walk(session.manager());
    ASSERT_EQ(walk.Start(), S_OK);
    ostrel::discovery::Device listed;
    ASSERT_TRUE(walk.Next(nullptr, &listed));
    ASSERT_TRUE(ostrel::discovery::IsText(listed.value(ostrel::discovery::kDevId)));
    const BSTR id = listed.value(ostrel::discovery::kDevId).bstrVal;

    auto create = [&] {
        IWiaItem* root = nullptr;
        const HRESULT hr = session.manager()->CreateDevice(id, &root);
        if (root != nullptr) root->Release();
        return hr;
    };
    // A camera plugged in after the enumeration: a scan would read its strings.
    auto other = bed.Plug(later, Camera(Serial('F')));
    EXPECT_EQ(create(), S_OK);
    EXPECT_EQ(other->stringsRead(), 0u);
    EXPECT_EQ(device->sessionsOpened(), 1u);

    bed.Unplug(device);
    device = bed.Plug(first, Camera(Serial('E')));
    EXPECT_EQ(create(), S_OK);
    EXPECT_EQ(device->sessionsOpened(), 1u);
}

// Plugs and unplugs, one after the other without a pause: every enumeration
// lists the bus as it is at that moment.
TEST_F(UsbTest, EachEnumerationShowsThePlugsAndUnplugsBeforeIt) {
    std::map<unsigned, std::shared_ptr<Device>> plugged;
    auto plug = [&](unsigned port) {
        DeviceSetup setup;
        setup.port = static_cast<uint8_t>(port);
        plugged[port] = bed.Plug(setup, Camera(Serial(static_cast<char>('A' + port - 60))));
    };
    auto unplug = [&](unsigned port) {
        bed.Unplug(plugged[port]);
        plugged.erase(port);
    };
    auto ports = [] {
        std::vector<std::string> shown;
        for (const Listed& l : ListDevices()) shown.push_back(l.port);
        return shown;
    };
    using Ports = std::vector<std::string>;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        plug(60);
        EXPECT_EQ(ports(), (Ports{"usb:1-60"}));
        plug(62);
        plug(61);
        EXPECT_EQ(ports(), (Ports{"usb:1-60", "usb:1-61", "usb:1-62"}));
        unplug(61);
        EXPECT_EQ(ports(), (Ports{"usb:1-60", "usb:1-62"}));
        unplug(60);
        unplug(62);
        EXPECT_EQ(ports(), Ports{});
    }
}

// A child of fork lists and opens cameras with a context of its own; the
// parent's goes on serving the parent.
TEST_F(UsbTest, AForkedChildOpensCamerasAndLeavesTheParentsContextAlone) {
    DeviceSetup setup;
    setup.port = 70;
    const std::string key = Serial('C');  // of this process: the child's pid makes another
    auto device = bed.Plug(setup, Camera(key));
    ASSERT_EQ(ListDevices().size(), 1u);  // the parent's context exists
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        {
            CamHandle h{};
            if (Kit().CamOpen(key.c_str(), &h) != OSL_S_OK) {
                code = 1;
            } else {
                if (RunOp(&h, Op::DataGroup5, device->camera().config()) != OSL_S_OK) code = 2;
                if (Kit().CamClose(&h) != OSL_S_OK) code = 3;
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(device->sessionsClosed(), 1u);
    Handle h(key);
    ASSERT_EQ(h.opened(), OSL_S_OK);
    EXPECT_EQ(RunOp(h.get(), Op::DataGroup4, device->camera().config()), OSL_S_OK);
}

// A child forked while other threads enumerate the bus (the USB source's
// lock held, a camera's strings being read) goes on: it finds the source's
// lock free. A child that hangs is ended by its alarm. (The child does not
// enumerate: umockdev's preload has locks of its own, around the file calls
// it intercepts, that a fork can leave taken; a real system has none.)
TEST_F(UsbTest, AChildForkedWhileThreadsEnumerateTheBusGoesOn) {
    DeviceSetup setup;
    setup.port = 72;
    auto device = bed.Plug(setup, Camera(Serial('E')));
    ASSERT_EQ(ListDevices().size(), 1u);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hammers;
    for (int t = 0; t < 3; ++t)
        hammers.emplace_back([&, t] {
            while (!stop.load(std::memory_order_relaxed)) {
                ostrel::usb::Enumerate();
                if (t == 0) ostrel::usb::ReleaseBus();  // the next enumeration starts afresh
            }
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 20; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(3);
            ostrel::usb::ReleaseBus();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    for (auto& t : hammers) t.join();
    EXPECT_EQ(hung, 0) << "children that hung of 20";
    EXPECT_EQ(failed, 0);
}

// A child of fork that closes a handle it inherited (or calls through it)
// leaves the parent's camera session alone: the session is the parent's.
TEST_F(UsbTest, AForkedChildClosingAnInheritedHandleLeavesTheParentsSessionOpen) {
    DeviceSetup setup;
    setup.port = 71;
    const std::string key = Serial('D');
    auto device = bed.Plug(setup, Camera(key));
    Handle h(key);
    ASSERT_EQ(h.opened(), OSL_S_OK);
    ASSERT_EQ(RunOp(h.get(), Op::DataGroup5, device->camera().config()), OSL_S_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (RunOp(h.get(), Op::DataGroup4, device->camera().config()) != result::kNotConnected) code = 1;
        if (Kit().CamClose(h.get()) != OSL_S_OK) code = 2;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(device->sessionsClosed(), 0u);
    EXPECT_EQ(RunOp(h.get(), Op::DataGroup4, device->camera().config()), OSL_S_OK);
}

}  // namespace
}  // namespace ostrel::test::usb

int main(int argc, char** argv) {
    if (!ostrel::test::usb::Testbed::Available()) {
        std::puts("skipped: not running under umockdev's preload (umockdev-wrapper)");
        return ostrel::test::usb::kSkipped;
    }
    setenv("OSTREL_USB", "1", 1);
    setenv("OSTREL_USB_TIMEOUT_MS", "300", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
