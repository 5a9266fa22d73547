// The broker's time-driven parts (rate window, idle watchdog) with an injected clock and
// in-memory peers; the message paths are covered against the real process in tests/relay.
#include "broker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>

namespace tolvane::relay {
namespace {
namespace asio = boost::asio;
namespace bj = boost::json;

// In-memory link: sends are recorded as raw text, and close stores only its code.
class FakeLink : public PeerLink {
 public:
  asio::awaitable<void> send(std::string_view text) override {
    sent.emplace_back(text);
    co_return;
  }
  asio::awaitable<void> close(int code, std::string_view) override {
    closed = code;
    co_return;
  }
  // Parsed messages received so far, then forgotten.
  std::vector<bj::object> take() {
    std::vector<bj::object> out;
    for (auto& s : sent) out.push_back(bj::parse(s).as_object());
    sent.clear();
    return out;
  }
  std::vector<std::string> sent;
  std::optional<int> closed;
};

class BrokerTest : public ::testing::Test {
 protected:
  // Each test gets its own registry directory, named by process id and test name, so runs do not
  // share a registry file.
  BrokerTest()
      : dir_(std::filesystem::temp_directory_path() / ("tolvane-broker-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        registry_((dir_ / "reg.json").string(), true) {
    // Registry work runs on io_, so each run() call below also completes any save a handler waits
    // on.
    registry_.start(io_.get_executor());
  }
  ~BrokerTest() override {
    // The registry is stopped before its directory is deleted.
    registry_.stop();
    std::filesystem::remove_all(dir_);
  }

  void make_broker(RelayConfig config = {}) {
    // The monotonic clock reads now_, so tests move time by assignment; the wall clock is a fixed
    // constant.
    broker_ = std::make_unique<Broker>(config, registry_, [this] { return now_; }, [] { return std::int64_t{1700000000}; });
  }

  // Spawns the handler detached and runs io_ until no work remains, so the handler has finished
  // when this returns. restart is needed because the previous run() left io_ stopped.
  void run(asio::awaitable<void> a) {
    asio::co_spawn(io_, std::move(a), asio::detached);
    io_.restart();
    io_.run();
  }

  struct End {
    std::shared_ptr<FakeLink> link;
    std::shared_ptr<Peer> peer;
  };
  // The hello is discarded so later take() calls see only replies to the test's own messages.
  End connect() {
    auto link = std::make_shared<FakeLink>();
    auto peer = broker_->accept(link);
    run(broker_->greet(peer));
    link->take();
    return {link, peer};
  }
  // A bare string such as "junk" serializes to a JSON string, not an object, so it passes rate
  // admission and is then dropped without a reply.
  void send(End& e, const bj::value& v) { run(broker_->handle(e.peer, bj::serialize(v))); }

  // A registered host with one approved session per viewer in `viewers`. Returns session IDs.
  std::vector<std::string> approve_sessions(End& host, std::vector<End>& viewers, bool keep = false) {
    std::vector<std::string> ids;
    for (auto& v : viewers) {
      send(v, {{"type", "request_session"}, {"device_id", "123456789"}});
      auto request = host.link->take().at(0);
      std::string sid(request.at("session_id").as_string());
      send(host, {{"type", "session_approved"}, {"session_id", sid}, {"session_options", {{"keep_approved", keep}}}});
      v.link->take();
      ids.push_back(sid);
    }
    return ids;
  }
  End host() {
    End h = connect();
    // Registers device 123456789, which approve_sessions and the requests below use.
    send(h, {{"type", "register_host"}, {"device_id", "123456789"}, {"host_token", std::string(43, 'a')}});
    EXPECT_EQ(h.link->take().at(0).at("type"), "host_registered");
    return h;
  }

  std::filesystem::path dir_;
  asio::io_context io_;
  IdentityRegistry registry_;
  std::unique_ptr<Broker> broker_;
  double now_ = 1000;
};

TEST_F(BrokerTest, RateWindowCountsAdmittedMessagesOfTheLastTenSeconds) {
  RelayConfig config;
  config.rate_messages = 3;
  make_broker(config);
  End p = connect();
  auto refused = [&] {
    auto got = p.link->take();
    return got.size() == 1 && got[0].at("type") == "error" && got[0].at("message") == "Rate limit exceeded.";
  };
  // Three messages at 1000, 1001 and 1002 fill a limit of 3.
  for (double t : {0.0, 1.0, 2.0}) {
    now_ = 1000 + t;
    send(p, "junk");
    EXPECT_FALSE(refused()) << t;
  }
  // At 1005, all three admissions are still in the window, so this one is refused.
  now_ = 1005;
  send(p, "junk");
  EXPECT_TRUE(refused());
  now_ = 1010;  // the first admission is exactly 10 s old and still counts
  send(p, "junk");
  EXPECT_TRUE(refused());
  now_ = 1010.001;  // now it has left the window; refusals did not extend it
  send(p, "junk");
  EXPECT_FALSE(refused());
  // The window now holds 1001, 1002 and 1010.001, which is full again.
  send(p, "junk");
  EXPECT_TRUE(refused());
}

TEST_F(BrokerTest, IdleLimitFollowsTheNumberOfApprovedSessions) {
  make_broker();
  End h = host();
  std::vector<End> viewers;
  // Eleven viewers: ten fill one load level and the eleventh crosses into the next.
  for (int i = 0; i < 11; ++i) viewers.push_back(connect());
  std::vector<End> first_ten(viewers.begin(), viewers.begin() + 10);
  approve_sessions(h, first_ten);
  EXPECT_EQ(broker_->idle_limit(), 3600);
  // The 11th approval is counted before its own idle_timeout_seconds.
  send(viewers[10], {{"type", "request_session"}, {"device_id", "123456789"}});
  std::string sid(h.link->take().at(0).at("session_id").as_string());
  send(h, {{"type", "session_approved"}, {"session_id", sid}});
  // Entry 0 is session_pending and entry 1 is session_approved.
  EXPECT_EQ(viewers[10].link->take().at(1).at("idle_timeout_seconds"), 2700);

  // All sessions move to 2700 at the next pass: idle for 2700 s ends every one of them.
  h.link->take();
  // Every session was approved at 1000 without later activity, so 2700 s of idleness leaves each
  // with remaining 0.
  now_ += 2700;
  run(broker_->watchdog_pass(now_));
  EXPECT_EQ(broker_->session_count(), 0u);
  auto to_host = h.link->take();
  EXPECT_EQ(to_host.size(), 11u);
  for (auto& m : to_host) EXPECT_EQ(m.at("reason"), "Session ended after the relay idle limit to conserve capacity.");
}

TEST_F(BrokerTest, WatchdogWarnsOnceThenEndsAtTheLimit) {
  RelayConfig config;
  config.idle_low = 1000;
  config.idle_warn = 300;
  make_broker(config);
  End h = host();
  std::vector<End> v{connect()};
  auto sid = approve_sessions(h, v).at(0);
  const double start = now_;

  // Idle 699 leaves 301 remaining, just above the 300 warning threshold.
  run(broker_->watchdog_pass(start + 699));
  EXPECT_TRUE(h.link->take().empty());
  // Idle 705.5 leaves 294.5, reported truncated as 294.
  run(broker_->watchdog_pass(start + 705.5));
  auto warn_host = h.link->take();
  auto warn_viewer = v[0].link->take();
  ASSERT_EQ(warn_host.size(), 1u);
  ASSERT_EQ(warn_viewer.size(), 1u);
  EXPECT_EQ(bj::serialize(warn_host[0]),
            R"({"type":"session_idle_warning","session_id":")" + sid + R"(","remaining_seconds":294,"idle_timeout_seconds":1000})");
  // warned is still set, so the pass stays silent.
  run(broker_->watchdog_pass(start + 800));
  EXPECT_TRUE(h.link->take().empty()) << "warned twice";

  // Activity clears the warning: a keepalive restarts the clock, and the warning comes again.
  now_ = start + 810;
  // The keepalive touches the session at 810. The host's session_activity and the viewer's ack are
  // discarded next.
  send(v[0], {{"type", "session_keepalive"}, {"session_id", sid}});
  h.link->take();
  v[0].link->take();
  // 700 s after the keepalive, 300 remain, which is at the threshold, so the warning comes again.
  run(broker_->watchdog_pass(start + 810 + 700));
  EXPECT_EQ(h.link->take().size(), 1u);
  // Frames are not activity: the end comes exactly at the limit.
  send(h, {{"type", "frame"}, {"session_id", sid}, {"data", "x"}});
  // The frame reached the viewer, but it did not reset the idle clock.
  v[0].link->take();
  // Remaining 0.1 and already warned: nothing is sent.
  run(broker_->watchdog_pass(start + 810 + 999.9));
  EXPECT_TRUE(h.link->take().empty());
  run(broker_->watchdog_pass(start + 810 + 1000));
  EXPECT_EQ(h.link->take().at(0).at("type"), "session_end");
  EXPECT_EQ(v[0].link->take().at(0).at("reason"), "Session ended after the relay idle limit to conserve capacity.");
  EXPECT_EQ(broker_->session_count(), 0u);
}

TEST_F(BrokerTest, KeepApprovedSessionsNeverIdleOrExpire) {
  make_broker();
  End h = host();
  std::vector<End> v{connect()};
  approve_sessions(h, v, true);
  run(broker_->watchdog_pass(now_ + 100000));
  EXPECT_TRUE(h.link->take().empty());
  // The approved session has a resume token, so closing the viewer suspends it instead of removing
  // it.
  run(broker_->closed(v[0].peer));
  EXPECT_EQ(h.link->take().at(0).at("type"), "viewer_suspended");
  // A suspended keep_approved session is skipped entirely by the watchdog.
  run(broker_->watchdog_pass(now_ + 1e7));
  EXPECT_TRUE(h.link->take().empty());
  EXPECT_EQ(broker_->session_count(), 1u);
}

TEST_F(BrokerTest, PendingSessionsLiveOneHundredEightySeconds) {
  make_broker();
  End h = host();
  End v = connect();
  send(v, {{"type", "request_session"}, {"device_id", "123456789"}});
  h.link->take();
  EXPECT_EQ(v.link->take().at(0).at("type"), "session_pending");
  const double created = now_;
  // At exactly 180 s the session is still pending, because the comparison is strict.
  run(broker_->watchdog_pass(created + 180));
  EXPECT_EQ(broker_->session_count(), 1u);
  run(broker_->watchdog_pass(created + 180.5));
  EXPECT_EQ(broker_->session_count(), 0u);
  // Removing a pending session notifies neither side.
  EXPECT_TRUE(h.link->take().empty());
  EXPECT_TRUE(v.link->take().empty());
}

TEST_F(BrokerTest, SuspendedViewerExpiresAfterTheSmallerOfGraceAndLimit) {
  struct Case {
    std::int64_t grace, limit;
  };
  // One case where the idle limit is smaller than the grace, one where the grace is smaller.
  for (const Case c : {Case{3600, 900}, Case{600, 3600}}) {
    RelayConfig config;
    config.mobile_grace = c.grace;
    config.idle_low = c.limit;
    make_broker(config);
    End h = host();
    std::vector<End> v{connect()};
    auto sid = approve_sessions(h, v).at(0);
    run(broker_->closed(v[0].peer));
    auto suspended = h.link->take().at(0);
    // The reported grace is the configured value, not the smaller window actually applied.
    EXPECT_EQ(suspended.at("resume_grace_seconds"), c.grace);
    const double at = now_;
    const double window = static_cast<double>(std::min(c.grace, c.limit));
    run(broker_->watchdog_pass(at + window - 0.5));
    // The idle check never runs for a suspended session, so a window of 900 in the first case does
    // not end it early.
    EXPECT_EQ(broker_->session_count(), 1u);  // nor is it idled out meanwhile
    EXPECT_TRUE(h.link->take().empty());
    // Expiry uses >=, so the session ends exactly at the window.
    run(broker_->watchdog_pass(at + window));
    auto end = h.link->take();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].at("reason"), "Suspended viewer did not return before the secure resume window expired.");
    EXPECT_EQ(broker_->session_count(), 0u);
  }
}

}  // namespace
}  // namespace tolvane::relay
