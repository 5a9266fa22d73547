// The host's desktop as the window system describes it: the virtual screen, the monitors and
// the pointer.
//
// Thread contract: a Desktop holds its own window-system connection and is bound to the thread
// that uses it; make one per thread (creating one is cheap). All methods return nothing (empty
// optional / false) on failure instead of throwing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/platform/geometry.h"

namespace tolvane::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The rectangle of the whole virtual desktop.
  virtual std::optional<Rect> virtual_screen() = 0;

  // The monitors as the capture layer orders them: entry 0 is the bounding rectangle of all
  // monitors, entries 1..n the single monitors. Never empty when it has a value.
  virtual std::optional<std::vector<Rect>> monitors() = 0;

  // Where the host's pointer is, in desktop pixels.
  virtual std::optional<Point> cursor_position() = 0;

  // Puts the pointer at desktop pixel p directly through the window system. This is not an
  // injected action: no pause after it and no fail-safe check. Returns false on failure.
  virtual bool set_cursor_position(Point p) = 0;

  // The X11 implementation on $DISPLAY (or `display_name` when given). Null with `error` set
  // when the window system cannot be reached.
  static std::unique_ptr<Desktop> create(std::string* error = nullptr,
                                         const char* display_name = nullptr);
};

}  // namespace tolvane::platform
