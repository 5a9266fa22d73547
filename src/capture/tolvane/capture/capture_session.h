// Streaming one hosted session's screen: the capture thread and the screen state it shares with
// the window thread.
//
// Usage by the host (window thread):
//   auto cs = std::make_unique<CaptureSession>(session_id, send, on_error);
//   send(session_approved ...);          // the caller's own message comes first
//   cs->announce();                      // screen_meta + monitor_list for the whole desktop
//   cs->start();                         // the capture thread begins streaming
//   ... on monitor_select:  cs->select_monitor(msg);   (answers with screen_meta + monitor_list)
//   ... on input, chat, session_activity: cs->note_remote_activity();
//   ... on viewer_suspended / viewer_resumed: cs->set_suspended(true / false)
//       (set_suspended(false) also counts as remote activity, so streaming restarts at 10 fps)
//   ... on input: apply_input(msg, injector, cs->capture_rect())   (see apply_input.h)
//   ... session end, going offline, another approval: cs.reset() (or cs->stop() first).
//
// The capture thread, per round: pause while suspended (1 s naps); pick the rate from the idle
// time since the last remote activity (10 fps below 30 s, 2 fps below 120 s, 0.5 fps below 300 s,
// then 0.2 fps); when the selected monitor differs from the one being streamed, set the capture
// rectangle and send screen_meta + monitor_list; grab, draw the host pointer, scale above 1920
// pixels width, encode JPEG; send `frame` when the picture changed or 5 s passed since the last
// one sent. On its first round it first sends monitor_list with the catalog it built. A still
// screen costs next to nothing: without damage reported by the window system nothing is grabbed
// again, and a grab equal to the previous one (same pointer position) is not encoded again.
//
// Callbacks:
// - `send` is called from the capture thread (and from the window thread inside announce() and
//   select_monitor()); it must be thread-safe and send one whole message. Return true when the
//   message was written or dropped on purpose (no connection / connection closed: streaming
//   goes on with every send dropped); return false (or throw) when a write failed, which ends
//   the capture thread with an error.
// - `on_error` is called at most once, from the capture thread, with the full status text
//   "Capture error: <description>", as the last thing the thread does. The session itself is
//   not ended; the viewer keeps its last frame.
// - After the destructor returns neither callback runs again. The destructor joins the thread;
//   a stop takes effect at once (sleeps are interrupted), waiting at most for the round in
//   progress (one grab + encode, and a send in flight).
//
// All public methods may be called from any thread; the window thread is the expected caller.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvane/capture/monitor_catalog.h"
#include "tolvane/platform/clock.h"
#include "tolvane/platform/desktop.h"
#include "tolvane/platform/screen_capturer.h"

namespace tolvane::capture {

using SendFn = std::function<bool(const boost::json::object&)>;
using ErrorFn = std::function<void(const std::string&)>;

// What a session runs on. The default is the X11 backends on $DISPLAY and the system clock;
// tests substitute fakes.
struct Backend {
  // Called on the capture thread once, at its start (the capturer lives for the thread).
  std::function<std::unique_ptr<platform::ScreenCapturer>(std::string* error)> make_capturer;
  // Called on the thread of announce() / select_monitor() for a fresh catalog.
  std::function<std::unique_ptr<platform::Desktop>(std::string* error)> make_desktop;
  std::shared_ptr<platform::Clock> clock;

  static Backend x11(const char* display_name = nullptr, bool allow_shm = true);
};

struct StreamSettings {
  int max_width = 1920;
  int jpeg_quality = 55;
  double resend_after = 5.0;  // seconds before an unchanged frame goes out again
  double min_sleep = 0.02;    // floor of the pause between rounds
};

class CaptureSession {
 public:
  CaptureSession(std::string session_id, SendFn send, ErrorFn on_error,
                 Backend backend = Backend::x11(), StreamSettings settings = {});
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  const std::string& session_id() const;

  // At approval: selected monitor 0, a fresh catalog, the capture rectangle set to the whole
  // virtual desktop, remote activity marked; sends screen_meta then monitor_list (selected 0).
  void announce();

  // Starts the capture thread (once; later calls do nothing).
  void start();
  // Asks the thread to end; returns at once. The thread ends before its next send.
  void stop();
  // False once the thread has ended (stopped, or failed).
  bool running() const;

  // monitor_select: the requested index if the fresh catalog has it, else 0; sets the catalog
  // and the capture rectangle, sends screen_meta and monitor_list, marks remote activity. The
  // capture thread follows at its next round (announcing again, then a frame of that monitor).
  void select_monitor(int index);
  // Same, reading `index` from a monitor_select message (fractions dropped; 0 when missing or
  // not a number).
  void select_monitor(const boost::json::object& monitor_select_msg);

  void set_suspended(bool suspended);
  void note_remote_activity();

  // The area now streamed, onto which viewer coordinates map (whole, never torn); nullopt
  // before announce() and the first round of the capture thread.
  std::optional<Rect> capture_rect() const;
  MonitorCatalog monitors() const;
  int selected_monitor() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::capture
