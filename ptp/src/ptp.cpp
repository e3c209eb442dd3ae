// The exports of ostrel_ptp: standard PTP operations through the kit's
// command exchange on a handle that osl_CamOpen opened, with the session's
// state in the caller's PtpSession record.
#include "decode.h"
#include "events.h"

#include <ostrel/ptp.h>
#include <ostrel_ops/can_set_decode.h>
#include <ostrel_ops/exchange.h>
#include <ostrel_ops/release.h>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/protocol.h>

#include <cstring>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::Request;

namespace {

constexpr uint16_t kFirstStandardOp = 0x1000;

bool Lists(const PtpSession& session, uint16_t opcode) {
    if (opcode < kFirstStandardOp || opcode > kFirstStandardOp + 0xFF) return false;
    const uint32_t bit = opcode - kFirstStandardOp;
    return (session.operations[bit / 8] >> (bit % 8)) & 1u;
}

// Keeps the operations the device information lists (the standard ones,
// 0x1000 to 0x10FF, and whether the settable-values list is among them).
void KeepOperations(PtpSession* session, const PtpDeviceInfo& info) {
    std::memset(session->operations, 0, sizeof session->operations);
    session->listsCanSetList = 0;
    for (uint32_t i = 0; i < info.operationCount && i < OSL_PTP_LIST_MAX; ++i) {
        const uint16_t code = info.operations[i];
        if (code == OSL_PTP_OP_VENDOR_CAN_SET_LIST) session->listsCanSetList = 1;
        if (code < kFirstStandardOp || code > kFirstStandardOp + 0xFF) continue;
        const uint32_t bit = code - kFirstStandardOp;
        session->operations[bit / 8] = static_cast<uint8_t>(session->operations[bit / 8] | (1u << (bit % 8)));
    }
}

// The session is open on an open handle, and the camera lists `opcode`.
OSL_RESULT Ready(const PtpSession* session, uint16_t opcode) {
    if (session->state != OSL_PTP_SESSION_OPEN || session->camera == nullptr || session->camera->extras == nullptr)
        return OSL_E_NOINTERFACE;
    if (!Lists(*session, opcode)) return OSL_E_PTP_NOT_SUPPORTED;
    return OSL_S_OK;
}

struct Command {
    Pair pair;
    uint16_t opcode;
    uint32_t params[3];
    uint32_t numParams;
    uint32_t phase;
    const uint8_t* writeData;
    uint32_t writeLength;
};

OSL_RESULT Send(CamHandle* camera, const Command& command, Answer* answer) {
    Request request;
    request.pair = command.pair;
    request.opcode = command.opcode;
    for (uint32_t i = 0; i < command.numParams && i < 3; ++i) request.params[i] = command.params[i];
    request.numParams = command.numParams;
    request.nextPhase = command.phase;
    request.writeData = command.writeData;
    request.writeLength = command.writeLength;
    return ostrel::ops::SendVendorCommand(camera, request, answer);
}

Command Read(Pair pair, uint16_t opcode, uint32_t numParams = 0, uint32_t p0 = 0, uint32_t p1 = 0,
             uint32_t p2 = 0) {
    return Command{pair, opcode, {p0, p1, p2}, numParams, ostrel::protocol::kPhaseReadData, nullptr, 0};
}

OSL_RESULT ReadDeviceInfo(CamHandle* camera, PtpDeviceInfo* info) {
    Answer answer;
    const OSL_RESULT r = Send(camera, Read(Pair::Small, OSL_PTP_OP_GET_DEVICE_INFO), &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodeDeviceInfo(answer.data, answer.dataLength, info);
}

// Whether the settable-values list allows `value` for `propertyCode`: true
// when the list has no values for the property, or the value (an integer)
// equals one of them. Values of other types are not in the list.
bool ListAllows(const CamCanSetInfo5& list, uint16_t propertyCode, const PtpValue& value) {
    if (ostrel::ptp::IntegerSize(value.dataType) == 0 || list.items == nullptr) return true;
    constexpr uint8_t kSizes[OSL_SETTING_TYPE_COUNT] = OSL_SETTING_ELEMENT_SIZES;
    const bool isSigned = (value.dataType & 1u) != 0;
    bool listed = false;
    for (uint32_t i = 0; i < list.itemCount; ++i) {
        const CanSetItem& item = list.items[i];
        if (item.code != propertyCode || item.valueCount == 0 || item.values == nullptr ||
            item.dataType >= OSL_SETTING_TYPE_COUNT || kSizes[item.dataType] == 0)
            continue;
        listed = true;
        const uint32_t size = kSizes[item.dataType];
        const auto* values = static_cast<const uint8_t*>(item.values);
        for (uint32_t k = 0; k < item.valueCount; ++k) {
            // The list's value widened as the property's type widens its own.
            uint8_t wide[16];
            std::memcpy(wide, values + uint64_t{k} * size, size);
            const uint8_t fill = isSigned && (wide[size - 1] & 0x80u) != 0 ? 0xFF : 0x00;
            std::memset(wide + size, fill, 16 - size);
            if (std::memcmp(wide, value.data, 16) == 0) return true;
        }
    }
    return !listed;
}

// The settable-values list's verdict on `value`: OSL_S_OK, a refusal, or
// the failure of reading the list.
OSL_RESULT CheckAgainstList(CamHandle* camera, uint16_t propertyCode, const PtpValue& value) {
    const Request request = ostrel::ops::RequestFor(ostrel::protocol::Op::Settings);
    Answer answer;
    OSL_RESULT r = ostrel::ops::SendVendorCommand(camera, request, &answer);
    if (r != OSL_S_OK) return r;
    CamCanSetInfo5 list{};
    r = ostrel::ops::DecodeCanSetAnswer(answer.data, answer.dataLength, &list);
    if (r != OSL_S_OK) return r;
    const bool allowed = ListAllows(list, propertyCode, value);
    ostrel::ops::ReleaseCanSetItems(list.items, list.itemCount);
    return allowed ? OSL_S_OK : OSL_E_PTP_VALUE_NOT_ALLOWED;
}

// A data phase handed back in place.
OSL_RESULT InPlace(PtpSession* session, const Command& command, uint8_t** data, uint32_t* length) {
    Answer answer;
    const OSL_RESULT r = Send(session->camera, command, &answer);
    if (r != OSL_S_OK) return r;
    *data = answer.data;
    *length = answer.dataLength;
    return OSL_S_OK;
}

}  // namespace

extern "C" {

OSL_API OSL_RESULT OSL_CALL osl_PtpOpen(CamHandle* camera, PtpSession* session, PtpDeviceInfo* info) {
    if (camera == nullptr || session == nullptr) return OSL_E_INVALIDARG;
    if (camera->extras == nullptr) return OSL_E_NOINTERFACE;
    if (session->state == OSL_PTP_SESSION_OPEN) return OSL_E_OUTOFMEMORY;

    PtpDeviceInfo read;
    const OSL_RESULT r = ReadDeviceInfo(camera, &read);
    if (r != OSL_S_OK) return r;
    std::memset(session, 0, sizeof *session);
    KeepOperations(session, read);
    session->camera = camera;
    session->state = OSL_PTP_SESSION_OPEN;
    ostrel::ptp::RegisterEvents(session);
    if (info != nullptr) std::memcpy(info, &read, sizeof read);
    return OSL_S_OK;
}

OSL_API OSL_RESULT OSL_CALL osl_PtpClose(PtpSession* session) {
    if (session == nullptr) return OSL_E_INVALIDARG;
    if (session->state != OSL_PTP_SESSION_OPEN) return OSL_E_NOINTERFACE;
    ostrel::ptp::UnregisterEvents(session);
    std::memset(session, 0, sizeof *session);
    return OSL_S_OK;
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetDeviceInfo(PtpSession* session, PtpDeviceInfo* info) {
    if (session == nullptr || info == nullptr) return OSL_E_INVALIDARG;
    if (session->state != OSL_PTP_SESSION_OPEN || session->camera == nullptr || session->camera->extras == nullptr)
        return OSL_E_NOINTERFACE;
    PtpDeviceInfo read;
    const OSL_RESULT r = ReadDeviceInfo(session->camera, &read);
    if (r != OSL_S_OK) return r;
    KeepOperations(session, read);
    std::memcpy(info, &read, sizeof read);
    return OSL_S_OK;
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetStorageIDs(PtpSession* session, uint32_t* storageIds, uint32_t capacity,
                                                 uint32_t* count) {
    if (session == nullptr || (storageIds == nullptr && capacity != 0) || count == nullptr) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_STORAGE_IDS);
    if (r != OSL_S_OK) return r;
    Answer answer;
    r = Send(session->camera, Read(Pair::Small, OSL_PTP_OP_GET_STORAGE_IDS), &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodeU32Array(answer.data, answer.dataLength, storageIds, capacity, count);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetStorageInfo(PtpSession* session, uint32_t storageId, PtpStorageInfo* info) {
    if (session == nullptr || info == nullptr) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_STORAGE_INFO);
    if (r != OSL_S_OK) return r;
    Answer answer;
    r = Send(session->camera, Read(Pair::Small, OSL_PTP_OP_GET_STORAGE_INFO, 1, storageId), &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodeStorageInfo(answer.data, answer.dataLength, info);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetObjectHandles(PtpSession* session, uint32_t storageId, uint16_t objectFormat,
                                                    uint32_t parent, uint32_t* handles, uint32_t capacity,
                                                    uint32_t* count) {
    if (session == nullptr || (handles == nullptr && capacity != 0) || count == nullptr) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_OBJECT_HANDLES);
    if (r != OSL_S_OK) return r;
    Answer answer;
    r = Send(session->camera, Read(Pair::Large, OSL_PTP_OP_GET_OBJECT_HANDLES, 3, storageId, objectFormat, parent),
             &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodeU32Array(answer.data, answer.dataLength, handles, capacity, count);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetObjectInfo(PtpSession* session, uint32_t objectHandle, PtpObjectInfo* info) {
    if (session == nullptr || info == nullptr) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_OBJECT_INFO);
    if (r != OSL_S_OK) return r;
    Answer answer;
    r = Send(session->camera, Read(Pair::Small, OSL_PTP_OP_GET_OBJECT_INFO, 1, objectHandle), &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodeObjectInfo(answer.data, answer.dataLength, info);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetPartialObject(PtpSession* session, uint32_t objectHandle, uint32_t offset,
                                                    uint32_t maxBytes, uint8_t** data, uint32_t* length) {
    if (session == nullptr || data == nullptr || length == nullptr) return OSL_E_INVALIDARG;
    if (maxBytes == 0 || maxBytes > OSL_PTP_MAX_SLICE) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_PARTIAL_OBJECT);
    if (r != OSL_S_OK) return r;
    Answer answer;
    r = Send(session->camera, Read(Pair::Large, OSL_PTP_OP_GET_PARTIAL_OBJECT, 3, objectHandle, offset, maxBytes),
             &answer);
    if (r != OSL_S_OK) return r;
    // More bytes than asked for would be another slice's: refused, so a
    // resumed download cannot take them for its own.
    if (answer.dataLength > maxBytes) return OSL_E_INVALID_DATA;
    *data = answer.data;
    *length = answer.dataLength;
    return OSL_S_OK;
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetObject(PtpSession* session, uint32_t objectHandle, uint8_t** data,
                                             uint32_t* length) {
    if (session == nullptr || data == nullptr || length == nullptr) return OSL_E_INVALIDARG;
    const OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_OBJECT);
    if (r != OSL_S_OK) return r;
    return InPlace(session, Read(Pair::Large, OSL_PTP_OP_GET_OBJECT, 1, objectHandle), data, length);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetThumb(PtpSession* session, uint32_t objectHandle, uint8_t** data,
                                            uint32_t* length) {
    if (session == nullptr || data == nullptr || length == nullptr) return OSL_E_INVALIDARG;
    const OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_THUMB);
    if (r != OSL_S_OK) return r;
    return InPlace(session, Read(Pair::Large, OSL_PTP_OP_GET_THUMB, 1, objectHandle), data, length);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpInitiateCapture(PtpSession* session, uint32_t storageId, uint16_t objectFormat) {
    if (session == nullptr) return OSL_E_INVALIDARG;
    const OSL_RESULT r = Ready(session, OSL_PTP_OP_INITIATE_CAPTURE);
    if (r != OSL_S_OK) return r;
    Command command{Pair::Small,   OSL_PTP_OP_INITIATE_CAPTURE, {storageId, objectFormat, 0}, 2,
                    ostrel::protocol::kPhaseNoData, nullptr, 0};
    Answer answer;
    return Send(session->camera, command, &answer);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetDevicePropDesc(PtpSession* session, uint16_t propertyCode, PtpPropDesc* desc,
                                                     PtpValue* enumValues, uint32_t capacity) {
    if (session == nullptr || desc == nullptr || (enumValues == nullptr && capacity != 0)) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_DEVICE_PROP_DESC);
    if (r != OSL_S_OK) return r;
    Answer answer;
    r = Send(session->camera, Read(Pair::Large, OSL_PTP_OP_GET_DEVICE_PROP_DESC, 1, propertyCode), &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodePropDesc(answer.data, answer.dataLength, desc, enumValues, capacity);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpGetDevicePropValue(PtpSession* session, uint16_t propertyCode, uint16_t dataType,
                                                      PtpValue* value) {
    if (session == nullptr || value == nullptr) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_GET_DEVICE_PROP_VALUE);
    if (r != OSL_S_OK) return r;
    if (dataType != 0 && !ostrel::ptp::KnownType(dataType)) return OSL_E_PTP_UNKNOWN_TYPE;
    Answer answer;
    if (dataType == 0) {
        r = Ready(session, OSL_PTP_OP_GET_DEVICE_PROP_DESC);
        if (r != OSL_S_OK) return r;
        r = Send(session->camera, Read(Pair::Large, OSL_PTP_OP_GET_DEVICE_PROP_DESC, 1, propertyCode), &answer);
        if (r != OSL_S_OK) return r;
        PtpPropDesc desc;
        r = ostrel::ptp::DecodePropDesc(answer.data, answer.dataLength, &desc, nullptr, 0);
        if (r != OSL_S_OK) return r;
        dataType = desc.dataType;
    }
    r = Send(session->camera, Read(Pair::Small, OSL_PTP_OP_GET_DEVICE_PROP_VALUE, 1, propertyCode), &answer);
    if (r != OSL_S_OK) return r;
    return ostrel::ptp::DecodeValue(answer.data, answer.dataLength, dataType, value);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpSetDevicePropValue(PtpSession* session, uint16_t propertyCode,
                                                      const PtpValue* value) {
    if (session == nullptr || value == nullptr) return OSL_E_INVALIDARG;
    OSL_RESULT r = Ready(session, OSL_PTP_OP_SET_DEVICE_PROP_VALUE);
    if (r != OSL_S_OK) return r;
    r = Ready(session, OSL_PTP_OP_GET_DEVICE_PROP_DESC);  // the value is checked against the description
    if (r != OSL_S_OK) return r;
    if (!ostrel::ptp::KnownType(value->dataType)) return OSL_E_INVALIDARG;

    Answer answer;
    r = Send(session->camera, Read(Pair::Large, OSL_PTP_OP_GET_DEVICE_PROP_DESC, 1, propertyCode), &answer);
    if (r != OSL_S_OK) return r;
    // A string of 254 units takes 509 bytes, an array of the largest value
    // 4 + OSL_PTP_VALUE_SIZE.
    uint8_t wire[4 + OSL_PTP_VALUE_SIZE];
    uint32_t wireLength = 0;
    r = ostrel::ptp::CheckSetValue(answer.data, answer.dataLength, *value, wire, sizeof wire, &wireLength);
    if (r != OSL_S_OK) return r;
    if (session->listsCanSetList != 0) {
        r = CheckAgainstList(session->camera, propertyCode, *value);
        if (r != OSL_S_OK) return r;
    }

    Command command{Pair::Small,   OSL_PTP_OP_SET_DEVICE_PROP_VALUE, {propertyCode, 0, 0}, 1,
                    ostrel::protocol::kPhaseWriteData, wire, wireLength};
    return Send(session->camera, command, &answer);
}

OSL_API OSL_RESULT OSL_CALL osl_PtpWaitEvent(PtpSession* session, uint32_t timeoutMs, PtpEvent* event) {
    if (session == nullptr || event == nullptr) return OSL_E_INVALIDARG;
    if (session->state != OSL_PTP_SESSION_OPEN || session->camera == nullptr || session->camera->extras == nullptr)
        return OSL_E_NOINTERFACE;
    return ostrel::ptp::WaitEvent(session, timeoutMs, event);
}

}  // extern "C"
