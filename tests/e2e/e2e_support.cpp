#include "e2e.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include <jpeglib.h>

#ifndef OSTREL_KIT_DIR
#error "OSTREL_KIT_DIR must name the directory of the kit libraries"
#endif

namespace ostrel::test {

const ostrel::Api& Kit() { return LoadedKit(OSTREL_KIT_DIR); }

std::string Serial(char tag) { return ProcessKey("E2E", static_cast<unsigned char>(tag)); }

sim::Config Camera(char tag) {
    sim::Config config;
    config.serial = Serial(tag);
    return config;
}

OpenHandle::OpenHandle(const std::string& key) { result_ = Kit().CamOpen(key.c_str(), &handle_); }

OpenHandle::~OpenHandle() {
    if (handle_.extras != nullptr) {
        EXPECT_EQ(Kit().CamClose(&handle_), OSL_S_OK);
    }
}

namespace {

struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
[[noreturn]] void OnJpegError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void Quiet(j_common_ptr, int) {}

// libjpeg's errors jump back here; the locals have trivial destructors.
bool Decode(const uint8_t* data, size_t size, Image* image) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnJpegError;
    err.pub.emit_message = Quiet;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    image->width = cinfo.output_width;
    image->height = cinfo.output_height;
    image->components = static_cast<unsigned>(cinfo.output_components);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components);
    image->pixels.assign(stride * cinfo.output_height, 0);
    uint8_t* pixels = image->pixels.data();
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    // A truncated stream decodes with a warning (and grey rows): refuse it.
    const bool complete = err.pub.num_warnings == 0;
    jpeg_destroy_decompress(&cinfo);
    return complete;
}

}  // namespace

bool DecodeJpeg(const uint8_t* data, size_t size, Image* image) { return Decode(data, size, image); }

std::vector<uint8_t> DownloadMovie(CamHandle* h, uint32_t handle, uint64_t size, uint64_t slice,
                                   std::vector<uint32_t>* sliceLengths, int32_t* result) {
    std::vector<uint8_t> movie;
    *result = OSL_S_OK;
    while (movie.size() < size) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        *result = Kit().GetPartialMovieFile(h, handle, movie.size(), slice, &data, &length);
        if (*result != OSL_S_OK || length == 0) break;
        if (sliceLengths != nullptr) sliceLengths->push_back(length);
        movie.insert(movie.end(), data, data + length);
    }
    return movie;
}

}  // namespace ostrel::test
