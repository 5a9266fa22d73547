// A window for X11 tests: paints a known picture over an area of the screen and records the
// input events it receives. Uses its own display connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct _XDisplay;

namespace tolvane::testing {

class TestWindow {
 public:
  TestWindow(const std::string& display, int x, int y, int width, int height);
  ~TestWindow();

  bool ok() const { return win_ != 0; }
  // Fills the window; `rgb(x, y)` returns 0xRRGGBB for window pixel (x, y).
  void paint(const std::function<std::uint32_t(int, int)>& rgb);

  // A server-side picture of the given size, painted once; copy_from() puts parts of it into
  // the window without sending pixels again (cheap repeated screen changes for benchmarks).
  unsigned long make_pixmap(int width, int height, const std::function<std::uint32_t(int, int)>& rgb);
  void copy_from(unsigned long pixmap, int src_x, int src_y, int width, int height, int dst_x,
                 int dst_y);

  // Reads every event delivered so far (after a round trip, so whatever an injector on another
  // connection has finished is included).
  void collect();

  // Key presses as "ctrl+shift+Tab" (modifiers from the event state, then the key's unshifted
  // symbol name); modifier keys themselves are left out.
  std::vector<std::string> presses;
  // Text the key presses produce (shift level applied), UTF-8.
  std::string typed;
  // "down 1", "up 1", "down 4", ...
  std::vector<std::string> buttons;

 private:
  // Xlib types kept out of this header: its macros (Bool, Status) clash with other libraries.
  ::_XDisplay* dpy_ = nullptr;
  unsigned long win_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace tolvane::testing
