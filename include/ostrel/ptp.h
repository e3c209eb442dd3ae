/*
 * ostrel: standard PTP operations (ISO 15740), public C ABI of the library
 * ostrel_ptp (libostrel_ptp.so.0 on Linux, ostrel_ptp.dll on Windows).
 *
 * Not one of the nine: a library beside them that sends the standard
 * operations of the picture transfer protocol through the same escape call
 * and the same command exchange, on a handle that osl_CamOpen() opened. It
 * links no other library of the kit. Records are packed little-endian
 * layouts; the static assertions at the end pin every size and offset.
 *
 * The header compiles as C (C11) and as C++.
 */
#ifndef OSTREL_PTP_H
#define OSTREL_PTP_H

/**
 * @file ptp.h
 * @brief Standard PTP operations on an open camera: device, storage and
 * object information, downloads, capture, device properties and events (the
 * library `ostrel_ptp`).
 *
 * **The session.** The operations need more per-camera state than the
 * 80-byte CamHandle holds: the operations the camera lists (so that an
 * operation it does not list is refused before anything is sent), whether
 * it lists the settable-values list, and the bounded queue of its events.
 * That state lives in a caller-owned record, PtpSession, which
 * osl_PtpOpen() fills from the camera's device information and
 * osl_PtpClose() ends. The session points to the caller's CamHandle: open
 * the handle first, close the session before the handle, and keep both
 * records at their addresses in between. Open, every operation and close of
 * a session run on the handle's thread, one call at a time, like the
 * handle's own calls.
 *
 * **Commands.** Every operation is one command through the kit's command
 * exchange, on one of the handle's two buffer pairs (each export names its
 * pair), so osl_GetLastCommandData() shows its blocks; data handed back in
 * place (osl_PtpGetPartialObject(), osl_PtpGetObject(), osl_PtpGetThumb())
 * stay valid until the next command on that pair or close. No export
 * allocates for the caller, starts a thread or logs. Variable-length
 * results go into rooms that the caller gives, with the full count written
 * back (as osl_GetPictFileInfo2() does): a count above the room's capacity
 * means "call again with more room"; the first `capacity` entries are
 * written.
 *
 * **Strings** of the camera (UTF-16 with a count of at most 255 units) are
 * handed out as UTF-8 with a NUL, in rooms of #OSL_PTP_STRING_SIZE bytes,
 * which hold any of them; an unpaired surrogate becomes U+FFFD, and a string
 * ends at its first NUL. A string whose last unit is not the terminator is
 * refused (#OSL_E_INVALID_DATA).
 *
 * **Events.** The kit takes a camera's events in the shape Windows gives
 * them to applications: it registers a callback with the device manager for
 * the camera's items being created and deleted (`WIA_EVENT_ITEM_CREATED`,
 * `WIA_EVENT_ITEM_DELETED`), which the PTP class driver raises for the
 * events ObjectAdded and ObjectRemoved (also those that StoreAdded and
 * StoreRemoved cause). Windows reports the other PTP events to no
 * application, and it names the item, not the PTP object handle. The
 * callback arrives on the opening thread while that thread lets COM deliver
 * calls: osl_PtpWaitEvent() does so for up to its timeout, so the kit
 * starts no thread of its own; the caller pumps the events by calling the
 * wait. Each event goes into the session's bounded queue
 * (#OSL_PTP_EVENT_QUEUE_SIZE); events that arrive when it is full are
 * counted, and the next wait reports their number with
 * #OSL_E_PTP_EVENTS_LOST. When the platform or the device gives no events,
 * the wait returns #OSL_E_PTP_NO_EVENTS: poll osl_PtpGetObjectHandles()
 * instead.
 */

#include <ostrel/ostrel.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup ptp_results Result codes of the PTP library
 * @brief The codes osl_Ptp...() return besides those of ostrel.h (every one
 * is named by the result table of `ostrel_results`).
 *
 * A camera's own response codes come back as #OSL_E_CAMERA(code), e.g.
 * `OSL_E_CAMERA(0x201C)` for Invalid_DeviceProp_Value.
 * @{
 */

/** The camera's device information does not list the operation; nothing
 *  was sent. */
#define OSL_E_PTP_NOT_SUPPORTED     ((OSL_RESULT)0x8004F201u)
/** The value is not one the property accepts: outside its range or step,
 *  not in its enumeration, or not in the settable-values list; nothing was
 *  sent. */
#define OSL_E_PTP_VALUE_NOT_ALLOWED ((OSL_RESULT)0x8004F202u)
/** The property can only be read (its GetSet is 0); nothing was sent. */
#define OSL_E_PTP_READ_ONLY         ((OSL_RESULT)0x8004F203u)
/** The value's data type is not the property's; nothing was sent. */
#define OSL_E_PTP_TYPE_MISMATCH     ((OSL_RESULT)0x8004F204u)
/** The platform or the device gives no events: poll
 *  osl_PtpGetObjectHandles() instead. */
#define OSL_E_PTP_NO_EVENTS         ((OSL_RESULT)0x8004F205u)
/** Events were lost because the session's queue was full: the event record
 *  holds their number (PtpEvent::lost); the queued events follow. */
#define OSL_E_PTP_EVENTS_LOST       ((OSL_RESULT)0x8004F206u)
/** A list or value of the camera's answer is valid but longer than the
 *  record's room (#OSL_PTP_LIST_MAX codes, #OSL_PTP_VALUE_SIZE bytes). */
#define OSL_E_PTP_TOO_LONG          ((OSL_RESULT)0x8004F207u)
/** The camera's answer names a data type that the standard does not
 *  define. */
#define OSL_E_PTP_UNKNOWN_TYPE      ((OSL_RESULT)0x8004F208u)
/** Not a failure: no event came within the timeout of osl_PtpWaitEvent();
 *  the event record is not written. */
#define OSL_S_PTP_NO_EVENT          ((OSL_RESULT)0x0004F209u)

/** @} */

/**
 * @defgroup ptp_codes Codes of the standard
 * @{
 */

#define OSL_PTP_OP_GET_DEVICE_INFO       0x1001u  /**< GetDeviceInfo. */
#define OSL_PTP_OP_GET_STORAGE_IDS       0x1004u  /**< GetStorageIDs. */
#define OSL_PTP_OP_GET_STORAGE_INFO      0x1005u  /**< GetStorageInfo. */
#define OSL_PTP_OP_GET_OBJECT_HANDLES    0x1007u  /**< GetObjectHandles. */
#define OSL_PTP_OP_GET_OBJECT_INFO       0x1008u  /**< GetObjectInfo. */
#define OSL_PTP_OP_GET_OBJECT            0x1009u  /**< GetObject. */
#define OSL_PTP_OP_GET_THUMB             0x100Au  /**< GetThumb. */
#define OSL_PTP_OP_INITIATE_CAPTURE      0x100Eu  /**< InitiateCapture. */
#define OSL_PTP_OP_GET_DEVICE_PROP_DESC  0x1014u  /**< GetDevicePropDesc. */
#define OSL_PTP_OP_GET_DEVICE_PROP_VALUE 0x1015u  /**< GetDevicePropValue. */
#define OSL_PTP_OP_SET_DEVICE_PROP_VALUE 0x1016u  /**< SetDevicePropValue. */
#define OSL_PTP_OP_GET_PARTIAL_OBJECT    0x101Bu  /**< GetPartialObject. */
/** The vendor operation of the settable-values list (osl_GetCamCanSetInfo5()),
 *  which osl_PtpSetDevicePropValue() reads when the camera lists it. */
#define OSL_PTP_OP_VENDOR_CAN_SET_LIST   0x9030u

#define OSL_PTP_EVENT_OBJECT_ADDED          0x4002u  /**< ObjectAdded (parameter: the handle). */
#define OSL_PTP_EVENT_OBJECT_REMOVED        0x4003u  /**< ObjectRemoved (parameter: the handle). */
#define OSL_PTP_EVENT_STORE_ADDED           0x4004u  /**< StoreAdded (parameter: the storage). */
#define OSL_PTP_EVENT_STORE_REMOVED         0x4005u  /**< StoreRemoved (parameter: the storage). */
#define OSL_PTP_EVENT_DEVICE_PROP_CHANGED   0x4006u  /**< DevicePropChanged (parameter: the property code). */
#define OSL_PTP_EVENT_DEVICE_INFO_CHANGED   0x4008u  /**< DeviceInfoChanged. */
#define OSL_PTP_EVENT_STORE_FULL            0x400Au  /**< StoreFull (parameter: the storage). */
#define OSL_PTP_EVENT_STORAGE_INFO_CHANGED  0x400Cu  /**< StorageInfoChanged (parameter: the storage). */
#define OSL_PTP_EVENT_CAPTURE_COMPLETE      0x400Du  /**< CaptureComplete (parameter: the transaction). */

#define OSL_PTP_TYPE_UNDEFINED 0x0000u  /**< No type (refused in a description). */
#define OSL_PTP_TYPE_INT8      0x0001u  /**< Signed 8 bits. */
#define OSL_PTP_TYPE_UINT8     0x0002u  /**< Unsigned 8 bits. */
#define OSL_PTP_TYPE_INT16     0x0003u  /**< Signed 16 bits. */
#define OSL_PTP_TYPE_UINT16    0x0004u  /**< Unsigned 16 bits. */
#define OSL_PTP_TYPE_INT32     0x0005u  /**< Signed 32 bits. */
#define OSL_PTP_TYPE_UINT32    0x0006u  /**< Unsigned 32 bits. */
#define OSL_PTP_TYPE_INT64     0x0007u  /**< Signed 64 bits. */
#define OSL_PTP_TYPE_UINT64    0x0008u  /**< Unsigned 64 bits. */
#define OSL_PTP_TYPE_INT128    0x0009u  /**< Signed 128 bits. */
#define OSL_PTP_TYPE_UINT128   0x000Au  /**< Unsigned 128 bits. */
/** Flag of an array type: 0x4000 | the element's type. */
#define OSL_PTP_TYPE_ARRAY     0x4000u
#define OSL_PTP_TYPE_STRING    0xFFFFu  /**< A string. */

#define OSL_PTP_FORM_NONE        0u  /**< Any value of the type. */
#define OSL_PTP_FORM_RANGE       1u  /**< Minimum, maximum and step. */
#define OSL_PTP_FORM_ENUMERATION 2u  /**< A list of values. */

/** GetObjectHandles' and GetStorageIDs' wildcard: every storage. */
#define OSL_PTP_ALL_STORAGES 0xFFFFFFFFu
/** GetObjectHandles' parent for objects in the root of a storage. */
#define OSL_PTP_ROOT_PARENT  0xFFFFFFFFu

/** @} */

/**
 * @defgroup ptp_records Records of the PTP library
 * @brief Packed, little-endian; fields a call does not write keep the
 * caller's bytes unless the call says otherwise.
 * @{
 */

/** Room of every string field: a string holds at most 254 UTF-16 units
 *  before its terminator (a count of 255), at most 3 bytes each in UTF-8,
 *  and the NUL; the room leaves a few bytes to spare. */
#define OSL_PTP_STRING_SIZE 766u
/** Codes each list of PtpDeviceInfo holds. */
#define OSL_PTP_LIST_MAX 1024u
/** Bytes of PtpValue::data. */
#define OSL_PTP_VALUE_SIZE 768u
/** Events the session's queue holds. */
#define OSL_PTP_EVENT_QUEUE_SIZE 64u
/** Largest slice of osl_PtpGetPartialObject() (and largest object of
 *  osl_PtpGetObject() and osl_PtpGetThumb()): the large pair's room for
 *  answer data. */
#define OSL_PTP_MAX_SLICE (OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE)

/** @cond OSTREL_INTERNAL */
#if defined(_MSC_VER)
#pragma pack(push, 1)
#endif
/** @endcond */

/** The camera's device information (DeviceInfo dataset). */
typedef struct OSL_PACKED PtpDeviceInfo {
    uint16_t standardVersion;  /**< StandardVersion, in hundredths (100: 1.00). */
    uint32_t vendorExtensionId;  /**< VendorExtensionID. */
    uint16_t vendorExtensionVersion;  /**< VendorExtensionVersion. */
    uint16_t functionalMode;  /**< FunctionalMode. */
    /** Number of codes in each list below, at most #OSL_PTP_LIST_MAX. */
    uint32_t operationCount;
    uint32_t eventCount;  /**< Codes in #events. */
    uint32_t propertyCount;  /**< Codes in #properties. */
    uint32_t captureFormatCount;  /**< Codes in #captureFormats. */
    uint32_t imageFormatCount;  /**< Codes in #imageFormats. */
    /** Operations supported; entries after operationCount are zero. */
    uint16_t operations[OSL_PTP_LIST_MAX];
    uint16_t events[OSL_PTP_LIST_MAX];  /**< Events supported; zero after #eventCount. */
    uint16_t properties[OSL_PTP_LIST_MAX];  /**< Device properties supported; zero after #propertyCount. */
    uint16_t captureFormats[OSL_PTP_LIST_MAX];  /**< Capture formats; zero after #captureFormatCount. */
    uint16_t imageFormats[OSL_PTP_LIST_MAX];  /**< Image formats; zero after #imageFormatCount. */
    /** UTF-8 strings with their NUL. */
    char     vendorExtensionDesc[OSL_PTP_STRING_SIZE];
    char     manufacturer[OSL_PTP_STRING_SIZE];  /**< Manufacturer. */
    char     model[OSL_PTP_STRING_SIZE];  /**< Model. */
    char     deviceVersion[OSL_PTP_STRING_SIZE];  /**< DeviceVersion. */
    char     serialNumber[OSL_PTP_STRING_SIZE];  /**< SerialNumber. */
} PtpDeviceInfo;

/** One storage (StorageInfo dataset). */
typedef struct OSL_PACKED PtpStorageInfo {
    uint16_t storageType;  /**< StorageType. */
    uint16_t filesystemType;  /**< FilesystemType. */
    uint16_t accessCapability;  /**< AccessCapability (0 read-write). */
    uint64_t maxCapacity;  /**< MaxCapacity in bytes. */
    uint64_t freeSpaceInBytes;  /**< FreeSpaceInBytes. */
    uint32_t freeSpaceInImages;  /**< FreeSpaceInImages. */
    char     storageDescription[OSL_PTP_STRING_SIZE];  /**< StorageDescription, UTF-8. */
    char     volumeLabel[OSL_PTP_STRING_SIZE];  /**< VolumeLabel, UTF-8. */
} PtpStorageInfo;

/** One object (ObjectInfo dataset), every field. */
typedef struct OSL_PACKED PtpObjectInfo {
    uint32_t storageId;  /**< StorageID. */
    uint16_t objectFormat;  /**< ObjectFormat (0x3801 EXIF/JPEG, ...). */
    uint16_t protectionStatus;  /**< ProtectionStatus. */
    /** Bytes of the object; 0xFFFFFFFF means 4 GiB or more. */
    uint32_t objectCompressedSize;
    uint16_t thumbFormat;  /**< ThumbFormat. */
    uint32_t thumbCompressedSize;  /**< ThumbCompressedSize. */
    uint32_t thumbPixWidth;  /**< ThumbPixWidth. */
    uint32_t thumbPixHeight;  /**< ThumbPixHeight. */
    uint32_t imagePixWidth;  /**< ImagePixWidth. */
    uint32_t imagePixHeight;  /**< ImagePixHeight. */
    uint32_t imageBitDepth;  /**< ImageBitDepth. */
    uint32_t parentObject;  /**< ParentObject (0: none). */
    uint16_t associationType;  /**< AssociationType. */
    uint32_t associationDesc;  /**< AssociationDesc. */
    uint32_t sequenceNumber;  /**< SequenceNumber. */
    char     filename[OSL_PTP_STRING_SIZE];  /**< Filename, UTF-8. */
    /** `YYYYMMDDThhmmss[.s]`, maybe with a zone, as the camera sent it. */
    char     captureDate[OSL_PTP_STRING_SIZE];
    char     modificationDate[OSL_PTP_STRING_SIZE];  /**< ModificationDate, as the camera sent it. */
    char     keywords[OSL_PTP_STRING_SIZE];  /**< Keywords, UTF-8. */
} PtpObjectInfo;

/**
 * One property value of any data type.
 *
 * - Integers (INT8 to UINT128): `data` holds the value in 16 little-endian
 *   bytes, signed types sign-extended and unsigned ones zero-extended, so
 *   the first 8 bytes read as an int64_t or uint64_t for every type up to
 *   64 bits; `length` is the type's size on the wire (1 to 16).
 * - STRING: `data` holds UTF-8 with a NUL; `length` the bytes before it.
 * - Arrays (0x4000 | type): `data` holds the elements at their wire size,
 *   packed; `length` is their bytes (count × size).
 */
typedef struct OSL_PACKED PtpValue {
    uint16_t dataType;  /**< The data type (#OSL_PTP_TYPE_UINT16, ...). */
    uint16_t reserved;  /**< Zero. */
    uint32_t length;  /**< Bytes of #data used, as above. */
    uint8_t  data[OSL_PTP_VALUE_SIZE];  /**< The value, as above. */
} PtpValue;

/** A property's description (DevicePropDesc dataset); the values of an
 *  enumeration go to the caller's room of osl_PtpGetDevicePropDesc(). */
typedef struct OSL_PACKED PtpPropDesc {
    uint16_t propertyCode;  /**< PropertyCode. */
    uint16_t dataType;  /**< DataType of every value. */
    /** 0 get only, 1 get and set. */
    uint8_t  getSet;
    /** #OSL_PTP_FORM_NONE, #OSL_PTP_FORM_RANGE or #OSL_PTP_FORM_ENUMERATION. */
    uint8_t  formFlag;
    /** Number of enumeration values the camera sent (0 without that form). */
    uint16_t enumCount;
    PtpValue factoryDefault;  /**< FactoryDefault value. */
    PtpValue current;  /**< Current value. */
    /** Range form: minimum (integer types only); the three range values are
     *  zero records otherwise. */
    PtpValue rangeMin;
    PtpValue rangeMax;  /**< Range form: maximum. */
    PtpValue rangeStep;  /**< Range form: step (0: any value in the range). */
} PtpPropDesc;

/** One event. */
typedef struct OSL_PACKED PtpEvent {
    /** The PTP event code (#OSL_PTP_EVENT_OBJECT_ADDED, ...); 0 in the record
     *  of #OSL_E_PTP_EVENTS_LOST. */
    uint16_t code;
    /** Parameters the platform gave (0 to 3). Windows gives none: the added
     *  or removed object's handle is not known (list the handles). */
    uint16_t paramCount;
    uint32_t params[3];  /**< The parameters; zero beyond #paramCount. */
    /** With #OSL_E_PTP_EVENTS_LOST: the number of events lost; else 0. */
    uint32_t lost;
} PtpEvent;

/** The caller-owned session of the PTP library on an open CamHandle; zero
 *  it before osl_PtpOpen(). The kit owns what it points to from open to
 *  close; the caller reads the fields but never changes them, and keeps the
 *  record at its address until it is closed. */
typedef struct OSL_PACKED PtpSession {
    /** The caller's open handle; null while the session is closed. */
    CamHandle* camera;
    /** The platform's event registrations (item created, item deleted) and
     *  the kit's callback object; null when the session takes no events. */
    void*      eventRegistration[2];
    void*      eventCallback;  /**< The kit's callback object, or null. */
    /** #OSL_PTP_SESSION_OPEN while open. */
    uint32_t   state;
    /** 1 when events arrive (registration succeeded), 0 otherwise. */
    uint32_t   eventsAvailable;
    /** Bit (code - 0x1000) set: the camera lists operation `code`
     *  (0x1000 to 0x10FF). */
    uint8_t    operations[32];
    /** 1 when the camera lists #OSL_PTP_OP_VENDOR_CAN_SET_LIST. */
    uint32_t   listsCanSetList;
    /** The event queue: `queueCount` events from `queueHead`, circular. */
    uint32_t   queueHead;
    uint32_t   queueCount;  /**< Events queued. */
    /** Events that found the queue full since the last report. */
    uint32_t   queueLost;
    PtpEvent   queue[OSL_PTP_EVENT_QUEUE_SIZE];  /**< The queued events. */
} PtpSession;

/** PtpSession::state of an open session. */
#define OSL_PTP_SESSION_OPEN 0x50545031u

/** @cond OSTREL_INTERNAL */
#if defined(_MSC_VER)
#pragma pack(pop)
#endif
/** @endcond */

/** @} */

/**
 * @defgroup ptp_exports Exports of ostrel_ptp
 * @brief Each export checks its arguments in the order listed (a null
 * session or required pointer: #OSL_E_INVALIDARG), then that the session is
 * open and its handle too (#OSL_E_NOINTERFACE), then that the camera lists
 * the operation (#OSL_E_PTP_NOT_SUPPORTED), and then sends. Failures common
 * to every operation: those of the command exchange as for the nine
 * (ostrel.h: a negative code of the escape call, #OSL_E_CAMERA(code),
 * #OSL_E_FAIL without buffers, a positive code with an OK answer passed on
 * with the answer unused); #OSL_E_INVALID_DATA when the answer breaks its
 * dataset's bounds (a string without its terminator or past the answer, an
 * array longer than the answer, a count the answer cannot hold), in which
 * case the caller's record is not written.
 * @{
 */

/**
 * Opens a PTP session on an open handle: reads the device information
 * (GetDeviceInfo, small pair, sent whatever the camera lists), keeps the
 * operations it lists, and registers for the camera's events.
 *
 * @param camera an open handle; it must stay open and at its address until
 *        the session is closed.
 * @param session a closed (zeroed) session record.
 * @param info receives the device information; may be null.
 * @retval OSL_S_OK open; events arrive if `session->eventsAvailable`.
 * @retval OSL_E_INVALIDARG @p camera, then @p session null.
 * @retval OSL_E_NOINTERFACE @p camera is not open.
 * @retval OSL_E_OUTOFMEMORY @p session is already open.
 * @retval other as for every operation; the session stays closed.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpOpen(CamHandle* camera, PtpSession* session, PtpDeviceInfo* info);

/**
 * Ends a session: releases its event registrations; all its bytes are zero
 * afterwards. Sends nothing. Call it before osl_CamClose() of its handle.
 *
 * @param session an open session.
 * @retval OSL_S_OK closed.
 * @retval OSL_E_INVALIDARG @p session null.
 * @retval OSL_E_NOINTERFACE the session is not open.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpClose(PtpSession* session);

/**
 * Reads the device information again (small pair) and updates the
 * session's list of operations (after DeviceInfoChanged).
 *
 * @param session an open session.
 * @param info receives the device information.
 * @retval OSL_S_OK @p info written.
 * @retval OSL_E_INVALIDARG @p session, then @p info null.
 * @retval OSL_E_PTP_TOO_LONG a list holds more than #OSL_PTP_LIST_MAX codes.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetDeviceInfo(PtpSession* session, PtpDeviceInfo* info);

/**
 * Lists the storages (GetStorageIDs, small pair).
 *
 * @param session an open session.
 * @param storageIds room for @p capacity ids; may be null when @p capacity is 0.
 * @param capacity ids the room holds.
 * @param count receives the number of storages (may exceed @p capacity).
 * @retval OSL_S_OK the first min(count, capacity) ids and the count written.
 * @retval OSL_E_INVALIDARG @p session null, @p storageIds null with a
 *         capacity, @p count null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetStorageIDs(PtpSession* session, uint32_t* storageIds, uint32_t capacity,
                                                 uint32_t* count);

/**
 * Reads one storage's information (GetStorageInfo, small pair).
 *
 * @param session an open session.
 * @param storageId the storage.
 * @param info receives its information.
 * @retval OSL_S_OK written.
 * @retval OSL_E_INVALIDARG @p session, then @p info null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetStorageInfo(PtpSession* session, uint32_t storageId, PtpStorageInfo* info);

/**
 * Lists object handles (GetObjectHandles, large pair: room for 524,288).
 *
 * @param session an open session.
 * @param storageId a storage, or #OSL_PTP_ALL_STORAGES.
 * @param objectFormat a format code, or 0 for any.
 * @param parent an association's handle, #OSL_PTP_ROOT_PARENT, or 0 for any.
 * @param handles room for @p capacity handles; may be null when @p capacity is 0.
 * @param capacity handles the room holds.
 * @param count receives the number of handles (may exceed @p capacity).
 * @retval OSL_S_OK the first min(count, capacity) handles and the count written.
 * @retval OSL_E_INVALIDARG @p session null, @p handles null with a
 *         capacity, @p count null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetObjectHandles(PtpSession* session, uint32_t storageId, uint16_t objectFormat,
                                                    uint32_t parent, uint32_t* handles, uint32_t capacity,
                                                    uint32_t* count);

/**
 * Reads one object's information (GetObjectInfo, small pair).
 *
 * @param session an open session.
 * @param objectHandle the object.
 * @param info receives its information.
 * @retval OSL_S_OK written.
 * @retval OSL_E_INVALIDARG @p session, then @p info null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetObjectInfo(PtpSession* session, uint32_t objectHandle, PtpObjectInfo* info);

/**
 * Fetches up to @p maxBytes bytes of an object from byte @p offset
 * (GetPartialObject, large pair), handed back in place: a download resumes
 * at any offset below 4 GiB.
 *
 * @param session an open session.
 * @param objectHandle the object.
 * @param offset the first byte wanted.
 * @param maxBytes 1 to #OSL_PTP_MAX_SLICE.
 * @param data receives a pointer to the bytes in the large response buffer;
 *        valid until the next large-pair command or close.
 * @param length receives the number of bytes the camera sent, never more
 *        than @p maxBytes (0 at or after the object's end).
 * @retval OSL_S_OK both outputs written.
 * @retval OSL_E_INVALIDARG @p session, @p data, @p length null, @p maxBytes
 *         0 or above #OSL_PTP_MAX_SLICE, in this order.
 * @retval OSL_E_INVALID_DATA the camera sent more than @p maxBytes; the
 *         outputs are not written.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetPartialObject(PtpSession* session, uint32_t objectHandle, uint32_t offset,
                                                    uint32_t maxBytes, uint8_t** data, uint32_t* length);

/**
 * Fetches a whole object (GetObject, large pair), handed back in place. For
 * objects up to #OSL_PTP_MAX_SLICE bytes; a larger object fails with the
 * platform's code for an answer that does not fit (ERROR_INSUFFICIENT_BUFFER
 * on Linux): use osl_PtpGetPartialObject().
 *
 * @param session an open session.
 * @param objectHandle the object.
 * @param data receives a pointer to its bytes in the large response buffer;
 *        valid until the next large-pair command or close.
 * @param length receives the number of bytes.
 * @retval OSL_S_OK both outputs written.
 * @retval OSL_E_INVALIDARG @p session, @p data, @p length null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetObject(PtpSession* session, uint32_t objectHandle, uint8_t** data,
                                             uint32_t* length);

/**
 * Fetches an object's thumbnail (GetThumb, large pair), handed back in
 * place, like osl_PtpGetObject().
 *
 * @param session an open session.
 * @param objectHandle the object.
 * @param data receives a pointer to the thumbnail's bytes.
 * @param length receives the number of bytes.
 * @retval OSL_S_OK both outputs written.
 * @retval OSL_E_INVALIDARG @p session, @p data, @p length null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetThumb(PtpSession* session, uint32_t objectHandle, uint8_t** data,
                                            uint32_t* length);

/**
 * Has the camera take a picture (InitiateCapture, small pair, no data
 * phase). The new objects are announced by events (ObjectAdded), or found by
 * listing the object handles.
 *
 * @param session an open session.
 * @param storageId where to store, 0 for the camera's choice.
 * @param objectFormat the format, 0 for the camera's choice.
 * @retval OSL_S_OK the camera took the command.
 * @retval OSL_E_INVALIDARG @p session null.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpInitiateCapture(PtpSession* session, uint32_t storageId, uint16_t objectFormat);

/**
 * Reads a property's description (GetDevicePropDesc, large pair).
 *
 * @param session an open session.
 * @param propertyCode the property (0x5003 image size, 0x500F exposure
 *        index, ...).
 * @param desc receives the description.
 * @param enumValues room for @p capacity enumeration values (the first
 *        min(enumCount, capacity) are written); may be null when @p capacity
 *        is 0.
 * @param capacity values the room holds.
 * @retval OSL_S_OK written.
 * @retval OSL_E_INVALIDARG @p session, @p desc null, @p enumValues null with
 *         a capacity.
 * @retval OSL_E_PTP_UNKNOWN_TYPE the description names an undefined type.
 * @retval OSL_E_PTP_TOO_LONG a value is longer than #OSL_PTP_VALUE_SIZE.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetDevicePropDesc(PtpSession* session, uint16_t propertyCode, PtpPropDesc* desc,
                                                     PtpValue* enumValues, uint32_t capacity);

/**
 * Reads a property's current value (GetDevicePropValue, small pair).
 *
 * @param session an open session.
 * @param propertyCode the property.
 * @param dataType the property's data type (from its description), or 0:
 *        the kit reads the description first (one more command).
 * @param value receives the value.
 * @retval OSL_S_OK written.
 * @retval OSL_E_INVALIDARG @p session, @p value null.
 * @retval OSL_E_PTP_UNKNOWN_TYPE @p dataType is not a type of the standard.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpGetDevicePropValue(PtpSession* session, uint16_t propertyCode, uint16_t dataType,
                                                      PtpValue* value);

/**
 * Sets a property (SetDevicePropValue, small pair, data out). First reads
 * the description (large pair); the value must have the property's type, be
 * settable, and lie in its range on its step or in its enumeration. When the
 * camera lists the vendor settable-values list
 * (#OSL_PTP_OP_VENDOR_CAN_SET_LIST), that list is read next (large pair) and
 * an integer value of a property in it must be one of its values. Otherwise
 * nothing is set.
 *
 * @param session an open session.
 * @param propertyCode the property.
 * @param value the new value, in the form PtpValue describes.
 * @retval OSL_S_OK the camera took the value.
 * @retval OSL_E_INVALIDARG @p session, @p value null, or a value whose
 *         length or bytes do not fit its type (a string that is not UTF-8
 *         or longer than 254 units).
 * @retval OSL_E_PTP_TYPE_MISMATCH, #OSL_E_PTP_READ_ONLY,
 *         #OSL_E_PTP_VALUE_NOT_ALLOWED: refused, nothing sent.
 * @retval OSL_E_PTP_NOT_SUPPORTED the camera lists no SetDevicePropValue or
 *         no GetDevicePropDesc.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpSetDevicePropValue(PtpSession* session, uint16_t propertyCode,
                                                      const PtpValue* value);

/**
 * Waits up to @p timeoutMs milliseconds for the session's next event,
 * letting the platform deliver the camera's events meanwhile (0: look
 * without waiting). The wait dispatches the thread's window messages, as
 * any wait of a single-threaded apartment does; a WM_QUIT ends it (with
 * #OSL_S_PTP_NO_EVENT) and is posted again for the application's loop.
 *
 * @param session an open session.
 * @param timeoutMs longest wait in milliseconds.
 * @param event receives the event.
 * @retval OSL_S_OK @p event holds the oldest queued event, now taken.
 * @retval OSL_S_PTP_NO_EVENT none came in time; @p event not written.
 * @retval OSL_E_PTP_EVENTS_LOST events were lost: `event->lost` says how
 *         many; the count is reset and the queued events follow.
 * @retval OSL_E_PTP_NO_EVENTS the session takes no events.
 * @retval OSL_E_INVALIDARG @p session, then @p event null.
 * @retval OSL_E_NOINTERFACE the session is not open.
 */
OSL_API OSL_RESULT OSL_CALL osl_PtpWaitEvent(PtpSession* session, uint32_t timeoutMs, PtpEvent* event);

/** @} */

#ifdef __cplusplus
}
#endif

/** @cond OSTREL_INTERNAL */
OSL_STATIC_ASSERT(sizeof(PtpDeviceInfo) == 14100, "PtpDeviceInfo size");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, standardVersion) == 0, "PtpDeviceInfo.standardVersion");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, vendorExtensionId) == 2, "PtpDeviceInfo.vendorExtensionId");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, vendorExtensionVersion) == 6, "PtpDeviceInfo.vendorExtensionVersion");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, functionalMode) == 8, "PtpDeviceInfo.functionalMode");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, operationCount) == 10, "PtpDeviceInfo.operationCount");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, eventCount) == 14, "PtpDeviceInfo.eventCount");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, propertyCount) == 18, "PtpDeviceInfo.propertyCount");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, captureFormatCount) == 22, "PtpDeviceInfo.captureFormatCount");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, imageFormatCount) == 26, "PtpDeviceInfo.imageFormatCount");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, operations) == 30, "PtpDeviceInfo.operations");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, events) == 2078, "PtpDeviceInfo.events");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, properties) == 4126, "PtpDeviceInfo.properties");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, captureFormats) == 6174, "PtpDeviceInfo.captureFormats");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, imageFormats) == 8222, "PtpDeviceInfo.imageFormats");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, vendorExtensionDesc) == 10270, "PtpDeviceInfo.vendorExtensionDesc");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, manufacturer) == 11036, "PtpDeviceInfo.manufacturer");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, model) == 11802, "PtpDeviceInfo.model");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, deviceVersion) == 12568, "PtpDeviceInfo.deviceVersion");
OSL_STATIC_ASSERT(offsetof(PtpDeviceInfo, serialNumber) == 13334, "PtpDeviceInfo.serialNumber");

OSL_STATIC_ASSERT(sizeof(PtpStorageInfo) == 1558, "PtpStorageInfo size");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, storageType) == 0, "PtpStorageInfo.storageType");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, filesystemType) == 2, "PtpStorageInfo.filesystemType");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, accessCapability) == 4, "PtpStorageInfo.accessCapability");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, maxCapacity) == 6, "PtpStorageInfo.maxCapacity");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, freeSpaceInBytes) == 14, "PtpStorageInfo.freeSpaceInBytes");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, freeSpaceInImages) == 22, "PtpStorageInfo.freeSpaceInImages");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, storageDescription) == 26, "PtpStorageInfo.storageDescription");
OSL_STATIC_ASSERT(offsetof(PtpStorageInfo, volumeLabel) == 792, "PtpStorageInfo.volumeLabel");

OSL_STATIC_ASSERT(sizeof(PtpObjectInfo) == 3116, "PtpObjectInfo size");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, storageId) == 0, "PtpObjectInfo.storageId");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, objectFormat) == 4, "PtpObjectInfo.objectFormat");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, protectionStatus) == 6, "PtpObjectInfo.protectionStatus");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, objectCompressedSize) == 8, "PtpObjectInfo.objectCompressedSize");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, thumbFormat) == 12, "PtpObjectInfo.thumbFormat");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, thumbCompressedSize) == 14, "PtpObjectInfo.thumbCompressedSize");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, thumbPixWidth) == 18, "PtpObjectInfo.thumbPixWidth");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, thumbPixHeight) == 22, "PtpObjectInfo.thumbPixHeight");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, imagePixWidth) == 26, "PtpObjectInfo.imagePixWidth");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, imagePixHeight) == 30, "PtpObjectInfo.imagePixHeight");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, imageBitDepth) == 34, "PtpObjectInfo.imageBitDepth");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, parentObject) == 38, "PtpObjectInfo.parentObject");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, associationType) == 42, "PtpObjectInfo.associationType");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, associationDesc) == 44, "PtpObjectInfo.associationDesc");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, sequenceNumber) == 48, "PtpObjectInfo.sequenceNumber");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, filename) == 52, "PtpObjectInfo.filename");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, captureDate) == 818, "PtpObjectInfo.captureDate");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, modificationDate) == 1584, "PtpObjectInfo.modificationDate");
OSL_STATIC_ASSERT(offsetof(PtpObjectInfo, keywords) == 2350, "PtpObjectInfo.keywords");

OSL_STATIC_ASSERT(sizeof(PtpValue) == 776, "PtpValue size");
OSL_STATIC_ASSERT(offsetof(PtpValue, dataType) == 0, "PtpValue.dataType");
OSL_STATIC_ASSERT(offsetof(PtpValue, reserved) == 2, "PtpValue.reserved");
OSL_STATIC_ASSERT(offsetof(PtpValue, length) == 4, "PtpValue.length");
OSL_STATIC_ASSERT(offsetof(PtpValue, data) == 8, "PtpValue.data");

OSL_STATIC_ASSERT(sizeof(PtpPropDesc) == 3888, "PtpPropDesc size");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, propertyCode) == 0, "PtpPropDesc.propertyCode");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, dataType) == 2, "PtpPropDesc.dataType");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, getSet) == 4, "PtpPropDesc.getSet");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, formFlag) == 5, "PtpPropDesc.formFlag");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, enumCount) == 6, "PtpPropDesc.enumCount");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, factoryDefault) == 8, "PtpPropDesc.factoryDefault");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, current) == 784, "PtpPropDesc.current");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, rangeMin) == 1560, "PtpPropDesc.rangeMin");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, rangeMax) == 2336, "PtpPropDesc.rangeMax");
OSL_STATIC_ASSERT(offsetof(PtpPropDesc, rangeStep) == 3112, "PtpPropDesc.rangeStep");

OSL_STATIC_ASSERT(sizeof(PtpEvent) == 20, "PtpEvent size");
OSL_STATIC_ASSERT(offsetof(PtpEvent, code) == 0, "PtpEvent.code");
OSL_STATIC_ASSERT(offsetof(PtpEvent, paramCount) == 2, "PtpEvent.paramCount");
OSL_STATIC_ASSERT(offsetof(PtpEvent, params) == 4, "PtpEvent.params");
OSL_STATIC_ASSERT(offsetof(PtpEvent, lost) == 16, "PtpEvent.lost");

OSL_STATIC_ASSERT(sizeof(PtpSession) == 1368, "PtpSession size");
OSL_STATIC_ASSERT(offsetof(PtpSession, camera) == 0, "PtpSession.camera");
OSL_STATIC_ASSERT(offsetof(PtpSession, eventRegistration) == 8, "PtpSession.eventRegistration");
OSL_STATIC_ASSERT(offsetof(PtpSession, eventCallback) == 24, "PtpSession.eventCallback");
OSL_STATIC_ASSERT(offsetof(PtpSession, state) == 32, "PtpSession.state");
OSL_STATIC_ASSERT(offsetof(PtpSession, eventsAvailable) == 36, "PtpSession.eventsAvailable");
OSL_STATIC_ASSERT(offsetof(PtpSession, operations) == 40, "PtpSession.operations");
OSL_STATIC_ASSERT(offsetof(PtpSession, listsCanSetList) == 72, "PtpSession.listsCanSetList");
OSL_STATIC_ASSERT(offsetof(PtpSession, queueHead) == 76, "PtpSession.queueHead");
OSL_STATIC_ASSERT(offsetof(PtpSession, queueCount) == 80, "PtpSession.queueCount");
OSL_STATIC_ASSERT(offsetof(PtpSession, queueLost) == 84, "PtpSession.queueLost");
OSL_STATIC_ASSERT(offsetof(PtpSession, queue) == 88, "PtpSession.queue");
/** @endcond */

#endif /* OSTREL_PTP_H */
