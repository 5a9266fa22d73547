/*
 * Implements the loopback test helpers with plain POSIX calls. http_exchange sends one request and
 * collects the reply until the server closes; parse_response splits that reply into status line,
 * headers and body; request composes an HTTP/1.0 request and feeds both. Process spawns a program
 * with a stdout pipe, and read_line and wait_exit share its pending_ buffer, so bytes already
 * buffered by read_line come first in what wait_exit returns. WebServer copies the built binary
 * into a fresh TempDir, starts it through Process and takes the port from its first stdout line.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tolvane::web::test {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before any other call that could change it; the spawn failure path
// sets errno from the return code for this reason.
void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Closes its descriptor on scope exit, including when fail throws after the socket was opened;
// negative values are skipped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Parses the number after the first space, e.g. "HTTP/1.0 404 Not Found" gives atoi("404 Not
// Found") = 404; no space, or non-digits there, gives 0.
int HttpResponse::status() const {
  auto sp = status_line.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
}

std::vector<std::string> HttpResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// The match is case-sensitive, so "Content-type" and "Content-Type" are different headers here,
// which the tests rely on.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& h : headers)
    if (h.first == name) return h.second;
  return {};
}

std::string http_exchange(std::uint16_t port, const std::string& raw) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  std::size_t off = 0;
  while (off < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test binary.
    ssize_t n = ::send(s.get(), raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(s.get(), SHUT_WR);
  // After SHUT_WR the server sees the end of the request; reading until recv returns 0 or fails
  // collects the whole reply, since an HTTP/1.0 server closes after answering.
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

HttpResponse parse_response(const std::string& raw) {
  HttpResponse r;
  // The head ends at the first blank line and the body is every byte after it, unchanged; a reply
  // with no blank line (such as an empty one) throws.
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no complete response head in: " + raw);
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  std::size_t pos = 0;
  bool first = true;
  // The first CRLF-separated line is the status line; every later line must contain a colon. The
  // last line has no CRLF after it and ends the loop through the npos check.
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      r.status_line = line;
      first = false;
    } else {
      auto colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      std::string value = line.substr(colon + 1);
      // Only one leading space is removed: "Content-Length: 5" gives ("Content-Length", "5"), but
      // "X:  a" keeps " a"; trailing spaces stay.
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  return r;
}

HttpResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extra) {
  // HTTP/1.0 makes the server close after its answer, which http_exchange needs in order to stop
  // reading.
  std::string raw = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : extra) raw += line + "\r\n";
  raw += "\r\n";
  return parse_response(http_exchange(port, raw));
}

const std::vector<std::pair<std::string, std::string>>& common_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"X-Tolvane-Build", "0.8.0"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Permissions-Policy", "camera=(), geolocation=(), microphone=(self)"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; media-src 'self' blob:; "
       "frame-ancestors 'self'"},
  };
  return headers;
}

void write_file(const fs::path& path, const std::string& content) {
  // Parent folders are created first; trunc replaces earlier content and binary mode writes bytes
  // such as "\r\n" unchanged.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Checking the stream once afterwards covers both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Process::Process(const fs::path& program, const Env& env, const fs::path& stderr_path) {
  int out[2];
  // O_CLOEXEC on both ends keeps stray copies out of the child; the dup2 action gives the child
  // its stdout without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Append mode lets repeated starts accumulate in one log file, which log() reads back in full.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // envp points into env_strings, so both must live until posix_spawn returns; the child gets only
  // these variables.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns its error code instead of setting errno, so it is copied there for
    // fail's message.
    errno = rc;
    fail("spawn " + path);
  }
  stdout_fd_ = out[0];
}

Process::~Process() { stop(); }

// Returns the first complete line already buffered, otherwise reads up to 512 more bytes and
// retries. At end of output or on a read error it returns the unterminated rest, so an empty
// result means either an empty line or no more output.
std::string Process::read_line() {
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[512];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      // A moved-from string is valid but unspecified, so it is cleared explicitly.
      std::string rest = std::move(pending_);
      pending_.clear();
      return rest;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Drains the pipe to its end before waitpid, so a child blocked on a full pipe can still finish. A
// child killed by SIGTERM yields -15; resetting pid_ and stdout_fd_ afterwards makes stop and the
// destructor do nothing.
int Process::wait_exit(std::string* rest_of_stdout) {
  std::string rest = std::move(pending_);
  pending_.clear();
  char buf[512];
  ssize_t n;
  while ((n = ::read(stdout_fd_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
  if (rest_of_stdout) *rest_of_stdout = rest;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::close(stdout_fd_);
  stdout_fd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Sends SIGTERM and reaps the child; both members are reset, so a second call does nothing.
void Process::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

// The copy makes the install folder look like the build tree, with web_viewer beside the
// executable; fs::copy_file throws if the copy fails.
WebServer::WebServer() {
  web_root_ = dir_.path() / "web_viewer";
  fs::create_directories(web_root_);
  program_ = dir_.path() / "web_server";
  fs::copy_file(WEB_SERVER_BIN, program_);
}

void WebServer::start(Env env) {
  // try_emplace keeps a TOLVANE_WEB_PORT the caller set and adds "0" only when it is absent.
  env.try_emplace("TOLVANE_WEB_PORT", "0");
  process_ = std::make_unique<Process>(program_, env, dir_.path() / "stderr.log");
  // Blocks for the first line; if the service exits first, the line is empty, has no colon and the
  // throw below includes the log.
  startup_line_ = process_->read_line();
  auto colon = startup_line_.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no start-up line; log: " + log());
  port_ = static_cast<std::uint16_t>(std::stoi(startup_line_.substr(colon + 1)));
}

std::string WebServer::log() const {
  std::ifstream in(dir_.path() / "stderr.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Destroying the Process terminates and reaps the service.
void WebServer::stop() { process_.reset(); }

// Uses a separate stderr file and removes it first, so err holds only this run even though Process
// appends; blocks until the program exits on its own.
WebServer::Exit WebServer::run_to_exit(const Env& env) {
  fs::path err_path = dir_.path() / "exit-stderr.log";
  fs::remove(err_path);
  Process p(program_, env, err_path);
  Exit e;
  e.status = p.wait_exit(&e.out);
  std::ifstream in(err_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  e.err = ss.str();
  return e;
}

// Binding port 0 makes the kernel choose; the socket closes on return, so another process may take
// the port afterwards.
std::uint16_t free_port(bool udp) {
  Fd s(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace tolvane::web::test
