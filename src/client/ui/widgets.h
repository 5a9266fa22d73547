// Small building blocks shared by the client's windows.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <optional>

namespace tolvane::client::ui {

// A label in one font and colour on a transparent background; wrapped at `wrap` pixels when
// `wrap` is positive.
QLabel* make_label(const QString& text, const QFont& font, const QColor& color, int wrap = 0,
                   QWidget* parent = nullptr);

// Sets a label's text colour, keeping its background transparent.
void set_label_color(QLabel* label, const QColor& color);

// A framed box with a background, an optional one-pixel border and inner padding of
// `pad_x` × `pad_y` pixels. Its layout is a QVBoxLayout unless `horizontal`.
QFrame* make_card(const QColor& background, const std::optional<QColor>& border, int pad_x,
                  int pad_y, bool horizontal = false, QWidget* parent = nullptr);

// Look of a flat push button: colours at rest and while pressed, font and padding.
struct ButtonLook {
  QColor background;
  QColor foreground;
  QColor pressed_background;
  QColor pressed_foreground;
  int pad_x = 12;
  int pad_y = 6;
  std::optional<QColor> disabled_background{};
  std::optional<QColor> disabled_foreground{};
};

QPushButton* make_button(const QString& text, const QFont& font, const ButtonLook& look,
                         QWidget* parent = nullptr);
void set_button_look(QPushButton* button, const ButtonLook& look);

// A check box whose text is a separate word-wrapping label: clicking the label toggles the box
// as clicking the box does, and a disabled box ignores both.
class CheckOption : public QWidget {
  Q_OBJECT
 public:
  CheckOption(const QString& text, const QFont& font, const QColor& color, int wrap,
              QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  QLabel* label() const { return label_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCheckBox* box_;
  QLabel* label_;
};

}  // namespace tolvane::client::ui
