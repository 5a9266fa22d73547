// Grabs rectangles of desktop pixels (without the hardware pointer).
//
// Thread contract: bound to the thread that created it (it owns a window-system connection and
// shared-memory segments). Not copyable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/platform/geometry.h"

namespace tolvane::platform {

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // Same contract as Desktop::monitors(): entry 0 the bounding rectangle, then the monitors.
  virtual std::optional<std::vector<Rect>> monitors() = 0;

  virtual std::optional<Point> cursor_position() = 0;

  // Grabs `area` (which must lie inside the virtual screen) as BGRX. The returned image stays
  // valid until the second grab after this one: the capturer keeps two buffers and alternates,
  // so a caller can compare a grab with the one before it without copying.
  // Returns null and sets `error` on failure.
  virtual const Image* grab(const Rect& area, std::string& error) = 0;

  // False only when the window system guarantees that no pixel of `area` changed since the last
  // grab, which was of this same area; the caller may then keep using that grab instead of
  // grabbing again (a still screen then costs next to nothing). True whenever unsure.
  virtual bool may_have_changed(const Rect& area) { return true; }

  // Which path the grabs take ("xshm", "xgetimage", "fake"), for diagnostics and tests.
  virtual std::string method() const = 0;

  struct Options {
    // XShm first, plain XGetImage when shared memory is refused or switched off here.
    bool allow_shm = true;
    const char* display_name = nullptr;  // null: $DISPLAY
  };
  static std::unique_ptr<ScreenCapturer> create(const Options& options, std::string* error);
};

}  // namespace tolvane::platform
