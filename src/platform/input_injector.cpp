/*
 * Carries out the shared injector policy over a backend's raw primitives: each action asks
 * allowed() first, which refuses while the fail-safe finds the pointer at (0, 0), then runs the
 * primitives, then pause() flushes and sleeps once. A refused action returns false before any
 * primitive runs or any pause. Primitive results are and-ed with ok on the right, so later
 * primitives still run after one fails.
 */
#include "tolvane/platform/input_injector.h"

#include <chrono>
#include <thread>

#include "tolvane/platform/unicode.h"

namespace tolvane::platform {

bool parse_mouse_button(std::string_view name, MouseButton& out) {
  if (name == "left") out = MouseButton::left;
  else if (name == "middle") out = MouseButton::middle;
  else if (name == "right") out = MouseButton::right;
  else return false;
  return true;
}

bool InputInjector::fail_safe_engaged() {
  if (!options_.fail_safe) return false;
  auto p = cursor_position();
  // A failed pointer query leaves the fail-safe off rather than blocking input.
  return p && p->x == 0 && p->y == 0;
}

bool InputInjector::allowed() { return !fail_safe_engaged(); }

void InputInjector::sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void InputInjector::pause() {
  flush();
  if (options_.pause_seconds > 0) sleep(options_.pause_seconds);
}

bool InputInjector::mouse_down(MouseButton b) {
  if (!allowed()) return false;
  bool ok = raw_button(b, true);
  pause();
  return ok;
}

bool InputInjector::mouse_up(MouseButton b) {
  if (!allowed()) return false;
  bool ok = raw_button(b, false);
  pause();
  return ok;
}

bool InputInjector::double_click(MouseButton b, double interval_seconds) {
  if (!allowed()) return false;
  bool ok = raw_button(b, true) && raw_button(b, false);
  // Flushing first makes the first click reach the window system before the gap begins.
  flush();
  sleep(interval_seconds);
  ok = raw_button(b, true) && raw_button(b, false) && ok;
  pause();
  return ok;
}

bool InputInjector::scroll(int units) {
  if (!allowed()) return false;
  bool ok = true;
  // Steps by the absolute value of units: scroll(-3) sends three down steps, scroll(0) none but
  // still pauses.
  for (int i = 0; i < (units < 0 ? -units : units); ++i) ok = raw_wheel_step(units > 0) && ok;
  pause();
  return ok;
}

bool InputInjector::press_key(std::string_view name) {
  if (!allowed()) return false;
  if (!knows_key(name)) return false;
  bool ok = raw_key(name, true);
  ok = raw_key(name, false) && ok;
  pause();
  return ok;
}

bool InputInjector::hotkey(const std::vector<std::string>& names) {
  if (!allowed()) return false;
  // Every name is checked before any key goes down, so no key is left held when one name is
  // unknown.
  for (const auto& n : names)
    if (!knows_key(n)) return false;
  bool ok = true;
  for (const auto& n : names) ok = raw_key(n, true) && ok;
  for (auto it = names.rbegin(); it != names.rend(); ++it) ok = raw_key(*it, false) && ok;
  pause();
  return ok;
}

bool InputInjector::type_text(std::string_view utf8) {
  if (!allowed()) return false;
  auto cps = decode_utf8(utf8);
  if (!cps) return false;
  bool ok = true;
  for (char32_t c : *cps) ok = raw_type_char(c) && ok;
  pause();
  return ok;
}

}  // namespace tolvane::platform
