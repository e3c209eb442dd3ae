// Replays fuzz inputs through a fuzz target's entry without libFuzzer, so
// every build's suite runs the kept corpus and the regression cases: each
// argument is a file or a folder of files. A target reports a fault by
// aborting.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static void Replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

int main(int argc, char** argv) {
    unsigned inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        if (!fs::exists(path)) continue;  // a target with no regression cases yet
        std::vector<fs::path> files;
        if (fs::is_directory(path)) {
            for (const fs::directory_entry& e : fs::directory_iterator(path))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(path);
        }
        for (const fs::path& f : files) {
            std::printf("%s\n", f.c_str());
            std::fflush(stdout);
            Replay(f);
            ++inputs;
        }
    }
    std::printf("%u inputs replayed\n", inputs);
    return inputs == 0 ? 1 : 0;
}
