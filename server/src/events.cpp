// Camera events as Server-Sent Events, and the capture routes.
#include "events.h"

#include <ostrel_documents/documents.h>

#include <algorithm>
#include <utility>

namespace ostrel::server {

namespace {

using documents::Value;

std::string ErrorText(const Outcome& why) { return ErrorFor(why).body; }

// A camera's entry in a capture on several: its key, the status its own
// request would have had, and the error as the error document holds it.
Value ErrorEntry(const std::string& key, const Outcome& why) {
    int status = 0;
    const documents::Failure f = FailureFor(why, &status);
    return Value::Object()
        .Set("key", Value::Text(key))
        .Set("status", Value::Number(static_cast<uint64_t>(status)))
        .Set("error", documents::ErrorDocument(f)["error"]);
}

}  // namespace

// ------------------------------------------------------------------ hub

EventHub::EventHub(Server& server, std::string key) : server_(server), key_(std::move(key)), timer_(server.io()) {}

bool EventHub::Subscribe(const std::shared_ptr<EventStream>& stream, std::optional<uint64_t> lastId) {
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(), [](const auto& w) { return w.expired(); }),
                   streams_.end());
    if (streams_.size() >= kMaxStreams) return false;
    streams_.push_back(stream);
    if (lastId) {
        // An id this hub never gave (another run of the server): all of them.
        const bool ours = *lastId < next_;
        for (const Entry& e : history_)
            if (!ours || e.id > *lastId) stream->Push(e.frame);
    }
    Poll();
    return true;
}

void EventHub::Unsubscribe(EventStream* stream) {
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                  [stream](const auto& w) {
                                      const auto s = w.lock();
                                      return !s || s.get() == stream;
                                  }),
                   streams_.end());
}

void EventHub::Publish(const std::vector<SeenEvent>& events) {
    for (const SeenEvent& e : events) {
        const uint64_t id = next_++;
        std::string frame = "id: " + std::to_string(id) + "\ndata: " +
                            documents::EventDocument(e.event, e.time).Set("key", Value::Text(key_)).Json() + "\n\n";
        for (const auto& w : streams_)
            if (const auto s = w.lock()) s->Push(frame);
        history_.push_back({id, std::move(frame)});
        if (history_.size() > kHistory) history_.pop_front();
    }
}

std::shared_ptr<EventSource> EventHub::SourceFor(const std::shared_ptr<CameraWorker>& worker) {
    if (worker_.lock() != worker || !source_) {
        worker_ = worker;
        source_ = std::make_shared<EventSource>();
    }
    return source_;
}

void EventHub::Stop() {
    stopped_ = true;
    timer_.cancel();
}

void EventHub::Poll() {
    if (stopped_ || asking_) return;
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(), [](const auto& w) { return w.expired(); }),
                   streams_.end());
    if (streams_.empty()) return;
    const std::shared_ptr<CameraWorker> camera = server_.Camera(key_);
    if (!camera)
        return End(server_.stopping() ? Failure(Fault::kShutdown, 0, "the server stops")
                                      : Failure(Fault::kNoCamera, OSL_S_NO_CAMERA,
                                                "the server has no camera with key " + key_));
    asking_ = true;
    auto out = std::make_shared<std::vector<SeenEvent>>();
    auto self = shared_from_this();
    camera->Submit(EventsCall(SourceFor(camera), out), [self, out](Outcome o) {
        self->asking_ = false;
        if (self->stopped_) return;
        self->server_.Note(self->key_, o);
        if (o.fault != Fault::kNone) return self->End(o);
        self->Publish(*out);
        self->timer_.expires_after(kPollPeriod);
        self->timer_.async_wait([self](error_code ec) {
            if (!ec) self->Poll();
        });
    });
}

void EventHub::End(const Outcome& why) {
    const std::string frame = "event: end\ndata: " + ErrorText(why) + "\n\n";
    std::vector<std::weak_ptr<EventStream>> streams;
    streams.swap(streams_);
    for (const auto& w : streams)
        if (const auto s = w.lock()) s->Finish(frame);
}

std::shared_ptr<EventHub> Server::Events(const std::string& key) {
    network_.Own();
    if (stopping_ || !listing_.served(key)) return nullptr;
    auto it = hubs_.find(key);
    if (it == hubs_.end()) it = hubs_.emplace(key, std::make_shared<EventHub>(*this, key)).first;
    return it->second;
}

std::vector<std::string> Server::ServedKeys() {
    network_.Own();
    std::vector<std::string> keys;
    for (const ostrel::CameraInfo& c : listing_.cameras())
        if (!c.key.empty()) keys.push_back(c.key);
    return keys;
}

void Server::StopEvents() {
    for (auto& [key, hub] : hubs_) hub->Stop();
}

// --------------------------------------------------------------- stream

EventStream::EventStream(Server& server, beast::tcp_stream stream, unsigned version)
    : Connection(server, true), stream_(std::move(stream)), version_(version), heartbeat_(server.io()) {}

void EventStream::Start(const std::shared_ptr<EventHub>& hub, std::optional<uint64_t> lastId) {
    hub_ = hub;
    http::response<http::empty_body> res{http::status::ok, version_};
    Secure(res, kApiPolicy);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::connection, "close");
    // A browser's EventSource reconnects a second after a cut, with Last-Event-ID.
    queue_.push_back(HeaderText(res) + "retry: 1000\n\n");
    auto self = std::static_pointer_cast<EventStream>(shared_from_this());
    if (!hub->Subscribe(self, lastId)) {
        queue_.clear();
        const Outcome busy = Failure(Fault::kBusy, 0,
                                     "the camera has " + std::to_string(EventHub::kMaxStreams) + " event streams already");
        auto answer = std::make_shared<http::response<http::string_body>>(ErrorResponse(version_, ErrorFor(busy)));
        answer->set(http::field::connection, "close");
        http::async_write(stream_, *answer, [self, answer](error_code, std::size_t) { self->Stop(); });
        return;
    }
    Watch();
    Beat();
    WriteNext();
}

void EventStream::Push(const std::string& frame) {
    if (stopped_ || finishing_) return;
    if (queue_.size() >= kBacklog) return Stop();  // a reader that does not keep up
    queue_.push_back(frame);
    WriteNext();
}

void EventStream::Finish(const std::string& frame) {
    if (stopped_ || finishing_) return;
    queue_.push_back(frame);
    finishing_ = true;
    WriteNext();
}

void EventStream::Stop() {
    if (stopped_) return;
    stopped_ = true;
    heartbeat_.cancel();
    if (const auto hub = hub_.lock()) hub->Unsubscribe(this);
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}

// The reader sends nothing after its request: a read on the socket sees it go.
void EventStream::Watch() {
    auto self = std::static_pointer_cast<EventStream>(shared_from_this());
    beast::get_lowest_layer(stream_).socket().async_read_some(asio::buffer(ignored_),
                                                              [self](error_code ec, std::size_t) {
                                                                  if (ec) return self->Stop();
                                                                  self->Watch();
                                                              });
}

void EventStream::WriteNext() {
    if (writing_ || stopped_) return;
    if (queue_.empty()) {
        if (finishing_) {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            Stop();
        }
        return;
    }
    writing_ = true;
    text_ = std::move(queue_.front());
    queue_.pop_front();
    stream_.expires_after(server_.config().requestTimeout);
    auto self = std::static_pointer_cast<EventStream>(shared_from_this());
    asio::async_write(stream_, asio::buffer(text_), [self](error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->Stop();
        self->WriteNext();
    });
}

// A comment now and then keeps proxies from closing a quiet stream.
void EventStream::Beat() {
    heartbeat_.expires_after(kHeartbeat);
    auto self = std::static_pointer_cast<EventStream>(shared_from_this());
    heartbeat_.async_wait([self](error_code ec) {
        if (ec || self->stopped_) return;
        if (self->queue_.empty() && !self->writing_) self->Push(":\n\n");
        self->Beat();
    });
}

void StartEventStream(Server& server, beast::tcp_stream stream, const std::string& key, std::optional<uint64_t> lastId,
                      unsigned version) {
    auto s = std::make_shared<EventStream>(server, std::move(stream), version);
    const std::shared_ptr<EventHub> hub = server.Events(key);
    if (!hub) {
        // The session checked the key; the server began to stop meanwhile.
        s->Stop();
        return;
    }
    s->Start(hub, lastId);
}

// ------------------------------------------------------------- captures

void CaptureOne(Server& server, const std::shared_ptr<CameraWorker>& camera, unsigned version, std::string content,
                Respond respond) {
    const std::shared_ptr<EventHub> hub = server.Events(camera->key());
    auto result = std::make_shared<CaptureResult>();
    auto source = hub ? hub->SourceFor(camera) : std::make_shared<EventSource>();
    Server* s = &server;
    camera->Submit(CaptureCall(source, result),
                   [s, hub, key = camera->key(), result, version, content = std::move(content),
                    respond = std::move(respond)](Outcome o) {
                       s->Note(key, o);
                       if (hub) hub->Publish(result->events);
                       if (o.fault != Fault::kNone) return respond(ErrorResponse(version, ErrorFor(o)));
                       auto res = Answer(version, http::status::created, result->file.Json() + "\n");
                       res.set(http::field::location, content + std::to_string(result->handle) + "/content");
                       respond(std::move(res));
                   });
}

void CaptureAll(Server& server, const std::vector<std::string>& keys, unsigned version, Respond respond) {
    struct State {
        std::vector<Value> entries;
        size_t left = 0;
        Respond respond;
    };
    auto state = std::make_shared<State>();
    state->entries.resize(keys.size());
    state->respond = std::move(respond);
    const auto finish = [state, version]() {
        Value list = Value::Array();
        double first = 0, last = 0;
        bool any = false;
        for (Value& e : state->entries) {
            if (const Value* issued = e.Find("issued")) {
                first = any ? std::min(first, issued->real()) : issued->real();
                last = any ? std::max(last, issued->real()) : issued->real();
                any = true;
            }
            list.Add(std::move(e));
        }
        Value doc = Value::Object().Set("captures", std::move(list));
        doc.Set("skew", any ? Value::Real(last - first) : Value::Null());
        state->respond(Answer(version, http::status::ok, doc.Json() + "\n"));
    };
    std::vector<std::pair<size_t, std::shared_ptr<CameraWorker>>> cameras;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::shared_ptr<CameraWorker> camera = server.Camera(keys[i]);
        if (!camera) {
            state->entries[i] = ErrorEntry(keys[i], Failure(Fault::kNoCamera, OSL_S_NO_CAMERA,
                                                            "the server has no camera with key " + keys[i]));
            continue;
        }
        cameras.emplace_back(i, camera);
    }
    state->left = cameras.size();
    if (cameras.empty()) return finish();
    Server* s = &server;
    // Every capture is on its camera's queue before any camera's answer is
    // handled: each camera's thread starts its own as soon as it is free.
    for (auto& [i, camera] : cameras) {
        const std::shared_ptr<EventHub> hub = server.Events(camera->key());
        auto result = std::make_shared<CaptureResult>();
        auto source = hub ? hub->SourceFor(camera) : std::make_shared<EventSource>();
        camera->Submit(CaptureCall(source, result),
                       [s, hub, key = camera->key(), index = i, result, state, finish](Outcome o) {
                           s->Note(key, o);
                           if (hub) hub->Publish(result->events);
                           if (o.fault == Fault::kNone) {
                               Value e = Value::Object().Set("key", Value::Text(key));
                               e.Set("issued", Value::Real(result->issued));
                               e.Set("done", Value::Real(result->done));
                               e.Set("file", std::move(result->file));
                               state->entries[index] = std::move(e);
                           } else {
                               state->entries[index] = ErrorEntry(key, o);
                           }
                           if (--state->left == 0) finish();
                       });
    }
}

}  // namespace ostrel::server
