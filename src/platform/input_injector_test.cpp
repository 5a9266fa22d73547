// The policy shared by every injector backend, checked through the recording fake.
#include "tolvane/platform/input_injector.h"

#include <gtest/gtest.h>

#include "tolvane/platform/fake_input_injector.h"

namespace tolvane::platform {
namespace {

using Log = std::vector<std::string>;

struct Fixture {
  // One 100x100 monitor at the origin, so (0, 0) is both the desktop corner and the fail-safe
  // point.
  std::shared_ptr<FakeScreen> screen =
      std::make_shared<FakeScreen>(std::vector<Rect>{{0, 0, 100, 100}});
  FakeInputInjector inj{screen};
  // The pointer starts at (50, 50), away from the fail-safe corner, so actions are allowed until a
  // test moves it.
  Fixture() { screen->set_cursor({50, 50}); }
};

TEST(InputInjector, EachActionPausesOnce) {
  Fixture f;
  EXPECT_TRUE(f.inj.mouse_down(MouseButton::left));
  EXPECT_TRUE(f.inj.scroll(-3));
  EXPECT_TRUE(f.inj.hotkey({"ctrl", "shift", "a"}));
  EXPECT_TRUE(f.inj.double_click(MouseButton::right, 0.12));
  EXPECT_TRUE(f.inj.type_text("hé"));
  // The fake logs a sleep of 0.01 s as "pause", so each action must end with exactly one; the
  // double click's 0.12 s gap appears as "sleep 0.12".
  EXPECT_EQ(f.inj.log,
            (Log{"down left", "pause", "wheel down", "wheel down", "wheel down", "pause",
                 "key ctrl down", "key shift down", "key a down", "key a up", "key shift up",
                 "key ctrl up", "pause", "down right", "up right", "sleep 0.12", "down right",
                 "up right", "pause", "type h", "type é", "pause"}));
}

TEST(InputInjector, FailSafeCornerRefusesEverythingButPlacement) {
  Fixture f;
  f.screen->set_cursor({0, 0});
  EXPECT_TRUE(f.inj.fail_safe_engaged());
  EXPECT_FALSE(f.inj.mouse_down(MouseButton::left));
  EXPECT_FALSE(f.inj.mouse_up(MouseButton::left));
  EXPECT_FALSE(f.inj.double_click(MouseButton::left, 0.12));
  EXPECT_FALSE(f.inj.scroll(3));
  EXPECT_FALSE(f.inj.press_key("enter"));
  EXPECT_FALSE(f.inj.hotkey({"ctrl", "c"}));
  EXPECT_FALSE(f.inj.type_text("x"));
  EXPECT_TRUE(f.inj.log.empty());
  // Placement bypasses the fail-safe, so moving one pixel off the corner lets actions through
  // again.
  EXPECT_TRUE(f.inj.set_cursor_position({1, 0}));
  EXPECT_FALSE(f.inj.fail_safe_engaged());
  EXPECT_TRUE(f.inj.press_key("enter"));
  EXPECT_EQ(f.inj.log, (Log{"key enter down", "key enter up", "pause"}));
}

TEST(InputInjector, UnknownKeysInjectNothing) {
  Fixture f;
  // The fake does not know shift_l, and a hotkey with one unknown name presses none of its keys,
  // not even ctrl.
  EXPECT_FALSE(f.inj.press_key("shift_l"));
  EXPECT_FALSE(f.inj.hotkey({"ctrl", "nosuchkey"}));
  EXPECT_TRUE(f.inj.log.empty());
}

}  // namespace
}  // namespace tolvane::platform
