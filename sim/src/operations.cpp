#include "operations.h"

#include <ostrel_protocol/protocol.h>

namespace ostrel::sim {

namespace {

using protocol::kPhaseNoData;
using protocol::kPhaseReadData;
using protocol::kPhaseWriteData;
using protocol::NextPhase;
using protocol::ParamCount;
namespace ptp = standard;

constexpr Op Std(uint16_t code) { return static_cast<Op>(code); }

constexpr detail::OpInfo kOps[] = {
    {Op::Clear, "clear", ParamCount(Op::Clear), ParamCount(Op::Clear), NextPhase(Op::Clear), false},
    {Op::DataGroup4, "group4", ParamCount(Op::DataGroup4), ParamCount(Op::DataGroup4), NextPhase(Op::DataGroup4),
     false},
    {Op::DataGroup5, "group5", ParamCount(Op::DataGroup5), ParamCount(Op::DataGroup5), NextPhase(Op::DataGroup5),
     false},
    {Op::ViewFrame, "frame", ParamCount(Op::ViewFrame), ParamCount(Op::ViewFrame), NextPhase(Op::ViewFrame), false},
    {Op::Status, "status", ParamCount(Op::Status), ParamCount(Op::Status), NextPhase(Op::Status), false},
    {Op::FileInfo, "files", ParamCount(Op::FileInfo), ParamCount(Op::FileInfo), NextPhase(Op::FileInfo), false},
    {Op::Settings, "settings", ParamCount(Op::Settings), ParamCount(Op::Settings), NextPhase(Op::Settings), false},
    {Op::Movie, "movie", ParamCount(Op::Movie), ParamCount(Op::Movie), NextPhase(Op::Movie), false},
    {Std(ptp::kGetDeviceInfo), "deviceinfo", 0, 0, kPhaseReadData, true},
    {Std(ptp::kGetStorageIds), "storageids", 0, 0, kPhaseReadData, true},
    {Std(ptp::kGetStorageInfo), "storageinfo", 1, 1, kPhaseReadData, true},
    {Std(ptp::kGetObjectHandles), "handles", 1, 3, kPhaseReadData, true},
    {Std(ptp::kGetObjectInfo), "objectinfo", 1, 1, kPhaseReadData, true},
    {Std(ptp::kGetObject), "object", 1, 1, kPhaseReadData, true},
    {Std(ptp::kGetThumb), "thumb", 1, 1, kPhaseReadData, true},
    {Std(ptp::kInitiateCapture), "capture", 0, 2, kPhaseNoData, true},
    {Std(ptp::kGetDevicePropDesc), "propdesc", 1, 1, kPhaseReadData, true},
    {Std(ptp::kGetDevicePropValue), "getprop", 1, 1, kPhaseReadData, true},
    {Std(ptp::kSetDevicePropValue), "setprop", 1, 1, kPhaseWriteData, true},
    {Std(ptp::kGetPartialObject), "partial", 3, 3, kPhaseReadData, true},
};
constexpr size_t kVendorOps = sizeof protocol::kAllOps / sizeof protocol::kAllOps[0];
constexpr bool VendorOpsFirst() {
    for (size_t i = 0; i < kVendorOps; ++i)
        if (kOps[i].op != protocol::kAllOps[i] || kOps[i].standard) return false;
    for (size_t i = kVendorOps; i < sizeof kOps / sizeof kOps[0]; ++i)
        if (!kOps[i].standard) return false;
    return true;
}
static_assert(VendorOpsFirst());

}  // namespace

const detail::OpInfo* detail::FindOp(uint16_t code) {
    for (const OpInfo& o : kOps)
        if (protocol::Code(o.op) == code) return &o;
    return nullptr;
}

const detail::OpInfo* detail::AllOps(size_t* count) {
    *count = sizeof kOps / sizeof kOps[0];
    return kOps;
}

const char* OpName(Op op) {
    for (const detail::OpInfo& o : kOps)
        if (o.op == op) return o.name;
    return "?";
}

std::optional<Op> ParseOp(std::string_view name) {
    for (const detail::OpInfo& o : kOps)
        if (name == o.name) return o.op;
    return std::nullopt;
}

std::vector<Op> SupportedOps() {
    std::vector<Op> ops;
    for (const detail::OpInfo& o : kOps) ops.push_back(o.op);
    return ops;
}

}  // namespace ostrel::sim
