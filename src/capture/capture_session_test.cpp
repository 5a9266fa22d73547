// The capture thread driven by a fake screen and a fake clock: every sleep advances time at
// once, so minutes of pacing run in milliseconds and the schedule can be checked exactly.
#include "tolvane/capture/capture_session.h"

#include <gtest/gtest.h>

#include <future>

#include "tolvane/capture/jpeg_decode_for_tests.h"
#include "tolvane/common/crypto.h"
#include "tolvane/platform/fake_clock.h"
#include "tolvane/platform/fake_screen_capturer.h"

namespace tolvane::capture {
namespace {

using platform::FakeClock;
using platform::FakeScreen;
using platform::FakeScreenCapturer;

struct Sent {
  double at;
  boost::json::object msg;
  std::string type() const { return std::string(msg.at("type").as_string()); }
};

struct Harness {
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>(
      std::vector<Rect>{{0, 0, 320, 200}, {320, 0, 320, 200}});
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex m;
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  FakeScreenCapturer* capturer = nullptr;
  std::atomic<bool> send_result{true};
  std::unique_ptr<CaptureSession> session;
  std::promise<void> done;
  bool done_set = false;

  Harness() { screen->set_cursor({700, 700}); }

  Backend backend() {
    Backend b;
    b.make_capturer = [this](std::string*) {
      auto c = std::make_unique<FakeScreenCapturer>(screen);
      capturer = c.get();
      return c;
    };
    b.make_desktop = [this](std::string*) { return std::make_unique<platform::FakeDesktop>(screen); };
    b.clock = clock;
    return b;
  }

  void make() {
    session = std::make_unique<CaptureSession>(
        "sess_1",
        [this](const boost::json::object& o) {
          std::lock_guard l(m);
          sent.push_back({clock->now(), o});
          return send_result.load();
        },
        [this](const std::string& e) {
          std::lock_guard l(m);
          errors.push_back(e);
          finish();
        },
        backend());
  }

  // Runs the thread until the fake clock reaches `seconds` after now; `each_round` runs after
  // every sleep on the capture thread.
  void run_for(double seconds, std::function<void(double)> each_round = {}) {
    const double end = clock->now() + seconds;
    clock->on_sleep = [this, end, each_round](double s) {
      if (each_round) each_round(s);
      if (clock->now() >= end) {
        session->stop();
        finish();
      }
    };
    session->start();
    done.get_future().wait();
    session.reset();
  }

  void finish() {
    if (!done_set) {
      done_set = true;
      done.set_value();
    }
  }

  std::vector<Sent> of_type(const std::string& t) {
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.type() == t) out.push_back(s);
    return out;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.type());
    return out;
  }
};

using Types = std::vector<std::string>;

TEST(CaptureSession, AnnouncesThenStreamsInOrder) {
  Harness h;
  h.make();
  h.session->announce();
  EXPECT_EQ(h.session->capture_rect(), (Rect{0, 0, 640, 200}));
  h.run_for(0.05);
  EXPECT_EQ(h.types(), (Types{"screen_meta", "monitor_list", "monitor_list", "screen_meta",
                              "monitor_list", "frame"}));
  const auto& list = h.sent[1].msg;
  EXPECT_EQ(boost::json::serialize(list),
            R"({"type":"monitor_list","session_id":"sess_1","monitors":[)"
            R"({"index":0,"label":"All screens","left":0,"top":0,"width":640,"height":200},)"
            R"({"index":1,"label":"Screen 1","left":0,"top":0,"width":320,"height":200},)"
            R"({"index":2,"label":"Screen 2","left":320,"top":0,"width":320,"height":200}],"selected":0})");
  EXPECT_EQ(boost::json::serialize(h.sent[3].msg),
            R"({"type":"screen_meta","session_id":"sess_1","left":0,"top":0,"width":640,"height":200})");
  auto jpeg = crypto::base64_decode(h.sent[5].msg.at("data").as_string());
  ASSERT_TRUE(jpeg);
  testing::Rgb img;
  ASSERT_TRUE(testing::decode_jpeg(*jpeg, img));
  EXPECT_EQ(img.width, 640);
  EXPECT_EQ(img.height, 200);
  EXPECT_EQ(h.sent[5].msg.at("session_id"), "sess_1");
}

TEST(CaptureSession, StillScreenResendsEveryFiveSeconds) {
  Harness h;
  h.make();
  h.run_for(12.05);
  auto frames = h.of_type("frame");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NEAR(frames[0].at - 1000.0, 0.0, 1e-9);
  EXPECT_NEAR(frames[1].at - frames[0].at, 5.0, 0.1 + 1e-9);
  EXPECT_GE(frames[1].at - frames[0].at, 5.0);
  EXPECT_NEAR(frames[2].at - frames[1].at, 5.0, 0.1 + 1e-9);
  EXPECT_EQ(frames[1].msg.at("data"), frames[0].msg.at("data"));
  // The screen is grabbed every round at the active rate even while nothing is sent.
  EXPECT_GE(h.screen->copies.load(), 120);
}

TEST(CaptureSession, ChangingScreenSendsEveryRound) {
  Harness h;
  h.make();
  int round = 0;
  h.run_for(1.0, [&](double) {
    ++round;
    h.screen->fill({0, 0, 640, 200}, std::uint8_t(round * 20), 0, 0);
  });
  EXPECT_EQ(h.of_type("frame").size(), 10u);
}

TEST(CaptureSession, PacingFollowsIdleTime) {
  struct Case {
    double idle, period;
  } cases[] = {{0, 0.1}, {29.9, 0.1}, {30, 0.5}, {119.9, 0.5}, {120, 2.0}, {299.9, 2.0}, {300, 5.0}, {4000, 5.0}};
  for (const auto& c : cases) {
    Harness h;
    h.make();
    h.clock->advance(c.idle);
    h.run_for(0.001);
    ASSERT_FALSE(h.clock->sleeps.empty());
    EXPECT_DOUBLE_EQ(h.clock->sleeps[0], c.period) << "idle " << c.idle;
  }
  // Long idle: one frame per 5-second round, changed or not.
  Harness h;
  h.make();
  h.clock->advance(400);
  h.run_for(20);
  EXPECT_EQ(h.of_type("frame").size(), 4u);

  // The round's own work counts against the period, with a 20 ms floor.
  // Sends that take 70 ms and 200 ms of a 100 ms round.
  for (double cost : {0.07, 0.2}) {
    Harness b;
    b.make();
    std::vector<double> sleeps;
    b.session = std::make_unique<CaptureSession>(
        "sess_1",
        [&](const boost::json::object& o) {
          if (o.at("type") == "frame") b.clock->advance(cost);
          return true;
        },
        nullptr, b.backend());
    int r = 0;
    b.run_for(0.5, [&](double) { b.screen->fill({0, 0, 64, 64}, std::uint8_t(++r * 50), 0, 0); });
    ASSERT_GE(b.clock->sleeps.size(), 2u);

    EXPECT_NEAR(b.clock->sleeps[1], cost < 0.1 ? 0.1 - cost : 0.02, 1e-9) << cost;
  }
}

TEST(CaptureSession, SuspendedPausesAndResumeRestartsAtFullRate) {
  Harness h;
  h.make();
  h.clock->advance(500);  // long idle before the pause
  h.session->set_suspended(true);
  bool resumed = false;
  int grabs_while_suspended = -1;
  h.run_for(10, [&](double) {
    if (!resumed && h.clock->now() >= 1505) {
      resumed = true;
      grabs_while_suspended = h.screen->copies.load();
      h.session->set_suspended(false);
    }
  });
  EXPECT_EQ(grabs_while_suspended, 0) << "nothing grabbed while suspended";
  EXPECT_GT(h.screen->copies.load(), 0);
  ASSERT_GE(h.clock->sleeps.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(h.clock->sleeps[i], 1.0);

  Harness r;
  r.make();
  r.clock->advance(500);
  r.session->set_suspended(true);
  bool done = false;
  r.run_for(3, [&](double) {
    if (!done) {
      done = true;
      r.session->set_suspended(false);  // the viewer is back: remote activity
    }
  });
  EXPECT_GT(r.screen->copies.load(), 0);
  EXPECT_DOUBLE_EQ(r.clock->sleeps.back(), 0.1);
}

TEST(CaptureSession, MonitorSwitchAnnouncesAndAlwaysSendsTheFirstFrame) {
  Harness h;
  h.make();
  bool switched = false;
  h.run_for(2.0, [&](double) {
    if (!switched && h.clock->now() >= 1000.5) {
      switched = true;
      h.session->select_monitor(1);
    }
  });
  Types t = h.types();
  // Both single monitors are identical black pictures: the first frame after the switch still
  // goes out.
  Types expected{"monitor_list", "screen_meta", "monitor_list", "frame",
                 "screen_meta", "monitor_list",                    // answer to the selection
                 "screen_meta", "monitor_list", "frame"};          // the thread follows
  EXPECT_EQ(t, expected);
  EXPECT_EQ(h.sent[4].msg.at("width"), 320);
  EXPECT_EQ(h.sent[5].msg.at("selected"), 1);
  EXPECT_EQ(h.sent[7].msg.at("selected"), 1);
  testing::Rgb img;
  ASSERT_TRUE(testing::decode_jpeg(*crypto::base64_decode(h.sent[8].msg.at("data").as_string()), img));
  EXPECT_EQ(img.width, 320);
}

TEST(CaptureSession, SelectionOutsideTheCatalogFallsBackToAllScreens) {
  Harness h;
  h.make();
  h.session->select_monitor(7);
  EXPECT_EQ(h.session->selected_monitor(), 0);
  EXPECT_EQ(h.sent.back().msg.at("selected"), 0);
  boost::json::object fractional{{"type", "monitor_select"}, {"index", 2.9}};
  h.session->select_monitor(fractional);
  EXPECT_EQ(h.session->selected_monitor(), 2);
  EXPECT_EQ(h.session->capture_rect(), (Rect{320, 0, 320, 200}));
  h.session->select_monitor(boost::json::object{{"index", "1"}});
  EXPECT_EQ(h.session->selected_monitor(), 0);

  // A monitor that appeared after the thread built its catalog is not in the thread's list:
  // the thread streams entry 0 and resets the selection.
  Harness g;
  g.make();
  bool added = false;
  g.run_for(1.0, [&](double) {
    if (!added) {
      added = true;
      g.screen->set_monitors({{0, 0, 320, 200}, {320, 0, 320, 200}, {640, 0, 100, 100}});
      g.session->select_monitor(3);
    }
  });
  auto metas = g.of_type("screen_meta");
  ASSERT_GE(metas.size(), 2u);
  EXPECT_EQ(metas.back().msg.at("width"), 640) << "thread streams entry 0 of its own catalog";
  EXPECT_EQ(g.of_type("monitor_list").back().msg.at("selected"), 0);
}

TEST(CaptureSession, FailuresEndTheThreadWithCaptureError) {
  Harness h;
  h.make();
  h.run_for(1.0, [&](double) { h.capturer->fail_grabs = true; });
  ASSERT_EQ(h.errors, (std::vector<std::string>{"Capture error: fake grab failure"}));

  Harness s;
  s.make();
  s.send_result = false;
  s.run_for(1.0);
  ASSERT_EQ(s.errors, (std::vector<std::string>{"Capture error: send failed"}));
  EXPECT_EQ(s.sent.size(), 1u) << "nothing after the failed write";
}

}  // namespace
}  // namespace tolvane::capture
