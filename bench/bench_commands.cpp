// Whole commands through the public exports on a scripted camera. Compare a
// command's time with the bare clearing of its buffer pair (BM_ClearPair):
// anything well above it is work the command should not be doing.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/scripted_camera.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::protocol::StoreU32;
using ostrel::test::CameraOptions;
using ostrel::test::ScriptedCamera;

// Benchmarks run millions of commands: keep no record of them.
constexpr CameraOptions kQuiet{true, false};

namespace {

void BM_ClearPair(benchmark::State& state) {
    const size_t request = state.range(0) ? OSL_LARGE_REQUEST_SIZE : OSL_SMALL_REQUEST_SIZE;
    const size_t response = state.range(0) ? OSL_LARGE_RESPONSE_SIZE : OSL_SMALL_RESPONSE_SIZE;
    std::vector<uint8_t> a(request), b(response);
    for (auto _ : state) {
        std::memset(a.data(), 0, a.size());
        std::memset(b.data(), 0, b.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (request + response)));
}
BENCHMARK(BM_ClearPair)->Arg(0)->Arg(1);

void BM_DataGroup5(benchmark::State& state) {
    ScriptedCamera camera(kQuiet);
    camera.SetAnswer({0x08, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x1E});
    CamDataGrp5 group{};
    for (auto _ : state) benchmark::DoNotOptimize(osl_GetCamDataGrp5(camera.handle(), &group));
}
BENCHMARK(BM_DataGroup5);

void BM_ViewFrame(benchmark::State& state) {
    ScriptedCamera camera(kQuiet);
    camera.SetAnswer(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
    uint8_t* data = nullptr;
    uint32_t length = 0;
    for (auto _ : state) benchmark::DoNotOptimize(osl_GetCamViewFrame(camera.handle(), &data, &length));
}
BENCHMARK(BM_ViewFrame)->Arg(64 << 10)->Arg(1 << 20);

// A settable-values answer of n entries, each with two 16-bit values inline.
std::vector<uint8_t> SettableValues(uint32_t n) {
    std::vector<uint8_t> v;
    PutU32(v, 0);  // L, patched below
    PutU32(v, n);
    for (uint32_t i = 0; i < n; ++i) {
        PutU16(v, static_cast<uint16_t>(0x5000 + i));
        PutU16(v, 3);
        PutU32(v, 2);
        PutU32(v, 0x00020001u);
    }
    StoreU32(v.data(), static_cast<uint32_t>(v.size() - 4));
    uint32_t sum = 0;
    for (uint8_t b : v) sum += b;
    v.push_back(static_cast<uint8_t>(sum));
    return v;
}

void BM_SettableValues(benchmark::State& state) {
    ScriptedCamera camera(kQuiet);
    camera.SetAnswer(SettableValues(static_cast<uint32_t>(state.range(0))));
    for (auto _ : state) {
        CamCanSetInfo5 list{};
        if (osl_GetCamCanSetInfo5(camera.handle(), &list) != OSL_S_OK) {
            state.SkipWithError("settable values failed");
            break;
        }
        osl_FreeArrayMemory(&list);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SettableValues)->RangeMultiplier(8)->Range(8, 4096)->Complexity(benchmark::oN);

// A file table of n JPG files with two short texts each.
std::vector<uint8_t> FileTable(uint32_t n) {
    std::vector<uint8_t> v;
    PutU32(v, 0);
    PutU32(v, n);
    const uint32_t entries = 8 + 4 * n;
    const uint32_t texts = entries + 24 * n;
    for (uint32_t i = 0; i < n; ++i) PutU32(v, entries + 24 * i);
    for (uint32_t i = 0; i < n; ++i) {
        PutU32(v, i);
        PutU32(v, 1000 + i);
        PutU32(v, texts + 16 * i);
        PutU32(v, texts + 16 * i + 8);
        v.insert(v.end(), {'J', 'P', 'G', 0});
        PutU16(v, 1);
        PutU16(v, 2);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const char text[16] = {'I', 'M', 'G', '_', '0', '0', '1', 0, 'D', 'C', 'I', 'M', 0, 0, 0, 0};
        v.insert(v.end(), text, text + 16);
    }
    return v;
}

void BM_PictFileInfo(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    ScriptedCamera camera(kQuiet);
    camera.SetAnswer(FileTable(static_cast<uint32_t>(n)));
    std::vector<PictFileInfo2> records(static_cast<size_t>(n));
    int32_t count = 0;
    uint8_t* raw = nullptr;
    uint32_t rawLength = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(osl_GetPictFileInfo2(camera.handle(), records.data(), n, &count, &raw, &rawLength));
    state.SetComplexityN(n);
}
BENCHMARK(BM_PictFileInfo)->RangeMultiplier(8)->Range(8, 1024)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
