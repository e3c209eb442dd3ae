// Text forms of the camera's bytes: in the documents and in the program's text output.
#pragma once

#include <ostrel_protocol/bytes.h>
#include <ostrel_model/fields.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::documents {

// Classic hex dump, 16 bytes a line with offsets and printable characters;
// after `limit` bytes one line says how many were left out.
std::string HexDump(const uint8_t* bytes, size_t size, size_t limit = SIZE_MAX);

// Bytes as "0A 57 1E".
std::string HexBytes(const uint8_t* bytes, size_t size);

// Little-endian integer of up to 8 bytes.
using protocol::LoadLE;

// One data-group or status field in the form the layout gives it.
std::string FormatField(model::Format format, const char* const* names, const uint8_t* bytes, size_t size);

// One value of the settable-values list, by its type code; enum codes are
// named when `names` knows them.
std::string FormatSettingValue(uint16_t type, const uint8_t* value, const char* const* names);

// "5.0 MB", "812 kB", "93 B"
std::string FormatBytes(uint64_t bytes);

}  // namespace ostrel::documents
