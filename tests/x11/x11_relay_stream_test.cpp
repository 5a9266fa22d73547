// Streaming through the real relay: a capture session on a private Xvfb sends its messages on a
// registered host connection, and a scripted viewer receives them in order and decodes the
// frames. (The whole desktop client hosting end to end is covered by the client's own tests.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "relay_fixture.h"
#include "test_window.h"
#include "tolvane/capture/capture_session.h"
#include "tolvane/capture/jpeg_decode_for_tests.h"
#include "tolvane/common/crypto.h"
#include "tolvane/platform/desktop.h"
#include "xvfb_server.h"

namespace tolvane {
namespace {

capture::testing::Rgb decode_frame(const boost::json::object& frame) {
  capture::testing::Rgb img;
  auto jpeg = crypto::base64_decode(frame.at("data").as_string());
  EXPECT_TRUE(jpeg);
  if (jpeg) {
    EXPECT_TRUE(capture::testing::decode_jpeg(*jpeg, img));
  }
  return img;
}

TEST(X11RelayStream, ViewerReceivesAnnouncementsAndDecodableFramesThroughTheRelay) {
  testing::XvfbServer xvfb("3840x1080x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ASSERT_TRUE(xvfb.split_into_two_monitors());
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  testing::TestWindow win(xvfb.display(), 0, 0, 3840, 1080);
  win.paint([](int x, int y) { return x < 1920 ? 0x204060u : 0x604020u; });
  platform::Desktop::create()->set_cursor_position({500, 500});

  test::RelayProcess relay;
  auto s = test::open_session(relay, "123456789", test::all_permissions(true, true, true, false, false));

  // The host connection is shared by the window thread (announce, select_monitor) and the
  // capture thread, one whole message at a time, as the client's send lock does.
  std::mutex send_lock;
  auto send = [&](const boost::json::object& m) {
    std::lock_guard l(send_lock);
    try {
      s.host.ws.send_json(m);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::vector<std::string> errors;
  {
    capture::CaptureSession cs(s.session_id, send, [&](const std::string& e) { errors.push_back(e); },
                               capture::Backend::x11(xvfb.display().c_str()));
    cs.announce();
    cs.start();

    std::vector<std::string> order;
    boost::json::object frame;
    for (;;) {
      auto m = s.viewer.recv();
      EXPECT_EQ(m.at("session_id"), s.session_id);
      order.push_back(test::type_of(m));
      if (order.back() == "monitor_list") {
        EXPECT_EQ(m.at("monitors").as_array().size(), 3u);
      }
      if (order.back() == "frame") {
        frame = m;
        break;
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"screen_meta", "monitor_list", "monitor_list",
                                               "screen_meta", "monitor_list", "frame"}));
    auto all = decode_frame(frame);
    EXPECT_EQ(all.width, 1920);
    EXPECT_EQ(all.height, 540);
    EXPECT_NEAR(all.at(1400, 400)[0], 0x60, 8);
    EXPECT_NEAR(all.at(400, 400)[2], 0x60, 8);

    cs.select_monitor(2);
    // Frames of the old monitor may still be in flight; then the answer to the selection, and
    // the capture thread's own announcement before its first frame of the new monitor.
    boost::json::object meta = s.viewer.ws.recv_type("screen_meta");
    EXPECT_EQ(meta.at("left"), 1920);
    EXPECT_EQ(meta.at("width"), 1920);
    EXPECT_EQ(s.viewer.ws.recv_type("screen_meta"), meta);
    auto right = decode_frame(s.viewer.ws.recv_type("frame"));
    EXPECT_EQ(right.width, 1920);
    EXPECT_EQ(right.height, 1080);
    EXPECT_NEAR(right.at(960, 540)[0], 0x60, 8);
  }
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace tolvane
