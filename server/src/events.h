// The camera events of `ostrel serve`: one hub per camera on the network
// thread keeps a bounded history of the events (each with an id) and hands
// them to the camera's Server-Sent Events streams; while a stream is open,
// the camera's thread is asked for new events every 50 ms. Captures go
// through here too, so that the events a capture brings reach the streams.
#pragma once

#include "net.h"
#include "tether_calls.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::server {

class EventStream;

class EventHub : public std::enable_shared_from_this<EventHub> {
public:
    static constexpr size_t kHistory = 256;    // events kept for a stream that reconnects
    static constexpr size_t kMaxStreams = 32;  // per camera, as its viewers
    static constexpr auto kPollPeriod = std::chrono::milliseconds(50);

    EventHub(Server& server, std::string key);
    const std::string& key() const { return key_; }

    // A new stream: false when the camera has kMaxStreams. It gets every
    // event of the history after `lastId` first (all of them for an id
    // this hub never gave).
    bool Subscribe(const std::shared_ptr<EventStream>& stream, std::optional<uint64_t> lastId);
    void Unsubscribe(EventStream* stream);
    // Events the camera's thread saw, into the history and to every stream.
    void Publish(const std::vector<SeenEvent>& events);
    // The event source of the camera's worker now (a new one for a new worker).
    std::shared_ptr<EventSource> SourceFor(const std::shared_ptr<CameraWorker>& worker);
    void Stop();

private:
    void Poll();
    // The camera cannot report events (held, unplugged, failing, gone): each
    // stream gets a final event with the error document and ends.
    void End(const Outcome& why);

    struct Entry {
        uint64_t id;
        std::string frame;  // "id: N\ndata: {...}\n\n"
    };
    Server& server_;
    const std::string key_;
    std::deque<Entry> history_;
    uint64_t next_ = 1;
    std::vector<std::weak_ptr<EventStream>> streams_;
    std::weak_ptr<CameraWorker> worker_;
    std::shared_ptr<EventSource> source_;
    bool asking_ = false;  // a call for events is on the camera's queue
    bool stopped_ = false;
    asio::steady_timer timer_;
};

// One Server-Sent Events stream: the header, then each event as it comes.
// A reader that stalls is cut: by the write timeout, or when more than
// kBacklog events wait for it (it reconnects with Last-Event-ID).
class EventStream final : public Connection {
public:
    static constexpr size_t kBacklog = 512;
    static constexpr auto kHeartbeat = std::chrono::seconds(15);

    EventStream(Server& server, beast::tcp_stream stream, unsigned version);
    void Start(const std::shared_ptr<EventHub>& hub, std::optional<uint64_t> lastId);
    void Push(const std::string& frame);
    // The last frame: the stream ends after it.
    void Finish(const std::string& frame);
    void Stop() override;

private:
    void Watch();
    void WriteNext();
    void Beat();

    beast::tcp_stream stream_;
    const unsigned version_;
    std::weak_ptr<EventHub> hub_;
    std::deque<std::string> queue_;
    bool writing_ = false, finishing_ = false, stopped_ = false;
    std::string text_;
    std::array<char, 256> ignored_;
    asio::steady_timer heartbeat_;
};

// The answer of a capture route, for the session to send.
using Respond = std::function<void(http::response<http::string_body>)>;
// POST .../capture: 201 with the new file's document and its content's
// address (`content`) in Location; the events it brought to the streams.
void CaptureOne(Server& server, const std::shared_ptr<CameraWorker>& camera, unsigned version, std::string content,
                Respond respond);
// POST /api/capture: a capture on each camera of `keys` at once, and one
// answer when all are done: each camera's new file (or its error) and when
// its capture was issued.
void CaptureAll(Server& server, const std::vector<std::string>& keys, unsigned version, Respond respond);

void StartEventStream(Server& server, beast::tcp_stream stream, const std::string& key, std::optional<uint64_t> lastId,
                      unsigned version);

}  // namespace ostrel::server
