// The benchmark table: every command and open + close, each beside its floor
// in the same run. A command's floor is the clearing of its buffer pair (two
// memsets), which every command does and nothing can avoid; open's floor is
// the four buffer allocations and the key's mutex. Each command runs once
// with a handler that answers at once from a prepared answer (the kit's own
// cost) and once against the virtual camera (camera included). Counters per
// command: CoTaskMemAlloc calls (through the stand-in) and operator new calls.
//
// Also the scaling runs of the settable-values list and the file table, with
// their complexity figures. tools/bench-table.py prints the table.
#include <ostrel/ostrel.h>
#include <ostrel_config/config.h>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/process_key.h>
#include <ostrel_test/scripted_camera.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Every heap allocation of the process, the kit libraries' included. Not
// inlined, so the compiler pairs no allocation with the wrong release.
static std::atomic<uint64_t> g_news{0};
static void* Allocate(std::size_t size) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::protocol::StoreU32;
using ostrel::sim::Op;
using ostrel::test::CameraOptions;
using ostrel::test::ScriptedCamera;
using ostrel::standin::Call;

namespace {

// Benchmarks run millions of commands: keep no record of them.
constexpr CameraOptions kQuiet{true, false};
constexpr uint32_t kMovieHandle = 3;     // a movie of the default camera
constexpr uint32_t kMovieSlice = 1u << 20;

// A camera of this process alone: the key names a machine-wide mutex.
ostrel::sim::Config Camera(unsigned n) {
    ostrel::sim::Config config;
    config.serial = ostrel::test::ProcessKey("BENCH", n);
    return config;
}

// Counts per iteration, reported as benchmark counters.
class AllocationCounters {
public:
    AllocationCounters()
        : task_(ostrel::standin::CallCount(Call::CoTaskMemAlloc)), news_(g_news.load(std::memory_order_relaxed)) {}
    void Report(benchmark::State& state) const {
        const double n = static_cast<double>(state.iterations());
        state.counters["task_allocs"] =
            static_cast<double>(ostrel::standin::CallCount(Call::CoTaskMemAlloc) - task_) / n;
        state.counters["news"] = static_cast<double>(g_news.load(std::memory_order_relaxed) - news_) / n;
    }

private:
    uint64_t task_, news_;
};

// ------------------------------------------------------------------ floors

void Floor(benchmark::State& state, bool large) {
    const size_t request = large ? OSL_LARGE_REQUEST_SIZE : OSL_SMALL_REQUEST_SIZE;
    const size_t response = large ? OSL_LARGE_RESPONSE_SIZE : OSL_SMALL_RESPONSE_SIZE;
    std::vector<uint8_t> a(request), b(response);
    for (auto _ : state) {
        std::memset(a.data(), 0, a.size());
        std::memset(b.data(), 0, b.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (request + response)));
}

void OpenFloor(benchmark::State& state) {
    const std::string name = Camera(900).serial;
    for (auto _ : state) {
        void* blocks[4] = {CoTaskMemAlloc(OSL_SMALL_REQUEST_SIZE), CoTaskMemAlloc(OSL_SMALL_RESPONSE_SIZE),
                           CoTaskMemAlloc(OSL_LARGE_REQUEST_SIZE), CoTaskMemAlloc(OSL_LARGE_RESPONSE_SIZE)};
        benchmark::DoNotOptimize(blocks);
        HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
        benchmark::DoNotOptimize(mutex);
        if (mutex != nullptr) CloseHandle(mutex);
        for (void* b : blocks) CoTaskMemFree(b);
    }
}

// --------------------------------------------------------------- commands

struct Outputs {
    CamDataGrp5 group5{};
    CamDataGrp4 group4{};
    uint8_t status[64] = {};
    uint32_t length = 0;
    PictFileInfo2 files[16] = {};
    int32_t fileCount = 0;
    uint8_t* data = nullptr;
};

struct Command {
    const char* name;
    Op op;
    bool large;
    bool bulk;  // the kit hands the answer back undecoded
    std::initializer_list<uint32_t> askParams;  // to take the at-once answer from the camera
    OSL_RESULT (*call)(CamHandle*, Outputs&);
};

const Command kCommands[] = {
    {"clear", Op::Clear, false, false, {}, [](CamHandle* h, Outputs&) { return osl_ClearImageDBSignle(h, 0x7FFF); }},
    {"group4", Op::DataGroup4, false, false, {}, [](CamHandle* h, Outputs& o) { return osl_GetCamDataGrp4(h, &o.group4); }},
    {"group5", Op::DataGroup5, false, false, {}, [](CamHandle* h, Outputs& o) { return osl_GetCamDataGrp5(h, &o.group5); }},
    {"files", Op::FileInfo, false, false, {},
     [](CamHandle* h, Outputs& o) {
         return osl_GetPictFileInfo2(h, o.files, 16, &o.fileCount, &o.data, &o.length);
     }},
    {"status", Op::Status, true, false, {0, 0, 0},
     [](CamHandle* h, Outputs& o) { return osl_GetCamStatus2(h, 0, 0, 0, o.status, sizeof o.status, &o.length); }},
    {"settings", Op::Settings, true, false, {},
     [](CamHandle* h, Outputs&) {
         CamCanSetInfo5 list{};
         const OSL_RESULT r = osl_GetCamCanSetInfo5(h, &list);
         if (r == OSL_S_OK) osl_FreeArrayMemory(&list);
         return r;
     }},
    {"frame", Op::ViewFrame, true, true, {}, [](CamHandle* h, Outputs& o) { return osl_GetCamViewFrame(h, &o.data, &o.length); }},
    {"movie", Op::Movie, true, true, {kMovieHandle, 0, 0, kMovieSlice, 0},
     [](CamHandle* h, Outputs& o) { return osl_GetPartialMovieFile(h, kMovieHandle, 0, kMovieSlice, &o.data, &o.length); }},
};

// The kit's own cost: the camera answers at once with a prepared answer. An
// answer that the kit hands back undecoded is only counted, not written: the
// copy would be the camera's work, and the cleared buffer is what a frame or
// a movie slice reads as.
void AtOnce(benchmark::State& state, const Command& c) {
    std::vector<uint8_t> answer;
    if (c.op != Op::Clear) {
        ostrel::sim::VirtualCamera source(Camera(800));
        answer = source.AnswerData(c.op, c.askParams, c.large ? OSL_LARGE_RESPONSE_SIZE : OSL_SMALL_RESPONSE_SIZE);
        if (answer.empty()) {
            state.SkipWithError("the virtual camera gave no answer to prepare");
            return;
        }
    }
    ScriptedCamera camera(kQuiet);
    if (c.bulk)
        camera.SetReply({0, OSL_PTP_RESPONSE_OK, {}, static_cast<uint32_t>(OSL_RESPONSE_HEADER_SIZE + answer.size()), false});
    else
        camera.SetAnswer(std::move(answer));
    Outputs out;
    if (c.call(camera.handle(), out) != OSL_S_OK) {
        state.SkipWithError("the command fails");
        return;
    }
    const AllocationCounters counters;
    for (auto _ : state) benchmark::DoNotOptimize(c.call(camera.handle(), out));
    counters.Report(state);
}

// Camera included. The clear asks for a file that is not there (the camera
// refuses it after the same work), so every iteration does the same.
void AgainstCamera(benchmark::State& state, const Command& c) {
    ostrel::sim::VirtualCamera camera(Camera(700));
    CamHandle h{};
    if (osl_CamOpen(camera.serial().c_str(), &h) != OSL_S_OK) {
        state.SkipWithError("open failed");
        return;
    }
    Outputs out;
    const OSL_RESULT expected = c.op == Op::Clear ? OSL_E_CAMERA(0x2009) : OSL_S_OK;
    if (c.call(&h, out) != expected) state.SkipWithError("the command fails");
    const AllocationCounters counters;
    for (auto _ : state) benchmark::DoNotOptimize(c.call(&h, out));
    counters.Report(state);
    osl_CamClose(&h);
}

// Open and close of a camera that is the only device.
void OpenClose(benchmark::State& state, bool virtualCamera) {
    const ostrel::sim::Config config = Camera(virtualCamera ? 600 : 601);
    const std::string serial = config.serial;
    std::unique_ptr<ostrel::sim::VirtualCamera> camera;
    ostrel::standin::DeviceId device = 0;
    if (virtualCamera) {
        camera = std::make_unique<ostrel::sim::VirtualCamera>(config);
    } else {
        const std::string pnp = std::string("USB\\") + OSTREL_VENDOR_MARKER + "&PID_0272\\" + serial;
        device = ostrel::standin::AddDevice(ostrel::standin::CameraDevice("{BENCH}\\" + serial, pnp));
    }
    const AllocationCounters counters;
    for (auto _ : state) {
        CamHandle h{};
        if (osl_CamOpen(serial.c_str(), &h) != OSL_S_OK) {
            state.SkipWithError("open failed");
            break;
        }
        osl_CamClose(&h);
    }
    counters.Report(state);
    if (device != 0) ostrel::standin::RemoveDevice(device);
}

// ------------------------------------------------------------ scaling runs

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
    const AllocationCounters counters;
    for (auto _ : state) {
        CamCanSetInfo5 list{};
        if (osl_GetCamCanSetInfo5(camera.handle(), &list) != OSL_S_OK) {
            state.SkipWithError("settable values failed");
            break;
        }
        osl_FreeArrayMemory(&list);
    }
    counters.Report(state);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SettableValues)->RangeMultiplier(4)->Range(8, 4096)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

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
    const AllocationCounters counters;
    for (auto _ : state)
        benchmark::DoNotOptimize(osl_GetPictFileInfo2(camera.handle(), records.data(), n, &count, &raw, &rawLength));
    counters.Report(state);
    state.SetComplexityN(n);
}
BENCHMARK(BM_PictFileInfo)->RangeMultiplier(4)->Range(8, 1024)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Table rows are named <row>/<kind>: kind floor, at_once or camera.
    benchmark::RegisterBenchmark("small_floor/floor", Floor, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("large_floor/floor", Floor, true)->Unit(benchmark::kMicrosecond);
    for (const Command& c : kCommands) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/at_once").c_str(), AtOnce, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string(c.name) + "/camera").c_str(), AgainstCamera, c)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("open_close/floor", OpenFloor)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_close/at_once", OpenClose, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_close/camera", OpenClose, true)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
