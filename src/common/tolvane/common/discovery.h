// LAN discovery: a prober broadcasts a Device ID on the discovery port; every relay with
// discovery switched on answers when a host is registered under that ID.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::discovery {

inline constexpr std::size_t kMaxDatagram = 4096;

// The probe datagram for `device_id` (74 bytes for a 9-digit ID).
std::string make_probe(std::string_view device_id);

// The answer datagram.
std::string make_answer(std::string_view device_id, std::int64_t relay_port, std::int64_t web_port);

// The responder's decision for one received datagram: the answer to send back, or none when
// the datagram is malformed, of another type, or names an ID not registered here.
std::optional<std::string> answer_for(std::string_view datagram,
                                      const std::function<bool(const std::string&)>& is_registered,
                                      std::int64_t relay_port, std::int64_t web_port);

// The relay port that a datagram answering `device_id` names: the answer's `relay_port` when
// present and not zero, `default_relay_port` when absent or zero. None when the datagram does not
// match (not a JSON object, other type, other ID, or a `relay_port` that is not a whole number).
std::optional<std::int64_t> match_answer(std::string_view datagram, std::string_view device_id,
                                         std::int64_t default_relay_port);

struct ProberConfig {
  std::chrono::milliseconds wait{1500};
  int discovery_port = 8793;
  std::int64_t default_relay_port = 8787;
  std::string fallback_address = "127.0.0.1";
};

struct Found {
  std::string relay_url;  // "ws://<address>:<port>"
  std::string address;
  std::int64_t relay_port = 0;
};

struct ProbeOutcome {
  enum class Status { kFound, kNotFound, kSocketError };
  Status status = Status::kNotFound;
  std::optional<Found> found;
  std::string error;  // for kSocketError
};

// The address the system would route LAN traffic from, or `fallback` when there is no route.
std::string own_lan_address(const std::string& fallback);

// Broadcasts one probe (limited broadcast and the /24 directed broadcast of the own LAN address)
// and waits up to `config.wait` for the first matching answer. Blocks the calling thread; each
// call uses its own socket, so calls on several threads are independent.
ProbeOutcome probe(std::string_view device_id, const ProberConfig& config);

}  // namespace tolvane::discovery
