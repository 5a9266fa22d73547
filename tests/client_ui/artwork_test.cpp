/*
 * Tests the artwork helpers that crop transparent margins, shrink an image into a square box,
 * build rotation frames, and load the logo mark and window icon from an assets directory. The
 * red_centre helper finds a red marker in each rotation frame, so the turning direction is checked
 * by where the marker sits as a fraction of the frame size.
 */
#include "artwork.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <gtest/gtest.h>

namespace tolvane::client::ui {
namespace {

// The mean position of the clearly red pixels, as a fraction of the image size.
QPointF red_centre(const QImage& image) {
  double sx = 0, sy = 0;
  int n = 0;
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) {
      const QColor c = argb.pixelColor(x, y);
      // The thresholds keep only nearly pure, opaque red, so the white background and paler mixes
      // of red and white are not counted.
      if (c.alpha() > 200 && c.red() > 200 && c.green() < 80 && c.blue() < 80) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  // (-1, -1) is a value outside the 0..1 range that marks a frame with no red pixels.
  if (n == 0) return {-1, -1};
  // Example: the top mark spans x 50..69 in a 120-wide image, so its mean x is 59.5 and the
  // fraction is about 0.496.
  return {sx / n / argb.width(), sy / n / argb.height()};
}

TEST(Artwork, CropKeepsOnlyTheVisiblePart) {
  QImage image(100, 80, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 20; y < 50; ++y)
    for (int x = 10; x < 70; ++x) image.setPixelColor(x, y, QColor(0, 0, 255, 255));
  image.setPixelColor(90, 5, QColor(0, 0, 0, 1));  // faint but not fully transparent
  const QImage cropped = crop_to_content(image);
  // The opaque blue spans x 10..69 and y 20..49. The alpha-1 pixel at (90, 5) widens this to 81 x
  // 45, so any nonzero alpha counts as content.
  EXPECT_EQ(cropped.size(), QSize(81, 45));  // x 10..90, y 5..49

  QImage empty(10, 10, QImage::Format_ARGB32);
  empty.fill(Qt::transparent);
  // A fully transparent image and a null image both give a null result rather than a zero-size
  // image.
  EXPECT_TRUE(crop_to_content(empty).isNull());
  EXPECT_TRUE(crop_to_content(QImage()).isNull());
}

TEST(Artwork, FitShrinksButNeverEnlarges) {
  struct Case {
    QSize in;
    int box;
    QSize out;
  };
  // 1254 square shrinks to 92 x 92, and 200 x 100 keeps its 2:1 shape at 66 x 33. 40 x 30 already
  // fits a 92 box and stays as it is.
  const Case cases[] = {{{1254, 1254}, 92, {92, 92}}, {{200, 100}, 66, {66, 33}}, {{40, 30}, 92, {40, 30}}};
  for (const Case& c : cases) {
    QImage image(c.in, QImage::Format_ARGB32);
    image.fill(Qt::white);
    EXPECT_EQ(fit_into(image, c.box).size(), c.out) << c.in.width();
  }
}

TEST(Artwork, FramesTurnCounterClockwiseAndFitTheBox) {
  // A white square with a red mark at the middle of its top edge.
  QImage mark(120, 120, QImage::Format_ARGB32);
  mark.fill(Qt::white);
  for (int y = 0; y < 20; ++y)
    for (int x = 50; x < 70; ++x) mark.setPixelColor(x, y, Qt::red);
  // 20 frames means 18 degrees a step, so frame 5 is a quarter turn and frame 10 a half turn.
  const auto frames = rotation_frames(mark, 92, 20);
  ASSERT_EQ(frames.size(), 20u);
  for (const QImage& f : frames) {
    EXPECT_LE(f.width(), 92);
    EXPECT_LE(f.height(), 92);
  }
  const QPointF top = red_centre(frames[0]);
  const QPointF quarter = red_centre(frames[5]);  // 90 degrees
  const QPointF half = red_centre(frames[10]);    // 180 degrees
  EXPECT_LT(top.y(), 0.2);
  EXPECT_NEAR(top.x(), 0.5, 0.05);
  // Counter-clockwise: the top goes to the left side, then to the bottom.
  EXPECT_LT(quarter.x(), 0.2);
  EXPECT_NEAR(quarter.y(), 0.5, 0.05);
  EXPECT_GT(half.y(), 0.8);
  // A null source gives an empty list, not frames of null images.
  EXPECT_TRUE(rotation_frames(QImage(), 92, 20).empty());
}

TEST(Artwork, ShippedLogoAndIconLoad) {
  const QString assets = QDir(QCoreApplication::applicationDirPath()).filePath("assets");
  const QImage mark = load_logo_mark(assets);
  ASSERT_FALSE(mark.isNull()) << "assets beside the test executable: " << assets.toStdString();
  EXPECT_LE(mark.width(), 1254);
  EXPECT_FALSE(load_window_icon(assets).isNull());
  // A missing directory gives null images rather than failing.
  EXPECT_TRUE(load_logo_mark(QStringLiteral("/nonexistent")).isNull());
  EXPECT_TRUE(load_window_icon(QStringLiteral("/nonexistent")).isNull());
}

}  // namespace
}  // namespace tolvane::client::ui
