// Decoders of the standard PTP datasets and the encoding of property
// values: pure functions over bytes, each bounded by the answer's length, so
// that they can run over arbitrary input (the fuzz targets do).
//
// Every decoder reads only `data[0, length)`, and writes the caller's
// record only when the whole answer decoded: a failure leaves it as it was.
// Failures: OSL_E_INVALID_DATA (a field, string or array beyond the answer,
// a string whose last unit is not its terminator, a form flag or count the
// standard does not allow), OSL_E_PTP_UNKNOWN_TYPE (a data type the standard
// does not define), OSL_E_PTP_TOO_LONG (a valid list or value longer than
// the record's room). Bytes after the dataset are ignored.
#pragma once

#include <ostrel/ptp.h>

#include <cstdint>

namespace ostrel::ptp {

// Wire size of an integer data type (1 to 16); 0 for strings, arrays and
// types the standard does not define.
uint32_t IntegerSize(uint16_t dataType);
// Whether the standard defines the type: an integer, an array of one, or
// the string.
bool KnownType(uint16_t dataType);

OSL_RESULT DecodeDeviceInfo(const uint8_t* data, uint32_t length, PtpDeviceInfo* info);
OSL_RESULT DecodeStorageInfo(const uint8_t* data, uint32_t length, PtpStorageInfo* info);
OSL_RESULT DecodeObjectInfo(const uint8_t* data, uint32_t length, PtpObjectInfo* info);

// A u32 array (storage ids, object handles): the first min(count,
// capacity) elements go to `out` (may be null when capacity is 0), the count
// to *count.
OSL_RESULT DecodeU32Array(const uint8_t* data, uint32_t length, uint32_t* out, uint32_t capacity, uint32_t* count);

// A DevicePropDesc; the first min(enumCount, capacity) enumeration values go
// to `enumValues` (may be null when capacity is 0).
OSL_RESULT DecodePropDesc(const uint8_t* data, uint32_t length, PtpPropDesc* desc, PtpValue* enumValues,
                          uint32_t capacity);

// One value of `dataType` at the start of the data: a GetDevicePropValue
// answer.
OSL_RESULT DecodeValue(const uint8_t* data, uint32_t length, uint16_t dataType, PtpValue* value);

// Encodes `value` in its type's wire form into `out` (room bytes), *written
// its length. OSL_E_INVALIDARG: an unknown type, a length that does not fit
// the type (an integer's length not its size, an array's not a multiple of
// the element size, a string without its NUL in `data` or longer than 255
// units), the integer's upper bytes not the extension of its value, or the
// room too small.
OSL_RESULT EncodeValue(const PtpValue& value, uint8_t* out, uint32_t room, uint32_t* written);

// Whether `value` may be set on the property whose description is the
// DevicePropDesc answer `desc`: the same data type (OSL_E_PTP_TYPE_MISMATCH),
// settable (OSL_E_PTP_READ_ONLY), within the range on its step or equal to
// an enumeration value (OSL_E_PTP_VALUE_NOT_ALLOWED). The enumeration is
// walked over the answer, so it needs no room of its own. On success the
// value's wire form is in `wire` (room bytes), *written its length.
OSL_RESULT CheckSetValue(const uint8_t* desc, uint32_t length, const PtpValue& value, uint8_t* wire, uint32_t room,
                         uint32_t* written);

}  // namespace ostrel::ptp
