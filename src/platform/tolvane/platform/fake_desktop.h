// In-memory desktop for tests that need no display: one FakeScreen shared by a FakeDesktop, a
// FakeScreenCapturer and a FakeInputInjector. Everything here is thread-safe (one mutex), so a
// test may change the screen while a capture thread grabs it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tolvane/platform/desktop.h"
#include "tolvane/platform/geometry.h"

namespace tolvane::platform {

class FakeScreen {
 public:
  // `monitors`: the single monitors; the virtual screen is their bounding box.
  explicit FakeScreen(std::vector<Rect> monitors) { set_monitors(std::move(monitors)); }

  void set_monitors(std::vector<Rect> monitors) {
    std::lock_guard l(m_);
    singles_ = std::move(monitors);
    Rect b = singles_.empty() ? Rect{} : singles_[0];
    for (const Rect& r : singles_) {
      int right = std::max(b.left + b.width, r.left + r.width);
      int bottom = std::max(b.top + b.height, r.top + r.height);
      b.left = std::min(b.left, r.left);
      b.top = std::min(b.top, r.top);
      b.width = right - b.left;
      b.height = bottom - b.top;
    }
    bounds_ = b;
    pixels_.assign(static_cast<size_t>(b.width) * b.height * 4, 0);
  }

  Rect bounds() const {
    std::lock_guard l(m_);
    return bounds_;
  }
  std::vector<Rect> catalog() const {
    std::lock_guard l(m_);
    std::vector<Rect> out{bounds_};
    out.insert(out.end(), singles_.begin(), singles_.end());
    return out;
  }

  // Fills a desktop rectangle with one colour.
  void fill(const Rect& r, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::lock_guard l(m_);
    for (int y = std::max(r.top, bounds_.top); y < std::min(r.top + r.height, bounds_.top + bounds_.height); ++y)
      for (int x = std::max(r.left, bounds_.left); x < std::min(r.left + r.width, bounds_.left + bounds_.width); ++x) {
        std::uint8_t* p = at(x, y);
        p[0] = blue;
        p[1] = green;
        p[2] = red;
        p[3] = 0;
      }
  }

  // Copies desktop pixels of `r` (inside bounds) into a BGRX buffer with stride width * 4.
  void copy(const Rect& r, std::vector<std::uint8_t>& out) const {
    std::lock_guard l(m_);
    ++copies;
    out.resize(static_cast<size_t>(r.width) * r.height * 4);
    for (int y = 0; y < r.height; ++y)
      std::memcpy(out.data() + static_cast<size_t>(y) * r.width * 4,
                  const_cast<FakeScreen*>(this)->at(r.left, r.top + y),
                  static_cast<size_t>(r.width) * 4);
  }

  // Grabs so far (every FakeScreenCapturer::grab copies once).
  mutable std::atomic<int> copies{0};

  Point cursor() const {
    std::lock_guard l(m_);
    return cursor_;
  }
  void set_cursor(Point p) {
    std::lock_guard l(m_);
    cursor_ = p;
  }

 private:
  std::uint8_t* at(int x, int y) {
    return pixels_.data() +
           (static_cast<size_t>(y - bounds_.top) * bounds_.width + (x - bounds_.left)) * 4;
  }

  mutable std::mutex m_;
  std::vector<Rect> singles_;
  Rect bounds_;
  std::vector<std::uint8_t> pixels_;
  Point cursor_{};
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}
  std::optional<Rect> virtual_screen() override { return s_->bounds(); }
  std::optional<std::vector<Rect>> monitors() override { return s_->catalog(); }
  std::optional<Point> cursor_position() override { return s_->cursor(); }
  bool set_cursor_position(Point p) override {
    s_->set_cursor(p);
    return true;
  }

 private:
  std::shared_ptr<FakeScreen> s_;
};

}  // namespace tolvane::platform
