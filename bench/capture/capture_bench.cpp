// Measures the host's frame pipeline on a private Xvfb (3840 x 1080, two monitors):
//  1. milliseconds per frame for grab + pointer + scale + JPEG + base64 against a bare
//     libjpeg-turbo encode (same settings, same pixels, same run), at 1920 x 1080 and
//     3840 x 1080;
//  2. CPU used per second by a real CaptureSession streaming at 10 fps, for a still screen and
//     for a screen that changes every frame (changed by a separate process, so its drawing is
//     not counted).
// Usage: capture_bench [seconds per streaming run, default 10]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "test_window.h"
#include "tolvane/capture/capture_session.h"
#include "tolvane/capture/frame_pipeline.h"
#include "tolvane/common/crypto.h"
#include "tolvane/platform/desktop.h"
#include "tolvane/platform/screen_capturer.h"
#include "xvfb_server.h"

using namespace tolvane;

namespace {

// CPU time of the calling thread alone, in seconds. per_frame times each stage with it, so work on
// other threads of this process or in the X server stays out of those numbers.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}
// User plus system time of the whole process, all its threads, in seconds. It includes whatever
// the streaming session runs on other threads, but not the forked painter, which is a separate
// process.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}
double wall() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}
// CPU seconds used so far by another process, read from /proc/<pid>/stat in clock ticks. Returns 0
// when the file has no closing parenthesis, as when it cannot be read.
double pid_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name may contain spaces and parentheses, so parsing starts after the last ')'.
  // Skipping ") " leaves the state, field 3, as the first token.
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string tok;
  unsigned long long ut = 0, st = 0;
  // Reads fields 3 to 15 in order. Field 14 is user time and field 15 system time, both in ticks;
  // sysconf(_SC_CLK_TCK) turns their sum into seconds.
  for (int i = 3; i <= 15; ++i) {
    in >> tok;
    if (i == 14) ut = std::stoull(tok);
    if (i == 15) st = std::stoull(tok);
  }
  return double(ut + st) / sysconf(_SC_CLK_TCK);
}

// A desktop-like picture per monitor: gradient wallpaper, a document window with text, a photo.
constexpr int kDocX = 200, kDocY = 150, kDocW = 900, kDocH = 520;
constexpr int kLine = 22;

// Fake text in document coordinates. Each 22-pixel line inks only rows 6 to 15, and glyphs take 6
// of every 9 columns. Words are 46 pixels of every 54, a hashed word is left blank about one time
// in five, and the right margin is ragged by up to 200 pixels. A dither keeps 8 of 13 residues
// dark.
std::uint32_t text_pixel(int x, int y) {
  int line = y % kLine, col = x % 9;
  std::uint32_t word = std::uint32_t(x / 54 * 2654435761u) ^ std::uint32_t(y / kLine * 40503u);
  bool in_word = (word >> 7) % 5 != 0 && x % 54 < 46 && x > 20 && x < kDocW - 60 - int(word % 200);
  bool ink = line > 5 && line < 16 && in_word && col < 6 && ((x * 31 + y * 17) % 13) < 8;
  return ink ? 0x202020 : 0xF8F8F8;
}

// Only x modulo 1920 is used, so both monitors show the same picture. The document window covers
// 200..1099 by 150..669, a noisy photo covers 1250..1749 by 600..899, and a gradient fills the
// rest. The result is 0xRRGGBB.
std::uint32_t desktop_pixel(int x, int y) {
  int mx = x % 1920;
  if (mx >= kDocX && mx < kDocX + kDocW && y >= kDocY && y < kDocY + kDocH)
    return text_pixel(mx - kDocX, y - kDocY);
  if (mx >= 1250 && mx < 1750 && y >= 600 && y < 900) {
    // Hash noise goes into the low bits of each channel over a smooth sine pattern, so the encoder
    // gets fine detail. Each channel is masked to 8 bits before packing.
    std::uint32_t h = std::uint32_t(x * 2654435761u) ^ std::uint32_t(y * 40503u);
    h ^= h >> 13;
    int base = 110 + int(60 * std::sin(x / 37.0) * std::cos(y / 23.0));
    int r = base + (h & 15), g = base / 2 + ((h >> 5) & 15) + 40, b = 140 + ((h >> 10) & 31);
    return std::uint32_t(r & 255) << 16 | std::uint32_t(g & 255) << 8 | std::uint32_t(b & 255);
  }
  // Red runs from 30 to 83 down the screen (30 + 1079 / 20). Green runs from 50 to 113 across a
  // monitor (50 + 1919 / 30). Blue is fixed at 110.
  return std::uint32_t(30 + y / 20) << 16 | std::uint32_t(50 + mx / 30) << 8 | 110;
}

// Encodes 4-byte BGRX rows straight from img at quality 55 into a buffer that libjpeg allocates.
// The bytes are copied into out and the buffer is freed with free. Always returns true.
bool bare_encode(const platform::Image& img, std::vector<std::uint8_t>& out) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 55, TRUE);
  // Set after jpeg_set_defaults, which would otherwise reset it.
  c.optimize_coding = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = img.row(c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  out.assign(buf, buf + size);
  free(buf);
  jpeg_destroy_compress(&c);
  return true;
}

// Sorts a copy and takes the element at size / 2, which is the true middle for the odd count used
// here (index 15 of 31). The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bare encode and pipeline alternate frame by frame, and medians are compared, so that load from
// other processes on a shared machine weighs on both sides alike.
double per_frame(const std::string& display, const capture::Rect& area, const char* label) {
  std::string error;
  platform::ScreenCapturer::Options o;
  o.display_name = display.c_str();
  auto cap = platform::ScreenCapturer::create(o, &error);
  const int n = 31;
  const platform::Image* img = cap->grab(area, error);
  // Copies stride times height bytes of one grab. The bare encoder then keeps the same pixels in
  // every round, whatever later grabs do to the capturer's image.
  std::vector<std::uint8_t> copy(img->data, img->data + size_t(img->stride) * img->height);
  platform::Image still{copy.data(), img->width, img->height, img->stride};
  std::vector<std::uint8_t> jpeg;
  capture::FrameEncoder enc(1920, 55);
  std::string b64;
  // Encoded once, untimed, before the loop; the timed rounds reuse the same output vector.
  bare_encode(still, jpeg);
  std::vector<double> bare, pipe, grab_t, enc_t, b64_t;
  // Each round runs bare encode, grab, encoder and base64 back to back on this thread. pipe spans
  // t1 to t4, the three stages of one round. Each printed stage median is taken on its own, so the
  // stage medians need not add up to the pipeline median.
  for (int i = 0; i < n; ++i) {
    double t0 = thread_cpu();
    bare_encode(still, jpeg);
    double t1 = thread_cpu();
    const platform::Image* g = cap->grab(area, error);
    double t2 = thread_cpu();
    // The pointer is placed at a third of the area's width and height, e.g. (640, 360) for 1920 x
    // 1080. The result is read back through enc.jpeg(), and enc.width() and enc.height() give the
    // output size printed below.
    enc.encode(*g, platform::Point{area.width / 3, area.height / 3}, error);
    double t3 = thread_cpu();
    b64.clear();
    crypto::base64_encode_append(
        b64, std::string_view(reinterpret_cast<const char*>(enc.jpeg().data()), enc.jpeg().size()));
    double t4 = thread_cpu();
    bare.push_back((t1 - t0) * 1e3);
    pipe.push_back((t4 - t1) * 1e3);
    grab_t.push_back((t2 - t1) * 1e3);
    enc_t.push_back((t3 - t2) * 1e3);
    b64_t.push_back((t4 - t3) * 1e3);
  }
  std::printf("%-10s bare encode %dx%d: %6.2f ms, %7zu bytes | pipeline -> %dx%d: %6.2f ms (grab %.2f, "
              "pointer+scale+encode %.2f, base64 %.2f), %7zu bytes | ratio %.2f  (CPU ms, medians of %d)\n",
              label, still.width, still.height, median(bare), jpeg.size(), enc.width(), enc.height(),
              median(pipe), median(grab_t), median(enc_t), median(b64_t), enc.jpeg().size(),
              median(pipe) / median(bare), n);
  // Returned so that streaming can express its per-frame cost in bare encodes of the same area.
  return median(bare);
}

// `bare_ms`: the bare encode of this monitor's pixels, to express the cost in those units.
void streaming(const std::string& display, pid_t xvfb, int monitor, bool changing,
               double seconds, double bare_ms) {
  // Any X requests the painter makes run outside this process, so process_cpu never counts them.
  // The X server's share of the work shows in pid_cpu(xvfb).
  pid_t painter = -1;
  if (changing) {
    painter = fork();
    if (painter == 0) {
      // Scrolls the document window on both monitors by one text line about 12 times a second,
      // copying from a server-side page so that the painter itself costs next to nothing.
      testing::TestWindow w(display, 0, 0, 3840, 1080);
      w.paint(desktop_pixel);
      unsigned long page = w.make_pixmap(kDocW, kDocH * 3, [](int x, int y) { return text_pixel(x, y); });
      // The child never leaves this loop; it ends only when the parent kills it. Offsets step by
      // 22 modulo 1040 (phase 48 gives 1056 % 1040 = 16), so the largest offset plus the 520
      // copied rows stays inside the 1560-row page.
      for (int phase = 1;; ++phase) {
        int offset = (phase * kLine) % (kDocH * 2);
        w.copy_from(page, 0, offset, kDocW, kDocH, kDocX, kDocY);
        w.copy_from(page, 0, offset, kDocW, kDocH, 1920 + kDocX, kDocY);
        // An 80 ms pause per step gives about 12.5 scrolls a second.
        usleep(80000);
      }
    }
  }
  // The pause comes before the session exists, so the painter's setup overlaps nothing that is
  // measured.
  usleep(300000);
  std::atomic<int> frames{0};
  std::atomic<long long> bytes{0};
  // The send callback counts only "frame" messages and adds the length of their base64 data. It
  // returns true for every message.
  capture::CaptureSession cs(
      "sess_bench",
      [&](const boost::json::object& o) {
        if (o.at("type") == "frame") {
          ++frames;
          bytes += o.at("data").as_string().size();
        }
        return true;
      },
      [](const std::string& e) { std::fprintf(stderr, "%s\n", e.c_str()); },
      capture::Backend::x11(display.c_str()));
  cs.select_monitor(monitor);
  cs.start();
  usleep(1000000);  // settle
  // Resetting after the settle drops the first second's frames from the counts.
  frames = 0;
  bytes = 0;
  // Process CPU, X server CPU and wall time are read together before and after the sleep.
  // cs.stop() comes after the second reading, so shutdown is not counted.
  double c0 = process_cpu(), x0 = pid_cpu(xvfb), w0 = wall();
  usleep(useconds_t(seconds * 1e6));
  double cpu = process_cpu() - c0, xcpu = pid_cpu(xvfb) - x0, w = wall() - w0;
  cs.stop();
  // The painter is killed and reaped before the next run starts.
  if (painter > 0) {
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
  }
  // The value is 0 when no frame was sent, which avoids dividing by zero. bare_ms must be nonzero
  // for the ratio printed next.
  const double per_frame_ms = frames.load() ? cpu / frames.load() * 1e3 : 0.0;
  std::printf("10 fps %-9s %s: %5.1f%% of one core, X server %5.1f%%, %d frames sent in %.1f s "
              "(%.2f ms CPU per frame sent = %.2f bare encodes), %.0f KB/s\n",
              changing ? "changing" : "still", monitor == 0 ? "3840x1080 -> 1920x540" : "1920x1080",
              100 * cpu / w, 100 * xcpu / w, frames.load(), w, per_frame_ms,
              per_frame_ms / bare_ms, bytes.load() / 1024.0 / w);
}

}  // namespace

// The optional argument is the number of seconds per streaming run; atof gives 0 for text that is
// not a number. Runs the two per-frame comparisons, then four streaming runs: monitor 1 still and
// changing, then monitor 0 still and changing. Each run is divided by the bare encode of the
// matching area.
int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  testing::XvfbServer xvfb("3840x1080x24");
  if (!xvfb.ok() || !xvfb.split_into_two_monitors()) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  // bg lives until main returns, so the desktop picture stays drawn through every run.
  testing::TestWindow bg(xvfb.display(), 0, 0, 3840, 1080);
  bg.paint(desktop_pixel);
  auto desktop = platform::Desktop::create(nullptr, xvfb.display().c_str());
  // (700, 400) lies inside the document window of the first monitor, which covers 200..1099 by
  // 150..669.
  desktop->set_cursor_position({700, 400});

  double bare_single = per_frame(xvfb.display(), {0, 0, 1920, 1080}, "1920x1080");
  double bare_all = per_frame(xvfb.display(), {0, 0, 3840, 1080}, "3840x1080");
  streaming(xvfb.display(), xvfb.pid(), 1, false, seconds, bare_single);
  streaming(xvfb.display(), xvfb.pid(), 1, true, seconds, bare_single);
  streaming(xvfb.display(), xvfb.pid(), 0, false, seconds, bare_all);
  streaming(xvfb.display(), xvfb.pid(), 0, true, seconds, bare_all);
  return 0;
}
