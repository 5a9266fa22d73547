/*
 * Implements the relay's session broker. Each connection gets a Peer record in peers_ from accept.
 * Every received text then goes through handle: rate admission, parsing into arena storage,
 * dispatch by type to registration, session request or resume, and for all other types checks of
 * session membership, approval and permission before the message is forwarded or answered. hosts_,
 * sessions_ and the ordered session_order_ are shared by all handlers; add_session and
 * remove_session keep the last two in step. closed and watchdog_pass iterate snapshots and look a
 * session up again before removing it, because every send awaits and other handlers may change the
 * tables meanwhile.
 */
#include "broker.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <ctime>

#include "tolvane/common/crypto.h"
#include "tolvane/common/ids.h"
#include "tolvane/common/json_writer.h"
#include "tolvane/common/protocol.h"
#include "tolvane/common/text.h"

namespace tolvane::relay {
namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// viewer_trust_id is cut to at most this many characters before it is stored in the session and
// passed to the host.
constexpr std::size_t kTrustIdChars = 128;
// Messages from this size on are parsed into the connection's kept arena.
constexpr std::size_t kArenaThreshold = 32 * 1024;

// Members taken "as text": strings as they are, absent or null as empty, anything else as its
// JSON text (so an ID sent as a number compares like its digits).
std::string as_text(const bj::object& o, std::string_view key) {
  // Example: {"device_id":123456789} gives "123456789" and {"device_id":true} gives "true". A
  // missing key, or JSON null, gives an empty string, which callers such as the session lookup in
  // handle treat as no match rather than as a failure.
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  return json::compact(*v);
}

// Every new session starts with these permissions. View, control and chat are granted; files and
// audio stay off until an approval carries a non-empty permissions object.
bj::value default_permissions() {
  bj::object o;
  o.emplace(perm::kView, true);
  o.emplace(perm::kControl, true);
  o.emplace(perm::kChat, true);
  o.emplace(perm::kFiles, false);
  o.emplace(perm::kAudio, false);
  return o;
}

// Relay-made messages are composed outside the coroutines: GCC 12 miscompiles braced
// initializer lists inside coroutine bodies.
inline void put(bj::object&) {}
// Consumes key/value pairs two at a time, and the empty overload ends the recursion. An odd number
// of arguments leaves a lone key that matches no overload, so it does not compile.
template <class V, class... Rest>
void put(bj::object& o, std::string_view key, V&& value, Rest&&... rest) {
  o.emplace(key, bj::value(std::forward<V>(value)));
  put(o, std::forward<Rest>(rest)...);
}
template <class... Members>
std::string compose(Members&&... members) {
  bj::object o;
  put(o, std::forward<Members>(members)...);
  std::string text;
  json::write(text, o, {json::Style::kCompact});
  return text;
}

// The permission a message type needs, or none.
std::optional<std::string_view> permission_for(std::string_view type) {
  // Matching on prefixes covers every file_ and audio_ type, file_result included. Example:
  // "file_chunk" needs files and "audio_stop" needs audio, while "challenge" or
  // "session_keepalive" need nothing.
  if (type == msg::kInput) return perm::kControl;
  if (type == msg::kChat) return perm::kChat;
  if (type.starts_with("file_")) return perm::kFiles;
  if (type.starts_with("audio_")) return perm::kAudio;
  if (type == msg::kFrame || type == msg::kScreenMeta || type == msg::kMonitorList ||
      type == msg::kMonitorSelect)
    return perm::kView;
  return std::nullopt;
}

// Only a JSON true grants a permission. A missing key, a string "true" or the number 1 refuse, and
// a permissions value that is not an object refuses everything.
bool grants(const bj::value& permissions, std::string_view name) {
  if (!permissions.is_object()) return false;
  const auto* v = permissions.get_object().if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

// Only user-driven types reset the idle clock. Frames, screen metadata and monitor lists are
// absent, so a host that only streams does not keep its session from idling out.
bool counts_as_activity(std::string_view t) {
  return t == msg::kInput || t == msg::kMonitorSelect || t == msg::kChat || t == msg::kFileOffer ||
         t == msg::kFileAccept || t == msg::kFileChunk || t == msg::kFileComplete ||
         t == msg::kFileCancel || t == msg::kAudioStart || t == msg::kAudioChunk ||
         t == msg::kAudioStop || t == msg::kSessionKeepalive;
}

// The types forwarded unchanged to the other end of the session. Any other type that reaches the
// end of handle gets an unknown-type error.
bool is_routed(std::string_view t) {
  return t == msg::kChallenge || t == msg::kChallengeResponse || t == msg::kFrame ||
         t == msg::kScreenMeta || t == msg::kMonitorList || t == msg::kMonitorSelect ||
         t == msg::kInput || t == msg::kChat || t == msg::kFileOffer || t == msg::kFileAccept ||
         t == msg::kFileChunk || t == msg::kFileComplete || t == msg::kFileCancel ||
         t == msg::kFileResult || t == msg::kAudioStart || t == msg::kAudioChunk ||
         t == msg::kAudioStop;
}

// The default monotonic clock: steady_clock time as fractional seconds.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty Clock or WallClock is replaced by the system clock. The single parser is made once here
// and shared by every connection.
Broker::Broker(const RelayConfig& config, IdentityRegistry& registry, Clock clock, WallClock wall)
    : config_(config),
      registry_(registry),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      wall_(wall ? std::move(wall) : WallClock([] { return static_cast<std::int64_t>(std::time(nullptr)); })),
      parser_(std::make_unique<bj::parser>()) {}

Broker::~Broker() = default;

// The new peer is keyed in peers_ by its generated client_id, which later serves as its host_id or
// viewer_id in sessions.
std::shared_ptr<Peer> Broker::accept(std::shared_ptr<PeerLink> link) {
  auto peer = std::make_shared<Peer>();
  peer->link = std::move(link);
  peer->client_id = ids::make_peer_id();
  peer->connected_at = clock_();
  peers_[peer->client_id] = peer;
  return peer;
}

asio::awaitable<void> Broker::greet(std::shared_ptr<Peer> peer) {
  co_await send(peer, compose("type", msg::kHello, "client_id", peer->client_id, "version", kVersion));
}

std::shared_ptr<Session> Broker::find_session(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> Broker::peers_snapshot() const {
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

std::shared_ptr<Peer> Broker::peer_by_id(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  auto it = peers_.find(*id);
  return it == peers_.end() ? nullptr : it->second;
}

// The host's other end is the current viewer, which is null while the viewer is suspended. The
// viewer's other end is the host. Anyone else gets null, and send and forward do nothing for a
// null peer.
std::shared_ptr<Peer> Broker::other_end(const Session& s, const Peer& sender) const {
  if (sender.client_id == s.host_id) return peer_by_id(s.viewer_id);
  if (s.viewer_id && *s.viewer_id == sender.client_id) return peer_by_id(s.host_id);
  return nullptr;
}

// Clearing warned lets the watchdog warn again after the next idle stretch.
void Broker::touch(Session& s) {
  s.last_user_activity = clock_();
  s.warned = false;
}

// Counts every approved session, suspended and keep_approved ones included, and checks thresholds
// from the highest down. With the configuration the tests use, ten approved sessions give 3600 and
// an eleventh gives 2700.
std::int64_t Broker::idle_limit() const {
  std::int64_t approved = 0;
  for (const auto& [id, s] : sessions_)
    if (s->approved) ++approved;
  if (approved >= config_.load_critical) return config_.idle_critical;
  if (approved >= config_.load_high) return config_.idle_high;
  if (approved >= config_.load_moderate) return config_.idle_moderate;
  return config_.idle_low;
}

// Sliding-window limiter. Entries before rate_head have expired. A time exactly kRateWindowSeconds
// old still counts, because the comparison is strict. Refused messages are never recorded, so
// refusals do not extend the window. Example with a limit of 3: accepts at 1000, 1001 and 1002
// refuse at 1005; at 1010.001 the 1000 entry drops out and one more is admitted.
bool Broker::rate_admit(Peer& peer) {
  const double now = clock_();
  auto& q = peer.rate_times;
  while (peer.rate_head < q.size() && q[peer.rate_head] < now - kRateWindowSeconds) ++peer.rate_head;
  // Compacts only when more than 64 entries have expired and they are over half the vector, so the
  // erase cost is amortised over many calls.
  if (peer.rate_head > 64 && peer.rate_head * 2 > q.size()) {
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(peer.rate_head));
    peer.rate_head = 0;
  }
  if (static_cast<std::int64_t>(q.size() - peer.rate_head) >= config_.rate_messages) return false;
  q.push_back(now);
  return true;
}

// Orders only grow, so session_order_ iterates in creation order, and snapshots, closed and the
// watchdog follow that order.
void Broker::add_session(std::shared_ptr<Session> s) {
  s->order = ++next_order_;
  session_order_[s->order] = s;
  sessions_[s->id] = std::move(s);
}

// Removes the session from both tables; an unknown id is ignored.
void Broker::remove_session(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  session_order_.erase(it->second->order);
  sessions_.erase(it);
}

// Copies the shared_ptrs so a loop can keep going while awaited sends remove sessions.
std::vector<std::shared_ptr<Session>> Broker::sessions_snapshot() const {
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(session_order_.size());
  for (const auto& [order, s] : session_order_) out.push_back(s);
  return out;
}

asio::awaitable<void> Broker::send(const std::shared_ptr<Peer>& to, std::string text) {
  if (!to) co_return;
  co_await to->link->send(text);
}

asio::awaitable<void> Broker::handle(std::shared_ptr<Peer> peer, std::string_view text) {
  // Every text counts toward the limit before parsing, even invalid JSON. A refused message gets
  // the error reply and is otherwise dropped.
  if (!rate_admit(*peer)) {
    co_await send(peer, compose("type", msg::kError, "message", text::kRateLimitExceeded));
    co_return;
  }

  // Large messages are parsed into the connection's arena, small ones into a fresh one.
  std::optional<bj::monotonic_resource> storage;
  if (text.size() >= kArenaThreshold) {
    // Sizes the arena at the text length plus an eighth plus 4096, then rounds up to a multiple of
    // 64 KiB. Example: a 32768-byte message needs 40960 and gets a 65536-byte arena. The arena
    // only ever grows and is reused for later large messages.
    const std::size_t need = text.size() + text.size() / 8 + 4096;
    if (peer->arena_size < need) {
      const std::size_t size = (need + 0xFFFF) & ~std::size_t{0xFFFF};
      peer->arena.reset(new unsigned char[size]);
      peer->arena_size = size;
    }
    storage.emplace(peer->arena.get(), peer->arena_size);
  } else {
    storage.emplace();
  }
  // parsed is declared after storage, so it is destroyed first. Its values may point into the
  // resource, which must outlive them.
  bj::value parsed;
  {
    boost::system::error_code ec;
    // The storage_ptr does not own the resource; it only points at storage for this parse.
    parser_->reset(bj::storage_ptr(&*storage));
    parser_->write(text.data(), text.size(), ec);
    // Malformed JSON is dropped without a reply, as is a non-object or a missing or non-string
    // type below.
    if (ec) co_return;
    parsed = parser_->release();
  }
  if (!parsed.is_object()) co_return;
  const bj::object& msg = parsed.get_object();
  const auto* type_value = msg.if_contains("type");
  if (!type_value || !type_value->is_string()) co_return;
  const std::string_view type = type_value->get_string();

  // These three types are handled before the session checks, because the sender is not yet part of
  // the session they concern.
  if (type == msg::kRegisterHost) {
    co_await on_register(peer, msg);
    co_return;
  }
  if (type == msg::kRequestSession) {
    co_await on_request(peer, msg);
    co_return;
  }
  if (type == msg::kResumeSession) {
    co_await on_resume(peer, msg);
    co_return;
  }

  auto found = sessions_.find(as_text(msg, "session_id"));
  if (found == sessions_.end()) co_return;
  std::shared_ptr<Session> s = found->second;
  // A suspended viewer's viewer_id is cleared, so its old connection matches neither side and its
  // messages are dropped here.
  const bool from_host = s->host_id == peer->client_id;
  const bool from_viewer = s->viewer_id && *s->viewer_id == peer->client_id;
  if (!from_host && !from_viewer) co_return;

  if (type == msg::kSessionApproved) {
    co_await on_approved(peer, s, msg);
    co_return;
  }
  // Either side can deny or end. The session is looked up again after the forward's await, so a
  // session that closed or the watchdog already removed, or one replaced under the same id, is not
  // removed twice.
  if (type == msg::kSessionDenied || type == msg::kSessionEnd) {
    co_await forward(peer, other_end(*s, *peer), parsed);
    auto still = sessions_.find(s->id);
    if (still != sessions_.end() && still->second == s) remove_session(s->id);
    co_return;
  }
  // Before approval, only the challenge exchange may pass; everything else is dropped silently.
  if (!s->approved && type != msg::kChallenge && type != msg::kChallengeResponse) co_return;
  if (auto needed = permission_for(type); needed && !grants(s->permissions, *needed)) {
    co_await send(peer, compose("type", msg::kPermissionDenied, "session_id", s->id, "feature", type));
    co_return;
  }
  // Activity is recorded before the keepalive reply and the forward, so idle_limit and the
  // watchdog see the fresh time.
  if (counts_as_activity(type)) touch(*s);

  if (type == msg::kSessionKeepalive) {
    // A keepalive is not forwarded itself. The sender gets an ack with the current limit, and the
    // other end gets a session_activity notice.
    co_await send(peer, compose("type", msg::kSessionKeepaliveAck, "session_id", s->id, "idle_timeout_seconds", idle_limit()));
    co_await send(other_end(*s, *peer), compose("type", msg::kSessionActivity, "session_id", s->id));
    co_return;
  }
  if (is_routed(type)) {
    co_await forward(peer, other_end(*s, *peer), parsed);
    co_return;
  }
  co_await send(peer, compose("type", msg::kError, "message", text::kUnknownMessageType));
}

asio::awaitable<void> Broker::forward(std::shared_ptr<Peer> peer, std::shared_ptr<Peer> to,
                                      const bj::value& message) {
  // Re-serialises the parsed value in compact form rather than passing the received text on.
  if (!to) co_return;
  // The sender's buffer stays valid until the receiver's write completed, since this handler
  // is the only user of it and waits here.
  peer->out.clear();
  json::write(peer->out, message, {json::Style::kCompact});
  co_await to->link->send(peer->out);
  // A single huge message should not pin its buffer for the connection's lifetime.
  if (peer->out.capacity() > 4 * 1024 * 1024) std::string().swap(peer->out);
}

asio::awaitable<void> Broker::on_register(std::shared_ptr<Peer> peer, const bj::object& msg) {
  const std::string device_id(text_util::trim(as_text(msg, "device_id")));
  const std::string token(text_util::trim(as_text(msg, "host_token")));
  // The trimmed ID must pass is_digits for 9, as "123456789" does; a failure is refused before the
  // registry is asked.
  if (!text_util::is_digits(device_id, 9)) {
    co_await send(peer, compose("type", msg::kHostRegistrationDenied, "reason", text::kInvalidDeviceId));
    co_return;
  }
  // On acceptance, outcome.text is the identity reported back; on refusal, it is the reason sent
  // to the host.
  const auto outcome = registry_.check(device_id, token, wall_());
  if (!outcome.accepted) {
    co_await send(peer, compose("type", msg::kHostRegistrationDenied, "device_id", device_id, "reason", outcome.text));
    co_return;
  }
  // A claim is answered only once it is on disk.
  co_await registry_.wait_saved(outcome.save_ticket);

  // An older connection registered under this device ID is told, then closed. Its hosts_ entry is
  // overwritten below, so its own closed() later finds another peer there and leaves the entry
  // alone.
  if (auto it = hosts_.find(device_id); it != hosts_.end() && it->second != peer) {
    std::shared_ptr<Peer> replaced = it->second;
    co_await send(replaced, compose("type", msg::kError, "message", text::kHostReconnectedError));
    co_await replaced->link->close(text::kHostReconnectedCloseCode, text::kHostReconnectedCloseReason);
  }
  // Only the latest ID stays registered for a connection; an earlier one would otherwise
  // outlive the connection in the hosts table.
  if (peer->device_id && *peer->device_id != device_id) {
    auto old = hosts_.find(*peer->device_id);
    if (old != hosts_.end() && old->second == peer) hosts_.erase(old);
  }
  peer->role = "host";
  peer->device_id = device_id;
  hosts_[device_id] = peer;
  co_await send(peer, compose("type", msg::kHostRegistered, "device_id", device_id, "identity", outcome.text, "version", kVersion));
}

asio::awaitable<void> Broker::on_request(std::shared_ptr<Peer> peer, const bj::object& msg) {
  // Every request creates a new session, even if the same viewer asks again. An unregistered
  // device gets session_unavailable and no session is made.
  auto host = hosts_.find(as_text(msg, "device_id"));
  if (host == hosts_.end()) {
    co_await send(peer, compose("type", msg::kSessionUnavailable, "reason", text::kDeviceUnavailable));
    co_return;
  }
  std::shared_ptr<Peer> host_peer = host->second;
  auto s = std::make_shared<Session>();
  s->id = ids::make_session_id();
  s->host_id = host_peer->client_id;
  s->viewer_id = peer->client_id;
  // created_at bounds how long the session may stay pending; last_user_activity starts the idle
  // clock from creation.
  s->created_at = s->last_user_activity = clock_();
  s->viewer_trust_id = std::string(text_util::first_chars(as_text(msg, "viewer_trust_id"), kTrustIdChars));
  s->permissions = default_permissions();
  add_session(s);
  peer->role = "viewer";
  // The host is told first; the tests rely on session_request being the host's first message.
  co_await send(host_peer, compose("type", msg::kSessionRequest, "session_id", s->id, "viewer_id", peer->client_id, "viewer_trust_id", s->viewer_trust_id));
  co_await send(peer, compose("type", msg::kSessionPending, "session_id", s->id));
}

asio::awaitable<void> Broker::on_approved(std::shared_ptr<Peer> peer, std::shared_ptr<Session> s,
                                          const bj::object& msg) {
  // An approval from the viewer is dropped without a reply.
  if (peer->client_id != s->host_id) co_return;
  const auto* perms = msg.if_contains("permissions");
  const auto* options = msg.if_contains("session_options");
  // Null, false and {} keep the current permissions; any other non-object is not an approval
  // this relay can act on.
  if (perms && !perms->is_null() && !perms->is_object() && !(perms->is_bool() && !perms->get_bool())) co_return;
  if (options && !options->is_null() && !options->is_object()) co_return;

  s->approved = true;
  if (perms && perms->is_object() && !perms->get_object().empty())
    s->permissions = bj::value(*perms, bj::storage_ptr());  // out of the message's arena
  // Reset on every approval; only a boolean true in session_options keeps it set.
  s->keep_approved = false;
  if (options && options->is_object()) {
    const auto* keep = options->get_object().if_contains("keep_approved");
    s->keep_approved = keep && keep->is_bool() && keep->get_bool();
  }
  touch(*s);
  const std::string token = ids::make_token();
  // Only the hash is kept. The plain token goes to the viewer alone, and a repeated approval
  // issues a new token that replaces the old one.
  s->resume_token_hash = crypto::sha256_hex(token);
  co_await send(peer_by_id(s->viewer_id), compose("type", msg::kSessionApproved, "session_id", s->id, "resume_token", token, "permissions", s->permissions, "idle_timeout_seconds", idle_limit(), "keep_approved", s->keep_approved));
}

asio::awaitable<void> Broker::on_resume(std::shared_ptr<Peer> peer, const bj::object& msg) {
  const std::string session_id = as_text(msg, "session_id");
  const std::string presented = as_text(msg, "resume_token");
  std::shared_ptr<Session> s = find_session(session_id);
  // Every kind of failure gets the same reply. An unapproved session or an empty token is refused
  // before any hashing.
  if (!s || !s->approved || presented.empty() ||
      !crypto::constant_time_equal(crypto::sha256_hex(presented), s->resume_token_hash)) {
    co_await send(peer, compose("type", msg::kResumeDenied, "reason", text::kResumeInvalid));
    co_return;
  }
  // A viewer still connected elsewhere is told the session ended, but its connection stays open;
  // it just no longer matches the session.
  if (s->viewer_id && *s->viewer_id != peer->client_id) {
    co_await send(peer_by_id(s->viewer_id), compose("type", msg::kSessionEnd, "session_id", s->id, "reason", text::kSessionResumedElsewhere));
  }
  s->viewer_id = peer->client_id;
  // Clearing the suspension makes the watchdog's second loop keep this session even if it was
  // marked to expire during this pass.
  s->viewer_suspended_at.reset();
  touch(*s);
  peer->role = "viewer";
  const std::string token = ids::make_token();
  // The token is rotated on every resume, so each token can be used only once.
  s->resume_token_hash = crypto::sha256_hex(token);
  co_await send(peer, compose("type", msg::kSessionResumed, "session_id", s->id, "resume_token", token, "permissions", s->permissions, "idle_timeout_seconds", idle_limit(), "keep_approved", s->keep_approved));
  co_await send(peer_by_id(s->host_id), compose("type", msg::kViewerResumed, "session_id", s->id));
}

asio::awaitable<void> Broker::closed(std::shared_ptr<Peer> peer) {
  // The entry is erased only if it still holds this peer object.
  if (auto it = peers_.find(peer->client_id); it != peers_.end() && it->second == peer) peers_.erase(it);
  std::vector<double>().swap(peer->rate_times);
  if (peer->device_id) {
    auto it = hosts_.find(*peer->device_id);
    if (it != hosts_.end() && it->second == peer) hosts_.erase(it);
  }
  for (const auto& s : sessions_snapshot()) {
    // A departing host ends each session it hosts and notifies the viewer.
    if (s->host_id == peer->client_id) {
      co_await send(peer_by_id(s->viewer_id), compose("type", msg::kSessionEnd, "session_id", s->id, "reason", text::kHostDisconnected));
      if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) remove_session(s->id);
    } else if (s->viewer_id && *s->viewer_id == peer->client_id) {
      // An approved session is suspended so its viewer can resume it. A pending session is removed
      // without any notice to the host.
      if (s->approved && !s->resume_token_hash.empty()) {
        s->viewer_suspended_at = clock_();
        s->viewer_id.reset();
        // Reports mobile_grace itself, although the watchdog expires the suspension after the
        // smaller of grace and the idle limit.
        co_await send(peer_by_id(s->host_id), compose("type", msg::kViewerSuspended, "session_id", s->id, "resume_grace_seconds", config_.mobile_grace));
      } else if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) {
        remove_session(s->id);
      }
    }
  }
}

asio::awaitable<void> Broker::watchdog_pass(double now) {
  // The limit is fixed at the start of the pass, so sessions ended in this pass do not change it
  // for the rest.
  const std::int64_t limit = idle_limit();
  // Sessions are only marked while sends await and are removed afterwards, each after a recheck of
  // why it was marked.
  enum class Why { kExpired, kPending, kIdle };
  std::vector<std::pair<std::shared_ptr<Session>, Why>> marked;

  for (const auto& s : sessions_snapshot()) {
    if (s->viewer_suspended_at) {
      if (s->keep_approved) continue;
      // Example: with a grace of 600 and a limit of 3600, the session ends 600 s after suspension,
      // exactly at the boundary. A keep_approved session never expires here.
      if (now - *s->viewer_suspended_at >= static_cast<double>(std::min(config_.mobile_grace, limit))) {
        co_await send(peer_by_id(s->host_id), compose("type", msg::kSessionEnd, "session_id", s->id, "reason", text::kSuspendedViewerExpired));
        marked.emplace_back(s, Why::kExpired);
      }
      continue;
    }
    if (!s->approved) {
      // Strictly greater: a 180-second lifetime keeps the session at exactly 180 and drops it at
      // 180.5, with no message to either side.
      if (now - s->created_at > kPendingLifetimeSeconds) marked.emplace_back(s, Why::kPending);
      continue;
    }
    if (s->keep_approved) continue;
    // The max keeps a now earlier than the last activity from giving a negative idle time.
    const double idle = std::max(0.0, now - s->last_user_activity);
    const double remaining = static_cast<double>(limit) - idle;
    // Example: limit 1000 and warn 300. At 705.5 s idle, remaining is 294.5, so a warning is sent
    // with remaining_seconds 294 (truncated). At 1000 s, remaining is 0 and the session ends.
    if (remaining <= 0) {
      const std::string end = compose("type", msg::kSessionEnd, "session_id", s->id, "reason", text::kIdleLimitEnded);
      co_await send(peer_by_id(s->host_id), end);
      co_await send(peer_by_id(s->viewer_id), end);
      marked.emplace_back(s, Why::kIdle);
    } else if (remaining <= static_cast<double>(config_.idle_warn) && !s->warned) {
      // Set before the sends: activity while they wait clears it again, as it should.
      s->warned = true;
      const std::string warning = compose("type", msg::kSessionIdleWarning, "session_id", s->id, "remaining_seconds",
                                          static_cast<std::int64_t>(remaining), "idle_timeout_seconds", limit);
      co_await send(peer_by_id(s->host_id), warning);
      co_await send(peer_by_id(s->viewer_id), warning);
    }
  }

  for (const auto& [s, why] : marked) {
    auto it = sessions_.find(s->id);
    // Skips sessions already removed, or replaced under the same id, during the sends.
    if (it == sessions_.end() || it->second != s) continue;
    // A viewer that resumed, or a host that approved, while the pass was sending keeps its session.
    if (why == Why::kExpired && !s->viewer_suspended_at) continue;
    if (why == Why::kPending && s->approved) continue;
    remove_session(s->id);
  }
}

}  // namespace tolvane::relay
