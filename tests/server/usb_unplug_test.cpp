// The server and a USB camera on the emulated bus (umockdev): a camera
// pulled out while open answers 503 with the kit's not-connected code, a
// stream on it ends, and the camera serves again once plugged back in.
#include "serve_thread.h"

#include <ostrel/loader.hpp>
#include <ostrel_test/kit.h>
#include <ostrel_test/process_key.h>
#include <ostrel_test/usb_testbed.h>

#include <cstdlib>

namespace {

using ostrel::test::serve::Client;
using ostrel::test::serve::ServerThread;
namespace usb = ostrel::test::usb;

TEST(ServeUsb, AnUnpluggedCameraAnswers503AndEndsItsStream) {
    usb::Testbed bed;
    ostrel::sim::Config camera;
    camera.serial = ostrel::test::ProcessKey("SRVUSB", 1);
    usb::DeviceSetup setup;
    setup.port = 3;
    auto device = bed.Plug(setup, camera);

    ostrel::server::Config config;
    config.port = 0;
    config.keys = {camera.serial};
    ServerThread server(ostrel::test::LoadedKit(OSTREL_KIT_DIR), config);
    ASSERT_NE(server.port(), 0) << server.url();
    const std::string info = "/api/cameras/" + camera.serial + "/info";
    const auto get = [&](const std::string& target) {
        Client c(server.port());
        c.Send(server.Get(target));
        return c.ReadUntil("\n}\n");  // to the close
    };

    EXPECT_EQ(get(info).rfind("HTTP/1.1 200 OK", 0), 0u); 
    bed.Unplug(device);
    const std::string gone = get(info);
    EXPECT_EQ(gone.rfind("HTTP/1.1 503", 0), 0u) << gone.substr(0, 300);
    EXPECT_NE(gone.find("\"name\":\"ERROR_DEVICE_NOT_CONNECTED\""), std::string::npos) << gone;
    // The camera is closed, and no longer found.
    EXPECT_EQ(get(info).rfind("HTTP/1.1 404", 0), 0u);

    // Back in: served again; pulled out while streaming: the stream ends.
    device = bed.Plug(setup, camera);
    Client live(server.port());
    live.Send(server.Get("/api/cameras/" + camera.serial + "/live.mjpg", false));
    const std::string first = live.ReadUntil("\xFF\xD9\r\n");
    ASSERT_EQ(first.rfind("HTTP/1.1 200 OK", 0), 0u) << first.substr(0, 300);
    bed.Unplug(device);
    const std::string all = live.ReadUntil("--ostrelframe--\r\n");
    EXPECT_NE(all.find("--ostrelframe--\r\n"), std::string::npos) << "the stream did not end";
    EXPECT_EQ(server.Stop(), 0); 
}

}  // namespace

int main(int argc, char** argv) {
    if (!usb::Testbed::Available()) {
        std::puts("skipped: not running under umockdev's preload (umockdev-wrapper)");
        return usb::kSkipped;
    }
    setenv("OSTREL_USB", "1", 1);
    setenv("OSTREL_USB_TIMEOUT_MS", "300", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
