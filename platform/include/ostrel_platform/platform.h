// The one seam between the kit and Windows. Kit code includes this header and
// calls the Windows API by its Windows names: on Windows they come from the
// SDK, elsewhere from the stand-in library that replaces the system DLLs.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>
#include <wia.h>  // also brings wiadef.h: WIA_DIP_*, WIA_DEVINFO_ENUM_LOCAL
#include <sti.h>   // StiDeviceTypeDigitalCamera, GET_STIDEVICE_TYPE

// Device information properties that the mingw-w64 headers lack, with the
// Windows SDK's values.
#ifndef WIA_DIP_PNP_ID
#define WIA_DIP_PNP_ID 16
#endif
#else
#include <ostrel_standin/win32.h>
#endif

#include <ostrel_platform/ptp.h>

// A digital camera's WIA_DIP_DEV_TYPE: the STI camera type above, subtype 0.
static_assert(ostrel::protocol::kCameraDeviceType == static_cast<uint32_t>(StiDeviceTypeDigitalCamera) << 16,
              "camera device type");
