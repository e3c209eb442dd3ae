/*
 * Answers a USB client's usbfs ioctls as the kernel would, with a PTP responder and a virtual
 * camera behind the endpoints. Bulk-out and control URBs are carried out at submit: bulk-out bytes
 * are gathered into containers, and a finished command becomes a camera request whose answer is
 * queued as segments. Bulk-in and interrupt URBs wait until the client reaps, and only then are
 * the queue or the camera's events copied into their buffers. One lock per device guards this
 * state between umockdev's callbacks and the test's calls. A device's ioctl handler is attached
 * before its sysfs entry appears and detached after the entry is gone.
 */
#include <ostrel_test/usb_testbed.h>

#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_protocol/ptp_usb.h>

#include <linux/ioctl.h>  // before usbdevice_fs.h
#include <linux/usbdevice_fs.h>

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/uio.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace ostrel::test::usb {

namespace {

namespace wire = ostrel::protocol::usb;
using ostrel::protocol::LoadU16;
using ostrel::protocol::LoadU32;
using ostrel::protocol::StoreU16;
using ostrel::protocol::StoreU32;

// Bit 7 of an endpoint address marks the direction towards the host, so these are endpoint 1 in,
// endpoint 2 out and endpoint 3 in. The descriptors and the ioctl handler share the constants and
// so cannot disagree.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kInterruptIn = 0x83;
// Room the responder gives the virtual camera for one answer.
constexpr size_t kAnswerRoom = 8u << 20;

using Bytes = std::shared_ptr<std::vector<uint8_t>>;

using Clock = std::chrono::steady_clock;

// What the bulk-in pipe holds, in order: containers (sent as full packets
// and a short or zero-length one at the end) and events that end a transfer.
// A Generated container is its header (`data`, 12 bytes) and zeros up to
// `size`, made as it is read: at once, or one transfer every `period`.
struct Segment {
    // Data and Generated carry bytes. The other three carry none and end the URB that reaches them
    // with an error status.
    enum Kind { Data, Generated, Stall, Babble, Unplug } kind = Data;
    // Keeps alive the bytes that `data` points to. `data` may point into the middle of the vector,
    // as it does for a data container built inside the camera's answer.
    Bytes owner;
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Bytes already delivered, so one container can be spread over several URBs.
    size_t offset = 0;
    bool zeroLength = true;  // a packet-aligned container ends with a zero-length packet
    Clock::duration period{};
    // The earliest time at which the next part of a Generated segment is ready; it moves on by
    // `period` after each part that is read.
    Clock::time_point next{};
    bool survivesReset = false;
};

// A submitted URB that has not been reaped. It owns one reference on `data` and, when set, one on
// `buffer`. Copying the struct adds no reference, so `Release` must run for only one of the
// copies.
struct Urb {
    UMockdevIoctlData* data = nullptr;    // the client's usbdevfs_urb, written back when reaped
    UMockdevIoctlData* buffer = nullptr;  // its buffer, for a client in another process
    usbdevfs_urb* urb = nullptr;
    uint8_t* bytes = nullptr;             // the buffer's bytes as this process reaches them
    bool done = false;                  // completed at submit (control and bulk-out)
    // Set by a discard. The URB stays in its queue until a reap hands it back with `-ENOENT`.
    bool discarded = false;
};

// A string descriptor of `text`'s code units (a char is one unit of 0 to 255).
template <class Text>
std::vector<uint8_t> Utf16String(const Text& text) {
    // The first byte is a placeholder for the length, filled in at the end; 3 is the string
    // descriptor type.
    std::vector<uint8_t> d{0, 3};
    for (const auto c : text) {
        // Going through the unsigned type of the same width stops a negative char from being
        // sign-extended: byte 0xE9 becomes unit 0x00E9, not 0xFFE9.
        const auto unit = static_cast<uint16_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
        d.push_back(static_cast<uint8_t>(unit));
        d.push_back(static_cast<uint8_t>(unit >> 8));
    }
    // The length has to fit one byte and must not split a unit, so 254 is the limit: the 2 header
    // bytes and 126 units. A text of 200 units makes 402 bytes and is cut to 254.
    d[0] = static_cast<uint8_t>(std::min<size_t>(d.size(), 254));
    d.resize(d[0]);
    return d;
}

}  // namespace

// Everything the emulated device knows. The methods here do not lock: they expect the caller to
// hold `lock`, as `HandleIoctl` does, and the mutex is not recursive, so taking it again inside
// them would deadlock.
struct Device::State {
    DeviceSetup setup;
    std::unique_ptr<sim::VirtualCamera> camera;
    std::string sysPath;  // as the testbed knows it
    std::string devNode;
    UMockdevIoctlBase* handler = nullptr;
    std::vector<uint8_t> descriptors;

    mutable std::mutex lock;
    bool unplugged = false;
    bool inHalted = false, outHalted = false;
    std::deque<Segment> in;
    std::vector<uint8_t> outBuffer;  // the container arriving on bulk-out
    // Each client's URBs in the order of submission, which is also the order in which a reap looks
    // at them.
    std::map<UMockdevIoctlClient*, std::deque<Urb>> clients;
    // Every client that submitted, with a reference of ours: the library
    // does not always tell when one goes away, and a freed client's address
    // would come back as another client's with its state. True for a client
    // in this process: its memory is ours.
    std::map<UMockdevIoctlClient*, bool> local;
    // The client that holds the interface, or null. Another client's claim is refused with EBUSY
    // until it is released or the holder vanishes.
    UMockdevIoctlClient* claimedBy = nullptr;

    // PTP state.
    bool session = false;
    std::optional<std::vector<uint8_t>> waitingCommand;  // a command waiting for its data-out container
    std::optional<Fault> fault;
    // Not cleared when the fault is taken, because the code that follows a successful `Take` still
    // reads it.
    size_t faultArg = 0;
    Bytes answer;  // reused while the host has read it

    unsigned opened = 0, closed = 0, resetCount = 0, clears = 0, strings = 0;
    uint64_t inBytes = 0;
    unsigned inTransfers = 0;

    size_t Packet() const { return setup.packetSize; }

    // Consumes the pending fault only if it is `f`, so a fault strikes once. One whose step is not
    // reached stays pending for a later transaction.
    std::optional<Fault> Take(Fault f) {
        if (fault && *fault == f) {
            fault.reset();
            return f;
        }
        return std::nullopt;
    }

    // `owner` must keep `data` alive until the segment is popped. With `zlp` false a
    // packet-aligned segment does not end the transfer, and the next segment continues in the same
    // URB.
    void Queue(Bytes owner, const uint8_t* data, size_t size, bool zlp = true) {
        Segment s;
        s.owner = std::move(owner);
        s.data = data;
        s.size = size;
        s.zeroLength = zlp;
        in.push_back(std::move(s));
    }
    void Event(Segment::Kind kind) {
        Segment s;
        s.kind = kind;
        in.push_back(std::move(s));
    }

    // Queues a response container without parameters: just the header, whose length field
    // therefore equals the header size.
    void Respond(uint16_t code, uint32_t transaction) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(wire::kContainerHeaderSize);
        uint8_t* c = bytes->data();
        StoreU32(c + wire::kContainerLength, wire::kContainerHeaderSize);
        StoreU16(c + wire::kContainerType, wire::kResponseBlock);
        StoreU16(c + wire::kContainerCode, code);
        StoreU32(c + wire::kContainerTransaction, transaction);
        const uint8_t* data = bytes->data();
        Queue(bytes, data, bytes->size());
    }

    // Serves both the Device Reset and the Cancel request. The answers still queued, a
    // half-received container and a waiting command are dropped, both halts are lifted and the
    // session ends. A pending fault stays. Of a transaction with TrickleOnReset only the generated
    // container survives; the response queued behind it goes.
    void Reset() {
        std::deque<Segment> kept;  // a camera that does not stop at the reset
        for (Segment& s : in)
            if (s.survivesReset) kept.push_back(std::move(s));
        in = std::move(kept);
        outBuffer.clear();
        waitingCommand.reset();
        inHalted = outHalted = false;
        session = false;
        ++resetCount;
    }

    // The data phase that the protocol gives the operation of this code; a
    // code of no operation of ours reads, unless data came with it.
    static uint32_t PhaseOf(uint16_t code, bool wrote) {
        for (const protocol::Op op : protocol::kAllOps)
            if (protocol::Code(op) == code) return protocol::NextPhase(op);
        // The standard operations whose phase is not data in.
        if (code == sim::standard::kSetDevicePropValue) return protocol::kPhaseWriteData;
        if (code == sim::standard::kInitiateCapture) return protocol::kPhaseNoData;
        // `Container` asks with `wrote` false, so a command with an unknown code is answered at
        // once instead of being held for a data container.
        return wrote ? protocol::kPhaseWriteData : protocol::kPhaseReadData;
    }

    // The camera's answer to one vendor command, through the virtual
    // camera's escape handler.
    void Answer(uint16_t code, uint32_t transaction, const uint8_t* params, uint32_t numParams, const uint8_t* write,
                size_t writeSize) {
        // Returns before the camera is asked, so the command has no effect on it and nothing is
        // queued. A waiting bulk-in URB stays pending.
        if (Take(Fault::NoAnswer)) return;
        // The camera takes one flat block: a fixed header with code, parameters, their count and
        // the phase, then the bytes of the data-out phase, if there are any.
        std::vector<uint8_t> request(protocol::kRequestHeaderSize + writeSize);
        StoreU16(request.data() + protocol::kRequestOpCode, code);
        std::memcpy(request.data() + protocol::kRequestParams, params, 4 * numParams);
        StoreU32(request.data() + protocol::kRequestNumParams, numParams);
        const uint32_t phase = PhaseOf(code, writeSize != 0);
        const bool writes = phase == protocol::kPhaseWriteData;
        const bool none = phase == protocol::kPhaseNoData;
        StoreU32(request.data() + protocol::kRequestNextPhase, phase);
        if (writeSize != 0) std::memcpy(request.data() + protocol::kRequestHeaderSize, write, writeSize);

        // A use count above 1 means that a queued segment still points into the buffer, and
        // writing a new answer there would change bytes the host has yet to read. The size test
        // replaces the buffer that an Oversize fault left behind, whose room is only as large as
        // its `arg`.
        if (!answer || answer.use_count() > 1 || answer->size() != protocol::kResponseHeaderSize + kAnswerRoom)
            answer = std::make_shared<std::vector<uint8_t>>(protocol::kResponseHeaderSize + kAnswerRoom);
        uint8_t* out = answer->data();
        DWORD actual = 0;
        const HRESULT hr = camera->Escape(ESCAPE_PTP_VENDOR_COMMAND, request.data(),
                                          static_cast<DWORD>(request.size()), out,
                                          static_cast<DWORD>(answer->size()), &actual);
        const uint16_t response = FAILED(hr) ? protocol::response::kGeneralError : LoadU16(out);
        // A refused command, or one without a data-in phase, is answered by the response alone.
        // The faults of the data phase are taken further down, so they stay pending through such a
        // command.
        if (response != protocol::response::kOk || writes || none) {
            Respond(response, transaction);
            return;
        }
        // `actual` counts the response header too. An answer of just that header, or less, gives
        // an empty payload and so a data container of 12 bytes.
        size_t payload = actual > protocol::kResponseHeaderSize ? actual - protocol::kResponseHeaderSize : 0;
        payload = std::min(payload, kAnswerRoom);
        // The new buffer is zero-filled and sized for exactly `arg` payload bytes. It has to be in
        // place before the container's address is worked out from `out`.
        if (Take(Fault::Oversize)) {
            answer = std::make_shared<std::vector<uint8_t>>(protocol::kResponseHeaderSize + faultArg);
            out = answer->data();
            payload = faultArg;
        }
        // The data container: its header right before the payload.
        uint8_t* container = out + protocol::kResponseHeaderSize - wire::kContainerHeaderSize;
        // The container header overwrites the tail of the camera's response header, which is no
        // longer needed because the response code was read above. The payload can thus be queued
        // without copying it. A payload of 1000 bytes declares a length of 1012.
        const size_t length = wire::kContainerHeaderSize + payload;
        StoreU32(container + wire::kContainerLength, static_cast<uint32_t>(length));
        StoreU16(container + wire::kContainerType, wire::kDataBlock);
        StoreU16(container + wire::kContainerCode, code);
        StoreU32(container + wire::kContainerTransaction, transaction);

        if (Take(Fault::ResponseNoData)) {
            // At most five parameters of 4 bytes follow the header, so an `arg` of 2 gives 20
            // bytes. The filler is 0xA0 plus the index, so the first parameter's bytes are AC, AD,
            // AE and AF.
            auto bytes = std::make_shared<std::vector<uint8_t>>(wire::kContainerHeaderSize + 4 * std::min<size_t>(faultArg, 5));
            uint8_t* c = bytes->data();
            StoreU32(c + wire::kContainerLength, static_cast<uint32_t>(bytes->size()));
            StoreU16(c + wire::kContainerType, wire::kResponseBlock);
            StoreU16(c + wire::kContainerCode, protocol::response::kOk);
            StoreU32(c + wire::kContainerTransaction, transaction);
            for (size_t i = wire::kContainerHeaderSize; i < bytes->size(); ++i) c[i] = static_cast<uint8_t>(0xA0 + i);
            return Queue(bytes, bytes->data(), bytes->size());
        }
        // Only the data container is altered here: flipping the lowest bit gives a code that is
        // certain to differ, and the response that follows still carries the current transaction
        // id.
        if (Take(Fault::ForeignData)) StoreU16(container + wire::kContainerCode, static_cast<uint16_t>(code ^ 1));
        if (Take(Fault::StaleData)) StoreU32(container + wire::kContainerTransaction, transaction - 1);
        for (Fault f : {Fault::Flood, Fault::Trickle, Fault::TrickleOnReset}) {
            if (!Take(f)) continue;
            Segment s;
            s.kind = Segment::Generated;
            // The header gets a small vector of its own, so a long-running container does not keep
            // the large answer buffer in use.
            s.owner = std::make_shared<std::vector<uint8_t>>(container, container + wire::kContainerHeaderSize);
            s.data = s.owner->data();
            s.size = wire::kContainerHeaderSize + faultArg;
            // The length field has 32 bits, but the segment's size keeps its full value. An `arg`
            // of 0xFFFFFFFF makes a size of 0x10000000B and a declared length of 0xFFFFFFFF.
            StoreU32(s.owner->data() + wire::kContainerLength, static_cast<uint32_t>(std::min<size_t>(s.size, 0xFFFFFFFFu)));
            if (f != Fault::Flood) s.period = std::chrono::milliseconds(50);
            // Flood has a period of zero and is ready at once; a trickle's first part is due 50 ms
            // from now.
            s.next = Clock::now() + s.period;
            s.survivesReset = f == Fault::TrickleOnReset;
            in.push_back(std::move(s));
            return Respond(protocol::response::kOk, transaction);
        }
        // Goes into the queue ahead of the data. The one pending fault is now used up, so the
        // regular data container and response follow it.
        if (Take(Fault::StaleResponse)) Respond(protocol::response::kOk, transaction - 1);
        if (Take(Fault::StallDataIn)) return Event(Segment::Stall);
        if (Take(Fault::ShortPacket)) {
            // The header still declares the full length. A container of 1012 bytes is cut to 507,
            // and one of 1024 to 513: a full 512-byte packet and one byte. An odd count is never a
            // multiple of an even packet size.
            Queue(answer, container, (length / 2) | 1);  // odd: ends in a short packet
            Respond(protocol::response::kOk, transaction);
            return;
        }
        if (Take(Fault::Babble)) {
            // Half the container, rounded down to whole packets but at least one: 3012 bytes with
            // 512-byte packets give 1024. Being aligned and without a zero-length packet, this
            // part leaves the URB open, so one with room left runs into the babble itself.
            const size_t part = std::max(Packet(), (length / 2) / Packet() * Packet());
            Queue(answer, container, std::min(part, length), false);
            return Event(Segment::Babble);
        }
        // An `arg` of 1300 with 512-byte packets lets 1024 bytes through. Below one packet the
        // segment is empty, and `FillIn` passes over it to the unplug within the same URB.
        if (Take(Fault::UnplugInData)) {
            // Whole packets up to the offset, then the device is gone mid-transfer.
            Queue(answer, container, std::min(faultArg / Packet() * Packet(), length), false);
            return Event(Segment::Unplug);
        }
        // Without the zero-length packet an aligned container does not end its transfer, and the
        // response lands behind it in the same URB if there is room. The fault is consumed even
        // when the container is not aligned and the flag makes no difference.
        const bool zlp = !Take(Fault::NoZeroLength);
        Queue(answer, container, length, zlp);
        if (Take(Fault::StallResponse)) return Event(Segment::Stall);
        Respond(protocol::response::kOk, transaction);
    }

    // A whole container from the host.
    void Container(const uint8_t* c, size_t size) {
        const uint16_t type = LoadU16(c + wire::kContainerType);
        const uint16_t code = LoadU16(c + wire::kContainerCode);
        const uint32_t transaction = LoadU32(c + wire::kContainerTransaction);
        if (type == wire::kDataBlock) {
            // A data container with no command waiting for it is dropped without an answer.
            if (!waitingCommand) return;
            const std::vector<uint8_t> command = std::move(*waitingCommand);
            waitingCommand.reset();
            // Code, transaction id and parameters all come from the stored command; those in the
            // data container's header are not compared with it. A command length of 20 means (20 -
            // 12) / 4 = 2 parameters.
            const uint32_t numParams = (LoadU32(command.data()) - wire::kContainerHeaderSize) / 4;
            Answer(LoadU16(command.data() + wire::kContainerCode), LoadU32(command.data() + wire::kContainerTransaction),
                   command.data() + wire::kContainerParams, numParams, c + wire::kContainerHeaderSize,
                   size - wire::kContainerHeaderSize);
            return;
        }
        if (type != wire::kCommandBlock) return;
        if (code == wire::kOpenSession) {
            ++opened;
            // Every attempt is counted, a repeated one too. The response looks at `session`, so
            // the flag may only be set after it.
            Respond(session ? wire::kSessionAlreadyOpen : protocol::response::kOk, transaction);
            session = true;
            return;
        }
        if (code == wire::kCloseSession) {
            ++closed;
            session = false;
            Respond(protocol::response::kOk, transaction);
            return;
        }
        const uint32_t numParams = std::min<uint32_t>((static_cast<uint32_t>(size) - wire::kContainerHeaderSize) / 4,
                                                      wire::kMaxContainerParams);
        if (PhaseOf(code, false) == protocol::kPhaseWriteData) {  // its data phase follows
            // The command is copied because `c` points into a vector that `Receive` drops when
            // this call returns.
            waitingCommand.emplace(c, c + size);
            return;
        }
        Answer(code, transaction, c + wire::kContainerParams, numParams, nullptr, 0);
    }

    // Bytes of a bulk-out transfer; -errno when the pipe refuses them.
    int Receive(const uint8_t* data, size_t size) {
        // A halted pipe refuses all data until a clear-halt on this endpoint or a class reset.
        if (outHalted) return -EPIPE;
        if (size == 0) return 0;  // a zero-length packet closes an aligned container
        // Faults are considered only at the start of a container. The 6 bytes asked for cover the
        // length and type fields. A data-out stall also needs a command that is waiting for its
        // data.
        const bool command = outBuffer.empty() && size >= 6 && LoadU16(data + wire::kContainerType) == wire::kCommandBlock;
        const bool stalls = command ? Take(Fault::StallCommand).has_value()
                                    : outBuffer.empty() && waitingCommand && Take(Fault::StallDataOut).has_value();
        if (stalls) {
            outHalted = true;
            return -EPIPE;
        }
        // Containers need not match URBs: one may arrive in pieces, or several in one URB. With
        // 700 bytes of a 1012-byte container the loop stops and keeps them until the other 312
        // arrive. A declared length shorter than the header could never be framed, so the buffer
        // is emptied.
        outBuffer.insert(outBuffer.end(), data, data + size);
        while (outBuffer.size() >= wire::kContainerHeaderSize) {
            const uint32_t length = LoadU32(outBuffer.data());
            if (length < wire::kContainerHeaderSize) {
                outBuffer.clear();
                break;
            }
            if (outBuffer.size() < length) break;
            std::vector<uint8_t> whole(outBuffer.begin(), outBuffer.begin() + length);
            outBuffer.erase(outBuffer.begin(), outBuffer.begin() + length);
            Container(whole.data(), whole.size());
        }
        return static_cast<int>(size);
    }

    // Whether a bulk-in URB of `room` bytes would complete now.
    bool InReady(size_t room) const {
        // An error status is an immediate completion, so there is nothing to wait for.
        if (unplugged || inHalted) return true;
        size_t got = 0;
        for (const Segment& s : in) {
            if (s.kind == Segment::Generated) return Clock::now() >= s.next;
            if (s.kind != Segment::Data) return true;
            // Follows the rules by which `FillIn` ends a URB: the buffer is full, a short packet
            // came or a zero-length one. Aligned data without a zero-length packet that leaves
            // room is not enough on its own, and the next segment decides.
            const size_t left = s.size - s.offset;
            if (got + left >= room) return true;
            got += left;
            if (left % Packet() != 0 || s.zeroLength) return true;
        }
        return false;
    }

    // Completes an interrupt-in URB with the camera's next event, if it has
    // one (or with the unplug's status); false while it has none.
    bool FillEvent(usbdevfs_urb* urb, uint8_t* dst) {
        if (unplugged) {
            urb->status = -ESHUTDOWN;
            urb->actual_length = 0;
            return true;
        }
        // The wait is zero because the device lock is held here; a blocking one would hold up
        // every other ioctl on the device. An event longer than the URB's buffer is cut to it.
        const std::optional<sim::VirtualCamera::Event> event = camera->WaitEvent(0);
        if (!event) return false;
        const size_t n = std::min<size_t>(event->length, static_cast<size_t>(urb->buffer_length));
        if (n != 0 && dst != nullptr) std::memcpy(dst, event->bytes, n);
        urb->status = 0;
        urb->actual_length = static_cast<int>(n);
        return true;
    }

    // Completes a bulk-in URB from the pipe (InReady was true).
    void FillIn(usbdevfs_urb* urb, uint8_t* dst) {
        const size_t room = static_cast<size_t>(urb->buffer_length);
        // Counts across segments. Bytes copied before an error are still reported in
        // `actual_length` along with the error status.
        size_t got = 0;
        urb->status = 0;
        if (unplugged) {
            urb->status = -ESHUTDOWN;
        } else if (inHalted) {
            urb->status = -EPIPE;
        }
        while (urb->status == 0 && !in.empty()) {
            Segment& s = in.front();
            if (s.kind == Segment::Stall) {
                // The halt outlasts this URB: later ones fail with `-EPIPE` at once, until a
                // clear-halt or a class reset.
                inHalted = true;
                in.pop_front();
                urb->status = -EPIPE;
                break;
            }
            if (s.kind == Segment::Babble) {
                in.clear();
                urb->status = -EOVERFLOW;
                break;
            }
            if (s.kind == Segment::Unplug) {
                // From here on the device behaves as after `Testbed::Unplug`, except that its
                // sysfs entry stays.
                unplugged = true;
                in.clear();
                urb->status = -EPROTO;
                break;
            }
            if (s.kind == Segment::Generated) {
                if (got != 0 && s.period != Clock::duration{}) break;  // not yet: the URB ends with what it has
                const size_t space = room - got;
                // Only whole packets go out, apart from the container's last one. With 1300 bytes
                // of space and 512-byte packets that is 1024.
                const size_t n = std::min(s.size - s.offset, space / Packet() * Packet());
                std::memset(dst + got, 0, n);
                // Only the first 12 bytes of the container are stored; they are laid over the
                // zeros if this part covers them.
                for (size_t i = s.offset; i < wire::kContainerHeaderSize && i < s.offset + n; ++i)
                    dst[got + i - s.offset] = s.data[i];
                got += n;
                s.offset += n;
                s.next = Clock::now() + s.period;
                if (s.offset == s.size) {
                    const bool ends = s.size % Packet() != 0;
                    in.pop_front();
                    if (ends) break;
                    continue;
                }
                if (n != space) {  // a packet that does not fit babbles
                    in.pop_front();
                    urb->status = -EOVERFLOW;
                }
                break;
            }
            const size_t left = s.size - s.offset;
            const size_t space = room - got;
            // Take a container of 3012 bytes and 512-byte packets. A URB of 1024 is filled, and
            // the rest waits for the next one. A URB of 700 gets 512 bytes, then the second packet
            // does not fit, so it ends with `-EOVERFLOW` and the container is dropped.
            if (left > space) {
                // Whole packets fill the URB; a packet that does not fit babbles.
                const size_t whole = space / Packet() * Packet();
                std::memcpy(dst + got, s.data + s.offset, whole);
                got += whole;
                s.offset += whole;
                if (whole != space) {
                    in.pop_front();
                    urb->status = -EOVERFLOW;
                }
                break;
            }
            std::memcpy(dst + got, s.data + s.offset, left);
            got += left;
            // `offset` moves by whole packets only, so `left` has the same remainder as the full
            // size and tells whether the last packet is a short one.
            const bool ends = left % Packet() != 0 || s.zeroLength;
            in.pop_front();
            if (ends || got == room) break;
        }
        urb->actual_length = static_cast<int>(got);
        // URBs that end in an error count as well. Discarded ones never get here, and interrupt
        // transfers are not included.
        inBytes += got;
        ++inTransfers;
    }

    // A control transfer; the answer goes after the 8 setup bytes.
    int Control(uint8_t* buffer) {
        // The buffer starts with the USB setup packet: request type, request, value at offset 2
        // and length at offset 6. The index at offset 4 is not looked at.
        const uint8_t requestType = buffer[0], request = buffer[1];
        const uint16_t value = LoadU16(buffer + 2);
        const uint16_t length = LoadU16(buffer + 6);
        uint8_t* data = buffer + 8;
        std::vector<uint8_t> reply;
        if (requestType == 0x80 && request == 0x06) {  // GET_DESCRIPTOR
            // The high byte of the value is the descriptor type, the low byte its index. 0x0303
            // asks for string 3, which the device descriptor names as the serial.
            const uint8_t type = value >> 8, index = value & 0xFF;
            if (type == 3 && index == 0) {
                reply = {4, 3, 0x09, 0x04};
            } else if (type == 3) {
                ++strings;
                if (index == 3 && setup.serialUnits) {
                    reply = Utf16String(*setup.serialUnits);
                } else if (index == 2 && setup.productUnits) {
                    reply = Utf16String(*setup.productUnits);
                } else {
                    reply = Utf16String(index == 1 ? setup.manufacturer : index == 2 ? setup.product : setup.serial);
                }
            } else if (type == 1) {
                // `descriptors` holds the 18-byte device descriptor followed by the whole
                // configuration, so it is split at 18.
                reply.assign(descriptors.begin(), descriptors.begin() + 18);
            } else if (type == 2) {
                reply.assign(descriptors.begin() + 18, descriptors.end());
            }
        } else if (requestType == wire::kClassIn && request == wire::kGetDeviceStatus) {
            reply = {4, 0, 0, 0};
            // The status reads as cancelled while either bulk pipe is halted, so a host that polls
            // it sees OK only once both halts are lifted.
            StoreU16(reply.data() + 2, inHalted || outHalted ? wire::kTransactionCancelled : protocol::response::kOk);
        } else if (requestType == wire::kClassOut &&
                   (request == wire::kDeviceResetRequest || request == wire::kCancelRequest)) {
            Reset();
        }
        // The host gets no more than it asked for, such as the first 9 bytes of the configuration.
        // A request not handled above succeeds with no data.
        const size_t n = std::min<size_t>(reply.size(), length);
        if (n != 0) std::memcpy(data, reply.data(), n);
        return static_cast<int>(n);
    }
};

namespace {

void Release(const Urb& u) {
    if (u.buffer != nullptr) umockdev_ioctl_data_unref(u.buffer);
    umockdev_ioctl_data_unref(u.data);
}

// Whether the client runs in this process: the URB it submitted is at the
// same address here. Its buffers are then written directly.
bool IsLocal(Device::State* d, UMockdevIoctlClient* client, UMockdevIoctlData* urb) {
    auto known = d->local.find(client);
    if (known != d->local.end()) return known->second;
    // Taken before either insertion into `local`, so each entry there stands for exactly one
    // reference. `ClientVanished` or the device's destructor gives it back.
    g_object_ref(client);
#if defined(OSTREL_USB_TESTBED_COPY)
    (void)urb;
    d->local.emplace(client, false);
    return false;
#endif
    usbdevfs_urb here;
    iovec mine{&here, sizeof here};
    iovec theirs{reinterpret_cast<void*>(urb->client_addr), sizeof here};
    // Reading through the kernel makes an address that is not mapped here return an error instead
    // of crashing. The address may also be mapped here by coincidence, so the contents have to
    // match too.
    const bool local = process_vm_readv(getpid(), &mine, 1, &theirs, 1, 0) == static_cast<ssize_t>(sizeof here) &&
                       std::memcmp(&here, urb->data, sizeof here) == 0;
    d->local.emplace(client, local);
    return local;
}

// The usbfs ioctls libusb makes, as the kernel answers them.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<Device::State*>(user);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Held for the whole call, so the methods of the state run undisturbed by the test's thread.
    std::lock_guard<std::mutex> guard(d->lock);
    auto fail = [&](int error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return TRUE;
    };
    auto ok = [&](long value = 0) {
        umockdev_ioctl_client_complete(client, value, 0);
        return TRUE;
    };
    // Reaping stays possible after an unplug, so a client can still collect its outstanding URBs
    // with their final status.
    if (d->unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) return fail(ENODEV);

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            // Scatter-gather: libusb sends each transfer as one URB.
            *reinterpret_cast<uint32_t*>(caps->data) = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            umockdev_ioctl_data_unref(caps);
            return ok();
        }
        case USBDEVFS_CLAIMINTERFACE: {
            if (d->claimedBy != nullptr && d->claimedBy != client) return fail(EBUSY);
            d->claimedBy = client;
            return ok();
        }
        case USBDEVFS_RELEASEINTERFACE:
            if (d->claimedBy == client) d->claimedBy = nullptr;
            return ok();
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* ep = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            const unsigned endpoint = *reinterpret_cast<unsigned*>(ep->data);
            umockdev_ioctl_data_unref(ep);
            if (endpoint == kBulkIn) d->inHalted = false;
            if (endpoint == kBulkOut) d->outHalted = false;
            ++d->clears;
            return ok();
        }
        // Accepted without any effect. The `resets` counter follows the class requests in
        // `Control`, not these.
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return ok();
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            Urb u;
            u.data = data;
            u.urb = reinterpret_cast<usbdevfs_urb*>(data->data);
            if (u.urb->type == USBDEVFS_URB_TYPE_BULK) {
                // A refusal happens at submit, before the URB is queued, so the client will never
                // reap it and the reference on `data` has to be dropped here.
                const int refused = d->Take(Fault::SubmitNoMemory)   ? ENOMEM
                                    : d->Take(Fault::SubmitNoDevice) ? ENODEV
                                                                     : 0;
                if (refused != 0) {
                    umockdev_ioctl_data_unref(data);
                    return fail(refused);
                }
            }
            if (IsLocal(d, client, data)) {
                u.bytes = static_cast<uint8_t*>(u.urb->buffer);
            } else if (u.urb->buffer_length > 0) {
                // Another process (the program under test): its buffer is
                // copied here and written back when the URB is reaped.
                u.buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                       static_cast<gsize>(u.urb->buffer_length), nullptr);
                u.bytes = u.buffer != nullptr ? u.buffer->data : nullptr;
            }
            if (u.urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                u.urb->actual_length = d->Control(u.bytes);
                u.urb->status = 0;
                u.done = true;
            } else if (u.urb->type == USBDEVFS_URB_TYPE_BULK && u.urb->endpoint == kBulkOut) {
                const int r = d->Receive(u.bytes, static_cast<size_t>(u.urb->buffer_length));
                // A stall does not fail the ioctl: the submit succeeds, and the URB completes with
                // `-EPIPE` when it is reaped.
                u.urb->status = r < 0 ? r : 0;
                u.urb->actual_length = r < 0 ? 0 : r;
                u.done = true;
            } else if (u.urb->type != USBDEVFS_URB_TYPE_BULK && u.urb->type != USBDEVFS_URB_TYPE_INTERRUPT) {
                Release(u);
                return fail(EINVAL);
            }
            // Bulk-in and interrupt URBs arrive here not yet done. Their buffers are filled during
            // a reap.
            d->clients[client].push_back(u);
            return ok();
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Each call hands back one URB, the first in submission order that can complete. Both
            // requests share this path, and neither blocks: with nothing ready the answer is
            // EAGAIN.
            auto& queue = d->clients[client];
            bool inWaiting = false;  // URBs of one endpoint complete in the order they were submitted
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                usbdevfs_urb* urb = it->urb;
                if (it->discarded) {
                    urb->status = -ENOENT;
                    urb->actual_length = 0;
                } else if (!it->done && urb->endpoint == kInterruptIn) {
                    // The interrupt pipe completes with the camera's next
                    // event, as its container.
                    if (!d->FillEvent(urb, it->bytes)) continue;
                } else if (!it->done) {
                    // Bulk-in completes when reaped, from what the pipe holds.
                    if (urb->endpoint != kBulkIn || inWaiting) continue;
                    // Once one bulk-in URB has to wait, the later ones are passed over as well. A
                    // later one with a smaller buffer might count as ready and would take bytes
                    // that belong to the earlier one.
                    if (!d->InReady(static_cast<size_t>(urb->buffer_length))) {
                        inWaiting = true;
                        continue;
                    }
                    d->FillIn(urb, it->bytes);
                }
                // Copied first because `erase` destroys the element. The copy carries the
                // references, which are dropped once the client's URB pointer has been written
                // out.
                const Urb u = *it;
                queue.erase(it);
                UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
                umockdev_ioctl_data_set_ptr(out, 0, u.data);
                umockdev_ioctl_data_unref(out);
                Release(u);
                return ok();
            }
            // Reached only when no URB could complete, so after an unplug the waiting ones are
            // handed back before the client gets ENODEV.
            if (d->unplugged) return fail(ENODEV);
            return fail(EAGAIN);
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the address of the URB in the client's memory. A URB that is already
            // done cannot be discarded and gives EINVAL; a discarded one stays queued for the
            // reap.
            const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
            for (Urb& u : d->clients[client]) {
                if (u.data->client_addr == address && !u.done && !u.discarded) {
                    u.discarded = true;
                    return ok();
                }
            }
            return fail(EINVAL);
        }
        default:
            return FALSE;
    }
}

// Drops all that the device holds for the client: its unreaped URBs, its claim and the reference
// from `IsLocal`. A client that never submitted has no entry in `local`, so no reference is given
// back for it.
void ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<Device::State*>(user);
    std::lock_guard<std::mutex> guard(d->lock);
    auto it = d->clients.find(client);
    if (it != d->clients.end()) {
        for (Urb& u : it->second) Release(u);
        d->clients.erase(it);
    }
    if (d->local.erase(client) != 0) g_object_unref(client);
    if (d->claimedBy == client) d->claimedBy = nullptr;
}

// Builds one block, the device descriptor and then the configuration, that serves both the sysfs
// `descriptors` file and the control requests. The device descriptor ends with string indices 1, 2
// and 3, which `Control` resolves, and a count of one configuration.
std::vector<uint8_t> Descriptors(const DeviceSetup& setup) {
    const uint8_t mpsLo = setup.packetSize & 0xFF, mpsHi = setup.packetSize >> 8;
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                              static_cast<uint8_t>(setup.vendorId), static_cast<uint8_t>(setup.vendorId >> 8),
                              static_cast<uint8_t>(setup.productId), static_cast<uint8_t>(setup.productId >> 8),
                              0x00, 0x01, 1, 2, 3, 1};
    const uint8_t endpoints = setup.stillImage ? 3 : 2;
    // Two 9-byte descriptors and 7 bytes for each endpoint: 39 for a still-image camera, 32 for
    // mass storage. The count has to match what is appended below, where the interrupt endpoint is
    // added only for still image.
    const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
    const uint8_t config[] = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0xC0, 50};
    d.insert(d.end(), config, config + sizeof config);
    // Class 6, subclass 1, protocol 1 is the USB still-image interface for PTP; 8, 6, 0x50 is SCSI
    // mass storage over bulk-only transport.
    const uint8_t cls = setup.stillImage ? 6 : 8, sub = setup.stillImage ? 1 : 6, proto = setup.stillImage ? 1 : 0x50;
    const uint8_t interface[] = {9, 4, 0, 0, endpoints, cls, sub, proto, 0};
    d.insert(d.end(), interface, interface + sizeof interface);
    const uint8_t in[] = {7, 5, kBulkIn, 2, mpsLo, mpsHi, 0};
    const uint8_t out[] = {7, 5, kBulkOut, 2, mpsLo, mpsHi, 0};
    const uint8_t event[] = {7, 5, kInterruptIn, 3, 8, 0, 9};
    d.insert(d.end(), in, in + sizeof in);
    d.insert(d.end(), out, out + sizeof out);
    if (setup.stillImage) d.insert(d.end(), event, event + sizeof event);
    return d;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

}  // namespace

// ------------------------------------------------------------------ device

Device::Device(std::unique_ptr<State> state) : state_(std::move(state)) {}

Device::~Device() {
    // The signals are disconnected before the wait on the lock below. In the other order a new
    // call could begin after the wait and use state that is being destroyed.
    if (state_->handler != nullptr) {
        g_signal_handlers_disconnect_by_data(state_->handler, state_.get());
        g_object_unref(state_->handler);
    }
    // A handler call of umockdev's worker that is still under way ends
    // before the state goes.
    { std::lock_guard<std::mutex> guard(state_->lock); }
    for (auto& [client, queue] : state_->clients)
        for (Urb& u : queue) Release(u);
    for (auto& [client, local] : state_->local) g_object_unref(client);
}

sim::VirtualCamera& Device::camera() { return *state_->camera; }
const DeviceSetup& Device::setup() const { return state_->setup; }
std::string Device::serial() const { return state_->setup.serial; }

// There is one slot, so a second call replaces a fault that has not struck yet. Both fields change
// under the lock, so a transaction never sees a fault with another one's `arg`.
void Device::Inject(Fault fault, size_t arg) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->fault = fault;
    state_->faultArg = arg;
}

bool Device::FaultPending() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->fault.has_value();
}

// Each getter takes the lock because the counters are changed from umockdev's callbacks while the
// test reads them.
#define OSTREL_COUNTER(name, field)                          \
    unsigned Device::name() const {                          \
        std::lock_guard<std::mutex> guard(state_->lock);     \
        return state_->field;                                \
    }
OSTREL_COUNTER(sessionsOpened, opened)
OSTREL_COUNTER(sessionsClosed, closed)
OSTREL_COUNTER(resets, resetCount)
OSTREL_COUNTER(haltsCleared, clears)
OSTREL_COUNTER(stringsRead, strings)
#undef OSTREL_COUNTER

bool Device::sessionOpen() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->session;
}

// Container headers are included, since every byte copied into a bulk-in URB is counted.
uint64_t Device::bytesIn() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->inBytes;
}

unsigned Device::transfersIn() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->inTransfers;
}

// ----------------------------------------------------------------- testbed

struct Testbed::Impl {
    UMockdevTestbed* bed = nullptr;
    std::string sysDir;
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    impl_->bed = umockdev_testbed_new();
    gchar* sys = umockdev_testbed_get_sys_dir(impl_->bed);
    // The string has to be freed by its caller, so it is copied first.
    impl_->sysDir = sys;
    g_free(sys);
}

Testbed::~Testbed() { g_object_unref(impl_->bed); }

bool Testbed::Available() {
    // Only true once a testbed exists.
    UMockdevTestbed* probe = umockdev_testbed_new();
    const bool mocked = umockdev_in_mock_environment();
    g_object_unref(probe);
    return mocked;
}

std::shared_ptr<Device> Testbed::Plug(DeviceSetup setup, sim::Config camera) {
    auto state = std::make_unique<Device::State>();
    camera.listed = false;
    // The setup's serial wins and an empty one takes the camera's. Both must agree before the
    // camera is constructed, so that the descriptor and the camera answer to the same key.
    if (setup.serial.empty()) setup.serial = camera.serial;
    camera.serial = setup.serial;
    state->camera = std::make_unique<sim::VirtualCamera>(camera);
    state->setup = setup;
    state->descriptors = Descriptors(setup);

    // Port 1 gets address 2, and so the node /dev/bus/usb/001/002 and the sysfs name 1-1. Two
    // devices plugged at once need different ports, or their paths collide.
    const unsigned address = setup.port + 1u;
    char node[64], path[64], name[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", address);
    std::snprintf(name, sizeof name, "bus/usb/001/%03u", address);
    std::snprintf(path, sizeof path, "/devices/usb1/1-%u", static_cast<unsigned>(setup.port));
    state->devNode = node;
    state->sysPath = std::string("/sys") + path;

    // The handler first: libusb may open the node as soon as the device shows.
    state->handler = umockdev_ioctl_base_new();
    g_signal_connect(state->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), state.get());
    g_signal_connect(state->handler, "client-vanished", G_CALLBACK(ClientVanished), state.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->bed, node, state->handler, &error)) {
        const std::string message = error != nullptr ? error->message : "attach_ioctl failed";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error(message);
    }
    // The descriptors of a still-image camera are 18 + 39 = 57 bytes, or 114 hex digits, which
    // leaves ample room. `snprintf` would cut a longer text short without an error.
    char text[2048];
    std::snprintf(text, sizeof text,
                  "P: %s\nN: %s\nE: SUBSYSTEM=usb\nE: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n"
                  "E: DEVNUM=%03u\nA: busnum=1\\n\nA: devnum=%u\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
                  "H: descriptors=%s\n",
                  path, name, node, address, address, Hex(state->descriptors).c_str());
    if (!umockdev_testbed_add_from_string(impl_->bed, text, &error)) {
        const std::string message = error != nullptr ? error->message : "add_from_string failed";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error(message);
    }
    // The constructor is private and open to `Testbed` as a friend, so `make_shared` could not
    // call it.
    return std::shared_ptr<Device>(new Device(std::move(state)));
}

void Testbed::Unplug(const std::shared_ptr<Device>& device) {
    Device::State& d = *device->state_;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        // Set before the removal is announced, so a client that reacts to the event already finds
        // the device gone. The lock is released before umockdev is called.
        d.unplugged = true;
    }
    umockdev_testbed_uevent(impl_->bed, d.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(impl_->bed, d.sysPath.c_str());
    // The testbed leaves the bus's link behind; a device plugged into the
    // same port later needs it gone.
    const std::string link = impl_->sysDir + "/bus/usb/devices/" + d.sysPath.substr(d.sysPath.rfind('/') + 1);
    // For /sys/devices/usb1/1-1 this is the link named 1-1. The result is not checked, so a link
    // that is already gone does no harm.
    unlink(link.c_str());
    // Detached last, so a client with an open handle can still reap its URBs while the entry is
    // being removed. The `Device` itself lives on for as long as the test holds it.
    umockdev_testbed_detach_ioctl(impl_->bed, d.devNode.c_str(), nullptr);
}

}  // namespace ostrel::test::usb
