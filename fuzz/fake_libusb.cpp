// The fake libusb of the USB fuzz targets (fake_libusb.h says what the
// stream holds). Single-threaded, as the targets are.
#include "fake_libusb.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fake = ostrel::fuzz::fakeusb;

struct libusb_context {
    int unused = 0;
};

struct Endpoint {
    uint8_t address = 0, attributes = 0;
    uint16_t packet = 0;
};
struct Setting {
    uint8_t cls = 0, sub = 0, protocol = 0;
    std::vector<Endpoint> endpoints;
};
struct Interface {
    std::vector<Setting> settings;
};

struct libusb_device {
    int references = 1;
    unsigned run = 0;  // the run that plugged it
    libusb_device_descriptor descriptor{};
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    bool noActive = false, noConfig = false;
    std::vector<Interface> interfaces;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
};

namespace {

struct State {
    const uint8_t* data = nullptr;
    size_t size = 0, at = 0;
    fake::Bus mode = fake::Bus::Source;
    uint16_t packet = 512;
    // What the layer holds.
    unsigned run = 0;
    std::vector<libusb_device*> plugged;  // this run's devices, one reference of the fake's each
    std::vector<libusb_device*> alive;  // every device not yet freed
    long handles = 0, transfers = 0, configs = 0;
    std::deque<libusb_transfer*> queued;
    std::vector<libusb_transfer*> cancelled;
    // The last command container sent: its code and transaction id.
    uint8_t command[6] = {};
};
// Never destroyed: the layer may release what it holds from its own static
// destructors, after this file's would have run.
State& state = *new State;

uint8_t U8() { return state.at < state.size ? state.data[state.at++] : 0; }
uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
bool Exhausted() { return state.at >= state.size; }
// One byte that means success below 0xF0, else one of a few errors.
int Outcome() {
    const uint8_t b = U8();
    if (b < 0xF0) return 0;
    constexpr int kErrors[] = {LIBUSB_ERROR_IO, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NO_DEVICE,
                               LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_PIPE, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_OTHER};
    return kErrors[b & 7];
}
// The outcome of a call that sets up rather than moves data: with one fixed
// camera they all succeed, so that the stream is its transfers alone.
int Setup() { return state.mode == fake::Bus::OneCamera ? 0 : Outcome(); }
// Copies n bytes from the stream, zeros once it is used up.
void Fill(uint8_t* to, size_t n) {
    const size_t have = std::min(n, state.size - state.at);
    if (have != 0) std::memcpy(to, state.data + state.at, have);
    std::memset(to + have, 0, n - have);
    state.at += have;
}

libusb_transfer_status Status(uint8_t bits) {
    switch (bits & 7) {
        case 1: return LIBUSB_TRANSFER_TIMED_OUT;
        case 2: return LIBUSB_TRANSFER_STALL;
        case 3: return LIBUSB_TRANSFER_NO_DEVICE;
        case 4: return LIBUSB_TRANSFER_OVERFLOW;
        case 5: case 6: return LIBUSB_TRANSFER_ERROR;
        default: return LIBUSB_TRANSFER_COMPLETED;
    }
}

int ErrorOf(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return 0;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        default: return LIBUSB_ERROR_IO;
    }
}

// One transfer on a bulk pipe: its status and how many bytes moved.
libusb_transfer_status Move(unsigned char endpoint, uint8_t* buffer, int length, int* actual) {
    *actual = 0;
    const size_t room = length > 0 ? static_cast<size_t>(length) : 0;
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        const libusb_transfer_status status = Status(U8());
        if (status != LIBUSB_TRANSFER_COMPLETED) return status;
        if (room >= 12 && buffer[4] == 1 && buffer[5] == 0) std::memcpy(state.command, buffer + 6, 6);
        *actual = length;
        return status;
    }
    if (Exhausted()) return LIBUSB_TRANSFER_TIMED_OUT;
    const uint8_t kind = U8();
    size_t n = 0;
    switch ((kind >> 4) & 3) {
        case 0: n = U16(); break;
        case 1: n = room; break;
        case 2: n = 12 + 4 * (U8() % 6); break;
        default: n = 0; break;
    }
    n = std::min(n, room);
    Fill(buffer, n);
    if ((kind & 8) != 0 && n >= 12) std::memcpy(buffer + 8, state.command + 2, 4);
    if ((kind & 0x40) != 0 && n >= 12) std::memcpy(buffer + 6, state.command, 2);
    *actual = static_cast<int>(n);
    return Status(kind);
}

void Complete(libusb_transfer* t, libusb_transfer_status status) {
    t->status = status;
    if (t->callback != nullptr) t->callback(t);
}

// Runs the oldest queued transfer to its end.
void RunOne() {
    if (state.queued.empty()) return;
    libusb_transfer* t = state.queued.front();
    state.queued.pop_front();
    const auto was = std::find(state.cancelled.begin(), state.cancelled.end(), t);
    if (was != state.cancelled.end()) {
        state.cancelled.erase(was);
        if ((U8() & 1) == 0) {
            t->actual_length = 0;
            return Complete(t, LIBUSB_TRANSFER_CANCELLED);
        }
    }
    int actual = 0;
    const libusb_transfer_status status = Move(t->endpoint, t->buffer, t->length, &actual);
    t->actual_length = actual;
    Complete(t, status);
}

libusb_device* NewDevice() {
    auto* d = new libusb_device;
    d->run = state.run;
    state.alive.push_back(d);
    state.plugged.push_back(d);
    return d;
}

void OneCamera(libusb_device* d) {
    d->descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
    d->descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    d->descriptor.idVendor = 0xF0CA;
    d->descriptor.idProduct = 0x0272;
    d->descriptor.iManufacturer = 1;
    d->descriptor.iProduct = 2;
    d->descriptor.iSerialNumber = 3;
    d->descriptor.bNumConfigurations = 1;
    d->bus = 1;
    d->ports = {1};
    Setting s;
    s.cls = 6, s.sub = 1, s.protocol = 1;
    s.endpoints = {{0x81, LIBUSB_TRANSFER_TYPE_BULK, state.packet},
                   {0x02, LIBUSB_TRANSFER_TYPE_BULK, state.packet},
                   {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8}};
    d->interfaces = {Interface{{s}}};
}

void DeviceFromStream(libusb_device* d) {
    d->descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
    d->descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    d->descriptor.idVendor = U16();
    d->descriptor.idProduct = U16();
    d->descriptor.iManufacturer = U8();
    d->descriptor.iProduct = U8();
    d->descriptor.iSerialNumber = U8();
    d->descriptor.bNumConfigurations = 1;
    d->bus = U8();
    d->ports.resize(U8() % 9);
    for (uint8_t& p : d->ports) p = U8();
    const uint8_t flags = U8();
    d->noActive = (flags & 1) != 0;
    d->noConfig = (flags & 2) != 0;
    d->interfaces.resize(U8() % 4);
    for (Interface& i : d->interfaces) {
        i.settings.resize(U8() % 3);
        for (Setting& s : i.settings) {
            if (U8() == 0) {
                s.cls = 6, s.sub = 1, s.protocol = 1;
            } else {
                s.cls = U8(), s.sub = U8(), s.protocol = U8();
            }
            s.endpoints.resize(U8() % 5);
            for (Endpoint& e : s.endpoints) {
                e.address = U8();
                e.attributes = U8();
                e.packet = U16();
            }
        }
    }
}

libusb_config_descriptor* Config(const libusb_device* d) {
    auto* c = new libusb_config_descriptor{};
    ++state.configs;
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bConfigurationValue = 1;
    c->bNumInterfaces = static_cast<uint8_t>(d->interfaces.size());
    auto* interfaces = new libusb_interface[d->interfaces.size()]{};
    for (size_t i = 0; i < d->interfaces.size(); ++i) {
        const Interface& from = d->interfaces[i];
        auto* settings = new libusb_interface_descriptor[from.settings.size()]{};
        for (size_t a = 0; a < from.settings.size(); ++a) {
            const Setting& s = from.settings[a];
            libusb_interface_descriptor& to = settings[a];
            to.bLength = LIBUSB_DT_INTERFACE_SIZE;
            to.bDescriptorType = LIBUSB_DT_INTERFACE;
            to.bInterfaceNumber = static_cast<uint8_t>(i);
            to.bAlternateSetting = static_cast<uint8_t>(a);
            to.bNumEndpoints = static_cast<uint8_t>(s.endpoints.size());
            to.bInterfaceClass = s.cls;
            to.bInterfaceSubClass = s.sub;
            to.bInterfaceProtocol = s.protocol;
            auto* endpoints = new libusb_endpoint_descriptor[s.endpoints.size()]{};
            for (size_t e = 0; e < s.endpoints.size(); ++e) {
                endpoints[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                endpoints[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                endpoints[e].bEndpointAddress = s.endpoints[e].address;
                endpoints[e].bmAttributes = s.endpoints[e].attributes;
                endpoints[e].wMaxPacketSize = s.endpoints[e].packet;
            }
            to.endpoint = endpoints;
        }
        interfaces[i].altsetting = settings;
        interfaces[i].num_altsetting = static_cast<int>(from.settings.size());
    }
    c->interface = interfaces;
    return c;
}

}  // namespace

namespace ostrel::fuzz::fakeusb {

void Begin(const uint8_t* data, size_t size, Bus bus, uint16_t packetSize) {
    state.data = data;
    state.size = size;
    state.at = 0;
    state.mode = bus;
    state.packet = packetSize;
    std::memset(state.command, 0, sizeof state.command);
    ++state.run;
    // The bus is plugged before anything looks at it (sysfs shows it too).
    if (bus == Bus::OneCamera) {
        OneCamera(NewDevice());
    } else {
        for (uint8_t n = U8() % 5; n > 0; --n) DeviceFromStream(NewDevice());
    }
}

void End() {
    // The run's devices are unplugged: the layer may keep references to them
    // until its next look at the bus, not longer.
    for (libusb_device* d : state.plugged) libusb_unref_device(d);
    state.plugged.clear();
    const long earlier = std::count_if(state.alive.begin(), state.alive.end(),
                                       [](const libusb_device* d) { return d->run + 1 < state.run; });
    if (!state.queued.empty() || earlier != 0 || state.handles != 0 || state.transfers != 0 || state.configs != 0) {
        std::fprintf(stderr, "fake libusb: left alive: %zu queued transfers, %ld devices of earlier runs, "
                             "%ld handles, %ld transfers, %ld configuration descriptors\n",
                     state.queued.size(), earlier, state.handles, state.transfers, state.configs);
        std::abort();
    }
    state.data = nullptr;
    state.size = state.at = 0;
}

size_t Left() { return state.size - state.at; }

}  // namespace ostrel::fuzz::fakeusb

// The machine the targets run on may have no USB bus in sysfs, which the
// source looks at beside libusb: there, the fake's bus is what sysfs shows
// (a device per entry, named as the kernel names it), every other path is
// the system's.
namespace {

constexpr const char* kSysfsDevices = "/sys/bus/usb/devices";

struct SysfsListing {
    std::vector<std::string> names;
    size_t next = 0;
    dirent entry{};
};
std::vector<SysfsListing*>& listings = *new std::vector<SysfsListing*>;

template <class Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string SysfsName(const libusb_device* d) {
    if (d->ports.empty()) return "usb" + std::to_string(d->bus);
    std::string name = std::to_string(d->bus) + "-";
    for (size_t i = 0; i < d->ports.size(); ++i) name += (i == 0 ? "" : ".") + std::to_string(d->ports[i]);
    return name;
}

SysfsListing* Listing(DIR* dir) {
    const auto found = std::find(listings.begin(), listings.end(), reinterpret_cast<SysfsListing*>(dir));
    return found == listings.end() ? nullptr : *found;
}

}  // namespace

extern "C" int access(const char* path, int mode) {
    if (std::strcmp(path, kSysfsDevices) == 0) return 0;
    return static_cast<int>(syscall(SYS_faccessat, AT_FDCWD, path, mode, 0));
}

extern "C" DIR* opendir(const char* path) {
    if (std::strcmp(path, kSysfsDevices) == 0) {
        auto* listing = new SysfsListing;
        for (const libusb_device* d : state.plugged) listing->names.push_back(SysfsName(d));
        listings.push_back(listing);
        return reinterpret_cast<DIR*>(listing);
    }
    static const auto system = Next<DIR* (*)(const char*)>("opendir");
    return system(path);
}

extern "C" dirent* readdir(DIR* dir) {
    if (SysfsListing* listing = Listing(dir)) {
        if (listing->next == listing->names.size()) return nullptr;
        const std::string& name = listing->names[listing->next++];
        std::snprintf(listing->entry.d_name, sizeof listing->entry.d_name, "%s", name.c_str());
        listing->entry.d_type = DT_LNK;
        return &listing->entry;
    }
    static const auto system = Next<dirent* (*)(DIR*)>("readdir");
    return system(dir);
}

extern "C" int closedir(DIR* dir) {
    if (SysfsListing* listing = Listing(dir)) {
        listings.erase(std::find(listings.begin(), listings.end(), listing));
        delete listing;
        return 0;
    }
    static const auto system = Next<int (*)(DIR*)>("closedir");
    return system(dir);
}

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context) {
    libusb_context* made = new (std::nothrow) libusb_context;
    if (made == nullptr) return LIBUSB_ERROR_NO_MEM;
    if (context != nullptr) {
        *context = made;
    } else {
        delete made;
    }
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) { delete context; }

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) { return 0; }

int LIBUSB_CALL libusb_has_capability(uint32_t) { return 0; }

const char* LIBUSB_CALL libusb_error_name(int) { return "LIBUSB_ERROR"; }
const char* LIBUSB_CALL libusb_strerror(int) { return "libusb error"; }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    auto** out = new libusb_device*[state.plugged.size() + 1];
    for (size_t i = 0; i < state.plugged.size(); ++i) out[i] = libusb_ref_device(state.plugged[i]);
    out[state.plugged.size()] = nullptr;
    *list = out;
    return static_cast<ssize_t>(state.plugged.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* d) {
    ++d->references;
    return d;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* d) {
    if (d == nullptr) return;
    if (--d->references == 0) {
        state.alive.erase(std::find(state.alive.begin(), state.alive.end(), d));
        delete d;
    }
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref) {
    if (list == nullptr) return;
    if (unref != 0)
        for (libusb_device** d = list; *d != nullptr; ++d) libusb_unref_device(*d);
    delete[] list;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* d, libusb_device_descriptor* descriptor) {
    *descriptor = d->descriptor;
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* d, libusb_config_descriptor** config) {
    if (d->noActive) return LIBUSB_ERROR_NOT_FOUND;
    *config = Config(d);
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* d, uint8_t index, libusb_config_descriptor** config) {
    if (d->noConfig || index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = Config(d);
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    if (config == nullptr) return;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) delete[] interface.altsetting[a].endpoint;
        delete[] interface.altsetting;
    }
    delete[] config->interface;
    delete config;
    --state.configs;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* d) { return d->bus; }

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* d) { return d->ports.empty() ? 0 : d->ports.back(); }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* d) {
    return static_cast<uint8_t>(d->ports.empty() ? 1 : d->ports.back() + 1);
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* d, uint8_t* ports, int length) {
    if (length < 0 || d->ports.size() > static_cast<size_t>(length)) return LIBUSB_ERROR_OVERFLOW;
    std::copy(d->ports.begin(), d->ports.end(), ports);
    return static_cast<int>(d->ports.size());
}

int LIBUSB_CALL libusb_open(libusb_device* d, libusb_device_handle** handle) {
    const int r = Setup();
    if (r != 0) return r;
    *handle = new libusb_device_handle{libusb_ref_device(d)};
    ++state.handles;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    libusb_unref_device(handle->device);
    delete handle;
    --state.handles;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) { return handle->device; }

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) { return Setup(); }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) { return Setup(); }
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle*, int, int) { return Setup(); }
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return Setup(); }
int LIBUSB_CALL libusb_reset_device(libusb_device_handle*) { return Setup(); }

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle*, uint8_t index, unsigned char* data,
                                                   int length) {
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (state.mode == fake::Bus::OneCamera) {
        const char* text = index == 1 ? "Ostrel" : index == 2 ? "Fuzzed Camera" : "FUZZ000000000001";
        const size_t n = std::min(std::strlen(text), static_cast<size_t>(length) - 1);
        std::memcpy(data, text, n);
        data[n] = 0;
        return static_cast<int>(n);
    }
    const int r = Outcome();
    if (r != 0) return r;
    const size_t n = std::min<size_t>(U8(), static_cast<size_t>(length) - 1);
    Fill(data, n);
    data[n] = 0;
    return static_cast<int>(n);
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t requestType, uint8_t request, uint16_t value,
                                        uint16_t, unsigned char* data, uint16_t length, unsigned int) {
    if (state.mode == fake::Bus::OneCamera && requestType == LIBUSB_ENDPOINT_IN &&
        request == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_STRING) {
        // The fixed camera's strings, as string descriptors.
        const uint8_t index = value & 0xFF;
        std::vector<uint8_t> d = {4, LIBUSB_DT_STRING, 0x09, 0x04};
        if (index != 0) {
            const std::string text = index == 1 ? "Ostrel" : index == 2 ? "Fuzzed Camera" : "FUZZ000000000001";
            d = {static_cast<uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
            for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
        }
        const size_t n = std::min<size_t>(d.size(), length);
        std::memcpy(data, d.data(), n);
        return static_cast<int>(n);
    }
    const int r = Outcome();
    if (r != 0) return r;
    if ((requestType & LIBUSB_ENDPOINT_IN) == 0) return length;
    const size_t n = std::min<size_t>(U8(), length);
    if (n != 0) Fill(data, n);
    return static_cast<int>(n);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int) {
    int actual = 0;
    const libusb_transfer_status status = Move(endpoint, data, length, &actual);
    if (transferred != nullptr) *transferred = actual;
    return ErrorOf(status);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout) {
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int packets) {
    if (packets < 0) return nullptr;
    void* raw = std::calloc(1, sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * size_t(packets));
    if (raw != nullptr) ++state.transfers;
    return static_cast<libusb_transfer*>(raw);
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* t) {
    if (t == nullptr) return;
    if (std::find(state.queued.begin(), state.queued.end(), t) != state.queued.end()) {
        std::fprintf(stderr, "fake libusb: a queued transfer was freed\n");
        std::abort();
    }
    std::free(t);
    --state.transfers;
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t) {
    if (std::find(state.queued.begin(), state.queued.end(), t) != state.queued.end()) return LIBUSB_ERROR_BUSY;
    state.queued.push_back(t);
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* t) {
    if (std::find(state.queued.begin(), state.queued.end(), t) == state.queued.end()) return LIBUSB_ERROR_NOT_FOUND;
    if (std::find(state.cancelled.begin(), state.cancelled.end(), t) == state.cancelled.end())
        state.cancelled.push_back(t);
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval*, int* completed) {
    if (completed == nullptr || *completed == 0) RunOne();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed) {
    return libusb_handle_events_timeout_completed(context, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* context) {
    return libusb_handle_events_timeout_completed(context, nullptr, nullptr);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int,
                                                 libusb_hotplug_callback_fn, void*,
                                                 libusb_hotplug_callback_handle* handle) {
    if (handle != nullptr) *handle = 0;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}

}  // extern "C"
