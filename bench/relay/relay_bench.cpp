// Load generator for the relay. Streams frame messages between host/viewer pairs through the
// relay and, in the same run, through a bare forwarder on the same stack (the ceiling), then
// measures memory per idle registered host and a reconnect storm of hosts under live streams.
//
//   relay_bench [--pairs 50] [--full-pairs 8] [--seconds 5] [--frame-bytes 150000]
//               [--hosts 10000] [--storm-seconds 10]
//               [--relay HOST:PORT --relay-pid PID] [--forwarder HOST:PORT --forwarder-pid PID]
//
// Without --relay / --forwarder it starts relay_server and bench_forwarder from its own folder
// on free loopback ports. CPU time and peak memory are read from /proc of the given process IDs.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/common/crypto.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Process measurements.

struct ProcSample {
  // User plus system CPU seconds, from /proc/<pid>/stat.
  double cpu_seconds = 0;
  // Current resident set (VmRSS) in KiB; hwm_kb is the peak (VmHWM) since start or since the last
  // reset_peak.
  long rss_kb = 0;
  long hwm_kb = 0;
};

// Fields of a process whose files cannot be read stay 0.
ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Parsing starts after the last ')' because the process name may hold spaces or parentheses.
  auto close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (f.size() > 13) s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the spaces after the tag and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// Writing 5 to clear_refs resets the peak resident size to the current one, so the next VmHWM
// covers only what follows. A failed write goes unnoticed.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// CPU seconds of this generator, all threads included, for the gen cpu% column.
double self_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// ---------------------------------------------------------------------------------------------
// Child processes.

int free_port() {
  // Binds port 0 on loopback, reads the port the kernel chose and releases it when the acceptor is
  // destroyed, so that a child can bind it.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Forks and execs path with args, setting env in the child only. Returns the child's PID, or -1 if
// fork fails; PATH is not searched.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given, so each string is duplicated to outlive the loop.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    int devnull = open("/dev/null", O_RDWR);
    // stdin and stdout go to /dev/null; stderr is left open so that server errors still show.
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the
    // parent.
    _exit(127);
  }
  return pid;
}

// ---------------------------------------------------------------------------------------------
// WebSocket clients on one io_context.

using Ws = websocket::stream<tcp::socket>;

struct Endpoint {
  std::string host;
  int port = 0;
};

// TCP connect without Nagle delay, the same 64 MiB and single-frame settings as the forwarder,
// then the handshake to "/" with "host:port" as the host. Any failure throws out of the awaits.
asio::awaitable<std::unique_ptr<Ws>> open_ws(const Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(ex);
  tcp::endpoint target(asio::ip::make_address(ep.host), static_cast<unsigned short>(ep.port));
  co_await ws->next_layer().async_connect(target, asio::use_awaitable);
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->read_message_max(64 * 1024 * 1024);
  ws->auto_fragment(false);
  co_await ws->async_handshake(ep.host + ":" + std::to_string(ep.port), "/", asio::use_awaitable);
  co_return ws;
}

// Returns the next whole message as a string, text or binary. The buffer is empty again on return.
asio::awaitable<std::string> read_text(Ws& ws, beast::flat_buffer& buf) {
  buf.consume(buf.size());
  co_await ws.async_read(buf, asio::use_awaitable);
  std::string s = beast::buffers_to_string(buf.data());
  buf.consume(buf.size());
  co_return s;
}

// A plain substring test, so it only matches compact JSON with no spaces around the colon.
bool has_type(const std::string& msg, std::string_view type) {
  return msg.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos;
}

// Returns a string member's value without JSON parsing or escape handling, or an empty string if
// the member is absent. The offset skips the quoted name, the colon and the opening quote: 14
// characters for session_id.
std::string member(const std::string& msg, const std::string& name) {
  auto k = msg.find("\"" + name + "\":\"");
  if (k == std::string::npos) return {};
  k += name.size() + 4;
  return msg.substr(k, msg.find('"', k) - k);
}

// Nanoseconds on the steady clock. Sender and receiver share this process and clock, so arrival
// minus send time is a latency.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Frame streams of one phase are recorded here.
struct Collector {
  // Receivers add to the collector only while this is set, so warm-up and drain frames stay out.
  bool recording = false;
  std::vector<double> latency_ms;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  void reset() {
    latency_ms.clear();
    frames = bytes = 0;
  }
  // Sorts in place and takes index floor(p * (n - 1)): for 1000 samples, p = 0.99 gives index 989.
  // Returns 0 when empty.
  double pct(double p) {
    if (latency_ms.empty()) return 0;
    std::sort(latency_ms.begin(), latency_ms.end());
    auto i = static_cast<std::size_t>(p * (latency_ms.size() - 1));
    return latency_ms[i];
  }
};

struct PairLink {
  std::unique_ptr<Ws> host, viewer;
  std::string prefix;  // frame message up to the time stamp
  // Reused for every send. Each pair has one sending coroutine, which awaits each write, so the
  // buffer is not refilled while a write still reads it.
  std::string out;
  // Frames sent and not yet seen by the viewer, used by windowed. wake parks that sender until
  // receive or wake_all cancels it.
  int in_flight = 0;
  std::unique_ptr<asio::steady_timer> wake;
  bool closing = false;
};

// One load: host and viewer sockets to one endpoint, per pair one sender started by start_fixed or
// start_windowed, plus a host drain and a viewer receiver that run until close. All state lives on
// one io_context thread.
class Streams {
 public:
  Streams(asio::io_context& io, Endpoint ep, bool relay, const std::string& data, Collector& col)
      : io_(io), ep_(ep), relay_(relay), data_(data), col_(col) {}

  asio::awaitable<void> open(int count, int first_device) {
    // Pairs are set up one after another; each finishes its handshake before the next pair
    // connects.
    for (int i = 0; i < count; ++i) {
      auto p = std::make_unique<PairLink>();
      p->wake = std::make_unique<asio::steady_timer>(io_);
      beast::flat_buffer buf;
      p->host = co_await open_ws(ep_);
      p->viewer = co_await open_ws(ep_);
      std::string sid = "pair" + std::to_string(i);
      if (relay_) {
        // Both ends first get a hello. Then the host registers, the viewer asks for a session, and
        // the host approves it with the ID from session_request. The viewer waits for the
        // approval, and the loops skip any other messages in between.
        co_await read_text(*p->host, buf);    // hello
        co_await read_text(*p->viewer, buf);  // hello
        // Device IDs run from first_device, so each load needs a fresh range.
        const std::string device = std::to_string(first_device + i);
        co_await p->host->async_write(asio::buffer(R"({"type":"register_host","device_id":")" + device +
                                                   R"(","host_token":"bench-token-0123456789abcdefghijklmnopq"})"),
                                      asio::use_awaitable);
        while (!has_type(co_await read_text(*p->host, buf), "host_registered")) {
        }
        co_await p->viewer->async_write(asio::buffer(R"({"type":"request_session","device_id":")" + device + "\"}"),
                                        asio::use_awaitable);
        std::string req;
        while (!has_type(req = co_await read_text(*p->host, buf), "session_request")) {
        }
        sid = member(req, "session_id");
        co_await p->host->async_write(
            asio::buffer(R"({"type":"session_approved","session_id":")" + sid +
                         R"(","permissions":{"view":true,"control":true,"chat":true,"files":false,"audio":false},"session_options":{"keep_approved":true}})"),
            asio::use_awaitable);
        while (!has_type(co_await read_text(*p->viewer, buf), "session_approved")) {
        }
      } else {
        // The forwarder path names the pair and role, then waits for "ready" on both ends. sid
        // keeps "pair<i>" and appears only inside frames.
        co_await p->host->async_write(asio::buffer("pair " + std::to_string(i) + " host"), asio::use_awaitable);
        co_await p->viewer->async_write(asio::buffer("pair " + std::to_string(i) + " viewer"), asio::use_awaitable);
        co_await read_text(*p->host, buf);
        co_await read_text(*p->viewer, buf);
      }
      // The forwarder passes text unchanged, so both targets carry the same JSON frames.
      p->prefix = R"({"type":"frame","session_id":")" + sid + R"(","data":")" + data_ + R"(","t":)";
      PairLink* raw = p.get();
      pairs_.push_back(std::move(p));
      // drain_host and receive run until their sockets close, across the whole load.
      asio::co_spawn(io_, drain_host(raw), asio::detached);
      asio::co_spawn(io_, receive(raw), asio::detached);
    }
  }

  // Fixed rate: each host sends `fps` frames per second, the pairs spread over the period.
  asio::awaitable<void> fixed_rate(PairLink* p, int index, int fps, Clock::time_point until) {
    // At 10 fps the period is 100 ms; with 50 pairs, pair 7 starts 14 ms in (100 * 7 / 50),
    // spreading sends over the period. Deadlines are absolute and grow by one period each time, so
    // a slow send does not shift later ones; missed deadlines fire at once. fps must be above 0.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = Clock::now() + period * index / static_cast<int>(pairs_.size());
    asio::steady_timer t(io_);
    while (next < until) {
      t.expires_at(next);
      co_await t.async_wait(asio::use_awaitable);
      co_await send_frame(p);
      next += period;
    }
  }

  // Full speed: keep `window` frames in flight per pair.
  asio::awaitable<void> windowed(PairLink* p, int window, Clock::time_point until) {
    // Sends until the window is full, then parks on wake. Each wake rechecks in_flight and the
    // deadline, so a cancel that lands while the sender is not parked loses nothing: the count was
    // already lowered.
    while (Clock::now() < until) {
      while (p->in_flight >= window && Clock::now() < until) {
        p->wake->expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await p->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (Clock::now() >= until) break;
      ++p->in_flight;
      co_await send_frame(p);
    }
  }

  void start_fixed(int fps, Clock::time_point until) {
    for (std::size_t i = 0; i < pairs_.size(); ++i)
      asio::co_spawn(io_, guard(fixed_rate(pairs_[i].get(), static_cast<int>(i), fps, until)), asio::detached);
  }
  void start_windowed(int window, Clock::time_point until) {
    for (auto& p : pairs_) {
      // Each windowed load starts with an empty window.
      p->in_flight = 0;
      asio::co_spawn(io_, guard(windowed(p.get(), window, until)), asio::detached);
    }
  }
  void wake_all() {
    // Wakes parked windowed senders so that they see the deadline has passed and end.
    for (auto& p : pairs_) p->wake->cancel();
  }

  // Closes the raw TCP sockets without a WebSocket close. This ends the load's reads and aborts
  // its pending writes at once.
  void close() {
    for (auto& p : pairs_) {
      p->closing = true;
      boost::system::error_code ec;
      p->host->next_layer().close(ec);
      p->viewer->next_layer().close(ec);
    }
  }

 private:
  // Runs one sender and absorbs the system_error it may end with.
  static asio::awaitable<void> guard(asio::awaitable<void> a) {
    try {
      co_await std::move(a);
    } catch (const boost::system::system_error& e) {
      // Closing a load's connections cancels its last sends; anything else is worth a line.
      if (e.code() != asio::error::operation_aborted && e.code() != asio::error::bad_descriptor)
        std::fprintf(stderr, "stream error: %s\n", e.what());
    }
  }

  asio::awaitable<void> send_frame(PairLink* p) {
    p->out.assign(p->prefix);
    char num[24];
    // A signed 64-bit value needs at most 20 characters, within the 24-byte buffer. The frame
    // becomes prefix + decimal nanoseconds + '}'.
    auto r = std::to_chars(num, num + sizeof num, now_ns());
    p->out.append(num, r.ptr);
    p->out.push_back('}');
    // Throws on failure; guard catches it.
    co_await p->host->async_write(asio::buffer(p->out), asio::use_awaitable);
  }

  // Hosts read too, so that pings are answered; what they receive is not needed.
  asio::awaitable<void> drain_host(PairLink* p) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (!ec) {
      co_await p->host->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      buf.consume(buf.size());
    }
  }

  asio::awaitable<void> receive(PairLink* p) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = co_await p->viewer->async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const auto arrived = now_ns();
      std::string_view text(static_cast<const char*>(buf.cdata().data()), buf.size());
      // Searched from the end, where send_frame put the time stamp. A message without one is
      // ignored and leaves the window unchanged.
      auto k = text.rfind("\"t\":");
      if (k != std::string_view::npos) {
        std::int64_t sent = 0;
        std::from_chars(text.data() + k + 4, text.data() + text.size(), sent);
        if (col_.recording) {
          // Example: sent at 1000000000 ns and arrived at 1002500000 ns records 2.5 ms. bytes
          // counts the whole message, n.
          col_.latency_ms.push_back((arrived - sent) / 1e6);
          ++col_.frames;
          col_.bytes += n;
        }
        // Runs even when not recording, so the window count stays right through warm-up and drain.
        // The cancel wakes a parked windowed sender.
        if (p->in_flight > 0) --p->in_flight;
        p->wake->cancel();
      }
      buf.consume(buf.size());
    }
  }

  asio::io_context& io_;
  Endpoint ep_;
  bool relay_;
  // Both references must outlive the Streams.
  const std::string& data_;
  Collector& col_;
  std::vector<std::unique_ptr<PairLink>> pairs_;
};

// Runs `body` on `io` until it finishes, pumping the loop on this thread.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  // Pumps one handler at a time, up to 100 ms each, until the body sets done. restart is needed
  // because the context stops whenever it runs out of work. Other coroutines on io progress
  // meanwhile, and an exception from the body is rethrown here.
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await body();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }, asio::detached);
  while (!done) {
    io.restart();
    io.run_one_for(100ms);
  }
  if (error) std::rethrow_exception(error);
}

void pump_for(asio::io_context& io, std::chrono::milliseconds d) {
  // Runs handlers until the deadline; a zero or negative span returns at once.
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    io.restart();
    io.run_one_until(until);
  }
}

struct Row {
  std::string target, load;
  // fps, MB/s in 10^6 bytes, latency percentiles in ms, and target and generator CPU as % of one
  // core. peak_mib is the target's peak resident size.
  double fps = 0, mbps = 0, p50 = 0, p99 = 0, cpu_pct = 0, gen_pct = 0;
  long peak_mib = 0;
};

void print_row(const Row& r) {
  std::printf("%-10s %-22s %9.1f %9.1f %8.2f %8.2f %9.1f %7ld %9.1f\n", r.target.c_str(), r.load.c_str(), r.fps, r.mbps,
              r.p50, r.p99, r.cpu_pct, r.peak_mib, r.gen_pct);
  // Flushed per row so that results show during long runs.
  std::fflush(stdout);
}

struct Options {
  int pairs = 50;
  int full_pairs = 8;
  int seconds = 5;
  int frame_bytes = 150000;
  int hosts = 10000;
  int storm_seconds = 10;
  // false skips the stream loads and the summary, leaving the idle-host and storm phases.
  bool streams = true;
  int hold_seconds = 0;  // keep the idle hosts connected this long after measuring them
  std::optional<Endpoint> relay, forwarder;
  pid_t relay_pid = 0, forwarder_pid = 0;
};

Endpoint parse_endpoint(const std::string& s) {
  auto c = s.rfind(':');
  return {s.substr(0, c), std::atoi(s.c_str() + c + 1)};
}

// Streams one load and measures it.
Row measure(asio::io_context& io, Streams& streams, Collector& col, pid_t pid, const std::string& target,
            const std::string& load, int seconds, std::function<void(Clock::time_point)> start) {
  // The load starts now and runs to until = now + 1 s + seconds. The first second is warm-up; then
  // collector and peak are reset, and samples are taken at both ends of the recorded stretch.
  // Afterwards wake_all and 500 ms more pumping end the senders.
  const auto warm = Clock::now() + 1s;
  const auto until = warm + std::chrono::seconds(seconds);
  start(until);
  pump_for(io, 1000ms);
  col.reset();
  col.recording = true;
  reset_peak(pid);
  const auto p0 = sample(pid);
  const double g0 = self_cpu();
  const auto t0 = Clock::now();
  pump_for(io, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto p1 = sample(pid);
  const double g1 = self_cpu();
  col.recording = false;
  streams.wake_all();
  pump_for(io, 500ms);  // let frames in flight land before the next load
  Row r{target, load};
  // Example: 50 pairs at 10 fps for 5 s deliver about 2500 frames, about 500 frames/s. At 150000
  // bytes of data each, that is about 75 MB/s.
  r.fps = col.frames / wall;
  r.mbps = col.bytes / wall / 1e6;
  r.p50 = col.pct(0.50);
  r.p99 = col.pct(0.99);
  r.cpu_pct = 100 * (p1.cpu_seconds - p0.cpu_seconds) / wall;
  r.gen_pct = 100 * (g1 - g0) / wall;
  // The peak counts from reset_peak, so it covers the measured stretch and not earlier loads.
  r.peak_mib = p1.hwm_kb / 1024;
  print_row(r);
  return r;
}

// Idle hosts: each connects, registers and then only answers pings and the close.
struct HostFleet {
  // registered and failed count outcomes. outstanding counts connects started but not yet
  // registered or failed, and is what connect_all throttles on.
  asio::io_context& io;
  Endpoint ep;
  int first_device;
  int registered = 0;
  int failed = 0;
  int outstanding = 0;

  // outstanding drops exactly once, at registration or on failure. After registration the reads
  // use error codes, so nothing throws and the counters are not touched again.
  asio::awaitable<void> connect_one(int i) {
    try {
      auto ws = co_await open_ws(ep);
      beast::flat_buffer buf;
      co_await read_text(*ws, buf);
      co_await ws->async_write(asio::buffer(R"({"type":"register_host","device_id":")" + std::to_string(first_device + i) +
                                            R"(","host_token":"fleet-token-0123456789abcdefghijklmnopq"})"),
                               asio::use_awaitable);
      while (!has_type(co_await read_text(*ws, buf), "host_registered")) {
      }
      ++registered;
      --outstanding;
      // Stays until the relay closes it (a later connection for the same ID replaces it).
      beast::flat_buffer idle;
      boost::system::error_code ec;
      while (!ec) {
        co_await ws->async_read(idle, asio::redirect_error(asio::use_awaitable, ec));
        idle.consume(idle.size());
      }
    } catch (const std::exception&) {
      ++failed;
      --outstanding;
    }
  }

  // Connects `n` hosts, at most `parallel` at a time, paced to `per_second` when given.
  asio::awaitable<void> connect_all(int n, int parallel, double per_second) {
    // Example pacing: 10000 hosts over 10 s is 1000 per second, so host i starts no earlier than i
    // ms after start. The parallel cap is polled every 1 ms. Returns once every connect has
    // registered or failed, not when the connections end.
    asio::steady_timer t(io);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      while (outstanding >= parallel) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      if (per_second > 0) {
        t.expires_at(start + std::chrono::microseconds(static_cast<long>(i * 1e6 / per_second)));
        co_await t.async_wait(asio::use_awaitable);
      }
      ++outstanding;
      asio::co_spawn(io, connect_one(i), asio::detached);
    }
    while (outstanding > 0) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Options come as name-value pairs; a trailing name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--pairs") o.pairs = std::stoi(v);
    else if (k == "--full-pairs") o.full_pairs = std::stoi(v);
    else if (k == "--seconds") o.seconds = std::stoi(v);
    else if (k == "--frame-bytes") o.frame_bytes = std::stoi(v);
    else if (k == "--hosts") o.hosts = std::stoi(v);
    else if (k == "--storm-seconds") o.storm_seconds = std::stoi(v);
    else if (k == "--streams") o.streams = v != "0";
    else if (k == "--hold-seconds") o.hold_seconds = std::stoi(v);
    else if (k == "--relay") o.relay = parse_endpoint(v);
    else if (k == "--relay-pid") o.relay_pid = std::stoi(v);
    else if (k == "--forwarder") o.forwarder = parse_endpoint(v);
    else if (k == "--forwarder-pid") o.forwarder_pid = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  // Writes to sockets the peer has closed then return errors instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // The soft open-file limit is raised to the hard limit so that thousands of sockets fit.
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);  // inherited by the processes started below

  // Helper binaries are looked up next to this executable.
  const auto self_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  const auto tmp = std::filesystem::temp_directory_path() / ("tolvane-relay-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  // Only processes started here are stopped at the end.
  std::vector<pid_t> started;
  if (!o.relay) {
    int port = free_port();
    // The full-speed loads exceed the per-connection message rate on purpose.
    o.relay_pid = spawn((self_dir / "relay_server").string(), {},
                        {"PORT=" + std::to_string(port), "TOLVANE_REGISTRY_PATH=" + (tmp / "registry.json").string(),
                         "TOLVANE_RATE_MESSAGES=1000000000"});
    o.relay = Endpoint{"127.0.0.1", port};
    started.push_back(o.relay_pid);
  }
  if (!o.forwarder) {
    int port = free_port();
    o.forwarder_pid = spawn((self_dir / "bench_forwarder").string(), {std::to_string(port)}, {});
    o.forwarder = Endpoint{"127.0.0.1", port};
    started.push_back(o.forwarder_pid);
  }
  // The only wait for the started servers to listen before the first connect.
  std::this_thread::sleep_for(500ms);

  // About frame_bytes of base64, as a host's JPEG frames are.
  const std::string data = tolvane::crypto::base64_encode(tolvane::crypto::random_bytes(o.frame_bytes * 3 / 4));
  // frame_bytes * 3 / 4 random bytes: the default 150000 gives 112500 bytes and exactly 150000
  // base64 characters.
  std::printf("frames of %zu bytes of base64; %d s per load; generator and servers on %ld cores\n", data.size(),
              o.seconds, sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-10s %-22s %9s %9s %8s %8s %9s %7s %9s\n", "target", "load", "frames/s", "MB/s", "p50 ms", "p99 ms",
              "cpu %", "peakMiB", "gen cpu%");

  // One thread runs the whole generator.
  asio::io_context io(1);
  std::vector<std::pair<std::string, std::vector<Row>>> results;
  // Each load takes the next range of device IDs, so registrations from different loads never
  // share an ID.
  int device_base = 100000000;
  // Relay first, then forwarder. Each yields rows in the order fixed rate, window 1, window 4,
  // which the summary indexes by position.
  for (bool relay : {true, false}) {
    if (!o.streams) break;
    const Endpoint ep = relay ? *o.relay : *o.forwarder;
    const pid_t pid = relay ? o.relay_pid : o.forwarder_pid;
    const std::string name = relay ? "relay" : "forwarder";
    std::vector<Row> rows;
    {
      Collector col;
      Streams s(io, ep, relay, data, col);
      run(io, [&]() { return s.open(o.pairs, device_base); });
      device_base += o.pairs;
      rows.push_back(measure(io, s, col, pid, name, std::to_string(o.pairs) + " pairs x 10 fps", o.seconds,
                             [&](Clock::time_point until) { s.start_fixed(10, until); }));
      // Closing and then pumping 300 ms lets the load's coroutines end before the next load opens.
      s.close();
      pump_for(io, 300ms);
    }
    for (int window : {1, 4}) {
      Collector col;
      Streams s(io, ep, relay, data, col);
      run(io, [&]() { return s.open(o.full_pairs, device_base); });
      device_base += o.full_pairs;
      rows.push_back(measure(io, s, col, pid, name,
                             std::to_string(o.full_pairs) + " pairs, " + std::to_string(window) + " in flight", o.seconds,
                             [&](Clock::time_point until) { s.start_windowed(window, until); }));
      s.close();
      pump_for(io, 300ms);
    }
    results.emplace_back(name, rows);
  }
  if (o.streams) {
  // results[0] is the relay and results[1] the forwarder. The throughput ratios compare the MB/s
  // of matching full-speed rows.
  const auto& r = results[0].second;
  const auto& f = results[1].second;
  std::printf("\nrelay / ceiling: throughput %.0f %% (1 in flight), %.0f %% (4 in flight); "
              "at %d pairs x 10 fps relay cpu %.1f %% of a core, p99 %.2f ms vs %.2f ms (added %.2f ms)\n",
              100 * r[1].mbps / f[1].mbps, 100 * r[2].mbps / f[2].mbps, o.pairs, r[0].cpu_pct, r[0].p99, f[0].p99,
              r[0].p99 - f[0].p99);
  std::fflush(stdout);
  }

  if (o.hosts > 0) {
    // Memory per idle registered host.
    const auto before = sample(o.relay_pid);
    // Fleet IDs start at 600000000, apart from the stream loads. Up to 256 connects run at a time,
    // unpaced.
    HostFleet fleet{io, *o.relay, 600000000, 0, 0, 0};
    const auto t0 = Clock::now();
    run(io, [&]() { return fleet.connect_all(o.hosts, 256, 0); });
    const double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Two more seconds of pumping before the second sample.
    pump_for(io, 2000ms);
    const auto after = sample(o.relay_pid);
    // The RSS difference is divided by at least 1, so a fleet where nothing registered still
    // prints without dividing by zero.
    std::printf("\nidle hosts: %d registered (%d failed) in %.1f s; relay RSS %ld -> %ld KiB: %.2f KiB per host\n",
                fleet.registered, fleet.failed, connect_s, before.rss_kb, after.rss_kb,
                static_cast<double>(after.rss_kb - before.rss_kb) / std::max(1, fleet.registered));
    std::fflush(stdout);
    pump_for(io, std::chrono::milliseconds(o.hold_seconds * 1000));

    // Reconnect storm: every host reconnects within storm_seconds while 50 pairs stream at 10 fps.
    Collector col;
    Streams s(io, *o.relay, true, data, col);
    // Storm streams use IDs from 700000000. stream_until leaves 30 s beyond the calm and storm
    // phases.
    run(io, [&]() { return s.open(50, 700000000); });
    const auto stream_until = Clock::now() + std::chrono::seconds(o.seconds + o.storm_seconds + 30);
    s.start_fixed(10, stream_until);
    pump_for(io, 1000ms);
    col.reset();
    col.recording = true;
    pump_for(io, std::chrono::milliseconds(o.seconds * 1000));
    // Calm baseline: p99 and frame count over seconds with no storm; recording stays on after the
    // reset.
    const double calm_p99 = col.pct(0.99);
    const std::size_t calm_frames = col.latency_ms.size();
    col.reset();
    const auto p0 = sample(o.relay_pid);
    const double g0 = self_cpu();
    const auto s0 = Clock::now();
    fleet.registered = 0;
    fleet.failed = 0;
    // Re-registers the same device IDs as the first fleet, paced over storm_seconds with up to
    // 1000 connects in progress. The counters were reset just above.
    run(io, [&]() { return fleet.connect_all(o.hosts, 1000, static_cast<double>(o.hosts) / o.storm_seconds); });
    // Relay and generator CPU are taken over the storm's own duration.
    const double storm_s = std::chrono::duration<double>(Clock::now() - s0).count();
    const auto p1 = sample(o.relay_pid);
    const double g1 = self_cpu();
    col.recording = false;
    std::printf("reconnect storm: %d hosts re-registered (%d failed) in %.1f s; live pairs p99 %.2f ms "
                "(p50 %.2f ms, %zu frames) vs %.2f ms before (%zu frames); relay cpu %.0f %%, generator cpu %.0f %%\n",
                fleet.registered, fleet.failed, storm_s, col.pct(0.99), col.pct(0.5), col.latency_ms.size(), calm_p99,
                calm_frames, 100 * (p1.cpu_seconds - p0.cpu_seconds) / storm_s, 100 * (g1 - g0) / storm_s);
    std::fflush(stdout);
    s.close();
  }

  // Each started server is sent SIGTERM and reaped; the temp folder with the registry file is
  // removed afterwards.
  for (pid_t pid : started) {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
  std::filesystem::remove_all(tmp);
  return 0;
}
