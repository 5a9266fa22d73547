// The client's application core: identity, the event pump, and the host side (going online
// and offline, challenge and approval, the hosted session). It drives the window only through
// HostView/ApprovalPrompt and needs no widget toolkit.
//
// Thread contract: everything here runs on the window thread, except post(), which any thread
// may call. Handlers run from the event pump (process_events) or from the window's controls.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client_config.h"
#include "event_queue.h"
#include "host_view.h"
#include "identity_store.h"
#include "relay_link.h"
#include "session_stream.h"
#include "timers.h"

namespace tolvane::client {

struct AppDeps {
  ClientEnv env;
  std::shared_ptr<SettingsStore> store;
  Timers* timers = nullptr;                 // outlives the app
  RelayFactory make_relay;                  // RelayClient::make in the real client
  StreamFactory make_stream;                // the capture layer in the real client
};

class TolvaneApp final : public HostActions {
 public:
  // Loads, in this order, the host identity, a fresh one-time key, the viewer trust ID and
  // the trusted-device map.
  explicit TolvaneApp(AppDeps deps);
  ~TolvaneApp() override;

  // The window is built after the app (it needs the identity); attach it before the pump runs.
  void attach_view(HostView* view, ApprovalPrompt* prompt);
  // What the window shows at start.
  WindowInit window_init() const;

  // Posts an event; callable from any thread.
  void post(Event event) { queue_->post(std::move(event)); }
  const std::shared_ptr<EventQueue>& queue() const { return queue_; }

  // The event pump: drains the queue, handling each event on its own so that one failing
  // handler never stops the rest, then schedules itself again 50 ms later.
  void process_events();
  // Schedules the pump's first run 50 ms from now.
  void start_pump();

  // HostActions.
  void toggle_host() override;
  void host_send_chat() override;
  void save_relay_setting() override;
  void manage_trusted_devices() override;
  void shutdown() override;

  void stop_host();
  // After shutdown: waits up to `limit` for the closed connections' threads to end, so that the
  // process does not tear down libraries under them.
  void wait_connections_closed(std::chrono::milliseconds limit);
  void handle_host_status(const std::string& text);
  void handle_host_message(const boost::json::object& message);

  // Read-only views for the capture thread and for tests.
  const HostIdentity& identity() const { return identity_; }
  const std::string& one_time_key() const { return one_time_key_; }
  const std::string& viewer_trust_id() const { return viewer_trust_id_; }
  const boost::json::object& trusted_devices() const { return trusted_devices_; }
  const boost::json::object& session_permissions() const { return session_permissions_; }
  bool host_registered() const { return host_registered_; }
  const std::shared_ptr<RelayLink>& host_client() const { return host_client_; }
  const std::optional<std::string>& host_session() const { return host_session_; }
  bool viewer_suspended() const { return viewer_suspended_; }

 private:
  void handle_event(const Event& event);
  void host_connect_timeout(const std::shared_ptr<RelayLink>& connection);
  void start_authentication(const boost::json::object& message);
  void verify_and_decide(const boost::json::object& message);
  void end_session_locally(const boost::json::object& message);
  void send_host(const boost::json::object& message);
  void set_host_client(std::shared_ptr<RelayLink> client);
  void mark_remote_activity();
  HostView& view();

  AppDeps deps_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  HostView* view_ = nullptr;
  ApprovalPrompt* prompt_ = nullptr;

  HostIdentity identity_;
  std::string one_time_key_;
  std::string viewer_trust_id_;
  boost::json::object trusted_devices_;

  std::shared_ptr<RelayLink> host_client_;
  // The same connection for the capture thread, which sends on whatever connection the host
  // has at that moment.
  std::shared_ptr<std::atomic<std::shared_ptr<RelayLink>>> host_link_ =
      std::make_shared<std::atomic<std::shared_ptr<RelayLink>>>();
  bool host_registered_ = false;
  std::map<std::string, std::string> pending_challenges_;
  std::map<std::string, std::string> pending_viewer_trust_ids_;
  boost::json::object session_permissions_;
  std::optional<std::string> host_session_;
  bool viewer_suspended_ = false;
  std::unique_ptr<SessionStream> stream_;
  bool shut_down_ = false;
};

// The permissions object as the host sends it: all five members, in their fixed order.
boost::json::object permissions_json(const Permissions& p);

}  // namespace tolvane::client
