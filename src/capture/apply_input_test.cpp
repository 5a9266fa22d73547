#include "tolvane/capture/apply_input.h"

#include <gtest/gtest.h>

#include "tolvane/platform/fake_input_injector.h"

namespace tolvane::capture {
namespace {

using platform::FakeInputInjector;
using platform::FakeScreen;
using platform::Point;
using platform::Rect;
using Log = std::vector<std::string>;

boost::json::object parse(std::string_view s) { return boost::json::parse(s).as_object(); }

struct Host {
  std::shared_ptr<FakeScreen> screen =
      std::make_shared<FakeScreen>(std::vector<Rect>{{0, 0, 1920, 1080}});
  FakeInputInjector inj{screen};
  Host(Point start = {500, 500}) { screen->set_cursor(start); }
  void apply(std::string_view json, std::optional<Rect> r) { apply_input(parse(json), &inj, r); }
};

TEST(ApplyInput, AbsolutePositionsMapOntoTheCaptureRectangle) {
  const Rect primary{0, 0, 1920, 1080}, left_of{-1920, 0, 1920, 1080}, second{1920, 0, 1280, 1024},
      thin{10, 10, 1, 1};
  struct Case {
    Rect r;
    const char* json;
    Point expected;
  } cases[] = {
      {primary, R"({"event":"move","x":1,"y":1})", {1919, 1079}},
      {primary, R"({"event":"move","x":1.5,"y":0.5})", {1919, 539}},
      {primary, R"({"event":"move","x":-0.2,"y":0.999})", {0, 1077}},
      {primary, R"({"event":"move","y":1})", {0, 1079}},
      {primary, R"({"event":"move","x":1e300,"y":-1e300})", {1919, 0}},
      {left_of, R"({"event":"move","x":0.5,"y":0.5})", {-961, 539}},
      {left_of, R"({"event":"move","x":0,"y":0})", {-1920, 0}},
      {second, R"({"event":"move","x":0.25,"y":0.75})", {2239, 767}},
      {second, R"({"event":"mouse","x":1,"y":1,"state":"up"})", {3199, 1023}},
      {thin, R"({"event":"move","x":1,"y":1})", {10, 10}},
  };
  for (const auto& c : cases) {
    Host h;
    h.apply(c.json, c.r);
    EXPECT_EQ(h.screen->cursor(), c.expected) << c.json;
  }
  // Without a capture rectangle nothing maps (no display here), and the pointer stays.
  Host h;
  h.apply(R"({"event":"move","x":"0.5","y":0})", primary);
  EXPECT_EQ(h.screen->cursor(), (Point{500, 500})) << "a member that is not a number drops the event";
}

TEST(ApplyInput, RelativeMovesAccelerateRoundHalfToEvenAndStayInside) {
  const Rect primary{0, 0, 1920, 1080}, second{1920, 0, 1280, 1024};
  struct Case {
    Rect r;
    Point start;
    const char* json;
    Point expected;
  } cases[] = {
      {primary, {100, 100}, R"({"event":"move_relative","dx":10,"dy":0,"sensitivity":1})", {116, 100}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":10,"dy":0,"sensitivity":10})", {162, 100}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":10,"dy":0,"sensitivity":0.1})", {104, 100}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":10,"dy":0})", {116, 100}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":40,"dy":0})", {212, 100}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":0,"dy":-200,"sensitivity":2.2})", {100, 0}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":9,"dy":0})", {114, 100}},  // 113.5
      {primary, {101, 100}, R"({"event":"move_relative","dx":9,"dy":0})", {114, 100}},  // 114.5
      {primary, {100, 100}, R"({"event":"move_relative","dx":-9,"dy":0})", {86, 100}},  // 86.5
      {second, {100, 100}, R"({"event":"move_relative","dx":1,"dy":1})", {1920, 101}},
      {primary, {100, 100}, R"({"event":"move_relative","dx":"1"})", {100, 100}},
  };
  for (const auto& c : cases) {
    Host h(c.start);
    h.apply(c.json, c.r);
    EXPECT_EQ(h.screen->cursor(), c.expected) << c.json;
  }
}

TEST(ApplyInput, ButtonsClicksAndWheel) {
  const Rect r{0, 0, 1920, 1080};
  struct Case {
    const char* json;
    Log log;
  } cases[] = {
      {R"({"event":"mouse","x":0.5,"y":0.5,"state":"down","button":"right"})", {"down right", "pause"}},
      {R"({"event":"mouse","x":0.5,"y":0.5,"state":"up"})", {"up left", "pause"}},
      {R"({"event":"mouse","x":0.5,"y":0.5})", {"up left", "pause"}},
      {R"({"event":"mouse","x":0.5,"y":0.5,"state":"down","button":"back"})", {}},
      {R"({"event":"mouse_relative","state":"down","button":"middle"})", {"down middle", "pause"}},
      {R"({"event":"mouse_relative","state":"pressed"})", {"up left", "pause"}},
      {R"({"event":"double_click"})",
       {"down left", "up left", "sleep 0.12", "down left", "up left", "pause"}},
      {R"({"event":"wheel","delta":1})", {"wheel up", "wheel up", "wheel up", "pause"}},
      {R"({"event":"wheel","delta":-1.9})", {"wheel down", "wheel down", "wheel down", "pause"}},
      {R"({"event":"wheel","delta":0.4})", {}},
      {R"({"event":"wheel"})", {}},
      {R"({"event":"wheel","delta":"3"})", {}},
      {R"({"event":"teleport"})", {}},
      {R"({"x":1})", {}},
  };
  for (const auto& c : cases) {
    Host h;
    h.apply(c.json, r);
    EXPECT_EQ(h.inj.log, c.log) << c.json;
  }
  Host h;
  h.apply(R"({"event":"wheel","delta":-3})", r);
  EXPECT_EQ(std::count(h.inj.log.begin(), h.inj.log.end(), "wheel down"), 9);
}

TEST(ApplyInput, Keys) {
  struct Case {
    const char* json;
    Log log;
  } cases[] = {
      {R"({"event":"key","key":"a","char":"A"})", {"type A", "pause"}},
      {R"({"event":"key","key":"a","char":"A","mods":{"ctrl":true}})",
       {"key ctrl down", "key a down", "key a up", "key ctrl up", "pause"}},
      {R"({"event":"key","key":"c","char":"\u0003","mods":{"ctrl":true}})",
       {"key ctrl down", "key c down", "key c up", "key ctrl up", "pause"}},
      {R"({"event":"key","key":"return","char":"\r"})", {"key enter down", "key enter up", "pause"}},
      {R"({"event":"key","key":"escape","char":"\u001b"})", {"key esc down", "key esc up", "pause"}},
      {R"({"event":"key","key":"prior"})", {"key pageup down", "key pageup up", "pause"}},
      {R"({"event":"key","key":"next","mods":{"shift":true}})",
       {"key shift down", "key pagedown down", "key pagedown up", "key shift up", "pause"}},
      {R"({"event":"key","key":"tab","char":"\t","mods":{"shift":true}})",
       {"key shift down", "key tab down", "key tab up", "key shift up", "pause"}},
      {R"({"event":"key","key":"f5","char":""})", {"key f5 down", "key f5 up", "pause"}},
      // A printable char without ctrl/alt is typed whatever the key was.
      {R"({"event":"key","key":"f12","char":"x"})", {"type x", "pause"}},
      {R"({"event":"key","key":"f12","char":"x","mods":{"ctrl":true}})",
       {"key ctrl down", "key f12 down", "key f12 up", "key ctrl up", "pause"}},
      {R"({"event":"key","key":"space","char":" "})", {"type  ", "pause"}},
      {R"({"event":"key","key":"1","char":"!","mods":{"shift":true}})", {"type !", "pause"}},
      {R"({"event":"key","key":"e","char":"É","mods":{"alt":true,"ctrl":true,"shift":true}})",
       {"key ctrl down", "key alt down", "key shift down", "key é down", "key é up",
        "key shift up", "key alt up", "key ctrl up", "pause"}},
      {R"({"event":"key","key":"x","char":"","mods":{"ctrl":false}})", {"type x", "pause"}},
      {R"({"event":"key","key":"super_l"})", {}},
      {R"({"event":"key","key":"win"})", {}},
      {R"({"event":"key","key":"shift_l"})", {}},
      {R"({"event":"key","key":""})", {}},
      {R"({"event":"key","key":"capslock"})", {"key capslock down", "key capslock up", "pause"}},
      {R"({"event":"key","key":"a","char":"\u200b"})", {"type a", "pause"}},
  };
  for (const auto& c : cases) {
    Host h;
    h.apply(c.json, Rect{0, 0, 1920, 1080});
    EXPECT_EQ(h.inj.log, c.log) << c.json;
  }
}

TEST(ApplyInput, FailSafeCornerDropsPressesWheelAndKeys) {
  const Rect r{0, 0, 1920, 1080};
  Host h;
  h.apply(R"({"event":"mouse","x":0,"y":0,"state":"down"})", r);
  EXPECT_EQ(h.screen->cursor(), (Point{0, 0})) << "the pointer moves before the press is refused";
  h.apply(R"({"event":"wheel","delta":1})", r);
  h.apply(R"({"event":"key","key":"a","char":"a"})", r);
  h.apply(R"({"event":"double_click"})", r);
  EXPECT_TRUE(h.inj.log.empty());
  // Later events apply normally once the pointer has left the corner.
  h.apply(R"({"event":"move","x":0.5,"y":0.5})", r);
  h.apply(R"({"event":"key","key":"a","char":"a"})", r);
  EXPECT_EQ(h.inj.log, (Log{"type a", "pause"}));
}

}  // namespace
}  // namespace tolvane::capture
