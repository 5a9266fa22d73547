/*
 * Tests the application core against fakes. Each start builds a TolvaneApp on a temporary settings
 * folder, with every relay connection it opens kept in links_, stream calls kept as strings, a
 * manual timer, and a fake window and prompt. Tests post relay messages and statuses as events,
 * then run process_events by hand, so handling happens only at chosen points. timers_.fire stands
 * in for elapsed time, and its result is compared with the number of callbacks expected to run.
 * online() and approve() chain the setup most tests share: registration with the relay, then
 * request, challenge and a correct answer.
 */
#include "tolvane_app.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "client_texts.h"
#include "fake_host_view.h"
#include "tolvane/common/crypto.h"

namespace tolvane::client {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/tolvane-app-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    start_app();
  }
  // A client start on the settings in dir_.
  void start_app(std::string relay_env = "") {
    // The previous app is destroyed before the new one loads the same folder, so a restart reads
    // whatever the earlier app or the test saved there.
    app_.reset();
    AppDeps deps;
    deps.env.lan_mode = false;
    deps.env.relay_override = relay_env;
    deps.store = std::make_shared<SettingsStore>(dir_ / "tolvane");
    deps.timers = &timers_;
    // Each relay the app asks for is recorded, so links_.back() is always the newest connection,
    // and tests drive it through its on_status and on_message handlers.
    deps.make_relay = [this](const std::string& url, RelayLink::MessageHandler m, RelayLink::StatusHandler s) {
      links_.push_back(std::make_shared<FakeRelayLink>(url, std::move(m), std::move(s)));
      return links_.back();
    };
    deps.make_stream = FakeSessionStream::factory(&stream_calls_);
    app_ = std::make_unique<TolvaneApp>(std::move(deps));
    // The view is attached before any pump run, as the app requires.
    app_->attach_view(&view_, &prompt_);
  }
  void TearDown() override {
    // The app goes first so nothing it owns still touches the folder when the folder is removed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Messages take the same queued path as those posted from relay threads; nothing is handled
  // until process_events runs.
  void host_msg(json::object m) { app_->post({EventKind::kHostMsg, std::move(m)}); }
  void host_status(std::string s) { app_->post({EventKind::kHostStatus, std::move(s)}); }

  // Goes online through the fake relay and returns its connection.
  FakeRelayLink& online() {
    view_.relay_field = "ws://relay.test:1";
    app_->toggle_host();
    auto& link = *links_.back();
    // Both arrive through the link's handlers and are only queued; the single pump run below
    // handles them in order.
    link.on_status("connected");
    link.on_message({{"type", "host_registered"}});
    app_->process_events();
    return link;
  }

  // Runs request, challenge and a right answer; the prompt decides.
  std::string approve(FakeRelayLink& link, const std::string& session_id, const std::string& trust_id = "") {
    host_msg({{"type", "session_request"}, {"session_id", session_id}, {"viewer_trust_id", trust_id}});
    app_->process_events();
    // The last message the host sent must be the challenge for this request; its text is read back
    // to build the answer.
    std::string challenge(link.sent.back().at("challenge").as_string());
    // The digest is the HMAC-SHA256 hex of the challenge keyed with the app's one-time key, which
    // makes it the correct answer.
    host_msg({{"type", "challenge_response"},
              {"session_id", session_id},
              {"digest", crypto::hmac_sha256_hex(app_->one_time_key(), challenge)}});
    app_->process_events();
    return challenge;
  }

  std::filesystem::path dir_;
  ManualTimers timers_;
  FakeHostView view_;
  FakeApprovalPrompt prompt_;
  std::vector<std::shared_ptr<FakeRelayLink>> links_;
  std::vector<std::string> stream_calls_;
  std::unique_ptr<TolvaneApp> app_;
};

// Five events go into one pump run: two statuses and three messages that fail or change nothing
// the view logs.
TEST_F(AppTest, PumpHandlesInOrderAndContainsFailures) {
  host_status("first");
  host_msg({{"type", "session_request"}});                         // lacks session_id: fails
  host_msg({{"type", "challenge_response"}, {"session_id", 42}});  // wrong member type: fails
  host_msg({{"type", "session_idle_warning"}, {"session_id", "none"}});
  host_status("second");
  app_->process_events();
  EXPECT_EQ(view_.log, (std::vector<std::string>{"status: first [unchanged]", "status: second [unchanged]"}));
  // The pump reschedules itself even after failing handlers, so one 50 ms step runs it once more
  // and it handles "third".
  EXPECT_EQ(timers_.fire(50ms), 1) << "the pump schedules its next run after a failing handler too";
  host_status("third");
  EXPECT_EQ(timers_.fire(50ms), 1);
  EXPECT_EQ(view_.host_status, "third");
}

TEST_F(AppTest, EventsArrivingWhileTheDialogIsOpenWaitUntilItCloses) {
  auto& link = online();
  // A default decision means the prompt allows with default permissions.
  prompt_.answer = ApprovalDecision{};
  // The callback runs while the prompt is open inside a handler; the events it posts must wait in
  // the queue and be handled after the approval.
  prompt_.while_open = [&] {
    host_status("posted while the dialog was open");
    host_msg({{"type", "chat"}, {"session_id", "sess_1"}, {"text", "hi"}});
  };
  approve(link, "sess_1");
  ASSERT_EQ(prompt_.asked, 1);
  auto connected = view_.index_of("status: ● Connected [good]");
  auto held = view_.index_of("status: posted while the dialog was open [unchanged]");
  auto chat = view_.index_of("chat line: Remote: hi");
  ASSERT_GE(connected, 0);
  EXPECT_GT(held, connected);
  EXPECT_GT(chat, held) << "held events keep their order and see the approved session";
  EXPECT_EQ(link.sent_types(), (std::vector<std::string>{"register_host", "challenge", "session_approved",
                                                         "screen_meta", "monitor_list"}));
}

TEST_F(AppTest, IdleWarningMinutes) {
  auto& link = online();
  prompt_.answer = ApprovalDecision{};
  approve(link, "sess_1");
  struct Case {
    std::optional<json::value> remaining;
    int minutes;
  } cases[] = {{json::value(59), 1}, {json::value(119), 1}, {json::value(120), 2}, {json::value(300), 5},
               {std::nullopt, 5},    {json::value(0), 1},   {json::value(299.9), 4}, {json::value(nullptr), 5}};
  for (const auto& c : cases) {
    json::object m{{"type", "session_idle_warning"}, {"session_id", "sess_1"}};
    if (c.remaining) m["remaining_seconds"] = *c.remaining;
    host_msg(m);
    app_->process_events();
    EXPECT_EQ(view_.host_status, "● Idle timeout warning · about " + std::to_string(c.minutes) + " min remaining")
        << (c.remaining ? json::serialize(*c.remaining) : "absent");
    EXPECT_EQ(view_.host_status_color, "warn");
  }
}

TEST_F(AppTest, RegistrationTimeOutOnlyForTheSameUnregisteredConnection) {
  // Surrounding spaces are trimmed and http becomes ws, and the normalised text is written back to
  // the field and saved.
  view_.relay_field = " http://relay.test:1 ";
  app_->toggle_host();
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_EQ(links_[0]->url, "ws://relay.test:1");
  EXPECT_EQ(view_.relay_field, "ws://relay.test:1");
  EXPECT_EQ(view_.network_status, "Saved · LAN/local");
  EXPECT_TRUE(links_[0]->connected);
  EXPECT_EQ(view_.toggle, HostToggleLook::kConnecting);
  EXPECT_TRUE(view_.logged("loader: Bringing Tolvane online… 20"));

  // A refused connection first shows its own texts, then the time-out replaces them.
  links_[0]->on_status("error: Connection refused");
  links_[0]->on_status("disconnected");
  app_->process_events();
  EXPECT_EQ(view_.host_status, "● Offline · disconnected");
  // At 9 s the registration timer finds this connection still unregistered, so it closes it,
  // clears host_client and replaces the disconnect texts.
  EXPECT_EQ(timers_.fire(9000ms), 1);
  EXPECT_TRUE(links_[0]->closed);
  EXPECT_EQ(app_->host_client(), nullptr);
  EXPECT_EQ(view_.host_status, "● Offline · relay did not complete registration");
  EXPECT_EQ(view_.host_status_color, "danger");

  // A second attempt that registers is not touched by its timer.
  app_->toggle_host();
  links_[1]->on_status("connected");
  links_[1]->on_message({{"type", "host_registered"}, {"device_id", "x"}});
  app_->process_events();
  EXPECT_EQ(view_.host_status, "● Online · LAN relay");
  // The second connection's timer still fires, but it has registered, so it leaves the connection
  // open.
  EXPECT_EQ(timers_.fire(9000ms), 1);
  EXPECT_FALSE(links_[1]->closed);
  EXPECT_EQ(view_.toggle, HostToggleLook::kOnline);
}

TEST_F(AppTest, EmptyRelayAsksForOne) {
  // A field of only spaces counts as empty; with no environment relay no connection is made.
  view_.relay_field = "   ";
  app_->toggle_host();
  EXPECT_TRUE(links_.empty());
  ASSERT_FALSE(view_.log.empty());
  EXPECT_EQ(view_.log.back(), "warning: Relay required | " + std::string(texts::kRelayRequiredText));
}

TEST_F(AppTest, RelayFieldIsNormalisedSavedAndFallsBackToTheEnvironment) {
  start_app("https://env.example");
  view_.relay_field = "";
  app_->toggle_host();
  ASSERT_EQ(links_.size(), 1u);
  // https becomes wss and the /relay path is added when the environment gives a bare host.
  EXPECT_EQ(links_[0]->url, "wss://env.example/relay");
  EXPECT_EQ(view_.relay_field, "wss://env.example/relay");
  EXPECT_EQ(view_.network_status, "Saved · Internet ready");
  links_[0]->on_status("connected");
  links_[0]->on_message({{"type", "host_registered"}});
  app_->process_events();
  EXPECT_EQ(view_.host_status, "● Online · Internet relay");

  // A settings folder that cannot be written: the box names the failure, the field keeps the
  // normalised text.
  std::filesystem::remove_all(dir_ / "tolvane");
  // A plain file where the settings folder should be makes the save fail.
  std::ofstream(dir_ / "tolvane") << "not a folder";
  view_.relay_field = " http://lan.example:8792 ";
  app_->save_relay_setting();
  EXPECT_EQ(view_.relay_field, "ws://lan.example:8792");
  ASSERT_FALSE(view_.log.empty());
  EXPECT_TRUE(view_.log.back().starts_with("error: Network settings | Unable to save relay setting: ")) << view_.log.back();
}

TEST_F(AppTest, TrustedRecordsAreTakenAsTheyAre) {
  auto& link = online();
  // Trust chosen for a viewer without a trust ID stores nothing.
  prompt_.answer = ApprovalDecision{{true, false, true, true, false}, false, true};
  approve(link, "sess_1", "");
  EXPECT_TRUE(app_->trusted_devices().empty());
  // The approval is third from the end because screen_meta and monitor_list follow it.
  EXPECT_EQ(link.sent[link.sent.size() - 3].at("permissions"),
            json::parse(R"({"view":true,"control":false,"chat":true,"files":true,"audio":false})"));

  // A record without permissions approves with an empty object and keeps the session open.
  const std::string trust(30, 'T');
  std::filesystem::create_directories(dir_ / "tolvane");
  // The record carries only created_at, with no permissions.
  ASSERT_TRUE(SettingsStore(dir_ / "tolvane").save_trusted_devices({{trust, json::object{{"created_at", 1.5}}}}));
  start_app();
  auto& link2 = online();
  prompt_.answer.reset();
  prompt_.asked = 0;
  // With the prompt's answer cleared, the dialog declines, and the relay gets the decline reason.
  approve(link2, "sess_2", trust + "x");
  EXPECT_EQ(prompt_.asked, 1) << "an ID that differs is not trusted";
  EXPECT_EQ(link2.sent.back().at("reason"), "Host declined the request.");
  approve(link2, "sess_3", trust);
  EXPECT_EQ(prompt_.asked, 1) << "no dialog for a trusted viewer";
  auto approved = link2.sent[link2.sent.size() - 3];
  EXPECT_EQ(approved.at("type"), "session_approved");
  // The record's missing permissions become an empty object, and trusted approvals keep the
  // session open.
  EXPECT_EQ(approved.at("permissions"), json::object{});
  EXPECT_EQ(approved.at("session_options"), (json::object{{"keep_approved", true}}));
  EXPECT_EQ(view_.banner, texts::kBannerTrusted);
}

TEST_F(AppTest, SessionMessagesReachTheStreamOfTheCurrentSessionOnly) {
  auto& link = online();
  prompt_.answer = ApprovalDecision{};
  approve(link, "sess_1");
  // Approving sess_2 stops sess_1's stream locally, as "stopped sess_1" in the expected list
  // shows.
  approve(link, "sess_2");  // replaces sess_1 without ending it at the relay
  for (auto type : {"input", "monitor_select", "viewer_suspended", "viewer_resumed", "session_activity"}) {
    host_msg({{"type", type}, {"session_id", "sess_1"}});
    host_msg({{"type", type}, {"session_id", "sess_2"}});
  }
  host_msg({{"type", "session_end"}, {"session_id", "sess_1"}, {"reason", "old"}});
  app_->process_events();
  // No sess_1 message reaches any stream, and the old session's end neither stops sess_2 nor shows
  // a notice.
  EXPECT_EQ(stream_calls_,
            (std::vector<std::string>{"announce sess_1", "start sess_1", "stopped sess_1", "announce sess_2",
                                      "start sess_2", "activity sess_2", "input sess_2", "select sess_2",
                                      "suspend sess_2", "resume sess_2", "activity sess_2"}));
  EXPECT_FALSE(view_.logged("info: Session ended | old"));
  host_msg({{"type", "session_end"}, {"session_id", "sess_2"}});
  app_->process_events();
  EXPECT_EQ(stream_calls_.back(), "stopped sess_2");
  // Without a reason the default ended text is shown, and the status returns to ready.
  EXPECT_EQ(view_.log.back(), "info: Session ended | Remote session ended.");
  EXPECT_EQ(view_.host_status, "● Ready for secure connections");
  EXPECT_FALSE(app_->host_session());
}

}  // namespace
}  // namespace tolvane::client
