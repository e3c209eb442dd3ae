// The benchmark table: every command and open + close, each timed against
// its floor in the same benchmark. A command's floor is the clearing of its
// buffer pair (two memsets), which every command does and nothing can avoid;
// open's floor is the four buffer allocations and the key's mutex. Each round
// times a batch of the floor and a batch of the command back to back, the
// order swapped every round, and keeps the ratio of the two: a busy machine
// slows both halves of a round alike, so the median ratio over the rounds
// stays put where ratios of separate runs would not. The command runs with a
// handler that answers at once from a prepared answer (the kit's own cost),
// and once more against the virtual camera (camera included). Counters per
// command: CoTaskMemAlloc calls (through the stand-in) and operator new calls,
// counted over the command's batches alone.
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

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Allocations of the command's batches, reported per command as benchmark
// counters.
class AllocationCounters {
public:
    // Counts what `work` allocates.
    template <typename Work>
    void Around(Work&& work) {
        const uint64_t task = ostrel::standin::CallCount(Call::CoTaskMemAlloc);
        const uint64_t news = g_news.load(std::memory_order_relaxed);
        work();
        task_ += ostrel::standin::CallCount(Call::CoTaskMemAlloc) - task;
        news_ += g_news.load(std::memory_order_relaxed) - news;
    }
    void Report(benchmark::State& state, uint64_t calls) const {
        const double n = calls == 0 ? 1.0 : static_cast<double>(calls);
        state.counters["task_allocs"] = static_cast<double>(task_) / n;
        state.counters["news"] = static_cast<double>(news_) / n;
    }

private:
    uint64_t task_ = 0, news_ = 0;
};

// Interleaved timing of a command against its floor. Each benchmark
// iteration is one round: a batch of floor runs and a batch of command runs,
// in swapped order every other round; the batch is long enough (about 50 us
// of floor) for the clock's resolution not to matter. Reported: the medians
// of the floor's and the command's time per run, and the median ratio of
// the rounds with its quartiles (the spread).
class Interleaved {
public:
    using Clock = std::chrono::steady_clock;

    template <typename Floor, typename Command>
    void Run(benchmark::State& state, Floor&& floor, Command&& command) {
        batch_ = Calibrate(floor);
        bool floorFirst = true;
        for (auto _ : state) {
            double floorTime = 0, commandTime = 0;
            if (floorFirst) {
                floorTime = Time(floor);
                commandTime = TimeCommand(command);
            } else {
                commandTime = TimeCommand(command);
                floorTime = Time(floor);
            }
            floorFirst = !floorFirst;
            floors_.push_back(floorTime / static_cast<double>(batch_));
            commands_.push_back(commandTime / static_cast<double>(batch_));
            ratios_.push_back(floorTime > 0 ? commandTime / floorTime : 0.0);
            state.SetIterationTime((floorTime + commandTime) * 1e-6);  // the round, for the benchmark's pacing
        }
        state.counters["floor_us"] = Quantile(floors_, 0.5);
        state.counters["kit_us"] = Quantile(commands_, 0.5);
        state.counters["ratio"] = Quantile(ratios_, 0.5);
        state.counters["ratio_q1"] = Quantile(ratios_, 0.25);
        state.counters["ratio_q3"] = Quantile(ratios_, 0.75);
        state.counters["rounds"] = static_cast<double>(ratios_.size());
        allocations_.Report(state, static_cast<uint64_t>(ratios_.size()) * batch_);
    }

private:
    // Microseconds of one batch of `work`.
    template <typename Work>
    double Time(Work& work) const {
        const auto start = Clock::now();
        for (uint64_t i = 0; i < batch_; ++i) work();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    template <typename Work>
    double TimeCommand(Work& work) {
        double t = 0;
        allocations_.Around([&] { t = Time(work); });
        return t;
    }
    template <typename Work>
    uint64_t Calibrate(Work& floor) {
        batch_ = 1;
        while (batch_ < (1u << 20) && Time(floor) < 50.0) batch_ *= 2;
        return batch_;
    }
    static double Quantile(std::vector<double> v, double q) {
        if (v.empty()) return 0;
        const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    }

    uint64_t batch_ = 1;
    std::vector<double> floors_, commands_, ratios_;
    AllocationCounters allocations_;
};

// ------------------------------------------------------------------ floors

// The two memsets of a pair.
class PairFloor {
public:
    explicit PairFloor(bool large)
        : a_(large ? OSL_LARGE_REQUEST_SIZE : OSL_SMALL_REQUEST_SIZE),
          b_(large ? OSL_LARGE_RESPONSE_SIZE : OSL_SMALL_RESPONSE_SIZE) {}
    void operator()() {
        std::memset(a_.data(), 0, a_.size());
        std::memset(b_.data(), 0, b_.size());
        benchmark::ClobberMemory();
    }

private:
    std::vector<uint8_t> a_, b_;
};

// Open's four allocations and the key's mutex, and close's release of them.
void OpenFloor(const std::string& name) {
    void* blocks[4] = {CoTaskMemAlloc(OSL_SMALL_REQUEST_SIZE), CoTaskMemAlloc(OSL_SMALL_RESPONSE_SIZE),
                       CoTaskMemAlloc(OSL_LARGE_REQUEST_SIZE), CoTaskMemAlloc(OSL_LARGE_RESPONSE_SIZE)};
    benchmark::DoNotOptimize(blocks);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    benchmark::DoNotOptimize(mutex);
    if (mutex != nullptr) CloseHandle(mutex);
    for (void* b : blocks) CoTaskMemFree(b);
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
    PairFloor floor(c.large);
    Interleaved().Run(state, floor, [&] { benchmark::DoNotOptimize(c.call(camera.handle(), out)); });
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
    PairFloor floor(c.large);
    Interleaved().Run(state, floor, [&] { benchmark::DoNotOptimize(c.call(&h, out)); });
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
    const std::string floorName = Camera(900).serial;
    bool failed = false;
    Interleaved().Run(
        state, [&] { OpenFloor(floorName); },
        [&] {
            CamHandle h{};
            if (osl_CamOpen(serial.c_str(), &h) != OSL_S_OK) failed = true;
            osl_CamClose(&h);
        });
    if (failed) state.SkipWithError("open failed");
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
    AllocationCounters counters;
    counters.Around([&] {
        for (auto _ : state) {
            CamCanSetInfo5 list{};
            if (osl_GetCamCanSetInfo5(camera.handle(), &list) != OSL_S_OK) {
                state.SkipWithError("settable values failed");
                break;
            }
            osl_FreeArrayMemory(&list);
        }
    });
    counters.Report(state, state.iterations());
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
    AllocationCounters counters;
    counters.Around([&] {
        for (auto _ : state)
            benchmark::DoNotOptimize(
                osl_GetPictFileInfo2(camera.handle(), records.data(), n, &count, &raw, &rawLength));
    });
    counters.Report(state, state.iterations());
    state.SetComplexityN(n);
}
BENCHMARK(BM_PictFileInfo)->RangeMultiplier(4)->Range(8, 1024)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Table rows are named <row>/<kind>: kind at_once or camera, each with
    // its floor interleaved.
    for (const Command& c : kCommands) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/at_once").c_str(), AtOnce, c)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string(c.name) + "/camera").c_str(), AgainstCamera, c)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("open_close/at_once", OpenClose, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_close/camera", OpenClose, true)->UseManualTime()->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
