// Turning one grabbed picture into the JPEG a viewer receives: host pointer drawn in, scaled down
// to the width limit with Lanczos resampling, encoded at the stream's quality with optimised
// Huffman tables. Exposed separately from the capture thread for tests and benchmarks.
//
// Thread contract: a FrameEncoder is used by one thread at a time; it keeps its buffers between
// frames so that steady streaming allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/platform/geometry.h"

namespace tolvane::capture {

using platform::Image;
using platform::Point;

// Offsets of the arrow's seven corners from the hot spot.
inline constexpr Point kPointerArrow[7] = {{0, 0},   {0, 25},  {7, 19}, {12, 31},
                                           {17, 29}, {12, 18}, {25, 18}};

// Draws the pointer arrow and hot-spot circle with the hot spot at image pixel `hot`; parts
// beyond the image edge are cut off. Returns the rectangle it may have touched (clipped).
platform::Rect draw_pointer(const Image& img, Point hot);
// The box draw_pointer touches around `hot`, before clipping.
platform::Rect pointer_box(Point hot);

// Output size for a picture: unchanged up to `max_width`, else `max_width` wide and
// max(1, floor(height * max_width / width)) high.
void scaled_size(int width, int height, int max_width, int& out_width, int& out_height);

// 64-bit digest of encoded frames (change detection only, not security).
std::uint64_t frame_digest(const std::uint8_t* data, std::size_t size);

class FrameEncoder {
 public:
  FrameEncoder(int max_width, int quality);
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // Encodes `img`, with the pointer drawn at `hot` (image pixels) when given. The pointer is
  // drawn into `img` and the pixels under it are put back before returning, so `img` is left as
  // grabbed. Returns false and sets `error` on failure.
  bool encode(const Image& img, std::optional<Point> hot, std::string& error);

  // The last encoded JPEG and its pixel size.
  const std::vector<std::uint8_t>& jpeg() const { return jpeg_; }
  int width() const { return out_w_; }
  int height() const { return out_h_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::uint8_t> jpeg_;
  int out_w_ = 0, out_h_ = 0;
};

}  // namespace tolvane::capture
