// The session broker: the tables of connections, registered hosts and sessions, the order of
// checks every incoming message passes, the rate limiter and the idle watchdog's pass.
//
// Thread-bound: every method runs on the relay's single event-loop thread. Handlers of different
// connections interleave only where they await a send, a close or a registry save, so the tables
// need no lock; after such an await a handler keeps the records it already holds (shared_ptr)
// rather than looking them up again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "identity_registry.h"
#include "relay_config.h"

namespace boost::json {
class parser;
}

namespace tolvane::relay {

// One end of a WebSocket connection as the broker sees it.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // Writes one text message and completes when the WebSocket layer has accepted it. Messages of
  // concurrent senders go out whole, one after another. Never throws: a closed or broken
  // connection swallows the message.
  virtual boost::asio::awaitable<void> send(std::string_view text) = 0;
  // Runs the close handshake with `code` and `reason`, bounded by the close time-out. Never throws.
  virtual boost::asio::awaitable<void> close(int code, std::string_view reason) = 0;
};

struct Peer {
  std::shared_ptr<PeerLink> link;
  std::string client_id;
  std::string role = "unknown";
  std::optional<std::string> device_id;
  double connected_at = 0;

  // Accept times of the rate window, oldest first from rate_head.
  std::vector<double> rate_times;
  std::size_t rate_head = 0;
  // Parse storage for large messages (frames, file chunks), kept so that a stream of them does
  // not allocate and free a fresh block per message.
  std::unique_ptr<unsigned char[]> arena;
  std::size_t arena_size = 0;
  // Text of the message being forwarded; only this connection's handler uses it.
  std::string out;
};

struct Session {
  std::string id;
  std::string host_id;
  std::optional<std::string> viewer_id;
  double created_at = 0;
  double last_user_activity = 0;
  bool approved = false;
  bool warned = false;
  std::string resume_token_hash;
  std::optional<double> viewer_suspended_at;
  bool keep_approved = false;
  std::string viewer_trust_id;
  boost::json::value permissions;
  std::uint64_t order = 0;  // position in table order
};

class Broker {
 public:
  using Clock = std::function<double()>;          // monotonic seconds
  using WallClock = std::function<std::int64_t()>;  // seconds since 1970

  // `clock` and `wall` default to the system clocks; tests inject their own.
  Broker(const RelayConfig& config, IdentityRegistry& registry, Clock clock = {}, WallClock wall = {});
  ~Broker();

  // Makes the connection record and enters it in the peers table.
  std::shared_ptr<Peer> accept(std::shared_ptr<PeerLink> link);
  // Sends `hello`.
  boost::asio::awaitable<void> greet(std::shared_ptr<Peer> peer);
  // Handles one received message completely, sends included.
  boost::asio::awaitable<void> handle(std::shared_ptr<Peer> peer, std::string_view text);
  // Clean-up after the connection closed.
  boost::asio::awaitable<void> closed(std::shared_ptr<Peer> peer);

  // One pass of the idle watchdog at monotonic time `now`.
  boost::asio::awaitable<void> watchdog_pass(double now);

  // The idle limit in force now, from the number of approved sessions.
  std::int64_t idle_limit() const;
  bool is_registered(const std::string& device_id) const { return hosts_.count(device_id) != 0; }

  // For tests and the shutdown path.
  std::size_t session_count() const { return sessions_.size(); }
  std::size_t peer_count() const { return peers_.size(); }
  std::shared_ptr<Session> find_session(const std::string& id) const;
  std::vector<std::shared_ptr<Peer>> peers_snapshot() const;

 private:
  using Object = boost::json::object;

  bool rate_admit(Peer& peer);
  boost::asio::awaitable<void> send(const std::shared_ptr<Peer>& to, std::string text);
  std::shared_ptr<Peer> peer_by_id(const std::optional<std::string>& id) const;
  std::shared_ptr<Peer> other_end(const Session& s, const Peer& sender) const;
  void touch(Session& s);

  boost::asio::awaitable<void> on_register(std::shared_ptr<Peer> peer, const Object& msg);
  boost::asio::awaitable<void> on_request(std::shared_ptr<Peer> peer, const Object& msg);
  boost::asio::awaitable<void> on_resume(std::shared_ptr<Peer> peer, const Object& msg);
  boost::asio::awaitable<void> on_approved(std::shared_ptr<Peer> peer, std::shared_ptr<Session> s,
                                           const Object& msg);
  boost::asio::awaitable<void> forward(std::shared_ptr<Peer> peer, std::shared_ptr<Peer> to,
                                       const boost::json::value& msg);

  void add_session(std::shared_ptr<Session> s);
  void remove_session(const std::string& id);
  std::vector<std::shared_ptr<Session>> sessions_snapshot() const;

  RelayConfig config_;
  IdentityRegistry& registry_;
  Clock clock_;
  WallClock wall_;

  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> hosts_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::uint64_t, std::shared_ptr<Session>> session_order_;
  std::uint64_t next_order_ = 0;

  // Parsing finishes before any await, so one parser serves every connection; values live in
  // the storage the caller hands it.
  std::unique_ptr<boost::json::parser> parser_;
};

}  // namespace tolvane::relay
