// The desktop client's main window: header, the share and connect panels behind two tabs, the
// relay bar and the loader overlay.
#pragma once

#include <QMainWindow>
#include <QString>

#include <memory>

#include "host_view.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace tolvane::client::ui {

class LoaderOverlay;

// "012345678" -> "012 345 678": groups of three characters separated by single blanks.
QString format_id(const QString& device_id);

// The palette colour of a status line role.
QColor role_color(ColorRole role);

class MainWindow : public QMainWindow, public ClientWindow, public ApprovalPrompt {
  Q_OBJECT
 public:
  MainWindow(const WindowInit& init, HostActions& actions);
  ~MainWindow() override;

  // ClientWindow
  ApprovalPrompt& approval_prompt() override { return *this; }
  void show_window() override;
  QWidget* widget() override { return this; }

  // ApprovalPrompt
  std::optional<ApprovalDecision> ask_session_permissions() override;

  // HostView
  void set_host_toggle(HostToggleLook look) override;
  void set_host_status(const std::string& text, std::optional<ColorRole> color) override;
  void set_active_banner(const std::string& text) override;
  void set_host_chat_line(const std::string& text) override;
  void show_loader(const std::string& text, int percent) override;
  void hide_loader() override;
  std::string relay_field_text() override;
  void set_relay_field_text(const std::string& text) override;
  void set_network_status(const std::string& text) override;
  std::string chat_entry_text() override;
  void clear_chat_entry() override;
  void set_viewer_status(const std::string& text, std::optional<ColorRole> color) override;
  void show_info(const std::string& title, const std::string& text) override;
  void show_warning(const std::string& title, const std::string& text) override;
  void show_error(const std::string& title, const std::string& text) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;

  // "share" or "connect"; any other name leaves the panels as they are.
  void show_panel(const QString& name);
  QString current_panel() const;
  void copy_text(const QString& text);
  // The "LAN setup" button: runs the firewall helper beside the executable where there is one
  // (Windows), and otherwise says which ports to open.
  void enable_lan_access();

  LoaderOverlay* loader() const { return loader_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void check_window_thread() const;
  void build_ui();
  QWidget* build_header();
  QWidget* build_nav();
  QWidget* build_share_panel();
  QWidget* build_connect_panel();
  QWidget* build_network_bar();

  WindowInit init_;
  HostActions& actions_;
  QImage mark_;
  QStackedWidget* panels_ = nullptr;
  QWidget* share_panel_ = nullptr;
  QWidget* connect_panel_ = nullptr;
  QPushButton* share_tab_ = nullptr;
  QPushButton* connect_tab_ = nullptr;
  QPushButton* host_toggle_ = nullptr;
  QLabel* online_chip_ = nullptr;
  QLabel* host_status_ = nullptr;
  QLabel* active_banner_ = nullptr;
  QLabel* host_chat_line_ = nullptr;
  QLabel* network_status_ = nullptr;
  QLabel* viewer_status_ = nullptr;
  QLineEdit* relay_field_ = nullptr;
  QLineEdit* chat_entry_ = nullptr;
  LoaderOverlay* loader_ = nullptr;
  bool shut_down_ = false;
};

}  // namespace tolvane::client::ui
