// The public C++ layer states some wire facts for applications, which cannot
// see this module: they must stay the protocol's. Compiled, linked nowhere.
#include <ostrel/ostrel.hpp>
#include <ostrel_protocol/protocol.h>

#include <cstddef>

namespace ostrel::protocol::detail {

constexpr bool SameElementSizes() {
    if (sizeof ostrel::kSettingElementSize != kSettingElementSize.size()) return false;
    for (std::size_t i = 0; i < kSettingElementSize.size(); ++i)
        if (ostrel::kSettingElementSize[i] != kSettingElementSize[i]) return false;
    return true;
}
static_assert(SameElementSizes(), "the C++ layer's settable-value sizes");

}  // namespace ostrel::protocol::detail
