// SessionStream on the capture library: the capture thread, the monitor catalog and input
// injection of this machine (or of the backends a test substitutes).
#pragma once

#include <memory>

#include "session_stream.h"
#include "tolvane/capture/capture_session.h"
#include "tolvane/platform/input_injector.h"

namespace tolvane::client {

// `injector` is used on the window thread and must outlive every stream; null applies no input.
StreamFactory capture_stream_factory(capture::Backend backend, platform::InputInjector* injector);

}  // namespace tolvane::client
