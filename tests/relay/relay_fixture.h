// Starts relay_server as a child process on a free port with its registry in a fresh folder,
// and connects scripted peers to it.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "ws_client.h"

// Lets tests compare a message member with a std::string directly.
namespace boost::json {
inline bool operator==(const value& a, const std::string& b) { return a.is_string() && a.get_string() == b; }
inline bool operator!=(const value& a, const std::string& b) { return !(a == b); }
inline bool operator==(const value& a, const char* b) { return a.is_string() && a.get_string() == b; }
inline bool operator!=(const value& a, const char* b) { return !(a == b); }
}  // namespace boost::json

namespace tolvane::test {

using Env = std::map<std::string, std::optional<std::string>>;


struct Peer {
  WsClient ws;
  std::string id;  // client_id from hello

  void send(const boost::json::value& v) { ws.send_json(v); }
  boost::json::object recv(std::string_view type_expected = {});
  // Proves that nothing was sent to this peer before: asks for an unregistered Device ID and
  // expects the refusal to be the very next message.
  void expect_nothing_pending();
};

class RelayProcess {
 public:
  // Starts the relay with HOME and TOLVANE_REGISTRY_PATH in a fresh folder unless `env` says
  // otherwise, and reads its start-up lines.
  explicit RelayProcess(Env env = {}, bool wait_ready = true);

  int port() const { return port_; }
  const std::filesystem::path& home() const { return dir_.path(); }
  std::string registry_path() const { return registry_path_; }
  const std::vector<std::string>& startup_lines() const { return lines_; }
  ChildProcess& process() { return *proc_; }

  // A connected peer whose hello has been read.
  Peer connect();
  // A registered host.
  Peer host(const std::string& device_id, const std::string& token = default_token());
  static std::string default_token() { return "tok_abcdefghijklmnopqrstuvwxyz0123456789ABCD"; }

 private:
  TempDir dir_;
  int port_;
  std::string registry_path_;
  std::vector<std::string> lines_;
  std::unique_ptr<ChildProcess> proc_;
};

// A live session: registered host, viewer approved with `permissions`.
struct LiveSession {
  Peer host;
  Peer viewer;
  std::string session_id;
  std::string resume_token;
  boost::json::object approved;  // relay form of session_approved
};
LiveSession open_session(RelayProcess& relay, const std::string& device_id, boost::json::object permissions,
                         bool keep_approved = false);

boost::json::object all_permissions(bool view, bool control, bool chat, bool files, bool audio);

// Member names of `o` in order.
std::vector<std::string> keys_of(const boost::json::object& o);

}  // namespace tolvane::test
