// The camera's state between processes: one text file per serial in a
// folder of the user's own, written atomically, read with every field
// checked.
#pragma once

#include "state.h"

#include <string>
#include <string_view>

namespace ostrel::sim::detail {

// The text of a state, and back: false (with the reason in `why`, naming
// the line) for a text that is not exactly a state of this format.
std::string EncodeState(const Saved& saved);
bool DecodeState(std::string_view text, Saved* saved, std::string* why);

// Reads SERIAL.state from `folder`: true
// with `saved` filled when it holds a state, false when there is none or it
// was refused, `problem` then saying why (empty for a missing file). The
// folder must be a real directory (no link) owned by this user and writable
// by no one else; the file a regular file of this user's, at most 4 MiB.
bool LoadState(const std::string& folder, const std::string& serial, Saved* saved, std::string* problem);
// The stamp of SERIAL.state now.
StateStamp StampState(const std::string& folder, const std::string& serial);

// Replaces SERIAL.state atomically (a temporary file renamed over it),
// creating the folder (mode 0700) and its missing parents first.
bool SaveState(const std::string& folder, const std::string& serial, const Saved& saved, std::string* problem);

}  // namespace ostrel::sim::detail
