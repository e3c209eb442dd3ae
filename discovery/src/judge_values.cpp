// The platform half of the rules: property types and lengths, and the
// conversion of the PnP identifier into 8-bit text.
#include <ostrel_discovery/discovery.h>

#include <cstring>

namespace ostrel::discovery {

namespace {

DeviceFacts FactsOf(const PROPVARIANT* values) {
    DeviceFacts facts;
    facts.nameIsText = IsText(values[kDevName]);
    facts.type = DeviceTypeOf(values[kDevType]);
    facts.pnpIsText = IsText(values[kPnpId]);
    if (facts.pnpIsText) facts.pnpLength = SysStringLen(values[kPnpId].bstrVal);
    return facts;
}

// Converts the PnP identifier (pnpLength characters, below kIdTextSize) into
// `text` and upper-cases it.
void MakeIdText(BSTR pnpId, uint32_t pnpLength, char (&text)[kIdTextSize]) {
    std::memset(text, 0, sizeof text);
    if (pnpLength != 0)
        WideCharToMultiByte(CP_ACP, 0, pnpId, static_cast<int>(pnpLength), text, kIdTextSize - 1, nullptr, nullptr);
    text[pnpLength] = '\0';
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

}  // namespace

Judgement JudgeValues(const PROPVARIANT* values, const char* key, IdText* idText) {
    DeviceFacts facts = FactsOf(values);
    IdText own;
    IdText* const text = idText != nullptr ? idText : &own;
    text->text[0] = '\0';
    if (NeedsIdText(facts)) {
        MakeIdText(values[kPnpId].bstrVal, facts.pnpLength, text->text);
        facts.idText = text->text;
    }
    return JudgeDevice(facts, key);
}

}  // namespace ostrel::discovery
