/*
 * Launches Xvfb as a child process, learns its display number through a pipe passed with
 * -displayfd, and runs helper commands such as xrandr against it. The constructor blocks until the
 * server writes its number, or until 20 seconds pass with no data; on any failure it sets error_
 * and ok() stays false. The constructor and run share spawn, which drops DISPLAY from the
 * inherited environment, adds the given display if one is passed, and sends the child's stdio to
 * /dev/null. stop, also called by the destructor, sends SIGTERM and reaps the child, then resets
 * pid_ so a second call does nothing.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tolvane::testing {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& display, int keep_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  // Skipping every DISPLAY entry means the child sees only the display passed in, or none at all,
  // as when Xvfb itself is started.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_store.emplace_back(*e);
  if (!display.empty()) env_store.push_back("DISPLAY=" + display);
  std::vector<char*> env;
  // env points into env_store's strings, so env_store must outlive the posix_spawnp call.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  (void)keep_fd;  // inherited: created without O_CLOEXEC
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0] and returns an error code instead of setting errno; any
  // nonzero code becomes pid -1.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Only the read end is close-on-exec, so Xvfb inherits the write end whose number it is given
  // after -displayfd.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-noreset",
                "-nolisten", "tcp"},
               "", fds[1]);
  // The parent closes its copy of the write end so that read returns 0 (EOF) if Xvfb exits without
  // writing, rather than blocking.
  close(fds[1]);
  if (pid_ <= 0) {
    close(fds[0]);
    error_ = "cannot start Xvfb";
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Xvfb writes the display number once it accepts connections.
  while (poll(&p, 1, 20000) > 0) {
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, n);
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    error_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaping the child avoids leaving a zombie; the status is not inspected.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

int XvfbServer::run(const std::vector<std::string>& argv) const {
  pid_t pid = spawn(argv, display_, -1);
  if (pid <= 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A command killed by a signal also yields -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool XvfbServer::split_into_two_monitors() const {
  // Each xrandr --setmonitor geometry is pixels/millimetres for width and height plus offsets;
  // because of &&, RIGHT is only added if LEFT succeeded.
  return run({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}) == 0 &&
         run({"xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}) == 0;
}

}  // namespace tolvane::testing
