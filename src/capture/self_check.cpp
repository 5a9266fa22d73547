#include "tolvane/capture/self_check.h"

#include <csetjmp>
#include <cstring>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "tolvane/capture/frame_pipeline.h"
#include "tolvane/capture/monitor_catalog.h"
#include "tolvane/platform/desktop.h"
#include "tolvane/platform/input_injector.h"
#include "tolvane/platform/screen_capturer.h"

namespace tolvane::capture {

namespace {

struct DecodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Reads the size of a JPEG by decoding it fully; false when it does not decode.
bool decode_size(const std::vector<std::uint8_t>& jpeg, int& w, int& h) {
  jpeg_decompress_struct d{};
  DecodeError err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1); };
  err.pub.output_message = [](j_common_ptr) {};
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  row.resize(static_cast<std::size_t>(d.output_width) * d.output_components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
  }
  w = static_cast<int>(d.output_width);
  h = static_cast<int>(d.output_height);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

std::optional<std::string> check_encoding(int width, int height) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  Image img{px.data(), width, height, width * 4};
  FrameEncoder enc(1920, 55);
  std::string error;
  if (!enc.encode(img, Point{width / 2, height / 2}, error)) return "JPEG: " + error;
  int ew = 0, eh = 0;
  scaled_size(width, height, 1920, ew, eh);
  int w = 0, h = 0;
  if (!decode_size(enc.jpeg(), w, h)) return std::string("JPEG: encoded frame does not decode");
  if (w != ew || h != eh)
    return "scaling: " + std::to_string(width) + "x" + std::to_string(height) + " came out as " +
           std::to_string(w) + "x" + std::to_string(h);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> capture_self_check() {
  std::string error;
  auto desktop = platform::Desktop::create(&error);
  if (!desktop) return "display: " + error;
  MonitorCatalog cat = monitor_catalog(desktop.get());
  const Rect& whole = cat.front().rect;
  if (whole.width <= 0 || whole.height <= 0) return std::string("display: no monitors");

  auto capturer = platform::ScreenCapturer::create({}, &error);
  if (!capturer) return "capture: " + error;
  Rect probe{whole.left, whole.top, std::min(64, whole.width), std::min(64, whole.height)};
  if (!capturer->grab(probe, error)) return "capture: " + error;

  auto injector = platform::InputInjector::create({}, &error);
  if (!injector) return "XTest: " + error;
  if (!injector->cursor_position()) return std::string("XTest: cannot read the pointer position");

  if (auto e = check_encoding(640, 360)) return e;
  if (auto e = check_encoding(2600, 300)) return e;
  return std::nullopt;
}

}  // namespace tolvane::capture
