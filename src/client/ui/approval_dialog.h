// The modal dialog that puts a verified session request to the person at the host.
#pragma once

#include <QDialog>
#include <QRect>
#include <QSize>

#include <optional>
#include <string_view>

#include "host_view.h"

class QCheckBox;
class QPushButton;
class QScrollArea;

namespace tolvane::client::ui {

using client::ApprovalDecision;

// Where the dialog goes on a screen of `screen` pixels: as wide and tall as the screen allows
// within fixed bounds, centred, never off the top-left corner.
QRect approval_dialog_geometry(QSize screen);

class ApprovalDialog : public QDialog {
  Q_OBJECT
 public:
  // `assets_dir` supplies the window icon; a missing icon is ignored.
  explicit ApprovalDialog(QWidget* parent, const QString& assets_dir);
  ~ApprovalDialog() override;

  // Valid after the dialog closed through "Allow session"; none after "Deny", the close button
  // or while still open.
  std::optional<ApprovalDecision> decision() const { return decision_; }

  // The check box of one decision member ("view", "control", "chat", "files", "audio",
  // "keep_approved", "trust_device"), or null for another name.
  QCheckBox* option(std::string_view member) const;
  QPushButton* allow_button() const { return allow_; }
  QPushButton* deny_button() const { return deny_; }
  QScrollArea* column() const { return column_; }

  // Places the dialog for the screen it opens on.
  void place_on(QSize screen);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void allow();
  void release_wheel();

  QCheckBox* view_ = nullptr;
  QCheckBox* control_ = nullptr;
  QCheckBox* chat_ = nullptr;
  QCheckBox* files_ = nullptr;
  QCheckBox* audio_ = nullptr;
  QCheckBox* keep_ = nullptr;
  QCheckBox* trust_ = nullptr;
  QPushButton* allow_ = nullptr;
  QPushButton* deny_ = nullptr;
  QScrollArea* column_ = nullptr;
  bool wheel_bound_ = false;
  std::optional<ApprovalDecision> decision_;
};

// Opens the dialog over `parent` on the parent's screen and waits until it closes. Timers and
// painting go on meanwhile; input to other windows of the application is blocked. Returns the
// decision, or none when the person denied or closed the dialog.
std::optional<ApprovalDecision> ask_session_permissions(QWidget* parent, const QString& assets_dir);

}  // namespace tolvane::client::ui
