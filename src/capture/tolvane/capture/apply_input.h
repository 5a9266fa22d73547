// Applies one viewer `input` message to the host's desktop.
//
// Events: "move", "mouse" (absolute, 0..1 over the capture rectangle, 0 the first and 1 the last
// pixel; clamped into it), "move_relative" (dx, dy × sensitivity clamped to [0.25, 4] ×
// acceleration 1 + min(1.8, length / 18), rounded half to even, clamped into the rectangle),
// "mouse_relative", "double_click" (0.12 s between clicks), "wheel" (3 units per whole notch,
// positive up), "key" (text typing, named keys, ctrl/alt/shift combinations). Anything else is
// ignored. Every failure (a member of the wrong type, an unknown button or key, the injector's
// fail-safe, a window-system error) drops the event silently.
//
// Thread contract: runs on the injector's thread (the window thread); blocks for the injector's
// pauses (0.01 s per action, a double click 0.12 s more).
#pragma once

#include <boost/json.hpp>
#include <optional>

#include "tolvane/platform/geometry.h"
#include "tolvane/platform/input_injector.h"

namespace tolvane::capture {

// `capture_rect`: the rectangle the viewer's coordinates refer to (CaptureSession::capture_rect());
// nullopt means the whole virtual desktop. A null injector applies nothing.
void apply_input(const boost::json::object& message, platform::InputInjector* injector,
                 std::optional<platform::Rect> capture_rect);

// The key name injected for a viewer key: the translation table, else the name itself.
std::string translate_key_name(std::string_view viewer_key);

}  // namespace tolvane::capture
