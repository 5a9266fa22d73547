#include "tolvane/platform/desktop.h"
#include "x11/x11_connection.h"

namespace tolvane::platform {
namespace {

class DesktopX11 final : public Desktop {
 public:
  explicit DesktopX11(std::unique_ptr<x11::Connection> c) : c_(std::move(c)) {}

  std::optional<Rect> virtual_screen() override { return x11::root_rect(c_->dpy(), c_->root()); }
  std::optional<std::vector<Rect>> monitors() override {
    return x11::list_monitors(c_->dpy(), c_->root());
  }
  std::optional<Point> cursor_position() override {
    return x11::query_pointer(c_->dpy(), c_->root());
  }
  bool set_cursor_position(Point p) override { return x11::warp_pointer(c_->dpy(), c_->root(), p); }

 private:
  std::unique_ptr<x11::Connection> c_;
};

}  // namespace

std::unique_ptr<Desktop> Desktop::create(std::string* error, const char* display_name) {
  auto c = std::make_unique<x11::Connection>(display_name);
  if (!c->ok()) {
    if (error) *error = c->error();
    return nullptr;
  }
  return std::make_unique<DesktopX11>(std::move(c));
}

}  // namespace tolvane::platform
