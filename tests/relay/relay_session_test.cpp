// Sessions through the real relay: the normal path, the gates in their order, resume and
// displacement, host replacement.
#include <gtest/gtest.h>

#include "relay_fixture.h"

namespace tolvane::test {
namespace {
namespace bj = boost::json;
using V = std::vector<std::string>;

TEST(RelaySession, NormalPathFromHelloToSessionEnd) {
  RelayProcess relay;
  Peer host = relay.connect();
  host.send({{"type", "register_host"}, {"device_id", "123456789"}, {"host_token", RelayProcess::default_token()}});
  auto registered = host.recv("host_registered");
  // keys_of keeps member order, so the order of the relay's reply members is part of what is
  // tested.
  EXPECT_EQ(keys_of(registered), (V{"type", "device_id", "identity", "version"}));
  EXPECT_EQ(registered.at("identity"), "claimed");
  EXPECT_EQ(registered.at("version"), "0.8.0");

  Peer viewer = relay.connect();
  std::string long_trust(200, 'x');
  // The 200-character viewer_trust_id reaches the host cut down to its first 128 characters.
  viewer.send({{"type", "request_session"}, {"device_id", "123456789"}, {"viewer_trust_id", long_trust}});
  auto request = host.recv("session_request");
  EXPECT_EQ(keys_of(request), (V{"type", "session_id", "viewer_id", "viewer_trust_id"}));
  EXPECT_EQ(request.at("viewer_id"), viewer.id);
  EXPECT_EQ(request.at("viewer_trust_id"), std::string(128, 'x'));
  const std::string sid(request.at("session_id").as_string());
  // A session ID is "sess_" followed by 16 more characters, 21 in all.
  EXPECT_TRUE(sid.rfind("sess_", 0) == 0 && sid.size() == 21) << sid;
  auto pending = viewer.recv("session_pending");
  EXPECT_EQ(pending.at("session_id"), sid);

  // Before approval the challenge and challenge_response pass through unchanged in both
  // directions.
  host.send({{"type", "challenge"}, {"session_id", sid}, {"challenge", std::string(48, 'a')}});
  EXPECT_EQ(viewer.recv("challenge").at("challenge"), std::string(48, 'a'));
  viewer.send({{"type", "challenge_response"}, {"session_id", sid}, {"digest", std::string(64, 'b')}});
  EXPECT_EQ(host.recv("challenge_response").at("digest"), std::string(64, 'b'));

  auto perms = all_permissions(true, true, true, false, false);
  host.send({{"type", "session_approved"}, {"session_id", sid}, {"permissions", perms}, {"session_options", {{"keep_approved", false}}}});
  auto approved = viewer.recv("session_approved");
  // The viewer gets the relay's own form of session_approved. It adds resume_token and
  // idle_timeout_seconds, and lifts keep_approved out of session_options.
  EXPECT_EQ(keys_of(approved), (V{"type", "session_id", "resume_token", "permissions", "idle_timeout_seconds", "keep_approved"}));
  EXPECT_EQ(approved.at("permissions"), perms);
  EXPECT_EQ(approved.at("idle_timeout_seconds"), 3600);
  EXPECT_EQ(approved.at("keep_approved"), false);
  EXPECT_EQ(approved.at("resume_token").as_string().size(), 43u);

  // Routed messages keep unknown members; the relay re-encodes compactly with escapes.
  host.send({{"type", "frame"}, {"session_id", sid}, {"data", "/9j/AAAA"}, {"extra", {{"n", 1}}}});
  // The raw text is read so the exact encoding is checked, not just the parsed content.
  auto frame_text = viewer.ws.recv();
  ASSERT_TRUE(frame_text);
  EXPECT_EQ(*frame_text, R"({"type":"frame","session_id":")" + sid + R"(","data":"/9j/AAAA","extra":{"n":1}})");
  viewer.ws.send(R"({"type": "chat", "session_id": ")" + sid + "\", \"text\": \"Grüße 🙂\"}");
  auto chat_text = host.ws.recv();
  ASSERT_TRUE(chat_text);
  EXPECT_EQ(*chat_text, R"({"type":"chat","session_id":")" + sid + R"(","text":"Gr\u00fc\u00dfe \ud83d\ude42"})");
  EXPECT_EQ(bj::parse(*chat_text).at("text"), "Grüße 🙂");

  viewer.send({{"type", "input"}, {"session_id", sid}, {"event", "move"}, {"x", 0.5}, {"y", 0.25}});
  auto input = host.recv("input");
  EXPECT_EQ(input.at("x"), 0.5);

  // A keepalive is acknowledged to its sender with the idle timeout, and the other side gets
  // session_activity.
  viewer.send({{"type", "session_keepalive"}, {"session_id", sid}});
  auto ack = viewer.recv("session_keepalive_ack");
  EXPECT_EQ(keys_of(ack), (V{"type", "session_id", "idle_timeout_seconds"}));
  EXPECT_EQ(ack.at("idle_timeout_seconds"), 3600);
  EXPECT_EQ(host.recv("session_activity").at("session_id"), sid);

  // session_end is forwarded with unknown members intact, here the extra x.
  viewer.send({{"type", "session_end"}, {"session_id", sid}, {"reason", "Viewer ended session."}, {"x", true}});
  auto end = host.recv("session_end");
  EXPECT_EQ(end.at("reason"), "Viewer ended session.");
  EXPECT_EQ(end.at("x"), true);

  // The session is gone: later messages naming it are dropped.
  host.send({{"type", "chat"}, {"session_id", sid}, {"text", "late"}});
  // Both barriers together show the late chat was neither forwarded nor answered.
  host.expect_nothing_pending();
  viewer.expect_nothing_pending();
}

TEST(RelaySession, UnregisteredOrUntrimmedIdIsUnavailable) {
  RelayProcess relay;
  Peer host = relay.host("123456789");
  Peer viewer = relay.connect();
  // Requests match IDs exactly. Leading or trailing blanks and the empty ID all miss, whereas
  // registration trims.
  for (const char* id : {"987654321", " 123456789", "123456789 ", ""}) {
    viewer.send({{"type", "request_session"}, {"device_id", id}});
    auto m = viewer.recv("session_unavailable");
    EXPECT_EQ(keys_of(m), (V{"type", "reason"}));
    EXPECT_EQ(m.at("reason"), "Device is offline or the ID is incorrect.");
  }
  // Failed requests never reach the host.
  host.expect_nothing_pending();
}

TEST(RelaySession, TwoRequestsMakeTwoSessions) {
  RelayProcess relay;
  Peer host = relay.host("123456789");
  Peer viewer = relay.connect();
  // Each request opens its own session, even from the same viewer for the same device. Both hosts'
  // requests and both pendings keep the send order.
  viewer.send({{"type", "request_session"}, {"device_id", "123456789"}});
  viewer.send({{"type", "request_session"}, {"device_id", "123456789"}});
  auto a = host.recv("session_request").at("session_id");
  auto b = host.recv("session_request").at("session_id");
  EXPECT_NE(a, b);
  EXPECT_EQ(viewer.recv("session_pending").at("session_id"), a);
  EXPECT_EQ(viewer.recv("session_pending").at("session_id"), b);
}

TEST(RelaySession, PendingSessionPassesOnlyTheChallengePairAndTheEndings) {
  RelayProcess relay;
  Peer host = relay.host("123456789");
  Peer viewer = relay.connect();
  viewer.send({{"type", "request_session"}, {"device_id", "123456789"}});
  const std::string sid(host.recv("session_request").at("session_id").as_string());
  viewer.recv("session_pending");

  // Before approval: no keepalive ack, no routed traffic, unknown types dropped silently, and a
  // viewer cannot approve its own session.
  for (const char* type : {"session_keepalive", "chat", "frame", "input", "no_such_type"}) {
    viewer.send({{"type", type}, {"session_id", sid}, {"text", "x"}});
    host.send({{"type", type}, {"session_id", sid}, {"text", "x"}});
  }
  // Approval from the viewer is ignored. Only the host can approve.
  viewer.send({{"type", "session_approved"}, {"session_id", sid}, {"permissions", all_permissions(true, true, true, true, true)}});
  viewer.expect_nothing_pending();
  host.expect_nothing_pending();

  host.send({{"type", "challenge"}, {"session_id", sid}, {"challenge", "c"}});
  viewer.recv("challenge");
  // session_denied is one of the endings that passes, and it removes the pending session.
  host.send({{"type", "session_denied"}, {"session_id", sid}, {"reason", "Incorrect password."}});
  auto denied = viewer.recv("session_denied");
  EXPECT_EQ(denied.at("reason"), "Incorrect password.");
  // With the session gone, this late challenge_response is dropped.
  viewer.send({{"type", "challenge_response"}, {"session_id", sid}, {"digest", "d"}});
  viewer.expect_nothing_pending();
  host.expect_nothing_pending();
}

TEST(RelaySession, ViewerLeavingBeforeApprovalLeavesNothing) {
  RelayProcess relay;
  Peer host = relay.host("123456789");
  std::string sid;
  {
    Peer viewer = relay.connect();
    viewer.send({{"type", "request_session"}, {"device_id", "123456789"}});
    sid = std::string(host.recv("session_request").at("session_id").as_string());
    viewer.recv("session_pending");
    // Closing a pending viewer drops its session without telling the host.
    viewer.ws.close();
  }
  host.expect_nothing_pending();  // also orders the close before what follows
  // Approving or keeping alive the vanished session gets no answer.
  host.send({{"type", "session_approved"}, {"session_id", sid}, {"permissions", all_permissions(true, true, true, true, true)}});
  host.send({{"type", "session_keepalive"}, {"session_id", sid}});
  host.expect_nothing_pending();
}

// from_host picks the sender. expect names the outcome that the loop checks.
struct GateCase {
  const char* type;
  bool from_host;
  const char* expect;  // "forward", "denied", "unknown"
};

TEST(RelaySession, PermissionGateAndUnknownTypes) {
  RelayProcess relay;
  // view and files refused, control and chat granted, audio refused.
  auto s = open_session(relay, "123456789", all_permissions(false, true, true, false, false));
  // The permission gate runs before the type check. file_bogus and audio_whatever are refused by
  // their file_ and audio_ prefixes, while screen_meta and the monitor_ types fall under view.
  // Types that are not session traffic, such as hello and session_pending, get the generic error.
  const GateCase cases[] = {
      {"frame", true, "denied"},         {"screen_meta", true, "denied"},  {"monitor_list", true, "denied"},
      {"monitor_select", false, "denied"}, {"file_offer", false, "denied"}, {"file_bogus", false, "denied"},
      {"audio_chunk", true, "denied"},   {"audio_whatever", false, "denied"}, {"input", false, "forward"},
      {"chat", true, "forward"},         {"no_such_type", false, "unknown"}, {"hello", true, "unknown"},
      {"session_pending", false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The reply or the forward goes to the opposite side of the sender.
    Peer& from = c.from_host ? s.host : s.viewer;
    Peer& to = c.from_host ? s.viewer : s.host;
    from.send({{"type", c.type}, {"session_id", s.session_id}, {"event", "key"}});
    if (std::string(c.expect) == "forward") {
      EXPECT_EQ(type_of(to.recv()), c.type);
    } else if (std::string(c.expect) == "denied") {
      auto m = from.recv("permission_denied");
      EXPECT_EQ(keys_of(m), (V{"type", "session_id", "feature"}));
      EXPECT_EQ(m.at("feature"), c.type);
    } else {
      auto m = from.recv("error");
      EXPECT_EQ(keys_of(m), (V{"type", "message"}));
      EXPECT_EQ(m.at("message"), "Unknown message type.");
    }
    // Barriers on both sides prove each case produced exactly one message.
    to.expect_nothing_pending();
    from.expect_nothing_pending();
  }
}

TEST(RelaySession, UnknownFileTypeIsUnknownWhenFilesAreGranted) {
  RelayProcess relay;
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, true, true));
  // With files granted, the same file_bogus gets past the gate and fails the type check instead.
  s.viewer.send({{"type", "file_bogus"}, {"session_id", s.session_id}});
  EXPECT_EQ(s.viewer.recv("error").at("message"), "Unknown message type.");
  for (const char* t : {"file_offer", "file_cancel", "file_result", "audio_start", "audio_stop", "screen_meta"}) {
    s.viewer.send({{"type", t}, {"session_id", s.session_id}});
    EXPECT_EQ(type_of(s.host.recv()), t);
  }
}

TEST(RelaySession, MalformedMessagesAreDropped) {
  RelayProcess relay;
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, true, true));
  const std::string sid = s.session_id;
  // Non-object JSON, a missing or non-string type, an unknown session ID, an unknown type without
  // a session ID, and approvals with a malformed permissions or session_options all get nothing on
  // either side. This differs from an unknown type that names the session, which gets an error.
  for (const std::string& text : std::vector<std::string>{std::string("not json"), std::string("[1,2]"), std::string("\"x\""), std::string("42"),
                           R"({"session_id":")" + sid + R"("})", R"({"type":7,"session_id":")" + sid + R"("})",
                           R"({"type":"chat","session_id":"sess_0000000000000000"})",
                           R"({"type":"no_such_type"})",
                           R"({"type":"session_approved","session_id":")" + sid + R"(","permissions":[1]})",
                           R"({"type":"session_approved","session_id":")" + sid + R"(","session_options":5})"}) {
    SCOPED_TRACE(text);
    s.viewer.ws.send(text);
    s.host.ws.send(text);
    s.viewer.expect_nothing_pending();
    s.host.expect_nothing_pending();
  }
  // A binary message is parsed as JSON text too.
  s.viewer.ws.send_binary(R"({"type":"chat","session_id":")" + sid + R"(","text":"bin"})");
  EXPECT_EQ(s.host.recv("chat").at("text"), "bin");
  // An approval whose permissions are null or {} keeps the granted ones and issues a new token.
  s.host.send({{"type", "session_approved"}, {"session_id", sid}, {"permissions", nullptr}});
  auto again = s.viewer.recv("session_approved");
  EXPECT_EQ(again.at("permissions"), all_permissions(true, true, true, true, true));
  // Each approval issues a fresh resume token.
  EXPECT_NE(again.at("resume_token"), s.resume_token);
}

TEST(RelaySession, ResumeRotatesTokensAndDisplacesTheOldViewer) {
  RelayProcess relay;
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, false, false));
  const std::string sid = s.session_id;
  s.viewer.ws.close();
  // Closing an approved viewer suspends the session instead of ending it, and the host is told the
  // grace period.
  auto suspended = s.host.recv("viewer_suspended");
  EXPECT_EQ(keys_of(suspended), (V{"type", "session_id", "resume_grace_seconds"}));
  EXPECT_EQ(suspended.at("resume_grace_seconds"), 3600);

  // Suspended: host traffic is lost silently, its keepalive is still acknowledged.
  s.host.send({{"type", "frame"}, {"session_id", sid}, {"data", "x"}});
  s.host.send({{"type", "session_keepalive"}, {"session_id", sid}});
  s.host.recv("session_keepalive_ack");
  s.host.expect_nothing_pending();

  Peer second = relay.connect();
  // A new connection takes over with the resume token. The reply repeats the approval fields with
  // a rotated token, and the host is told.
  second.send({{"type", "resume_session"}, {"session_id", sid}, {"resume_token", s.resume_token}});
  auto resumed = second.recv("session_resumed");
  EXPECT_EQ(keys_of(resumed), (V{"type", "session_id", "resume_token", "permissions", "idle_timeout_seconds", "keep_approved"}));
  const std::string token2(resumed.at("resume_token").as_string());
  EXPECT_NE(token2, s.resume_token);
  EXPECT_EQ(s.host.recv("viewer_resumed").at("session_id"), sid);
  s.host.send({{"type", "frame"}, {"session_id", sid}, {"data", "y"}});
  EXPECT_EQ(second.recv("frame").at("data"), "y");

  // The used token is void.
  Peer third = relay.connect();
  third.send({{"type", "resume_session"}, {"session_id", sid}, {"resume_token", s.resume_token}});
  auto denied = third.recv("resume_denied");
  EXPECT_EQ(keys_of(denied), (V{"type", "reason"}));
  EXPECT_EQ(denied.at("reason"), "Secure resume token is invalid or expired.");

  // The current token displaces a live viewer.
  third.send({{"type", "resume_session"}, {"session_id", sid}, {"resume_token", token2}});
  auto displaced = second.recv("session_end");
  EXPECT_EQ(displaced.at("reason"), "Session resumed on another viewer.");
  const std::string token3(third.recv("session_resumed").at("resume_token").as_string());
  s.host.recv("viewer_resumed");
  // The displaced connection no longer belongs to the session, so its chat is dropped without any
  // reply.
  second.send({{"type", "chat"}, {"session_id", sid}, {"text", "from the displaced"}});
  second.expect_nothing_pending();
  s.host.expect_nothing_pending();

  // The current viewer resuming itself only rotates the token.
  third.send({{"type", "resume_session"}, {"session_id", sid}, {"resume_token", token3}});
  const std::string token4(third.recv("session_resumed").at("resume_token").as_string());
  EXPECT_NE(token4, token3);
  s.host.recv("viewer_resumed");

  // A new approval voids the current token.
  s.host.send({{"type", "session_approved"}, {"session_id", sid}, {"permissions", all_permissions(true, true, true, false, false)}});
  third.recv("session_approved");
  Peer fourth = relay.connect();
  // The token from before the new approval, an empty token and a garbage token are all refused.
  for (const std::string& token : {token4, std::string(), std::string("garbage")}) {
    fourth.send({{"type", "resume_session"}, {"session_id", sid}, {"resume_token", token}});
    fourth.recv("resume_denied");
  }
  // A valid token fails for an unknown session ID.
  fourth.send({{"type", "resume_session"}, {"session_id", "sess_unknown"}, {"resume_token", token4}});
  fourth.recv("resume_denied");
}

TEST(RelaySession, HostReplacementClosesTheOldConnectionWith4001) {
  RelayProcess relay;
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, false, false));
  Peer second = relay.connect();
  // Registering the same ID with the same token from another connection replaces the host. The old
  // connection gets an error, is closed with code 4001, and its sessions end.
  second.send({{"type", "register_host"}, {"device_id", "123456789"}, {"host_token", RelayProcess::default_token()}});
  auto err = s.host.recv("error");
  EXPECT_EQ(err.at("message"), "This host reconnected from another Tolvane process.");
  EXPECT_EQ(s.host.ws.wait_closed(), 4001);
  EXPECT_EQ(s.host.ws.close_reason(), "Host reconnected");
  EXPECT_EQ(second.recv("host_registered").at("identity"), "verified");
  auto end = s.viewer.recv("session_end");
  EXPECT_EQ(end.at("reason"), "Host disconnected.");
  EXPECT_EQ(end.at("session_id"), s.session_id);

  // New sessions go to the new connection; registering again on it closes nothing.
  second.send({{"type", "register_host"}, {"device_id", "123456789"}, {"host_token", RelayProcess::default_token()}});
  EXPECT_EQ(second.recv("host_registered").at("identity"), "verified");
  Peer viewer = relay.connect();
  viewer.send({{"type", "request_session"}, {"device_id", "123456789"}});
  second.recv("session_request");
  viewer.recv("session_pending");
}

TEST(RelaySession, HostDisconnectEndsItsSessions) {
  RelayProcess relay;
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, false, false));
  Peer viewer2 = relay.connect();
  viewer2.send({{"type", "request_session"}, {"device_id", "123456789"}});
  const auto pending_sid = s.host.recv("session_request").at("session_id");
  viewer2.recv("session_pending");
  // Closing the host ends both the approved and the pending session, each with its own session ID,
  // and takes the ID off the relay.
  s.host.ws.close();
  EXPECT_EQ(s.viewer.recv("session_end").at("reason"), "Host disconnected.");
  auto end2 = viewer2.recv("session_end");
  EXPECT_EQ(end2.at("reason"), "Host disconnected.");
  EXPECT_EQ(end2.at("session_id"), pending_sid);
  viewer2.send({{"type", "request_session"}, {"device_id", "123456789"}});
  viewer2.recv("session_unavailable");
}

TEST(RelaySession, RegisteringASecondIdForgetsTheFirst) {
  RelayProcess relay;
  Peer host = relay.host("111111111");
  // One connection holds one device ID, so the second registration drops the first from lookup.
  host.send({{"type", "register_host"}, {"device_id", "222222222"}, {"host_token", RelayProcess::default_token()}});
  host.recv("host_registered");
  Peer viewer = relay.connect();
  viewer.send({{"type", "request_session"}, {"device_id", "111111111"}});
  viewer.recv("session_unavailable");
  viewer.send({{"type", "request_session"}, {"device_id", "222222222"}});
  viewer.recv("session_pending");
}

}  // namespace
}  // namespace tolvane::test
