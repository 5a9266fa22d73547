/*
 * Adapts CaptureSession to the client's SessionStream interface. Each stream owns one
 * CaptureSession and forwards every call to it, and input is applied with that session's current
 * capture rectangle. capture_stream_factory returns a factory that builds one stream per session
 * id, each with its own copy of the backend and the same injector pointer. Frames use the client's
 * width limit and JPEG quality, with the other stream settings left at their defaults.
 */
#include "capture_stream.h"

#include "client_config.h"
#include "tolvane/capture/apply_input.h"

namespace tolvane::client {
namespace {

class CaptureStream final : public SessionStream {
 public:
  // Only width and quality come from client_config.h; resend_after and min_sleep keep the
  // StreamSettings defaults.
  static capture::StreamSettings settings() {
    capture::StreamSettings s;
    s.max_width = kMaxWidth;
    s.jpeg_quality = kJpegQuality;
    return s;
  }

  CaptureStream(const std::string& session_id, StreamSend send, StreamError on_error,
                capture::Backend backend, platform::InputInjector* injector)
      : injector_(injector),
        session_(session_id, std::move(send), std::move(on_error), std::move(backend),
                 settings()) {}

  void announce() override { session_.announce(); }
  void start() override { session_.start(); }
  void select_monitor(const boost::json::object& m) override { session_.select_monitor(m); }
  void note_remote_activity() override { session_.note_remote_activity(); }
  void set_suspended(bool suspended) override { session_.set_suspended(suspended); }
  void apply_input(const boost::json::object& input) override {
    // The rectangle is read again for every event, so coordinates map onto the monitor being
    // streamed at that moment; nullopt early in the session means the whole virtual desktop.
    capture::apply_input(input, injector_, session_.capture_rect());
  }

 private:
  platform::InputInjector* injector_;
  // Destroying the stream destroys the session, which joins the capture thread before the stream
  // is gone.
  capture::CaptureSession session_;
};

}  // namespace

StreamFactory capture_stream_factory(capture::Backend backend, platform::InputInjector* injector) {
  return [backend = std::move(backend), injector](const std::string& session_id, StreamSend send,
                                                  StreamError on_error) -> std::unique_ptr<SessionStream> {
    // The lambda is not mutable, so `backend` is passed as a copy and stays usable for the next
    // session.
    return std::make_unique<CaptureStream>(session_id, std::move(send), std::move(on_error), backend, injector);
  };
}

}  // namespace tolvane::client
