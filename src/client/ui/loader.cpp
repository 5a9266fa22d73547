/*
 * Builds and drives the dark overlay that covers a host widget during connection steps: a card
 * with an optional turning logo, a status text, a progress bar and a hidden "Hide" button.
 * show_loader and hide_loader are the entry points; a frame timer calls animate_loader while
 * active, and a single-shot timer reveals the "Hide" button once a step has kept the same text
 * long enough. An event filter on the host keeps the overlay matching the host's size, and the
 * overlay swallows mouse input so nothing beneath reacts.
 */
#include "loader.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

#include "artwork.h"
#include "palette.h"
#include "widgets.h"

namespace tolvane::client::ui {

namespace {
const QColor kVeil{0x09, 0x12, 0x25};
const QColor kCardBorder{0x5b, 0x7c, 0xa8};
}  // namespace

LoaderOverlay::LoaderOverlay(QWidget* host, const QImage& mark)
    : QWidget(host), host_(host), frames_(rotation_frames(mark, kLogoBox, kFrameCount)) {
  setObjectName("loader");
  // Keeps mouse events that reach the overlay from being passed on to the host and its widgets.
  setAttribute(Qt::WA_NoMousePropagation);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = make_card(colors::card, kCardBorder, 28, 22);
  card->setFixedWidth(280 + 2 * 29);  // the bar's length plus the padding and border
  auto* col = static_cast<QVBoxLayout*>(card->layout());
  col->setSpacing(8);

  // The logo label exists only when rotation produced frames, so logo_ stays null for a null mark;
  // animate_loader relies on this pairing.
  if (!frames_.empty()) {
    logo_ = new QLabel(card);
    logo_->setObjectName("loader_logo");
    logo_->setFixedSize(kLogoBox, kLogoBox);
    logo_->setAlignment(Qt::AlignCenter);
    logo_->setStyleSheet("background: transparent;");
    logo_->setPixmap(QPixmap::fromImage(frames_.front()));
    col->addWidget(logo_, 0, Qt::AlignHCenter);
  }
  text_ = make_label(QString(), face_font(Face::ui, 12, true), colors::text);
  text_->setObjectName("loader_text");
  text_->setAlignment(Qt::AlignCenter);
  col->addWidget(text_);
  auto* note = make_label(QStringLiteral("Secure handshake in progress. Keep Tolvane open."),
                          face_font(Face::ui, 8), colors::muted);
  note->setAlignment(Qt::AlignCenter);
  col->addWidget(note);
  col->addSpacing(6);
  bar_ = new QProgressBar(card);
  bar_->setObjectName("loader_bar");
  bar_->setRange(0, 100);
  bar_->setTextVisible(false);
  bar_->setFixedSize(280, 10);
  bar_->setStyleSheet(
      QStringLiteral("QProgressBar { background: %1; border: 1px solid %2; }"
                     "QProgressBar::chunk { background: %3; }")
          .arg(css(colors::card), css(kCardBorder), css(colors::accent2)));
  col->addWidget(bar_, 0, Qt::AlignHCenter);
  dismiss_ = make_button(QStringLiteral("Hide"), face_font(Face::ui, 8, true),
                         {colors::card, colors::accent, colors::card, colors::text, 4, 2});
  dismiss_->setObjectName("loader_dismiss");
  // Hidden until the dismiss timer fires; show_loader and hide_loader hide it again.
  dismiss_->hide();
  connect(dismiss_, &QPushButton::clicked, this, &LoaderOverlay::hide_loader);
  col->addWidget(dismiss_, 0, Qt::AlignHCenter);
  outer->addWidget(card, 0, Qt::AlignCenter);

  dismiss_timer_.setSingleShot(true);
  dismiss_timer_.setInterval(kDismissAfterMs);
  connect(&dismiss_timer_, &QTimer::timeout, dismiss_, &QWidget::show);

  timer_.setInterval(kFrameIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &LoaderOverlay::animate_loader);
  // Lets eventFilter follow the host's resizes while the overlay is shown.
  host_->installEventFilter(this);
  // Starts hidden so the host shows normally until the first show_loader.
  hide();
}

void LoaderOverlay::show_loader(const QString& text, int percent) {
  // Each new step gets its full time before the way out appears.
  if (!active_ || text != text_->text()) {
    dismiss_->hide();
    dismiss_timer_.start();
  }
  text_->setText(text);
  // Re-fitted on every call in case the host changed size while the overlay was hidden.
  setGeometry(host_->rect());
  // Lifts the overlay above sibling widgets so it covers everything in the host.
  raise();
  show();
  bar_->setValue(std::clamp(percent, 0, 100));
  active_ = true;
  if (!frames_.empty() && !timer_.isActive()) timer_.start();
  repaint();
}

void LoaderOverlay::hide_loader() {
  active_ = false;
  timer_.stop();
  dismiss_timer_.stop();
  dismiss_->hide();
  hide();
}

void LoaderOverlay::animate_loader() {
  // Timer ticks after hide_loader or without frames do nothing; logo_ is only touched when frames
  // exist.
  if (!active_ || frames_.empty()) return;
  // Wraps cyclically: with 20 frames, index 19 goes to 0.
  frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
  logo_->setPixmap(QPixmap::fromImage(frames_[static_cast<std::size_t>(frame_)]));
}

int LoaderOverlay::percent() const { return bar_->value(); }
QString LoaderOverlay::text() const { return text_->text(); }

QImage LoaderOverlay::current_frame() const {
  if (frames_.empty()) return {};
  return frames_[static_cast<std::size_t>(frame_)];
}

bool LoaderOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && event->type() == QEvent::Resize) setGeometry(host_->rect());
  // Always forwards the event, so the host still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

void LoaderOverlay::paintEvent(QPaintEvent*) {
  // Fills the whole overlay opaquely; the card is a child widget painted on top.
  QPainter(this).fillRect(rect(), kVeil);
}

void LoaderOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
void LoaderOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void LoaderOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void LoaderOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace tolvane::client::ui
