/*
 * ostrel: camera-control kit, public C ABI.
 *
 * Nine shared libraries share this header: OSTREL_cmd (open, close, last
 * command data, list release) and eight operation libraries with one export
 * each. Every export returns a 32-bit result code in the Windows form
 * (negative values are failures). All records below are packed little-endian
 * byte layouts; the static assertions at the end pin every size and offset.
 *
 * The header compiles as C (C11) and as C++.
 */
#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

/**
 * @file ostrel.h
 * @brief The C interface of the kit: the camera handle, the records, the
 * result codes and the twelve exports of the nine libraries.
 *
 * | Library | Exports |
 * |---|---|
 * | `OSTREL_cmd` | osl_CamOpen(), osl_CamClose(), osl_GetLastCommandData(), osl_FreeArrayMemory() |
 * | `OSTREL_GetCamDataGrp5` | osl_GetCamDataGrp5() |
 * | `OSTREL_GetCamDataGrp4` | osl_GetCamDataGrp4() |
 * | `OSTREL_GetCamStatus2` | osl_GetCamStatus2() |
 * | `OSTREL_GetCamCanSetInfo5` | osl_GetCamCanSetInfo5() |
 * | `OSTREL_GetPictFileInfo2` | osl_GetPictFileInfo2() |
 * | `OSTREL_GetCamViewFrame` | osl_GetCamViewFrame() |
 * | `OSTREL_GetPartialMovieFile` | osl_GetPartialMovieFile() |
 * | `OSTREL_ClearImageDBSingle` | osl_ClearImageDBSignle() |
 *
 * **Order of calls.** osl_CamOpen(), then any operations in any order, then
 * osl_CamClose(). Open initialises COM on the calling thread (a
 * single-threaded apartment) and obtains the camera there; close undoes that
 * initialisation on the calling thread. Open, every operation and close of
 * one handle therefore run on one thread, one call at a time: the handle
 * carries no lock, and two calls on it at once would share its buffers.
 * Calls on different handles are independent. No call starts or waits on a
 * thread, and no library does work when it is loaded or unloaded.
 *
 * **Argument checks** come first in every export, in the order each export
 * lists, before the handle's state is looked at; a call that fails them
 * writes nothing.
 *
 * **Two buffer pairs.** An open handle holds a small pair (for the data
 * groups, the file table and the clear) and a large pair (settings, status,
 * view frame, movie). Every command clears both buffers of its pair before it
 * sends, even when it fails afterwards. Pointers that an operation hands back
 * into a response buffer (osl_GetPictFileInfo2(), osl_GetCamViewFrame(),
 * osl_GetPartialMovieFile()) stay valid until the next command on the same
 * pair of the same handle, or until osl_CamClose(); copy the bytes out to
 * keep them longer. The caller never frees them.
 *
 * **Ownership.** The caller owns the handle record and every record and
 * buffer it passes in; the kit fills them in place and never clears a record
 * before filling it, so a field that a call does not write keeps the caller's
 * bytes. The kit allocates for the caller only the settable-values list
 * (osl_GetCamCanSetInfo5()), which the caller gives back with
 * osl_FreeArrayMemory().
 *
 * **Platforms.** The libraries are 64-bit: on Windows x64 DLLs only. A
 * 32-bit application cannot load them; it must be built for x64 itself, or
 * run the camera code in a 64-bit process of its own and talk to it.
 */

#include <stddef.h>
#include <stdint.h>

/** @cond OSTREL_INTERNAL */
#if defined(_WIN32)
#define OSL_CALL __stdcall
#else
#define OSL_CALL
#endif

#if defined(OSTREL_BUILDING_LIBRARY)
#if defined(_WIN32)
#define OSL_API __declspec(dllexport)
#else
#define OSL_API __attribute__((visibility("default")))
#endif
#else
#define OSL_API
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- results */

/**
 * @defgroup results Result codes
 * @brief What every export returns: a 32-bit code in the Windows form.
 *
 * Negative values are failures. Two non-negative values other than
 * #OSL_S_OK can come back: #OSL_S_NO_CAMERA from osl_CamOpen(), and a positive
 * code that the camera's escape call returned together with the camera's OK
 * answer, which an operation passes on (and then makes no use of the answer).
 * A caller that tests only the sign takes both for success; compare with
 * #OSL_S_OK instead. Codes that the Windows platform returns during open
 * (from CoInitialize, CoCreateInstance, device enumeration) or from the
 * escape call during an operation are passed on unchanged.
 * @{
 */

/** A result code: 0 success, negative failure. */
typedef int32_t OSL_RESULT;

/** Success. */
#define OSL_S_OK            ((OSL_RESULT)0x00000000)
/** osl_CamOpen() only: no camera could be opened; the handle is zeroed. Not
 *  negative: test for it before testing the sign. */
#define OSL_S_NO_CAMERA     ((OSL_RESULT)0x00000001)
/** E_INVALIDARG: a null handle; a null required argument; a device key
 *  shorter than 16 characters or whose key is already open (osl_CamOpen());
 *  an argument that must not be 0. */
#define OSL_E_INVALIDARG    ((OSL_RESULT)0x80070057u)
/** E_POINTER: a null buffer or length pointer given to
 *  osl_GetLastCommandData(), or a null list given to osl_FreeArrayMemory(). */
#define OSL_E_POINTER       ((OSL_RESULT)0x80004003u)
/** E_NOINTERFACE: the handle is not open (its `extras` is null): close and
 *  every operation. */
#define OSL_E_NOINTERFACE   ((OSL_RESULT)0x80004002u)
/** E_OUTOFMEMORY: osl_CamOpen() on a handle that is already open; a caller's
 *  buffer too small for the last command's blocks or for the status block;
 *  an empty settable-values list, or no memory for it. */
#define OSL_E_OUTOFMEMORY   ((OSL_RESULT)0x8007000Eu)
/** E_FAIL: an operation on a handle whose command buffers are missing (their
 *  allocation failed when it was opened), or the escape call itself failed
 *  with E_FAIL (passed on as every negative code of the call is). */
#define OSL_E_FAIL          ((OSL_RESULT)0x80004005u)
/** E_PENDING: osl_GetLastCommandData() on a handle on which no command has
 *  reached the camera since open. */
#define OSL_E_PENDING       ((OSL_RESULT)0x8000000Au)
/** ERROR_INVALID_DATA in result form: the camera's answer (or a length
 *  derived from it) breaks a bound of its layout or of the buffer it arrived
 *  in: a reported count beyond the response buffer, a count shorter than the
 *  30-byte header where data are handed back, an answer whose lengths,
 *  offsets or check byte lie outside the data received. Nothing is written to
 *  the caller's records. */
#define OSL_E_INVALID_DATA  ((OSL_RESULT)0x8007000Du)
/** Base of the failures reported by the camera: 0xA0000000 | PTP response
 *  code (the response code in the low 16 bits). */
#define OSL_E_CAMERA_BASE   ((OSL_RESULT)0xA0000000u)
/** The result for a camera's PTP @p responseCode other than OK (0x2001);
 *  e.g. OSL_E_CAMERA(0x2019), device busy, is 0xA0002019. */
#define OSL_E_CAMERA(responseCode) \
    ((OSL_RESULT)(0xA0000000u | ((uint32_t)(responseCode) & 0xFFFFu)))
/** True when @p r is a failure reported by the camera (0xA in the top four
 *  bits); its response code is then `(uint16_t)r`. */
#define OSL_IS_CAMERA_CODE(r) ((((uint32_t)(r)) & 0xF0000000u) == 0xA0000000u)
/** The checksum of the camera's answer does not match (data groups, status,
 *  settable values): the same value as the camera's response code 0xA081. */
#define OSL_E_CHECKSUM      ((OSL_RESULT)0xA000A081u)

/** The PTP response code that means OK; every other one fails the command. */
#define OSL_PTP_RESPONSE_OK 0x2001u

/** @} */

/* ------------------------------------------------------------ the handle */

/**
 * @defgroup handle The camera handle
 * @brief The 80-byte record that one open camera lives in.
 * @{
 */

/** Size of the small pair's request buffer that osl_CamOpen() writes into
 *  CamHandle::smallRequestSize. */
#define OSL_SMALL_REQUEST_SIZE  61254u
/** Size of the small pair's response buffer (CamHandle::smallResponseSize). */
#define OSL_SMALL_RESPONSE_SIZE 61246u
/** Size of the large pair's request buffer (CamHandle::largeRequestSize). A
 *  room of this size holds any request block. */
#define OSL_LARGE_REQUEST_SIZE  2097224u
/** Size of the large pair's response buffer (CamHandle::largeResponseSize). A
 *  room of this size holds any response block. */
#define OSL_LARGE_RESPONSE_SIZE 2097216u
/** Length of a request block's header: 38 bytes (the clear operation adds 8
 *  bytes of write data, 46 in all). */
#define OSL_REQUEST_HEADER_SIZE  38u
/** Length of a response block's header: 30 bytes; the camera's answer data
 *  follow it. */
#define OSL_RESPONSE_HEADER_SIZE 30u
/** Minimum length of a device key. */
#define OSL_MIN_DEVICE_KEY_LENGTH 16u

/**
 * The caller-owned camera handle, 80 bytes.
 *
 * The application allocates it and passes the same pointer to every call for
 * one camera. It is closed while `extras` is null: pass a zeroed record (or
 * one that close or a failed open left behind) to osl_CamOpen(). From open to
 * close the kit owns what the record points to (the camera's interface, the
 * mutex, the four buffers); the caller reads the fields but never changes or
 * frees them, and frees or reuses the record only when it is closed. Open,
 * operations and close of one handle run on one thread, one call at a time.
 */
typedef struct CamHandle {
    /** The open camera's `IWiaItemExtras` interface, one reference; not null
     *  exactly while the handle is open. */
    void*    extras;
    /** The named mutex that marks the device key as open, or null (no mutex
     *  could be created; the key is then not marked). */
    void*    mutex;
    /** Request buffer of the small pair (COM task allocator); null if the
     *  buffers could not be allocated. */
    uint8_t* smallRequest;
    /** Response buffer of the small pair. */
    uint8_t* smallResponse;
    /** Request buffer of the large pair. */
    uint8_t* largeRequest;
    /** Response buffer of the large pair. */
    uint8_t* largeResponse;
    /** Size of #smallRequest in bytes: #OSL_SMALL_REQUEST_SIZE. */
    uint32_t smallRequestSize;
    /** Size of #smallResponse in bytes: #OSL_SMALL_RESPONSE_SIZE. */
    uint32_t smallResponseSize;
    /** Length of the last command's request block: 38, or 46 for the clear
     *  operation; 0 before the first command. */
    uint32_t lastRequestLength;
    /** Byte count that the camera reported for the last command, the 30-byte
     *  response header included. */
    uint32_t lastResponseLength;
    /** Buffer pair of the last command: 0 small, 1 large. */
    uint32_t lastPairLarge;
    /** 0 until a command has reached the camera since open, then 1. */
    uint32_t lastCommandValid;
    /** Size of #largeRequest in bytes: #OSL_LARGE_REQUEST_SIZE. */
    uint32_t largeRequestSize;
    /** Size of #largeResponse in bytes: #OSL_LARGE_RESPONSE_SIZE. */
    uint32_t largeResponseSize;
} CamHandle;

/** @} */

/* ------------------------------------------------------- packed records */

/** @cond OSTREL_INTERNAL */
#if defined(_MSC_VER)
#pragma pack(push, 1)
#define OSL_PACKED
#else
#define OSL_PACKED __attribute__((packed))
#endif
/** @endcond */

/**
 * @defgroup records Records
 * @brief The records that operations fill: packed, little-endian, multi-byte
 * fields may stand at odd offsets (copy them out rather than taking their
 * address).
 * @{
 */

/** One setting of the settable-values list, 16 bytes. An entry that the
 *  camera sent without values, or with a type code of 13 or above, is an
 *  item of all zeros, its setting code included. */
typedef struct CanSetItem {
    /** The camera's code of the setting. */
    uint16_t code;
    /** Value type code; it selects the size of one value:
     *  | Type code | 0 | 1, 2, 6, 7 | 3, 8 | 4, 9, 11 | 5, 10, 12 |
     *  |---|---|---|---|---|---|
     *  | Bytes per value | 0 | 1 | 2 | 4 | 8 | */
    uint16_t dataType;
    /** Number of values; 0 for an item without values. */
    uint32_t valueCount;
    /** #valueCount values of the type's size, in the camera's byte order
     *  (little-endian), from the COM task allocator; null for an item without
     *  values. Freed by osl_FreeArrayMemory(). */
    void*    values;
} CanSetItem;

/** Number of value type codes that have a size: 0 to 12. */
#define OSL_SETTING_TYPE_COUNT 13
/** Bytes per value of CanSetItem::dataType 0 to 12, an initialiser for an
 *  array indexed by the type code. */
#define OSL_SETTING_ELEMENT_SIZES {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8}

/** The settable-values list, 12 bytes: filled by osl_GetCamCanSetInfo5(),
 *  owned by the caller from then on, released with osl_FreeArrayMemory(). It
 *  depends on no handle and may be released after close. */
typedef struct OSL_PACKED CamCanSetInfo5 {
    /** Number of items in #items. */
    uint32_t    itemCount;
    /** The array of #itemCount items (COM task allocator), at byte 4,
     *  unaligned. */
    CanSetItem* items;
} CamCanSetInfo5;

/** Data group 5 (the shooting state), 32 bytes: the presence bitmap and 16
 *  fields at fixed places (#OSL_GRP5_FIELD_OFFSETS, #OSL_GRP5_FIELD_SIZES).
 *  Fields that the camera did not send keep the caller's bytes. */
typedef struct OSL_PACKED CamDataGrp5 {
    /** Bit i set: field i was sent and written. */
    uint16_t fieldMask;
    /** The 16 fields, opaque to the kit: field i at record offset
     *  OSL_GRP5_FIELD_OFFSETS[i], OSL_GRP5_FIELD_SIZES[i] bytes, as the camera
     *  sent them. */
    uint8_t  fields[30];
} CamDataGrp5;

/** Data group 4 (lens and picture), 21 bytes: the presence bitmap and 14
 *  fields at fixed places (#OSL_GRP4_FIELD_OFFSETS, #OSL_GRP4_FIELD_SIZES).
 *  Fields that the camera did not send keep the caller's bytes. */
typedef struct OSL_PACKED CamDataGrp4 {
    /** Bit i set (i below 14): field i was sent and written. */
    uint16_t fieldMask;
    /** The 14 fields, opaque to the kit: field i at record offset
     *  OSL_GRP4_FIELD_OFFSETS[i], OSL_GRP4_FIELD_SIZES[i] bytes. */
    uint8_t  fields[19];
} CamDataGrp4;

/** Number of fields of data group 5. */
#define OSL_GRP5_FIELD_COUNT 16
/** Number of fields of data group 4. */
#define OSL_GRP4_FIELD_COUNT 14
/** Record offset of each field of CamDataGrp5, an initialiser for an array. */
#define OSL_GRP5_FIELD_OFFSETS {2, 8, 10, 12, 13, 14, 15, 16, 17, 18, 19, 21, 25, 27, 28, 31}
/** Size in bytes of each field of CamDataGrp5. */
#define OSL_GRP5_FIELD_SIZES   {6, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 4, 2, 1, 3, 1}
/** Record offset of each field of CamDataGrp4. */
#define OSL_GRP4_FIELD_OFFSETS {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 19, 20}
/** Size in bytes of each field of CamDataGrp4. */
#define OSL_GRP4_FIELD_SIZES   {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6, 1, 1}

/** One picture file, 274 bytes; osl_GetPictFileInfo2() fills an array of
 *  them. The kit copies each field from the camera's file entry without
 *  interpreting it; fields it does not write keep the caller's bytes. */
typedef struct OSL_PACKED PictFileInfo2 {
    /** #OSL_OBJECT_FORMAT_EXIF_JPEG when #fileType is "JPG"; otherwise not
     *  written. */
    uint16_t objectFormat;
    /** The file type text with its NUL, at most 3 characters ("JPG", ...);
     *  bytes after the NUL are not written. */
    char     fileType[4];
    /** The entry's u16 at its offset 20 (our camera: the width in pixels). */
    uint16_t numberA;
    /** The entry's u16 at its offset 22 (our camera: the height in pixels). */
    uint16_t numberB;
    /** Text A with its NUL (our camera: the file name); made empty when the
     *  camera sends none, not written when its text has no NUL in 128 bytes. */
    char     textA[128];
    /** Text B with its NUL (our camera: the capture time); not written when the
     *  camera sends none or its text has no NUL in 128 bytes. */
    char     textB[128];
    /** The entry's bytes 4 to 7 (our camera: the file handle that
     *  osl_GetPartialMovieFile() and osl_ClearImageDBSignle() take). */
    uint32_t valueB;
    /** The entry's bytes 0 to 3 (our camera: the file size in bytes). */
    uint32_t valueA;
} PictFileInfo2;

/** PTP object format of an EXIF/JPEG picture, set in PictFileInfo2::objectFormat. */
#define OSL_OBJECT_FORMAT_EXIF_JPEG 0x3801u

/** @} */

/** @cond OSTREL_INTERNAL */
#if defined(_MSC_VER)
#pragma pack(pop)
#endif
/** @endcond */

/* --------------------------------------------------------------- exports */

/**
 * @defgroup cmd OSTREL_cmd: open, close, last command data, list release
 * @{
 */

/**
 * Opens the first camera whose PnP identifier contains @p deviceKey.
 *
 * Marks the key as open with a named mutex of that name (in every process),
 * allocates the handle's four command buffers, initialises COM on the calling
 * thread, and searches the WIA devices for a digital camera of the supported
 * vendor and products whose upper-cased PnP identifier contains the key
 * (which is not upper-cased: a key with lower-case letters matches nothing).
 *
 * @param deviceKey NUL-terminated key of at least #OSL_MIN_DEVICE_KEY_LENGTH
 *        characters, typically the camera's serial.
 * @param handle a closed handle (`extras` null); filled by the call.
 * @retval OSL_S_OK the camera is open; use it on this thread only.
 * @retval OSL_S_NO_CAMERA no camera matched (or it could not be obtained);
 *         all 80 bytes of the handle are zero.
 * @retval OSL_E_INVALIDARG, checked in this order: @p handle null, @p
 *         deviceKey null, key shorter than 16 characters (handle unchanged);
 *         the key is already open in this or another process (handle
 *         initialised, pointers null).
 * @retval OSL_E_OUTOFMEMORY the handle is already open; it is unchanged.
 * @retval other a failure of CoInitialize, CoCreateInstance or the device
 *         enumeration, passed on. Open undoes itself: the mutex is closed,
 *         the command buffers it allocated are freed (their pointers null),
 *         and COM is uninitialised again where open had initialised it; the
 *         handle is closed, with only its four buffer sizes set. A thread
 *         already in a multi-threaded apartment gets CoInitialize's failure.
 *
 * If the command buffers cannot be allocated, open still succeeds for a
 * present camera, and every operation then returns #OSL_E_FAIL.
 */
OSL_API OSL_RESULT OSL_CALL osl_CamOpen(const char* deviceKey, CamHandle* handle);

/**
 * Closes an open handle: frees its buffers, closes the mutex (the key can be
 * opened again), releases the camera and undoes open's COM initialisation on
 * the calling thread, which must be the thread that opened it.
 *
 * @param handle the handle to close; all 80 bytes are zero afterwards.
 * @retval OSL_S_OK closed.
 * @retval OSL_E_INVALIDARG @p handle is null.
 * @retval OSL_E_NOINTERFACE the handle is not open (closing twice); nothing
 *         changes.
 *
 * Pointers that operations handed back into the handle's buffers are invalid
 * after close; the settable-values list is not affected.
 */
OSL_API OSL_RESULT OSL_CALL osl_CamClose(CamHandle* handle);

/**
 * Copies the request and the response block of the last command that reached
 * the camera on either pair of @p handle. Reads only the handle: it sends
 * nothing, changes nothing, and works on a closed handle too.
 *
 * The request block is 38 bytes (46 after the clear operation); the response
 * block is the camera's whole answer, its 30-byte header included, so the
 * answer data start at byte 30 of the copy. Rooms of #OSL_LARGE_REQUEST_SIZE
 * and #OSL_LARGE_RESPONSE_SIZE hold the blocks of any command.
 *
 * @param handle the handle whose last command is wanted.
 * @param requestBuffer receives the request block.
 * @param requestLength in: the room of @p requestBuffer; out: the block's
 *        length.
 * @param responseBuffer receives the response block.
 * @param responseLength in: the room of @p responseBuffer; out: the block's
 *        length.
 * @retval OSL_S_OK both blocks and lengths written.
 * @retval OSL_E_INVALIDARG @p handle is null (checked first).
 * @retval OSL_E_POINTER one of the four other arguments is null.
 * @retval OSL_E_INVALID_DATA the handle's last lengths do not fit its buffers
 *         (a handle the kit did not leave so).
 * @retval OSL_E_OUTOFMEMORY a room is smaller than its block (request tested
 *         first); nothing is written, the lengths included, so the caller
 *         does not learn the needed sizes.
 * @retval OSL_E_PENDING no command has reached the camera since open (also on
 *         a zeroed handle); nothing is written.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetLastCommandData(const CamHandle* handle,
                                                   uint8_t* requestBuffer, uint32_t* requestLength,
                                                   uint8_t* responseBuffer, uint32_t* responseLength);

/**
 * Releases a settable-values list that osl_GetCamCanSetInfo5() filled: every
 * item's value block, then the item array. Needs no handle: call it before or
 * after close, on any thread.
 *
 * @param canSetInfo the list record; the record itself stays the caller's.
 *        Its `itemCount` and `items` keep their values and name freed memory:
 *        do not read the items or release the list again.
 * @retval OSL_S_OK released (also a record with no items, or a null `items`).
 * @retval OSL_E_POINTER @p canSetInfo is null.
 */
OSL_API OSL_RESULT OSL_CALL osl_FreeArrayMemory(CamCanSetInfo5* canSetInfo);

/** @} */

/**
 * @defgroup operations Operation libraries: one camera command each
 * @brief Each operation checks its arguments in the order listed, then that
 * the handle is open (#OSL_E_NOINTERFACE), then sends one command on its
 * buffer pair.
 *
 * Failures common to every operation once the checks pass: #OSL_E_FAIL when
 * the handle's buffers are missing; a negative code of the escape call,
 * passed on; #OSL_E_CAMERA(code) when the camera answers with a PTP response
 * code other than OK; a positive code of the escape call with an OK answer,
 * passed on with the answer unused; #OSL_E_INVALID_DATA when the camera
 * reports more bytes than the response buffer holds. After any command that
 * reached the camera, osl_GetLastCommandData() returns its blocks.
 * @{
 */

/**
 * Reads data group 5, the shooting state (small pair), and unpacks the
 * fields the camera sent into @p dataGrp at their fixed places.
 *
 * @param handle an open handle.
 * @param dataGrp the record to fill: `fieldMask` and the fields present;
 *        absent fields keep the caller's bytes.
 * @retval OSL_S_OK filled.
 * @retval OSL_E_INVALIDARG @p handle null, then @p dataGrp null.
 * @retval OSL_E_CHECKSUM the answer's check byte does not match; the record
 *         is not touched.
 * @retval other as for every operation; a negative result leaves the record
 *         untouched.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamDataGrp5(CamHandle* handle, CamDataGrp5* dataGrp);

/**
 * Reads data group 4, lens and picture (small pair), like
 * osl_GetCamDataGrp5().
 *
 * @param handle an open handle.
 * @param dataGrp the record to fill: `fieldMask` and the fields present.
 * @retval OSL_S_OK filled.
 * @retval OSL_E_INVALIDARG @p handle null, then @p dataGrp null.
 * @retval OSL_E_CHECKSUM the answer's check byte does not match; the record
 *         is not touched.
 * @retval other as for every operation.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamDataGrp4(CamHandle* handle, CamDataGrp4* dataGrp);

/**
 * Reads a status block of the camera (large pair) into the caller's buffer.
 * The three parameters go to the camera unchanged and select the block.
 *
 * @param handle an open handle.
 * @param param0 first command parameter (our camera: the status page).
 * @param param1 second command parameter.
 * @param param2 third command parameter.
 * @param statusBuffer receives the block, its length in its first 4 bytes;
 *        bytes after the block keep their values.
 * @param statusBufferSize room of @p statusBuffer in bytes.
 * @param statusLength receives the byte count the camera reported, its 30-byte
 *        header included, whenever the command was sent (also on failure;
 *        0 when the buffers are missing).
 * @retval OSL_S_OK the block is copied.
 * @retval OSL_E_INVALIDARG @p handle, then @p statusBuffer, then
 *         @p statusLength null.
 * @retval OSL_E_OUTOFMEMORY the block is longer than @p statusBufferSize
 *         (tested before the checksum); nothing is copied.
 * @retval OSL_E_CHECKSUM the check byte does not match; nothing is copied.
 * @retval OSL_E_INVALID_DATA the block or its check byte lies beyond the data
 *         received.
 * @retval other as for every operation.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamStatus2(CamHandle* handle, uint32_t param0, uint32_t param1,
                                              uint32_t param2, uint8_t* statusBuffer,
                                              uint32_t statusBufferSize, uint32_t* statusLength);

/**
 * Reads the list of settable values (large pair) into a list that the kit
 * allocates with the COM task allocator and the caller owns from then on.
 *
 * @param handle an open handle.
 * @param canSetInfo receives the list. A list it still holds is neither
 *        released nor changed, only replaced: release it first.
 * @retval OSL_S_OK filled; release it with osl_FreeArrayMemory().
 * @retval OSL_E_INVALIDARG @p handle null, then @p canSetInfo null.
 * @retval OSL_E_CHECKSUM the check byte does not match; nothing allocated.
 * @retval OSL_E_OUTOFMEMORY the camera sent an empty list (the record is not
 *         touched), or memory for the list could not be obtained (whatever
 *         was allocated is released again; `itemCount` holds the number of
 *         entries and `items` is null: no list to release).
 * @retval OSL_E_INVALID_DATA entries or values lie beyond the data received;
 *         the record is not touched.
 * @retval other as for every operation.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamCanSetInfo5(CamHandle* handle, CamCanSetInfo5* canSetInfo);

/**
 * Reads the camera's picture file table (small pair) into up to @p capacity
 * records.
 *
 * @param handle an open handle.
 * @param fileInfo an array of @p capacity records; records after the files
 *        filled keep their bytes. Must not be null even when @p capacity is
 *        0 or less.
 * @param capacity number of records in @p fileInfo; 0 or less fills none.
 * @param fileCount receives the number of files on the camera, which may
 *        exceed @p capacity: call again with room for that many.
 * @param rawData receives a pointer to the table's answer data in the small
 *        response buffer; valid until the next small-pair command on the
 *        handle or close; never freed by the caller.
 * @param rawLength receives the byte count the camera reported, its 30-byte
 *        header included, so the raw data are @p rawLength − 30 bytes; 0
 *        when the command fails.
 * @retval OSL_S_OK filled; @p fileCount, @p rawData and @p rawLength written.
 * @retval OSL_E_INVALIDARG @p handle, @p fileInfo, @p fileCount, @p rawData,
 *         @p rawLength null, in this order.
 * @retval OSL_E_INVALID_DATA the offset table, an entry or a text lies beyond
 *         the data received; no record is written.
 * @retval other as for every operation; @p fileCount and @p rawData keep the
 *         caller's values.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetPictFileInfo2(CamHandle* handle, PictFileInfo2* fileInfo,
                                                 int32_t capacity, int32_t* fileCount,
                                                 uint8_t** rawData, uint32_t* rawLength);

/**
 * Fetches one live-view frame (large pair) and hands it back in place,
 * without a copy.
 *
 * @param handle an open handle.
 * @param frameData receives a pointer to the frame (the answer data, 30 bytes
 *        into the large response buffer); valid until the next large-pair
 *        command on the handle (view frame, movie, status, settings) or
 *        close; never freed by the caller.
 * @param frameLength receives the reported count, which **counts the 30-byte
 *        response header**: the frame is @p frameLength − 30 bytes (unlike
 *        osl_GetPartialMovieFile()).
 * @retval OSL_S_OK both outputs written.
 * @retval OSL_E_INVALIDARG @p handle, then @p frameData, then @p frameLength
 *         null.
 * @retval OSL_E_INVALID_DATA the camera reported fewer than 30 bytes.
 * @retval other as for every operation; the outputs are not written.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamViewFrame(CamHandle* handle, uint8_t** frameData,
                                                uint32_t* frameLength);

/**
 * Fetches part of a movie file (large pair) and hands it back in place. The
 * three values go to the camera unchanged.
 *
 * @param handle an open handle.
 * @param selector selects the file (our camera: PictFileInfo2::valueB).
 * @param firstValue sent as two parameters, low then high 32 bits (our
 *        camera: the byte offset).
 * @param secondValue sent as two parameters, low then high 32 bits; must not
 *        be 0 (our camera: the number of bytes wanted, at most 2097186).
 * @param movieData receives a pointer to the movie bytes in the large
 *        response buffer; valid until the next large-pair command on the
 *        handle or close; never freed by the caller.
 * @param movieLength receives the number of movie bytes, **without** the
 *        30-byte header (unlike osl_GetCamViewFrame()).
 * @retval OSL_S_OK both outputs written.
 * @retval OSL_E_INVALIDARG @p handle, @p movieData, @p movieLength null, or
 *         @p secondValue 0, in this order, before the handle's state.
 * @retval OSL_E_INVALID_DATA the camera reported fewer than 30 bytes.
 * @retval other as for every operation; the outputs are not written.
 */
OSL_API OSL_RESULT OSL_CALL osl_GetPartialMovieFile(CamHandle* handle, uint32_t selector,
                                                    uint64_t firstValue, uint64_t secondValue,
                                                    uint8_t** movieData, uint32_t* movieLength);

/**
 * Clears one entry of the camera's image database (small pair): a command
 * with a data phase of 8 zero bytes, so its request block is 46 bytes. The
 * export's spelling is part of the ABI.
 *
 * @param selector the entry to clear, sent unchanged (our camera: the file
 *        handle, PictFileInfo2::valueB); 0 is sent as well.
 * @param handle an open handle.
 * @retval OSL_S_OK the camera answered OK.
 * @retval OSL_E_INVALIDARG @p handle null.
 * @retval other as for every operation (when the buffers are missing,
 *         `lastPairLarge` keeps its value).
 */
OSL_API OSL_RESULT OSL_CALL osl_ClearImageDBSignle(CamHandle* handle, uint32_t selector);

/** @} */

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------ layout checks */

/** @cond OSTREL_INTERNAL */

#ifdef __cplusplus
#define OSL_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define OSL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

OSL_STATIC_ASSERT(sizeof(void*) == 8, "ostrel is a 64-bit ABI");

OSL_STATIC_ASSERT(sizeof(CamHandle) == 80, "CamHandle size");
OSL_STATIC_ASSERT(offsetof(CamHandle, extras) == 0, "CamHandle.extras");
OSL_STATIC_ASSERT(offsetof(CamHandle, mutex) == 8, "CamHandle.mutex");
OSL_STATIC_ASSERT(offsetof(CamHandle, smallRequest) == 16, "CamHandle.smallRequest");
OSL_STATIC_ASSERT(offsetof(CamHandle, smallResponse) == 24, "CamHandle.smallResponse");
OSL_STATIC_ASSERT(offsetof(CamHandle, largeRequest) == 32, "CamHandle.largeRequest");
OSL_STATIC_ASSERT(offsetof(CamHandle, largeResponse) == 40, "CamHandle.largeResponse");
OSL_STATIC_ASSERT(offsetof(CamHandle, smallRequestSize) == 48, "CamHandle.smallRequestSize");
OSL_STATIC_ASSERT(offsetof(CamHandle, smallResponseSize) == 52, "CamHandle.smallResponseSize");
OSL_STATIC_ASSERT(offsetof(CamHandle, lastRequestLength) == 56, "CamHandle.lastRequestLength");
OSL_STATIC_ASSERT(offsetof(CamHandle, lastResponseLength) == 60, "CamHandle.lastResponseLength");
OSL_STATIC_ASSERT(offsetof(CamHandle, lastPairLarge) == 64, "CamHandle.lastPairLarge");
OSL_STATIC_ASSERT(offsetof(CamHandle, lastCommandValid) == 68, "CamHandle.lastCommandValid");
OSL_STATIC_ASSERT(offsetof(CamHandle, largeRequestSize) == 72, "CamHandle.largeRequestSize");
OSL_STATIC_ASSERT(offsetof(CamHandle, largeResponseSize) == 76, "CamHandle.largeResponseSize");

OSL_STATIC_ASSERT(sizeof(CanSetItem) == 16, "CanSetItem size");
OSL_STATIC_ASSERT(offsetof(CanSetItem, code) == 0, "CanSetItem.code");
OSL_STATIC_ASSERT(offsetof(CanSetItem, dataType) == 2, "CanSetItem.dataType");
OSL_STATIC_ASSERT(offsetof(CanSetItem, valueCount) == 4, "CanSetItem.valueCount");
OSL_STATIC_ASSERT(offsetof(CanSetItem, values) == 8, "CanSetItem.values");

OSL_STATIC_ASSERT(sizeof(CamCanSetInfo5) == 12, "CamCanSetInfo5 size");
OSL_STATIC_ASSERT(offsetof(CamCanSetInfo5, itemCount) == 0, "CamCanSetInfo5.itemCount");
OSL_STATIC_ASSERT(offsetof(CamCanSetInfo5, items) == 4, "CamCanSetInfo5.items");

OSL_STATIC_ASSERT(sizeof(CamDataGrp5) == 32, "CamDataGrp5 size");
OSL_STATIC_ASSERT(offsetof(CamDataGrp5, fieldMask) == 0, "CamDataGrp5.fieldMask");
OSL_STATIC_ASSERT(offsetof(CamDataGrp5, fields) == 2, "CamDataGrp5.fields");
OSL_STATIC_ASSERT(sizeof(CamDataGrp4) == 21, "CamDataGrp4 size");
OSL_STATIC_ASSERT(offsetof(CamDataGrp4, fieldMask) == 0, "CamDataGrp4.fieldMask");
OSL_STATIC_ASSERT(offsetof(CamDataGrp4, fields) == 2, "CamDataGrp4.fields");

OSL_STATIC_ASSERT(sizeof(PictFileInfo2) == 274, "PictFileInfo2 size");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, objectFormat) == 0, "PictFileInfo2.objectFormat");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, fileType) == 2, "PictFileInfo2.fileType");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, numberA) == 6, "PictFileInfo2.numberA");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, numberB) == 8, "PictFileInfo2.numberB");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, textA) == 10, "PictFileInfo2.textA");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, textB) == 138, "PictFileInfo2.textB");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, valueB) == 266, "PictFileInfo2.valueB");
OSL_STATIC_ASSERT(offsetof(PictFileInfo2, valueA) == 270, "PictFileInfo2.valueA");

/** @endcond */

#endif /* OSTREL_OSTREL_H */
