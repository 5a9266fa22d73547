// The desktop client in-process (real core, real widgets on Qt's offscreen platform, the real
// capture thread over an in-memory screen) against relay_server as a child process, with
// scripted viewers speaking WebSocket to the relay.
#pragma once

#include <QPointer>
#include <QWidget>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "qt_timers.h"
#include "tolvane/platform/fake_desktop.h"
#include "tolvane/platform/fake_input_injector.h"
#include "tolvane_app.h"
#include "ws_client.h"

namespace tolvane::test {

using Env = std::map<std::string, std::optional<std::string>>;


// Runs the window loop until `done` holds; fails the test (throws) after `limit`.
void pump_until(const std::function<bool()>& done, const std::string& what,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs the window loop for a while (to let things that should not happen show up).
void pump_for(std::chrono::milliseconds time);

class Relay {
 public:
  explicit Relay(Env env = {});
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
};

// A scripted viewer (or a second host) on the relay. Every wait also runs the window loop, so
// the client under test keeps working while the viewer waits.
class Peer {
 public:
  explicit Peer(int port);
  void send(const boost::json::object& m) { ws_.send_json(m); }
  boost::json::object recv_type(std::string_view type, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Skips messages of `type` until one satisfies `pred`.
  boost::json::object recv_where(std::string_view type, const std::function<bool(const boost::json::object&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every message received so far, in order, and still unread by recv_type.
  std::vector<boost::json::object> drain();
  bool closed() const { return ws_.is_closed(); }
  void close() { ws_.close(); }

 private:
  WsClient ws_;
  std::vector<boost::json::object> seen_;
};

// Answers modal windows as they open: approval dialog and message boxes.
class ModalDriver {
 public:
  struct Seen {
    std::string kind;  // "approval" or "box"
    std::string title, text;
  };
  // Runs on the next modal window that opens; returns when it has dealt with it.
  using Action = std::function<void(QWidget* modal)>;

  ModalDriver();
  ~ModalDriver();
  // Actions are used in order, one per modal window; a window that finds no action waits.
  void then(Action action) { actions_.push_back(std::move(action)); }
  const std::vector<Seen>& seen() const { return seen_; }
  std::size_t pending() const { return actions_.size(); }

  // Ready-made actions.
  static Action allow(std::vector<std::string> toggle_labels = {});
  static Action deny();
  static Action close_window();
  static Action accept_box();

 private:
  void poll();
  std::unique_ptr<QObject> timer_owner_;
  std::vector<Action> actions_;
  std::vector<Seen> seen_;
  QPointer<QWidget> last_;
  std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
};

// Passes everything on to the window and remembers every host status line, since a later
// report may replace a text before a test looks at the label.
class RecordingView : public client::HostView {
 public:
  explicit RecordingView(client::HostView& inner) : inner_(inner) {}
  std::vector<std::string> host_statuses;

  void set_host_toggle(client::HostToggleLook look) override { inner_.set_host_toggle(look); }
  void set_host_status(const std::string& text, std::optional<client::ColorRole> color) override {
    host_statuses.push_back(text);
    inner_.set_host_status(text, color);
  }
  void set_active_banner(const std::string& text) override { inner_.set_active_banner(text); }
  void set_host_chat_line(const std::string& text) override { inner_.set_host_chat_line(text); }
  void show_loader(const std::string& text, int percent) override { inner_.show_loader(text, percent); }
  void hide_loader() override { inner_.hide_loader(); }
  std::string relay_field_text() override { return inner_.relay_field_text(); }
  void set_relay_field_text(const std::string& text) override { inner_.set_relay_field_text(text); }
  void set_network_status(const std::string& text) override { inner_.set_network_status(text); }
  std::string chat_entry_text() override { return inner_.chat_entry_text(); }
  void clear_chat_entry() override { inner_.clear_chat_entry(); }
  void set_viewer_status(const std::string& text, std::optional<client::ColorRole> color) override {
    inner_.set_viewer_status(text, color);
  }
  void show_info(const std::string& title, const std::string& text) override { inner_.show_info(title, text); }
  void show_warning(const std::string& title, const std::string& text) override { inner_.show_warning(title, text); }
  void show_error(const std::string& title, const std::string& text) override { inner_.show_error(title, text); }
  bool ask_yes_no(const std::string& title, const std::string& text) override { return inner_.ask_yes_no(title, text); }

  bool showed(const std::string& status) const {
    return std::find(host_statuses.begin(), host_statuses.end(), status) != host_statuses.end();
  }

 private:
  client::HostView& inner_;
};

// The client: settings in a fresh folder, window built and shown, pump running.
class Client {
 public:
  // `identity` pre-writes host-identity.json (device_id, host_token) when given.
  explicit Client(std::optional<std::pair<std::string, std::string>> identity = std::nullopt,
                  const std::filesystem::path* settings_dir = nullptr);
  ~Client();

  client::TolvaneApp& app() { return *app_; }
  QWidget* window() { return window_->widget(); }
  template <class W = QWidget>
  W* find(const char* name) {
    auto* w = window()->findChild<W*>(name);
    if (!w) throw std::runtime_error(std::string("no widget named ") + name);
    return w;
  }
  std::string text_of(const char* name);  // QLabel / QLineEdit / QAbstractButton text
  void click(const char* name);
  void set_field(const char* name, const std::string& text);
  // Types the relay URL, presses the host toggle, waits for "● Online · ...".
  void go_online(const std::string& relay_url);

  const std::filesystem::path& settings_dir() const { return settings_; }
  const RecordingView& view() const { return *view_; }
  std::shared_ptr<platform::FakeScreen> screen() { return screen_; }
  platform::FakeInputInjector& injector() { return *injector_; }

 private:
  TempDir dir_;
  std::filesystem::path settings_;
  std::shared_ptr<platform::FakeScreen> screen_;
  std::unique_ptr<platform::FakeInputInjector> injector_;
  client::QtTimers timers_;
  std::unique_ptr<client::TolvaneApp> app_;
  std::unique_ptr<client::ClientWindow> window_;
  std::unique_ptr<RecordingView> view_;
};

// A viewer that asked for `device_id` and read its challenge.
struct Request {
  std::unique_ptr<Peer> viewer;
  std::string session_id;
  std::string challenge;
};
Request request_session(int port, const std::string& device_id, const std::string& trust_id = "");
std::string digest_for(const std::string& key, const std::string& challenge);

}  // namespace tolvane::test
