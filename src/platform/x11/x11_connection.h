// Shared plumbing of the X11 backends: one Display per object, non-fatal error handling.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tolvane/platform/geometry.h"

namespace tolvane::platform::x11 {

class Connection {
 public:
  // Opens the display; check ok() / error().
  explicit Connection(const char* display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  const std::string& error() const { return error_; }
  Display* dpy() const { return dpy_; }
  Window root() const { return root_; }
  // True once the connection to the server is gone.
  bool lost() const { return lost_; }

 private:
  Display* dpy_ = nullptr;
  Window root_ = 0;
  std::string error_;
  bool lost_ = false;
};

// Collects X protocol errors raised on this thread while it lives, instead of Xlib's default
// handler, which would end the process. Call XSync before reading error_code().
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  int error_code() const { return code_; }

 private:
  friend int handle_error(Display*, XErrorEvent*);
  int code_ = 0;
  ErrorTrap* previous_;
};

// Entry 0: bounding rectangle of the monitors, then each monitor in XRandR order. Without
// XRandR monitors, the root window is the one monitor.
std::optional<std::vector<Rect>> list_monitors(Display* dpy, Window root);
Rect root_rect(Display* dpy, Window root);
std::optional<Point> query_pointer(Display* dpy, Window root);
bool warp_pointer(Display* dpy, Window root, Point p);

}  // namespace tolvane::platform::x11
