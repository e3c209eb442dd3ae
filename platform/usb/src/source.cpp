// The USB device source: every device with a still-image interface, with the
// properties WIA reports for an image device.
//
// One libusb context serves the process: libusb's hotplug monitor keeps its
// device list current, so an enumeration is a walk over that list, and what
// a device's descriptors and strings say is learnt once per plug and kept
// with the device.
#include "internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::usb {

namespace detail {

bool FindPipes(libusb_device* device, Pipes* pipes) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass != kImageClass || alt.bInterfaceSubClass != kImageSubclass ||
                alt.bInterfaceProtocol != kImageProtocol)
                continue;
            Pipes p;
            p.interface = alt.bInterfaceNumber;
            p.altSetting = alt.bAlternateSetting;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
                if (type == LIBUSB_TRANSFER_TYPE_BULK && in && p.bulkIn == 0) {
                    p.bulkIn = ep.bEndpointAddress;
                    p.packetSize = static_cast<uint16_t>(ep.wMaxPacketSize & 0x7FF);
                } else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && p.bulkOut == 0) {
                    p.bulkOut = ep.bEndpointAddress;
                } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && p.interruptIn == 0) {
                    p.interruptIn = ep.bEndpointAddress;
                }
            }
            if (p.bulkIn != 0 && p.bulkOut != 0 && p.packetSize != 0) {
                *pipes = p;
                found = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::optional<std::u16string> DecodeString(const uint8_t* descriptor, size_t received) {
    if (received < 2 || descriptor[1] != LIBUSB_DT_STRING || descriptor[0] < 2) return std::nullopt;
    // bLength counts the header; a camera may send fewer bytes than it
    // declares, or an odd count: only whole code units that arrived count.
    const size_t bytes = std::min<size_t>(descriptor[0], received);
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes; i += 2)
        text += static_cast<char16_t>(descriptor[i] | (descriptor[i + 1] << 8));
    return text;
}

bool UsableSerial(std::u16string_view serial) {
    if (serial.empty()) return false;
    for (const char16_t c : serial) {
        if (c < 0x20 || c > 0x7F || c == u',') return false;
        // The separators of the device's identifiers: such a serial would
        // make the PnP id parse as another one.
        if (c == u'#' || c == u'&' || c == u'\\') return false;
    }
    return true;
}

// The bidirectional controls (marks, embeddings, overrides, isolates): they
// reorder the text around them where it is shown, so a name could pass for
// another one.
namespace {
bool BidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

std::string DisplayText(std::u16string_view text) {
    constexpr char32_t kReplacement = 0xFFFD;
    std::string utf8;
    auto put = [&utf8](char32_t c) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            put(0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00));
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || (c >= 0xD800 && c < 0xE000) || BidiControl(c)) {
            put(kReplacement);  // control characters and unpaired surrogates
        } else {
            put(c);
        }
    }
    return utf8;
}

namespace {

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

CameraInfo Describe(const DeviceStrings& strings, uint16_t vendorId, uint16_t productId, uint8_t bus,
                    const std::vector<uint8_t>& ports) {
    CameraInfo info;
    info.vendorId = vendorId;
    info.productId = productId;
    info.bus = bus;
    info.portNumbers = ports;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i != 0) info.ports += '.';
        info.ports += std::to_string(ports[i]);
    }
    if (ports.empty()) info.ports = "0";

    info.manufacturer = DisplayText(strings.manufacturer);
    info.name = DisplayText(strings.product);
    // A serial that breaks the identifiers' rules is not used: the camera
    // then counts as one without a serial.
    if (UsableSerial(strings.serial)) info.serial.assign(strings.serial.begin(), strings.serial.end());

    const std::string location = std::to_string(info.bus) + "-" + info.ports;
    if (info.name.empty()) info.name = "USB still-image camera";
    info.description = info.manufacturer.empty() ? std::string("Still-image camera on USB")
                                                 : info.manufacturer + " still-image camera on USB";
    info.portName = "usb:" + location;
    // Without a serial, the location stands in for it, as Windows does with
    // an instance path.
    const std::string instance = info.serial.empty() ? location : info.serial;
    info.pnpId = "\\\\?\\usb#vid_" + Hex4(info.vendorId) + "&pid_" + Hex4(info.productId) + "#" + instance +
                 "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    info.deviceId = "usb:" + location + ":" + Hex4(info.vendorId) + ":" + Hex4(info.productId) + ":" + info.serial;
    return info;
}

bool ReadStrings(libusb_device_handle* handle, const libusb_device_descriptor& descriptor, DeviceStrings* strings) {
    // The first language the device offers, as Windows asks for.
    uint8_t buffer[255];
    const int languages = libusb_get_string_descriptor(handle, 0, 0, buffer, sizeof buffer);
    if (languages < 4 || buffer[1] != LIBUSB_DT_STRING || buffer[0] < 4) {
        // No language list: a device that has no strings, or one that does
        // not answer; the strings count as read, and empty.
        *strings = {};
        return languages != LIBUSB_ERROR_NO_DEVICE;
    }
    const uint16_t language = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
    auto read = [&](uint8_t index) {
        if (index == 0) return std::u16string();
        const int n = libusb_get_string_descriptor(handle, index, language, buffer, sizeof buffer);
        return n > 0 ? DecodeString(buffer, static_cast<size_t>(n)).value_or(std::u16string()) : std::u16string();
    };
    strings->manufacturer = read(descriptor.iManufacturer);
    strings->product = read(descriptor.iProduct);
    strings->serial = read(descriptor.iSerialNumber);
    return true;
}

}  // namespace detail

namespace {

using detail::ContextPtr;
using detail::Pipes;

class UsbCamera final : public Camera {
public:
    UsbCamera(ContextPtr context, libusb_device* device, const Pipes& pipes, CameraInfo info)
        : context_(std::move(context)), device_(libusb_ref_device(device)), pipes_(pipes), info_(std::move(info)) {}
    ~UsbCamera() override {
        // A child of fork leaves its parent's libusb state alone.
        if (context_->Owned()) libusb_unref_device(device_);
    }
    UsbCamera(const UsbCamera&) = delete;
    UsbCamera& operator=(const UsbCamera&) = delete;

    const CameraInfo& info() const override { return info_; }
    HRESULT Open(void** session) const override {
        return detail::OpenSession(context_, device_, pipes_, session);
    }

private:
    ContextPtr context_;
    libusb_device* device_;
    Pipes pipes_;
    CameraInfo info_;
};

// "usb<bus>" for a root hub, "<bus>-<port>.<port>..." for any other device:
// the device's name in sysfs.
std::string SysfsName(uint8_t bus, const std::vector<uint8_t>& ports) {
    if (ports.empty()) return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus) + "-";
    for (size_t i = 0; i < ports.size(); ++i) name += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    return name;
}

constexpr const char* kSysfsDevices = "/sys/bus/usb/devices";

// The devices sysfs shows on the bus right now (interfaces left out), sorted;
// nullopt when the directory cannot be read (nothing to compare with).
std::optional<std::vector<std::string>> SysfsDevices() {
    std::vector<std::string> names;
    DIR* dir = opendir(kSysfsDevices);
    if (dir == nullptr) return std::nullopt;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::strchr(entry->d_name, ':') != nullptr) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// What one plug of a device taught: kept while libusb lists the device.
struct Known {
    libusb_device* device = nullptr;  // one reference of ours, so its address is not reused
    std::vector<uint8_t> ports;
    std::string name;                    // in sysfs
    std::shared_ptr<const Camera> camera;  // null: not a still-image device
    bool stringsRead = false;           // false: to be read again at the next enumeration
};

// libusb's device list, one reference per device, freed with the object.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context) {
        const ssize_t n = libusb_get_device_list(context, &list_);
        count_ = n > 0 ? static_cast<size_t>(n) : 0;
        if (n < 0) list_ = nullptr;
    }
    ~DeviceList() {
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    bool ok() const { return list_ != nullptr; }
    size_t size() const { return count_; }
    libusb_device* operator[](size_t i) const { return list_[i]; }

private:
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

// The process's context and what it knows of each device. Made on the first
// enumeration that reaches the bus; made anew in a child of fork, when sysfs
// shows another bus than the one it was made on (a new mount of /sys, an
// emulated bus), and when libusb's list does not catch up with sysfs.
class Bus {
public:
    // Null when libusb cannot be set up.
    static std::unique_ptr<Bus> Make() {
        // Read before libusb starts watching, so that a device that arrives
        // meanwhile shows as a difference to catch up with.
        const int dir = open(kSysfsDevices, O_PATH | O_DIRECTORY | O_CLOEXEC);
        libusb_context* raw = nullptr;
        if (libusb_init(&raw) != 0) {
            if (dir >= 0) close(dir);
            return nullptr;
        }
        try {
            return std::unique_ptr<Bus>(new Bus(std::make_shared<detail::Context>(raw), dir));
        } catch (...) {
            libusb_exit(raw);
            if (dir >= 0) close(dir);
            return nullptr;
        }
    }
    ~Bus() {
        if (!context_->Owned()) return;  // a child of fork: the parent's to free
        for (auto& [device, known] : known_) libusb_unref_device(known.device);
        if (dir_ >= 0) close(dir_);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool Owned() const { return context_->Owned(); }

    // False when sysfs's directory of the bus is no longer the one this
    // context was made on.
    bool SameBus() const {
        struct stat held, now;
        if (dir_ < 0 || fstat(dir_, &held) != 0 || stat(kSysfsDevices, &now) != 0) return dir_ < 0;
        return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
    }

    // Brings libusb's list in line with sysfs (waiting a little for the
    // hotplug monitor) and the known devices with the list. False when the
    // list did not catch up: the caller makes a new context.
    bool Refresh(std::vector<std::shared_ptr<const Camera>>* cameras) {
        libusb_context* context = context_->get();
        // Hotplug notices wait for an event handler; taking them here keeps
        // their queue (and the departed devices it holds) short.
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(context, &zero, nullptr);

        const std::optional<std::vector<std::string>> sysfs = SysfsDevices();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCatchUpMs);
        for (;;) {
            DeviceList list(context);
            if (!list.ok()) return false;
            std::vector<std::string> names;
            std::map<libusb_device*, Known> next;
            for (size_t i = 0; i < list.size(); ++i) {
                auto found = known_.find(list[i]);
                if (found != known_.end()) {
                    next.emplace(list[i], std::move(found->second));
                    known_.erase(found);
                } else {
                    Known k;
                    k.device = libusb_ref_device(list[i]);
                    uint8_t ports[8];
                    const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
                    if (depth > 0) k.ports.assign(ports, ports + depth);
                    k.name = SysfsName(libusb_get_bus_number(list[i]), k.ports);
                    next.emplace(list[i], std::move(k));
                }
                names.push_back(next[list[i]].name);
            }
            for (auto& [device, known] : known_) libusb_unref_device(known.device);
            known_ = std::move(next);
            std::sort(names.begin(), names.end());
            // A difference that stays (a device libusb cannot take, say)
            // is waited for once, not at every enumeration.
            const bool agrees =
                !sysfs || names == *sysfs || (*sysfs == settledSysfs_ && names == settledList_);
            if (agrees) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                if (fresh_) {
                    settledSysfs_ = *sysfs;
                    settledList_ = names;
                    break;
                }
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fresh_ = false;

        for (auto& [device, known] : known_) {
            if (!known.stringsRead) Learn(known);
            if (known.camera) cameras->push_back(known.camera);
        }
        return true;
    }

private:
    static constexpr int kCatchUpMs = 50;

    Bus(ContextPtr context, int dir) : context_(std::move(context)), dir_(dir) {}

    // The device's descriptors and, for a still-image device, its strings.
    void Learn(Known& known) {
        libusb_device_descriptor descriptor;
        Pipes pipes;
        if (libusb_get_device_descriptor(known.device, &descriptor) != 0 || !detail::FindPipes(known.device, &pipes)) {
            known.stringsRead = true;  // not a camera: nothing more to learn
            return;
        }
        // The strings need the device open; a device this user may not open
        // (yet: udev may grant access a moment after the plug) is listed
        // without them and asked again at the next enumeration.
        detail::DeviceStrings strings;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(known.device, &handle) == 0) {
            known.stringsRead = detail::ReadStrings(handle, descriptor, &strings);
            libusb_close(handle);
        }
        if (!known.stringsRead) strings = {};
        known.camera = std::make_shared<UsbCamera>(
            context_, known.device, pipes,
            detail::Describe(strings, descriptor.idVendor, descriptor.idProduct,
                             libusb_get_bus_number(known.device), known.ports));
    }

    ContextPtr context_;
    int dir_;
    std::map<libusb_device*, Known> known_;
    std::vector<std::string> settledSysfs_, settledList_;
    bool fresh_ = true;  // no enumeration yet: its list is a full scan
};

// Guards the three below and every enumeration, which may wait on a camera
// (its strings): a fork does not wait for it. A child gets a lock of its own
// instead, and leaves the bus as the fork copied it to its parent.
std::mutex* g_lock = new std::mutex;
Bus* g_bus = nullptr;         // the process's
Bus* g_forkParent = nullptr;  // a parent's, left as fork copied it
bool g_tornDown = false;

// The caller holds *g_lock.
void DropBus() {
    if (g_bus != nullptr && g_bus->Owned()) {
        delete g_bus;
    } else if (g_bus != nullptr) {
        g_forkParent = g_bus;
    }
    g_bus = nullptr;
}

// In the child of a fork, single-threaded: the parent's lock may be held by
// a thread that did not come along and the bus half changed by it. Neither
// is touched again (both are left to leak).
void AfterForkInChild() {
    g_lock = new (std::nothrow) std::mutex;
    if (g_lock == nullptr) std::abort();  // no memory for a mutex in a fresh child
    if (g_bus != nullptr) g_forkParent = g_bus;
    g_bus = nullptr;
}

[[maybe_unused]] const int g_forkHandler = pthread_atfork(nullptr, nullptr, AfterForkInChild);

// Frees the context when the process ends.
struct Teardown {
    ~Teardown() {
        std::lock_guard<std::mutex> guard(*g_lock);
        DropBus();
        g_tornDown = true;
    }
} g_teardown;

}  // namespace

bool Enabled() {
    const char* value = std::getenv("OSTREL_USB");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

Timeouts ConfiguredTimeouts() {
    Timeouts timeouts;
    const char* value = std::getenv("OSTREL_USB_TIMEOUT_MS");
    if (value != nullptr && *value != '\0') {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(value, &end, 10);
        if (end != nullptr && *end == '\0' && ms > 0 && ms <= 600000) {
            timeouts.command = timeouts.data = timeouts.response = static_cast<unsigned>(ms);
        }
    }
    return timeouts;
}

void ReleaseBus() {
    std::lock_guard<std::mutex> guard(*g_lock);
    DropBus();
}

std::vector<std::shared_ptr<const Camera>> Enumerate() {
    std::vector<std::shared_ptr<const Camera>> cameras;
    if (!Enabled()) return cameras;

    // A machine without a USB bus in sysfs has nothing to list: spare it the
    // setting up of a libusb context.
    if (access(kSysfsDevices, F_OK) != 0) return cameras;

    std::lock_guard<std::mutex> guard(*g_lock);
    if (g_tornDown) return cameras;
    try {
        if (g_bus != nullptr && !g_bus->Owned()) {
            // Forked: the parent's context has no monitor thread here and its
            // locks may be in any state; it is left as it is.
            g_forkParent = g_bus;
            g_bus = nullptr;
        }
        // A context that no longer matches the bus, or whose list does not
        // catch up with sysfs, is replaced by one that scans it anew. The old
        // one goes first: libusb stops its monitor with its last context, and
        // the next one then watches the bus as it is now.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (g_bus != nullptr && (attempt != 0 || !g_bus->SameBus())) {
                delete g_bus;
                g_bus = nullptr;
            }
            if (g_bus == nullptr) g_bus = Bus::Make().release();
            if (g_bus == nullptr) return cameras;
            cameras.clear();
            if (g_bus->Refresh(&cameras)) break;
        }
    } catch (...) {
        cameras.clear();  // out of memory: no USB devices this time
    }
    std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) {
        const CameraInfo &x = a->info(), &y = b->info();
        return x.bus != y.bus ? x.bus < y.bus : x.portNumbers < y.portNumbers;
    });
    return cameras;
}

}  // namespace ostrel::usb
