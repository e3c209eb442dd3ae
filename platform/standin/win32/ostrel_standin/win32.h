// The Windows surface that the kit uses, as provided by the Linux stand-in
// library (libostrel_standin.so). Types have their Windows widths, GUIDs their
// Windows values, and every function behaves as its Windows namesake for the
// arguments the kit passes. Interfaces are C++ abstract classes with the
// Windows method signatures, so kit code compiles unchanged against this
// header and against the Windows SDK.
//
// Code calls the functions and reads the GUIDs by their Windows names, but
// each binds to a symbol of ours, the Windows name with the prefix
// "ostrel_" (an assembler label on the declaration). An application that
// defines a GetLastError or CloseHandle of its own, as ported Windows code
// with shims does, so never takes over a call of the kit or of the stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

// The symbol of the stand-in's `name`.
#define OSTREL_STANDIN_SYMBOL(name) __asm__("ostrel_" #name)

// ------------------------------------------------------------------ types
typedef int32_t HRESULT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef int32_t INT;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint16_t VARTYPE;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* LPCWCH;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* LPCCH;
typedef BOOL* LPBOOL;
typedef void* LPVOID;
typedef void* HANDLE;
typedef size_t SIZE_T;
typedef ULONG PROPID;
typedef int16_t VARIANT_BOOL;
typedef LONG SCODE;
typedef void* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

static_assert(sizeof(HRESULT) == 4 && sizeof(DWORD) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4,
              "Windows 32-bit integer widths");
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))

// ------------------------------------------------------------ result codes
#define S_OK ((HRESULT)0x00000000)
#define S_FALSE ((HRESULT)0x00000001)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_PENDING ((HRESULT)0x8000000Au)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_HANDLE ((HRESULT)0x80070006u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057u)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008u)

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_BAD_PATHNAME 161u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
// Device errors, as the USB transport reports them.
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NOT_READY 21u
#define ERROR_GEN_FAILURE 31u
#define ERROR_BUSY 170u
#define ERROR_IO_DEVICE 1117u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_TIMEOUT 1460u
#define RPC_X_NULL_REF_POINTER 1780u

// ------------------------------------------------------------------- GUIDs
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

extern "C" {
extern const IID IID_IUnknown OSTREL_STANDIN_SYMBOL(IID_IUnknown);
extern const CLSID CLSID_WiaDevMgr OSTREL_STANDIN_SYMBOL(CLSID_WiaDevMgr);
extern const IID IID_IWiaDevMgr OSTREL_STANDIN_SYMBOL(IID_IWiaDevMgr);
extern const IID IID_IEnumWIA_DEV_INFO OSTREL_STANDIN_SYMBOL(IID_IEnumWIA_DEV_INFO);
extern const IID IID_IWiaPropertyStorage OSTREL_STANDIN_SYMBOL(IID_IWiaPropertyStorage);
extern const IID IID_IWiaItem OSTREL_STANDIN_SYMBOL(IID_IWiaItem);
extern const IID IID_IWiaItemExtras OSTREL_STANDIN_SYMBOL(IID_IWiaItemExtras);
extern const IID IID_IWiaEventCallback OSTREL_STANDIN_SYMBOL(IID_IWiaEventCallback);
extern const GUID WIA_EVENT_ITEM_CREATED OSTREL_STANDIN_SYMBOL(WIA_EVENT_ITEM_CREATED);
extern const GUID WIA_EVENT_ITEM_DELETED OSTREL_STANDIN_SYMBOL(WIA_EVENT_ITEM_DELETED);
}

// ------------------------------------------------------------ PROPVARIANT
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
};

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        char cVal;
        BYTE bVal;
        int16_t iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        int64_t hVal;
        uint64_t uhVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        LPSTR pszVal;
        LPWSTR pwszVal;
        CLSID* puuid;
        BLOB blob;
    };
};
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT is 24 bytes on 64-bit Windows");

#define PRSPEC_LPWSTR 0u
#define PRSPEC_PROPID 1u

struct PROPSPEC {
    ULONG ulKind;
    union {
        PROPID propid;
        LPOLESTR lpwstr;
    };
};

// -------------------------------------------------------------- constants
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

#define CP_ACP 0u
#define CP_UTF8 65001u

#define WIA_DEVINFO_ENUM_LOCAL 0x10
#define WIA_DIP_DEV_ID 2
#define WIA_DIP_VEND_DESC 3
#define WIA_DIP_DEV_DESC 4
#define WIA_DIP_DEV_TYPE 5
#define WIA_DIP_PORT_NAME 6
#define WIA_DIP_DEV_NAME 7
#define WIA_DIP_SERVER_NAME 8
#define WIA_DIP_PNP_ID 16

#define StiDeviceTypeDefault 0
#define StiDeviceTypeScanner 1
#define StiDeviceTypeDigitalCamera 2
#define StiDeviceTypeStreamingVideo 3

#define GET_STIDEVICE_TYPE(dwDevType) ((dwDevType) >> 16)
#define GET_STIDEVICE_SUBTYPE(dwDevType) ((dwDevType) & 0xFFFF)

struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
#define SYNCHRONIZE 0x00100000u

// ------------------------------------------------------------- interfaces
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IWiaPropertyStorage : IUnknown {
    virtual HRESULT ReadMultiple(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) = 0;
    virtual HRESULT GetCount(ULONG* pulNumProps) = 0;
};

struct IEnumWIA_DEV_INFO : IUnknown {
    virtual HRESULT Next(ULONG celt, IWiaPropertyStorage** rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumWIA_DEV_INFO** ppIEnum) = 0;
    virtual HRESULT GetCount(ULONG* celt) = 0;
};

struct IWiaItem : IUnknown {
    virtual HRESULT GetItemType(LONG* pItemType) = 0;
};

struct IWiaItemExtras : IUnknown {
    virtual HRESULT GetExtendedErrorInfo(BSTR* bstrErrorText) = 0;
    virtual HRESULT Escape(DWORD dwEscapeCode, BYTE* lpInData, DWORD cbInDataSize, BYTE* pOutData,
                           DWORD dwOutDataSize, DWORD* pdwActualDataSize) = 0;
    virtual HRESULT CancelPendingIO() = 0;
};

// An application's receiver of device events (WIA_EVENT_ITEM_CREATED, ...).
struct IWiaEventCallback : IUnknown {
    virtual HRESULT ImageEventCallback(const GUID* pEventGUID, BSTR bstrEventDescription, BSTR bstrDeviceID,
                                       BSTR bstrDeviceDescription, DWORD dwDeviceType, BSTR bstrFullItemName,
                                       ULONG* pulEventType, ULONG ulReserved) = 0;
};

struct IWiaDevMgr : IUnknown {
    virtual HRESULT EnumDeviceInfo(LONG lFlag, IEnumWIA_DEV_INFO** ppIEnum) = 0;
    virtual HRESULT CreateDevice(BSTR bstrDeviceID, IWiaItem** ppWiaItemRoot) = 0;
    // Registers `pIWiaEventCallback` for one event of one device; releasing
    // *pEventObject unregisters it. The callback is called on the registering
    // thread while it waits in MsgWaitForMultipleObjectsEx and dispatches the
    // messages PeekMessageW takes, as a single-threaded apartment receives
    // the service's calls. Events come while the device is open (by
    // CreateDevice) somewhere in the process.
    virtual HRESULT RegisterEventCallbackInterface(LONG lFlags, BSTR bstrDeviceID, const GUID* pEventGUID,
                                                   IWiaEventCallback* pIWiaEventCallback,
                                                   IUnknown** pEventObject) = 0;
};

// ------------------------------------------------------- message queue
struct POINT {
    LONG x;
    LONG y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
#define WM_QUIT 0x0012u
#define QS_ALLINPUT 0x04FFu
#define MWMO_INPUTAVAILABLE 0x0004u
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu

// -------------------------------------------------------------- functions
extern "C" {
// COM runtime
HRESULT CoInitialize(LPVOID pvReserved) OSTREL_STANDIN_SYMBOL(CoInitialize);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) OSTREL_STANDIN_SYMBOL(CoInitializeEx);
void CoUninitialize(void) OSTREL_STANDIN_SYMBOL(CoUninitialize);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) OSTREL_STANDIN_SYMBOL(CoCreateInstance);
LPVOID CoTaskMemAlloc(SIZE_T cb) OSTREL_STANDIN_SYMBOL(CoTaskMemAlloc);
void CoTaskMemFree(LPVOID pv) OSTREL_STANDIN_SYMBOL(CoTaskMemFree);

// OLE automation strings and property values
BSTR SysAllocString(const OLECHAR* psz) OSTREL_STANDIN_SYMBOL(SysAllocString);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) OSTREL_STANDIN_SYMBOL(SysAllocStringLen);
UINT SysStringLen(BSTR pbstr) OSTREL_STANDIN_SYMBOL(SysStringLen);
UINT SysStringByteLen(BSTR bstr) OSTREL_STANDIN_SYMBOL(SysStringByteLen);
void SysFreeString(BSTR bstrString) OSTREL_STANDIN_SYMBOL(SysFreeString);
HRESULT PropVariantClear(PROPVARIANT* pvar) OSTREL_STANDIN_SYMBOL(PropVariantClear);
HRESULT FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars)
    OSTREL_STANDIN_SYMBOL(FreePropVariantArray);

// message queue of the calling thread: only waits without handles
// (nCount 0) for its messages, which are the device events of its
// registrations
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags) OSTREL_STANDIN_SYMBOL(MsgWaitForMultipleObjectsEx);
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
    OSTREL_STANDIN_SYMBOL(PeekMessageW);
LRESULT DispatchMessageW(const MSG* lpMsg) OSTREL_STANDIN_SYMBOL(DispatchMessageW);
// Puts WM_QUIT in the thread's queue: PeekMessageW hands it out once the
// queue has no other message.
void PostQuitMessage(int nExitCode) OSTREL_STANDIN_SYMBOL(PostQuitMessage);

// kernel
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
    OSTREL_STANDIN_SYMBOL(CreateMutexA);
// Opens an existing named mutex (never creates one): null with
// ERROR_FILE_NOT_FOUND when no mutex of that name exists.
HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
    OSTREL_STANDIN_SYMBOL(OpenMutexA);
BOOL CloseHandle(HANDLE hObject) OSTREL_STANDIN_SYMBOL(CloseHandle);
DWORD GetLastError(void) OSTREL_STANDIN_SYMBOL(GetLastError);
void SetLastError(DWORD dwErrCode) OSTREL_STANDIN_SYMBOL(SetLastError);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) OSTREL_STANDIN_SYMBOL(WideCharToMultiByte);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) OSTREL_STANDIN_SYMBOL(MultiByteToWideChar);
}
