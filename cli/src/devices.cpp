// `ostrel devices`: the devices of the WIA device manager as the kit's
// discovery judges them, and which one a device key selects.
#include "cli.h"

#include <ostrel_platform/platform.h>
#include <ostrel_cli/results.h>

#include <cstdio>
#include <string>

#include <ostrel_config/config.h>

namespace ostrel::cli {

namespace {

constexpr uint32_t kCameraType = 0x00020000;  // digital camera, no subtype
constexpr ULONG kPropertyCount = 6;
constexpr PROPID kProperties[kPropertyCount] = {WIA_DIP_DEV_ID,    WIA_DIP_DEV_NAME,  WIA_DIP_DEV_DESC,
                                                WIA_DIP_DEV_TYPE,  WIA_DIP_PORT_NAME, WIA_DIP_PNP_ID};

std::string Narrow(const PROPVARIANT& v, bool* isText) {
    *isText = v.vt == VT_BSTR && v.bstrVal != nullptr;
    if (!*isText) return {};
    const int length = static_cast<int>(SysStringLen(v.bstrVal));
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "?";
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, text.data(), bytes, nullptr, nullptr);
    return text;
}

// The verdict of discovery's tests on one device, in their order.
std::string Judge(bool nameIsText, bool typeIsNumber, uint32_t type, bool pnpIsText, const std::string& pnp,
                  const std::string& key, bool* passes) {
    *passes = false;
    if (!nameIsText) return "skipped: the device has no name";
    if (!typeIsNumber || type != kCameraType) return "skipped: not a digital camera";
    if (!pnpIsText) return "skipped: no PnP identifier";
    std::string upper = pnp.substr(0, 255);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string vendor = std::string("VID_") + OSTREL_VENDOR_ID;
    if (upper.find(vendor) == std::string::npos) return "skipped: no vendor marker " + vendor;
    const size_t pid = upper.find("PID_");
    if (pid == std::string::npos) return "skipped: no product marker PID_";
    char d[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4 && pid + 4 + static_cast<size_t>(i) < upper.size(); ++i) d[i] = upper[pid + 4 + static_cast<size_t>(i)];
    if (d[3] != '2' || (d[1] == '2' && (d[2] == '5' || d[2] == '6')) || (d[1] == '4' && (d[2] == '0' || d[2] == '1')))
        return std::string("skipped: product ") + d + " is not supported";
    if (key.empty()) return "a supported camera";
    if (upper.find(key) == std::string::npos) return "a supported camera, but the key does not occur in its PnP id";
    *passes = true;
    return "selected by the key";
}

int Fail(const char* call, HRESULT hr) {
    ReportFailure(call, hr);
    return kExitKitFailed;
}

}  // namespace

int Devices(const std::string& key) {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return Fail("CoInitialize", hr);
    IWiaDevMgr* manager = nullptr;
    IEnumWIA_DEV_INFO* devices = nullptr;
    int exit = kExitOk;
    hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                          reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) exit = Fail("CoCreateInstance(WiaDevMgr)", hr);
    if (exit == kExitOk) {
        hr = manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &devices);
        if (FAILED(hr)) exit = Fail("IWiaDevMgr::EnumDeviceInfo", hr);
    }
    if (exit == kExitOk) {
        hr = devices->Reset();
        if (FAILED(hr)) exit = Fail("IEnumWIA_DEV_INFO::Reset", hr);
    }

    int count = 0, selected = 0;
    std::string selectedName;
    if (exit == kExitOk) {
        std::printf("Devices that discovery sees:\n");
        for (;;) {
            IWiaPropertyStorage* store = nullptr;
            ULONG fetched = 0;
            if (devices->Next(1, &store, &fetched) != S_OK || store == nullptr) break;
            ++count;
            PROPSPEC specs[kPropertyCount];
            PROPVARIANT values[kPropertyCount] = {};
            for (ULONG i = 0; i < kPropertyCount; ++i) {
                specs[i].ulKind = PRSPEC_PROPID;
                specs[i].propid = kProperties[i];
            }
            hr = store->ReadMultiple(kPropertyCount, specs, values);
            if (FAILED(hr)) {
                std::printf("  %d. (its properties cannot be read: 0x%08X)\n", count, static_cast<unsigned>(hr));
                store->Release();
                continue;
            }
            bool idText, nameText, descText, portText, pnpText;
            const std::string id = Narrow(values[0], &idText), name = Narrow(values[1], &nameText),
                              desc = Narrow(values[2], &descText), port = Narrow(values[4], &portText),
                              pnp = Narrow(values[5], &pnpText);
            const bool typeNumber = values[3].vt == VT_I4 || values[3].vt == VT_UI4;
            const auto type = static_cast<uint32_t>(typeNumber ? values[3].lVal : 0);
            bool passes = false;
            std::string verdict = Judge(nameText, typeNumber, type, pnpText, pnp, key, &passes);
            if (passes && selected != 0) {
                verdict = "passes too, but device " + std::to_string(selected) + " comes first";
            } else if (passes) {
                selected = count;
                selectedName = name;
            }
            std::printf("  %d. %s\n", count, nameText ? name.c_str() : "(no name)");
            std::printf("       device id    %s\n", id.c_str());
            std::printf("       description  %s\n", desc.c_str());
            std::printf("       type         0x%08X%s\n", type, type == kCameraType ? " (digital camera)" : "");
            std::printf("       port         %s\n", port.c_str());
            std::printf("       PnP id       %s\n", pnp.c_str());
            std::printf("       discovery    %s\n", verdict.c_str());
            FreePropVariantArray(kPropertyCount, values);
            store->Release();
        }
        if (count == 0) std::printf("  (none)\n");
        if (key.empty())
            std::printf("No device key given.\n");
        else if (selected != 0)
            std::printf("Key %s selects device %d (%s).\n", key.c_str(), selected, selectedName.c_str());
        else
            std::printf("Key %s selects no device.\n", key.c_str());
    }
    if (devices != nullptr) devices->Release();
    if (manager != nullptr) manager->Release();
    CoUninitialize();
    return exit;
}

}  // namespace ostrel::cli
