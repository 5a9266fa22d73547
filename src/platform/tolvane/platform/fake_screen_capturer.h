// ScreenCapturer over a FakeScreen (see fake_desktop.h), for tests without a display.
#pragma once

#include <atomic>

#include "tolvane/platform/fake_desktop.h"
#include "tolvane/platform/screen_capturer.h"

namespace tolvane::platform {

class FakeScreenCapturer final : public ScreenCapturer {
 public:
  explicit FakeScreenCapturer(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {}

  std::optional<std::vector<Rect>> monitors() override { return s_->catalog(); }
  std::optional<Point> cursor_position() override { return s_->cursor(); }
  std::string method() const override { return "fake"; }

  const Image* grab(const Rect& area, std::string& error) override {
    grabs.fetch_add(1);
    // A failed grab sets error and returns null without copying, though grabs has already counted
    // it.
    if (fail_grabs.load()) {
      error = "fake grab failure";
      return nullptr;
    }
    // Alternates between two buffers, so the image from the previous grab stays intact while this
    // one fills; the first grab turns current_ from 1 to 0.
    current_ ^= 1;
    s_->copy(area, buffers_[current_]);
    // The stride is width * 4 because copy packs rows with no padding.
    images_[current_] = Image{buffers_[current_].data(), area.width, area.height, area.width * 4};
    return &images_[current_];
  }

  std::atomic<int> grabs{0};
  std::atomic<bool> fail_grabs{false};

 private:
  std::shared_ptr<FakeScreen> s_;
  std::vector<std::uint8_t> buffers_[2];
  Image images_[2];
  int current_ = 1;
};

}  // namespace tolvane::platform
