// The one interface of a device that the Linux stand-in's WIA device manager
// serves: a versioned table of entry points, filled by every kind of device
// (cameras on USB, the virtual camera, the scripted cameras of the tests).
// The stand-in's root item and its IWiaItemExtras call a device only through
// this table.
//
// Objects. A device has one context, `device` (what the filler registered;
// the stand-in keeps it alive while the device is listed or any connection
// to it is open). IWiaDevMgr::CreateDevice opens a connection with `open`;
// the root item and every escape interface taken from it share that
// connection, and `close` ends it when the last of them is released.
//
// Threads. Any entry may be called from any thread, and the entries of one
// connection at the same time from several threads (escape from the thread
// that drives the camera, read_event from one that waits for events, a second
// escape interface from yet another): the filler makes that safe. `close` is
// called once, after every other call on the connection has returned. The
// stand-in holds none of its own locks while it calls an entry, so an entry
// may block for as long as its own timeouts say and may call the stand-in.
// No entry throws: a C++ filler catches what its code may throw and returns
// an HRESULT.
//
// Versioning. `version` is the OSTREL_DEVICE_OPS_VERSION the filler was
// built against. Entries are only ever added at the end, each with the
// version that added it; the stand-in reads an entry only from a table whose
// version has it, and refuses a table of version 0. A null entry means "not
// supported" (see each entry).
#pragma once

#include <ostrel_standin/win32.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The version of the table this header describes.
#define OSTREL_DEVICE_OPS_VERSION 1

// A PTP event container as the camera's interrupt endpoint sends it (also
// the shape a device without USB gives its events): u32 length, u16 type
// (4, event), u16 event code, u32 transaction id, then zero to three u32
// parameters; little-endian.
#define OSTREL_PTP_EVENT_TYPE 4
#define OSTREL_PTP_EVENT_MIN_SIZE 12
#define OSTREL_PTP_EVENT_MAX_SIZE 24

typedef struct ostrel_device_ops {
    // OSTREL_DEVICE_OPS_VERSION of the filler's build. Version 1.
    uint32_t version;

    // Opens a connection to `device`: on success *connection is what the
    // other entries get. Null: the device needs no opening; its context is
    // the connection. An HRESULT failure is what CreateDevice returns.
    HRESULT (*open)(void* device, void** connection);

    // Ends a connection that `open` gave. Null: nothing to end.
    void (*close)(void* connection);

    // IWiaItemExtras::Escape on the connection, arguments as Escape's
    // (ESCAPE_PTP_VENDOR_COMMAND, ESCAPE_PTP_CLEAR_STALLS). Null: Escape
    // returns E_NOTIMPL.
    HRESULT (*escape)(void* connection, DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out,
                      DWORD outSize, DWORD* actual);

    // The connection's next event, as the raw container the camera sent: on
    // S_OK `event` holds *length bytes, 12 to 24, its length field equal to
    // *length and its type 4. S_FALSE (and *length 0) when no event came
    // within `timeoutMs` milliseconds (0: look without waiting). A failure
    // HRESULT as escape's when the device is gone or broke the rules (the
    // stand-in also refuses a container of the wrong shape). Events that
    // arrive while nobody reads are the filler's to queue or drop. Null: the
    // device gives no events.
    HRESULT (*read_event)(void* connection, DWORD timeoutMs, BYTE event[OSTREL_PTP_EVENT_MAX_SIZE],
                          DWORD* length);
} ostrel_device_ops;

#ifdef __cplusplus
}  // extern "C"
#endif
