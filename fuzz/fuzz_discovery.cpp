// Discovery and open over fuzzed device tables: devices with any properties
// (identifiers, types, texts of any length and content), any device key, and
// optionally one failing platform call. Open must end with one of its codes,
// an opened handle must close, and nothing may stay alive afterwards.
//
// Input, read in order (missing bytes read as zero):
//   u8 key length, key bytes
//   u8 fault: bit 7 set = fail call (bits 0-6 mod the number of calls),
//     then u8 nth, u32 code
//   u8 device count (mod 5); per device u8 property count (mod 9) and per
//   property:
//     u8 id: 0-5 one of the six properties discovery reads, else u32 follows
//     u8 type: index into kTypes, else u16 follows
//     u64 number
//     u8 text: 0 none, 1 u8 length + UTF-16 units, 2 a camera identifier
//       "USB\VID_<vendor>&PID_" + 4 bytes + "\" + the key + u8 length +
//       bytes, 3 a null BSTR
#include <ostrel/ostrel.h>
#include <ostrel_config/config.h>
#include <ostrel_platform/platform.h>
#include <ostrel_standin/control.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
    std::string Bytes(size_t n) {
        std::string s;
        for (size_t i = 0; i < n && p_ < end_; ++i) s.push_back(static_cast<char>(*p_++));
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

constexpr PROPID kProperties[] = {WIA_DIP_DEV_ID,    WIA_DIP_DEV_NAME,  WIA_DIP_DEV_DESC,
                                  WIA_DIP_DEV_TYPE,  WIA_DIP_PORT_NAME, WIA_DIP_PNP_ID};
constexpr VARTYPE kTypes[] = {VT_BSTR, VT_I4, VT_LPWSTR, VT_UI4, VT_I2, VT_EMPTY, VT_NULL, VT_I8, VT_UI1};

std::u16string Units(Reader& in) {
    std::u16string text;
    for (uint8_t n = in.U8(); n > 0; --n) text.push_back(static_cast<char16_t>(in.U16()));
    return text;
}

std::u16string Widen(const std::string& bytes) { return std::u16string(bytes.begin(), bytes.end()); }

ostrel::standin::Property ReadProperty(Reader& in, const std::string& key) {
    ostrel::standin::Property p;
    const uint8_t id = in.U8();
    p.id = id < 6 ? kProperties[id] : in.U32();
    const uint8_t type = in.U8();
    p.vt = type < sizeof kTypes / sizeof kTypes[0] ? kTypes[type] : in.U16();
    p.number = static_cast<int64_t>(in.U64());
    switch (in.U8() % 4) {
        case 1: p.text = Units(in); break;
        case 2: {
            std::string pnp = std::string("USB\\") + OSTREL_VENDOR_MARKER + "&PID_" + in.Bytes(4) + "\\" + key;
            pnp += in.Bytes(in.U8());
            p.text = Widen(pnp);
            break;
        }
        case 3: p.nullText = true; break;
        default: break;
    }
    return p;
}

bool SameLive(const ostrel::standin::Live& a, const ostrel::standin::Live& b) {
    return a.taskBlocks == b.taskBlocks && a.taskBytes == b.taskBytes && a.comObjects == b.comObjects &&
           a.bstrs == b.bstrs && a.mutexHandles == b.mutexHandles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const std::string key = in.Bytes(in.U8());
    const uint8_t faultByte = in.U8();
    const auto call = static_cast<ostrel::standin::Call>((faultByte & 0x7F) %
                                                         static_cast<unsigned>(ostrel::standin::Call::Count_));
    const uint64_t nth = 1 + in.U8() % 16;
    const auto code = static_cast<HRESULT>(in.U32());

    ostrel::standin::RemoveAllDevices();
    for (unsigned d = in.U8() % 5; d > 0; --d) {
        ostrel::standin::DeviceConfig device;
        for (unsigned k = in.U8() % 9; k > 0; --k) device.properties.push_back(ReadProperty(in, key));
        ostrel::standin::AddDevice(std::move(device));
    }

    ostrel::standin::Live before = ostrel::standin::LiveCounts();
    const unsigned depth = ostrel::standin::ComDepth();
    CamHandle handle{};
    OSL_RESULT result;
    uint64_t hits = 0;
    {
        std::unique_ptr<ostrel::standin::Fault> fault;
        if (faultByte & 0x80) fault = std::make_unique<ostrel::standin::Fault>(call, nth, code);
        result = osl_CamOpen(key.c_str(), &handle);
        if (fault) hits = fault->Hits();
    }
    if (result == OSL_S_OK) {
        if (handle.extras == nullptr || osl_CamClose(&handle) != OSL_S_OK) std::abort();
    } else if (handle.extras != nullptr || handle.mutex != nullptr || handle.smallRequest != nullptr ||
               handle.largeResponse != nullptr) {
        std::abort();  // a failed open holds nothing
    } else if (result != OSL_S_NO_CAMERA && result != OSL_E_INVALIDARG && !(faultByte & 0x80)) {
        std::abort();  // without a fault, open finds a camera, none, or a refused key
    }
    ostrel::standin::RemoveAllDevices();
    // A mutex handle whose CloseHandle failed stays open, as on Windows.
    if (call == ostrel::standin::Call::CloseHandle) before.mutexHandles += hits;
    if (!SameLive(before, ostrel::standin::LiveCounts()) || ostrel::standin::ComDepth() != depth) std::abort();
    return 0;
}
