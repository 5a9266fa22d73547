/*
 * Implements LAN discovery over UDP broadcast with one-line JSON datagrams. The prober broadcasts
 * a probe that names a device ID, and the responder answers only when answer_for finds that ID
 * registered. The prober accepts the first answer whose type and ID match and builds a WebSocket
 * address from the sender's address and the answered relay port. A small owning socket wrapper
 * closes its descriptor on destruction. The machine's own LAN address is found by asking the
 * system for a route instead of listing interfaces.
 */
#include "tolvane/common/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tolvane/common/json_writer.h"
#include "tolvane/common/protocol.h"
#include "tolvane/common/text.h"

namespace tolvane::discovery {
namespace {

// Any datagram that does not parse to a JSON object, such as invalid UTF-8 or a top-level array,
// yields nullopt, so callers drop it.
std::optional<boost::json::object> parse_object(std::string_view datagram) {
  boost::system::error_code ec;
  auto v = boost::json::parse(datagram, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A JSON member as text (strings as they are, anything else as its JSON), for comparing IDs
// that a sender may have written as numbers.
std::string as_text(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::spaced(v);
}

// Owns one IPv4 datagram descriptor and deletes copying, so only one object closes it. fd() is
// negative when socket() failed, and callers check it before use.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Both messages use the spaced writer style, and the tests pin the exact probe text and the
// answer's length.
std::string make_probe(std::string_view device_id) {
  boost::json::object o;
  o["type"] = msg::kDiscover;
  o["device_id"] = device_id;
  o["version"] = kVersion;
  return json::spaced(o);
}

std::string make_answer(std::string_view device_id, std::int64_t relay_port, std::int64_t web_port) {
  boost::json::object o;
  o["type"] = msg::kHere;
  o["device_id"] = device_id;
  o["relay_port"] = relay_port;
  o["web_port"] = web_port;
  o["version"] = kVersion;
  return json::spaced(o);
}

// A missing or null ID becomes an empty string that is still passed to is_registered. The ID is
// trimmed, and the answer echoes the trimmed form, so "  123456789 " is answered as "123456789".
std::optional<std::string> answer_for(std::string_view datagram,
                                      const std::function<bool(const std::string&)>& is_registered,
                                      std::int64_t relay_port, std::int64_t web_port) {
  auto obj = parse_object(datagram);
  if (!obj) return std::nullopt;
  const auto* type = obj->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != msg::kDiscover) return std::nullopt;
  std::string id;
  if (const auto* d = obj->if_contains("device_id"); d && !d->is_null())
    id = std::string(text_util::trim(as_text(*d)));
  if (!is_registered(id)) return std::nullopt;
  return make_answer(id, relay_port, web_port);
}

// Returns the relay port to connect to, or nullopt so the caller ignores the datagram.
std::optional<std::int64_t> match_answer(std::string_view datagram, std::string_view device_id,
                                         std::int64_t default_relay_port) {
  auto obj = parse_object(datagram);
  if (!obj) return std::nullopt;
  const auto* type = obj->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != msg::kHere) return std::nullopt;
  const auto* id = obj->if_contains("device_id");
  if (!id || as_text(*id) != device_id) return std::nullopt;
  const auto* port = obj->if_contains("relay_port");
  // A missing or null relay_port means the peer uses the default.
  if (!port || port->is_null()) return default_relay_port;
  std::int64_t p = 0;
  if (port->is_int64()) {
    p = port->get_int64();
  } else if (port->is_uint64()) {
    return std::nullopt;
  } else if (port->is_bool()) {
    p = port->get_bool() ? 1 : 0;
  } else {
    return std::nullopt;  // a port that is not a whole number: skip the answer
  }
  // An explicit 0 also falls back: with default 8787, a relay_port of 0 yields 8787.
  return p == 0 ? default_relay_port : p;
}

// Returns the dotted IPv4 address the system would send from toward a fixed outside address, or
// fallback when any step fails.
std::string own_lan_address(const std::string& fallback) {
  Socket s;
  if (s.fd() < 0) return fallback;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  // Connecting a datagram socket sends nothing; it only makes the system pick a route.
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return fallback;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return fallback;
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return fallback;
  return buf;
}

// Builds the probe, finds the LAN address, sets up one socket, sends to the limited broadcast
// address and the subnet broadcast address, then reads until the deadline. The status stays at its
// default unless socket setup fails or an answer matches.
ProbeOutcome probe(std::string_view device_id, const ProberConfig& config) {
  ProbeOutcome outcome;
  const std::string datagram = make_probe(device_id);
  const std::string lan = own_lan_address(config.fallback_address);

  Socket s;
  int one = 1;
  // A 250 ms receive timeout makes recvfrom return regularly so the loop can recheck the deadline;
  // without it, one blocking call could outlast config.wait.
  timeval tv{0, 250000};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The checks stop at the first failing call, and that call's errno becomes the error text.
  if (s.fd() < 0 || ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    outcome.status = ProbeOutcome::Status::kSocketError;
    outcome.error = std::strerror(errno);
    return outcome;
  }

  std::vector<std::string> targets{"255.255.255.255"};
  in_addr parsed{};
  if (std::count(lan.begin(), lan.end(), '.') == 3 && ::inet_pton(AF_INET, lan.c_str(), &parsed) == 1)
    targets.push_back(lan.substr(0, lan.rfind('.')) + ".255");
  for (const auto& t : targets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(config.discovery_port));
    ::inet_pton(AF_INET, t.c_str(), &to.sin_addr);
    // A target that cannot be reached is skipped; the other one may still answer.
    (void)::sendto(s.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }

  // steady_clock keeps changes to the wall clock from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + config.wait;
  char buf[kMaxDatagram];
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // Timeouts and interrupts loop back to the deadline check.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return outcome;  // any other receive error ends the wait without a result
    }
    auto port = match_answer({buf, static_cast<std::size_t>(n)}, device_id, config.default_relay_port);
    // Datagrams that do not match, such as other devices' answers or probes, are skipped, and the
    // wait continues.
    if (!port) continue;
    char addr[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    outcome.status = ProbeOutcome::Status::kFound;
    outcome.found = Found{"ws://" + std::string(addr) + ":" + std::to_string(*port), addr, *port};
    return outcome;
  }
  return outcome;
}

}  // namespace tolvane::discovery
