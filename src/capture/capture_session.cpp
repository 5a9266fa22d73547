#include "tolvane/capture/capture_session.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tolvane/capture/frame_pipeline.h"
#include "tolvane/common/crypto.h"
#include "tolvane/common/protocol.h"

namespace tolvane::capture {

namespace {

// Round period by seconds since the last remote activity.
double round_period(double idle) {
  if (idle < 30) return 0.1;
  if (idle < 120) return 0.5;
  if (idle < 300) return 2.0;
  return 5.0;
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool same_pixels(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return false;
  const std::size_t row_bytes = static_cast<std::size_t>(a.width) * 4;
  for (int y = 0; y < a.height; ++y)
    if (std::memcmp(a.row(y), b.row(y), row_bytes) != 0) return false;
  return true;
}

}  // namespace

Backend Backend::x11(const char* display_name, bool allow_shm) {
  std::string name = display_name ? display_name : "";
  Backend b;
  b.make_capturer = [name, allow_shm](std::string* error) {
    platform::ScreenCapturer::Options o;
    o.allow_shm = allow_shm;
    o.display_name = name.empty() ? nullptr : name.c_str();
    return platform::ScreenCapturer::create(o, error);
  };
  b.make_desktop = [name](std::string* error) {
    return platform::Desktop::create(error, name.empty() ? nullptr : name.c_str());
  };
  b.clock = platform::Clock::system();
  return b;
}

struct CaptureSession::Impl {
  const std::string session_id;
  const SendFn send;
  const ErrorFn on_error;
  const Backend backend;
  const StreamSettings settings;

  // Shared with the window thread; each value is replaced whole under `m`.
  mutable std::mutex m;
  MonitorCatalog catalog;
  Rect capture_rect;
  bool rect_set = false;
  std::atomic<int> selected{0};
  std::atomic<bool> suspended{false};
  std::atomic<double> last_activity{0.0};
  std::atomic<bool> running{false};

  // Owned here rather than by the thread object so that a stop requested at any moment, even
  // before start() has stored the thread, is seen by the thread.
  std::stop_source stop_source;
  std::thread thread;

  Impl(std::string id, SendFn s, ErrorFn e, Backend b, StreamSettings st)
      : session_id(std::move(id)),
        send(std::move(s)),
        on_error(std::move(e)),
        backend(std::move(b)),
        settings(st) {
    last_activity = backend.clock->now();
  }

  void send_or_fail(const boost::json::object& msg) {
    if (!send(msg)) throw Failure("send failed");
  }

  void set_rect(const Rect& r) {
    std::lock_guard l(m);
    capture_rect = r;
    rect_set = true;
  }

  void run(std::stop_token stop) {
    try {
      loop(stop);
    } catch (const std::exception& e) {
      running = false;
      if (!stop.stop_requested() && on_error) on_error(std::string("Capture error: ") + e.what());
      return;
    }
    running = false;
  }

  void loop(std::stop_token stop) {
    platform::Clock& clock = *backend.clock;
    std::string error;
    auto capturer = backend.make_capturer(&error);
    if (!capturer) throw Failure(error.empty() ? "cannot open the screen" : error);

    MonitorCatalog cat;
    if (auto raw = capturer->monitors(); raw && !raw->empty()) {
      cat = catalog_from(*raw, Rect{});
    } else {
      std::unique_ptr<platform::Desktop> d = backend.make_desktop(nullptr);
      cat = catalog_from({}, virtual_screen(d.get()));
    }
    {
      std::lock_guard l(m);
      catalog = cat;
    }
    if (stop.stop_requested()) return;
    send_or_fail(make_monitor_list(session_id, cat, selected.load()));

    FrameEncoder encoder(settings.max_width, settings.jpeg_quality);
    boost::json::object frame_msg;
    frame_msg["type"] = msg::kFrame;
    frame_msg["session_id"] = session_id;
    frame_msg["data"] = "";
    std::string b64;

    int streamed = -1;
    bool has_digest = false;
    std::uint64_t last_digest = 0;
    double last_sent = 0.0;
    // What the last encoded frame was made of; a grab equal to it encodes to the same bytes.
    const Image* previous = nullptr;
    std::optional<Point> previous_hot;
    bool have_encoded = false;

    while (!stop.stop_requested()) {
      if (suspended.load()) {
        clock.sleep_for(1.0, stop);
        continue;
      }
      const double start = clock.now();
      const double idle = std::max(0.0, start - last_activity.load());
      const double period = round_period(idle);

      int index = selected.load();
      if (index < 0 || index >= static_cast<int>(cat.size())) {
        index = 0;
        selected = 0;
        // The window thread announced an area this thread cannot stream; announce the one it
        // does, or input would keep mapping onto the other.
        streamed = -1;
      }
      const Rect area = cat[index].rect;
      if (index != streamed) {
        set_rect(area);
        if (stop.stop_requested()) return;
        send_or_fail(make_screen_meta(session_id, area));
        send_or_fail(make_monitor_list(session_id, cat, index));
        streamed = index;
        has_digest = false;
        previous = nullptr;
        have_encoded = false;
      }

      // A still screen is not grabbed again: the last grab (restored after drawing) still
      // holds exactly these pixels.
      const bool grab_again = !have_encoded || !previous || capturer->may_have_changed(area);
      const Image* img = grab_again ? capturer->grab(area, error) : previous;
      if (!img) throw Failure(error);
      std::optional<Point> hot;
      if (auto p = capturer->cursor_position(); p && area.contains(p->x, p->y))
        hot = Point{p->x - area.left, p->y - area.top};

      const bool unchanged =
          have_encoded && previous && hot == previous_hot &&
          (img == previous || same_pixels(*img, *previous));
      std::uint64_t digest;
      if (unchanged) {
        digest = last_digest;
      } else {
        if (!encoder.encode(*img, hot, error)) throw Failure(error);
        digest = frame_digest(encoder.jpeg().data(), encoder.jpeg().size());
        have_encoded = true;
        b64.clear();
      }
      previous = img;
      previous_hot = hot;

      const double now = clock.now();
      if (!has_digest || digest != last_digest || now - last_sent >= settings.resend_after) {
        if (b64.empty()) crypto::base64_encode_append(b64, std::string_view(
            reinterpret_cast<const char*>(encoder.jpeg().data()), encoder.jpeg().size()));
        frame_msg["data"].as_string().assign(b64);
        if (stop.stop_requested()) return;
        send_or_fail(frame_msg);
        last_sent = now;
      }
      has_digest = true;
      last_digest = digest;

      const double took = clock.now() - start;
      clock.sleep_for(std::max(settings.min_sleep, period - took), stop);
    }
  }
};

CaptureSession::CaptureSession(std::string session_id, SendFn send, ErrorFn on_error,
                               Backend backend, StreamSettings settings)
    : impl_(std::make_shared<Impl>(std::move(session_id), std::move(send), std::move(on_error),
                                   std::move(backend), settings)) {}

CaptureSession::~CaptureSession() {
  impl_->stop_source.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string& CaptureSession::session_id() const { return impl_->session_id; }

void CaptureSession::start() {
  if (impl_->thread.joinable() || impl_->stop_source.stop_requested()) return;
  impl_->running = true;
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, token = impl_->stop_source.get_token()] { impl->run(token); });
}

void CaptureSession::stop() { impl_->stop_source.request_stop(); }

bool CaptureSession::running() const { return impl_->running.load(); }

void CaptureSession::announce() {
  std::unique_ptr<platform::Desktop> d = impl_->backend.make_desktop(nullptr);
  MonitorCatalog cat = monitor_catalog(d.get());
  Rect whole = virtual_screen(d.get());
  {
    std::lock_guard l(impl_->m);
    impl_->catalog = cat;
    impl_->capture_rect = whole;
    impl_->rect_set = true;
  }
  impl_->selected = 0;
  note_remote_activity();
  impl_->send(make_screen_meta(impl_->session_id, whole));
  impl_->send(make_monitor_list(impl_->session_id, cat, 0));
}

void CaptureSession::select_monitor(int index) {
  std::unique_ptr<platform::Desktop> d = impl_->backend.make_desktop(nullptr);
  MonitorCatalog cat = monitor_catalog(d.get());
  const MonitorRecord* chosen = &cat.front();
  for (const auto& rec : cat)
    if (rec.index == index) chosen = &rec;
  {
    std::lock_guard l(impl_->m);
    impl_->catalog = cat;
    impl_->capture_rect = chosen->rect;
    impl_->rect_set = true;
  }
  impl_->send(make_screen_meta(impl_->session_id, chosen->rect));
  impl_->send(make_monitor_list(impl_->session_id, cat, chosen->index));
  // Published after the answer went out, so the capture thread's own announcement follows it.
  impl_->selected = chosen->index;
  note_remote_activity();
}

void CaptureSession::select_monitor(const boost::json::object& msg) {
  int index = 0;
  if (const boost::json::value* v = msg.if_contains("index")) {
    if (v->is_int64()) {
      index = static_cast<int>(std::clamp<std::int64_t>(v->as_int64(), INT32_MIN, INT32_MAX));
    } else if (v->is_uint64()) {
      index = static_cast<int>(std::min<std::uint64_t>(v->as_uint64(), INT32_MAX));
    } else if (v->is_double()) {
      double d = std::trunc(v->as_double());
      index = std::isfinite(d) ? static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0)) : 0;
    }
  }
  select_monitor(index);
}

void CaptureSession::set_suspended(bool s) {
  impl_->suspended = s;
  if (!s) note_remote_activity();
}

void CaptureSession::note_remote_activity() { impl_->last_activity = impl_->backend.clock->now(); }

std::optional<Rect> CaptureSession::capture_rect() const {
  std::lock_guard l(impl_->m);
  if (!impl_->rect_set) return std::nullopt;
  return impl_->capture_rect;
}

MonitorCatalog CaptureSession::monitors() const {
  std::lock_guard l(impl_->m);
  return impl_->catalog;
}

int CaptureSession::selected_monitor() const { return impl_->selected.load(); }

}  // namespace tolvane::capture
