// Host control end to end: the client in-process with its real window, a real relay, and
// scripted viewers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <fstream>
#include <sstream>

#include "client_fixture.h"

namespace tolvane::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// These are the approval dialog's defaults: view, control and chat on, files and audio off. A
// viewer approved without touching the boxes gets exactly this object.
const bj::object kDefaultPermissions{{"view", true}, {"control", true}, {"chat", true}, {"files", false}, {"audio", false}};

// Returns the file's whole content so tests can compare exact bytes, indentation and the missing
// final newline included.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own relay, modal driver and in-process client. Members are built in
// declaration order (relay_, modals_, client_) and destroyed in reverse, so the client goes first.
class HostControl : public ::testing::Test {
 protected:
  // Read from the running app on every call, so a test always hashes against the current one-time
  // key.
  std::string key() { return client_->app().one_time_key(); }
  std::string device_id() { return client_->app().identity().device_id; }

  // A viewer approved through the dialog with `toggles` changed.
  Request approved_viewer(const std::string& trust_id = "", std::vector<std::string> toggles = {}) {
    // The allow action is queued before the challenge is answered, so it is ready when the dialog
    // opens; `toggles` names the boxes to click before allowing. The call returns only once
    // session_approved has arrived.
    auto r = request_session(relay_->port(), device_id(), trust_id);
    modals_.then(ModalDriver::allow(toggles));
    r.viewer->send({{"type", "challenge_response"}, {"session_id", r.session_id}, {"digest", digest_for(key(), r.challenge)}});
    r.viewer->recv_type("session_approved");
    return r;
  }

  std::unique_ptr<Relay> relay_ = std::make_unique<Relay>();
  ModalDriver modals_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>();
};

TEST_F(HostControl, GoesOnlineShowingItsCodes) {
  const std::string id = device_id();
  // The label groups the Device ID as 3, 3 and the rest: "123456789" shows as "123 456 789".
  EXPECT_EQ(client_->text_of("device_id_label"), id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
  EXPECT_EQ(client_->text_of("one_time_key_label"), key());
  EXPECT_EQ(client_->text_of("host_toggle"), "Go online  →");

  // The URL is given with a space on each side; the field and network.json must end up holding
  // relay_->url() without them.
  client_->go_online(" http://127.0.0.1:" + std::to_string(relay_->port()) + " ");
  EXPECT_EQ(client_->text_of("host_status"), "● Online · LAN relay");
  EXPECT_EQ(client_->text_of("host_toggle"), "Go offline");
  EXPECT_EQ(client_->text_of("online_chip"), "● Space online");
  EXPECT_EQ(client_->text_of("relay_field"), relay_->url()) << "normalised into the field";
  EXPECT_EQ(client_->text_of("network_status"), "Saved · LAN/local");
  // Exact bytes: two-space indentation and no trailing newline.
  EXPECT_EQ(read_file(client_->settings_dir() / "network.json"), "{\n  \"relay\": \"" + relay_->url() + "\"\n}");

  // The relay knows this Device ID now: a viewer reaches it.
  auto r = request_session(relay_->port(), id);
  // The challenge is 48 characters drawn only from lower-case hex digits.
  EXPECT_EQ(r.challenge.size(), 48u);
  EXPECT_EQ(r.challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The request alone moves the status line, before the viewer has answered.
  EXPECT_EQ(client_->text_of("host_status"), "Authenticating connection request...");
}

TEST_F(HostControl, ApprovedSessionStreamsTakesInputChatsAndEnds) {
  client_->go_online(relay_->url());
  // A trust id is sent but the trust box is left off, so nothing is stored (checked below).
  auto r = request_session(relay_->port(), device_id(), "viewer-trust-id-of-some-length-000");
  modals_.then(ModalDriver::allow());
  r.viewer->send({{"type", "challenge_response"}, {"session_id", r.session_id}, {"digest", digest_for(key(), r.challenge)}});
  auto approved = r.viewer->recv_type("session_approved");
  EXPECT_EQ(approved.at("permissions"), kDefaultPermissions) << "the dialog's defaults";
  EXPECT_EQ(approved.at("keep_approved"), true);
  ASSERT_EQ(modals_.seen().size(), 1u);
  EXPECT_EQ(modals_.seen()[0].kind, "approval");
  EXPECT_EQ(modals_.seen()[0].title, "Tolvane connection request");

  auto meta = r.viewer->recv_type("screen_meta");
  // Selection 0 reports 2560 by 720 across the three listed monitors; selecting index 2 later
  // reports left 1280 and width 1280.
  EXPECT_EQ(meta.at("width"), 2560);
  EXPECT_EQ(meta.at("height"), 720);
  auto list = r.viewer->recv_type("monitor_list");
  EXPECT_EQ(list.at("selected"), 0);
  EXPECT_EQ(list.at("monitors").as_array().size(), 3u);
  EXPECT_FALSE(r.viewer->recv_type("frame").at("data").as_string().empty());
  EXPECT_EQ(client_->text_of("active_banner"),
            "● REMOTE CONTROL ACTIVE  ·  You are always in control  ·  Stop sharing ends it instantly");
  EXPECT_EQ(client_->text_of("host_status"), "● Connected");
  EXPECT_TRUE(client_->app().trusted_devices().empty()) << "trust was not chosen";

  // Input lands on the host's (fake) pointer.
  r.viewer->send({{"type", "input"}, {"session_id", r.session_id}, {"event", "move"}, {"x", 1.0}, {"y", 0.0}});
  // Coordinates are fractions of the selected screen: x 1.0 on a 2560-wide screen lands on the
  // last pixel, 2559, and y 0.0 on 0.
  pump_until([&] { return client_->screen()->cursor() == platform::Point{2559, 0}; }, "pointer move");

  // Monitor selection is answered with the chosen screen.
  r.viewer->send({{"type", "monitor_select"}, {"session_id", r.session_id}, {"index", 2}});
  // Waits for the screen_meta whose left edge is 1280, the one answering the selection of index 2.
  meta = r.viewer->recv_where("screen_meta", [](const bj::object& m) { return m.at("left") == 1280; });
  EXPECT_EQ(meta.at("width"), 1280);
  r.viewer->recv_where("monitor_list", [](const bj::object& m) { return m.at("selected") == 2; });

  // 300 characters are sent; the host shows only the first 250 after "Remote: ".
  r.viewer->send({{"type", "chat"}, {"session_id", r.session_id}, {"text", std::string(300, 'a')}});
  pump_until([&] { return client_->text_of("host_chat_line") == "Remote: " + std::string(250, 'a'); }, "chat line");
  // Surrounding spaces are trimmed before sending, and the entry is cleared after a send.
  client_->set_field("chat_entry", "  hello from the host  ");
  client_->click("chat_send");
  EXPECT_EQ(r.viewer->recv_type("chat").at("text"), "hello from the host");
  EXPECT_EQ(client_->text_of("host_chat_line"), "You: hello from the host");
  EXPECT_EQ(client_->text_of("chat_entry"), "");

  // The viewer ends it; the host stays online.
  modals_.then(ModalDriver::accept_box());
  r.viewer->send({{"type", "session_end"}, {"session_id", r.session_id}, {"reason", "Viewer ended session."}});
  pump_until([&] { return modals_.seen().size() == 2; }, "session ended box");
  EXPECT_EQ(modals_.seen()[1].title, "Session ended");
  EXPECT_EQ(modals_.seen()[1].text, "Viewer ended session.");
  pump_until([&] { return client_->text_of("host_status") == "● Ready for secure connections"; }, "ready");
  EXPECT_EQ(client_->text_of("active_banner"), "");
  EXPECT_EQ(client_->text_of("host_toggle"), "Go offline");

  // With no session, chat explains itself instead of sending.
  modals_.then(ModalDriver::accept_box());
  client_->set_field("chat_entry", "anyone?");
  client_->click("chat_send");
  ASSERT_EQ(modals_.seen().size(), 3u);
  EXPECT_EQ(modals_.seen()[2].title, "No active session");
  EXPECT_EQ(modals_.seen()[2].text, "Connect a remote user before sending chat.");
}

TEST_F(HostControl, WrongDigestsAreDeniedWithoutAsking) {
  client_->go_online(relay_->url());
  // Each case yields the digest to send, or nullopt to leave the field out; all must be refused
  // before any dialog.
  struct Case {
    const char* name;
    std::function<std::optional<bj::value>(const std::string& challenge)> digest;
  } cases[] = {
      {"other key", [](const std::string& c) { return bj::value(digest_for("AAAAAA", c)); }},
      {"upper-case hex",
       [this](const std::string& c) {
         // The right key with upper-cased hex is refused: the digest is compared case by case.
         std::string d = digest_for(key(), c);
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return bj::value(d);
       }},
      {"lower-case key", [this](const std::string& c) {
         // The lower-cased key gives a different digest, so the key is matched case-sensitively.
         std::string k = key();
         for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return bj::value(digest_for(k, c));
       }},
      {"missing", [](const std::string&) { return std::nullopt; }},
      {"not text", [](const std::string&) { return bj::value(12345); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request_session(relay_->port(), device_id());
    bj::object answer{{"type", "challenge_response"}, {"session_id", r.session_id}};
    if (auto d = c.digest(r.challenge)) answer["digest"] = *d;
    r.viewer->send(answer);
    EXPECT_EQ(r.viewer->recv_type("session_denied").at("reason"), "Incorrect password.");
    // Each refusal also shows on the host's status line.
    pump_until([&] { return client_->text_of("host_status") == "Denied: incorrect password"; }, "denied status");
  }
  EXPECT_TRUE(modals_.seen().empty()) << "no dialog for a wrong key";

  // Each challenge admits one answer: a second right answer for an approved session is denied.
  auto r = approved_viewer();
  // Replaying the right answer to an already used challenge is refused with the same reason as a
  // wrong key.
  r.viewer->send({{"type", "challenge_response"}, {"session_id", r.session_id}, {"digest", digest_for(key(), r.challenge)}});
  EXPECT_EQ(r.viewer->recv_type("session_denied").at("reason"), "Incorrect password.");
}

TEST_F(HostControl, DenyingOrClosingTheDialogDeclines) {
  client_->go_online(relay_->url());
  // The deny button and closing the window both decline, and each attempt opens one dialog, two in
  // all.
  for (auto action : {ModalDriver::deny(), ModalDriver::close_window()}) {
    auto r = request_session(relay_->port(), device_id());
    modals_.then(action);
    r.viewer->send({{"type", "challenge_response"}, {"session_id", r.session_id}, {"digest", digest_for(key(), r.challenge)}});
    EXPECT_EQ(r.viewer->recv_type("session_denied").at("reason"), "Host declined the request.");
    pump_until([&] { return client_->text_of("host_status") == "Connection declined"; }, "declined status");
    EXPECT_FALSE(client_->app().host_session());
  }
  EXPECT_EQ(modals_.seen().size(), 2u);
}

TEST_F(HostControl, TrustedViewerIsApprovedAtOnceButStillNeedsTheKey) {
  client_->go_online(relay_->url());
  const std::string trust = "trusted-viewer-0123456789abcdefghijkl";
  // The toggles flip the defaults: files turn on, keep_approved turns off and trust turns on,
  // which gives `granted` and keep_approved false below.
  auto first = approved_viewer(trust, {"Secure file transfer",
                                       "Keep this approved session open during idle, phone lock, or temporary disconnects",
                                       "Trust this device for future auto-approval after successful password verification"});
  const bj::object granted{{"view", true}, {"control", true}, {"chat", true}, {"files", true}, {"audio", false}};
  // trusted-devices.json is keyed by the viewer's trust id and holds its permissions, keep flag
  // and a numeric created_at.
  auto stored = bj::parse(read_file(client_->settings_dir() / "trusted-devices.json")).as_object();
  ASSERT_TRUE(stored.contains(trust));
  EXPECT_EQ(stored.at(trust).at("permissions"), granted);
  EXPECT_EQ(stored.at(trust).at("keep_approved"), false);
  EXPECT_TRUE(stored.at(trust).at("created_at").is_double());
  first.viewer->close();

  // Same viewer again: the key is still checked, then no dialog.
  auto wrong = request_session(relay_->port(), device_id(), trust);
  // A trusted viewer must still prove the key: a wrong digest is refused before any auto-approval.
  wrong.viewer->send({{"type", "challenge_response"}, {"session_id", wrong.session_id}, {"digest", digest_for("ZZZZZZ", wrong.challenge)}});
  EXPECT_EQ(wrong.viewer->recv_type("session_denied").at("reason"), "Incorrect password.");

  auto again = request_session(relay_->port(), device_id(), trust);
  again.viewer->send({{"type", "challenge_response"}, {"session_id", again.session_id}, {"digest", digest_for(key(), again.challenge)}});
  auto approved = again.viewer->recv_type("session_approved");
  EXPECT_EQ(approved.at("permissions"), granted);
  EXPECT_EQ(approved.at("keep_approved"), false);
  // The second approval came from the stored trust, with the stored permissions, and opened no
  // dialog.
  EXPECT_EQ(modals_.seen().size(), 1u) << "only the first approval asked";
  pump_until([&] { return client_->text_of("host_status") == "● Trusted device connected"; }, "trusted status");
  EXPECT_EQ(client_->text_of("active_banner"),
            "● TRUSTED DEVICE CONNECTED  ·  Auto-approved after password verification  ·  Stop sharing revokes "
            "this live session");

  // "Trust" tile: revoking all empties the file.
  modals_.then([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); });
  modals_.then(ModalDriver::accept_box());
  client_->click("trust_tile");
  ASSERT_EQ(modals_.seen().size(), 3u);
  EXPECT_EQ(modals_.seen()[1].text,
            "1 device(s) can currently be auto-approved after successful password verification.\n\nRevoke all "
            "trusted devices now?");
  EXPECT_EQ(modals_.seen()[2].text, "All trusted-device approvals were revoked.");
  EXPECT_EQ(read_file(client_->settings_dir() / "trusted-devices.json"), "{}");
}

TEST_F(HostControl, ViewerSuspensionAndResumeShowOnTheStatusLine) {
  client_->go_online(relay_->url());
  auto r = request_session(relay_->port(), device_id());
  modals_.then(ModalDriver::allow());
  r.viewer->send({{"type", "challenge_response"}, {"session_id", r.session_id}, {"digest", digest_for(key(), r.challenge)}});
  // The resume token comes with the approval; dropping the socket without session_end leaves the
  // session retained, since keep_approved is on by default.
  std::string token(r.viewer->recv_type("session_approved").at("resume_token").as_string());
  r.viewer.reset();  // the connection drops without a goodbye
  pump_until([&] { return client_->text_of("host_status") == "● Viewer paused · approved session retained"; },
             "paused status");
  EXPECT_TRUE(client_->app().viewer_suspended());

  // A fresh connection resumes the same session with its id and token, and frames keep coming.
  Peer back(relay_->port());
  back.send({{"type", "resume_session"}, {"session_id", r.session_id}, {"resume_token", token}});
  back.recv_type("session_resumed");
  pump_until([&] { return client_->text_of("host_status") == "● Connected · viewer resumed"; }, "resumed status");
  EXPECT_FALSE(client_->app().viewer_suspended());
  EXPECT_FALSE(back.recv_type("frame").at("data").as_string().empty()) << "streaming goes on";
}

TEST_F(HostControl, GoingOfflineEndsTheSessionForTheViewer) {
  client_->go_online(relay_->url());
  auto r = approved_viewer();
  // Going offline tells the viewer and resets the controls at once; the status line changes only
  // when the connection's own close report arrives.
  client_->click("host_toggle");
  EXPECT_EQ(r.viewer->recv_type("session_end").at("reason"), "Host stopped sharing.");
  EXPECT_EQ(client_->text_of("host_toggle"), "Go online  →");
  EXPECT_EQ(client_->text_of("online_chip"), "● Offline");
  EXPECT_EQ(client_->text_of("active_banner"), "");
  EXPECT_FALSE(client_->app().host_session());
  // The closed connection's own report follows.
  pump_until([&] { return client_->text_of("host_status") == "● Offline · disconnected"; }, "disconnected status");
}

TEST_F(HostControl, IdleWarningShowsWholeMinutes) {
  // The relay is rebuilt with these idle settings before the client connects to it; the warning is
  // awaited for up to 40 seconds.
  relay_ = std::make_unique<Relay>(Env{{"TOLVANE_IDLE_LOW", "150"}, {"TOLVANE_IDLE_WARN", "145"}});
  client_->go_online(relay_->url());
  auto r = approved_viewer("", {"Keep this approved session open during idle, phone lock, or temporary disconnects"});
  auto warning = r.viewer->recv_type("session_idle_warning", 40s);
  auto remaining = warning.at("remaining_seconds").as_int64();
  // Whole minutes, rounded down but never below 1: 145 seconds gives 2, 50 seconds gives 1.
  auto minutes = std::max<std::int64_t>(1, remaining / 60);
  pump_until([&] { return client_->text_of("host_status").find("Idle timeout warning") != std::string::npos; },
             "idle warning");
  EXPECT_EQ(client_->text_of("host_status"),
            "● Idle timeout warning · about " + std::to_string(minutes) + " min remaining");
}

TEST_F(HostControl, RegistrationRefusedThenTimedOut) {
  // Another installation claimed this Device ID first.
  Peer other(relay_->port());
  // Another peer registers 424242424 first with its own token, so the client's registration with a
  // different token is refused.
  other.send({{"type", "register_host"}, {"device_id", "424242424"}, {"host_token", "first-installation-token-0123456789"}});
  other.recv_type("host_registered");
  // The client is rebuilt with a fixed (device id, token) pair so that it claims the taken Device
  // ID.
  client_ = std::make_unique<Client>(std::make_pair(std::string("424242424"), std::string("second-installation-token-abcdefgh")));
  modals_.then(ModalDriver::accept_box());
  client_->set_field("relay_field", relay_->url());
  client_->click("host_toggle");
  const std::string reason =
      "This Device ID belongs to another Tolvane installation. Generate a new identity on this device.";
  pump_until([&] { return !modals_.seen().empty(); }, "identity box");
  EXPECT_EQ(modals_.seen()[0].title, "Tolvane identity");
  EXPECT_EQ(modals_.seen()[0].text, reason);
  pump_until([&] { return client_->text_of("host_status") == "● Offline · " + reason; }, "denied status");
  EXPECT_EQ(client_->text_of("host_toggle"), "Go online  →");
  // The registration timer is not cancelled by the denial. Closing the connection then reports
  // "disconnected" like any close, which may follow the time-out text at once.
  pump_until([&] { return client_->view().showed("● Offline · relay did not complete registration"); },
             "time-out status", 15s);
  // After the time-out the app holds no relay connection.
  EXPECT_EQ(client_->app().host_client(), nullptr);
  pump_until([&] { return client_->text_of("host_status") == "● Offline · disconnected"; }, "closed connection report");
}

}  // namespace
}  // namespace tolvane::test

int main(int argc, char** argv) {
  // Tests run offscreen unless QT_QPA_PLATFORM is already set in the environment.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Closing dialogs and windows between tests must not quit the application.
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
