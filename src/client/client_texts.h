// The desktop client's own fixed texts that the core shows (protocol texts live in
// tolvane/common/protocol.h).
#pragma once

#include <string_view>

namespace tolvane::client::texts {

// Host status line.
inline constexpr std::string_view kOffline = "● Offline";
// The prefixes end in the " · " separator, so a reason or relay name can be appended directly.
inline constexpr std::string_view kOfflinePrefix = "● Offline · ";
// Shown while the relay is connected but registration is still incomplete.
inline constexpr std::string_view kRegistering = "● Relay connected · registering device…";
inline constexpr std::string_view kOnlinePrefix = "● Online · ";
inline constexpr std::string_view kInternetRelay = "Internet relay";
inline constexpr std::string_view kLanRelay = "LAN relay";
// Same start as kOfflinePrefix, with the reason already filled in.
inline constexpr std::string_view kRegistrationTimedOut =
    "● Offline · relay did not complete registration";
inline constexpr std::string_view kAuthenticating = "Authenticating connection request...";
inline constexpr std::string_view kDeniedIncorrect = "Denied: incorrect password";
inline constexpr std::string_view kDeclined = "Connection declined";
inline constexpr std::string_view kTrustedConnected = "● Trusted device connected";
inline constexpr std::string_view kConnected = "● Connected";
inline constexpr std::string_view kViewerPaused = "● Viewer paused · approved session retained";
inline constexpr std::string_view kViewerResumed = "● Connected · viewer resumed";
// Composed as prefix + minutes + suffix; the prefix ends with a space and the suffix starts with
// one, so the number needs no padding.
inline constexpr std::string_view kIdleWarningPrefix = "● Idle timeout warning · about ";
inline constexpr std::string_view kIdleWarningSuffix = " min remaining";
inline constexpr std::string_view kReadyForConnections = "● Ready for secure connections";

// Active banner.
inline constexpr std::string_view kBannerTrusted =
    "● TRUSTED DEVICE CONNECTED  ·  Auto-approved after password verification  ·  Stop sharing "
    "revokes this live session";
inline constexpr std::string_view kBannerActive =
    "● REMOTE CONTROL ACTIVE  ·  You are always in control  ·  Stop sharing ends it instantly";

// Loader.
inline constexpr std::string_view kLoaderGoingOnline = "Bringing Tolvane online…";
// Each loader text is paired with its progress percentage, passed together to show_loader.
inline constexpr int kLoaderGoingOnlinePercent = 20;
inline constexpr std::string_view kLoaderVerifying = "Verifying remote request…";
inline constexpr int kLoaderVerifyingPercent = 44;

// Chat.
inline constexpr std::string_view kChatRemotePrefix = "Remote: ";
// Prepended to a chat message to show who wrote it.
inline constexpr std::string_view kChatYouPrefix = "You: ";

// Boxes.
inline constexpr std::string_view kRelayRequiredTitle = "Relay required";
// The example uses a secure websocket URL with a /relay path on an example domain.
inline constexpr std::string_view kRelayRequiredText =
    "Enter the relay URL first, for example wss://relay.tolvane.example/relay";
inline constexpr std::string_view kIdentityTitle = "Tolvane identity";
inline constexpr std::string_view kSessionEndedTitle = "Session ended";
inline constexpr std::string_view kNoSessionTitle = "No active session";
inline constexpr std::string_view kNoSessionText = "Connect a remote user before sending chat.";
inline constexpr std::string_view kNetworkSettingsTitle = "Network settings";
inline constexpr std::string_view kSaveRelayFailedPrefix = "Unable to save relay setting: ";
inline constexpr std::string_view kTrustedDevicesTitle = "Trusted devices";
inline constexpr std::string_view kNoTrustedDevices =
    "No devices are currently trusted for auto-approval.";
// Appended after the number of trusted devices; it ends with a yes/no question.
inline constexpr std::string_view kTrustedCountSuffix =
    " device(s) can currently be auto-approved after successful password verification.\n\n"
    "Revoke all trusted devices now?";
inline constexpr std::string_view kTrustedRevoked = "All trusted-device approvals were revoked.";

// Network status line.
inline constexpr std::string_view kSavedInternet = "Saved · Internet ready";
// The two network status texts differ only in the relay kind after "Saved · ".
inline constexpr std::string_view kSavedLan = "Saved · LAN/local";

}  // namespace tolvane::client::texts
