/*
 * Runs the desktop client inside the test process and drives it from outside. Relay starts the
 * relay server as a child process in its own temporary folder and waits until it accepts
 * connections. Peer is a WebSocket viewer whose waits keep the Qt event loop turning. ModalDriver
 * answers modal windows on a timer from a queue of actions. Client builds the app over a fake
 * two-monitor screen and tears it down in order, while request_session and digest_for script the
 * viewer's side of a session request.
 */
#include "client_fixture.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "capture_stream.h"
#include "relay_client.h"
#include "tolvane/common/crypto.h"
#include "tolvane/platform/fake_screen_capturer.h"

namespace tolvane::test {
namespace bj = boost::json;
using namespace std::chrono_literals;

// Each round runs pending Qt events for up to 10 ms and then tests `done`, so a condition that is
// already true returns after one round. The deadline is checked only after `done` has failed.
void pump_until(const std::function<bool()>& done, const std::string& what, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(3ms);
  }
}

void pump_for(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(3ms);
  }
}

Relay::Relay(Env env) : port_(free_tcp_port()) {
  // The relay gets its own home, port and registry file in the temporary folder, and LAN discovery
  // is given no value. Entries in `env` override any of these.
  Env full{{"HOME", dir_.path().string()},
           {"PORT", std::to_string(port_)},
           {"TOLVANE_REGISTRY_PATH", (dir_.path() / "registry.json").string()},
           {"TOLVANE_ENABLE_LAN_DISCOVERY", std::nullopt}};
  for (auto& [k, v] : env) full[k] = v;
  proc_ = std::make_unique<ChildProcess>(RELAY_SERVER_PATH, ChildProcess::Options{{}, full});
  // The relay must print three lines on standard output before probing starts. If the output ends
  // sooner, the error carries its standard error.
  for (int i = 0; i < 3; ++i)
    if (!proc_->read_line()) throw std::runtime_error("relay did not start: " + proc_->read_stderr());
  // The start-up lines come before the listener opens.
  for (int attempt = 0;; ++attempt) {
    // Each attempt opens and closes a WebSocket connection. After about 400 failed tries, 10 ms
    // apart, the last error is rethrown.
    try {
      WsClient probe("127.0.0.1", port_);
      probe.close();
      return;
    } catch (const std::runtime_error&) {
      if (attempt > 400) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

// Waits for the "hello" message so that a test starts from the first message after it.
Peer::Peer(int port) : ws_("127.0.0.1", port) { recv_type("hello"); }

bj::object Peer::recv_where(std::string_view type, const std::function<bool(const bj::object&)>& pred,
                            std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each try gets what is left of the overall limit, but at least 1 ms. Messages of `type` that
    // fail `pred` are consumed and dropped, not buffered.
    auto m = recv_type(type, std::max(left, std::chrono::milliseconds(1)));
    if (pred(m)) return m;
  }
}

bj::object Peer::recv_type(std::string_view type, std::chrono::milliseconds limit) {
  // Messages buffered by earlier waits are searched first, oldest first, so nothing read while
  // waiting for another type is lost.
  for (auto it = seen_.begin(); it != seen_.end(); ++it) {
    if (type_of(*it) == type) {
      auto m = std::move(*it);
      seen_.erase(it);
      return m;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Each round waits up to 10 ms for a message. A message of another type goes to seen_ for a
    // later call, and the deadline is checked only in a round that received nothing.
    if (auto text = ws_.recv(10ms)) {
      auto v = bj::parse(*text);
      if (!v.is_object()) throw std::runtime_error("not an object: " + *text);
      if (type_of(v.get_object()) == type) return std::move(v.get_object());
      seen_.push_back(std::move(v.get_object()));
      continue;
    }
    if (ws_.is_closed()) throw std::runtime_error("connection closed while waiting for " + std::string(type));
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("timed out waiting for message " + std::string(type));
  }
}

std::vector<bj::object> Peer::drain() {
  while (auto text = ws_.recv(50ms)) seen_.push_back(bj::parse(*text).as_object());
  return std::exchange(seen_, {});
}

// The timer belongs to timer_owner_, so destroying the driver deletes the timer and stops polling.
ModalDriver::ModalDriver() : timer_owner_(std::make_unique<QObject>()) {
  auto* timer = new QTimer(timer_owner_.get());
  QObject::connect(timer, &QTimer::timeout, [this] { poll(); });
  timer->start(15);
}

ModalDriver::~ModalDriver() = default;

void ModalDriver::poll() {
  auto& last = last_;
  auto& opened_at = opened_at_;
  QWidget* modal = QApplication::activeModalWidget();
  // last_ is a QPointer and becomes null once the handled window is deleted. A handled window
  // still open 15 s after it was handled is closed.
  if (!modal || modal == last.data()) {
    // A modal window that no action was prepared for would hang the test inside its loop.
    if (modal && !last.isNull() && std::chrono::steady_clock::now() - opened_at > 15s) modal->close();
    return;
  }
  if (actions_.empty()) {
    // The 15 s run from opened_at_: the time the previous window was handled, or the driver was
    // made. They do not run from when this window appeared.
    if (std::chrono::steady_clock::now() - opened_at > 15s) {
      seen_.push_back({"unexpected", modal->windowTitle().toStdString(), ""});
      modal->close();
    }
    return;
  }
  // The window is marked as handled before its action runs, so later polls treat it as dealt with
  // and take no second action for it.
  last = modal;
  opened_at = std::chrono::steady_clock::now();
  Seen seen;
  seen.title = modal->windowTitle().toStdString();
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    seen.kind = "box";
    seen.text = box->text().toStdString();
  } else {
    // A modal that is not a message box is recorded under its object name, with "approval_dialog"
    // shortened to "approval".
    seen.kind = modal->objectName() == "approval_dialog" ? "approval" : modal->objectName().toStdString();
  }
  seen_.push_back(seen);
  auto action = std::move(actions_.front());
  actions_.erase(actions_.begin());
  try {
    action(modal);
  } catch (const std::exception& e) {
    // Nothing may leave a Qt event handler; the test sees it in seen() and the window closes.
    seen_.push_back({"action failed", e.what(), ""});
    modal->close();
  }
}

namespace {
// Takes the first descendant button whose text matches exactly; when none matches it throws, which
// poll records as a failed action.
QAbstractButton* button_with_text(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QAbstractButton*>())
    if (b->text() == text) return b;
  throw std::runtime_error("no button " + text.toStdString() + " in " + parent->windowTitle().toStdString());
}
}  // namespace

// Each label clicks every check box whose text or accessible name matches it, and must match at
// least one. The dialog is then answered through its "Allow session" button.
ModalDriver::Action ModalDriver::allow(std::vector<std::string> toggle_labels) {
  return [toggle_labels](QWidget* dialog) {
    for (const auto& label : toggle_labels) {
      bool found = false;
      for (auto* box : dialog->findChildren<QCheckBox*>())
        if (box->text() == QString::fromStdString(label) || box->accessibleName() == QString::fromStdString(label)) {
          box->click();
          found = true;
        }
      if (!found) throw std::runtime_error("no check box " + label);
    }
    button_with_text(dialog, "Allow session")->click();
  };
}

ModalDriver::Action ModalDriver::deny() {
  return [](QWidget* dialog) { button_with_text(dialog, "Deny")->click(); };
}

ModalDriver::Action ModalDriver::close_window() {
  return [](QWidget* dialog) { dialog->close(); };
}

ModalDriver::Action ModalDriver::accept_box() {
  return [](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) throw std::runtime_error("not a message box: " + w->objectName().toStdString());
    // Clicks the Ok button when the box has one; otherwise accepts the box directly.
    box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
  };
}

Client::Client(std::optional<std::pair<std::string, std::string>> identity, const std::filesystem::path* settings_dir) {
  // Without a given folder, the settings live inside this client's own temporary folder.
  settings_ = settings_dir ? *settings_dir : dir_.path() / "config" / "tolvane";
  if (identity) {
    std::filesystem::create_directories(settings_);
    std::ofstream(settings_ / "host-identity.json")
        << bj::serialize(bj::object{{"device_id", identity->first}, {"host_token", identity->second}});
  }
  // Two 1280×720 monitors side by side, each filled with a different colour.
  screen_ = std::make_shared<platform::FakeScreen>(
      std::vector<platform::Rect>{{0, 0, 1280, 720}, {1280, 0, 1280, 720}});
  screen_->fill({0, 0, 1280, 720}, 200, 40, 40);
  screen_->fill({1280, 0, 1280, 720}, 40, 40, 200);
  injector_ = std::make_unique<platform::FakeInputInjector>(screen_);

  capture::Backend backend;
  auto screen = screen_;
  // The factories capture a copy of the shared pointer, so capturers and desktops keep the fake
  // screen alive.
  backend.make_capturer = [screen](std::string*) { return std::make_unique<platform::FakeScreenCapturer>(screen); };
  backend.make_desktop = [screen](std::string*) { return std::make_unique<platform::FakeDesktop>(screen); };
  backend.clock = platform::Clock::system();

  client::AppDeps deps;
  deps.env.lan_mode = false;
  deps.store = std::make_shared<client::SettingsStore>(settings_);
  deps.timers = &timers_;
  deps.make_relay = &client::RelayClient::make;
  deps.make_stream = client::capture_stream_factory(std::move(backend), injector_.get());
  // The window needs the app and the view needs the window, so they are made in this order. The
  // pump starts last, after the view is attached and the window shown.
  app_ = std::make_unique<client::TolvaneApp>(std::move(deps));
  auto init = app_->window_init();
  init.assets_dir = TOLVANE_ASSETS_DIR;
  window_ = client::make_client_window(init, *app_);
  view_ = std::make_unique<RecordingView>(*window_);
  app_->attach_view(view_.get(), &window_->approval_prompt());
  window_->show_window();
  app_->start_pump();
}

Client::~Client() {
  window_->widget()->close();  // the window's close runs the app's shutdown
  app_->shutdown();
  app_->wait_connections_closed(2s);
  // The window was built on a reference to the app, so it is destroyed before the app.
  window_.reset();
  app_.reset();
  // Runs the events still queued by the shutdown before the temporary folder is removed.
  QCoreApplication::processEvents();
}

std::string Client::text_of(const char* name) {
  QWidget* w = find(name);
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  throw std::runtime_error(std::string("no text in ") + name);
}

void Client::click(const char* name) { find<QAbstractButton>(name)->click(); }

void Client::set_field(const char* name, const std::string& text) {
  find<QLineEdit>(name)->setText(QString::fromStdString(text));
}

void Client::go_online(const std::string& relay_url) {
  set_field("relay_field", relay_url);
  click("host_toggle");
  // rfind at position 0 tests the status text for the prefix.
  pump_until([&] { return text_of("host_status").rfind("● Online · ", 0) == 0; }, "going online");
}

Request request_session(int port, const std::string& device_id, const std::string& trust_id) {
  Request r;
  r.viewer = std::make_unique<Peer>(port);
  bj::object m{{"type", "request_session"}, {"device_id", device_id}};
  if (!trust_id.empty()) m["viewer_trust_id"] = trust_id;
  r.viewer->send(m);
  // The session id comes from session_pending, and the challenge that follows must name the same
  // session or the call throws.
  r.session_id = std::string(r.viewer->recv_type("session_pending").at("session_id").as_string());
  auto challenge = r.viewer->recv_type("challenge");
  if (challenge.at("session_id") != r.session_id.c_str()) throw std::runtime_error("challenge for another session");
  r.challenge = std::string(challenge.at("challenge").as_string());
  return r;
}

// The viewer's answer: HMAC-SHA256 of the challenge under `key`, as hex.
std::string digest_for(const std::string& key, const std::string& challenge) {
  return crypto::hmac_sha256_hex(key, challenge);
}

}  // namespace tolvane::test
