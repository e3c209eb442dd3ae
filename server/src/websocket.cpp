// Live view over a WebSocket: one binary message per frame (the page's).
#include "viewer.h"

#include <string>

namespace ostrel::server {

namespace {

class SocketViewer final : public Viewer {
public:
    SocketViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps)
        : Viewer(server, std::move(camera), fps), ws_(std::move(stream)), writeLimit_(ws_.get_executor()) {}

    void Start(http::request<http::string_body> req) {
        req_ = std::move(req);  // read by the accept until it completes
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.handshake_timeout = server_.config().requestTimeout;
        ws_.set_option(timeout);
        ws_.read_message_max(1024);
        ws_.auto_fragment(false);  // each JPEG in one frame
        ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            Secure(res, kApiPolicy);
        }));
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        ws_.async_accept(req_, [self](error_code ec) {
            if (ec) return self->Stop();
            self->ws_.binary(true);
            self->Read();
            if (!self->Join()) {
                self->End(TooManyViewers(self->server_.config()));
                return;
            }
            self->Wait();
        });
    }
    void Stop() override {
        Leave();
        writeLimit_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    // The page sends nothing; a read stays open to see the viewer go.
    void Read() {
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        ws_.async_read(in_, [self](error_code ec, std::size_t) {
            if (ec) return self->Stop();
            self->in_.consume(self->in_.size());
            self->Read();
        });
    }
    // A write may stall for the request timeout at most, as on every other
    // connection: then the viewer ends. (The socket's own timer cannot say
    // it here: the read that waits for the viewer to go is always pending.)
    void Guard() {
        writeLimit_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        writeLimit_.async_wait([self](error_code ec) {
            if (!ec) self->Stop();
        });
    }
    void Send(FramePtr frame) override {
        frame_ = std::move(frame);
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        Guard();
        ws_.async_write(asio::buffer(frame_->jpeg), [self](error_code ec, std::size_t written) {
            self->writeLimit_.cancel();
            self->frame_.reset();
            if (ec) return self->Stop();
            self->server_.CountSent(self->camera_->key(), written, true);
            self->Wait();
        });
    }
    // The stream ends with the error document as a text message, then a close.
    void End(const Outcome& why) override {
        server_.Note(camera_->key(), why);
        text_ = ErrorFor(why).body;
        ws_.text(true);
        auto self = std::static_pointer_cast<SocketViewer>(shared_from_this());
        Guard();  // until the close is sent
        ws_.async_write(asio::buffer(text_), [self, fault = why.fault](error_code ec, std::size_t) {
            if (ec) return self->Stop();
            const auto code = fault == Fault::kShutdown ? websocket::close_code::going_away
                                                        : websocket::close_code::internal_error;
            self->ws_.async_close(code, [self](error_code) { self->Stop(); });
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer writeLimit_;
    http::request<http::string_body> req_;
    beast::flat_buffer in_;
    FramePtr frame_;
    std::string text_;
};

}  // namespace

void StartSocketViewer(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, double fps,
                       http::request<http::string_body> req) {
    std::make_shared<SocketViewer>(server, std::move(stream), std::move(camera), fps)->Start(std::move(req));
}

}  // namespace ostrel::server
