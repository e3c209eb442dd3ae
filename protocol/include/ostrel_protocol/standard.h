// The standard PTP codes beside the camera's vendor operations: the
// operations, events and response codes that the virtual camera answers and
// raises and that the stand-in's event path maps. Operations and events are
// the public header's (ostrel/ptp.h), so each code is written once.
#pragma once

#include <ostrel/ptp.h>

#include <cstdint>

namespace ostrel::protocol::standard {

inline constexpr uint16_t kGetDeviceInfo = OSL_PTP_OP_GET_DEVICE_INFO;
inline constexpr uint16_t kGetStorageIds = OSL_PTP_OP_GET_STORAGE_IDS;
inline constexpr uint16_t kGetStorageInfo = OSL_PTP_OP_GET_STORAGE_INFO;
inline constexpr uint16_t kGetObjectHandles = OSL_PTP_OP_GET_OBJECT_HANDLES;
inline constexpr uint16_t kGetObjectInfo = OSL_PTP_OP_GET_OBJECT_INFO;
inline constexpr uint16_t kGetObject = OSL_PTP_OP_GET_OBJECT;
inline constexpr uint16_t kGetThumb = OSL_PTP_OP_GET_THUMB;
inline constexpr uint16_t kInitiateCapture = OSL_PTP_OP_INITIATE_CAPTURE;
inline constexpr uint16_t kGetDevicePropDesc = OSL_PTP_OP_GET_DEVICE_PROP_DESC;
inline constexpr uint16_t kGetDevicePropValue = OSL_PTP_OP_GET_DEVICE_PROP_VALUE;
inline constexpr uint16_t kSetDevicePropValue = OSL_PTP_OP_SET_DEVICE_PROP_VALUE;
inline constexpr uint16_t kGetPartialObject = OSL_PTP_OP_GET_PARTIAL_OBJECT;

inline constexpr uint16_t kObjectAdded = OSL_PTP_EVENT_OBJECT_ADDED;
inline constexpr uint16_t kObjectRemoved = OSL_PTP_EVENT_OBJECT_REMOVED;
inline constexpr uint16_t kStoreAdded = OSL_PTP_EVENT_STORE_ADDED;
inline constexpr uint16_t kStoreRemoved = OSL_PTP_EVENT_STORE_REMOVED;
inline constexpr uint16_t kDevicePropChanged = OSL_PTP_EVENT_DEVICE_PROP_CHANGED;
inline constexpr uint16_t kDeviceInfoChanged = OSL_PTP_EVENT_DEVICE_INFO_CHANGED;
inline constexpr uint16_t kStoreFull = OSL_PTP_EVENT_STORE_FULL;
inline constexpr uint16_t kStorageInfoChanged = OSL_PTP_EVENT_STORAGE_INFO_CHANGED;
inline constexpr uint16_t kCaptureComplete = OSL_PTP_EVENT_CAPTURE_COMPLETE;

// Response codes of the standard operations (beside protocol::response's).
inline constexpr uint16_t kInvalidStorageId = 0x2008;
inline constexpr uint16_t kDevicePropNotSupported = 0x200A;
inline constexpr uint16_t kStoreFullResponse = 0x200C;
inline constexpr uint16_t kAccessDenied = 0x200F;
inline constexpr uint16_t kNoThumbnailPresent = 0x2010;
inline constexpr uint16_t kFormatUnsupported = 0x2014;  // Specification_By_Format_Unsupported
inline constexpr uint16_t kInvalidParentObject = 0x201A;
inline constexpr uint16_t kInvalidDevicePropValue = 0x201C;

}  // namespace ostrel::protocol::standard
