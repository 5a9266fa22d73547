// The windows on a real X server: where the main window and the approval dialog land on the
// screen sizes the client meets, and that a person's answer comes back through the modal loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "xvfb_server.h"

namespace {

// Runs the preview program's probe on `display` and returns its lines keyed by first word.
std::map<std::string, std::string> probe(const std::string& display) {
  const std::string command = "DISPLAY=" + display + " QT_QPA_PLATFORM=xcb timeout 60 '" +
                              TOLVANE_CLIENT_UI_PREVIEW + "' probe 2>/dev/null";
  std::map<std::string, std::string> lines;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out)) {
    std::string line(buffer);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const auto space = line.find(' ');
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  lines["exit"] = std::to_string(pclose(out));
  return lines;
}

TEST(ClientWindowsOnX, PlacedForTheScreenAndAnswered) {
  struct Case {
    const char* screen;
    const char* window;
    const char* dialog;
  };
  const Case cases[] = {
      // The window never hangs off a screen smaller than its preferred 1280 x 820.
      {"1024x768x24", "0 0 1024 768", "217 50 590 668"},
      {"1280x820x24", "0 0 1280 820", "345 50 590 720"},
  };
  for (const Case& c : cases) {
    tolvane::testing::XvfbServer x(c.screen);
    ASSERT_TRUE(x.ok()) << x.error();
    auto lines = probe(x.display());
    EXPECT_EQ(lines["exit"], "0") << c.screen;
    EXPECT_EQ(lines["window"], c.window) << c.screen;
    EXPECT_EQ(lines["dialog"], c.dialog) << c.screen;
    // The probe ticks "Secure file transfer" and allows.
    EXPECT_EQ(lines["decision"], "files=1 audio=0 keep=1 trust=0") << c.screen;
    EXPECT_EQ(lines.count("shutdown"), 1u) << c.screen;
  }
}

}  // namespace
