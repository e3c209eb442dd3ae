// The virtual camera's state file over arbitrary texts: every text is either
// refused with a reason or accepted, and an accepted one's canonical text is
// accepted again and is its own canonical text.
#include <ostrel_sim/virtual_camera.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why, canonical;
    if (!ostrel::sim::ParseStateText(text, &why, &canonical)) {
        if (why.empty()) std::abort();
        return 0;
    }
    std::string again;
    if (!ostrel::sim::ParseStateText(canonical, &why, &again) || again != canonical) std::abort();
    return 0;
}
