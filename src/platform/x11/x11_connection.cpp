#include "x11/x11_connection.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace tolvane::platform::x11 {

namespace {
thread_local ErrorTrap* t_trap = nullptr;
}

int handle_error(Display*, XErrorEvent* e) {
  // Errors outside a trap are dropped: a stray BadWindow must never end the host process.
  if (t_trap && t_trap->code_ == 0) t_trap->code_ = e->error_code;
  return 0;
}

namespace {

// Connections opened by this layer. A lost server must not end the process through them (Xlib's
// default I/O error handler exits); other connections (the toolkit's) keep their handler.
std::mutex g_ours_mutex;
std::set<Display*> g_ours;
XIOErrorHandler g_previous_io_handler = nullptr;

int handle_io_error(Display* dpy) {
  {
    std::lock_guard l(g_ours_mutex);
    if (g_ours.count(dpy)) return 0;
  }
  return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(handle_error);
    g_previous_io_handler = XSetIOErrorHandler(handle_io_error);
  });
}

}  // namespace

ErrorTrap::ErrorTrap() : previous_(t_trap) {
  install_error_handler();
  t_trap = this;
}
ErrorTrap::~ErrorTrap() { t_trap = previous_; }

Connection::Connection(const char* display_name) {
  install_error_handler();
  dpy_ = XOpenDisplay(display_name);
  if (!dpy_) {
    const char* name = display_name ? display_name : XDisplayName(nullptr);
    error_ = std::string("cannot open display \"") + (name ? name : "") + "\"";
    return;
  }
  root_ = DefaultRootWindow(dpy_);
  // Xlib's default reaction to a lost server is exit(): the whole client would vanish with it.
  // Returning from this handler instead leaves the connection marked broken, every later call
  // fails, and the owner reports the failure like any other.
  XSetIOErrorExitHandler(
      dpy_, [](Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }, this);
  std::lock_guard l(g_ours_mutex);
  g_ours.insert(dpy_);
}

Connection::~Connection() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  std::lock_guard l(g_ours_mutex);
  g_ours.erase(dpy_);
}

Rect root_rect(Display* dpy, Window root) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy, root, &a))
    return Rect{0, 0, a.width, a.height};
  int s = DefaultScreen(dpy);
  return Rect{0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)};
}

std::optional<std::vector<Rect>> list_monitors(Display* dpy, Window root) {
  std::vector<Rect> singles;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    ErrorTrap trap;
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &n);
    if (info) {
      for (int i = 0; i < n; ++i)
        if (info[i].width > 0 && info[i].height > 0)
          singles.push_back(Rect{info[i].x, info[i].y, info[i].width, info[i].height});
      XRRFreeMonitors(info);
    }
  }
  if (singles.empty()) singles.push_back(root_rect(dpy, root));
  int l = singles[0].left, t = singles[0].top;
  int r = l + singles[0].width, b = t + singles[0].height;
  for (const Rect& m : singles) {
    l = std::min(l, m.left);
    t = std::min(t, m.top);
    r = std::max(r, m.left + m.width);
    b = std::max(b, m.top + m.height);
  }
  std::vector<Rect> out;
  out.reserve(singles.size() + 1);
  out.push_back(Rect{l, t, r - l, b - t});
  out.insert(out.end(), singles.begin(), singles.end());
  return out;
}

std::optional<Point> query_pointer(Display* dpy, Window root) {
  Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return Point{rx, ry};
}

bool warp_pointer(Display* dpy, Window root, Point p) {
  ErrorTrap trap;
  XWarpPointer(dpy, None, root, 0, 0, 0, 0, p.x, p.y);
  XSync(dpy, False);
  return trap.error_code() == 0;
}

}  // namespace tolvane::platform::x11
