// The overlay that covers the main window during connection steps: a turning logo, a text and
// a progress bar on a centred card.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tolvane::client::ui {

class LoaderOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFrameCount = 20;
  static constexpr int kFrameIntervalMs = 85;
  static constexpr int kLogoBox = 92;
  // A step that nothing ends (a request whose viewer never answers) would keep the window
  // covered for good; after this long on one text the card offers a way back to the window.
  static constexpr int kDismissAfterMs = 15000;

  // Covers `host` whole and follows its size. `mark` is the cropped logo; a null mark gives a
  // loader without animation.
  LoaderOverlay(QWidget* host, const QImage& mark);

  // Sets the text and the bar (clamped to 0..100), lays the overlay over the host, raises it
  // and starts the animation if it is not already running. Paints at once, so that the text is
  // seen even if the caller then blocks the window loop for a while.
  void show_loader(const QString& text, int percent);
  // Stops the animation and takes the overlay away.
  void hide_loader();
  // Shows the next frame, cyclically. Driven by the timer while the loader is active.
  void animate_loader();

  bool active() const { return active_; }
  int frame_index() const { return frame_; }
  int frame_count() const { return static_cast<int>(frames_.size()); }
  int percent() const;
  QString text() const;
  // The frame now shown (null without a logo).
  QImage current_frame() const;
  // The "Hide" control, shown once a step has lasted `dismiss_after_ms`.
  QPushButton* dismiss_button() const { return dismiss_; }
  void set_dismiss_after_ms(int ms) { dismiss_timer_.setInterval(ms); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // The overlay takes every click and wheel turn so that nothing beneath reacts.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QWidget* host_;
  std::vector<QImage> frames_;
  QLabel* logo_ = nullptr;
  QLabel* text_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* dismiss_ = nullptr;
  QTimer timer_;
  QTimer dismiss_timer_;
  int frame_ = 0;
  bool active_ = false;
};

}  // namespace tolvane::client::ui
