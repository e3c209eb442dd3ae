// PTP vendor escape blocks of IWiaItemExtras::Escape, with the layouts of the
// Windows SDK's PTP header (which the mingw-w64 headers do not carry).
#pragma once

#include <ostrel_protocol/protocol.h>

#include <cstddef>
#include <cstdint>

#ifndef ESCAPE_PTP_VENDOR_COMMAND
#define ESCAPE_PTP_CLEAR_STALLS 0x0200
#define ESCAPE_PTP_VENDOR_COMMAND 0x0100
#define ESCAPE_PTP_ADD_OBJ_CMD 0x0010
#define ESCAPE_PTP_REM_OBJ_CMD 0x0020
#define ESCAPE_PTP_ADD_OBJ_RESP 0x0040
#define ESCAPE_PTP_REM_OBJ_RESP 0x0080
#define ESCAPE_PTP_ADDREM_PARM1 0x0000
#define ESCAPE_PTP_ADDREM_PARM2 0x0001
#define ESCAPE_PTP_ADDREM_PARM3 0x0002
#define ESCAPE_PTP_ADDREM_PARM4 0x0003
#define ESCAPE_PTP_ADDREM_PARM5 0x0004

#define PTP_MAX_PARAMS 5

#define PTP_NEXTPHASE_READ_DATA 3
#define PTP_NEXTPHASE_WRITE_DATA 4
#define PTP_NEXTPHASE_NO_DATA 5

#pragma pack(push, 1)
typedef struct _PTP_VENDOR_DATA_IN {
    uint16_t OpCode;
    uint32_t SessionId;
    uint32_t TransactionId;
    uint32_t Params[PTP_MAX_PARAMS];
    uint32_t NumParams;
    uint32_t NextPhase;
    uint8_t VendorWriteData[1];
} PTP_VENDOR_DATA_IN, *PPTP_VENDOR_DATA_IN;

typedef struct _PTP_VENDOR_DATA_OUT {
    uint16_t ResponseCode;
    uint32_t SessionId;
    uint32_t TransactionId;
    uint32_t Params[PTP_MAX_PARAMS];
    uint8_t VendorReadData[1];
} PTP_VENDOR_DATA_OUT, *PPTP_VENDOR_DATA_OUT;
#pragma pack(pop)
#endif

// The SDK's blocks are the wire layout the kit writes and reads.
namespace ostrel::protocol::detail {
static_assert(offsetof(PTP_VENDOR_DATA_IN, OpCode) == kRequestOpCode, "PTP_VENDOR_DATA_IN.OpCode");
static_assert(offsetof(PTP_VENDOR_DATA_IN, SessionId) == 2, "PTP_VENDOR_DATA_IN.SessionId");
static_assert(offsetof(PTP_VENDOR_DATA_IN, TransactionId) == 6, "PTP_VENDOR_DATA_IN.TransactionId");
static_assert(offsetof(PTP_VENDOR_DATA_IN, Params) == kRequestParams, "PTP_VENDOR_DATA_IN.Params");
static_assert(offsetof(PTP_VENDOR_DATA_IN, NumParams) == kRequestNumParams, "PTP_VENDOR_DATA_IN.NumParams");
static_assert(offsetof(PTP_VENDOR_DATA_IN, NextPhase) == kRequestNextPhase, "PTP_VENDOR_DATA_IN.NextPhase");
static_assert(offsetof(PTP_VENDOR_DATA_IN, VendorWriteData) == kRequestHeaderSize, "PTP_VENDOR_DATA_IN header");
static_assert(offsetof(PTP_VENDOR_DATA_OUT, ResponseCode) == kResponseCode, "PTP_VENDOR_DATA_OUT.ResponseCode");
static_assert(offsetof(PTP_VENDOR_DATA_OUT, Params) == kResponseParams, "PTP_VENDOR_DATA_OUT.Params");
static_assert(offsetof(PTP_VENDOR_DATA_OUT, VendorReadData) == kResponseHeaderSize, "PTP_VENDOR_DATA_OUT header");
static_assert(PTP_MAX_PARAMS == kMaxParams, "PTP_MAX_PARAMS");
static_assert(PTP_NEXTPHASE_READ_DATA == kPhaseReadData, "PTP_NEXTPHASE_READ_DATA");
static_assert(PTP_NEXTPHASE_WRITE_DATA == kPhaseWriteData, "PTP_NEXTPHASE_WRITE_DATA");
static_assert(PTP_NEXTPHASE_NO_DATA == kPhaseNoData, "PTP_NEXTPHASE_NO_DATA");
}  // namespace ostrel::protocol::detail
