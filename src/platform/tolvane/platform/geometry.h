// Plain value types shared by the platform layer and the code that uses it.
#pragma once

#include <cstdint>

namespace tolvane::platform {

// A rectangle in the host's desktop coordinate space (pixels; left/top may be negative).
struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  int right() const { return left + width - 1; }    // last column
  int bottom() const { return top + height - 1; }   // last row
  bool contains(int x, int y) const {
    return x >= left && y >= top && x < left + width && y < top + height;
  }
  bool operator==(const Rect&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A picture in 32-bit BGRX (byte order B, G, R, unused), rows `stride` bytes apart.
// The memory belongs to whoever produced it; see the producer's contract for how long it lives.
struct Image {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
};

}  // namespace tolvane::platform
