// A libusb of our own for the fuzz targets over the USB layer: the functions
// that platform/usb calls, answered from the fuzz input. The bus, the
// devices' descriptors and strings, and every byte a read brings come from
// one stream of input bytes, consumed in the order the layer calls; once it
// runs out, reads time out and everything else succeeds. sysfs's list of USB
// devices (/sys/bus/usb/devices, through access, opendir and readdir) shows
// the fake's bus, as the kernel would. The bus of a run is unplugged at its
// End: the layer may hold its devices until it next looks at the bus.
//
// Stream, per call (a byte below 0xF0 means success where only one is read):
//   the bus, first (Source mode): u8 count (mod 5); per device
//     u16 vendor, u16 product, u8 iManufacturer, u8 iProduct, u8 iSerial,
//     u8 bus, u8 depth (mod 9) + that many port bytes, u8 configuration
//     flags (bit 0: no active configuration, bit 1: none at index 0 either),
//     u8 interfaces (mod 4); per interface u8 alternate settings (mod 3);
//     per setting u8 kind (0: still-image class, else u8 class, subclass,
//     protocol follow), u8 endpoints (mod 5); per endpoint u8 address,
//     u8 attributes, u16 wMaxPacketSize.
//   libusb_open, claim, release, set alternate setting, clear halt: u8.
//   libusb_get_string_descriptor_ascii: u8 status, u8 length, the bytes
//     (any value, NUL and control characters included).
//   libusb_control_transfer: u8 status, u8 length, the bytes (device-to-host).
//   bulk-out transfer: u8 status (low 3 bits: 0/7 done, 1 timeout, 2 stall,
//     3 no device, 4 overflow, 5 I/O error, 6 no memory).
//   bulk-in transfer (synchronous or queued): u8 kind, status in the low 3
//     bits as above; bits 4-5 how many bytes come: 0 a u16 count, 1 all that
//     was asked, 2 a 12 to 32-byte container, 3 none (a zero-length packet);
//     bit 3: the container's transaction id is set to the last command's,
//     bit 6 its code too (so that answers can match). The bytes follow,
//     zeros once the input is used up. A queued transfer that is cancelled reads
//     one more byte: odd, it completed before the cancel reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::fuzz::fakeusb {

enum class Bus {
    Source,     // the device list from the stream
    OneCamera,  // one still-image camera; its bulk packet size is the argument
};

// Starts a run over `data` (which must outlive it).
void Begin(const uint8_t* data, size_t size, Bus bus, uint16_t packetSize = 512);

// Ends the run: aborts if a handle, transfer or configuration descriptor the
// layer got during it is still alive, or a device of an earlier run.
void End();

// Bytes of the stream not yet consumed.
size_t Left();

}  // namespace ostrel::fuzz::fakeusb
