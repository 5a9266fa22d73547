// In-memory stand-ins for the window, the approval dialog, timers and relay connections, for
// tests of the core that need no display and no network.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "host_view.h"
#include "relay_link.h"
#include "session_stream.h"
#include "timers.h"

namespace tolvane::client {

// Nullopt is logged as "unchanged"; "?" is only reached for a value outside the four roles.
inline const char* color_name(std::optional<ColorRole> c) {
  if (!c) return "unchanged";
  switch (*c) {
    case ColorRole::kGood: return "good";
    case ColorRole::kWarn: return "warn";
    case ColorRole::kDanger: return "danger";
    case ColorRole::kMuted: return "muted";
  }
  return "?";
}

// Records every call as one line ("status: <text> [<colour>]", "info: <title> | <text>", ...).
class FakeHostView : public HostView {
 public:
  std::vector<std::string> log;
  // host_status_color starts as "muted" and changes only when a colour is passed.
  std::string host_status, host_status_color = "muted", banner, chat_line, relay_field, network_status, chat_entry,
                                                         viewer_status;
  HostToggleLook toggle = HostToggleLook::kOffline;
  bool loader_visible = false;
  // The answer every ask_yes_no call returns.
  bool yes_answer = true;

  void set_host_toggle(HostToggleLook look) override {
    toggle = look;
    log.push_back(std::string("toggle: ") + (look == HostToggleLook::kOnline       ? "online"
                                             : look == HostToggleLook::kConnecting ? "connecting"
                                                                                   : "offline"));
  }
  void set_host_status(const std::string& text, std::optional<ColorRole> color) override {
    host_status = text;
    // Without a colour the stored colour is kept, while the log line still reads "[unchanged]".
    if (color) host_status_color = color_name(color);
    log.push_back("status: " + text + " [" + color_name(color) + "]");
  }
  void set_active_banner(const std::string& text) override {
    banner = text;
    log.push_back("banner: " + text);
  }
  void set_host_chat_line(const std::string& text) override {
    chat_line = text;
    log.push_back("chat line: " + text);
  }
  void show_loader(const std::string& text, int percent) override {
    loader_visible = true;
    log.push_back("loader: " + text + " " + std::to_string(percent));
  }
  void hide_loader() override {
    loader_visible = false;
    log.push_back("loader hidden");
  }
  std::string relay_field_text() override { return relay_field; }
  // Not logged; tests read relay_field directly.
  void set_relay_field_text(const std::string& text) override { relay_field = text; }
  void set_network_status(const std::string& text) override {
    network_status = text;
    log.push_back("network: " + text);
  }
  std::string chat_entry_text() override { return chat_entry; }
  void clear_chat_entry() override { chat_entry.clear(); }
  // Keeps only the text; the colour is dropped and nothing is logged.
  void set_viewer_status(const std::string& text, std::optional<ColorRole>) override { viewer_status = text; }
  void show_info(const std::string& title, const std::string& text) override {
    log.push_back("info: " + title + " | " + text);
  }
  void show_warning(const std::string& title, const std::string& text) override {
    log.push_back("warning: " + title + " | " + text);
  }
  void show_error(const std::string& title, const std::string& text) override {
    log.push_back("error: " + title + " | " + text);
  }
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    log.push_back("ask: " + title + " | " + text);
    return yes_answer;
  }

  // Compares whole lines exactly.
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  // The first matching line's position, or -1 when absent; comparing two results checks the order
  // of calls.
  std::ptrdiff_t index_of(const std::string& line) const {
    auto it = std::find(log.begin(), log.end(), line);
    return it == log.end() ? -1 : it - log.begin();
  }
};

class FakeApprovalPrompt : public ApprovalPrompt {
 public:
  std::optional<ApprovalDecision> answer;
  // Runs before the answer is read, so it can change state, or the answer itself, while the dialog
  // is "open".
  std::function<void()> while_open;  // runs as if the person took their time
  int asked = 0;
  std::optional<ApprovalDecision> ask_session_permissions() override {
    // Counts every call, whatever the answer.
    ++asked;
    if (while_open) while_open();
    return answer;
  }
};

// Timers that fire only when the test says so.
class ManualTimers : public Timers {
 public:
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  // Kept in the order the timers were registered.
  std::vector<Pending> pending;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    pending.push_back({delay, std::move(fn)});
  }
  // Runs (and removes) every pending timer of exactly `delay`; returns how many ran.
  int fire(std::chrono::milliseconds delay) {
    std::vector<Pending> due;
    // stable_partition keeps the other timers in order at the front and moves the due ones to the
    // end, also in order.
    auto it = std::stable_partition(pending.begin(), pending.end(), [&](const Pending& p) { return p.delay != delay; });
    due.assign(std::make_move_iterator(it), std::make_move_iterator(pending.end()));
    // Due timers are removed before any runs, so one that schedules a timer of the same delay adds
    // it to pending instead of running it now. For example, with 100, 50 and 100 ms pending,
    // fire(100ms) runs both 100 ms timers, returns 2 and leaves the 50 ms one.
    pending.erase(it, pending.end());
    for (auto& p : due) p.fn();
    return static_cast<int>(due.size());
  }
};

// A relay connection that records what is sent and lets the test play the relay.
class FakeRelayLink : public RelayLink {
 public:
  FakeRelayLink(std::string url, MessageHandler on_message, StatusHandler on_status)
      : url(std::move(url)), on_message(std::move(on_message)), on_status(std::move(on_status)) {}
  std::string url;
  MessageHandler on_message;
  StatusHandler on_status;
  bool connected = false, closed = false;
  std::vector<boost::json::object> sent;

  // Only sets the flag; no status callback runs.
  void connect() override { connected = true; }
  SendResult send(const boost::json::object& m) override {
    // After close() every send is dropped and not recorded.
    if (closed) return SendResult::kDropped;
    sent.push_back(m);
    return SendResult::kSent;
  }
  void close() override { closed = true; }

  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    // at() throws when a message has no "type", and as_string() throws when it is not a string.
    for (const auto& m : sent) out.emplace_back(m.at("type").as_string());
    return out;
  }
};

// A stream without a capture thread: announces a fixed two-monitor desktop and records calls.
class FakeSessionStream : public SessionStream {
 public:
  FakeSessionStream(std::string session_id, StreamSend send, std::vector<std::string>* calls)
      : session_id_(std::move(session_id)), send_(std::move(send)), calls_(calls) {}
  // The destruction is logged, so tests can see when the core drops a stream; the calls vector
  // must outlive the stream.
  ~FakeSessionStream() override { calls_->push_back("stopped " + session_id_); }
  void announce() override {
    calls_->push_back("announce " + session_id_);
    // screen_meta reports a 3840 x 1080 area at the origin; the monitor_list that follows has an
    // empty monitors array with selected 0.
    send_({{"type", "screen_meta"}, {"session_id", session_id_}, {"left", 0}, {"top", 0}, {"width", 3840},
           {"height", 1080}});
    send_({{"type", "monitor_list"}, {"session_id", session_id_}, {"monitors", boost::json::array{}}, {"selected", 0}});
  }
  void start() override { calls_->push_back("start " + session_id_); }
  void select_monitor(const boost::json::object&) override { calls_->push_back("select " + session_id_); }
  void note_remote_activity() override { calls_->push_back("activity " + session_id_); }
  void set_suspended(bool s) override { calls_->push_back(std::string(s ? "suspend " : "resume ") + session_id_); }
  void apply_input(const boost::json::object&) override { calls_->push_back("input " + session_id_); }

  static StreamFactory factory(std::vector<std::string>* calls) {
    // The error callback is ignored, since this fake never reports an error.
    return [calls](const std::string& id, StreamSend send, StreamError) -> std::unique_ptr<SessionStream> {
      return std::make_unique<FakeSessionStream>(id, std::move(send), calls);
    };
  }

 private:
  std::string session_id_;
  StreamSend send_;
  // Not owned; supplied by the test.
  std::vector<std::string>* calls_;
};

}  // namespace tolvane::client
