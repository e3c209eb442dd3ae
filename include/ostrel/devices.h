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
 * @brief Listing cameras (ostrel_list_cameras()), probing a key
 * (ostrel_key_held()) and reporting discovery's walk over every device
 * (ostrel_walk_devices()): the library `ostrel_devices`.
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
    /** 1 when a key that selects this camera is open in some program, else
     * 0: not only @ref key but every key that selects it is probed (every
     * part of its PnP id, upper-cased, of #OSL_MIN_DEVICE_KEY_LENGTH
     * characters or more, without a `\`, that no camera listed before it
     * contains), as ostrel_key_held() probes one. osl_CamOpen() of the held
     * key returns #OSL_E_INVALIDARG; of another key the camera is then busy
     * (open finds it but cannot take it: #OSL_S_NO_CAMERA). Also set for a
     * camera without a @ref key. */
    uint32_t held;
} OstrelCameraInfo;

/** Bytes of each text of #OstrelDeviceReport, its NUL included. */
#define OSTREL_DEVICE_TEXT_SIZE 1024u

/** @name How discovery judged a device for a key (OstrelDeviceReport::verdict)
 * @{ */
#define OSTREL_VERDICT_SELECTED           0u  /**< every test passes: open takes this device */
#define OSTREL_VERDICT_KEY_TOO_SHORT      1u  /**< the key is too short: open examines no device */
#define OSTREL_VERDICT_NO_NAME            2u  /**< the device name is not a text */
#define OSTREL_VERDICT_NOT_CAMERA         3u  /**< not a digital camera */
#define OSTREL_VERDICT_NO_PNP_ID          4u  /**< the PnP identifier is not a text */
#define OSTREL_VERDICT_ID_TOO_LONG        5u  /**< the PnP identifier is too long */
#define OSTREL_VERDICT_NO_VENDOR_MARKER   6u  /**< the PnP identifier lacks the vendor marker */
#define OSTREL_VERDICT_NO_PRODUCT_MARKER  7u  /**< ... lacks `PID_` */
#define OSTREL_VERDICT_PRODUCT_NOT_2      8u  /**< a product that is not supported (last digit) */
#define OSTREL_VERDICT_PRODUCT_25_OR_26   9u  /**< a product that is not supported */
#define OSTREL_VERDICT_PRODUCT_40_OR_41   10u /**< a product that is not supported */
#define OSTREL_VERDICT_KEY_ABSENT         11u /**< a supported camera, but the key does not occur in its PnP id */
#define OSTREL_VERDICT_SUPPORTED          12u /**< no key given: a supported camera */
#define OSTREL_VERDICT_NOT_EXAMINED       13u /**< after the device open takes: open looks at no more */
/** @} */

/** @name OstrelDeviceReport::flags
 * @{ */
#define OSTREL_DEVICE_HAS_STORE 0x1u /**< the device has a property store */
#define OSTREL_DEVICE_READABLE  0x2u /**< its properties were read (#OstrelDeviceReport::readResult succeeded) */
#define OSTREL_DEVICE_NAME_TEXT 0x4u /**< its name is a text (a device without one has an empty name) */
#define OSTREL_DEVICE_CONNECT_TRIED 0x8u /**< the selected device, connected to as open connects */
/** @} */

/** @name What connecting to the selected device did (OstrelDeviceReport::connectStep)
 * @{ */
#define OSTREL_CONNECT_OK            0u /**< it connects (the connection was closed again at once) */
#define OSTREL_CONNECT_READ_ID       1u /**< reading its identifier failed (connectResult) */
#define OSTREL_CONNECT_NO_ID         2u /**< its identifier is not a text */
#define OSTREL_CONNECT_CREATE_DEVICE 3u /**< creating the device failed (connectResult) */
#define OSTREL_CONNECT_QUERY_EXTRAS  4u /**< the device has no command interface (connectResult) */
/** @} */

/**
 * One device of the image acquisition service as open's discovery judged it
 * for a key: what ostrel_walk_devices() writes. The texts are UTF-8 as the
 * device reports them (not made safe to print: a program shows them as it
 * shows any foreign text), NUL-terminated, cut at a character boundary when
 * longer than #OSTREL_DEVICE_TEXT_SIZE - 1 bytes; empty when the property is
 * not a text or was not read.
 */
typedef struct OstrelDeviceReport {
    uint32_t index;           /**< position in WIA's order, from 1 */
    uint32_t verdict;         /**< OSTREL_VERDICT_* */
    uint32_t flags;           /**< OSTREL_DEVICE_* */
    OSL_RESULT readResult;    /**< the property read's result (E_FAIL without a store) */
    uint32_t type;            /**< WIA_DIP_DEV_TYPE as discovery reads it (0 when it is not a number) */
    uint32_t connectStep;     /**< OSTREL_CONNECT_*, with #OSTREL_DEVICE_CONNECT_TRIED */
    OSL_RESULT connectResult; /**< the failed step's code, with #OSTREL_DEVICE_CONNECT_TRIED */
    uint32_t reserved;        /**< 0 */
    /** The verdict in words, ASCII: "a supported camera", "skipped: not a
     * digital camera", "skipped: product 0402 is not supported", ... */
    char why[256];
    char name[OSTREL_DEVICE_TEXT_SIZE];        /**< WIA_DIP_DEV_NAME */
    char deviceId[OSTREL_DEVICE_TEXT_SIZE];    /**< WIA_DIP_DEV_ID */
    char description[OSTREL_DEVICE_TEXT_SIZE]; /**< WIA_DIP_DEV_DESC */
    char port[OSTREL_DEVICE_TEXT_SIZE];        /**< WIA_DIP_PORT_NAME */
    char pnpId[OSTREL_DEVICE_TEXT_SIZE];       /**< WIA_DIP_PNP_ID */
} OstrelDeviceReport;

#pragma pack(pop)

/**
 * Walks every device of the image acquisition service as osl_CamOpen() does
 * for @p key and reports each: its properties as the walk read them and the
 * verdict of discovery's tests for the key, and why. Open takes the first
 * device it selects; the devices after it are reported with
 * #OSTREL_VERDICT_NOT_EXAMINED and their index only. With @p connect not 0,
 * the selected device is connected to as open connects and released again at
 * once (for a USB camera that opens and closes a session): its
 * connectStep/connectResult say whether open could take it.
 *
 * Whether @p key is held is not part of the walk: ask ostrel_key_held().
 * COM is set up and torn down inside the call, on the calling thread, as for
 * ostrel_list_cameras().
 *
 * @param key      the device key to judge for; null or "" for none (each
 *                 device judged alone: #OSTREL_VERDICT_SUPPORTED for a camera).
 * @param connect  not 0: connect to the selected device.
 * @param devices  room for @p capacity reports; the first min(found,
 *                 capacity) are written. May be null when @p capacity is 0.
 * @param capacity reports in @p devices.
 * @param count    receives the number of devices, which may exceed
 *                 @p capacity: ask again with more room.
 * @retval OSL_S_OK the walk was made.
 * @retval OSL_E_POINTER @p count is null, or @p devices is null and
 *         @p capacity is not 0; nothing is written.
 * @return otherwise the negative code of the COM or device-manager step that
 *         failed; @p count is then 0.
 */
OSL_API OSL_RESULT OSL_CALL ostrel_walk_devices(const char* key, uint32_t connect, OstrelDeviceReport* devices,
                                                 uint32_t capacity, uint32_t* count);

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
 * @param key the device key, NUL-terminated.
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
OSL_STATIC_ASSERT(sizeof(OstrelDeviceReport) == 32 + 256 + 5 * 1024, "OstrelDeviceReport size");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, index) == 0, "OstrelDeviceReport.index");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, verdict) == 4, "OstrelDeviceReport.verdict");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, flags) == 8, "OstrelDeviceReport.flags");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, readResult) == 12, "OstrelDeviceReport.readResult");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, type) == 16, "OstrelDeviceReport.type");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, connectStep) == 20, "OstrelDeviceReport.connectStep");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, connectResult) == 24, "OstrelDeviceReport.connectResult");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, reserved) == 28, "OstrelDeviceReport.reserved");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, why) == 32, "OstrelDeviceReport.why");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, name) == 288, "OstrelDeviceReport.name");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, deviceId) == 288 + 1024, "OstrelDeviceReport.deviceId");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, description) == 288 + 2 * 1024, "OstrelDeviceReport.description");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, port) == 288 + 3 * 1024, "OstrelDeviceReport.port");
OSL_STATIC_ASSERT(offsetof(OstrelDeviceReport, pnpId) == 288 + 4 * 1024, "OstrelDeviceReport.pnpId");
/** @endcond */

#endif /* OSTREL_DEVICES_H */
