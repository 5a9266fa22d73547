// The seam between the client's core (host control, relay connections, the event pump) and the
// widgets that show it. The core calls HostView and ApprovalPrompt; the widgets call HostActions.
//
// Build: link the target tolvane_client_core, which puts src/client on the include path.
//
// Thread contract: every method of every interface here is called on the window thread only,
// and implementations may assume it. Nothing here is called after the window is destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace tolvane::client {

// The palette colours a status line can take.
enum class ColorRole { kGood, kWarn, kDanger, kMuted };

// The three looks of the host toggle.
//  kOffline:    "Go online  →", enabled, lime; online chip "● Offline" in muted.
//  kConnecting: "Connecting…", disabled, warn background with text #241900; chip unchanged.
//  kOnline:     "Go offline", enabled, danger background; online chip "● Space online" in good.
enum class HostToggleLook { kOffline, kConnecting, kOnline };

// A member grants its feature when true. The defaults are those of a session before approval.
struct Permissions {
  bool view = true;
  bool control = true;
  bool chat = true;
  bool files = false;
  bool audio = false;
  bool operator==(const Permissions&) const = default;
};

// What the person at the host chose in the approval dialog.
struct ApprovalDecision {
  Permissions permissions;
  bool keep_approved = true;
  bool trust_device = false;
};

class ApprovalPrompt {
 public:
  virtual ~ApprovalPrompt() = default;
  // Opens the modal approval dialog over the main window and returns only when it closes:
  // the decision on "Allow session", none on "Deny" or the window's close button. `view` is
  // always true in a decision. While it is open the window loop runs (timers fire, windows
  // redraw) but the caller's event pump does not.
  virtual std::optional<ApprovalDecision> ask_session_permissions() = 0;
};

// What the host side of the core changes in the main window.
class HostView {
 public:
  virtual ~HostView() = default;

  virtual void set_host_toggle(HostToggleLook look) = 0;
  // The host status line; `color` none keeps the line's current colour.
  virtual void set_host_status(const std::string& text, std::optional<ColorRole> color) = 0;
  // The active banner (danger colour); the empty text clears it.
  virtual void set_active_banner(const std::string& text) = 0;
  virtual void set_host_chat_line(const std::string& text) = 0;

  // The loader overlay; percent is clamped to 0..100 by the view.
  virtual void show_loader(const std::string& text, int percent) = 0;
  virtual void hide_loader() = 0;

  virtual std::string relay_field_text() = 0;
  virtual void set_relay_field_text(const std::string& text) = 0;
  virtual void set_network_status(const std::string& text) = 0;

  // The quick chat entry of the share panel.
  virtual std::string chat_entry_text() = 0;
  virtual void clear_chat_entry() = 0;

  // The viewer status line of the connect panel; `color` none keeps the current colour.
  virtual void set_viewer_status(const std::string& text, std::optional<ColorRole> color) = 0;

  // Modal message boxes belonging to the main window; each returns when it is closed.
  virtual void show_info(const std::string& title, const std::string& text) = 0;
  virtual void show_warning(const std::string& title, const std::string& text) = 0;
  virtual void show_error(const std::string& title, const std::string& text) = 0;
  // True for "Yes".
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
};

// What the window's controls call in the core.
class HostActions {
 public:
  virtual ~HostActions() = default;
  virtual void toggle_host() = 0;             // the host toggle
  virtual void host_send_chat() = 0;          // "Send" of the quick chat tile
  virtual void save_relay_setting() = 0;      // "Save relay"
  virtual void manage_trusted_devices() = 0;  // the "Trust" tile
  // The main window is closing. Called once, before the window is destroyed; the window then
  // closes, which ends the window loop.
  virtual void shutdown() = 0;
};

// What the main window needs to know when it is built.
struct WindowInit {
  std::string device_id;     // 9 digits; the window shows it as "123 456 789"
  std::string one_time_key;  // 6 characters
  std::string relay;         // initial text of the relay field
  bool lan_mode = false;
  int lan_relay_port = 8792;
  int lan_web_port = 8082;
  int lan_discovery_port = 8793;
  std::string assets_dir;    // holds tolvane.ico and tolvane-logo-compact.png; may be missing
};

// The main window as the core sees it. Object names that tests look up with findChild:
//   host_toggle (QPushButton), online_chip, host_status, active_banner, host_chat_line,
//   device_id_label, one_time_key_label, network_status (QLabel), relay_field, chat_entry
//   (QLineEdit), save_relay, chat_send, trust_tile (QPushButton), loader (the overlay widget,
//   visible exactly while the loader is shown), loader_text (QLabel);
//   the approval dialog is a QDialog named approval_dialog, its buttons carry their texts.
class ClientWindow : public HostView {
 public:
  virtual ApprovalPrompt& approval_prompt() = 0;
  // Shows the window (maximised where the platform allows) and starts the start-up loader.
  virtual void show_window() = 0;
  virtual QWidget* widget() = 0;
};

// Implemented by the ui library (tolvane_client_ui). `actions` outlives the window.
std::unique_ptr<ClientWindow> make_client_window(const WindowInit& init, HostActions& actions);

}  // namespace tolvane::client
