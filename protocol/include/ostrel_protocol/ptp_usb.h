// PTP carried over USB bulk pipes (the still-image class): the container
// that frames every phase, the session operations and the class requests
// on the control pipe. The USB transport and the emulated camera of its
// tests both build on these.
#pragma once

#include <cstdint>

namespace ostrel::protocol::usb {

// Every container starts with length (u32, header included), type (u16),
// code (u16) and transaction id (u32); command and response containers then
// carry up to five u32 parameters.
inline constexpr uint32_t kContainerHeaderSize = 12;
inline constexpr uint32_t kMaxContainerParams = 5;
inline constexpr uint32_t kMaxParamContainerSize = kContainerHeaderSize + 4 * kMaxContainerParams;  // 32

inline constexpr uint32_t kContainerLength = 0;
inline constexpr uint32_t kContainerType = 4;
inline constexpr uint32_t kContainerCode = 6;
inline constexpr uint32_t kContainerTransaction = 8;
inline constexpr uint32_t kContainerParams = 12;

enum ContainerType : uint16_t {
    kCommandBlock = 1,
    kDataBlock = 2,
    kResponseBlock = 3,
    kEventBlock = 4,
};

// Standard operations the transport runs itself.
inline constexpr uint16_t kOpenSession = 0x1002;
inline constexpr uint16_t kCloseSession = 0x1003;
// Response to OpenSession when a session is open already.
inline constexpr uint16_t kSessionAlreadyOpen = 0x201E;
// Device status while the camera recovers from a cancelled transaction.
inline constexpr uint16_t kTransactionCancelled = 0x201F;

// Class requests to the interface (bmRequestType 0x21 out, 0xA1 in).
inline constexpr uint8_t kClassOut = 0x21;
inline constexpr uint8_t kClassIn = 0xA1;
inline constexpr uint8_t kCancelRequest = 0x64;
inline constexpr uint8_t kDeviceResetRequest = 0x66;
inline constexpr uint8_t kGetDeviceStatus = 0x67;

}  // namespace ostrel::protocol::usb
