// Start-up self-check of everything streaming and input need on this machine: the display and
// its monitors, a screen grab, XTest, a JPEG round trip and a Lanczos scale.
#pragma once

#include <optional>
#include <string>

namespace tolvane::capture {

// nullopt when all works; otherwise one line naming what failed.
std::optional<std::string> capture_self_check();

}  // namespace tolvane::capture
