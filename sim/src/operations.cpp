#include "operations.h"

#include <ostrel_protocol/protocol.h>

namespace ostrel::sim {

namespace {

using protocol::NextPhase;
using protocol::ParamCount;

constexpr detail::OpInfo kOps[] = {
    {Op::Clear, "clear", ParamCount(Op::Clear), NextPhase(Op::Clear)},
    {Op::DataGroup4, "group4", ParamCount(Op::DataGroup4), NextPhase(Op::DataGroup4)},
    {Op::DataGroup5, "group5", ParamCount(Op::DataGroup5), NextPhase(Op::DataGroup5)},
    {Op::ViewFrame, "frame", ParamCount(Op::ViewFrame), NextPhase(Op::ViewFrame)},
    {Op::Status, "status", ParamCount(Op::Status), NextPhase(Op::Status)},
    {Op::FileInfo, "files", ParamCount(Op::FileInfo), NextPhase(Op::FileInfo)},
    {Op::Settings, "settings", ParamCount(Op::Settings), NextPhase(Op::Settings)},
    {Op::Movie, "movie", ParamCount(Op::Movie), NextPhase(Op::Movie)},
};
static_assert(sizeof kOps / sizeof kOps[0] == sizeof protocol::kAllOps / sizeof protocol::kAllOps[0]);

}  // namespace

const detail::OpInfo* detail::FindOp(uint16_t code) {
    for (const OpInfo& o : kOps)
        if (protocol::Code(o.op) == code) return &o;
    return nullptr;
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

}  // namespace ostrel::sim
