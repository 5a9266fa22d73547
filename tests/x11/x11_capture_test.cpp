// Screen side under a real Xvfb split into two monitors: catalog, grabs, and the capture thread
// streaming real frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "test_window.h"
#include "tolvane/capture/capture_session.h"
#include "tolvane/capture/jpeg_decode_for_tests.h"
#include "tolvane/capture/monitor_catalog.h"
#include "tolvane/capture/self_check.h"
#include "tolvane/common/crypto.h"
#include "tolvane/platform/desktop.h"
#include "tolvane/platform/screen_capturer.h"
#include "xvfb_server.h"

namespace tolvane {
namespace {

using capture::Rect;
using capture::testing::Rgb;

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ASSERT_TRUE(xvfb.split_into_two_monitors());
    setenv("DISPLAY", xvfb.display().c_str(), 1);
  }
  testing::XvfbServer xvfb{"3840x1080x24"};
};

std::uint32_t pattern(int x, int y) {
  return (std::uint32_t(x * 7 + y) & 0xFF) << 16 | (std::uint32_t(y * 3) & 0xFF) << 8 |
         (std::uint32_t(x ^ y) & 0xFF);
}

TEST_F(X11Capture, CatalogListsTheBoundingRectangleThenEachMonitor) {
  auto cat = capture::monitor_catalog();
  ASSERT_EQ(cat.size(), 3u);
  EXPECT_EQ(cat[0], (capture::MonitorRecord{0, "All screens", {0, 0, 3840, 1080}}));
  EXPECT_EQ(cat[1], (capture::MonitorRecord{1, "Screen 1", {0, 0, 1920, 1080}}));
  EXPECT_EQ(cat[2], (capture::MonitorRecord{2, "Screen 2", {1920, 0, 1920, 1080}}));
  EXPECT_EQ(capture::virtual_screen(), (Rect{0, 0, 3840, 1080}));
  EXPECT_EQ(capture::capture_self_check(), std::nullopt);
}

TEST_F(X11Capture, GrabsMatchThePaintedPatternWithAndWithoutSharedMemory) {
  testing::TestWindow win(xvfb.display(), 0, 0, 3840, 1080);
  ASSERT_TRUE(win.ok());
  win.paint(pattern);
  for (bool shm : {true, false}) {
    platform::ScreenCapturer::Options o;
    o.allow_shm = shm;
    std::string error;
    auto cap = platform::ScreenCapturer::create(o, &error);
    ASSERT_TRUE(cap) << error;
    Rect area{1900, 100, 300, 200};  // across the monitor boundary
    for (int round = 0; round < 3; ++round) {  // both buffers, and one reuse
      const platform::Image* img = cap->grab(area, error);
      ASSERT_TRUE(img) << error;
      EXPECT_EQ(cap->method(), shm ? "xshm" : "xgetimage");
      ASSERT_EQ(img->width, 300);
      ASSERT_EQ(img->height, 200);
      int mismatches = 0;
      for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
          const std::uint8_t* p = img->row(y) + x * 4;
          std::uint32_t got = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
          mismatches += got != pattern(area.left + x, area.top + y);
        }
      EXPECT_EQ(mismatches, 0) << (shm ? "xshm" : "xgetimage");
    }
    EXPECT_FALSE(cap->grab(Rect{3800, 0, 100, 10}, error)) << "outside the screen";
    EXPECT_NE(error.find("outside"), std::string::npos);
  }
}

// Collects what a CaptureSession sends and lets the test wait for a matching message.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<boost::json::object> msgs;
  std::vector<std::string> errors;

  capture::SendFn sender() {
    return [this](const boost::json::object& o) {
      std::lock_guard l(m);
      msgs.push_back(o);
      cv.notify_all();
      return true;
    };
  }
  capture::ErrorFn on_error() {
    return [this](const std::string& e) {
      std::lock_guard l(m);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  // Waits for the first frame after message number `from` for which `accept` holds (any frame
  // when none is given); the deadline only guards against a hang.
  std::optional<Rgb> frame_after(size_t from, size_t* index = nullptr,
                                 std::function<bool(const Rgb&)> accept = {}) {
    std::unique_lock l(m);
    std::optional<Rgb> out;
    size_t scanned = from;
    cv.wait_for(l, std::chrono::seconds(30), [&] {
      for (; scanned < msgs.size(); ++scanned) {
        if (msgs[scanned].at("type") != "frame") continue;
        Rgb img;
        auto jpeg = crypto::base64_decode(msgs[scanned].at("data").as_string());
        if (!jpeg || !capture::testing::decode_jpeg(*jpeg, img)) return true;
        if (accept && !accept(img)) continue;
        out = img;
        if (index) *index = scanned;
        return true;
      }
      return !errors.empty();
    });
    return out;
  }
  // The first frame of a newly selected monitor: frames may still be in flight for the old one,
  // so skip past both announcements (the answer to the selection and the capture thread's).
  std::optional<Rgb> frame_after_switch(size_t mark) {
    size_t second_meta = 0;
    {
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(30), [&] {
        int metas = 0;
        for (size_t i = mark; i < msgs.size(); ++i)
          if (msgs[i].at("type") == "screen_meta" && ++metas == 2) {
            second_meta = i;
            return true;
          }
        return !errors.empty();
      });
    }
    if (second_meta == 0) return std::nullopt;
    return frame_after(second_meta + 1);
  }
  size_t size() {
    std::lock_guard l(m);
    return msgs.size();
  }
};

bool bright(const std::uint8_t* p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; }
int bright_pixels(const Rgb& img) {
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) n += bright(img.at(x, y));
  return n;
}

TEST_F(X11Capture, StreamsScaledFramesWithThePointerOnlyOnItsMonitor) {
  testing::TestWindow win(xvfb.display(), 0, 0, 3840, 1080);
  win.paint([](int, int) { return 0x1E1E3Cu; });
  auto desktop = platform::Desktop::create();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->set_cursor_position({1920 + 300, 200}));

  Inbox inbox;
  capture::CaptureSession cs("sess_x", inbox.sender(), inbox.on_error(),
                             capture::Backend::x11(xvfb.display().c_str()));
  cs.announce();
  cs.start();

  // All screens: 3840 x 1080 goes out as 1920 x 540 with the pointer scaled along.
  auto all = inbox.frame_after(0);
  ASSERT_TRUE(all) << (inbox.errors.empty() ? "" : inbox.errors[0]);
  EXPECT_EQ(all->width, 1920);
  EXPECT_EQ(all->height, 540);
  EXPECT_TRUE(bright(all->at((2220 + 5) / 2, (200 + 14) / 2)));
  EXPECT_GT(bright_pixels(*all), 30);
  EXPECT_LT(bright_pixels(*all), 400);

  // Screen 1: the pointer is on the other monitor, so no arrow at all.
  size_t mark = inbox.size();
  cs.select_monitor(1);
  EXPECT_EQ(cs.capture_rect(), (Rect{0, 0, 1920, 1080}));
  auto left = inbox.frame_after_switch(mark);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->width, 1920);
  EXPECT_EQ(left->height, 1080);
  EXPECT_EQ(bright_pixels(*left), 0);

  // Screen 2: full size, arrow at the pointer, hot-spot circle in its colour.
  mark = inbox.size();
  cs.select_monitor(2);
  auto right = inbox.frame_after_switch(mark);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->width, 1920);
  EXPECT_TRUE(bright(right->at(300 + 5, 200 + 14)));
  const std::uint8_t* hot = right->at(301, 201);
  // A 4-pixel disc at quality 55 with subsampled chroma: bright and clearly cyan, not white.
  EXPECT_GT(hot[1], 150);
  EXPECT_GT(hot[2], hot[0] + 20);
  EXPECT_GT(hot[1], hot[0] + 15);
  const std::uint8_t* bg = right->at(900, 900);
  EXPECT_NEAR(bg[0], 0x1E, 6);
  EXPECT_NEAR(bg[2], 0x3C, 6);
  cs.stop();
  EXPECT_TRUE(inbox.errors.empty());
}

// A still screen is not grabbed again until the server reports damage: drawing and pointer
// motion must still reach the viewer, with shared memory and without.
TEST_F(X11Capture, ChangesAfterAStillPeriodAreStreamed) {
  testing::TestWindow win(xvfb.display(), 0, 0, 1920, 1080);
  win.paint([](int, int) { return 0x103010u; });
  auto desktop = platform::Desktop::create();
  ASSERT_TRUE(desktop->set_cursor_position({3000, 500}));  // on the other monitor
  for (bool shm : {true, false}) {
    Inbox inbox;
    capture::CaptureSession cs("sess_y", inbox.sender(), inbox.on_error(),
                               capture::Backend::x11(xvfb.display().c_str(), shm));
    cs.select_monitor(1);
    cs.start();
    auto first = inbox.frame_after(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 1920);
    EXPECT_NEAR(first->at(960, 540)[1], 0x30, 6);

    // Waiting for the expected picture (a resend of the old one may come first on a slow
    // machine); a change that never shows up fails here.
    size_t mark = inbox.size();
    win.paint([](int, int) { return 0xC02020u; });
    size_t index = 0;
    auto red = [](const Rgb& f) { return std::abs(int(f.at(960, 540)[0]) - 0xC0) <= 8; };
    ASSERT_TRUE(inbox.frame_after(mark, &index, red)) << (shm ? "xshm" : "xgetimage");

    ASSERT_TRUE(desktop->set_cursor_position({400, 300}));
    auto pointer = [](const Rgb& f) { return bright(f.at(405, 314)); };
    auto moved = inbox.frame_after(index + 1, nullptr, pointer);
    ASSERT_TRUE(moved) << (shm ? "xshm" : "xgetimage");
    EXPECT_TRUE(red(*moved));
    cs.stop();
    win.paint([](int, int) { return 0x103010u; });
    ASSERT_TRUE(desktop->set_cursor_position({3000, 500}));
  }
}

TEST_F(X11Capture, LosingTheDisplayEndsStreamingWithCaptureErrorNotTheProcess) {
  Inbox inbox;
  capture::CaptureSession cs("sess_l", inbox.sender(), inbox.on_error(),
                             capture::Backend::x11(xvfb.display().c_str()));
  cs.start();
  ASSERT_TRUE(inbox.frame_after(0));
  xvfb.stop();
  std::unique_lock l(inbox.m);
  inbox.cv.wait_for(l, std::chrono::seconds(30), [&] { return !inbox.errors.empty(); });
  ASSERT_EQ(inbox.errors.size(), 1u);
  EXPECT_EQ(inbox.errors[0], "Capture error: lost the connection to the display");
  EXPECT_FALSE(cs.running());
}

TEST(X11CaptureNoDisplay, ReportsCaptureErrorAndFailsSelfCheck) {
  Inbox inbox;
  capture::CaptureSession cs("sess_z", inbox.sender(), inbox.on_error(),
                             capture::Backend::x11(":9999"));
  cs.start();
  inbox.frame_after(0);
  ASSERT_EQ(inbox.errors.size(), 1u);
  EXPECT_EQ(inbox.errors[0], "Capture error: cannot open display \":9999\"");
  EXPECT_TRUE(inbox.msgs.empty());
  setenv("DISPLAY", ":9999", 1);
  auto check = capture::capture_self_check();
  ASSERT_TRUE(check);
  EXPECT_NE(check->find("display"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
