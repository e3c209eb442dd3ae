#include "events.h"

#include <ostrel_platform/platform.h>

namespace ostrel::ptp {

namespace {

// Takes the oldest queued event, or reports the lost ones first.
OSL_RESULT Take(PtpSession* session, PtpEvent* event) {
    if (session->queueLost != 0) {
        *event = PtpEvent{};
        event->lost = session->queueLost;
        session->queueLost = 0;
        return OSL_E_PTP_EVENTS_LOST;
    }
    if (session->queueCount == 0) return OSL_S_PTP_NO_EVENT;
    *event = session->queue[session->queueHead];
    session->queueHead = (session->queueHead + 1) % OSL_PTP_EVENT_QUEUE_SIZE;
    --session->queueCount;
    return OSL_S_OK;
}

}  // namespace

void RegisterEvents(PtpSession* session) {
    session->eventRegistration[0] = nullptr;
    session->eventRegistration[1] = nullptr;
    session->eventCallback = nullptr;
    session->eventsAvailable = 0;
}

void UnregisterEvents(PtpSession* session) {
    session->eventRegistration[0] = nullptr;
    session->eventRegistration[1] = nullptr;
    session->eventCallback = nullptr;
    session->eventsAvailable = 0;
}

void QueueEvent(PtpSession* session, const PtpEvent& event) {
    if (session->queueCount >= OSL_PTP_EVENT_QUEUE_SIZE) {
        if (session->queueLost != UINT32_MAX) ++session->queueLost;
        return;
    }
    session->queue[(session->queueHead + session->queueCount) % OSL_PTP_EVENT_QUEUE_SIZE] = event;
    ++session->queueCount;
}

OSL_RESULT WaitEvent(PtpSession* session, uint32_t timeoutMs, PtpEvent* event) {
    (void)timeoutMs;
    if (session->queueCount != 0 || session->queueLost != 0) return Take(session, event);
    if (session->eventsAvailable == 0) return OSL_E_PTP_NO_EVENTS;
    return Take(session, event);
}

}  // namespace ostrel::ptp
