/*
 * Runs the relay server as a child process for tests and wraps each WebSocket connection to it as
 * a Peer. RelayProcess builds the child's environment from defaults plus the test's overrides,
 * starts it and, unless told not to, reads three start-up lines. connect retries until the
 * listener accepts and returns a Peer holding the client_id from hello. host and open_session
 * layer the register_host and request/approve exchanges on top, and each helper relies on the
 * relay answering in the order it is sent.
 */
#include "relay_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tolvane::test {
namespace bj = boost::json;

// An empty type_expected skips the check. A mismatch throws with the whole message serialized,
// which stops the test instead of letting later reads run out of step.
bj::object Peer::recv(std::string_view type_expected) {
  auto m = ws.recv_json();
  if (!type_expected.empty() && type_of(m) != type_expected)
    throw std::runtime_error("expected " + std::string(type_expected) + ", got " + bj::serialize(m));
  return m;
}

void Peer::expect_nothing_pending() {
  // Relies on replies coming in order: an ID that was never registered is answered with
  // session_unavailable, so any other message read here was already queued for this peer before
  // the probe.
  send({{"type", "request_session"}, {"device_id", "barrier"}});
  auto m = ws.recv_json();
  EXPECT_EQ(type_of(m), "session_unavailable") << "unexpected message: " << bj::serialize(m);
}

RelayProcess::RelayProcess(Env env, bool wait_ready) : port_(free_tcp_port()) {
  registry_path_ = (dir_.path() / "registry.json").string();
  // Defaults come first, and entries from env overwrite them key by key, so a test can replace
  // PORT or the registry path or set a key to nullopt.
  Env full{{"HOME", dir_.path().string()},
           {"PORT", std::to_string(port_)},
           {"TOLVANE_REGISTRY_PATH", registry_path_},
           {"TOLVANE_ENABLE_LAN_DISCOVERY", std::nullopt}};
  for (auto& [k, v] : env) full[k] = v;
  // PORT is read again after the merge so port_ follows an override. A nullopt value, or text stoi
  // cannot parse, keeps the free port chosen in the initializer.
  if (full.count("PORT") && full["PORT"]) {
    try {
      port_ = std::stoi(*full["PORT"]);
    } catch (...) {
    }
  }
  // Same idea for the registry path: an override replaces the default file in the temporary
  // folder, and a nullopt override keeps the default.
  if (full["TOLVANE_REGISTRY_PATH"]) registry_path_ = *full["TOLVANE_REGISTRY_PATH"];
  proc_ = std::make_unique<ChildProcess>(RELAY_SERVER_PATH, ChildProcess::Options{{}, full});
  // With wait_ready false the start-up lines stay unread, so the test can read them itself through
  // process().
  if (!wait_ready) return;
  for (int i = 0; i < 3; ++i) {
    auto line = proc_->read_line();
    if (!line) throw std::runtime_error("relay printed fewer than three start-up lines; stderr: " + proc_->read_stderr());
    lines_.push_back(*line);
  }
}

Peer RelayProcess::connect() {
  // The first line is printed before the listener opens, so the first attempts may be refused.
  for (int attempt = 0;; ++attempt) {
    try {
      WsClient ws("127.0.0.1", port_);
      auto hello = ws.recv_json();
      if (type_of(hello) != "hello") throw std::runtime_error("first message is not hello: " + bj::serialize(hello));
      std::string id(hello.at("client_id").as_string());
      return Peer{std::move(ws), id};
    } catch (const std::runtime_error& e) {
      // Only connection refusals are retried, every 25 ms, and attempt 201 rethrows, so the wait
      // is bounded at roughly five seconds. A wrong first message or any other error rethrows at
      // once.
      if (attempt > 200 || std::string(e.what()).find("connect failed") == std::string::npos) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
}

Peer RelayProcess::host(const std::string& device_id, const std::string& token) {
  Peer p = connect();
  p.send({{"type", "register_host"}, {"device_id", device_id}, {"host_token", token}});
  auto reply = p.recv();
  if (type_of(reply) != "host_registered") throw std::runtime_error("registration failed: " + bj::serialize(reply));
  return p;
}

bj::object all_permissions(bool view, bool control, bool chat, bool files, bool audio) {
  return {{"view", view}, {"control", control}, {"chat", chat}, {"files", files}, {"audio", audio}};
}

LiveSession open_session(RelayProcess& relay, const std::string& device_id, bj::object permissions,
                         bool keep_approved) {
  // The host registers before the viewer connects. The three empty members are filled from the
  // replies below.
  LiveSession s{relay.host(device_id), relay.connect(), {}, {}, {}};
  s.viewer.send({{"type", "request_session"}, {"device_id", device_id}});
  // Both session_request and session_pending are read, so neither is left queued to trip a later
  // expect_nothing_pending.
  auto request = s.host.recv("session_request");
  s.session_id = std::string(request.at("session_id").as_string());
  s.viewer.recv("session_pending");
  s.host.send({{"type", "session_approved"},
               {"session_id", s.session_id},
               {"permissions", permissions},
               {"session_options", {{"keep_approved", keep_approved}}}});
  s.approved = s.viewer.recv("session_approved");
  s.resume_token = std::string(s.approved.at("resume_token").as_string());
  return s;
}

std::vector<std::string> keys_of(const bj::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

}  // namespace tolvane::test
