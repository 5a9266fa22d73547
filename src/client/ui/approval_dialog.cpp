/*
 * Builds the modal window that asks the host whether to admit a viewer whose password was
 * verified, and with which rights. A scrolling column holds the permission and session-behaviour
 * boxes, while a footer with Deny and Allow sits outside the scroll area. Allow reads the boxes
 * into an ApprovalDecision before accepting; Deny only rejects, so no decision is recorded. While
 * shown, the dialog filters wheel events for the whole application and turns each into a scroll of
 * the column; the filter is removed on hide, on finish and on destruction. ask_session_permissions
 * places the dialog on a screen, runs it and returns the decision.
 */
#include "approval_dialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "artwork.h"
#include "palette.h"
#include "widgets.h"

namespace tolvane::client::ui {

// Width is sw - 60 kept within 500..590 and height is sh - 100 kept within 500..720, centred. On
// 1366x768 that gives 590x668 at (388, 50). On 480x400 it gives 500x500, and both offsets clamp to
// 0.
QRect approval_dialog_geometry(QSize screen) {
  const int sw = screen.width();
  const int sh = screen.height();
  const int width = std::min(590, std::max(500, sw - 60));
  const int height = std::min(720, std::max(500, sh - 100));
  // Floor division, as the screen may be smaller than the dialog.
  auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  return QRect(std::max(0, floor_half(sw - width)), std::max(0, floor_half(sh - height)), width,
               height);
}

ApprovalDialog::ApprovalDialog(QWidget* parent, const QString& assets_dir) : QDialog(parent) {
  install_style();
  setWindowTitle(QStringLiteral("Tolvane connection request"));
  const QIcon icon = load_window_icon(assets_dir);
  if (!icon.isNull()) setWindowIcon(icon);
  setModal(true);
  setMinimumSize(470, 500);
  setSizeGripEnabled(false);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, colors::bg);
  setPalette(pal);
  setObjectName("approval_dialog");
  setStyleSheet(QStringLiteral("QDialog#approval_dialog { background: %1; }").arg(css(colors::bg)));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The scrolling column: its content follows the column's width, the scroll range its height.
  column_ = new QScrollArea(this);
  column_->setObjectName("approvalColumn");
  // A resizable widget makes the content follow the column's width, so labels wrap instead of
  // scrolling sideways.
  column_->setWidgetResizable(true);
  column_->setFrameShape(QFrame::NoFrame);
  column_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The vertical bar always shows, so the content width does not jump when the text grows past the
  // height.
  column_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  column_->setStyleSheet(
      QStringLiteral("QScrollArea#approvalColumn, QWidget#approvalContent { background: %1; }"
                     "QScrollBar:vertical { background: %2; width: 14px; margin: 0; }"
                     "QScrollBar::handle:vertical { background: %3; min-height: 32px; }"
                     "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                     "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
          .arg(css(colors::bg), css(colors::surface), css(colors::line)));
  auto* content = new QWidget;
  content->setObjectName("approvalContent");
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(24, 22, 24, 22);
  col->setSpacing(0);

  col->addWidget(make_label(QStringLiteral("Remote connection request"),
                            face_font(Face::display, 19, true), colors::text, 470));
  col->addSpacing(6);
  col->addWidget(make_label(
      QStringLiteral("The temporary password was verified. Choose exactly what this person may do."),
      face_font(Face::ui, 10), colors::muted, 500));
  col->addSpacing(16);

  auto* perms = make_card(colors::card, colors::line, 16, 12);
  // Only the inner checkbox is returned; the dialog keeps these pointers to read them in allow().
  auto add_option = [](QFrame* card, const QString& text, const QFont& f, int wrap) {
    auto* option = new CheckOption(text, f, colors::text, wrap);
    card->layout()->addWidget(option);
    return option->box();
  };
  view_ = add_option(perms, QStringLiteral("View my screens"), face_font(Face::ui, 10), 0);
  control_ = add_option(perms, QStringLiteral("Control mouse & keyboard"), face_font(Face::ui, 10), 0);
  chat_ = add_option(perms, QStringLiteral("Text chat"), face_font(Face::ui, 10), 0);
  files_ = add_option(perms, QStringLiteral("Secure file transfer"), face_font(Face::ui, 10), 0);
  audio_ = add_option(perms, QStringLiteral("Two-way voice chat"), face_font(Face::ui, 10), 0);
  view_->setChecked(true);
  // The view box stays checked and cannot be changed; allow() sets view true regardless.
  view_->setEnabled(false);
  control_->setChecked(true);
  chat_->setChecked(true);
  col->addWidget(perms);
  col->addSpacing(14);

  auto* session = make_card(colors::card2, colors::line, 16, 12);
  session->layout()->addWidget(
      make_label(QStringLiteral("SESSION BEHAVIOR"), face_font(Face::ui, 8, true), colors::accent));
  session->layout()->addItem(new QSpacerItem(0, 6));
  keep_ = add_option(session,
                     QStringLiteral("Keep this approved session open during idle, phone lock, or "
                                    "temporary disconnects"),
                     face_font(Face::ui, 9), 470);
  trust_ = add_option(session,
                      QStringLiteral("Trust this device for future auto-approval after successful "
                                     "password verification"),
                      face_font(Face::ui, 9), 470);
  // Keep-approved starts on, and trust starts off unless the host ticks it.
  keep_->setChecked(true);
  session->layout()->addItem(new QSpacerItem(0, 6));
  session->layout()->addWidget(make_label(
      QStringLiteral("Trusted devices can be revoked from the main Tolvane window. Tolvane never "
                     "hides an active remote session."),
      face_font(Face::ui, 8), colors::muted, 470));
  col->addWidget(session);
  col->addSpacing(14);

  col->addWidget(make_label(QStringLiteral("Tolvane keeps a visible remote-access indicator and you "
                                           "can stop sharing instantly at any time."),
                            face_font(Face::ui, 9, true), colors::good, 500));
  col->addSpacing(8);
  col->addWidget(make_label(
      QStringLiteral("Allow and Deny are pinned below and remain available even on smaller screens."),
      face_font(Face::ui, 8), colors::muted, 500));
  col->addStretch(1);
  column_->setWidget(content);
  outer->addWidget(column_, 1);

  // The footer stays pinned so that both answers remain reachable at any height.
  auto* footer = make_card(colors::surface, colors::line, 18, 14, /*horizontal=*/true);
  footer->setObjectName("approvalFooter");
  footer->setStyleSheet(QStringLiteral("QFrame#approvalFooter { background: %1; border: 1px solid %2; }")
                            .arg(css(colors::surface), css(colors::line)));
  deny_ = make_button(QStringLiteral("Deny"), face_font(Face::ui, 10, true),
                      {colors::surface, colors::text, colors::card, colors::text, 16, 7});
  allow_ = make_button(QStringLiteral("Allow session"), face_font(Face::ui, 10, true),
                       {colors::accent, QColor(0x04, 0x11, 0x1e), QColor(0x55, 0xc9, 0xff),
                        QColor(0x04, 0x11, 0x1e), 16, 7});
  footer->layout()->addWidget(deny_);
  // The stretch between the buttons pushes Deny to the left edge and Allow to the right. The cast
  // relies on the horizontal card having a box layout.
  static_cast<QBoxLayout*>(footer->layout())->addStretch(1);
  footer->layout()->addWidget(allow_);
  outer->addWidget(footer, 0);

  connect(allow_, &QPushButton::clicked, this, &ApprovalDialog::allow);
  // Rejecting leaves decision_ unset, which callers read as a decline.
  connect(deny_, &QPushButton::clicked, this, &QDialog::reject);
  // Finishing, hiding and destruction all release the filter; release_wheel returns early when
  // nothing is bound, so repeated calls are harmless.
  connect(this, &QDialog::finished, this, [this] { release_wheel(); });
}

ApprovalDialog::~ApprovalDialog() { release_wheel(); }

// Maps decision member names to their boxes; any other name gives nullptr.
QCheckBox* ApprovalDialog::option(std::string_view member) const {
  if (member == "view") return view_;
  if (member == "control") return control_;
  if (member == "chat") return chat_;
  if (member == "files") return files_;
  if (member == "audio") return audio_;
  if (member == "keep_approved") return keep_;
  if (member == "trust_device") return trust_;
  return nullptr;
}

void ApprovalDialog::place_on(QSize screen) { setGeometry(approval_dialog_geometry(screen)); }

void ApprovalDialog::allow() {
  ApprovalDecision d;
  d.permissions.view = true;  // seeing the screen is what a session is; the box only shows it
  d.permissions.control = control_->isChecked();
  d.permissions.chat = chat_->isChecked();
  d.permissions.files = files_->isChecked();
  d.permissions.audio = audio_->isChecked();
  d.keep_approved = keep_->isChecked();
  d.trust_device = trust_->isChecked();
  decision_ = d;
  accept();
}

void ApprovalDialog::showEvent(QShowEvent* event) {
  // The flag keeps repeated shows from installing the application-wide filter twice.
  if (!wheel_bound_) {
    qApp->installEventFilter(this);
    wheel_bound_ = true;
  }
  QDialog::showEvent(event);
}

void ApprovalDialog::hideEvent(QHideEvent* event) {
  release_wheel();
  QDialog::hideEvent(event);
}

void ApprovalDialog::release_wheel() {
  if (!wheel_bound_) return;
  qApp->removeEventFilter(this);
  wheel_bound_ = false;
}

bool ApprovalDialog::eventFilter(QObject* watched, QEvent* event) {
  // Every wheel event over any widget is taken while the filter is installed, so nothing else
  // scrolls while the dialog is open.
  if (event->type() == QEvent::Wheel && watched->isWidgetType()) {
    const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
    // One unit per notch, truncated towards zero; a unit is a tenth of the visible column.
    const int units = -(delta / 120);
    QScrollBar* bar = column_->verticalScrollBar();
    // A 450-pixel viewport gives 45-pixel units; the floor of 1 keeps tiny viewports scrolling.
    const int unit = std::max(1, column_->viewport()->height() / 10);
    bar->setValue(bar->value() + units * unit);
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void ApprovalDialog::keyPressEvent(QKeyEvent* event) {
  // No keyboard shortcut answers the request: Escape and Enter do nothing here.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Accepting the event keeps QDialog's own handling from running, which would reject on
      // Escape.
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

std::optional<ApprovalDecision> ask_session_permissions(QWidget* parent, const QString& assets_dir) {
  ApprovalDialog dialog(parent, assets_dir);
  // Without a parent, the primary screen is used; with no screen at all, the default placement
  // stays.
  QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    dialog.place_on(screen->geometry().size());
    // The geometry is computed relative to the screen, so it is shifted by the screen's origin to
    // land on that monitor.
    dialog.move(dialog.pos() + screen->geometry().topLeft());
  }
  dialog.exec();
  // Only allow() sets a decision, so Deny or any other way of closing returns an empty optional.
  return dialog.decision();
}

}  // namespace tolvane::client::ui
