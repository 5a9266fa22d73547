// Synthesises pointer and keyboard input on the host's desktop.
//
// InputInjector is the policy every backend shares; backends supply only the raw primitives.
// - Fail-safe: while the host's pointer rests at the top-left corner (0, 0) of the screen,
//   presses, releases, clicks, wheel turns and keys are refused: the call returns false and
//   injects nothing. The person at the host can stop a runaway remote by shoving the mouse into
//   that corner.
// - After every injected action the injector pauses `pause_seconds` (0.01 s by default) so that
//   applications see separate events. A refused action does not pause.
// - Key names: "enter"/"return", "esc"/"escape", "pageup"/"prior"/"pgup",
//   "pagedown"/"next"/"pgdn", "backspace", "tab", "delete"/"del", "insert", "home", "end",
//   "left", "right", "up", "down", "space", "ctrl", "alt", "shift" (and their "...left"/"...right"
//   forms), "capslock", "numlock", "scrolllock", "printscreen", "pause", "apps"/"menu",
//   "f1"…"f24", "num0"…"num9", and any single printable character (typed through whatever keys
//   produce it). Unknown names inject nothing and return false.
// - type_text() types any printable character, also ones that no key of the current layout
//   produces.
// - Pointer placement (set_cursor_position) is not an injected action: no pause, no fail-safe.
//
// Thread contract: bound to the thread that uses it (backends own a window-system connection).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/platform/geometry.h"

namespace tolvane::platform {

enum class MouseButton { left, middle, right };

// "left", "middle", "right"; false for anything else.
bool parse_mouse_button(std::string_view name, MouseButton& out);

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  virtual std::optional<Point> cursor_position() = 0;
  virtual bool set_cursor_position(Point p) = 0;

  // Injected actions: each checks the fail-safe first and pauses afterwards.
  bool mouse_down(MouseButton b);
  bool mouse_up(MouseButton b);
  // Two clicks with `interval_seconds` between them, where the pointer is.
  bool double_click(MouseButton b, double interval_seconds);
  // Positive units scroll up (towards the top of the content), negative down.
  bool scroll(int units);
  // Presses and releases one named key.
  bool press_key(std::string_view name);
  // Each key down in list order, then all up in reverse order. Nothing is pressed when one of
  // the names is unknown.
  bool hotkey(const std::vector<std::string>& names);
  // Types UTF-8 text character by character.
  bool type_text(std::string_view utf8);

  virtual bool knows_key(std::string_view name) = 0;

  // True while the fail-safe refuses actions (pointer at (0, 0)).
  bool fail_safe_engaged();

  struct Options {
    double pause_seconds = 0.01;
    bool fail_safe = true;
    const char* display_name = nullptr;  // null: $DISPLAY
  };
  // The XTest backend. Null with `error` set when the display or XTest is missing.
  static std::unique_ptr<InputInjector> create(const Options& options, std::string* error);

 protected:
  explicit InputInjector(const Options& options) : options_(options) {}

  virtual bool raw_button(MouseButton b, bool down) = 0;
  // One wheel step: up when `up`.
  virtual bool raw_wheel_step(bool up) = 0;
  // A named key (see above) down or up; false for unknown names.
  virtual bool raw_key(std::string_view name, bool down) = 0;
  // Types one Unicode code point (press and release).
  virtual bool raw_type_char(char32_t c) = 0;
  // Makes sure everything sent so far has reached the window system.
  virtual void flush() {}
  virtual void sleep(double seconds);

 private:
  bool allowed();
  void pause();

  Options options_;
};

}  // namespace tolvane::platform
