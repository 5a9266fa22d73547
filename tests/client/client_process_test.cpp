// The client executable's self-check, run as a process on a private Xvfb.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "xvfb_server.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

// Gathers the child's standard output line by line, restoring each newline, until read_line yields
// nothing within 30 seconds; a lone "ok" line comes back as "ok\n".
std::string read_all(ChildProcess& p) {
  std::string out;
  while (auto line = p.read_line(30s)) out += *line + "\n";
  return out;
}

TEST(ClientSelfCheck, PassesOnADisplay) {
  testing::XvfbServer xvfb("1280x720x24");
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  char tmpl[] = "/tmp/tolvane-selfcheck-XXXXXX";
  // mkdtemp creates the directory and rewrites the XXXXXX in `tmpl` in place; XDG_CONFIG_HOME
  // points the child's settings there and the directory is removed at the end.
  std::string home = ::mkdtemp(tmpl);
  ChildProcess p(CLIENT_PATH, {{"--self-check"},
                               {{"DISPLAY", xvfb.display()},
                                {"XDG_CONFIG_HOME", home},
                                {"QT_QPA_PLATFORM", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt}}});
  std::string out = read_all(p);
  auto status = p.wait(30s);
  EXPECT_EQ(out, "ok\n") << p.read_stderr();
  EXPECT_EQ(status, 0);
  std::filesystem::remove_all(home);
}

TEST(ClientSelfCheck, NamesAMissingDisplay) {
  // No X server is started for display :254, so the check must fail with a non-zero status and
  // name the X display in its output.
  ChildProcess p(CLIENT_PATH, {{"--self-check"}, {{"DISPLAY", ":254"}, {"QT_QPA_PLATFORM", std::nullopt}}});
  std::string out = read_all(p);
  auto status = p.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(out.starts_with("X display")) << out;
}

}  // namespace
}  // namespace tolvane::test
