// The whole hosting path with nothing stubbed: the client executable on a private two-monitor
// Xvfb, online at a real relay, driven through its window the way a person would (pointer
// clicks, the clipboard), and a scripted viewer on the other side of the relay.
//
// The one-time key is only ever shown in the window, so the viewer learns it as a helper would:
// the host's "Copy key" button puts it on the clipboard, and the test reads the clipboard.
// Buttons are found on screen by the colours the window paints them in.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "relay_fixture.h"
#include "tolvane/capture/jpeg_decode_for_tests.h"
#include "tolvane/common/crypto.h"
#include "xvfb_server.h"

// Last: Xlib's macros (Bool, Status, None) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvane::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenW = 3840;
constexpr int kScreenH = 1080;

// Window colours (0xRRGGBB) that mark the controls this test presses.
constexpr std::uint32_t kLime = 0xd1ff7a;        // host toggle background
constexpr std::uint32_t kKeyCard = 0x3a315f;     // one-time key card background
constexpr std::uint32_t kAccent2 = 0xa49aff;     // key card heading and "Copy key" text
constexpr std::uint32_t kAccent = 0x6ee7ff;      // "Allow session" background

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  long count = 0;
  bool empty() const { return count == 0; }
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};

// One picture of the root window.
class Screenshot {
 public:
  explicit Screenshot(Display* dpy) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
    if (!img) return;
    width_ = img->width;
    height_ = img->height;
    px_.resize(static_cast<std::size_t>(width_) * height_);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) px_[static_cast<std::size_t>(y) * width_ + x] = XGetPixel(img, x, y) & 0xffffff;
    XDestroyImage(img);
  }
  bool ok() const { return width_ > 0; }
  std::uint32_t at(int x, int y) const { return px_[static_cast<std::size_t>(y) * width_ + x]; }

  // Bounding box of the pixels of exactly `rgb` inside `within` (the whole screen by default).
  Box find(std::uint32_t rgb, std::optional<Box> within = std::nullopt) const {
    Box area = within.value_or(Box{0, 0, width_ - 1, height_ - 1, 1});
    Box b{width_, height_, -1, -1, 0};
    for (int y = std::max(0, area.top); y <= std::min(height_ - 1, area.bottom); ++y)
      for (int x = std::max(0, area.left); x <= std::min(width_ - 1, area.right); ++x)
        if (at(x, y) == rgb) {
          b.left = std::min(b.left, x);
          b.top = std::min(b.top, y);
          b.right = std::max(b.right, x);
          b.bottom = std::max(b.bottom, y);
          ++b.count;
        }
    return b;
  }

  // The largest 4-connected patch of exactly `rgb` (several controls share a colour).
  Box largest_patch(std::uint32_t rgb) const {
    std::vector<bool> seen(px_.size(), false);
    Box best;
    std::vector<std::pair<int, int>> stack;
    for (int y0 = 0; y0 < height_; ++y0)
      for (int x0 = 0; x0 < width_; ++x0) {
        std::size_t i0 = static_cast<std::size_t>(y0) * width_ + x0;
        if (seen[i0] || px_[i0] != rgb) continue;
        Box b{x0, y0, x0, y0, 0};
        seen[i0] = true;
        stack.assign(1, {x0, y0});
        while (!stack.empty()) {
          auto [x, y] = stack.back();
          stack.pop_back();
          b.left = std::min(b.left, x);
          b.top = std::min(b.top, y);
          b.right = std::max(b.right, x);
          b.bottom = std::max(b.bottom, y);
          ++b.count;
          const std::pair<int, int> next[] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
          for (auto [nx, ny] : next) {
            if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
            std::size_t i = static_cast<std::size_t>(ny) * width_ + nx;
            if (seen[i] || px_[i] != rgb) continue;
            seen[i] = true;
            stack.emplace_back(nx, ny);
          }
        }
        if (b.count > best.count) best = b;
      }
    return best;
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint32_t> px_;
};

// Standard output of a shell command run against `display` (standard error dropped), and
// whether it exited with 0.
struct ToolResult {
  bool ok = false;
  std::string out;
};
ToolResult run_tool(const std::string& display, const std::string& command) {
  std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  FILE* f = ::popen(full.c_str(), "r");
  if (!f) return {};
  ToolResult r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int status = ::pclose(f);
  r.ok = status == 0;
  return r;
}

// Polls `probe` until it yields a value or `limit` passes.
template <class T>
std::optional<T> poll_for(std::chrono::milliseconds limit, const std::function<std::optional<T>()>& probe) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto v = probe()) return v;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// Each step with the time since the test began, so a slow or stuck step is easy to spot.
void step(const char* what) {
  static const auto start = Clock::now();
  std::printf("[%6.2f s] %s\n", std::chrono::duration<double>(Clock::now() - start).count(), what);
  std::fflush(stdout);
}

void click(const std::string& display, int x, int y) {
  // No --sync: it waits for motion, and a repeated press at the same spot has none.
  ASSERT_TRUE(run_tool(display, "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").ok);
}

// Clicks at (x, y) until `done` holds: a click may land on the window's short start-up loader,
// which takes it. Only for presses whose repetition after success changes nothing.
template <class T>
std::optional<T> click_until(const std::string& display, int x, int y,
                             const std::function<std::optional<T>()>& done) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) step("pressing the same spot again");
    click(display, x, y);
    if (auto v = poll_for<T>(3s, done)) return v;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> pointer(const std::string& display) {
  auto r = run_tool(display, "xdotool getmouselocation --shell");
  std::smatch m;
  static const std::regex re(R"(X=(\d+)\s+Y=(\d+))");
  if (!r.ok || !std::regex_search(r.out, m, re)) return std::nullopt;
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

std::optional<std::string> device_id_written_to(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  bj::error_code ec;
  auto v = bj::parse(ss.str(), ec);
  if (ec || !v.is_object() || !v.as_object().contains("device_id")) return std::nullopt;
  return std::string(v.as_object().at("device_id").as_string());
}

capture::testing::Rgb decode_frame(const bj::object& frame) {
  capture::testing::Rgb img;
  auto jpeg = crypto::base64_decode(frame.at("data").as_string());
  EXPECT_TRUE(jpeg) << "frame data is not base64";
  if (jpeg) {
    EXPECT_TRUE(capture::testing::decode_jpeg(*jpeg, img)) << "frame is not a JPEG";
  }
  return img;
}

struct MonitorExpect {
  int index;
  const char* label;
  int left, top, width, height;
};

TEST(HostSessionEndToEnd, ViewerGetsKeyFromWindowIsApprovedStreamsAndMovesThePointer) {
  testing::XvfbServer xvfb(std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ASSERT_TRUE(xvfb.split_into_two_monitors());
  const std::string display = xvfb.display();
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> dpy_guard(dpy, XCloseDisplay);
  ASSERT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), kScreenW);
  ASSERT_EQ(DisplayHeight(dpy, DefaultScreen(dpy)), kScreenH);

  RelayProcess relay;
  TempDir config;
  ChildProcess client(CLIENT_PATH, {{},
                                    {{"DISPLAY", display},
                                     {"XDG_CONFIG_HOME", config.path().string()},
                                     {"HOME", config.path().string()},
                                     {"TOLVANE_RELAY", "ws://127.0.0.1:" + std::to_string(relay.port())},
                                     // Hosting never needs LAN discovery; keep the client off broadcasts.
                                     {"TOLVANE_LAN_MODE", "0"},
                                     {"QT_QPA_PLATFORM", std::nullopt},
                                     {"WAYLAND_DISPLAY", std::nullopt}}});

  step("client started");
  auto device_id = poll_for<std::string>(
      20s, [&] { return device_id_written_to(config.path() / "tolvane" / "host-identity.json"); });
  ASSERT_TRUE(device_id) << "the client wrote no host identity";
  ASSERT_TRUE(std::regex_match(*device_id, std::regex("[0-9]{9}"))) << *device_id;

  step("identity written");
  // Wait until the window is fully painted: both controls this test presses show in their own
  // colours in one picture.
  Box toggle, card;
  std::optional<Screenshot> painted;
  auto ready = poll_for<bool>(20s, [&]() -> std::optional<bool> {
    Screenshot shot(dpy);
    // The "Share space" tab is lime too, but smaller.
    toggle = shot.largest_patch(kLime);
    card = shot.largest_patch(kKeyCard);
    if (toggle.count < 2000 || card.count < 5000) return std::nullopt;
    painted.emplace(std::move(shot));
    return true;
  });
  ASSERT_TRUE(ready) << "the window never showed its host toggle and key card (lime patch " << toggle.count
                     << " px, key card " << card.count << " px)";

  step("window painted");
  // "Copy key" is the lower line of accent text on the key card; the heading is the upper one.
  const Screenshot& before = *painted;
  Box accent_text = before.find(kAccent2, card);
  ASSERT_FALSE(accent_text.empty());
  Box copy_key = before.find(kAccent2, Box{card.left, accent_text.bottom - 14, card.right, accent_text.bottom, 1});
  ASSERT_GT(copy_key.top, accent_text.top + 20) << "cannot tell the copy button from the heading";
  auto key = click_until<std::string>(display, copy_key.cx(), copy_key.cy(), [&]() -> std::optional<std::string> {
    auto r = run_tool(display, "timeout 2 xclip -selection clipboard -o");
    if (r.ok && std::regex_match(r.out, std::regex("[A-Z0-9]{6}"))) return r.out;
    return std::nullopt;
  });
  ASSERT_TRUE(key) << "the clipboard never held a one-time key";

  step("one-time key read from the clipboard");
  // Online once the relay knows the Device ID: until then a request finds no host. The toggle
  // is pressed again only while it shows its offline look where it was (a press can land on the
  // start-up loader); a second press of an accepted one would take the host offline again.
  Peer viewer = relay.connect();
  auto offline_look = [&] {
    Box now = Screenshot(dpy).largest_patch(kLime);
    return now.left == toggle.left && now.top == toggle.top && now.count == toggle.count;
  };
  click(display, toggle.cx(), toggle.cy());
  auto last_press = Clock::now();
  auto pending = poll_for<bj::object>(30s, [&]() -> std::optional<bj::object> {
    viewer.send(bj::object{{"type", "request_session"}, {"device_id", *device_id}});
    auto m = viewer.ws.recv_json();
    if (type_of(m) == "session_pending") return m;
    EXPECT_EQ(type_of(m), "session_unavailable") << bj::serialize(m);
    if (Clock::now() - last_press > 3s && offline_look()) {
      step("pressing the host toggle again");
      click(display, toggle.cx(), toggle.cy());
      last_press = Clock::now();
    }
    return std::nullopt;
  });
  ASSERT_TRUE(pending) << "the client did not come online";

  step("host registered; session requested");
  auto challenge = viewer.ws.recv_type("challenge", 10s);
  const std::string session_id(challenge.at("session_id").as_string());
  const std::string challenge_text(challenge.at("challenge").as_string());
  ASSERT_TRUE(std::regex_match(challenge_text, std::regex("[0-9a-f]{48}"))) << challenge_text;
  viewer.send(bj::object{{"type", "challenge_response"},
                         {"session_id", session_id},
                         {"digest", crypto::hmac_sha256_hex(*key, challenge_text)}});

  step("challenge answered");
  // The person at the host allows the request with the dialog's initial choices.
  auto dialog = poll_for<Box>(20s, [&]() -> std::optional<Box> {
    auto r = run_tool(display, "xdotool search --onlyvisible --name '^Tolvane connection request$' getwindowgeometry --shell");
    std::smatch m;
    static const std::regex re(R"(X=(-?\d+)\s+Y=(-?\d+)\s+WIDTH=(\d+)\s+HEIGHT=(\d+))");
    if (!r.ok || !std::regex_search(r.out, m, re)) return std::nullopt;
    int x = std::stoi(m[1]), y = std::stoi(m[2]);
    return Box{x, y, x + std::stoi(m[3]) - 1, y + std::stoi(m[4]) - 1, 1};
  });
  ASSERT_TRUE(dialog) << "no approval dialog appeared";
  step("approval dialog shown");
  auto allow = poll_for<Box>(10s, [&]() -> std::optional<Box> {
    Screenshot shot(dpy);
    Box footer{dialog->left, dialog->bottom - 100, dialog->right, dialog->bottom, 1};
    Box b = shot.find(kAccent, footer);
    if (b.count < 300) return std::nullopt;
    return b;
  });
  ASSERT_TRUE(allow) << "no \"Allow session\" button in the dialog's footer";
  EXPECT_GT(allow->cx(), (dialog->left + dialog->right) / 2) << "the allow button sits at the right";
  // The dialog is modal and offers no keyboard shortcut; a press is confirmed by the dialog
  // going away.
  auto closed = click_until<bool>(display, allow->cx(), allow->cy(), [&]() -> std::optional<bool> {
    if (run_tool(display, "xdotool search --onlyvisible --name '^Tolvane connection request$'").ok) return std::nullopt;
    return true;
  });
  ASSERT_TRUE(closed) << "the approval dialog stayed open";

  step("allow pressed");
  auto approved = viewer.ws.recv_type("session_approved", 15s);
  EXPECT_EQ(approved.at("session_id"), session_id);
  EXPECT_EQ(approved.at("permissions"),
            (bj::object{{"view", true}, {"control", true}, {"chat", true}, {"files", false}, {"audio", false}}));

  auto meta = viewer.ws.recv_type("screen_meta", 10s);
  EXPECT_EQ(meta.at("session_id"), session_id);
  EXPECT_EQ(meta.at("left"), 0);
  EXPECT_EQ(meta.at("top"), 0);
  EXPECT_EQ(meta.at("width"), kScreenW);
  EXPECT_EQ(meta.at("height"), kScreenH);

  auto list = viewer.ws.recv_type("monitor_list", 10s);
  EXPECT_EQ(list.at("selected"), 0);
  const MonitorExpect monitors[] = {
      {0, "All screens", 0, 0, 3840, 1080},
      {1, "Screen 1", 0, 0, 1920, 1080},
      {2, "Screen 2", 1920, 0, 1920, 1080},
  };
  const auto& got = list.at("monitors").as_array();
  ASSERT_EQ(got.size(), std::size(monitors)) << bj::serialize(list);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& m = got[i].as_object();
    const auto& want = monitors[i];
    SCOPED_TRACE(bj::serialize(m));
    EXPECT_EQ(m.at("index"), want.index);
    EXPECT_EQ(m.at("label"), want.label);
    EXPECT_EQ(m.at("left"), want.left);
    EXPECT_EQ(m.at("top"), want.top);
    EXPECT_EQ(m.at("width"), want.width);
    EXPECT_EQ(m.at("height"), want.height);
  }

  step("screen announced");
  // The whole desktop, scaled to the streaming width limit.
  for (int i = 0; i < 2; ++i) {
    auto frame = viewer.ws.recv_type("frame", 15s);
    EXPECT_EQ(frame.at("session_id"), session_id);
    auto img = decode_frame(frame);
    EXPECT_EQ(img.width, 1920);
    EXPECT_EQ(img.height, 540);
  }

  step("frames decoded");
  // 0 is the first and 1 the last pixel of the streamed rectangle.
  const double nx = 0.75, ny = 0.25;
  const int want_x = static_cast<int>(std::trunc(nx * (kScreenW - 1)));
  const int want_y = static_cast<int>(std::trunc(ny * (kScreenH - 1)));
  ASSERT_NE(pointer(display), (std::pair{want_x, want_y}));
  viewer.send(bj::object{{"type", "input"}, {"session_id", session_id}, {"event", "move"}, {"x", nx}, {"y", ny}});
  auto moved = poll_for<std::pair<int, int>>(10s, [&]() -> std::optional<std::pair<int, int>> {
    auto p = pointer(display);
    if (p && *p == std::pair{want_x, want_y}) return p;
    return std::nullopt;
  });
  EXPECT_TRUE(moved) << "pointer stayed at " << pointer(display).value_or(std::pair{-1, -1}).first << ","
                     << pointer(display).value_or(std::pair{-1, -1}).second << "; wanted " << want_x << ","
                     << want_y;

  step("pointer checked");
  // The end reaches the host, which tells its person.
  viewer.send(bj::object{{"type", "session_end"}, {"session_id", session_id}, {"reason", "Viewer ended session."}});
  auto ended = poll_for<bool>(15s, [&]() -> std::optional<bool> {
    if (run_tool(display, "xdotool search --onlyvisible --name '^Session ended$'").ok) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(ended) << "the host showed no \"Session ended\" box";

  step("session ended");
  client.signal(SIGTERM);
  client.wait(10s);
}

}  // namespace
}  // namespace tolvane::test
