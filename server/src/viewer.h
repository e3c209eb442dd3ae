// A live-view viewer: one connection that takes frames of one camera.
#pragma once

#include "net.h"

#include <optional>

namespace ostrel::server {

// Frames of one camera to one viewer, newest first, as a multipart stream
// or as WebSocket messages. The viewer asks for the next frame only when
// the last one is on the socket: a slow viewer misses frames, never queues
// them.
class Viewer : public Connection {
public:
    Viewer(Server& server, std::shared_ptr<CameraWorker> camera, double fps)
        : Connection(server, true), camera_(std::move(camera)), fps_(fps) {}
    ~Viewer() override {
        if (id_) camera_->RemoveViewer(*id_);
    }

protected:
    // Joins the camera's viewers; false when it has too many.
    bool Join() {
        id_ = camera_->AddViewer(fps_, server_.config().maxViewers);
        return id_.has_value();
    }
    void Wait() {
        if (stopped_) return;
        auto self = std::static_pointer_cast<Viewer>(shared_from_this());
        camera_->WaitFrame(*id_, [self](FramePtr frame, const Outcome& why) {
            if (self->stopped_) return;
            if (frame) self->Send(std::move(frame));
            else self->End(why);
        });
    }
    virtual void Send(FramePtr frame) = 0;
    virtual void End(const Outcome& why) = 0;
    // Leaves the camera's viewers at once: no frame is grabbed for it.
    void Leave() {
        stopped_ = true;
        const auto keep = shared_from_this();  // the camera may hold the last reference
        if (id_) camera_->RemoveViewer(*std::exchange(id_, std::nullopt));
    }

    std::shared_ptr<CameraWorker> camera_;
    const double fps_;
    std::optional<uint64_t> id_;
    bool stopped_ = false;
};

// The error of a viewer beyond a camera's limit.
Outcome TooManyViewers(const Config& config);

}  // namespace ostrel::server
