#include "tolvane/capture/frame_pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tolvane/capture/jpeg_decode_for_tests.h"

namespace tolvane::capture {
namespace {

struct Canvas {
  std::vector<std::uint8_t> px;
  Image img;
  Canvas(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) : px(std::size_t(w) * h * 4) {
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = b;
      px[i + 1] = g;
      px[i + 2] = r;
    }
    img = Image{px.data(), w, h, w * 4};
  }
  std::array<int, 3> rgb(int x, int y) const {
    const std::uint8_t* p = img.row(y) + x * 4;
    return {p[2], p[1], p[0]};
  }
};

bool near(const std::uint8_t* rgb, int r, int g, int b, int tol) {
  return std::abs(rgb[0] - r) <= tol && std::abs(rgb[1] - g) <= tol && std::abs(rgb[2] - b) <= tol;
}

TEST(FramePipeline, PointerShapeAndClipping) {
  Canvas c(100, 100, 0, 128, 0);
  draw_pointer(c.img, {40, 30});
  using A = std::array<int, 3>;
  EXPECT_EQ(c.rgb(40 + 4, 30 + 14), (A{250, 250, 255})) << "inside the arrow";
  EXPECT_EQ(c.rgb(40 + 13, 30 + 27), (A{250, 250, 255})) << "inside the tail";
  EXPECT_EQ(c.rgb(40 + 1, 30 + 1), (A{120, 237, 255})) << "hot-spot circle";
  EXPECT_EQ(c.rgb(40 + 3, 30 + 1), (A{8, 10, 18})) << "circle rim";
  EXPECT_EQ(c.rgb(40 + 5, 30 + 1), (A{0, 128, 0})) << "beside the rim, above the arrow";
  EXPECT_EQ(c.rgb(40 + 0, 30 + 12), (A{8, 10, 18})) << "left edge outline";
  EXPECT_EQ(c.rgb(40 + 20, 30 + 5), (A{0, 128, 0})) << "right of the arrow";
  EXPECT_EQ(c.rgb(40 + 2, 30 + 28), (A{0, 128, 0})) << "below-left of the tail";

  // At the bottom-right corner only the part inside the image is drawn, without overrun.
  Canvas edge(50, 50, 0, 0, 0);
  platform::Rect touched = draw_pointer(edge.img, {45, 45});
  EXPECT_EQ(touched, (platform::Rect{42, 42, 8, 8}));
  EXPECT_EQ(edge.rgb(46, 46), (A{120, 237, 255}));
  // Entirely outside: nothing.
  EXPECT_EQ(draw_pointer(edge.img, {-40, -40}), platform::Rect{});
}

TEST(FramePipeline, ScaledSizes) {
  struct Case {
    int w, h, ew, eh;
  } cases[] = {{1920, 1080, 1920, 1080}, {3840, 1080, 1920, 540}, {1080, 1920, 1080, 1920},
               {2561, 1441, 1920, 1080}, {100000, 10, 1920, 1},  {1921, 1, 1920, 1}};
  for (const auto& c : cases) {
    int w, h;
    scaled_size(c.w, c.h, 1920, w, h);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
  }
}

TEST(FramePipeline, EncodesDecodableFramesAndLeavesTheGrabAsItWas) {
  for (auto [w, h] : {std::pair{1080, 700}, std::pair{3840, 1080}, std::pair{2000, 37}}) {
    Canvas c(w, h, 30, 60, 90);
    std::vector<std::uint8_t> before = c.px;
    FrameEncoder enc(1920, 55);
    std::string error;
    Point hot{w / 2, h / 4};
    ASSERT_TRUE(enc.encode(c.img, hot, error)) << error;
    EXPECT_EQ(c.px, before) << "pointer pixels restored";
    testing::Rgb out;
    ASSERT_TRUE(testing::decode_jpeg(enc.jpeg().data(), enc.jpeg().size(), out));
    int ew, eh;
    scaled_size(w, h, 1920, ew, eh);
    EXPECT_EQ(out.width, ew);
    EXPECT_EQ(out.height, eh);
    EXPECT_EQ(enc.width(), ew);
    // Background keeps its colour (full-range YCbCr) and the pointer is where it belongs,
    // scaled with the picture.
    EXPECT_TRUE(near(out.at(5, out.height - 1), 30, 60, 90, 6));
    double s = double(ew) / w;
    if (out.height > 30) {
      int px = int((hot.x + 5) * s), py = int((hot.y + 14) * s);
      EXPECT_TRUE(near(out.at(px, py), 250, 250, 255, 24)) << w;
    }
  }
}

TEST(FramePipeline, SameInputSameBytes) {
  Canvas c(640, 480, 200, 10, 10);
  FrameEncoder a(1920, 55), b(1920, 55);
  std::string error;
  ASSERT_TRUE(a.encode(c.img, Point{10, 10}, error));
  ASSERT_TRUE(b.encode(c.img, Point{10, 10}, error));
  EXPECT_EQ(a.jpeg(), b.jpeg());
  EXPECT_EQ(frame_digest(a.jpeg().data(), a.jpeg().size()), frame_digest(b.jpeg().data(), b.jpeg().size()));
  ASSERT_TRUE(b.encode(c.img, Point{11, 10}, error));
  EXPECT_NE(frame_digest(a.jpeg().data(), a.jpeg().size()), frame_digest(b.jpeg().data(), b.jpeg().size()));
}

}  // namespace
}  // namespace tolvane::capture
