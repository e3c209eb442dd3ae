// Data-in through the emulated USB bus: the kit (and the stand-in's escape
// call alone) against the same PTP transactions made with bare libusb calls,
// in one run on two emulated cameras, one for each, timed alternately; and
// what a crowded bus adds to an open + close. Run under umockdev's preload:
//   umockdev-wrapper build/default/bin/ostrel_usb_bench
#include "interleaved.h"

#include <ostrel_test/process_key.h>
#include <ostrel_test/usb_testbed.h>

#include <ostrel/ostrel.h>
#include <ostrel/loader.hpp>
#include <ostrel/ostrel.hpp>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_protocol/ptp_usb.h>

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef OSTREL_KIT_DIR
#error "OSTREL_KIT_DIR must name the directory of the kit libraries"
#endif

namespace {

namespace wire = ostrel::protocol::usb;
using ostrel::protocol::LoadU32;
using ostrel::protocol::StoreU16;
using ostrel::protocol::StoreU32;

constexpr uint32_t kMovie = 3;  // the default camera's 5 MB movie
constexpr uint32_t kSlice = OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE;  // the kit's largest answer
constexpr uint32_t kWhole = 4u << 20;
constexpr uint32_t kMiB = 1u << 20;  // the program's default slice
constexpr uint16_t kGetPartialObject = 0x101B;
int rounds = 41;  // --rounds N

using ostrel::bench::Paired;

// The movie command by hand: command container, data container, response.
class BareCamera {
public:
    explicit BareCamera(const ostrel::test::usb::DeviceSetup& setup) {
        libusb_init(&context_);
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < count && handle_ == nullptr; ++i)
            if (libusb_get_port_number(list[i]) == setup.port && libusb_open(list[i], &handle_) != 0) handle_ = nullptr;
        if (count >= 0) libusb_free_device_list(list, 1);
        if (handle_ == nullptr || libusb_claim_interface(handle_, 0) != 0) {
            std::fprintf(stderr, "bare libusb: no camera\n");
            std::exit(1);
        }
        const uint32_t session = 1;
        Command(wire::kOpenSession, &session, 1);
        Response();
    }
    ~BareCamera() {
        Command(wire::kCloseSession, nullptr, 0);
        Response();
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_exit(context_);
    }

    bool Movie(uint64_t offset, uint32_t length, std::vector<uint8_t>& buffer) {
        const uint32_t params[5] = {kMovie, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                                    length, 0};
        return Read(ostrel::protocol::Code(ostrel::protocol::Op::Movie), params, 5, length, buffer);
    }
    // The standard partial transfer: `length` bytes of object `handle`.
    bool Partial(uint32_t handle, uint32_t offset, uint32_t length, std::vector<uint8_t>& buffer) {
        const uint32_t params[3] = {handle, offset, length};
        return Read(kGetPartialObject, params, 3, length, buffer);
    }

private:
    bool Read(uint16_t code, const uint32_t* params, uint32_t count, uint32_t length, std::vector<uint8_t>& buffer) {
        if (!Command(code, params, count)) return false;
        int got = 0;
        if (libusb_bulk_transfer(handle_, 0x81, buffer.data(), static_cast<int>(buffer.size()), &got, 5000) != 0)
            return false;
        if (static_cast<uint32_t>(got) != wire::kContainerHeaderSize + length) return false;
        return Response();
    }

    bool Command(uint16_t code, const uint32_t* params, uint32_t count) {
        uint8_t c[wire::kMaxParamContainerSize];
        const uint32_t size = wire::kContainerHeaderSize + 4 * count;
        StoreU32(c, size);
        StoreU16(c + wire::kContainerType, wire::kCommandBlock);
        StoreU16(c + wire::kContainerCode, code);
        StoreU32(c + wire::kContainerTransaction, transaction_++);
        for (uint32_t i = 0; i < count; ++i) StoreU32(c + wire::kContainerParams + 4 * i, params[i]);
        int sent = 0;
        return libusb_bulk_transfer(handle_, 0x02, c, static_cast<int>(size), &sent, 5000) == 0;
    }
    bool Response() {
        uint8_t r[512];
        int got = 0;
        return libusb_bulk_transfer(handle_, 0x81, r, sizeof r, &got, 5000) == 0 && got >= 12 &&
               ostrel::protocol::LoadU16(r + wire::kContainerCode) == ostrel::protocol::response::kOk;
    }

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    uint32_t transaction_ = 0;
};

// Open + close of the camera of `key`, median of `rounds`.
double OpenCloseMs(const ostrel::Api& kit, const std::string& key) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        CamHandle handle{};
        if (kit.CamOpen(key.c_str(), &handle) != OSL_S_OK || kit.CamClose(&handle) != OSL_S_OK) {
            std::fprintf(stderr, "open + close of %s failed\n", key.c_str());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Open + close on a crowded bus against the same on a bus with one camera or
// none: a USB camera on the last of 30 ports among 29 of the build's vendor,
// and a virtual camera of the table among 30 USB cameras of another vendor.
// Each pair is timed one after the other (the bus changes in between), on a
// bus that the data-in cameras are not plugged into yet.
void ScanCosts(ostrel::test::usb::Testbed& bed, const ostrel::Api& kit) {
    using ostrel::test::usb::DeviceSetup;
    constexpr uint8_t kPorts = 30;
    // Each plug and unplug sends a uevent to libusb's udev monitor, a
    // datagram socket whose queue holds a few (net.unix.max_dgram_qlen, 10
    // by default): a crowd's burst while libusb's event thread waits for a
    // core fills it, and umockdev aborts the process. A device listing reads
    // the monitor then and there (libusb polls it for hotplug events), so
    // the crowd comes and goes one uevent at a time.
    libusb_context* monitor = nullptr;
    if (libusb_init(&monitor) != 0) {
        std::fprintf(stderr, "libusb_init failed\n");
        std::exit(1);
    }
    auto settle = [&] {
        libusb_device** list = nullptr;
        if (libusb_get_device_list(monitor, &list) >= 0) libusb_free_device_list(list, 1);
    };
    auto plugCrowd = [&](uint16_t vendor, uint8_t ports) {
        std::vector<std::shared_ptr<ostrel::test::usb::Device>> crowd;
        for (uint8_t port = 1; port <= ports; ++port) {
            DeviceSetup setup;
            setup.vendorId = vendor;
            setup.port = port;
            ostrel::sim::Config camera;
            camera.serial = ostrel::test::ProcessKey("USBCROWD", port);
            crowd.push_back(bed.Plug(setup, camera));
            settle();
        }
        return crowd;
    };
    auto unplug = [&](std::vector<std::shared_ptr<ostrel::test::usb::Device>>& devices) {
        for (auto& d : devices) {
            bed.Unplug(d);
            settle();
        }
        devices.clear();
    };

    DeviceSetup last;
    last.port = kPorts;
    ostrel::sim::Config lastCamera;
    lastCamera.serial = ostrel::test::ProcessKey("USBLAST", 0);
    std::vector<std::shared_ptr<ostrel::test::usb::Device>> alone{bed.Plug(last, lastCamera)};
    const double aloneMs = OpenCloseMs(kit, lastCamera.serial);
    auto crowd = plugCrowd(OSTREL_VENDOR_ID_NUMBER, kPorts - 1);
    const double crowdMs = OpenCloseMs(kit, lastCamera.serial);
    unplug(crowd);
    unplug(alone);

    ostrel::sim::Config virtualConfig;
    virtualConfig.serial = ostrel::test::ProcessKey("USBVIRTUAL", 0);
    const ostrel::sim::VirtualCamera table(virtualConfig);
    const double emptyMs = OpenCloseMs(kit, virtualConfig.serial);
    // Another vendor: the build's id with every bit turned.
    crowd = plugCrowd(static_cast<uint16_t>(OSTREL_VENDOR_ID_NUMBER ^ 0xFFFF), kPorts);
    const double othersMs = OpenCloseMs(kit, virtualConfig.serial);
    unplug(crowd);

    libusb_exit(monitor);

    std::printf("open + close on a crowded bus, median of %d rounds\n", rounds);
    std::printf("  USB camera on port 30 of 30:     %7.3f ms   alone on the bus: %7.3f ms   ratio %.2f\n", crowdMs,
                aloneMs, crowdMs / aloneMs);
    std::printf("  virtual camera, 30 other USB:    %7.3f ms   no USB camera:    %7.3f ms   ratio %.2f\n", othersMs,
                emptyMs, othersMs / emptyMs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));
    using ostrel::test::usb::Testbed;
    if (!Testbed::Available()) {
        std::puts("not under umockdev's preload: run with umockdev-wrapper");
        return ostrel::test::usb::kSkipped;
    }
    setenv("OSTREL_USB", "1", 1);
    Testbed bed;
    // One camera for the kit, one for the bare calls (each claims its own).
    ostrel::sim::Config config, bareConfig;
    config.serial = ostrel::test::ProcessKey("USBBENCH", 0);
    bareConfig.serial = ostrel::test::ProcessKey("USBBENCH", 1);
    ostrel::test::usb::DeviceSetup setup{}, bareSetup{};
    bareSetup.port = 2;

    std::string error;
    ostrel::Library library(OSTREL_KIT_DIR, &error);
    if (!library.loaded()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const ostrel::Api& kit = library.api();
    ScanCosts(bed, kit);

    auto device = bed.Plug(setup, config);
    auto bareDevice = bed.Plug(bareSetup, bareConfig);
    CamHandle handle{};
    if (kit.CamOpen(config.serial.c_str(), &handle) != OSL_S_OK) {
        std::fprintf(stderr, "kit: no camera\n");
        return 1;
    }
    BareCamera bare(bareSetup);
    std::vector<uint8_t> buffer(wire::kContainerHeaderSize + kWhole);

    struct Row {
        const char* name;
        Paired figures;
    };
    std::vector<Row> table;
    // One movie slice through the kit: the largest its large room holds, and
    // the program's default.
    for (uint32_t slice : {kSlice, kMiB}) {
        const Paired figures = ostrel::bench::Interleaved(rounds, "a transfer failed",
            [&] {
                uint8_t* data = nullptr;
                uint32_t length = 0;
                return kit.GetPartialMovieFile(&handle, kMovie, 0, slice, &data, &length) == OSL_S_OK &&
                       length == slice;
            },
            [&] { return bare.Movie(0, slice, buffer); });
        table.push_back({slice == kSlice ? "kit, one 2,097,186-byte movie slice" : "kit, one 1 MiB movie slice",
                         figures});
    }
    // One 4 MB command through the escape interface the kit holds.
    auto* extras = static_cast<IWiaItemExtras*>(handle.extras);
    std::vector<uint8_t> request(ostrel::protocol::kRequestHeaderSize);
    StoreU16(request.data(), ostrel::protocol::Code(ostrel::protocol::Op::Movie));
    const uint32_t params[5] = {kMovie, 0, 0, kWhole, 0};
    for (int i = 0; i < 5; ++i) StoreU32(request.data() + ostrel::protocol::kRequestParams + 4 * i, params[i]);
    StoreU32(request.data() + ostrel::protocol::kRequestNumParams, 5);
    StoreU32(request.data() + ostrel::protocol::kRequestNextPhase, ostrel::protocol::kPhaseReadData);
    // Room for exactly the answer, and room in whole packets (the answer's
    // tail then comes in the same transfer).
    constexpr size_t kExact = ostrel::protocol::kResponseHeaderSize + kWhole;
    for (size_t room : {kExact, kExact + 500}) {
        std::vector<uint8_t> response(room);
        const Paired figures = ostrel::bench::Interleaved(rounds, "a transfer failed",
            [&] {
                DWORD actual = 0;
                return extras->Escape(ESCAPE_PTP_VENDOR_COMMAND, request.data(), static_cast<DWORD>(request.size()),
                                      response.data(), static_cast<DWORD>(response.size()), &actual) == S_OK &&
                       actual == kExact;
            },
            [&] { return bare.Movie(0, kWhole, buffer); });
        table.push_back({room == kExact ? "escape call, 4 MB, room exactly the answer"
                                        : "escape call, 4 MB, room in whole packets",
                         figures});
    }
    kit.CamClose(&handle);
    // A whole RAW file (24 MB on the default camera): the C++ layer's
    // DownloadFile (its info read once before, its end probe included)
    // against the same slices of the standard partial transfer by hand.
    {
        ostrel::Camera camera = ostrel::Camera::Open(kit, config.serial);
        uint32_t raw = 0;
        for (const ostrel::sim::File& f : ostrel::sim::DefaultFiles())
            if (f.type == "RAW") raw = f.handle;
        const ostrel::ObjectInfo object = camera.GetObjectInfo(raw);
        std::vector<uint8_t> whole(wire::kContainerHeaderSize + kMiB);
        const Paired figures = ostrel::bench::Interleaved(rounds, "a transfer failed",
            [&] {
                std::error_code ec;
                const ostrel::FileDownload d =
                    camera.DownloadFile(object, [](ostrel::ByteView) {}, ostrel::NoProgress(), 0, kMiB, ec);
                return !ec && d.bytes == object.size;
            },
            [&] {
                for (uint32_t done = 0; done < object.size;) {
                    const uint32_t want = std::min(kMiB, object.size - done);
                    if (!bare.Partial(raw, done, want, whole)) return false;
                    done += want;
                }
                return true;
            });
        table.push_back({"DownloadFile, 24 MB RAW in 1 MiB slices", figures});
    }

    std::printf("data-in through the emulated bus, %d rounds, kit and bare libusb alternately\n", rounds);
    std::printf("  %-44s %9s %9s %7s  %s\n", "", "kit ms", "bare ms", "ratio", "quartiles");
    for (const Row& row : table)
        std::printf("  %-44s %9.2f %9.2f %7.2f  %.2f-%.2f\n", row.name, row.figures.kitMs, row.figures.bareMs,
                    row.figures.ratio, row.figures.low, row.figures.high);
    return 0;
}
