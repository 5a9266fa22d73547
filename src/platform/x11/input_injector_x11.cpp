#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "tolvane/platform/input_injector.h"
#include "tolvane/platform/unicode.h"
#include "x11/x11_connection.h"

namespace tolvane::platform {
namespace {

const std::unordered_map<std::string_view, KeySym>& named_keys() {
  static const std::unordered_map<std::string_view, KeySym> table = [] {
    std::unordered_map<std::string_view, KeySym> t = {
        {"enter", XK_Return},        {"return", XK_Return},      {"esc", XK_Escape},
        {"escape", XK_Escape},       {"pageup", XK_Prior},       {"pgup", XK_Prior},
        {"prior", XK_Prior},         {"pagedown", XK_Next},      {"pgdn", XK_Next},
        {"next", XK_Next},           {"backspace", XK_BackSpace}, {"tab", XK_Tab},
        {"delete", XK_Delete},       {"del", XK_Delete},         {"insert", XK_Insert},
        {"home", XK_Home},           {"end", XK_End},            {"left", XK_Left},
        {"right", XK_Right},         {"up", XK_Up},              {"down", XK_Down},
        {"space", XK_space},         {"ctrl", XK_Control_L},     {"ctrlleft", XK_Control_L},
        {"ctrlright", XK_Control_R}, {"alt", XK_Alt_L},          {"altleft", XK_Alt_L},
        {"altright", XK_Alt_R},      {"shift", XK_Shift_L},      {"shiftleft", XK_Shift_L},
        {"shiftright", XK_Shift_R},  {"capslock", XK_Caps_Lock}, {"numlock", XK_Num_Lock},
        {"scrolllock", XK_Scroll_Lock}, {"printscreen", XK_Print}, {"prtsc", XK_Print},
        {"print", XK_Print},         {"pause", XK_Pause},        {"apps", XK_Menu},
        {"menu", XK_Menu},           {"clear", XK_Clear},        {"help", XK_Help},
        {"add", XK_KP_Add},          {"subtract", XK_KP_Subtract}, {"multiply", XK_KP_Multiply},
        {"divide", XK_KP_Divide},    {"decimal", XK_KP_Decimal},
    };
    static const char* const fkeys[] = {"f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",
                                        "f9",  "f10", "f11", "f12", "f13", "f14", "f15", "f16",
                                        "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24"};
    for (int i = 0; i < 24; ++i) t[fkeys[i]] = XK_F1 + i;
    static const char* const num[] = {"num0", "num1", "num2", "num3", "num4",
                                      "num5", "num6", "num7", "num8", "num9"};
    for (int i = 0; i < 10; ++i) t[num[i]] = XK_KP_0 + i;
    return t;
  }();
  return table;
}

KeySym keysym_for_char(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

class InputInjectorX11 final : public InputInjector {
 public:
  InputInjectorX11(const Options& o, std::unique_ptr<x11::Connection> c)
      : InputInjector(o), c_(std::move(c)) {
    XDisplayKeycodes(dpy(), &min_kc_, &max_kc_);
    load_mapping();
    for (int kc = min_kc_; kc <= max_kc_; ++kc) {
      bool empty = true;
      for (int l = 0; l < per_; ++l)
        if (sym_at(kc, l) != NoSymbol) empty = false;
      if (empty) spare_.push_back(kc);
    }
    shift_kc_ = XKeysymToKeycode(dpy(), XK_Shift_L);
  }

  ~InputInjectorX11() override {
    // Give borrowed keycodes back their empty mapping.
    bool changed = false;
    for (KeyCode kc : borrowed_) {
      std::vector<KeySym> none(per_, NoSymbol);
      XChangeKeyboardMapping(dpy(), kc, per_, none.data(), 1);
      changed = true;
    }
    if (changed) XSync(dpy(), False);
  }

  std::optional<Point> cursor_position() override { return x11::query_pointer(dpy(), c_->root()); }
  bool set_cursor_position(Point p) override { return x11::warp_pointer(dpy(), c_->root(), p); }

  bool knows_key(std::string_view name) override {
    if (named_keys().count(name)) return true;
    auto cps = decode_utf8(name);
    return cps && cps->size() == 1 && is_printable((*cps)[0]);
  }

 protected:
  bool raw_button(MouseButton b, bool down) override {
    unsigned n = b == MouseButton::left ? 1 : b == MouseButton::middle ? 2 : 3;
    return XTestFakeButtonEvent(dpy(), n, down ? True : False, CurrentTime);
  }

  bool raw_wheel_step(bool up) override {
    unsigned n = up ? 4 : 5;
    return XTestFakeButtonEvent(dpy(), n, True, CurrentTime) &&
           XTestFakeButtonEvent(dpy(), n, False, CurrentTime);
  }

  bool raw_key(std::string_view name, bool down) override {
    KeySym ks;
    auto it = named_keys().find(name);
    if (it != named_keys().end()) {
      ks = it->second;
    } else {
      auto cps = decode_utf8(name);
      if (!cps || cps->size() != 1) return false;
      ks = keysym_for_char((*cps)[0]);
    }
    return key_event(ks, down);
  }

  bool raw_type_char(char32_t c) override {
    KeySym ks = keysym_for_char(c);
    return key_event(ks, true) && key_event(ks, false);
  }

  void flush() override { XSync(dpy(), False); }

 private:
  Display* dpy() const { return c_->dpy(); }

  void load_mapping() {
    int count = max_kc_ - min_kc_ + 1;
    KeySym* syms = XGetKeyboardMapping(dpy(), min_kc_, count, &per_);
    mapping_.assign(syms, syms + static_cast<size_t>(count) * per_);
    XFree(syms);
  }

  KeySym sym_at(int kc, int level) const {
    return mapping_[static_cast<size_t>(kc - min_kc_) * per_ + level];
  }

  struct KeyRef {
    KeyCode code = 0;
    bool shift = false;
  };

  // The key producing `ks` on the first group without AltGr; if none, a spare keycode that is
  // mapped to it for the rest of this injector's life (so a client that reads the mapping late
  // still sees the right symbol).
  std::optional<KeyRef> find_key(KeySym ks) {
    for (int kc = min_kc_; kc <= max_kc_; ++kc) {
      for (int level = 0; level < std::min(per_, 2); ++level) {
        if (sym_at(kc, level) == ks) return KeyRef{static_cast<KeyCode>(kc), level == 1};
      }
    }
    if (ks >= 'A' && ks <= 'Z') {
      // Letters are often listed only in lower case at level 0.
      for (int kc = min_kc_; kc <= max_kc_; ++kc)
        if (sym_at(kc, 0) == ks + 32) return KeyRef{static_cast<KeyCode>(kc), true};
    }
    if (spare_.empty()) return std::nullopt;
    KeyCode kc = spare_[next_spare_];
    next_spare_ = (next_spare_ + 1) % spare_.size();
    std::vector<KeySym> syms(per_, NoSymbol);
    syms[0] = ks;
    if (per_ > 1) syms[1] = ks;
    XChangeKeyboardMapping(dpy(), kc, per_, syms.data(), 1);
    XSync(dpy(), False);
    for (int l = 0; l < per_; ++l)
      mapping_[static_cast<size_t>(kc - min_kc_) * per_ + l] = syms[l];
    bool known = false;
    for (KeyCode b : borrowed_) known = known || b == kc;
    if (!known) borrowed_.push_back(kc);
    return KeyRef{kc, false};
  }

  bool key_event(KeySym ks, bool down) {
    auto key = find_key(ks);
    if (!key) return false;
    bool ok = true;
    if (key->shift && down && shift_kc_) ok = XTestFakeKeyEvent(dpy(), shift_kc_, True, 0);
    ok = XTestFakeKeyEvent(dpy(), key->code, down ? True : False, CurrentTime) && ok;
    if (key->shift && !down && shift_kc_) ok = XTestFakeKeyEvent(dpy(), shift_kc_, False, 0) && ok;
    return ok;
  }

  std::unique_ptr<x11::Connection> c_;
  int min_kc_ = 8, max_kc_ = 255, per_ = 1;
  std::vector<KeySym> mapping_;
  std::vector<KeyCode> spare_;
  std::vector<KeyCode> borrowed_;
  size_t next_spare_ = 0;
  KeyCode shift_kc_ = 0;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::create(const Options& options, std::string* error) {
  auto c = std::make_unique<x11::Connection>(options.display_name);
  if (!c->ok()) {
    if (error) *error = c->error();
    return nullptr;
  }
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(c->dpy(), &ev, &er, &major, &minor)) {
    if (error) *error = "the X server has no XTEST extension";
    return nullptr;
  }
  return std::make_unique<InputInjectorX11>(options, std::move(c));
}

}  // namespace tolvane::platform
