// Input injection through XTest, observed by a window that records the events it receives.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_window.h"
#include "tolvane/capture/apply_input.h"
#include "tolvane/platform/input_injector.h"
#include "xvfb_server.h"

namespace tolvane {
namespace {

using platform::Point;
using platform::Rect;
using Strings = std::vector<std::string>;

// Each test gets a fresh 1920x1080 Xvfb, a full-screen TestWindow that records what it receives,
// and an injector bound to that display.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // The overwrite makes anything that opens the default display reach this private server.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    window = std::make_unique<testing::TestWindow>(xvfb.display(), 0, 0, 1920, 1080);
    ASSERT_TRUE(window->ok());
    std::string error;
    platform::InputInjector::Options o;
    o.display_name = xvfb.display().c_str();
    injector = platform::InputInjector::create(o, &error);
    ASSERT_TRUE(injector) << error;
    // Starting at (500,500) keeps the first events away from the (0,0) corner, where the last test
    // shows injected actions are refused.
    injector->set_cursor_position({500, 500});
  }
  void apply(std::string_view json) {
    // boost::json::parse and as_object throw unless the text is a JSON object; positions are taken
    // relative to rect, the whole screen.
    capture::apply_input(boost::json::parse(json).as_object(), injector.get(), rect);
  }

  testing::XvfbServer xvfb{"1920x1080x24"};
  std::unique_ptr<testing::TestWindow> window;
  std::unique_ptr<platform::InputInjector> injector;
  Rect rect{0, 0, 1920, 1080};
};

TEST_F(X11Input, TypesTextIncludingCharactersWithoutAKey) {
  // "€", "ж" and "✓" have no key on the server's US layout.
  for (const char* c : {"a", "A", "!", " ", "é", "€", "ж", "✓", "~"}) {
    boost::json::object m{{"event", "key"}, {"key", "x"}, {"char", c}};
    capture::apply_input(m, injector.get(), rect);
  }
  window->collect();
  // Every event uses key "x", so the typed text comes from the "char" fields.
  EXPECT_EQ(window->typed, "aA! é€ж✓~");
}

TEST_F(X11Input, NamedKeysAndCombinations) {
  apply(R"({"event":"key","key":"return","char":"\r"})");
  apply(R"({"event":"key","key":"escape"})");
  apply(R"({"event":"key","key":"prior"})");
  apply(R"({"event":"key","key":"next"})");
  apply(R"({"event":"key","key":"f5"})");
  apply(R"({"event":"key","key":"f24"})");
  apply(R"({"event":"key","key":"tab","char":"\t","mods":{"shift":true}})");
  apply(R"({"event":"key","key":"a","char":"a","mods":{"ctrl":true}})");
  apply(R"({"event":"key","key":"c","char":"\u0003","mods":{"ctrl":true,"alt":true}})");
  apply(R"({"event":"key","key":"super_l"})");
  apply(R"({"event":"key","key":"shift_l"})");
  window->collect();
  // super_l and shift_l pressed alone add no entry, and modifiers appear as a prefix on the key
  // they accompany.
  EXPECT_EQ(window->presses, (Strings{"Return", "Escape", "Prior", "Next", "F5", "F24",
                                      "shift+Tab", "ctrl+a", "ctrl+alt+c"}));
}

TEST_F(X11Input, ButtonsWheelAndDoubleClick) {
  apply(R"({"event":"mouse","x":0.25,"y":0.5,"button":"right","state":"down"})");
  apply(R"({"event":"mouse","x":0.25,"y":0.5,"button":"right","state":"up"})");
  auto at = injector->cursor_position();
  ASSERT_TRUE(at);
  // 0.25 and 0.5 of the 1920x1080 rect land at (479,539), one pixel less than 480 and 540 on each
  // axis.
  EXPECT_EQ(*at, (Point{479, 539}));
  apply(R"({"event":"wheel","delta":1})");
  apply(R"({"event":"wheel","delta":-2.5})");
  apply(R"({"event":"wheel","delta":0.4})");
  apply(R"({"event":"double_click"})");
  apply(R"({"event":"mouse_relative","button":"middle","state":"down"})");
  apply(R"({"event":"mouse_relative","button":"middle","state":"up"})");
  window->collect();
  Strings expected{"down 3", "up 3"};
  // The positive deltas 1 and 0.4 together give three button-4 clicks.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"down 4", "up 4"});
  // The -2.5 delta gives six button-5 clicks.
  for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {"down 5", "up 5"});
  // The double click gives two button-1 pairs, and mouse_relative presses button 2 without moving
  // the cursor.
  expected.insert(expected.end(), {"down 1", "up 1", "down 1", "up 1", "down 2", "up 2"});
  EXPECT_EQ(window->buttons, expected);

  apply(R"({"event":"move_relative","dx":10,"dy":0,"sensitivity":1})");
  // A dx of 10 at sensitivity 1 moves the cursor 16 pixels right, from 479 to 495.
  EXPECT_EQ(*injector->cursor_position(), (Point{495, 539}));
}

TEST_F(X11Input, FailSafeCornerRefusesInjectedActions) {
  apply(R"({"event":"mouse","x":0,"y":0,"state":"down"})");
  // The move to the corner is carried out, but the button press and all the later events are
  // dropped.
  EXPECT_EQ(*injector->cursor_position(), (Point{0, 0}));
  apply(R"({"event":"wheel","delta":1})");
  apply(R"({"event":"key","key":"a","char":"a"})");
  apply(R"({"event":"key","key":"return"})");
  apply(R"({"event":"double_click"})");
  window->collect();
  EXPECT_TRUE(window->buttons.empty());
  EXPECT_TRUE(window->presses.empty());
  // One pixel away the same events go through.
  apply(R"({"event":"move","x":0.001,"y":0})");
  apply(R"({"event":"key","key":"a","char":"a"})");
  apply(R"({"event":"mouse","x":0.001,"y":0,"state":"down"})");
  window->collect();
  EXPECT_EQ(window->typed, "a");
  // Only a press is recorded because no release was sent.
  EXPECT_EQ(window->buttons, (Strings{"down 1"}));
}

}  // namespace
}  // namespace tolvane
