// The per-user settings directory and its four files: host identity, relay setting, viewer
// trust ID and trusted devices. The files hold credentials in plain text, so the directory and
// every file this store creates are readable by the owner only.
//
// Thread contract: used on the window thread; no internal locking.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client_config.h"

namespace tolvane::client {

inline constexpr std::string_view kHostIdentityFile = "host-identity.json";
inline constexpr std::string_view kNetworkFile = "network.json";
inline constexpr std::string_view kViewerTrustIdFile = "viewer-device-id.txt";
inline constexpr std::string_view kTrustedDevicesFile = "trusted-devices.json";

struct HostIdentity {
  std::string device_id;   // 9 decimal digits, leading zeros kept
  std::string host_token;  // 43 URL-safe base64 characters
};

// A new Device ID: nine digits, each drawn independently from the process's general-purpose
// generator. The ID is public, so it deliberately does not spend cryptographic randomness.
std::string generate_device_id();
// A new one-time key: six characters of A-Z0-9, each uniform from the cryptographic source.
std::string generate_password();

// http(s) becomes ws(s); a bare wss:// origin gets "/relay". Anything else passes unchanged.
std::string normalize_relay(std::string_view text);
// True for an empty value and for anything that mentions 127.0.0.1 or localhost.
bool is_loopback_relay(std::string_view text);

class SettingsStore {
 public:
  // `dir` is the settings directory itself (it need not exist yet).
  explicit SettingsStore(std::filesystem::path dir);

  // $XDG_CONFIG_HOME/tolvane, or ~/.config/tolvane when XDG_CONFIG_HOME is unset or empty.
  static std::filesystem::path default_dir();

  const std::filesystem::path& dir() const { return dir_; }

  // Creates the directory and any missing parents (owner-only). Returns the error text on
  // failure. Called before every read and write.
  std::optional<std::string> ensure_dir() const;

  // The stored identity when valid; otherwise a new one, written back (a failed write is
  // ignored and the new identity lives for this run only).
  HostIdentity load_or_create_host_identity() const;
  std::string load_or_create_viewer_trust_id() const;
  // The stored map when the file holds a JSON object, else an empty map.
  boost::json::object load_trusted_devices() const;
  // Writes the whole map; false on failure (callers ignore it).
  bool save_trusted_devices(const boost::json::object& devices) const;

  // The relay that fills the relay field at start: the environment override, the saved value
  // (a saved loopback value only in LAN mode), then the default for the mode.
  std::string load_relay_setting(const ClientEnv& env) const;
  // Writes `relay` (already normalised) as the saved setting. The error text on failure.
  std::optional<std::string> save_relay(std::string_view relay) const;

 private:
  std::filesystem::path file(std::string_view name) const { return dir_ / std::string(name); }
  std::optional<std::string> read_file(std::string_view name) const;
  std::optional<std::string> write_file(std::string_view name, std::string_view content) const;

  std::filesystem::path dir_;
};

}  // namespace tolvane::client
