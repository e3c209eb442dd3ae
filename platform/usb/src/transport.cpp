// The PTP transport: one session on an opened camera, each escape call one
// transaction of command, data and response containers on the bulk pipes.
#include "internal.h"

#include <ostrel_platform/ptp.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_protocol/ptp_usb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <unistd.h>

namespace ostrel::usb {

namespace detail {

HRESULT FromLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return S_OK;
        case LIBUSB_ERROR_NO_DEVICE: return result::kNotConnected;
        case LIBUSB_ERROR_BUSY: return result::kBusy;
        case LIBUSB_ERROR_ACCESS: return result::kAccessDenied;
        case LIBUSB_ERROR_TIMEOUT: return result::kTimeout;
        case LIBUSB_ERROR_PIPE: return result::kStalled;
        case LIBUSB_ERROR_NO_MEM: return result::kNoMemory;
        default: return result::kProtocol;  // I/O error, babble, anything else the bus reports
    }
}

}  // namespace detail

namespace {

namespace wire = ostrel::protocol::usb;
using ostrel::protocol::LoadU16;
using ostrel::protocol::LoadU32;
using ostrel::protocol::StoreU16;
using ostrel::protocol::StoreU32;

constexpr uint32_t kSessionId = 1;
constexpr size_t kBounceSize = 64 * 1024;  // scratch for drained data and small containers (whole packets)
// Bytes of a data phase beyond the response room that a transaction reads
// and drops; a camera that declares more is not read further.
constexpr size_t kDropLimit = 16u << 20;
// Largest single transfer: whole packets of every speed, within usbfs's
// default memory limit of 16 MiB per process and libusb's int lengths.
constexpr size_t kMaxTransfer = 8u << 20;
constexpr int kStaleLimit = 8;             // stale containers dropped before giving up
constexpr unsigned kDrainTimeoutMs = 20;
constexpr int kDrainReads = 64;            // bulk-in reads recovery drops at most
constexpr unsigned kCloseTimeoutMs = 500;

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// A failed step: the libusb error, a malformed container (kMalformed), or a
// container that declares more bytes than its room and the drop limit, or
// that overflowed a room that is not whole packets (kOverLimit).
constexpr int kMalformed = 1;
constexpr int kOverLimit = 2;
// A transaction's outcome when a data phase went beyond the drop limit.
constexpr int kDataTooLarge = 3;

using Clock = std::chrono::steady_clock;

struct Reply {
    uint16_t code = 0;
    uint32_t transaction = 0;
    uint32_t params[wire::kMaxContainerParams] = {};
    size_t payload = 0;     // data-phase bytes stored for the caller
    bool tooLarge = false;  // the data phase did not fit and was dropped
};

enum class Phase { None, Write, Read };

class PtpSession final {
public:
    PtpSession(detail::ContextPtr context, libusb_device_handle* handle, const detail::Pipes& pipes)
        : context_(std::move(context)), handle_(handle), pipes_(pipes), timeouts_(ConfiguredTimeouts()),
          bounce_(RoundUp(kBounceSize, pipes.packetSize)), small_(RoundUp(64, pipes.packetSize)), first_(libusb_alloc_transfer(0)),
          second_(libusb_alloc_transfer(0)) {}

    ~PtpSession() {
        // In a child of fork the camera's session, the claimed interface and
        // the device handle are still the parent's: ending them here would
        // end the parent's session under it. The child drops its copy.
        if (getpid() != owner_) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (!gone_) {
            timeouts_.command = timeouts_.data = timeouts_.response = kCloseTimeoutMs;
            Reply reply;
            Transact(wire::kCloseSession, nullptr, 0, Phase::None, nullptr, 0, nullptr, 0, &reply, false);
            libusb_release_interface(handle_, pipes_.interface);
        }
        libusb_free_transfer(first_);
        libusb_free_transfer(second_);
        libusb_close(handle_);
    }
    PtpSession(const PtpSession&) = delete;
    PtpSession& operator=(const PtpSession&) = delete;

    // Opens the PTP session; a session left open by an earlier program is
    // taken over.
    HRESULT Start() {
        std::lock_guard<std::mutex> guard(lock_);
        return StartSession();
    }

    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                   DWORD* actual) {
        if (actual == nullptr) return E_POINTER;
        *actual = 0;
        if (getpid() != owner_) return result::kNotConnected;  // the parent's session: not this process's to use
        std::lock_guard<std::mutex> guard(lock_);
        if (gone_) return result::kNotConnected;
        if (escapeCode == ESCAPE_PTP_CLEAR_STALLS) {
            if (Recover()) return S_OK;
            gone_ = true;
            return result::kNotConnected;
        }
        if (escapeCode != ESCAPE_PTP_VENDOR_COMMAND || in == nullptr || inSize < protocol::kRequestHeaderSize)
            return E_INVALIDARG;
        if (out == nullptr || outSize < protocol::kResponseHeaderSize) return result::kTooLarge;

        const uint32_t numParams = LoadU32(in + protocol::kRequestNumParams);
        const uint32_t nextPhase = LoadU32(in + protocol::kRequestNextPhase);
        if (numParams > protocol::kMaxParams) return E_INVALIDARG;
        Phase phase;
        switch (nextPhase) {
            case protocol::kPhaseReadData: phase = Phase::Read; break;
            case protocol::kPhaseWriteData: phase = Phase::Write; break;
            case protocol::kPhaseNoData: phase = Phase::None; break;
            default: return E_INVALIDARG;
        }
        uint32_t params[protocol::kMaxParams];
        for (uint32_t i = 0; i < numParams; ++i) params[i] = LoadU32(in + protocol::kRequestParams + 4 * i);

        // The data container lands 12 bytes before the response data, so
        // its payload is in place at out + 30 and only its header is
        // overwritten by the response block.
        constexpr uint32_t kDataAt = protocol::kResponseHeaderSize - wire::kContainerHeaderSize;
        Reply reply;
        const HRESULT hr = Transact(LoadU16(in + protocol::kRequestOpCode), params, numParams, phase,
                                    in + protocol::kRequestHeaderSize, inSize - protocol::kRequestHeaderSize,
                                    out + kDataAt, outSize - kDataAt, &reply, true);
        if (FAILED(hr)) return hr;
        if (reply.tooLarge) return result::kTooLarge;

        StoreU16(out + offsetof(PTP_VENDOR_DATA_OUT, ResponseCode), reply.code);
        StoreU32(out + offsetof(PTP_VENDOR_DATA_OUT, SessionId), kSessionId);
        StoreU32(out + offsetof(PTP_VENDOR_DATA_OUT, TransactionId), reply.transaction);
        for (uint32_t i = 0; i < protocol::kMaxParams; ++i)
            StoreU32(out + protocol::kResponseParams + 4 * i, reply.params[i]);
        *actual = static_cast<DWORD>(protocol::kResponseHeaderSize + reply.payload);
        return S_OK;
    }

    // The camera's next event container from the interrupt pipe, waiting up
    // to `timeoutMs` (0: a moment, as libusb's 0 would mean no limit). Reads
    // apart from the transactions' lock: the pipe is the camera's own, and
    // a wait for an event must not hold up a command on another thread.
    HRESULT ReadEvent(DWORD timeoutMs, BYTE event[OSTREL_PTP_EVENT_MAX_SIZE], DWORD* length) {
        *length = 0;
        if (getpid() != owner_) return result::kNotConnected;
        if (pipes_.interruptIn == 0) return S_FALSE;  // a camera without the pipe never has an event
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (gone_) return result::kNotConnected;
        }
        std::lock_guard<std::mutex> reading(eventLock_);
        uint8_t buffer[64];  // whole packets of any interrupt pipe up to full speed
        int got = 0;
        const int r = libusb_interrupt_transfer(handle_, pipes_.interruptIn, buffer, sizeof buffer, &got,
                                                timeoutMs == 0 ? 1u : timeoutMs);
        if (r == LIBUSB_ERROR_TIMEOUT && got == 0) return S_FALSE;
        if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) return detail::FromLibusb(r);
        if (got < OSTREL_PTP_EVENT_MIN_SIZE || got > OSTREL_PTP_EVENT_MAX_SIZE) return result::kProtocol;
        std::memcpy(event, buffer, static_cast<size_t>(got));
        *length = static_cast<DWORD>(got);
        return S_OK;
    }

private:
    HRESULT StartSession() {
        const uint32_t session = kSessionId;
        nextTransaction_ = 0;  // OpenSession goes with transaction id 0
        Reply reply;
        const HRESULT hr = Transact(wire::kOpenSession, &session, 1, Phase::None, nullptr, 0, nullptr, 0, &reply, false);
        if (FAILED(hr)) return hr;
        if (reply.code != protocol::response::kOk && reply.code != wire::kSessionAlreadyOpen) return result::kNoSession;
        return S_OK;
    }

    // A transfer's timeout: its phase's, within what is left of the
    // transaction's (or recovery's) deadline; 0 once that has passed.
    unsigned Budget(unsigned phase) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return 0;
        return static_cast<unsigned>(std::min<long long>(phase, left));
    }

    // One synchronous bulk transfer; `timeout` from Budget (0: the deadline
    // has passed, nothing is sent).
    int Bulk(uint8_t endpoint, uint8_t* data, size_t length, unsigned timeout, size_t* done) {
        *done = 0;
        if (timeout == 0) return LIBUSB_ERROR_TIMEOUT;
        int transferred = 0;
        const int r = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length), &transferred, timeout);
        *done = transferred > 0 ? static_cast<size_t>(transferred) : 0;
        return r;
    }

    static void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

    static int TransferError(const libusb_transfer* transfer) {
        switch (transfer->status) {
            case LIBUSB_TRANSFER_COMPLETED: return 0;
            case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
            case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
            case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
            case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
            default: return LIBUSB_ERROR_IO;
        }
    }

    // Runs libusb's events until `*done` is set by the transfer's callback.
    void Await(libusb_transfer* transfer, int* done) {
        for (int round = 0; !*done; ++round) {
            const int r = libusb_handle_events_completed(context_->get(), done);
            if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED && round > 100) libusb_cancel_transfer(transfer);
        }
    }

    // Two bulk-in transfers queued at once: `a` straight into the caller's
    // buffer, then the bounce buffer for what follows, the response (or the
    // data's tail when the room is larger than one transfer). The device fills them in order, so a
    // command costs no round trip between its data and its response. Once
    // `a` is done, keepSecond(bytes of a) says whether the second is still
    // wanted; if not it is cancelled. *second is -1 when it was not kept.
    template <class KeepSecond>
    int ReadPair(uint8_t* a, size_t length, unsigned timeout, size_t* firstGot, long* second, int* secondError,
                 KeepSecond keepSecond) {
        if (timeout == 0) return LIBUSB_ERROR_TIMEOUT;
        int firstDone = 0, secondDone = 0;
        libusb_fill_bulk_transfer(first_, handle_, pipes_.bulkIn, a, static_cast<int>(length), OnTransferDone,
                                  &firstDone, timeout);
        libusb_fill_bulk_transfer(second_, handle_, pipes_.bulkIn, bounce_.data(), static_cast<int>(bounce_.size()),
                                  OnTransferDone, &secondDone, timeout);
        int r = libusb_submit_transfer(first_);
        if (r != 0) return r;
        r = libusb_submit_transfer(second_);
        if (r != 0) {
            libusb_cancel_transfer(first_);
            Await(first_, &firstDone);
            return r;
        }
        Await(first_, &firstDone);
        *firstGot = static_cast<size_t>(std::max(first_->actual_length, 0));
        r = TransferError(first_);
        if (r != 0 || !keepSecond(*firstGot)) {
            libusb_cancel_transfer(second_);
            Await(second_, &secondDone);
            // It may have completed before the cancel reached it: what it
            // holds then follows the first transfer's bytes.
            const bool got = r == 0 && second_->status == LIBUSB_TRANSFER_COMPLETED && second_->actual_length > 0;
            *second = got ? second_->actual_length : -1;
            *secondError = 0;
            return r;
        }
        Await(second_, &secondDone);
        *second = std::max(second_->actual_length, 0);
        *secondError = TransferError(second_);
        return 0;
    }

    // The camera is gone for good: every later call says so.
    HRESULT Lost(HRESULT otherwise) { return gone_ ? result::kNotConnected : otherwise; }

    // After a failed step: the step's code once the pipes are back in a
    // known state, or kNotConnected when the camera went away. A camera that
    // does not come back from recovery counts as gone from then on: this
    // call still says what failed, every later one kNotConnected.
    HRESULT Fail(int error, bool recover) {
        if (error == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
        const HRESULT code = error == kMalformed      ? result::kProtocol
                             : error == kDataTooLarge ? result::kTooLarge
                                                      : detail::FromLibusb(error);
        if (!gone_ && recover && !Recover() && !gone_) {
            gone_ = true;
            return code;
        }
        return Lost(code);
    }

    // Puts camera and pipes back in the idle state: reads the device status
    // (a stall shows there), resets the camera's transaction state, clears
    // both bulk pipes' halts, drops what is left on the bulk-in pipe and
    // opens the session again, all within one deadline: the sum of its
    // steps' timeouts. False when the camera does not come back in time.
    bool Recover() {
        const unsigned drainMs = kDrainReads * kDrainTimeoutMs;
        deadline_ = Clock::now() + std::chrono::milliseconds(3ull * timeouts_.command + timeouts_.response + drainMs);
        recovering_ = true;
        const bool back = RecoverSteps();
        recovering_ = false;
        return back;
    }

    bool RecoverSteps() {
        uint8_t status[32];
        unsigned timeout = Budget(timeouts_.command);
        if (timeout == 0) return false;
        int r = libusb_control_transfer(handle_, wire::kClassIn, wire::kGetDeviceStatus, 0,
                                        static_cast<uint16_t>(pipes_.interface), status, sizeof status, timeout);
        if (r == LIBUSB_ERROR_NO_DEVICE) return !(gone_ = true);
        if ((timeout = Budget(timeouts_.command)) == 0) return false;
        r = libusb_control_transfer(handle_, wire::kClassOut, wire::kDeviceResetRequest, 0,
                                    static_cast<uint16_t>(pipes_.interface), nullptr, 0, timeout);
        if (r == LIBUSB_ERROR_NO_DEVICE) return !(gone_ = true);
        for (uint8_t endpoint : {pipes_.bulkIn, pipes_.bulkOut}) {
            if (libusb_clear_halt(handle_, endpoint) == LIBUSB_ERROR_NO_DEVICE) return !(gone_ = true);
        }
        pending_.clear();
        for (int i = 0; i < kDrainReads; ++i) {
            size_t n = 0;
            r = Bulk(pipes_.bulkIn, bounce_.data(), bounce_.size(), Budget(kDrainTimeoutMs), &n);
            if (r == LIBUSB_ERROR_NO_DEVICE) return !(gone_ = true);
            if (r != 0) break;
        }
        return SUCCEEDED(StartSession());
    }

    // Sends one container: the 12-byte header (and parameters) from
    // `header`, then `data`. The first packet is assembled in the bounce
    // buffer, the rest goes from the caller's bytes; a container that ends
    // on a packet boundary is closed by a zero-length packet.
    int SendContainer(const uint8_t* header, size_t headerSize, const uint8_t* data, size_t dataSize,
                      unsigned phaseTimeout) {
        const size_t packet = pipes_.packetSize;
        const size_t total = headerSize + dataSize;
        const size_t first = std::min(total, std::max(packet, headerSize));
        std::memcpy(bounce_.data(), header, headerSize);
        const size_t inFirst = first - headerSize;
        if (data != nullptr && inFirst != 0) std::memcpy(bounce_.data() + headerSize, data, inFirst);
        size_t done = 0;
        int r = Bulk(pipes_.bulkOut, bounce_.data(), first, Budget(phaseTimeout), &done);
        if (r != 0) return r;
        for (size_t sent = inFirst; sent < dataSize;) {
            // libusb only reads an outgoing buffer.
            const size_t length = std::min(dataSize - sent, kMaxTransfer);
            r = Bulk(pipes_.bulkOut, const_cast<uint8_t*>(data + sent), length, Budget(phaseTimeout), &done);
            if (r != 0) return r;
            sent += length;
        }
        if (total % packet == 0) r = Bulk(pipes_.bulkOut, bounce_.data(), 0, Budget(phaseTimeout), &done);
        return r;
    }

    struct Container {
        uint32_t length = 0;  // as its header says
        size_t read = 0;      // bytes of it that came
        size_t stored = 0;    // of those, bytes stored at the destination
    };

    // Reads one container into `dst` (`room` bytes, at least 12). The bulk
    // transfers go straight into `dst` in whole packets; what does not fit
    // is read through the bounce buffer and dropped, up to `dropLimit`
    // bytes: a container that declares more is not read further
    // (kOverLimit). Bytes of the next container that came in the same
    // transfer (a missing zero-length packet) are kept for the next read.
    int ReadContainer(uint8_t* dst, size_t room, size_t dropLimit, unsigned phaseTimeout, Container* c,
                      bool queuePair = false) {
        const size_t packet = pipes_.packetSize;
        *c = Container{};
        bool known = false, ended = false;
        auto take = [&](const uint8_t* bytes, size_t n) {
            const size_t keep = std::min(n, room - c->stored);
            std::memcpy(dst + c->stored, bytes, keep);
            c->stored += keep;
            c->read += n;
        };
        if (!pending_.empty()) {
            take(pending_.data(), pending_.size());
            ended = pendingEnded_;
            pending_.clear();
        } else if (queuePair && first_ != nullptr && second_ != nullptr) {
            // The first read takes the whole room, its final partial packet
            // included, so that an answer that fits arrives in one transfer
            // and its response in the second. An answer that does not fit
            // babbles at the room's end when the room is not whole packets:
            // too large, and the pipes need recovery (the packet that did not
            // fit is lost). Every other read is whole packets.
            const bool whole = room <= kMaxTransfer;
            const size_t length = whole ? room : kMaxTransfer - kMaxTransfer % packet;
            size_t n = 0;
            long second = -1;
            int secondError = 0;
            // The second transfer is wanted after a data container only, and
            // not when the first already holds more than the container (the
            // response came with it).
            const int r = ReadPair(dst, length, Budget(phaseTimeout), &n, &second, &secondError, [&](size_t got) {
                return got >= wire::kContainerHeaderSize && LoadU16(dst + wire::kContainerType) == wire::kDataBlock &&
                       got <= LoadU32(dst + wire::kContainerLength);
            });
            if (r == LIBUSB_ERROR_OVERFLOW && whole && n >= wire::kContainerHeaderSize &&
                LoadU32(dst + wire::kContainerLength) > room)
                return kOverLimit;
            if (r != 0) return r;
            c->stored = c->read = n;
            ended = n < length || n % packet != 0;
            if (n < wire::kContainerHeaderSize) return kMalformed;
            c->length = LoadU32(dst + wire::kContainerLength);
            if (c->length < wire::kContainerHeaderSize) return kMalformed;
            if (c->length > room && c->length - room > dropLimit) return kOverLimit;
            known = true;
            if (second >= 0) {
                if (secondError != 0) return secondError;
                // The second transfer: the rest of this container first,
                // then the start of the next one, kept for the next read.
                const auto m = static_cast<size_t>(second);
                const bool secondEnded = m < bounce_.size() || m % packet != 0;
                const size_t first = ended || c->read >= c->length ? 0 : std::min(m, c->length - c->read);
                take(bounce_.data(), first);
                if (first < m) {
                    try {
                        pending_.assign(bounce_.data() + first, bounce_.data() + m);
                    } catch (...) {
                        return LIBUSB_ERROR_NO_MEM;
                    }
                    pendingEnded_ = secondEnded;
                }
                // A zero-length or a next container closes this one.
                if (!ended) ended = first < m || secondEnded;
            }
        }
        for (;;) {
            if (!known && c->stored >= wire::kContainerHeaderSize) {
                c->length = LoadU32(dst + wire::kContainerLength);
                if (c->length < wire::kContainerHeaderSize) return kMalformed;
                if (c->length > room && c->length - room > dropLimit) return kOverLimit;
                known = true;
            }
            if (known && c->read >= c->length) break;
            if (ended) return kMalformed;  // the transfer ended before the container did
            const size_t space = room - c->stored;
            const size_t want = known ? RoundUp(c->length - c->read, packet) : SIZE_MAX;
            size_t n = 0;
            int r;
            if (space >= packet) {
                const size_t length = std::min({space - space % packet, want, kMaxTransfer});
                r = Bulk(pipes_.bulkIn, dst + c->stored, length, Budget(phaseTimeout), &n);
                c->stored += n;
                c->read += n;
                ended = n < length || n % packet != 0;
            } else {
                const size_t length = std::min(bounce_.size(), want);
                r = Bulk(pipes_.bulkIn, bounce_.data(), length, Budget(phaseTimeout), &n);
                take(bounce_.data(), n);
                ended = n < length || n % packet != 0;
            }
            if (r != 0) return r;
            if (n == 0 && !known) return kMalformed;  // a zero-length packet where a container should start
        }
        if (c->read > c->length) {
            // The next container began in the same transfer: the camera left
            // out the zero-length packet after a packet-aligned container.
            const size_t excess = c->read - c->length;
            if (excess > c->stored) return kMalformed;
            const bool more = !pending_.empty();  // bytes of a queued second transfer, after these
            try {
                pending_.insert(pending_.begin(), dst + c->stored - excess, dst + c->stored);
            } catch (...) {
                return LIBUSB_ERROR_NO_MEM;
            }
            if (!more) pendingEnded_ = ended;
            c->stored -= excess;
            c->read = c->length;
        } else if (!ended && c->length % packet == 0) {
            // A packet-aligned container is closed by a zero-length packet;
            // a camera that leaves it out sends its next container instead.
            size_t n = 0;
            const int r = Bulk(pipes_.bulkIn, bounce_.data(), bounce_.size(), Budget(phaseTimeout), &n);
            if (r != 0) return r;
            if (n != 0) {
                try {
                    pending_.assign(bounce_.data(), bounce_.data() + n);
                } catch (...) {
                    return LIBUSB_ERROR_NO_MEM;
                }
                pendingEnded_ = n < bounce_.size() || n % packet != 0;
            }
        }
        return 0;
    }

    // Takes a response container out of `bytes` (a whole container).
    static bool ParseResponse(const uint8_t* bytes, uint32_t length, Reply* reply) {
        if (length > wire::kMaxParamContainerSize || (length - wire::kContainerHeaderSize) % 4 != 0) return false;
        reply->code = LoadU16(bytes + wire::kContainerCode);
        reply->transaction = LoadU32(bytes + wire::kContainerTransaction);
        const uint32_t count = (length - wire::kContainerHeaderSize) / 4;
        for (uint32_t i = 0; i < count; ++i) reply->params[i] = LoadU32(bytes + wire::kContainerParams + 4 * i);
        return true;
    }

    // One transaction. `recover`: put the pipes right after a failure (not
    // for the session operations that recovery itself runs). The whole
    // transaction has the sum of its phases' timeouts (within recovery's
    // deadline when recovery runs it), however many transfers it takes.
    HRESULT Transact(uint16_t code, const uint32_t* params, uint32_t numParams, Phase phase, const uint8_t* writeData,
                     size_t writeSize, uint8_t* readTo, size_t readRoom, Reply* reply, bool recover) {
        const unsigned long long budget =
            0ull + timeouts_.command + (phase == Phase::None ? 0u : timeouts_.data) + timeouts_.response;
        const Clock::time_point own = Clock::now() + std::chrono::milliseconds(budget);
        deadline_ = recovering_ ? std::min(deadline_, own) : own;
        const uint32_t transaction = nextTransaction_++;
        if (nextTransaction_ == 0xFFFFFFFFu) nextTransaction_ = 1;

        uint8_t command[wire::kMaxParamContainerSize];
        const uint32_t commandSize = wire::kContainerHeaderSize + 4 * numParams;
        StoreU32(command + wire::kContainerLength, commandSize);
        StoreU16(command + wire::kContainerType, wire::kCommandBlock);
        StoreU16(command + wire::kContainerCode, code);
        StoreU32(command + wire::kContainerTransaction, transaction);
        for (uint32_t i = 0; i < numParams; ++i) StoreU32(command + wire::kContainerParams + 4 * i, params[i]);
        int r = SendContainer(command, commandSize, nullptr, 0, timeouts_.command);
        if (r != 0) return Fail(r, recover);

        if (phase == Phase::Write) {
            uint8_t header[wire::kContainerHeaderSize];
            if (writeSize > 0xFFFFFFFFu - wire::kContainerHeaderSize) return Fail(kMalformed, recover);
            StoreU32(header + wire::kContainerLength, static_cast<uint32_t>(wire::kContainerHeaderSize + writeSize));
            StoreU16(header + wire::kContainerType, wire::kDataBlock);
            StoreU16(header + wire::kContainerCode, code);
            StoreU32(header + wire::kContainerTransaction, transaction);
            r = SendContainer(header, sizeof header, writeData, writeSize, timeouts_.data);
            if (r != 0) return Fail(r, recover);
        }

        uint8_t response[wire::kMaxParamContainerSize];
        bool answered = false;
        if (phase == Phase::Read) {
            for (int attempt = 0;; ++attempt) {
                if (attempt == kStaleLimit) return Fail(kMalformed, recover);
                Container c;
                r = ReadContainer(readTo, readRoom, kDropLimit, timeouts_.data, &c, attempt == 0);
                const uint16_t type = LoadU16(readTo + wire::kContainerType);
                if (r == kOverLimit) return Fail(type == wire::kDataBlock ? kDataTooLarge : kMalformed, recover);
                if (r != 0) return Fail(r, recover);
                const uint32_t id = LoadU32(readTo + wire::kContainerTransaction);
                if (type == wire::kDataBlock) {
                    // Only this command's data: another operation's or
                    // transaction's is no answer to it.
                    if (id != transaction || LoadU16(readTo + wire::kContainerCode) != code)
                        return Fail(kMalformed, recover);
                } else if (id != transaction) {
                    continue;  // a stale response: dropped
                } else if (type == wire::kResponseBlock) {
                    // The camera answered without a data phase (an error, as a
                    // rule). Only what arrived is taken: a response that did
                    // not fit the room was cut short.
                    if (c.length > sizeof response || c.stored < c.length) return Fail(kMalformed, recover);
                    std::memcpy(response, readTo, c.length);
                    if (!ParseResponse(response, c.length, reply)) return Fail(kMalformed, recover);
                    answered = true;
                    break;
                } else {
                    return Fail(kMalformed, recover);
                }
                reply->tooLarge = c.length > readRoom;
                reply->payload = reply->tooLarge ? 0 : c.length - wire::kContainerHeaderSize;
                break;
            }
        }
        for (int attempt = 0; !answered; ++attempt) {
            if (attempt == kStaleLimit) return Fail(kMalformed, recover);
            uint8_t* scratch = small_.data();
            Container c;
            r = ReadContainer(scratch, small_.size(), 0, timeouts_.response, &c);
            if (r == kOverLimit) return Fail(kMalformed, recover);  // no response is that long
            if (r != 0) return Fail(r, recover);
            const uint16_t type = LoadU16(scratch + wire::kContainerType);
            if (type == wire::kResponseBlock && LoadU32(scratch + wire::kContainerTransaction) != transaction)
                continue;  // stale: dropped
            if (type != wire::kResponseBlock || c.length > sizeof response) return Fail(kMalformed, recover);
            std::memcpy(response, scratch, c.length);
            if (!ParseResponse(response, c.length, reply)) return Fail(kMalformed, recover);
            answered = true;
        }
        if (reply->transaction != transaction) return Fail(kMalformed, recover);
        return S_OK;
    }

    const detail::ContextPtr context_;
    libusb_device_handle* const handle_;
    const detail::Pipes pipes_;
    Timeouts timeouts_;
    std::mutex lock_;
    const pid_t owner_ = getpid();  // the process whose session this is
    bool gone_ = false;
    bool recovering_ = false;
    Clock::time_point deadline_{};  // of the transaction or recovery under way
    uint32_t nextTransaction_ = 0;
    std::vector<uint8_t> bounce_;
    std::vector<uint8_t> small_;    // whole packets for a response container
    libusb_transfer* const first_;   // the queued pair of the data phase's first read; null when
    libusb_transfer* const second_;  // out of memory (the reads are then made one after the other)
    std::vector<uint8_t> pending_;  // the start of the next container, read with the last one
    bool pendingEnded_ = false;
    std::mutex eventLock_;  // one reader of the interrupt pipe at a time
};

}  // namespace

namespace detail {

HRESULT OpenSession(ContextPtr context, libusb_device* device, const Pipes& pipes, void** session) {
    *session = nullptr;
    libusb_device_handle* handle = nullptr;
    int r = libusb_open(device, &handle);
    if (r != 0) return FromLibusb(r);
    r = libusb_claim_interface(handle, pipes.interface);
    if (r != 0) {
        libusb_close(handle);
        return FromLibusb(r);
    }
    if (pipes.altSetting != 0) libusb_set_interface_alt_setting(handle, pipes.interface, pipes.altSetting);
    std::unique_ptr<PtpSession> opened;
    try {
        opened = std::make_unique<PtpSession>(std::move(context), handle, pipes);
    } catch (...) {
        libusb_release_interface(handle, pipes.interface);
        libusb_close(handle);
        return result::kNoMemory;
    }
    const HRESULT hr = opened->Start();
    if (FAILED(hr)) return hr;  // the session object releases and closes
    *session = opened.release();
    return S_OK;
}

}  // namespace detail

namespace {

HRESULT OpenCamera(void* device, void** connection) {
    return static_cast<const Camera*>(device)->Open(connection);
}

void CloseSession(void* connection) { delete static_cast<PtpSession*>(connection); }

HRESULT EscapeSession(void* connection, DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                      DWORD* actual) {
    try {
        return static_cast<PtpSession*>(connection)->Escape(escapeCode, in, inSize, out, outSize, actual);
    } catch (...) {
        return result::kNoMemory;  // the only thing a transaction throws is bad_alloc
    }
}

HRESULT ReadSessionEvent(void* connection, DWORD timeoutMs, BYTE event[OSTREL_PTP_EVENT_MAX_SIZE], DWORD* length) {
    return static_cast<PtpSession*>(connection)->ReadEvent(timeoutMs, event, length);
}

}  // namespace

const ostrel_device_ops kCameraOps = {
    OSTREL_DEVICE_OPS_VERSION,
    OpenCamera,
    CloseSession,
    EscapeSession,
    ReadSessionEvent,
};

}  // namespace ostrel::usb
