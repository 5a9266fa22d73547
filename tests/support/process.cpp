/*
 * Starts a child program with fork and execve, giving it the parent's environment plus overrides,
 * and captures its standard output and error through two pipes. read_line keeps a buffer of output
 * and hands it out one line at a time. wait polls waitpid and caches the exit status, and signal
 * and the destructor check that cache so a child that has been reaped is never signalled or waited
 * on again. The free-port helpers let the kernel choose a loopback port.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvane::test {
namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back before the
// socket is closed; a returned port such as 40123 stays free only until someone else binds it.
int free_port(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

ChildProcess::ChildProcess(const std::string& path, const Options& options) {
  // The inherited environment goes into a map so that overrides replace entries by name; entries
  // without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A nullopt value erases the variable, so a test can unset something the parent has set.
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The envp and argv pointers point into env_strings and arg_strings, which must stay alive until
  // execve, so both vectors live for the whole constructor.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{path};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the copies that dup2 makes onto
  // descriptors 1 and 2 do not carry the flag, so only those survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Standard input comes from /dev/null so the child cannot block on, or consume, the test
    // runner's input.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    // _exit skips the atexit handlers and stdio buffers copied by fork; status 127 marks an execve
    // that failed.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // Only a child whose exit has not been collected is killed and then reaped, so it does not
  // linger as a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line that is already buffered is returned before any polling.
    auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // When a signal interrupts poll, the loop retries with whatever time is left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // At end of file or on a read error, a last line without a newline is returned once; after
    // that every call returns none.
    if (n <= 0) {
      if (out_buffer_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(out_buffer_);
      return rest;
    }
    out_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // The cached status is returned because waitpid would fail for a child that has already been
  // reaped.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::read_stderr() {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{err_fd_, POLLIN, 0};
    // Until wait has recorded the exit, poll does not block, so only data already in the pipe is
    // read; after the exit it waits up to one second per chunk and stops at end of file.
    if (::poll(&p, 1, status_ ? 1000 : 0) <= 0) break;
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace tolvane::test
