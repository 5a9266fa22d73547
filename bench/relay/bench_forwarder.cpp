// The ceiling for the relay benchmark: a bare WebSocket forwarder on the same stack (one
// io_context, a coroutine per connection, one write in flight per receiver, each forward awaited)
// but without JSON, tables or gates. A connection names its pair and role in its first message,
// "pair <n> host" or "pair <n> viewer"; both get "ready" once the pair is complete, and from then
// on every message of one end goes unchanged to the other.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// One accepted WebSocket plus the FIFO of coroutines waiting to write to it. Its members are
// touched only from the single io_context thread, so no locks are used.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket s) : ws(std::move(s)) {
    // Messages may be up to 64 MiB. With auto_fragment off, each write goes out as one frame.
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
  }

  // A caller that finds a write running parks on a timer that never expires and joins the queue.
  // The finishing writer cancels the head's timer and leaves writing true, handing the stream
  // straight over in arrival order. Once broken is set, writes are skipped but the hand-over still
  // happens, so queued callers still resume. text must stay valid until the call completes.
  asio::awaitable<void> send(std::string_view text, bool binary) {
    if (broken) co_return;
    if (writing) {
      // The waiter lives in this coroutine's frame, which stays suspended until cancel wakes it,
      // so the raw list pointers stay valid.
      Waiter me{asio::steady_timer(ws.get_executor(), asio::steady_timer::time_point::max())};
      (tail ? tail->next : head) = &me;
      tail = &me;
      boost::system::error_code ec;
      co_await me.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    writing = true;
    if (!broken) {
      boost::system::error_code ec;
      ws.binary(binary);
      co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) broken = true;
    }
    if (Waiter* next = head) {
      head = next->next;
      if (!head) tail = nullptr;
      next->timer.cancel();
    } else {
      // With no one waiting, the stream is free for the next caller.
      writing = false;
    }
  }

  struct Waiter {
    asio::steady_timer timer;
    Waiter* next = nullptr;
  };
  websocket::stream<tcp::socket> ws;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  bool writing = false;
  bool broken = false;
  // A weak_ptr, so partners do not keep each other alive; a failed lock means the other end is
  // gone.
  std::weak_ptr<Conn> partner;
};

struct Pair {
  std::shared_ptr<Conn> host, viewer;
};
// Keyed by the number from each first message. A later connection with the same number and role
// replaces the earlier one in its slot.
std::map<long, Pair> pairs;

asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
  boost::system::error_code ec;
  co_await c->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::istringstream first(beast::buffers_to_string(buf.data()));
  buf.consume(buf.size());
  std::string word, role;
  long n = -1;
  // Any role other than "host" counts as viewer.
  first >> word >> n >> role;
  Pair& p = pairs[n];
  (role == "host" ? p.host : p.viewer) = c;
  // The connection that completes the pair links both partners and sends "ready" to the host, then
  // to the viewer. The earlier connection is already waiting in its read loop.
  if (p.host && p.viewer) {
    p.host->partner = p.viewer;
    p.viewer->partner = p.host;
    auto h = p.host, v = p.viewer;
    co_await h->send("ready", false);
    co_await v->send("ready", false);
  }
  for (;;) {
    co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (auto other = c->partner.lock()) {
      auto d = buf.cdata();
      // Reading resumes only after the forward completes, so a slow receiver holds back its
      // sender. The buffer is consumed only after the send finishes, because send writes from it.
      // Binary frames stay binary.
      co_await other->send(std::string_view(static_cast<const char*>(d.data()), d.size()), !c->ws.got_text());
    }
    buf.consume(buf.size());
  }
  // Marking the connection broken makes the partner's forwards to it skip writing. The pair is
  // erased only if c still holds one of its slots, so a replacement connection is left in place.
  c->broken = true;
  auto it = pairs.find(n);
  if (it != pairs.end() && (it->second.host == c || it->second.viewer == c)) pairs.erase(it);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Accept errors are skipped and the loop keeps accepting.
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<Conn>(std::move(s))), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_forwarder PORT\n");
    return 2;
  }
  // Concurrency hint 1 and a single run() thread let pairs and Conn state be shared without locks.
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::atoi(argv[1]))));
  std::printf("forwarder listening on %s\n", argv[1]);
  std::fflush(stdout);
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  io.run();
}
