/*
 * Generates the host's public Device ID and one-time key, normalises relay addresses, and keeps
 * the per-user settings files. Every load goes through read_file and every save through
 * write_file, and both first call ensure_dir, so an unusable directory becomes a missing value or
 * an error text rather than an exception. Loaders check what they read and fall back to a freshly
 * generated value or a default, and the identity and trust-ID loaders write that new value back.
 */
#include "identity_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "tolvane/common/crypto.h"
#include "tolvane/common/ids.h"
#include "tolvane/common/json_writer.h"
#include "tolvane/common/text.h"

namespace tolvane::client {
namespace {

std::optional<boost::json::value> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

// A member taken as text: strings as they are, whole numbers as their digits; a missing or
// null member, and any other kind of value, is empty.
std::string member_text(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  const auto& v = it->value();
  if (v.is_string()) return std::string(v.get_string());
  // A device_id stored as the JSON number 123456789 reads as "123456789" and is kept; floats,
  // booleans, arrays and objects read as empty.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return {};
}

std::string indented(const boost::json::value& v) {
  return json::to_string(v, {json::Style::kIndented, false});
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string generate_device_id() {
  // Seeded once from std::random_device on the first call and shared by later calls; each digit is
  // drawn on its own, so IDs such as "012345678" occur.
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  std::string id;
  for (int i = 0; i < 9; ++i) id += static_cast<char>('0' + digit(generator));
  return id;
}

std::string generate_password() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string key;
  while (key.size() < 6) {
    // Bytes of 252 and above would favour the first characters; drop them.
    for (unsigned char b : crypto::random_bytes(8)) {
      // 252 is 7 × 36, so b % 36 over 0..251 hits each of the 36 characters exactly seven times;
      // once six characters are taken the rest of the eight-byte batch is skipped, and a batch
      // with too few usable bytes just leads to another.
      if (b >= 252 || key.size() == 6) continue;
      key += kAlphabet[b % kAlphabet.size()];
    }
  }
  return key;
}

std::string normalize_relay(std::string_view text) {
  std::string value(text_util::trim(text));
  if (starts_with(value, "https://"))
    value = "wss://" + value.substr(8);
  else if (starts_with(value, "http://"))
    value = "ws://" + value.substr(7);
  if (starts_with(value, "wss://")) {
    auto end = value.find_last_not_of('/');
    std::string stripped = end == std::string::npos ? std::string() : value.substr(0, end + 1);
    if (std::count(stripped.begin(), stripped.end(), '/') == 2) value = stripped + "/relay";
  }
  return value;
}

bool is_loopback_relay(std::string_view text) {
  if (text_util::trim(text).empty()) return true;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("127.0.0.1") != std::string::npos || lower.find("localhost") != std::string::npos;
}

SettingsStore::SettingsStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path SettingsStore::default_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An empty XDG_CONFIG_HOME counts as unset; when HOME is also missing or empty, the base is
  // "./.config" under the working directory.
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  return base / "tolvane";
}

std::optional<std::string> SettingsStore::ensure_dir() const {
  // Build the path one component at a time so that every directory made here is owner-only;
  // existing directories are left as they are.
  std::filesystem::path so_far;
  for (const auto& part : dir_) {
    so_far /= part;
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    // EEXIST is accepted whatever the existing entry is; a regular file at the final path is
    // caught by the stat below.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
      return so_far.string() + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return dir_.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir_.string() + ": Not a directory";
  return std::nullopt;
}

std::optional<std::string> SettingsStore::read_file(std::string_view name) const {
  // Reading also creates a missing directory; an unusable directory reads as no file at all.
  if (ensure_dir()) return std::nullopt;
  int fd = ::open(file(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<std::string> SettingsStore::write_file(std::string_view name,
                                                     std::string_view content) const {
  if (auto err = ensure_dir()) return err;
  auto path = file(name);
  // The 0600 mode applies only when open creates the file, and O_TRUNC empties an existing file
  // before the new content is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  // The files hold credentials: a file that an older or foreign tool left readable by others
  // becomes owner-only again when it is rewritten.
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return path.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

HostIdentity SettingsStore::load_or_create_host_identity() const {
  // Both members are trimmed before the checks, nine digits for the ID and at least 24 characters
  // for the token, so " 123456789\n" is kept as "123456789"; a valid file is returned without
  // being rewritten.
  if (auto v = parse_json(read_file(kHostIdentityFile)); v && v->is_object()) {
    HostIdentity id{std::string(text_util::trim(member_text(v->get_object(), "device_id"))),
                    std::string(text_util::trim(member_text(v->get_object(), "host_token")))};
    if (text_util::is_digits(id.device_id, 9) && id.host_token.size() >= 24) return id;
  }
  // The fresh identity replaces any invalid file; because its write failure is ignored, an
  // unusable directory gives a different identity on each call.
  HostIdentity fresh{generate_device_id(), ids::make_token()};
  boost::json::object obj;
  obj["device_id"] = fresh.device_id;
  obj["host_token"] = fresh.host_token;
  (void)write_file(kHostIdentityFile, indented(obj));
  return fresh;
}

std::string SettingsStore::load_or_create_viewer_trust_id() const {
  if (auto text = read_file(kViewerTrustIdFile)) {
    std::string trimmed(text_util::trim(*text));
    // At least 24 characters after trimming keeps the value; a shorter or blank file is replaced
    // by a new token, written without a newline.
    if (trimmed.size() >= 24) return trimmed;
  }
  std::string fresh = ids::make_token();
  (void)write_file(kViewerTrustIdFile, fresh);
  return fresh;
}

boost::json::object SettingsStore::load_trusted_devices() const {
  if (auto v = parse_json(read_file(kTrustedDevicesFile)); v && v->is_object())
    return std::move(v->get_object());
  return {};
}

bool SettingsStore::save_trusted_devices(const boost::json::object& devices) const {
  return !write_file(kTrustedDevicesFile, indented(devices));
}

std::string SettingsStore::load_relay_setting(const ClientEnv& env) const {
  if (!env.relay_override.empty()) return normalize_relay(env.relay_override);
  if (auto v = parse_json(read_file(kNetworkFile)); v && v->is_object()) {
    std::string saved(text_util::trim(member_text(v->get_object(), "relay")));
    // A saved loopback value is used only in LAN mode; otherwise it falls through to the mode's
    // default, just as an empty, null or missing relay does.
    if (!saved.empty() && (env.lan_mode || !is_loopback_relay(saved))) return normalize_relay(saved);
  }
  return env.lan_mode ? std::string(kLanDefaultRelay) : std::string(default_public_relay());
}

std::optional<std::string> SettingsStore::save_relay(std::string_view relay) const {
  boost::json::object obj;
  obj["relay"] = relay;
  return write_file(kNetworkFile, indented(obj));
}

}  // namespace tolvane::client
