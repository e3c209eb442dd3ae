// Discovery's trace hook: takes printf-style formats and arguments ("%ws"
// arguments are wide texts) and emits nothing. It formats nothing either, so
// tracing costs no more than the call.
#pragma once

namespace ostrel::cmd {

inline void Trace(const char* /*format*/, ...) {}

}  // namespace ostrel::cmd
