/*
 * Locates the artwork folder and prepares images from it: reads the logo, crops it to its visible
 * pixels, shrinks images into a square box and builds the rotated frames the loader cycles
 * through. load_logo_mark feeds rotation_frames, which relies on fit_into both before and after
 * each turn.
 */
#include "artwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTransform>

namespace tolvane::client::ui {

QString default_assets_dir() {
  // Resolved against the executable's folder, not the working directory, so launching from
  // elsewhere still finds the files.
  return QDir(QCoreApplication::applicationDirPath()).filePath("assets");
}

QImage crop_to_content(const QImage& source) {
  // A missing or unreadable file gives a null image here, so load_logo_mark returns null in turn.
  if (source.isNull()) return {};
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  // Bounds start inverted; a 10×10 image whose only opaque pixel is (3,4) ends with left = right =
  // 3 and top = bottom = 4, giving a 1×1 copy.
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(row[x]) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // right still -1 means no pixel had any alpha, so a fully transparent image also yields a null
  // image.
  if (right < 0) return {};
  return image.copy(left, top, right - left + 1, bottom - top + 1);
}

QImage fit_into(const QImage& image, int box) {
  if (image.isNull()) return {};
  // Only shrinks: a 50×40 image in a 92 box comes back unchanged, while 200×100 becomes 92×46.
  if (image.width() <= box && image.height() <= box) return image;
  return image.scaled(box, box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QImage load_logo_mark(const QString& assets_dir) {
  QImage image(QDir(assets_dir).filePath("tolvane-logo-compact.png"));
  return crop_to_content(image);
}

QIcon load_window_icon(const QString& assets_dir) {
  const QString path = QDir(assets_dir).filePath("tolvane.ico");
  if (!QFileInfo::exists(path)) return {};
  QIcon icon(path);
  // A file that exists but holds no readable sizes still gives a null icon, which the callers test
  // for.
  return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

std::vector<QImage> rotation_frames(const QImage& mark, int box, int count) {
  std::vector<QImage> frames;
  if (mark.isNull() || count <= 0) return frames;
  // With count 20, frame i is turned by 18·i degrees; frame 5 is a quarter turn.
  const QImage base = fit_into(mark, box).convertToFormat(QImage::Format_ARGB32_Premultiplied);
  frames.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Screen y grows downwards, so a negative angle turns the image counter-clockwise.
    QTransform turn;
    turn.rotate(-360.0 * i / count);
    // The turned image's canvas grows to hold the corners (a 92×92 base at 45° is about 130 wide),
    // so fit_into shrinks it back into the box; frame 0 skips the transform.
    const QImage turned = i == 0 ? base : base.transformed(turn, Qt::SmoothTransformation);
    frames.push_back(fit_into(turned, box));
  }
  return frames;
}

}  // namespace tolvane::client::ui
