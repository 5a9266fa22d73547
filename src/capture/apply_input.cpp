#include "tolvane/capture/apply_input.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "tolvane/capture/monitor_catalog.h"
#include "tolvane/platform/unicode.h"

namespace tolvane::capture {

namespace {

using platform::InputInjector;
using platform::MouseButton;
using platform::Point;

// Any malformed member drops the whole event; thrown inside this file only.
struct Drop {};

constexpr int kMaxNotches = 1000;

double number(const boost::json::object& m, std::string_view key, double fallback) {
  const boost::json::value* v = m.if_contains(key);
  if (!v) return fallback;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  throw Drop{};
}

std::string_view text(const boost::json::object& m, std::string_view key) {
  const boost::json::value* v = m.if_contains(key);
  if (!v) return {};
  if (!v->is_string()) throw Drop{};
  return v->as_string();
}

MouseButton button(const boost::json::object& m) {
  const boost::json::value* v = m.if_contains("button");
  if (!v) return MouseButton::left;
  MouseButton b;
  if (!v->is_string() || !platform::parse_mouse_button(v->as_string(), b)) throw Drop{};
  return b;
}

bool is_down(const boost::json::object& m) {
  const boost::json::value* v = m.if_contains("state");
  return v && v->is_string() && v->as_string() == "down";
}

// Clamps into [lo, hi] before converting, so huge or negative inputs stay defined.
int clamp_to_int(double v, int lo, int hi) {
  return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

Point map_absolute(const boost::json::object& m, const platform::Rect& r) {
  double x = number(m, "x", 0.0), y = number(m, "y", 0.0);
  if (!std::isfinite(x) || !std::isfinite(y)) throw Drop{};
  double px = r.left + std::trunc(x * std::max(1, r.width - 1));
  double py = r.top + std::trunc(y * std::max(1, r.height - 1));
  return Point{clamp_to_int(px, r.left, r.right()), clamp_to_int(py, r.top, r.bottom())};
}

void move_relative(const boost::json::object& m, InputInjector& inj, const platform::Rect& r) {
  double dx = number(m, "dx", 0.0), dy = number(m, "dy", 0.0);
  double sens = std::clamp(number(m, "sensitivity", 1.0), 0.25, 4.0);
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::isnan(sens)) throw Drop{};
  double length = std::sqrt(dx * dx + dy * dy);
  double accel = 1.0 + std::min(1.8, length / 18.0);
  auto cur = inj.cursor_position();
  if (!cur) throw Drop{};
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  double nx = std::nearbyint(cur->x + dx * sens * accel);
  double ny = std::nearbyint(cur->y + dy * sens * accel);
  inj.set_cursor_position(
      Point{clamp_to_int(nx, r.left, r.right()), clamp_to_int(ny, r.top, r.bottom())});
}

bool flag(const boost::json::object& mods, std::string_view key) {
  const boost::json::value* v = mods.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

bool is_function_key(std::string_view k) {
  return k.size() > 1 && k[0] == 'f' &&
         std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void key(const boost::json::object& m, InputInjector& inj) {
  std::string_view k = text(m, "key");
  std::string_view ch = text(m, "char");
  boost::json::object empty;
  const boost::json::object* mods = &empty;
  if (const boost::json::value* v = m.if_contains("mods")) {
    if (!v->is_object()) throw Drop{};
    mods = &v->as_object();
  }
  const bool ctrl = flag(*mods, "ctrl"), alt = flag(*mods, "alt"), shift = flag(*mods, "shift");

  auto cps = platform::decode_utf8(ch);
  if (!cps) throw Drop{};
  const bool printable_char = cps->size() == 1 && platform::is_printable((*cps)[0]);

  std::string name = translate_key_name(k);
  if (!is_function_key(k) && printable_char) name = platform::encode_utf8(platform::to_lower((*cps)[0]));
  if (name.empty() || name.starts_with("super") || name.starts_with("win")) return;

  if (printable_char && !ctrl && !alt) {
    inj.type_text(ch);
    return;
  }
  std::vector<std::string> combo;
  if (ctrl) combo.push_back("ctrl");
  if (alt) combo.push_back("alt");
  if (shift) combo.push_back("shift");
  combo.push_back(name);
  if (combo.size() > 1) {
    inj.hotkey(combo);
    return;
  }
  auto name_cps = platform::decode_utf8(name);
  if (name_cps && name_cps->size() == 1) inj.type_text(name);
  else inj.press_key(name);
}

}  // namespace

std::string translate_key_name(std::string_view k) {
  if (k == "return") return "enter";
  if (k == "escape") return "esc";
  if (k == "prior") return "pageup";
  if (k == "next") return "pagedown";
  return std::string(k);
}

void apply_input(const boost::json::object& m, platform::InputInjector* injector,
                 std::optional<platform::Rect> capture_rect) {
  if (!injector) return;
  try {
    std::string_view event = text(m, "event");
    platform::Rect r = capture_rect ? *capture_rect : virtual_screen();
    if (r.width <= 0 || r.height <= 0) return;
    InputInjector& inj = *injector;
    if (event == "move" || event == "mouse") {
      Point p = map_absolute(m, r);
      if (!inj.set_cursor_position(p)) return;  // never press somewhere else
      if (event == "mouse") {
        MouseButton b = button(m);
        if (is_down(m)) inj.mouse_down(b);
        else inj.mouse_up(b);
      }
    } else if (event == "move_relative") {
      move_relative(m, inj, r);
    } else if (event == "mouse_relative") {
      MouseButton b = button(m);
      if (is_down(m)) inj.mouse_down(b);
      else inj.mouse_up(b);
    } else if (event == "double_click") {
      inj.double_click(button(m), 0.12);
    } else if (event == "wheel") {
      double d = number(m, "delta", 0.0);
      if (!std::isfinite(d)) return;
      // Bounded so that one absurd delta cannot stall the window thread for minutes.
      int notches = clamp_to_int(std::trunc(d), -kMaxNotches, kMaxNotches);
      if (notches != 0) inj.scroll(3 * notches);
    } else if (event == "key") {
      key(m, inj);
    }
  } catch (const Drop&) {
  }
}

}  // namespace tolvane::capture
