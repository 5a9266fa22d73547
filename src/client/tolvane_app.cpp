/*
 * Drives the host side of the client on the window thread. Connection and capture threads only
 * post events onto queue_; process_events drains it every 50 ms and dispatches them to handlers
 * that update the HostView and answer on host_client_. toggle_host connects, "connected" triggers
 * register_host, and a 9 s timer drops a connection that never registers. Each session_request is
 * answered with a challenge that must come back as an HMAC keyed by the one-time key; an approved
 * session, from a trusted-device record or from the prompt, replaces the current stream.
 * attach_view must precede the pump, since view() throws without a window.
 */
#include "tolvane_app.h"

#include <cmath>
#include <stdexcept>

#include "client_texts.h"
#include "tolvane/common/crypto.h"
#include "tolvane/common/ids.h"
#include "tolvane/common/protocol.h"
#include "tolvane/common/text.h"

namespace tolvane::client {
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kPumpInterval = 50ms;
// A connection that has not produced host_registered this long after connect() is closed and
// dropped.
constexpr auto kRegistrationTimeout = 9000ms;
// The viewer's trust id is cut to this many characters before it is looked up or stored.
constexpr std::size_t kMaxTrustIdChars = 128;
constexpr std::size_t kHostChatChars = 250;

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps, so a text shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// The members a handler cannot do without: a missing one, or one of another kind, fails the
// handler, and the pump abandons that event.
const std::string_view required_string(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_string())
    throw std::invalid_argument("message without text member " + std::string(key));
  return it->value().get_string();
}

// A member read as text where the sender may leave it out: missing or null is empty.
std::string optional_text(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  const auto& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return {};
}

// Truthiness of a stored JSON value (null, false, 0, "" and empty containers are false);
// stored records are taken as they are.
bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

// The five flags under their protocol keys, as session_approved and trusted-device records carry
// them.
json::object permissions_json(const Permissions& p) {
  return {{str(perm::kView), p.view},
          {str(perm::kControl), p.control},
          {str(perm::kChat), p.chat},
          {str(perm::kFiles), p.files},
          {str(perm::kAudio), p.audio}};
}

// The one-time key is generated anew on each construction, while identity, viewer trust id and
// trusted devices come from the store.
TolvaneApp::TolvaneApp(AppDeps deps) : deps_(std::move(deps)) {
  identity_ = deps_.store->load_or_create_host_identity();
  one_time_key_ = generate_password();
  viewer_trust_id_ = deps_.store->load_or_create_viewer_trust_id();
  trusted_devices_ = deps_.store->load_trusted_devices();
  session_permissions_ = permissions_json(Permissions{});
}

TolvaneApp::~TolvaneApp() {
  // The stream goes first, so its capture thread has stopped before the host connection is asked
  // to close.
  stream_.reset();
  if (host_client_) host_client_->close();
}

void TolvaneApp::attach_view(HostView* view, ApprovalPrompt* prompt) {
  view_ = view;
  prompt_ = prompt;
}

WindowInit TolvaneApp::window_init() const {
  WindowInit init;
  init.device_id = identity_.device_id;
  init.one_time_key = one_time_key_;
  init.relay = deps_.store->load_relay_setting(deps_.env);
  init.lan_mode = deps_.env.lan_mode;
  init.lan_relay_port = deps_.env.lan_relay_port;
  init.lan_web_port = deps_.env.lan_web_port;
  init.lan_discovery_port = deps_.env.lan_discovery_port;
  return init;
}

// Throws without an attached window; inside the pump that only abandons the event in progress.
HostView& TolvaneApp::view() {
  if (!view_) throw std::logic_error("no window attached");
  return *view_;
}

void TolvaneApp::start_pump() {
  // Only the first tick is scheduled here; process_events reschedules itself.
  deps_.timers->after(kPumpInterval, [this] { process_events(); });
}

// Drains every queued event per tick. shut_down_ is checked after each event because a handler may
// shut the app down; once it is set the pump is not rescheduled and stops.
void TolvaneApp::process_events() {
  if (shut_down_) return;
  while (auto event = queue_->try_take()) {
    try {
      handle_event(*event);
    } catch (...) {
      // Contained: the event is abandoned, the pump goes on.
    }
    if (shut_down_) return;
  }
  deps_.timers->after(kPumpInterval, [this] { process_events(); });
}

void TolvaneApp::handle_event(const Event& event) {
  switch (event.kind) {
    case EventKind::kHostStatus:
      handle_host_status(event.text());
      break;
    case EventKind::kHostMsg:
      handle_host_message(event.message());
      break;
    case EventKind::kViewerStatus: {
      const auto& text = event.text();
      view().set_viewer_status(text, std::nullopt);
      // Both an error and the final "disconnected" end a viewer attempt, so either one hides the
      // loader.
      if (starts_with(text, "error:") || text == kStatusDisconnected) view().hide_loader();
      break;
    }
    case EventKind::kViewerMsg:
    case EventKind::kViewerDiscovery:
    case EventKind::kFrame:
      // The desktop viewer handles these; without one they are dropped.
      break;
  }
}

// "connected" registers only while a host connection exists. Errors and "disconnected" take the
// host offline; any other text, such as "Capture error: ..." from a stream, is shown as it is.
void TolvaneApp::handle_host_status(const std::string& text) {
  if (text == kStatusConnected) {
    if (!host_client_) return;
    view().set_host_status(str(texts::kRegistering), ColorRole::kWarn);
    send_host({{"type", msg::kRegisterHost},
               {"device_id", identity_.device_id},
               {"host_token", identity_.host_token}});
    return;
  }
  if (starts_with(text, "error:") || text == kStatusDisconnected) {
    host_registered_ = false;
    view().set_host_toggle(HostToggleLook::kOffline);
    view().set_host_status(str(texts::kOfflinePrefix) + text, ColorRole::kDanger);
    view().hide_loader();
    return;
  }
  view().set_host_status(text, std::nullopt);
}

void TolvaneApp::send_host(const json::object& message) {
  // Host-side messages go on the host connection as it is now; without one they are dropped.
  if (host_client_) host_client_->send(message);
}

void TolvaneApp::set_host_client(std::shared_ptr<RelayLink> client) {
  host_client_ = std::move(client);
  // host_link_ mirrors the current connection for the stream's send callback, which reads it from
  // the capture thread.
  host_link_->store(host_client_);
}

void TolvaneApp::mark_remote_activity() {
  if (stream_) stream_->note_remote_activity();
}

// When registered, this stops hosting; otherwise any connection still in progress is closed and a
// new one started. An empty relay field falls back to the environment's relay override; a value
// that normalizes to nothing only warns.
void TolvaneApp::toggle_host() {
  if (host_client_ && host_registered_) {
    stop_host();
    return;
  }
  if (host_client_) host_client_->close();
  std::string relay(text_util::trim(view().relay_field_text()));
  if (relay.empty()) relay = deps_.env.relay_override;
  std::string url = normalize_relay(relay);
  if (url.empty()) {
    view().show_warning(str(texts::kRelayRequiredTitle), str(texts::kRelayRequiredText));
    return;
  }
  view().set_relay_field_text(url);
  save_relay_setting();

  host_registered_ = false;
  // The callbacks hold a weak pointer, so events arriving after the queue is gone are dropped.
  std::weak_ptr<EventQueue> queue = queue_;
  set_host_client(deps_.make_relay(
      url,
      [queue](json::object m) {
        if (auto q = queue.lock()) q->post({EventKind::kHostMsg, std::move(m)});
      },
      [queue](std::string s) {
        if (auto q = queue.lock()) q->post({EventKind::kHostStatus, std::move(s)});
      }));
  view().set_host_toggle(HostToggleLook::kConnecting);
  view().show_loader(str(texts::kLoaderGoingOnline), texts::kLoaderGoingOnlinePercent);
  auto connection = host_client_;
  connection->connect();
  // The timer keeps the connection it was armed for, so a timeout from an earlier attempt is
  // recognized and ignored.
  deps_.timers->after(kRegistrationTimeout, [this, connection] { host_connect_timeout(connection); });
}

void TolvaneApp::host_connect_timeout(const std::shared_ptr<RelayLink>& connection) {
  // Ignored after shutdown, after this attempt was replaced, or once registration succeeded.
  if (shut_down_ || host_client_ != connection || host_registered_) return;
  connection->close();
  set_host_client(nullptr);
  view().set_host_toggle(HostToggleLook::kOffline);
  view().hide_loader();
  view().set_host_status(str(texts::kRegistrationTimedOut), ColorRole::kDanger);
}

void TolvaneApp::stop_host() {
  // session_end goes out before the stream and the connection are torn down, while the connection
  // can still carry it.
  if (host_session_)
    send_host({{"type", msg::kSessionEnd}, {"session_id", *host_session_}, {"reason", text::kHostStoppedSharing}});
  stream_.reset();
  if (host_client_) host_client_->close();
  set_host_client(nullptr);
  host_registered_ = false;
  host_session_.reset();
  view().set_host_toggle(HostToggleLook::kOffline);
  view().set_host_status(str(texts::kOffline), ColorRole::kMuted);
  view().set_active_banner("");
  view().hide_loader();
}

void TolvaneApp::handle_host_message(const json::object& message) {
  auto type_it = message.find("type");
  // A message without a text type is ignored, not abandoned with an error.
  if (type_it == message.end() || !type_it->value().is_string()) return;
  std::string_view type = type_it->value().get_string();

  if (type == msg::kHostRegistered) {
    host_registered_ = true;
    view().set_host_toggle(HostToggleLook::kOnline);
    bool internet = starts_with(normalize_relay(view().relay_field_text()), "wss://");
    view().set_host_status(str(texts::kOnlinePrefix) + str(internet ? texts::kInternetRelay : texts::kLanRelay),
                           ColorRole::kGood);
    view().hide_loader();
    return;
  }
  if (type == msg::kHostRegistrationDenied) {
    host_registered_ = false;
    view().set_host_toggle(HostToggleLook::kOffline);
    view().hide_loader();
    std::string reason = optional_text(message, "reason");
    if (reason.empty()) reason = str(text::kRegistrationDeniedDefault);
    view().set_host_status(str(texts::kOfflinePrefix) + reason, ColorRole::kDanger);
    view().show_error(str(texts::kIdentityTitle), reason);
    return;
  }
  if (type == msg::kSessionRequest) {
    start_authentication(message);
    return;
  }
  if (type == msg::kChallengeResponse) {
    verify_and_decide(message);
    return;
  }

  // The rest only concern the session hosted now; another session's messages change nothing.
  auto sid_it = message.find("session_id");
  if (sid_it == message.end() || !sid_it->value().is_string()) return;
  std::string session_id(sid_it->value().get_string());
  // Comparing with the optional matches only when a session is hosted and has this id; with none,
  // every such message is ignored.
  if (session_id != host_session_) return;

  if (type == msg::kMonitorSelect) {
    if (stream_) stream_->select_monitor(message);
  } else if (type == msg::kInput) {
    mark_remote_activity();
    if (stream_) stream_->apply_input(message);
  } else if (type == msg::kChat) {
    mark_remote_activity();
    std::string text = optional_text(message, "text");
    view().set_host_chat_line(str(texts::kChatRemotePrefix) + str(text_util::first_chars(text, kHostChatChars)));
  } else if (type == msg::kSessionActivity) {
    mark_remote_activity();
  } else if (type == msg::kViewerSuspended) {
    viewer_suspended_ = true;
    if (stream_) stream_->set_suspended(true);
    view().set_host_status(str(texts::kViewerPaused), ColorRole::kWarn);
  } else if (type == msg::kViewerResumed) {
    viewer_suspended_ = false;
    if (stream_) stream_->set_suspended(false);  // counts as remote activity too
    view().set_host_status(str(texts::kViewerResumed), ColorRole::kGood);
  } else if (type == msg::kSessionIdleWarning) {
    // Defaults to 300 s when the field is missing or null. Large unsigned values are clamped to
    // 2^62, doubles are truncated, and other kinds throw so the event is abandoned.
    long long remaining = 300;
    if (auto it = message.find("remaining_seconds"); it != message.end() && !it->value().is_null()) {
      const auto& v = it->value();
      if (v.is_int64()) remaining = v.get_int64();
      else if (v.is_uint64()) remaining = static_cast<long long>(std::min<std::uint64_t>(v.get_uint64(), 1ull << 62));
      else if (v.is_double() && std::isfinite(v.get_double())) remaining = static_cast<long long>(v.get_double());
      else throw std::invalid_argument("remaining_seconds is not a number");
    }
    // Rounds toward zero for positive values and away from zero for negative ones, then clamps to
    // at least 1: 300 gives 5, 59 gives 1, and -1 gives 1.
    long long minutes = remaining >= 0 ? remaining / 60 : -((-remaining + 59) / 60);
    if (minutes < 1) minutes = 1;
    view().set_host_status(str(texts::kIdleWarningPrefix) + std::to_string(minutes) + str(texts::kIdleWarningSuffix),
                           ColorRole::kWarn);
  } else if (type == msg::kSessionEnd) {
    end_session_locally(message);
  }
  // File transfer and voice messages are handled by their own parts of the client when they
  // are present; everything else (hello, error, permission_denied, ...) is ignored.
}

// A missing session_id throws before anything is stored or sent. A second request with the same id
// replaces the pending challenge and trust id.
void TolvaneApp::start_authentication(const json::object& message) {
  std::string session_id(required_string(message, "session_id"));
  std::string challenge = ids::make_challenge();
  pending_challenges_[session_id] = challenge;
  pending_viewer_trust_ids_[session_id] =
      str(text_util::first_chars(optional_text(message, "viewer_trust_id"), kMaxTrustIdChars));
  send_host({{"type", msg::kChallenge}, {"session_id", session_id}, {"challenge", challenge}});
  view().set_host_status(str(texts::kAuthenticating), std::nullopt);
  view().show_loader(str(texts::kLoaderVerifying), texts::kLoaderVerifyingPercent);
}

// Both pending entries are removed before the digest is checked, so a wrong answer cannot be
// retried against the same challenge. An answer with no pending challenge is denied.
void TolvaneApp::verify_and_decide(const json::object& message) {
  std::string session_id(required_string(message, "session_id"));
  // Each challenge admits one answer only, whatever the outcome.
  std::optional<std::string> challenge;
  if (auto it = pending_challenges_.find(session_id); it != pending_challenges_.end()) {
    challenge = std::move(it->second);
    pending_challenges_.erase(it);
  }
  std::string trust_id;
  if (auto it = pending_viewer_trust_ids_.find(session_id); it != pending_viewer_trust_ids_.end()) {
    trust_id = std::move(it->second);
    pending_viewer_trust_ids_.erase(it);
  }

  std::string digest;
  // A missing or non-string digest is compared as empty text.
  if (auto it = message.find("digest"); it != message.end() && it->value().is_string())
    digest = std::string(it->value().get_string());
  bool proven = challenge && crypto::constant_time_equal(
                                 digest, crypto::hmac_sha256_hex(one_time_key_, *challenge));
  if (!proven) {
    send_host({{"type", msg::kSessionDenied}, {"session_id", session_id}, {"reason", text::kIncorrectPassword}});
    view().set_host_status(str(texts::kDeniedIncorrect), std::nullopt);
    view().hide_loader();
    return;
  }

  // Trust only ever skips the dialog; the one-time key was checked above either way.
  const json::object* record = nullptr;
  // A record counts only when it is a non-empty object; a trust id not found, or left empty, goes
  // to the prompt.
  if (!trust_id.empty()) {
    if (auto it = trusted_devices_.find(trust_id); it != trusted_devices_.end() &&
                                                   it->value().is_object() && truthy(it->value()))
      record = &it->value().get_object();
  }
  bool trusted = record != nullptr;
  json::object permissions;
  bool keep_approved = true;
  if (trusted) {
    // A record without a permissions object approves with an empty one; keep_approved stays true
    // unless the record says otherwise.
    if (auto it = record->find("permissions"); it != record->end() && it->value().is_object())
      permissions = it->value().get_object();
    if (auto it = record->find("keep_approved"); it != record->end()) keep_approved = truthy(it->value());
  } else {
    // A modal prompt runs its own event loop; if the app shut down meanwhile, the request is
    // neither approved nor denied.
    std::optional<ApprovalDecision> decision =
        prompt_ ? prompt_->ask_session_permissions() : std::nullopt;
    if (shut_down_) return;
    if (!decision) {
      send_host({{"type", msg::kSessionDenied}, {"session_id", session_id}, {"reason", text::kHostDeclined}});
      view().set_host_status(str(texts::kDeclined), std::nullopt);
      view().hide_loader();
      return;
    }
    // Viewing is always granted, whatever was chosen in the dialog.
    decision->permissions.view = true;
    permissions = permissions_json(decision->permissions);
    keep_approved = decision->keep_approved;
    // A new record is written only when asked for, when the viewer sent a trust id, and when that
    // id is not stored yet; a failed save is ignored. created_at holds seconds since the epoch.
    if (decision->trust_device && !trust_id.empty() && !trusted_devices_.contains(trust_id)) {
      double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      trusted_devices_[trust_id] =
          json::object{{"permissions", permissions}, {"keep_approved", keep_approved}, {"created_at", now}};
      (void)deps_.store->save_trusted_devices(trusted_devices_);
    }
  }

  // The request becomes the hosted session; an earlier one is replaced, not ended, and its
  // capture thread stops.
  stream_.reset();
  host_session_ = session_id;
  session_permissions_ = permissions;
  viewer_suspended_ = false;

  send_host({{"type", msg::kSessionApproved},
             {"session_id", session_id},
             {"permissions", permissions},
             {"session_options", json::object{{"keep_approved", keep_approved}}}});
  // The send callback reports failure only for kFailed: with no connection, or a dropped message,
  // streaming goes on. Capture errors come back as host status text.
  if (deps_.make_stream) {
    std::weak_ptr<EventQueue> queue = queue_;
    auto link = host_link_;
    stream_ = deps_.make_stream(
        session_id,
        [link](const json::object& m) {
          auto client = link->load();
          return !client || client->send(m) != SendResult::kFailed;
        },
        [queue](const std::string& error) {
          if (auto q = queue.lock()) q->post({EventKind::kHostStatus, error});
        });
    // announce runs before start, so the monitor information precedes the first frame.
    stream_->announce();
  }

  view().set_active_banner(str(trusted ? texts::kBannerTrusted : texts::kBannerActive));
  view().set_host_status(str(trusted ? texts::kTrustedConnected : texts::kConnected), ColorRole::kGood);
  view().hide_loader();
  if (stream_) stream_->start();
}

void TolvaneApp::end_session_locally(const json::object& message) {
  // The stream stops before the session is forgotten, so no capture output follows the end.
  stream_.reset();
  host_session_.reset();
  viewer_suspended_ = false;
  view().set_active_banner("");
  view().set_host_status(str(texts::kReadyForConnections), ColorRole::kGood);
  view().hide_loader();
  std::string reason = optional_text(message, "reason");
  if (reason.empty()) reason = str(text::kRemoteSessionEndedDefault);
  view().show_info(str(texts::kSessionEndedTitle), reason);
}

void TolvaneApp::host_send_chat() {
  std::string text(text_util::trim(view().chat_entry_text()));
  const auto& session = host_session_;
  // Without a session the notice appears even for an empty entry.
  if (!session) {
    view().show_info(str(texts::kNoSessionTitle), str(texts::kNoSessionText));
    return;
  }
  if (text.empty()) return;
  send_host({{"type", msg::kChat}, {"session_id", *session}, {"text", text}});
  view().set_host_chat_line(str(texts::kChatYouPrefix) + str(text_util::first_chars(text, kHostChatChars)));
  view().clear_chat_entry();
}

void TolvaneApp::save_relay_setting() {
  // The field shows the normalized value even when saving fails.
  std::string value = normalize_relay(view().relay_field_text());
  view().set_relay_field_text(value);
  if (auto error = deps_.store->save_relay(value)) {
    view().show_error(str(texts::kNetworkSettingsTitle), str(texts::kSaveRelayFailedPrefix) + *error);
    return;
  }
  view().set_network_status(str(starts_with(value, "wss://") ? texts::kSavedInternet : texts::kSavedLan));
}

void TolvaneApp::manage_trusted_devices() {
  if (trusted_devices_.empty()) {
    view().show_info(str(texts::kTrustedDevicesTitle), str(texts::kNoTrustedDevices));
    return;
  }
  std::string question = std::to_string(trusted_devices_.size()) + str(texts::kTrustedCountSuffix);
  // Revoking removes every trusted device at once; declining changes nothing.
  if (!view().ask_yes_no(str(texts::kTrustedDevicesTitle), question)) return;
  trusted_devices_.clear();
  (void)deps_.store->save_trusted_devices(trusted_devices_);
  view().show_info(str(texts::kTrustedDevicesTitle), str(texts::kTrustedRevoked));
}

void TolvaneApp::wait_connections_closed(std::chrono::milliseconds limit) {
  // Waits only for the host connection; the limit applies to it alone.
  if (host_client_) host_client_->wait_closed(limit);
}

// Idempotent. Setting shut_down_ stops the pump and makes pending registration timeouts return
// without effect.
void TolvaneApp::shutdown() {
  if (shut_down_) return;
  stream_.reset();
  if (host_client_) host_client_->close();
  shut_down_ = true;
}

}  // namespace tolvane::client
