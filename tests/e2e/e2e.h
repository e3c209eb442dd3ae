// End-to-end tests: the nine libraries loaded at run time, as an
// application loads them, against the virtual camera.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel/ostrel.hpp>
#include <ostrel_test/kit.h>
#include <ostrel_test/process_key.h>
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_test/leak_check.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::test {

// The kit, loaded once per test process from the build's library directory.
const ostrel::Api& Kit();

// A camera serial (so a device key) of this test process alone: a key is
// marked by a named mutex that every process sees, and tests run side by
// side. `tag` tells the cameras of one test apart.
std::string Serial(char tag = 'A');
// The default camera, with Serial(tag).
sim::Config Camera(char tag = 'A');

// A handle opened with a key, closed at the end of the scope.
class OpenHandle {
public:
    explicit OpenHandle(const std::string& key);
    ~OpenHandle();
    OpenHandle(const OpenHandle&) = delete;
    OpenHandle& operator=(const OpenHandle&) = delete;
    CamHandle* get() { return &handle_; }
    int32_t openResult() const { return result_; }

private:
    CamHandle handle_{};
    int32_t result_;
};

// A decoded JPEG: false when libjpeg refuses the bytes.
struct Image {
    unsigned width = 0, height = 0, components = 0;
    std::vector<uint8_t> pixels;
};
bool DecodeJpeg(const uint8_t* data, size_t size, Image* image);

// The whole movie `handle`, fetched in slices of `slice` bytes; the results
// of the calls in `results` (stops at the first failure or empty slice).
std::vector<uint8_t> DownloadMovie(CamHandle* h, uint32_t handle, uint64_t size, uint64_t slice,
                                   std::vector<uint32_t>* sliceLengths, int32_t* result);

}  // namespace ostrel::test
