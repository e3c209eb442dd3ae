// The platform half of discovery's reading of a device: property types and
// lengths, and the conversion of the PnP identifier into 8-bit text.
#include "device_rules.h"

#include <cstring>

namespace ostrel::cmd {

namespace {

bool IsText(const PROPVARIANT& value) { return value.vt == VT_BSTR; }

}  // namespace

DeviceFacts FactsOf(const PROPVARIANT* values) {
    DeviceFacts facts;
    facts.nameIsText = IsText(values[kDevName]);
    facts.type = static_cast<uint32_t>(values[kDevType].lVal);
    facts.pnpIsText = IsText(values[kPnpId]);
    if (facts.pnpIsText) facts.pnpLength = SysStringLen(values[kPnpId].bstrVal);
    return facts;
}

void MakeIdText(BSTR pnpId, uint32_t pnpLength, char (&text)[kIdTextSize]) {
    std::memset(text, 0, sizeof text);
    if (pnpLength != 0)
        WideCharToMultiByte(CP_ACP, 0, pnpId, static_cast<int>(pnpLength), text, kIdTextSize - 1, nullptr, nullptr);
    text[pnpLength] = '\0';
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

}  // namespace ostrel::cmd
