// The C++ layer as a strict C++17 build of an application sees it: every
// part of the header used once, compiled with the warnings such builds turn
// into errors (see CMakeLists.txt). Compiled only, never run.
#include <ostrel/ostrel.hpp>

#include <string>

uint64_t UseEveryPart(const std::string& folder, const std::string& key);

uint64_t UseEveryPart(const std::string& folder, const std::string& key) {
    std::string error;
    ostrel::Library library(folder, &error);
    const ostrel::Api& api = library.loaded() ? library.api() : ostrel::LinkedApi();
    std::error_code ec;
    ostrel::Camera camera = ostrel::Camera::Open(api, key, ec);
    if (ec) return ostrel::ResultMessage(static_cast<OSL_RESULT>(ec.value())).size();
    uint64_t sum = 0;
    const ostrel::DataGroup5 g5 = camera.GetDataGroup5();
    const ostrel::DataGroup4 g4 = camera.GetDataGroup4(ec);
    for (int i = 0; i < ostrel::DataGroup5::kFieldCount; ++i) sum += g5.has(i) ? g5.value(i) + g5.field(i).size : 0;
    for (int i = 0; i < ostrel::DataGroup4::kFieldCount; ++i) sum += g4.has(i) ? g4.value(i) : g4.mask();
    const ostrel::StatusBlock status = camera.GetStatus(0, 0, 0);
    sum += status.u32(0) + status.reportedCount;
    const ostrel::Settings settings = camera.GetSettings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const ostrel::Setting s = settings[i];
        sum += s.code() + s.type() + s.element_size() + s.bytes().size;
        for (uint32_t v = 0; v < s.count(); ++v) sum += s.value(v) + static_cast<uint64_t>(s.signed_value(v));
        sum += s.values().size();
    }
    if (!settings.empty()) sum += settings.at_code(settings[0].code()).count();
    const ostrel::FileTable table = camera.GetFiles(8, ec);
    for (const ostrel::FileInfo& f : table.files) sum += f.size + f.handle + f.width + f.height + f.name.size();
    const ostrel::ByteView frame = camera.GetViewFrame();
    sum += frame.copy().size();
    for (const uint8_t b : camera.GetMovieSlice(3, 0, 16)) sum += b;
    camera.Clear(3, ec);
    const ostrel::LastCommand last = camera.GetLastCommand(ec);
    sum += last.request.size() + last.response.size() + (last.large ? 1u : 0u);
    try {
        camera.Close();
    } catch (const ostrel::Error& e) {
        sum += static_cast<uint32_t>(e.result()) + std::string(e.name()).size() + e.code().message().size();
    }
    sum += std::string(ostrel::Category().name()).size() + std::string(ostrel::DescribeResult(OSL_E_FAIL).meaning).size();
    const char* ptp = ostrel::ResponseCodeName(0x2019);
    return sum + (ptp != nullptr ? 1u : 0u) + ostrel::LibraryFileName("OSTREL_cmd").size() +
           ostrel::ProgramDirectory().size() + ostrel::SettingElementSize(4);
}
