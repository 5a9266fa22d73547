// Child processes for integration tests: start a program with a chosen environment, read its
// standard output line by line, stop it, and collect its exit status and standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    // Values to set; a value of std::nullopt removes the variable from the inherited environment.
    std::map<std::string, std::optional<std::string>> env;
  };

  // Starts `path`. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& path, const Options& options);
  // Kills the process if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its newline, or none at end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends `signal` (SIGTERM by default).
  void signal(int sig);
  // Waits for the exit; returns the exit status (128 + signal when killed), or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Everything written to standard error (read to the end; call after the process ended).
  std::string read_stderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
};

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago: the kernel picks it for a
// socket bound to port 0, which is closed again.
int free_tcp_port();
int free_udp_port();

}  // namespace tolvane::test
