/*
 * ostrel: the camera listing, public C ABI of the library ostrel_devices
 * (libostrel_devices.so.0 on Linux, ostrel_devices.dll on Windows).
 *
 * Lists the cameras that osl_CamOpen() can open, each with a device key that
 * selects exactly it, and tells whether a key is open in some program. The
 * library walks the devices and judges them as open does; it is separate
 * from the nine kit libraries and needs none of them.
 *
 * The header compiles as C (C11) and as C++.
 */
#ifndef OSTREL_DEVICES_H
#define OSTREL_DEVICES_H

/**
 * @file devices.h
 * @brief Listing cameras (ostrel_list_cameras()) and probing a key
 * (ostrel_key_held()): the library `ostrel_devices`.
 */

#include <ostrel/ostrel.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Bytes of each text of #OstrelCameraInfo, its NUL included. */
#define OSTREL_CAMERA_TEXT_SIZE 256u

#pragma pack(push, 1)

/**
 * One camera as ostrel_list_cameras() found it. Every text is NUL-terminated
 * and made safe to print: each character below 0x20, 0x7F and every
 * character beyond ASCII is replaced by '?', and a text longer than 255
 * characters is cut there.
 */
typedef struct OstrelCameraInfo {
    /** A device key that selects exactly this camera: its serial (the part of
     * its PnP id after the vendor and product part) when that has at least
     * #OSL_MIN_DEVICE_KEY_LENGTH characters and occurs in no other camera's
     * PnP id, otherwise its vendor and product part (`VID_xxxx&PID_xxxx`,
     * with what follows up to the next `\`) on the same terms; upper case,
     * printable ASCII, never a `\` (a key names the mutex that marks it open,
     * and a name with a `\` is not created). Empty when no such key exists
     * (two cameras of one model without usable serials, a serial that another
     * camera's PnP id contains, characters beyond ASCII): open such a camera
     * with a key of your own, knowing what it selects. */
    char key[OSTREL_CAMERA_TEXT_SIZE];
    char pnpId[OSTREL_CAMERA_TEXT_SIZE];       /**< WIA_DIP_PNP_ID as the device reports it */
    char name[OSTREL_CAMERA_TEXT_SIZE];        /**< WIA_DIP_DEV_NAME */
    char deviceId[OSTREL_CAMERA_TEXT_SIZE];    /**< WIA_DIP_DEV_ID */
    char description[OSTREL_CAMERA_TEXT_SIZE]; /**< WIA_DIP_DEV_DESC */
    /** Position among all WIA devices in WIA's order, from 1 (the number
     * `ostrel devices` shows). */
    uint32_t index;
    /** 1 when a program has the key open (ostrel_key_held() answered 1),
     * else 0. osl_CamOpen() of a held key returns #OSL_E_INVALIDARG. */
    uint32_t held;
} OstrelCameraInfo;

#pragma pack(pop)

/**
 * Lists the cameras that osl_CamOpen() can open: the WIA devices that pass
 * every test of discovery but the key's (digital camera, vendor marker,
 * product digits, PnP id length), in WIA's order.
 *
 * COM and the WIA device manager are set up and torn down inside the call, on
 * the calling thread, which must not be in the multi-threaded apartment (as
 * for osl_CamOpen()). Opens no camera.
 *
 * @param cameras  room for @p capacity records; the first min(found,
 *                 capacity) are filled, the rest are not touched. May be null
 *                 when @p capacity is 0.
 * @param capacity records in @p cameras.
 * @param count    receives the number of cameras found, which may exceed
 *                 @p capacity: ask again with more room.
 * @retval OSL_S_OK the list was made.
 * @retval OSL_E_POINTER @p count is null, or @p cameras is null and
 *         @p capacity is not 0; nothing is written.
 * @return otherwise the negative code of the COM or device-manager step that
 *         failed (CoInitialize, CoCreateInstance, EnumDeviceInfo, Reset);
 *         @p count is then 0 and no record is written.
 */
OSL_API OSL_RESULT OSL_CALL ostrel_list_cameras(OstrelCameraInfo* cameras, uint32_t capacity, uint32_t* count);

/**
 * Whether a program has @p key open: whether a mutex of that name exists
 * (osl_CamOpen() holds one while the key is open). Probes without creating
 * the mutex, so a concurrent open is not refused because of the probe.
 *
 * @retval 1 the key is held (also when the mutex exists but this process may
 *         not open it).
 * @retval 0 the key is not held.
 * @retval OSL_E_INVALIDARG @p key is null.
 * @return another negative code: the probe failed (HRESULT of the system
 *         error, e.g. for a name that is not a valid mutex name).
 */
OSL_API OSL_RESULT OSL_CALL ostrel_key_held(const char* key);

#ifdef __cplusplus
}
#endif

/** @cond OSTREL_INTERNAL */
OSL_STATIC_ASSERT(sizeof(OstrelCameraInfo) == 5 * 256 + 8, "OstrelCameraInfo size");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, key) == 0, "OstrelCameraInfo.key");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, pnpId) == 256, "OstrelCameraInfo.pnpId");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, name) == 512, "OstrelCameraInfo.name");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, deviceId) == 768, "OstrelCameraInfo.deviceId");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, description) == 1024, "OstrelCameraInfo.description");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, index) == 1280, "OstrelCameraInfo.index");
OSL_STATIC_ASSERT(offsetof(OstrelCameraInfo, held) == 1284, "OstrelCameraInfo.held");
/** @endcond */

#endif /* OSTREL_DEVICES_H */
