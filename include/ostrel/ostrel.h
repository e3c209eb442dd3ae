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

#include <stddef.h>
#include <stdint.h>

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

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- results */

typedef int32_t OSL_RESULT;

#define OSL_S_OK            ((OSL_RESULT)0x00000000)
/* osl_CamOpen only: no camera could be opened; the handle is zeroed. */
#define OSL_S_NO_CAMERA     ((OSL_RESULT)0x00000001)
#define OSL_E_INVALIDARG    ((OSL_RESULT)0x80070057u)
#define OSL_E_POINTER       ((OSL_RESULT)0x80004003u)
#define OSL_E_NOINTERFACE   ((OSL_RESULT)0x80004002u)
#define OSL_E_OUTOFMEMORY   ((OSL_RESULT)0x8007000Eu)
#define OSL_E_FAIL          ((OSL_RESULT)0x80004005u)
#define OSL_E_PENDING       ((OSL_RESULT)0x8000000Au)
/* The camera's answer (or a length derived from it) breaks a bound of its
 * layout or of the buffer it arrived in: ERROR_INVALID_DATA in result form. */
#define OSL_E_INVALID_DATA  ((OSL_RESULT)0x8007000Du)
/* Failures reported by the camera: 0xA0000000 | PTP response code. */
#define OSL_E_CAMERA_BASE   ((OSL_RESULT)0xA0000000u)
#define OSL_E_CAMERA(responseCode) \
    ((OSL_RESULT)(0xA0000000u | ((uint32_t)(responseCode) & 0xFFFFu)))
#define OSL_IS_CAMERA_CODE(r) ((((uint32_t)(r)) & 0xF0000000u) == 0xA0000000u)
/* A checksum mismatch reads as the camera's response code 0xA081. */
#define OSL_E_CHECKSUM      ((OSL_RESULT)0xA000A081u)

/* PTP response code that means OK. */
#define OSL_PTP_RESPONSE_OK 0x2001u

/* ------------------------------------------------------------ the handle */

/* Buffer sizes that osl_CamOpen writes into the handle. */
#define OSL_SMALL_REQUEST_SIZE  61254u
#define OSL_SMALL_RESPONSE_SIZE 61246u
#define OSL_LARGE_REQUEST_SIZE  2097224u
#define OSL_LARGE_RESPONSE_SIZE 2097216u
/* Request and response header lengths of the vendor escape blocks. */
#define OSL_REQUEST_HEADER_SIZE  38u
#define OSL_RESPONSE_HEADER_SIZE 30u
/* Minimum length of a device key. */
#define OSL_MIN_DEVICE_KEY_LENGTH 16u

/*
 * The caller-owned camera handle, 80 bytes. Zero it (or reuse one that close
 * or a failed open left behind) before osl_CamOpen. Open, operations and
 * close of one handle run on one thread, one call at a time.
 */
typedef struct CamHandle {
    void*    extras;             /* IWiaItemExtras* of the open camera; null when closed */
    void*    mutex;              /* named mutex marking the device key, or null */
    uint8_t* smallRequest;
    uint8_t* smallResponse;
    uint8_t* largeRequest;
    uint8_t* largeResponse;
    uint32_t smallRequestSize;
    uint32_t smallResponseSize;
    uint32_t lastRequestLength;  /* 38, or 46 for the clear operation */
    uint32_t lastResponseLength; /* reported count, 30-byte header included */
    uint32_t lastPairLarge;      /* 0 small pair, 1 large pair */
    uint32_t lastCommandValid;   /* 1 once a command reached the camera */
    uint32_t largeRequestSize;
    uint32_t largeResponseSize;
} CamHandle;

/* ------------------------------------------------------- packed records */

#if defined(_MSC_VER)
#pragma pack(push, 1)
#define OSL_PACKED
#else
#define OSL_PACKED __attribute__((packed))
#endif

/* One setting of the settable-values list, 16 bytes (naturally gap-free). */
typedef struct CanSetItem {
    uint16_t code;       /* the camera's setting code */
    uint16_t dataType;   /* value type code; selects the element size */
    uint32_t valueCount; /* 0 for an item without values */
    void*    values;     /* valueCount elements, from the COM task allocator */
} CanSetItem;

/* The settable-values list, 12 bytes; released with osl_FreeArrayMemory. */
typedef struct OSL_PACKED CamCanSetInfo5 {
    uint32_t    itemCount;
    CanSetItem* items;   /* at byte 4, unaligned */
} CamCanSetInfo5;

/* Data group 5, 32 bytes: the presence bitmap and 16 fields at fixed places. */
typedef struct OSL_PACKED CamDataGrp5 {
    uint16_t fieldMask;
    uint8_t  fields[30];
} CamDataGrp5;

/* Data group 4, 21 bytes: the presence bitmap and 14 fields at fixed places. */
typedef struct OSL_PACKED CamDataGrp4 {
    uint16_t fieldMask;
    uint8_t  fields[19];
} CamDataGrp4;

/* Number of fields and the record offset of each field of the data groups. */
#define OSL_GRP5_FIELD_COUNT 16
#define OSL_GRP4_FIELD_COUNT 14
#define OSL_GRP5_FIELD_OFFSETS {2, 8, 10, 12, 13, 14, 15, 16, 17, 18, 19, 21, 25, 27, 28, 31}
#define OSL_GRP5_FIELD_SIZES   {6, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 4, 2, 1, 3, 1}
#define OSL_GRP4_FIELD_OFFSETS {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 19, 20}
#define OSL_GRP4_FIELD_SIZES   {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6, 1, 1}

/* One picture file, 274 bytes; osl_GetPictFileInfo2 fills an array of them. */
typedef struct OSL_PACKED PictFileInfo2 {
    uint16_t objectFormat; /* 0x3801 when fileType is "JPG"; else the caller's value */
    char     fileType[4];
    uint16_t numberA;
    uint16_t numberB;
    char     textA[128];
    char     textB[128];
    uint32_t valueB;       /* entry bytes 4..7 */
    uint32_t valueA;       /* entry bytes 0..3 */
} PictFileInfo2;

#define OSL_OBJECT_FORMAT_EXIF_JPEG 0x3801u

#if defined(_MSC_VER)
#pragma pack(pop)
#endif

/* --------------------------------------------------------------- exports */

/* OSTREL_cmd */
OSL_API OSL_RESULT OSL_CALL osl_CamOpen(const char* deviceKey, CamHandle* handle);
OSL_API OSL_RESULT OSL_CALL osl_CamClose(CamHandle* handle);
OSL_API OSL_RESULT OSL_CALL osl_GetLastCommandData(const CamHandle* handle,
                                                   uint8_t* requestBuffer, uint32_t* requestLength,
                                                   uint8_t* responseBuffer, uint32_t* responseLength);
OSL_API OSL_RESULT OSL_CALL osl_FreeArrayMemory(CamCanSetInfo5* canSetInfo);

/* OSTREL_GetCamDataGrp5, OSTREL_GetCamDataGrp4 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamDataGrp5(CamHandle* handle, CamDataGrp5* dataGrp);
OSL_API OSL_RESULT OSL_CALL osl_GetCamDataGrp4(CamHandle* handle, CamDataGrp4* dataGrp);

/* OSTREL_GetCamStatus2 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamStatus2(CamHandle* handle, uint32_t param0, uint32_t param1,
                                              uint32_t param2, uint8_t* statusBuffer,
                                              uint32_t statusBufferSize, uint32_t* statusLength);

/* OSTREL_GetCamCanSetInfo5 */
OSL_API OSL_RESULT OSL_CALL osl_GetCamCanSetInfo5(CamHandle* handle, CamCanSetInfo5* canSetInfo);

/* OSTREL_GetPictFileInfo2 */
OSL_API OSL_RESULT OSL_CALL osl_GetPictFileInfo2(CamHandle* handle, PictFileInfo2* fileInfo,
                                                 int32_t capacity, int32_t* fileCount,
                                                 uint8_t** rawData, uint32_t* rawLength);

/* OSTREL_GetCamViewFrame */
OSL_API OSL_RESULT OSL_CALL osl_GetCamViewFrame(CamHandle* handle, uint8_t** frameData,
                                                uint32_t* frameLength);

/* OSTREL_GetPartialMovieFile */
OSL_API OSL_RESULT OSL_CALL osl_GetPartialMovieFile(CamHandle* handle, uint32_t selector,
                                                    uint64_t firstValue, uint64_t secondValue,
                                                    uint8_t** movieData, uint32_t* movieLength);

/* OSTREL_ClearImageDBSingle (the export's spelling is part of the ABI) */
OSL_API OSL_RESULT OSL_CALL osl_ClearImageDBSignle(CamHandle* handle, uint32_t selector);

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------ layout checks */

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

#endif /* OSTREL_OSTREL_H */
