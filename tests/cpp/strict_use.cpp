// The C++ layer as a strict C++17 build of an application sees it: every
// part of the header used once, templates instantiated, compiled with the
// warnings such builds turn into errors (see CMakeLists.txt). Compiled only,
// never run.
#include <ostrel/ostrel.hpp>

// The layer itself brings in no platform header: no loader, no POSIX, and
// on Windows no <windows.h> with its min and max macros.
#if defined(RTLD_NOW) || defined(_UNISTD_H) || defined(_WINDOWS_) || defined(min) || defined(max)
#error "ostrel/ostrel.hpp includes a platform header"
#endif

#include <ostrel/loader.hpp>

#include <algorithm>
#include <string>
#include <vector>

uint64_t UseEveryPart(const std::string& folder, const std::string& key);

uint64_t UseEveryPart(const std::string& folder, const std::string& key) {
    std::string error;
    ostrel::Library library(folder, &error);
    const ostrel::Library installed(std::vector<std::string>{folder, folder + "/lib"}, &error);
    const ostrel::Api& api = library.loaded() ? library.api() : ostrel::LinkedApi();
    std::error_code ec;
    ostrel::Camera camera = ostrel::Camera::Open(api, key, ec);
    if (ec == ostrel::Errc::held) return 1;
    for (const ostrel::CameraInfo& c : ostrel::ListCameras(library.has_listing() ? api : ostrel::LinkedApiWithDevices()))
        if (c.held) return c.key.size() + c.pnpId.size() + c.name.size() + c.deviceId.size() + c.description.size() + c.index;
    if (ostrel::ListCameras(api, ec).size() == 1) camera = ostrel::Camera::OpenOnly(api);
    camera = ostrel::Camera::OpenOnly(api, ec);
    if (ec) return ostrel::ResultMessage(ec.value()).size() + installed.directory().size();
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
    sum += camera.GetFiles().files.size() + camera.GetFiles(ec).files.size();
    const ostrel::ByteView frame = camera.GetViewFrame();
    sum += frame.copy().size();
    for (const uint8_t b : camera.GetMovieSlice(3, 0, 16)) sum += b;

    std::vector<uint8_t> movie;
    const auto keep = [&movie](ostrel::ByteView bytes) {
        movie.insert(movie.end(), bytes.begin(), bytes.end());
        return true;
    };
    const auto code = [](ostrel::ByteView bytes) { return bytes.empty() ? std::error_code() : std::error_code(); };
    const auto shown = [&sum](uint64_t done, uint64_t total) { sum += std::min(done, total); };
    sum += camera.DownloadMovie(3, keep).bytes + camera.DownloadMovie(3, code, shown).slices;
    sum += camera.DownloadMovie(3, keep, shown, ostrel::kMovieSlice).file.size;
    sum += camera.DownloadMovie(3, keep, ec).bytes + camera.DownloadMovie(3, code, shown, ec).bytes;
    sum += camera.DownloadMovie(3, [](ostrel::ByteView) {}, ostrel::NoProgress(), ostrel::kLargestSlice, ec).bytes;

    ostrel::MovieReader reader = camera.ReadMovie(3, ostrel::kMovieSlice, ec);
    for (ostrel::ByteView piece; reader.Next(camera, piece, ec);) sum += piece.size + reader.done() + reader.slices();
    sum += reader.file().size + (reader.ended() ? 1u : 0u);

    camera.Clear(3, ec);
    const ostrel::LastCommand last = camera.GetLastCommand(ec);
    sum += last.request.size() + last.response.size() + (last.large ? 1u : 0u);
    try {
        camera.Close();
    } catch (const ostrel::Error& e) {
        sum += static_cast<uint32_t>(e.result()) + std::string(e.name()).size() + e.code().message().size();
    }
    sum += std::string(ostrel::Category().name()).size() +
           std::string(ostrel::DescribeResult(ostrel::result::kFail).meaning).size();
    sum += static_cast<uint32_t>(ostrel::result::Camera(0x2019)) + (ostrel::result::IsCamera(ostrel::result::kChecksum) ? 1u : 0u);
    const ostrel::Api unloaded;
    CamHandle handle{};
    sum += static_cast<uint32_t>(unloaded.CamOpen(key.c_str(), &handle));
    const char* ptp = ostrel::ResponseCodeName(0x2019);
    return sum + (ptp != nullptr ? 1u : 0u) + ostrel::LibraryFileName("OSTREL_cmd").size() +
           ostrel::ProgramDirectory().size() + ostrel::SettingElementSize(4) + std::max<uint64_t>(1, 2);
}

// The standard operations of the layer, under the same warnings.
uint64_t UseTethering(ostrel::Camera& camera);
uint64_t UseTethering(ostrel::Camera& camera) {
    std::error_code ec;
    uint64_t sum = 0;
    const ostrel::DeviceInfo info = camera.GetDeviceInfo(ec);
    sum += info.operations.size() + (info.supports_operation(0x101B) ? 1u : 0u) + info.serialNumber.size();
    for (const uint32_t id : camera.GetStorageIds(ec)) sum += camera.GetStorageInfo(id, ec).freeSpace;
    for (const uint32_t h : camera.GetObjectHandles(0xFFFFFFFFu, 0, 0, ec)) {
        const ostrel::ObjectInfo o = camera.GetObjectInfo(h, ec);
        sum += o.size + o.filename.size() + camera.GetThumbnail(h, ec).size + camera.GetObjectSlice(h, 0, 16, ec).size;
        const auto count = [&sum](ostrel::ByteView bytes) { sum += bytes.size; };
        const auto shown = [&sum](uint64_t done, uint64_t total) { sum += std::min(done, total); };
        sum += camera.DownloadFile(h, count, shown, uint64_t{0}, ec).bytes + camera.DownloadFile(h, count, ec).slices;
        sum += camera.DownloadFile(o, count, shown, uint64_t{1}, ostrel::kMovieSlice, ec).from;
        ostrel::FileReader reader = camera.ReadFile(o, ostrel::kMovieSlice, 0, ec);
        for (ostrel::ByteView piece; reader.Next(camera, piece, ec);) sum += piece.size;
    }
    const ostrel::ObjectInfo picture = camera.Capture(std::chrono::milliseconds(100), ec);
    sum += picture.handle;
    const ostrel::PropertyDesc desc = camera.GetPropertyDesc(0x500F, ec);
    sum += desc.values.size() + desc.current.number + (desc.form == ostrel::PropertyDesc::Form::range ? 1u : 0u);
    camera.SetSetting<uint32_t>(0x500F, 800u, ec);
    sum += camera.GetSetting<uint32_t>(0x500F, ec) + static_cast<uint64_t>(camera.GetSetting<int16_t>(0x5010, ec) + 100);
    ostrel::PropertyValue text;
    text.type = 0xFFFFu;
    text.text = "ostrel";
    camera.SetPropertyValue(0x5001, text, ec);
    ostrel::EventWatcher watcher(camera, ec);
    if (const std::optional<ostrel::Event> e = watcher.Next(camera, std::chrono::milliseconds(0), ec))
        sum += e->parameter(0) + std::string(ostrel::EventName(e->code) != nullptr ? "named" : "").size();
    uint32_t lost = 0;
    if (camera.WaitEvent(std::chrono::milliseconds(0), ec, &lost)) sum += lost;
    return sum + watcher.lost() + (watcher.polling() ? 1u : 0u) +
           (ostrel::LinkedApiWithPtp().lifetime ? 1u : 0u);
}
