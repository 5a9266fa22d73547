#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <vector>

#include "tolvane/platform/screen_capturer.h"
#include "x11/x11_connection.h"

namespace tolvane::platform {
namespace {

// One shared-memory image of a fixed size.
class ShmBuffer {
 public:
  ~ShmBuffer() { release(); }

  bool create(Display* dpy, int width, int height) {
    release();
    dpy_ = dpy;
    int screen = DefaultScreen(dpy);
    image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                             nullptr, &info_, width, height);
    if (!image_) return false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height,
                         IPC_CREAT | 0600);
    if (info_.shmid < 0) return fail();
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      return fail();
    }
    info_.readOnly = False;
    x11::ErrorTrap trap;
    Bool attached = XShmAttach(dpy, &info_);
    XSync(dpy, False);
    // Marked for removal now so that the segment cannot outlive the process.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (!attached || trap.error_code() != 0) return fail();
    attached_ = true;
    return true;
  }

  bool grab(Window root, int x, int y) {
    x11::ErrorTrap trap;
    Bool ok = XShmGetImage(dpy_, root, image_, x, y, AllPlanes);
    if (!ok) return false;
    return true;
  }

  XImage* image() const { return image_; }
  int width() const { return image_ ? image_->width : 0; }
  int height() const { return image_ ? image_->height : 0; }

 private:
  bool fail() {
    release();
    return false;
  }
  void release() {
    if (attached_) {
      x11::ErrorTrap trap;
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
      attached_ = false;
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    info_.shmaddr = nullptr;
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  Display* dpy_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
         img->blue_mask == 0xFF && img->byte_order == LSBFirst;
}

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Any TrueColor layout into BGRX; only servers with unusual depths take this path.
void convert_to_bgrx(XImage* img, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<size_t>(img->width) * img->height * 4);
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask),
            bs = shift_of(img->blue_mask);
  const unsigned long rm = img->red_mask >> rs, gm = img->green_mask >> gs,
                      bm = img->blue_mask >> bs;
  auto scale = [](unsigned long v, unsigned long m) {
    return static_cast<std::uint8_t>(m ? (v * 255 + m / 2) / m : 0);
  };
  for (int y = 0; y < img->height; ++y) {
    std::uint8_t* dst = out.data() + static_cast<size_t>(y) * img->width * 4;
    for (int x = 0; x < img->width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      dst[0] = scale((p >> bs) & bm, bm);
      dst[1] = scale((p >> gs) & gm, gm);
      dst[2] = scale((p >> rs) & rm, rm);
      dst[3] = 0;
      dst += 4;
    }
  }
}

class ScreenCapturerX11 final : public ScreenCapturer {
 public:
  ScreenCapturerX11(std::unique_ptr<x11::Connection> c, bool use_shm)
      : c_(std::move(c)), use_shm_(use_shm) {
    int error_base = 0;
    if (XDamageQueryExtension(c_->dpy(), &damage_event_, &error_base)) {
      x11::ErrorTrap trap;
      damage_ = XDamageCreate(c_->dpy(), c_->root(), XDamageReportNonEmpty);
      XSync(c_->dpy(), False);
      if (trap.error_code() != 0) damage_ = 0;
    }
  }

  bool may_have_changed(const Rect& area) override {
    if (!damage_ || !(area == last_area_) || c_->lost()) return true;
    // Only damage notifications arrive on this connection. One still in flight is seen next
    // round, and the region keeps collecting until the next grab subtracts it, so no change is
    // ever lost, only seen up to one round late.
    while (XPending(c_->dpy())) {
      XEvent e;
      XNextEvent(c_->dpy(), &e);
      if (e.type == damage_event_ + XDamageNotify) dirty_ = true;
    }
    return dirty_;
  }

  std::optional<std::vector<Rect>> monitors() override {
    return x11::list_monitors(c_->dpy(), c_->root());
  }
  std::optional<Point> cursor_position() override {
    return x11::query_pointer(c_->dpy(), c_->root());
  }
  std::string method() const override { return use_shm_ ? "xshm" : "xgetimage"; }

  const Image* grab(const Rect& area, std::string& error) override {
    if (c_->lost()) {
      error = "lost the connection to the display";
      return nullptr;
    }
    if (area.width <= 0 || area.height <= 0) {
      error = "empty capture area";
      return nullptr;
    }
    Rect root = x11::root_rect(c_->dpy(), c_->root());
    if (area.left < root.left || area.top < root.top ||
        area.left + area.width > root.left + root.width ||
        area.top + area.height > root.top + root.height) {
      error = "capture area " + describe(area) + " lies outside the screen " + describe(root);
      return nullptr;
    }
    if (damage_) {
      // Cleared before grabbing: whatever changes from here on is reported again.
      XDamageSubtract(c_->dpy(), damage_, None, None);
      dirty_ = false;
    }
    last_area_ = area;
    current_ ^= 1;
    Slot& slot = slots_[current_];
    XImage* img = nullptr;
    if (use_shm_) {
      if (slot.shm.width() != area.width || slot.shm.height() != area.height) {
        if (!slot.shm.create(c_->dpy(), area.width, area.height)) use_shm_ = false;
      }
      if (use_shm_ && !slot.shm.grab(c_->root(), area.left, area.top)) {
        if (c_->lost()) {
          error = "lost the connection to the display";
          return nullptr;
        }
        use_shm_ = false;
      }
      if (use_shm_) img = slot.shm.image();
    }
    if (!use_shm_) {
      // Shared memory refused (remote display, no MIT-SHM, separate IPC namespace).
      x11::ErrorTrap trap;
      if (slot.plain) XDestroyImage(slot.plain);
      slot.plain = XGetImage(c_->dpy(), c_->root(), area.left, area.top, area.width,
                             area.height, AllPlanes, ZPixmap);
      if (!slot.plain) {
        last_area_ = Rect{};
        XSync(c_->dpy(), False);
        error = c_->lost() ? "lost the connection to the display"
                           : "XGetImage failed (X error " + std::to_string(trap.error_code()) + ")";
        return nullptr;
      }
      img = slot.plain;
    }
    if (is_bgrx(img)) {
      slot.image = Image{reinterpret_cast<std::uint8_t*>(img->data), img->width, img->height,
                         img->bytes_per_line};
    } else {
      convert_to_bgrx(img, slot.converted);
      slot.image = Image{slot.converted.data(), img->width, img->height, img->width * 4};
    }
    return &slot.image;
  }

  ~ScreenCapturerX11() override {
    for (Slot& s : slots_)
      if (s.plain) XDestroyImage(s.plain);
    if (damage_) XDamageDestroy(c_->dpy(), damage_);
  }

 private:
  static std::string describe(const Rect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
           std::to_string(r.left) + "+" + std::to_string(r.top);
  }

  struct Slot {
    ShmBuffer shm;
    XImage* plain = nullptr;
    std::vector<std::uint8_t> converted;
    Image image;
  };

  std::unique_ptr<x11::Connection> c_;
  bool use_shm_;
  Slot slots_[2];
  int current_ = 1;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool dirty_ = true;
  Rect last_area_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> ScreenCapturer::create(const Options& options,
                                                       std::string* error) {
  auto c = std::make_unique<x11::Connection>(options.display_name);
  if (!c->ok()) {
    if (error) *error = c->error();
    return nullptr;
  }
  bool shm = options.allow_shm && XShmQueryExtension(c->dpy());
  return std::make_unique<ScreenCapturerX11>(std::move(c), shm);
}

}  // namespace tolvane::platform
