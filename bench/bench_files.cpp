// A 24 MB RAW file downloaded through the C++ layer's Camera::DownloadFile
// (the kit's standard partial transfer, the C++ layer's checks and the end
// probe) against the same slices sent as bare escape calls on the handle's
// own interface, alternately, round by round, against the virtual camera in
// this process. Run by hand:
//   build/default/bin/ostrel_files_bench [--rounds N]
#include "interleaved.h"

#include <ostrel/loader.hpp>
#include <ostrel/ostrel.hpp>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_test/process_key.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef OSTREL_KIT_DIR
#error "OSTREL_KIT_DIR must name the directory of the kit libraries"
#endif

namespace {

using ostrel::protocol::StoreU16;
using ostrel::protocol::StoreU32;

constexpr uint16_t kGetPartialObject = 0x101B;
int rounds = 21;

using ostrel::bench::Paired;

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2]));
    ostrel::sim::Config config;
    config.serial = ostrel::test::ProcessKey("FILEBENCH", 0);
    const ostrel::sim::VirtualCamera sim(config);
    uint32_t raw = 0;
    for (const ostrel::sim::File& f : sim.files())
        if (f.type == "RAW") raw = f.handle;
    std::string error;
    ostrel::Library library(OSTREL_KIT_DIR, &error);
    if (!library.loaded() || !library.has_ptp()) {
        std::fprintf(stderr, "%s%s\n", error.c_str(), library.ptp_error().c_str());
        return 1;
    }
    ostrel::Camera camera = ostrel::Camera::Open(library.api(), config.serial);
    const ostrel::ObjectInfo object = camera.GetObjectInfo(raw);

    // The bare exchange: the request block of the standard partial transfer
    // and the large pair's room, sent through the interface open holds.
    auto* extras = static_cast<IWiaItemExtras*>(camera.handle().extras);
    // With `clear`, each command first clears a request and a response
    // buffer of the large pair's sizes, as every command of the kit does:
    // the floor the benchmark table holds the kit to.
    std::vector<uint8_t> request(OSL_LARGE_REQUEST_SIZE, 0);
    std::vector<uint8_t> response(OSL_LARGE_RESPONSE_SIZE);
    const auto bare = [&](uint32_t slice, bool clear) {
        uint64_t done = 0;
        while (done < object.size) {
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(slice, object.size - done));
            if (clear) {
                std::memset(request.data(), 0, request.size());
                std::memset(response.data(), 0, response.size());
            }
            StoreU16(request.data(), kGetPartialObject);
            StoreU32(request.data() + ostrel::protocol::kRequestParams, raw);
            StoreU32(request.data() + ostrel::protocol::kRequestParams + 4, static_cast<uint32_t>(done));
            StoreU32(request.data() + ostrel::protocol::kRequestParams + 8, want);
            StoreU32(request.data() + ostrel::protocol::kRequestNumParams, 3);
            StoreU32(request.data() + ostrel::protocol::kRequestNextPhase, ostrel::protocol::kPhaseReadData);
            DWORD actual = 0;
            if (extras->Escape(ESCAPE_PTP_VENDOR_COMMAND, request.data(), ostrel::protocol::kRequestHeaderSize,
                               response.data(), static_cast<DWORD>(response.size()), &actual) != S_OK ||
                actual < ostrel::protocol::kResponseHeaderSize + want)
                return false;
            done += want;
        }
        return true;
    };
    uint64_t sum = 0;  // each byte read, as a file write would
    const auto kit = [&](uint32_t slice) {
        std::error_code ec;
        const ostrel::FileDownload d = camera.DownloadFile(
            object, [&](ostrel::ByteView v) { sum += v.data[v.size - 1]; }, ostrel::NoProgress(), 0, slice, ec);
        return !ec && d.bytes == object.size;
    };

    std::printf("%s (handle %u), %u bytes, against the virtual camera in this process, %d rounds\n",
                object.filename.c_str(), raw, object.size, rounds);
    std::printf("  %-58s %9s %9s %7s  %s\n", "", "kit ms", "bare ms", "ratio", "quartiles");
    for (const uint32_t slice : {ostrel::kMovieSlice, static_cast<uint32_t>(OSL_PTP_MAX_SLICE)}) {
        for (const bool clear : {true, false}) {
            const Paired p = ostrel::bench::Interleaved(rounds, "a download failed", [&] { return kit(slice); }, [&] { return bare(slice, clear); });
            const std::string name = std::string(slice == ostrel::kMovieSlice ? "1 MiB slices" : "2,097,186-byte slices") +
                                     (clear ? ", against escape + clearing" : ", against the escape alone");
            std::printf("  %-58s %9.2f %9.2f %7.3f  %.3f-%.3f\n", name.c_str(), p.kitMs, p.bareMs, p.ratio, p.low,
                        p.high);
        }
    }
    return sum == 0xFFFFFFFFFFFFFFFFull ? 2 : 0;
}
