// The movie generator: each movie's bytes are a reproducible pseudo-random
// stream seeded by its handle.
#include <ostrel_sim/virtual_camera.h>

namespace ostrel::sim {

namespace {

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

void MovieBytes(uint32_t handle, uint64_t offset, uint8_t* out, size_t length) {
    const uint64_t seed = Mix(0x05747245ull ^ handle);
    uint64_t block = offset / 8;
    uint64_t word = Mix(seed + block);
    unsigned shift = static_cast<unsigned>(offset % 8) * 8;
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(word >> shift);
        shift += 8;
        if (shift == 64) {
            shift = 0;
            word = Mix(seed + ++block);
        }
    }
}

}  // namespace ostrel::sim
