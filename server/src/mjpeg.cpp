// Live view as a multipart JPEG stream (for <img>, players and scripts).
#include "viewer.h"

#include <array>
#include <chrono>
#include <string>

namespace ostrel::server {

Outcome TooManyViewers(const Config& config) {
    return Failure(Fault::kBusy, 0, "the camera has " + std::to_string(config.maxViewers) + " viewers already");
}

namespace {

constexpr const char* kBoundary = "ostrelframe";

// One client's stream. Wait is called again only after a frame's write has finished, so a slow
// client has one frame in flight and no queue builds up here. Each pending read or write holds a
// shared pointer to the viewer, which keeps its buffers alive until the handler has run.
class MjpegViewer final : public Viewer {
public:
    MjpegViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps,
                unsigned version)
        : Viewer(server, std::move(camera), fps), stream_(std::move(stream)), version_(version) {}

    void Start() {
        if (!Join()) {
            End(TooManyViewers(server_.config()));
            return;
        }
        Watch();
        Wait();
    }
    // Can run more than once: closing the socket ends the pending read and write with an error,
    // and their handlers call this again. The error of a repeated close does not matter.
    void Stop() override {
        Leave();
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    // The viewer sends nothing after its request: a read stays open on the
    // socket itself (outside the stream's write timeouts) to see it go, so
    // that its place among the camera's viewers is free when it closes,
    // not at the next frame's write.
    void Watch() {
        auto self = std::static_pointer_cast<MjpegViewer>(shared_from_this());
        beast::get_lowest_layer(stream_).socket().async_read_some(
            asio::buffer(ignored_), [self](error_code ec, std::size_t) {
                // End of stream counts as an error too, so a client that closes only its sending
                // side also loses the stream.
                if (ec) return self->Stop();
                self->Watch();  // more bytes: ignored
            });
    }
    void Send(FramePtr frame) override {
        text_.clear();
        // The response header waits for the first frame and goes out in the same write. Until then
        // End can still answer with an error status.
        if (!started_) {
            http::response<http::empty_body> res{http::status::ok, version_};
            Secure(res, kApiPolicy);
            res.set(http::field::content_type, std::string("multipart/x-mixed-replace; boundary=") + kBoundary);
            res.set(http::field::connection, "close");
            text_ = HeaderText(res);
            started_ = true;
        }
        const auto grabbed =
            std::chrono::duration_cast<std::chrono::microseconds>(frame->grabbed.time_since_epoch()).count();
        text_ += std::string("--") + kBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                 std::to_string(frame->jpeg.size()) + "\r\nX-Frame-Sequence: " + std::to_string(frame->sequence) +
                 "\r\nX-Frame-Grabbed-Us: " + std::to_string(grabbed) + "\r\n\r\n";
        // The buffers below only point at text_ and the frame's bytes, so both stay in members,
        // untouched, until the write completes. Content-Length covers the JPEG alone, not the line
        // break after it.
        frame_ = std::move(frame);
        const std::array<asio::const_buffer, 3> buffers = {asio::buffer(text_), asio::buffer(frame_->jpeg),
                                                           asio::buffer("\r\n", 2)};
        // One limit for the whole frame: a client that has not taken all of it by then fails the
        // write and is stopped.
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<MjpegViewer>(shared_from_this());
        asio::async_write(stream_, buffers, [self](error_code ec, std::size_t written) {
            self->frame_.reset();
            if (ec) return self->Stop();
            self->server_.CountSent(self->camera_->key(), written, true);
            self->Wait();
        });
    }
    void End(const Outcome& why) override {
        auto self = std::static_pointer_cast<MjpegViewer>(shared_from_this());
        if (!started_) {
            // Nothing sent yet: the fault as a status and an error document.
            auto res = std::make_shared<http::response<http::string_body>>(ErrorResponse(version_, ErrorFor(why)));
            res->set(http::field::connection, "close");
            server_.Note(camera_->key(), why);
            http::async_write(stream_, *res, [self, res](error_code, std::size_t) { self->Stop(); });
            return;
        }
        // The boundary with two more dashes is multipart's closing mark: the stream ended on
        // purpose and was not cut off.
        text_ = std::string("--") + kBoundary + "--\r\n";
        asio::async_write(stream_, asio::buffer(text_), [self](error_code, std::size_t) { self->Stop(); });
    }

    beast::tcp_stream stream_;
    const unsigned version_;
    bool started_ = false;
    std::string text_;
    FramePtr frame_;
    std::array<char, 256> ignored_;
};

}  // namespace

// The viewer must be owned by a shared pointer before Start, which uses shared_from_this;
// afterwards its pending handlers keep it alive.
void StartMjpegViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps,
                      unsigned version) {
    std::make_shared<MjpegViewer>(server, std::move(stream), std::move(camera), fps, version)->Start();
}

}  // namespace ostrel::server
