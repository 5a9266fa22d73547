/*
 * Implements TestWindow over its own Xlib connection. The constructor opens the display, creates
 * an override-redirect window, maps it and waits for MapNotify before taking input focus, so later
 * drawing and injected input reach a visible window. paint and make_pixmap fill a client-side
 * XImage through the caller's rgb(x, y) and upload it. copy_from then copies pixmap regions inside
 * the server. collect drains queued events into presses, typed and buttons. paint, make_pixmap,
 * copy_from and collect use dpy_ without a null check, so callers check ok() first.
 */
#include "test_window.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

namespace tolvane::testing {

namespace {

// Picks 1 to 4 bytes by range. For example, 0x20AC (at least 0x800, below 0x10000) becomes the
// three bytes 0xE2 0x82 0xAC.
std::string utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

bool is_modifier(KeySym ks) { return IsModifierKey(ks); }

}  // namespace

TestWindow::TestWindow(const std::string& display, int x, int y, int width, int height)
    : width_(width), height_(height) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  XSetWindowAttributes a{};
  // With override_redirect set, no window manager moves or decorates the window, so it covers
  // exactly x, y, width, height.
  a.override_redirect = True;
  a.background_pixel = 0;
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                 StructureNotifyMask | ExposureMask;
  win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, width, height, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                       &a);
  XMapRaised(dpy_, win_);
  // Blocks until the server reports the map, because input focus can only be given to a viewable
  // window.
  for (;;) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == MapNotify && e.xmap.window == win_) break;
  }
  XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
  // The round trip makes the map and focus take effect before the constructor returns.
  XSync(dpy_, False);
}

TestWindow::~TestWindow() {
  if (dpy_) XCloseDisplay(dpy_);
}

void TestWindow::paint(const std::function<std::uint32_t(int, int)>& rgb) {
  int screen = DefaultScreen(dpy_);
  // Allocates 4 bytes per pixel to match the 32-bit pad given to XCreateImage. XDestroyImage frees
  // this buffer along with the image.
  char* data = static_cast<char*>(std::malloc(static_cast<size_t>(width_) * height_ * 4));
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen),
                             ZPixmap, 0, data, width_, height_, 32, 0);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) XPutPixel(img, x, y, rgb(x, y));
  GC gc = XCreateGC(dpy_, win_, 0, nullptr);
  XPutImage(dpy_, win_, gc, img, 0, 0, 0, 0, width_, height_);
  XFreeGC(dpy_, gc);
  XDestroyImage(img);
  XSync(dpy_, False);
}

unsigned long TestWindow::make_pixmap(int width, int height,
                                      const std::function<std::uint32_t(int, int)>& rgb) {
  int screen = DefaultScreen(dpy_);
  Pixmap pix = XCreatePixmap(dpy_, win_, width, height, DefaultDepth(dpy_, screen));
  char* data = static_cast<char*>(std::malloc(static_cast<size_t>(width) * height * 4));
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen),
                             ZPixmap, 0, data, width, height, 32, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) XPutPixel(img, x, y, rgb(x, y));
  GC gc = XCreateGC(dpy_, pix, 0, nullptr);
  XPutImage(dpy_, pix, gc, img, 0, 0, 0, 0, width, height);
  XFreeGC(dpy_, gc);
  XDestroyImage(img);
  XSync(dpy_, False);
  return pix;
}

void TestWindow::copy_from(unsigned long pixmap, int src_x, int src_y, int width, int height,
                           int dst_x, int dst_y) {
  XGCValues v{};
  // Turning off graphics exposures stops the copy from queueing GraphicsExpose or NoExpose events.
  v.graphics_exposures = False;
  GC gc = XCreateGC(dpy_, win_, GCGraphicsExposures, &v);
  XCopyArea(dpy_, pixmap, win_, gc, src_x, src_y, width, height, dst_x, dst_y);
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

void TestWindow::collect() {
  XSync(dpy_, False);
  while (XPending(dpy_)) {
    XEvent e;
    XNextEvent(dpy_, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      // Index 0 is the unshifted symbol, so a shifted a is recorded as "shift+a", not "shift+A".
      KeySym base = XLookupKeysym(&e.xkey, 0);
      if (is_modifier(base)) continue;
      std::string name;
      if (e.xkey.state & ControlMask) name += "ctrl+";
      if (e.xkey.state & Mod1Mask) name += "alt+";
      if (e.xkey.state & ShiftMask) name += "shift+";
      const char* s = XKeysymToString(base);
      name += s ? s : "?";
      presses.push_back(name);
      KeySym ks = base;
      if (e.xkey.state & ShiftMask) {
        KeySym shifted = XLookupKeysym(&e.xkey, 1);
        if (shifted != NoSymbol) ks = shifted;
      }
      // Latin-1 keysyms equal their code points, and keysyms 0x01000000 + U stand for Unicode U.
      // The euro sign needs its own mapping. Other keys, such as Return, add no text.
      if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) typed += utf8(ks);
      else if ((ks & 0xFF000000) == 0x01000000) typed += utf8(ks & 0x00FFFFFF);
      else if (ks == XK_EuroSign) typed += utf8(0x20AC);
    } else if (e.type == ButtonPress || e.type == ButtonRelease) {
      // A single click of button 1 yields "down 1" followed by "up 1".
      buttons.push_back(std::string(e.type == ButtonPress ? "down " : "up ") +
                        std::to_string(e.xbutton.button));
    }
  }
}

}  // namespace tolvane::testing
