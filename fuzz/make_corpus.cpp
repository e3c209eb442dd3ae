// Writes the seed corpora of the fuzz targets: the virtual camera's own
// answers for the decoders, and device tables for discovery (a matching
// camera, near misses, a failing call). Run after a change of an input
// format or of the camera's answers:
//   build/default/bin/ostrel_make_corpus fuzz/corpus
#include <ostrel_config/config.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_standin/control.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace protocol = ostrel::protocol;
using Bytes = std::vector<uint8_t>;
using ostrel::sim::Op;

void Write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

Bytes Prefixed(Bytes prefix, const Bytes& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
}

// A discovery input (format in fuzz_discovery.cpp).
struct Table {
    Bytes bytes;
    explicit Table(const std::string& key) {
        bytes.push_back(static_cast<uint8_t>(key.size()));
        bytes.insert(bytes.end(), key.begin(), key.end());
    }
    Table& NoFault() { return Fault(0, 0, 0); }
    Table& Fault(uint8_t call, uint8_t nth, uint32_t code) {
        bytes.push_back(call == 0 && nth == 0 ? 0 : static_cast<uint8_t>(0x80 | call));
        bytes.push_back(nth);
        protocol::PutU32(bytes, code);
        return *this;
    }
    Table& Devices(uint8_t n) { return Push(n); }
    Table& Properties(uint8_t n) { return Push(n); }
    // Property `slot` (0-5) of type index `type`, with a number and no text.
    Table& Number(uint8_t slot, uint8_t type, uint64_t value) {
        Push(slot).Push(type);
        protocol::PutU64(bytes, value);
        return Push(0);
    }
    Table& Text(uint8_t slot, const std::string& ascii) {
        Push(slot).Push(0);
        protocol::PutU64(bytes, 0);
        Push(1).Push(static_cast<uint8_t>(ascii.size()));
        for (char c : ascii) protocol::PutU16(bytes, static_cast<uint16_t>(static_cast<unsigned char>(c)));
        return *this;
    }
    Table& CameraId(uint8_t slot, const std::string& product, const std::string& suffix) {
        Push(slot).Push(0);
        protocol::PutU64(bytes, 0);
        Push(2);
        bytes.insert(bytes.end(), product.begin(), product.end());
        Push(static_cast<uint8_t>(suffix.size()));
        bytes.insert(bytes.end(), suffix.begin(), suffix.end());
        return *this;
    }
    Table& Push(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
};

// The six properties of a camera of `key`: id, name, description, type
// (VT_I4 camera), port, PnP identifier.
Table& Camera(Table& t, const std::string& product, uint64_t type = protocol::kCameraDeviceType) {
    return t.Properties(6)
        .Text(0, "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001")
        .Text(1, "Camera")
        .Text(2, "A camera")
        .Number(3, 1, type)
        .Text(4, "\\\\.\\Usbscan0")
        .CameraId(5, product, "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    ostrel::sim::VirtualCamera camera;

    Write(root / "fuzz_data_group", "group5", camera.AnswerData(Op::DataGroup5));
    Write(root / "fuzz_data_group", "group4", camera.AnswerData(Op::DataGroup4));
    for (uint32_t page = 0; page < 3; ++page)
        Write(root / "fuzz_status", "page" + std::to_string(page),
              Prefixed({64, 0, 0, 0}, camera.AnswerData(Op::Status, {page, 0, 0})));
    Write(root / "fuzz_status", "page0-short-buffer", Prefixed({8, 0, 0, 0}, camera.AnswerData(Op::Status, {0, 0, 0})));
    const Bytes files = camera.AnswerData(Op::FileInfo);
    Write(root / "fuzz_pict_file_info", "files-room", Prefixed({16}, files));
    Write(root / "fuzz_pict_file_info", "files-capacity-2", Prefixed({2}, files));
    Write(root / "fuzz_pict_file_info", "files-capacity-negative", Prefixed({0xFF}, files));
    Write(root / "fuzz_can_set_info", "settings", camera.AnswerData(Op::Settings));

    const std::string key = "OSTRELFUZZ000001";
    const fs::path discovery = root / "fuzz_discovery";
    {
        Table t(key);
        t.NoFault().Devices(1);
        Write(discovery, "camera", Camera(t, "0272").bytes);
    }
    {
        Table t(key);
        t.NoFault().Devices(4);
        Camera(t, "0252");              // product digits refused
        Camera(t, "0412");
        Camera(t, "0273");
        Camera(t, "0272", 0x00010000);  // a scanner
        Write(discovery, "near-misses", t.bytes);
    }
    {
        Table t(key.substr(0, 15));
        t.NoFault().Devices(1);
        Write(discovery, "short-key", Camera(t, "0272").bytes);
    }
    {
        Table t(key);
        t.Fault(static_cast<uint8_t>(ostrel::standin::Call::ReadMultiple), 2, 0x80004005u).Devices(2);
        Camera(t, "0272");
        Camera(t, "0272");
        Write(discovery, "second-read-fails", t.bytes);
    }
    {
        Table t(key);
        t.NoFault().Devices(1).Properties(3).Number(3, 1, protocol::kCameraDeviceType).Text(5, "usb\\vid_");
        Write(discovery, "few-properties", t.bytes);
    }
    return 0;
}
