/*
 * Builds the client's styled widgets: labels, cards, buttons and a check box with a clickable
 * caption. Colours reach Qt through per-widget style sheets built from css() strings, and
 * set_label_color and set_button_look rewrite a widget's whole sheet, so a later call replaces an
 * earlier look.
 */
#include "widgets.h"

#include <QBoxLayout>
#include <QEvent>
#include <QMouseEvent>
#include <QPalette>

#include "palette.h"

namespace tolvane::client::ui {

QLabel* make_label(const QString& text, const QFont& font, const QColor& color, int wrap,
                   QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  set_label_color(label, color);
  // A wrap of zero or less leaves the label on one line with no width cap; a wrap of 320 wraps
  // words within 320 pixels.
  if (wrap > 0) {
    label->setWordWrap(true);
    label->setMaximumWidth(wrap);
  }
  return label;
}

void set_label_color(QLabel* label, const QColor& color) {
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(color)));
}

QFrame* make_card(const QColor& background, const std::optional<QColor>& border, int pad_x,
                  int pad_y, bool horizontal, QWidget* parent) {
  auto* card = new QFrame(parent);
  // An object name scopes the style to this frame: labels are frames too and must not
  // inherit the border.
  static int serial = 0;
  // The counter gives each card a distinct name, card1, card2 and so on, for as long as the
  // process runs.
  card->setObjectName(QStringLiteral("card%1").arg(++serial));
  const int edge = border ? 1 : 0;
  card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: %3; }")
                          .arg(card->objectName(), css(background),
                               border ? QStringLiteral("1px solid %1").arg(css(*border))
                                      : QStringLiteral("none")));
  QBoxLayout* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(card))
                                  : static_cast<QBoxLayout*>(new QVBoxLayout(card));
  // The margins grow by the 1-pixel border so that content keeps the same padding with or without
  // a border; a pad of 12 with a border gives margins of 13.
  layout->setContentsMargins(pad_x + edge, pad_y + edge, pad_x + edge, pad_y + edge);
  layout->setSpacing(0);
  return card;
}

void set_button_look(QPushButton* button, const ButtonLook& look) {
  // Disabled colours fall back to the normal ones, so a look without them shows no change when the
  // button is disabled.
  const QColor dis_bg = look.disabled_background.value_or(look.background);
  const QColor dis_fg = look.disabled_foreground.value_or(look.foreground);
  // Each chained arg call fills the lowest remaining placeholders: %1 to %4 first, then %5 with
  // pad_y, %6 with pad_x, and %7 and %8 last, so the padding is vertical then horizontal.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: %5px %6px; }"
                     "QPushButton:pressed { background: %3; color: %4; }"
                     "QPushButton:disabled { background: %7; color: %8; }")
          .arg(css(look.background), css(look.foreground), css(look.pressed_background),
               css(look.pressed_foreground))
          .arg(look.pad_y)
          .arg(look.pad_x)
          .arg(css(dis_bg), css(dis_fg)));
}

QPushButton* make_button(const QString& text, const QFont& font, const ButtonLook& look,
                         QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setAutoDefault(false);
  button->setDefault(false);
  set_button_look(button, look);
  return button;
}

CheckOption::CheckOption(const QString& text, const QFont& font, const QColor& color, int wrap,
                         QWidget* parent)
    : QWidget(parent), box_(new QCheckBox(this)), label_(make_label(text, font, color, wrap, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 3, 0, 3);
  row->setSpacing(8);
  row->addWidget(box_, 0, Qt::AlignTop);
  row->addWidget(label_, 1);
  // The box carries the caption as its accessible name, because the visible text sits in a
  // separate label.
  box_->setAccessibleName(text);
  box_->setCursor(Qt::PointingHandCursor);
  label_->setCursor(Qt::PointingHandCursor);
  // A light box with a dark tick stays readable on every card colour.
  QPalette pal = box_->palette();
  pal.setColor(QPalette::Base, QColor(0xf2, 0xf7, 0xff));
  pal.setColor(QPalette::Text, QColor(0x10, 0x20, 0x3a));
  pal.setColor(QPalette::Window, Qt::transparent);
  box_->setPalette(pal);
  label_->installEventFilter(this);
}

bool CheckOption::eventFilter(QObject* watched, QEvent* event) {
  // A left-button release inside the label toggles an enabled box and is consumed; a release
  // dragged outside the label, or any other event, passes on as usual.
  if (watched == label_ && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && box_->isEnabled() &&
        label_->rect().contains(mouse->position().toPoint())) {
      box_->toggle();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tolvane::client::ui
