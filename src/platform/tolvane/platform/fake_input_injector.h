// InputInjector that records what it would inject, over a FakeScreen's pointer. It keeps the
// shared policy (fail-safe, pauses) so tests exercise it; pauses are recorded, not slept.
#pragma once

#include <string>
#include <vector>

#include "tolvane/platform/fake_desktop.h"
#include "tolvane/platform/input_injector.h"
#include "tolvane/platform/unicode.h"

namespace tolvane::platform {

class FakeInputInjector final : public InputInjector {
 public:
  explicit FakeInputInjector(std::shared_ptr<FakeScreen> s, Options o = {})
      : InputInjector(o), s_(std::move(s)) {}

  std::optional<Point> cursor_position() override { return s_->cursor(); }
  bool set_cursor_position(Point p) override {
    s_->set_cursor(p);
    return true;
  }
  bool knows_key(std::string_view name) override {
    static const char* const kNamed[] = {"enter", "esc", "pageup", "pagedown", "backspace",
                                         "tab", "delete", "insert", "home", "end", "left",
                                         "right", "up", "down", "space", "ctrl", "alt", "shift",
                                         "capslock", "f1", "f5", "f12", "f24"};
    for (const char* n : kNamed)
      if (name == n) return true;
    auto cps = decode_utf8(name);
    return cps && cps->size() == 1 && is_printable((*cps)[0]);
  }

  // "down left", "up right", "wheel up", "key ctrl down", "type A", "sleep 0.12", "pause".
  std::vector<std::string> log;

 protected:
  bool raw_button(MouseButton b, bool down) override {
    log.push_back(std::string(down ? "down " : "up ") + name(b));
    return true;
  }
  bool raw_wheel_step(bool up) override {
    log.push_back(up ? "wheel up" : "wheel down");
    return true;
  }
  bool raw_key(std::string_view n, bool down) override {
    log.push_back("key " + std::string(n) + (down ? " down" : " up"));
    return true;
  }
  bool raw_type_char(char32_t c) override {
    log.push_back("type " + encode_utf8(c));
    return true;
  }
  void sleep(double seconds) override {
    if (seconds == 0.01) log.push_back("pause");
    else log.push_back("sleep " + std::to_string(seconds).substr(0, 4));
  }

 private:
  static const char* name(MouseButton b) {
    return b == MouseButton::left ? "left" : b == MouseButton::middle ? "middle" : "right";
  }
  std::shared_ptr<FakeScreen> s_;
};

}  // namespace tolvane::platform
