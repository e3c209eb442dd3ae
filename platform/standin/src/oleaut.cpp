// BSTR strings and PROPVARIANT release.
#include "internal.h"

#include <cstdlib>
#include <cstring>

namespace {

using ostrel::standin::detail::Global;

// A BSTR block: a marker, the byte count, the characters and a terminating
// NUL character. The BSTR points at the characters, so the byte count sits
// in the four bytes right before it, as every BSTR user expects.
struct BstrHeader {
    uint32_t magic;
    uint32_t bytes;
};
static_assert(sizeof(BstrHeader) == 8, "the byte count sits right before the characters");
constexpr uint32_t kBstrMagic = 0x52545342u;  // "BSTR"
constexpr uint32_t kFreedMagic = 0x45455246u; // "FREE"

BstrHeader* HeaderOf(BSTR text) {
    return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

// Types whose value lives wholly inside the PROPVARIANT.
bool IsInlineType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8:
        case 6 /* VT_CY */: case 7 /* VT_DATE */: case VT_ERROR: case VT_BOOL: case VT_I1:
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        case 64 /* VT_FILETIME */:
            return true;
        default:
            return false;
    }
}

constexpr VARTYPE kByRef = 0x4000;
constexpr VARTYPE kBlob = 65;

}  // namespace

namespace ostrel::standin::detail {

BSTR BstrAlloc(const OLECHAR* chars, size_t length) {
    if (length > (UINT32_MAX - sizeof(BstrHeader) - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
    const size_t bytes = length * sizeof(OLECHAR);
    auto* header = static_cast<BstrHeader*>(std::malloc(sizeof(BstrHeader) + bytes + sizeof(OLECHAR)));
    if (header == nullptr) return nullptr;
    header->magic = kBstrMagic;
    header->bytes = static_cast<uint32_t>(bytes);
    auto* text = reinterpret_cast<OLECHAR*>(header + 1);
    if (chars != nullptr && length != 0)
        std::memcpy(text, chars, bytes);
    else
        std::memset(text, 0, bytes);
    text[length] = 0;
    Global().bstrs.fetch_add(1, std::memory_order_relaxed);
    return text;
}

bool IsBstr(BSTR text) { return text != nullptr && HeaderOf(text)->magic == kBstrMagic; }

}  // namespace ostrel::standin::detail

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    size_t length = 0;
    while (psz[length] != 0) ++length;
    return ostrel::standin::detail::BstrAlloc(psz, length);
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) { return ostrel::standin::detail::BstrAlloc(strIn, ui); }

UINT SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : HeaderOf(bstr)->bytes; }

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

void SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    BstrHeader* header = HeaderOf(bstrString);
    if (header->magic != kBstrMagic)
        ostrel::standin::detail::Die(header->magic == kFreedMagic ? "SysFreeString: BSTR freed twice"
                                                       : "SysFreeString: not a BSTR");
    header->magic = kFreedMagic;
    Global().bstrs.fetch_sub(1, std::memory_order_relaxed);
    std::free(header);
}

HRESULT PropVariantClear(PROPVARIANT* pvar) {
    if (pvar == nullptr) return S_OK;
    const VARTYPE vt = pvar->vt;
    if ((vt & kByRef) != 0 || IsInlineType(vt)) {
        // A reference points at memory the value does not own.
    } else if (vt == VT_BSTR) {
        SysFreeString(pvar->bstrVal);
    } else if (vt == VT_LPSTR || vt == VT_LPWSTR || vt == VT_CLSID) {
        CoTaskMemFree(pvar->pszVal);
    } else if (vt == kBlob) {
        CoTaskMemFree(pvar->blob.pBlobData);
    } else {
        return STG_E_INVALIDPARAMETER;  // not a property type: left as it is
    }
    std::memset(static_cast<void*>(pvar), 0, sizeof *pvar);
    return S_OK;
}

HRESULT FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars) {
    if (rgvars == nullptr) return S_OK;  // nothing to free, whatever the count
    HRESULT result = S_OK;
    for (ULONG i = 0; i < cVariants; ++i) {
        // A value of no property type owns nothing we know of: it is emptied
        // all the same, so the array ends up all VT_EMPTY, and the call says
        // that one was wrong.
        if (PropVariantClear(&rgvars[i]) != S_OK) {
            std::memset(static_cast<void*>(&rgvars[i]), 0, sizeof rgvars[i]);
            result = STG_E_INVALIDPARAMETER;
        }
    }
    return result;
}

}  // extern "C"
