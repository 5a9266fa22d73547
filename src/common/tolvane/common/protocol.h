// Message type names, members and fixed texts of the relay protocol, defined once for every
// program that speaks it (relay, web viewer service, desktop client).
#pragma once

#include <string_view>

namespace tolvane {

// One string for every program, so the relay, the web viewer service and the desktop client report
// the same version text.
inline constexpr std::string_view kVersion = "0.8.0";

namespace msg {
// Relay-made and relay-consumed messages.
inline constexpr std::string_view kHello = "hello";
// Each name is an inline constexpr string_view, so all translation units share one definition and
// comparing an incoming type against it needs no allocation.
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kRegisterHost = "register_host";
inline constexpr std::string_view kHostRegistered = "host_registered";
inline constexpr std::string_view kHostRegistrationDenied = "host_registration_denied";
inline constexpr std::string_view kRequestSession = "request_session";
inline constexpr std::string_view kSessionUnavailable = "session_unavailable";
inline constexpr std::string_view kSessionPending = "session_pending";
// Not the same as kRequestSession above: the two names differ only in word order, so pick the
// constant by its value.
inline constexpr std::string_view kSessionRequest = "session_request";
inline constexpr std::string_view kSessionApproved = "session_approved";
inline constexpr std::string_view kSessionDenied = "session_denied";
inline constexpr std::string_view kSessionEnd = "session_end";
inline constexpr std::string_view kResumeSession = "resume_session";
inline constexpr std::string_view kSessionResumed = "session_resumed";
inline constexpr std::string_view kResumeDenied = "resume_denied";
inline constexpr std::string_view kViewerSuspended = "viewer_suspended";
inline constexpr std::string_view kViewerResumed = "viewer_resumed";
inline constexpr std::string_view kSessionKeepalive = "session_keepalive";
// The reply type paired with kSessionKeepalive just above.
inline constexpr std::string_view kSessionKeepaliveAck = "session_keepalive_ack";
inline constexpr std::string_view kSessionActivity = "session_activity";
inline constexpr std::string_view kSessionIdleWarning = "session_idle_warning";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
// Routed between the two ends of a session.
inline constexpr std::string_view kChallenge = "challenge";
inline constexpr std::string_view kChallengeResponse = "challenge_response";
inline constexpr std::string_view kFrame = "frame";
inline constexpr std::string_view kScreenMeta = "screen_meta";
inline constexpr std::string_view kMonitorList = "monitor_list";
inline constexpr std::string_view kMonitorSelect = "monitor_select";
inline constexpr std::string_view kInput = "input";
// Same text as perm::kChat; only the namespace tells the message type from the permission name.
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kFileOffer = "file_offer";
inline constexpr std::string_view kFileAccept = "file_accept";
inline constexpr std::string_view kFileCancel = "file_cancel";
inline constexpr std::string_view kFileChunk = "file_chunk";
inline constexpr std::string_view kFileComplete = "file_complete";
inline constexpr std::string_view kFileResult = "file_result";
inline constexpr std::string_view kAudioStart = "audio_start";
inline constexpr std::string_view kAudioChunk = "audio_chunk";
inline constexpr std::string_view kAudioStop = "audio_stop";
// LAN discovery datagrams.
inline constexpr std::string_view kDiscover = "tolvane_discover";
// The answer type of LAN discovery; the probe uses kDiscover just above.
inline constexpr std::string_view kHere = "tolvane_here";
}  // namespace msg

// Permission names, in the order the host always sends them.
namespace perm {
// Keep any new name in its sending order, since the host sends permissions in the order listed
// here.
inline constexpr std::string_view kView = "view";
inline constexpr std::string_view kControl = "control";
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kAudio = "audio";
}  // namespace perm

namespace text {
// Fixed texts carried in messages; each is one literal shared by all programs, so a rewording
// changes what every one of them sends.
inline constexpr std::string_view kRateLimitExceeded = "Rate limit exceeded.";
inline constexpr std::string_view kUnknownMessageType = "Unknown message type.";
// The error text of the host reconnect case; the close reason and close code below go with it.
inline constexpr std::string_view kHostReconnectedError =
    "This host reconnected from another Tolvane process.";
inline constexpr std::string_view kHostReconnectedCloseReason = "Host reconnected";
// 4001 lies in the WebSocket range 4000 to 4999 left to applications, so it cannot clash with a
// code the protocol itself defines.
inline constexpr int kHostReconnectedCloseCode = 4001;

inline constexpr std::string_view kInvalidDeviceId = "Invalid Device ID.";
inline constexpr std::string_view kTokenRequired =
    "This relay requires a private host token. Update Tolvane to v0.7 or newer.";
// The two adjacent literals join into one at compile time; the space after "this" keeps it apart
// from "device.".
inline constexpr std::string_view kDeviceIdClaimed =
    "This Device ID belongs to another Tolvane installation. Generate a new identity on this "
    "device.";
inline constexpr std::string_view kRegistrationDeniedDefault = "Host registration denied by relay.";

// Texts of a session request that does not go through.
inline constexpr std::string_view kDeviceUnavailable = "Device is offline or the ID is incorrect.";
inline constexpr std::string_view kConnectionDenied = "Connection denied.";
inline constexpr std::string_view kIncorrectPassword = "Incorrect password.";
inline constexpr std::string_view kHostDeclined = "Host declined the request.";

// Texts that give the reason a session ended.
inline constexpr std::string_view kHostStoppedSharing = "Host stopped sharing.";
inline constexpr std::string_view kViewerEndedSession = "Viewer ended session.";
inline constexpr std::string_view kHostDisconnected = "Host disconnected.";
inline constexpr std::string_view kSessionResumedElsewhere = "Session resumed on another viewer.";
inline constexpr std::string_view kSuspendedViewerExpired =
    "Suspended viewer did not return before the secure resume window expired.";
inline constexpr std::string_view kIdleLimitEnded =
    "Session ended after the relay idle limit to conserve capacity.";
inline constexpr std::string_view kResumeInvalid = "Secure resume token is invalid or expired.";

// Monitor entry labels: entry 0 is the whole desktop, the others "Screen <index>".
inline constexpr std::string_view kAllScreens = "All screens";
// The label of entry i is this prefix followed by the index, as in "Screen 2" for entry 2; the
// trailing space belongs to the prefix.
inline constexpr std::string_view kScreenLabelPrefix = "Screen ";

// Generic ending texts, one for a remote session and one for a session.
inline constexpr std::string_view kRemoteSessionEndedDefault = "Remote session ended.";
inline constexpr std::string_view kSessionEndedDefault = "Session ended.";
}  // namespace text

}  // namespace tolvane
