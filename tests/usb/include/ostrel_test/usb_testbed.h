// USB cameras scripted in a umockdev testbed: sysfs entries with their
// descriptors, a usbfs ioctl handler that plays the kernel's part for libusb,
// and a PTP responder that puts the virtual camera behind the bulk pipes.
// The process must run under umockdev's preload (umockdev-wrapper).
#pragma once

#include <ostrel_config/config.h>
#include <ostrel_sim/virtual_camera.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::test::usb {

// Exit code that makes ctest count a test program as skipped.
inline constexpr int kSkipped = 77;

struct DeviceSetup {
    uint16_t vendorId = OSTREL_VENDOR_ID_NUMBER;  // the build's supported vendor
    uint16_t productId = 0x0272;
    std::string manufacturer = "Ostrel";
    std::string product = "Ostrel Virtual Camera";
    std::string serial;          // empty: the camera's serial
    // The serial string descriptor's code units as the camera sends them,
    // when not those of `serial` (which stays the virtual camera's key).
    std::optional<std::u16string> serialUnits;
    // The product string's code units, when not those of `product`.
    std::optional<std::u16string> productUnits;
    bool stillImage = true;      // false: a mass-storage interface instead
    uint8_t port = 1;            // on bus 1
    uint16_t packetSize = 512;   // bulk endpoints' wMaxPacketSize
};

// A fault of the emulated camera or bus, applied to the next transaction.
enum class Fault {
    StallCommand,     // the command container's OUT transfer stalls
    StallDataOut,     // the data-out container stalls
    StallDataIn,      // the bulk-in pipe stalls where the data phase starts
    StallResponse,    // the data goes out, then the bulk-in pipe stalls
    ShortPacket,      // the data container ends after half its length
    Babble,           // the data phase ends in an overflowing packet
    NoAnswer,         // the camera drops the command: nothing comes back
    UnplugInData,     // the camera is pulled after `arg` bytes of the data phase
    StaleResponse,    // a response with the previous transaction id comes first
    Oversize,         // the data phase carries `arg` payload bytes instead
    NoZeroLength,     // no zero-length packet after a packet-aligned container
    SubmitNoMemory,   // the next bulk URB is refused with ENOMEM
    SubmitNoDevice,   // the next bulk URB is refused with ENODEV
    ResponseNoData,   // an OK response with `arg` parameters (0 to 5) instead of the data phase
    ForeignData,      // the data container carries another operation's code
    StaleData,        // the data container carries the previous transaction id
    Flood,            // a data container declaring `arg` payload bytes, sent as fast as read
    Trickle,          // a data container of `arg` payload bytes, one transfer's worth every 50 ms;
                      // it stops at Device Reset
    TrickleOnReset,   // the same, and it goes on through Device Reset
};

class Testbed;

// One emulated device on the bus.
class Device {
public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The camera behind the pipes (not in the stand-in's table).
    sim::VirtualCamera& camera();
    const DeviceSetup& setup() const;
    std::string serial() const;

    void Inject(Fault fault, size_t arg = 0);
    bool FaultPending() const;

    // What the camera saw.
    unsigned sessionsOpened() const;
    unsigned sessionsClosed() const;
    unsigned resets() const;
    unsigned haltsCleared() const;
    bool sessionOpen() const;
    // Bytes the bulk-in pipe carried to the host.
    uint64_t bytesIn() const;
    // Bulk-in transfers (URBs) it completed with data or a status.
    unsigned transfersIn() const;
    // String descriptors the host asked for (the language list left out).
    unsigned stringsRead() const;

    struct State;

private:
    friend class Testbed;
    explicit Device(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // False when the process does not run under umockdev's preload.
    static bool Available();

    // Plugs a device in. Its serial and key default to the camera's.
    std::shared_ptr<Device> Plug(DeviceSetup setup, sim::Config camera = {});
    // Pulls it out: open handles see the device gone, enumerations miss it.
    void Unplug(const std::shared_ptr<Device>& device);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::test::usb
