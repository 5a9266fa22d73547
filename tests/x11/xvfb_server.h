// Starts a private Xvfb for one test (or benchmark) and stops it again. The display number is
// chosen by the server itself (-displayfd), so parallel tests never collide.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvane::testing {

class XvfbServer {
 public:
  // `screen` like "3840x1080x24". Check ok() / error().
  explicit XvfbServer(const std::string& screen = "3840x1080x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Ends the server now (the destructor does nothing more).
  void stop();

  // Runs a command with DISPLAY set to this server; returns its exit status.
  int run(const std::vector<std::string>& argv) const;
  // The two-monitor layout: LEFT 1920x1080+0+0 and RIGHT 1920x1080+1920+0.
  bool split_into_two_monitors() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace tolvane::testing
