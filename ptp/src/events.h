// The session's events: registration with the platform, the bounded queue
// and the wait that lets the platform deliver them.
#pragma once

#include <ostrel/ptp.h>

#include <cstdint>

namespace ostrel::ptp {

// Registers the session for its camera's events; sets eventsAvailable when
// they will arrive. Never fails the open: a platform without events leaves
// the session without them.
void RegisterEvents(PtpSession* session);
// Releases what RegisterEvents obtained.
void UnregisterEvents(PtpSession* session);
// Puts an event at the queue's end, or counts it as lost when the queue is
// full.
void QueueEvent(PtpSession* session, const PtpEvent& event);
// osl_PtpWaitEvent after its argument checks.
OSL_RESULT WaitEvent(PtpSession* session, uint32_t timeoutMs, PtpEvent* event);

}  // namespace ostrel::ptp
