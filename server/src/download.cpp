// Movie downloads.
#include "net.h"

#include "calls.h"
#include "request.h"

#include <array>
#include <cstdio>
#include <string>

namespace ostrel::server {

namespace {

// One movie from slices read between frames: the header once the first
// slice is in, then each slice as it comes. A camera that fails half-way
// cuts the connection, so the client sees fewer bytes than Content-Length.
class Download final : public Connection {
public:
    Download(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, MovieRequest request,
             unsigned version)
        : Connection(server, true), stream_(std::move(stream)), camera_(std::move(camera)), request_(std::move(request)),
          version_(version), reader_(std::make_shared<ostrel::MovieReader>()) {}

    void Start() {
        auto self = std::static_pointer_cast<Download>(shared_from_this());
        camera_->Submit(MovieStartCall(reader_, request_), [self](Outcome o) { self->Begin(std::move(o)); });
    }
    void Stop() override {
        stopped_ = true;
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

private:
    void Begin(Outcome o) {
        if (stopped_) return;
        auto self = std::static_pointer_cast<Download>(shared_from_this());
        if (o.fault != Fault::kNone) {
            server_.Note(camera_->key(), o);
            auto res = std::make_shared<http::response<http::string_body>>(ErrorResponse(version_, ErrorFor(o)));
            if (o.fault == Fault::kRange) res->set(http::field::content_range, "bytes */" + std::to_string(o.total));
            res->set(http::field::connection, "close");
            http::async_write(stream_, *res, [self, res](error_code, std::size_t) { self->Stop(); });
            return;
        }
        total_ = o.length;
        http::response<http::empty_body> res{o.partial ? http::status::partial_content : http::status::ok, version_};
        Secure(res, kApiPolicy);
        res.set(http::field::content_type, "application/octet-stream");
        res.set(http::field::content_disposition,
                "attachment; filename=\"" + SafeFileName(o.name, request_.handle) + "\"");
        res.set(http::field::accept_ranges, "bytes");
        res.set(http::field::etag, o.tag);
        if (o.partial)
            res.set(http::field::content_range, "bytes " + std::to_string(o.first) + "-" +
                                                    std::to_string(o.first + o.length - 1) + "/" +
                                                    std::to_string(o.total));
        res.content_length(total_);
        res.set(http::field::connection, "close");
        header_ = HeaderText(res);
        server_.CountDownload(camera_->key());
        Write(std::move(o.body));
    }
    void Write(std::string bytes) {
        slice_ = std::move(bytes);
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header_), asio::buffer(slice_)};
        stream_.expires_after(server_.config().requestTimeout);
        auto self = std::static_pointer_cast<Download>(shared_from_this());
        asio::async_write(stream_, buffers, [self](error_code ec, std::size_t written) {
            if (ec || self->stopped_) return self->Stop();
            self->server_.CountSent(self->camera_->key(), written, false);
            self->header_.clear();
            self->done_ += self->slice_.size();
            if (self->done_ >= self->total_) {
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                return self->Stop();
            }
            self->camera_->Submit(MovieSliceCall(self->reader_), [self](Outcome o) {
                if (self->stopped_) return;
                if (o.fault != Fault::kNone) {
                    std::fprintf(stderr, "ostrel serve: download of file %u cut at byte %llu: %s\n", self->request_.handle,
                                 static_cast<unsigned long long>(self->done_), o.message.c_str());
                    self->server_.Note(self->camera_->key(), o);
                    return self->Stop();
                }
                self->Write(std::move(o.body));
            });
        });
    }
    beast::tcp_stream stream_;
    std::shared_ptr<CameraWorker> camera_;
    const MovieRequest request_;
    const unsigned version_;
    const std::shared_ptr<ostrel::MovieReader> reader_;  // used on the camera's thread only
    uint64_t total_ = 0, done_ = 0;  // bytes of this answer's body: to send, sent
    std::string header_, slice_;
    bool stopped_ = false;
};
}  // namespace

void StartDownload(Server& server, beast::tcp_stream stream, std::shared_ptr<CameraWorker> camera, MovieRequest request,
                   unsigned version) {
    std::make_shared<Download>(server, std::move(stream), std::move(camera), std::move(request), version)->Start();
}

}  // namespace ostrel::server
