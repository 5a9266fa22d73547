// Everything that instantiates Beast lives in this one file: it is by far the slowest
// translation unit to compile, and nothing else needs the headers.
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "client_config.h"
#include "relay_client.h"
#include "tolvane/common/json_writer.h"

namespace tolvane::client {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A ping is queued this long after the WebSocket handshake, and again each time the ping timer
// fires, until the session starts closing.
constexpr auto kPingInterval = 20s;
// Counted from the moment a ping has been written; any pong before it runs out clears the
// deadline, otherwise the socket is cut.
constexpr auto kPongTimeout = 10s;
// Bounds the TCP connect and the TLS handshake together through the lowest layer's expiry, and
// then, separately, the WebSocket handshake.
constexpr auto kConnectTimeout = 30s;
// Once a close frame is queued, the socket is cut after this long unless the session ended first
// and stop_timers cancelled the timer.
constexpr auto kCloseGrace = 5s;
// 64 MiB; a larger incoming message makes async_read fail, which ends the session with an error
// status.
constexpr std::size_t kMaxIncoming = 64u * 1024 * 1024;

// The result of parse_url; each field is filled before the object is returned.
struct ParsedUrl {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // host[:port] as the Host field carries it
  std::string target;       // path and query, "/" at least
};

std::optional<ParsedUrl> parse_url(const std::string& url, std::string& error) {
  auto lower_prefix = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  ParsedUrl u;
  std::string rest;
  if (lower_prefix("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (lower_prefix("ws://")) {
    rest = url.substr(5);
  } else {
    error = "unsupported URL scheme (expected ws:// or wss://): " + url;
    return std::nullopt;
  }
  // The authority ends at the first '/', '?' or '#', so a query with no path still starts the
  // target.
  auto auth_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, auth_end);
  std::string tail = auth_end == std::string::npos ? std::string() : rest.substr(auth_end);
  if (auto hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
  if (tail.empty() || tail[0] != '/') tail = "/" + tail;
  u.target = tail;
  // rfind means an '@' inside user info cannot leave part of it in the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) {
      error = "invalid host in URL: " + url;
      return std::nullopt;
    }
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) {
    error = "missing host in URL: " + url;
    return std::nullopt;
  }
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)) {
    error = "invalid port in URL: " + url;
    return std::nullopt;
  }
  u.port = port.empty() ? (u.tls ? "443" : "80") : port;
  bool v6 = u.host.find(':') != std::string::npos;
  // Any ':' left in the host means IPv6, which needs its brackets back in the Host field.
  u.host_header = v6 ? "[" + u.host + "]" : u.host;
  if (!port.empty()) u.host_header += ":" + port;
  return u;
}

// Trusts the system default verify paths; verify_peer makes the TLS handshake fail on an
// unverified chain. The host name check is added per connection in Session::run.
std::unique_ptr<ssl::context> make_tls_context(std::string& error) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The part of a session that the owner's threads may call; the rest runs on the connection
// thread only.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Completes on the connection thread through `done`, with the write's error code.
  virtual void write(std::string text, std::function<void(boost::system::error_code)> done) = 0;
  virtual void request_close() = 0;
};

}  // namespace

// Owns the io_context and the flags shared with caller threads; every flag and session_ is read
// and written under state_mutex_. The detached thread holds its own shared_ptr, so the Impl
// outlives its RelayClient until run() returns.
class RelayClient::Impl : public std::enable_shared_from_this<RelayClient::Impl> {
 public:
  Impl(std::string url, MessageHandler on_message, StatusHandler on_status)
      : url_(std::move(url)), on_message_(std::move(on_message)), on_status_(std::move(on_status)) {}

  // Idempotent: only the first call starts a thread.
  void start() {
    std::lock_guard lock(state_mutex_);
    if (started_) return;
    started_ = true;
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // Holds send_mutex_ for the whole write and the wait, so one message at a time is in flight from
  // send(). The caller blocks until the connection thread reports the result; called from that
  // thread it would wait on itself.
  SendResult send(const boost::json::object& message) {
    std::string text = json::spaced(message);
    std::lock_guard send_lock(send_mutex_);
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(state_mutex_);
      // Checked under the same lock that run_session takes to set finished_, so a write posted
      // here is always run by one of the two io_.run() calls and its promise gets a value.
      if (!open_ || finished_ || !session_) return SendResult::kDropped;
      session_->write(std::move(text), [done](boost::system::error_code ec) { done->set_value(ec); });
    }
    try {
      return result.get() ? SendResult::kFailed : SendResult::kSent;
    } catch (const std::future_error&) {
      return SendResult::kFailed;
    }
  }

  // Works before start() too: close_requested_ is read when run_session publishes the session.
  // After the session finished, nothing is posted.
  void close() {
    std::lock_guard lock(state_mutex_);
    close_requested_ = true;
    if (session_ && !finished_) session_->request_close();
  }

  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_mutex_);
    // True when the thread finished or was never started; the predicate also guards against
    // spurious wakeups.
    return finished_cv_.wait_for(lock, limit, [&] { return finished_ || !started_; });
  }

  // Called by the session on the connection thread.
  void set_open(bool open) {
    std::lock_guard lock(state_mutex_);
    open_ = open;
  }
  bool close_requested() {
    std::lock_guard lock(state_mutex_);
    return close_requested_;
  }
  // A throwing handler must not unwind the connection thread, so its exception is discarded.
  void status(std::string text) {
    try {
      on_status_(std::move(text));
    } catch (...) {
    }
  }
  // Text that is not JSON, or JSON that is not an object, is dropped without a status.
  void message(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return;
    try {
      on_message_(std::move(v.get_object()));
    } catch (...) {
    }
  }

  net::io_context& io() { return io_; }

 private:
  void run();
  template <class Stream>
  void run_session(const ParsedUrl& u, std::unique_ptr<ssl::context> tls);

  std::string url_;
  MessageHandler on_message_;
  StatusHandler on_status_;
  net::io_context io_;

  std::mutex send_mutex_;  // keeps whole messages in the order their senders got the lock

  // Guards session_, started_, open_, close_requested_ and finished_; finished_cv_ is signalled
  // once, at the end of run().
  std::mutex state_mutex_;
  std::condition_variable finished_cv_;
  // Set by run_session for the life of one connection and reset after the final drain.
  std::shared_ptr<SessionBase> session_;
  bool started_ = false;
  bool open_ = false;
  bool close_requested_ = false;
  bool finished_ = false;
};

namespace {

// One connection over a plain or TLS stream. Apart from write and request_close, which only post
// onto io_, every member is used on the connection thread alone, so the queue and flags need no
// lock.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(RelayClient::Impl& owner, ParsedUrl url, ssl::context* tls)
      : owner_(owner),
        url_(std::move(url)),
        resolver_(owner.io()),
        ws_(make_stream(owner.io(), tls)),
        ping_timer_(owner.io()),
        pong_deadline_(owner.io()),
        close_timer_(owner.io()) {}

  // Hands the text to the connection thread, where queue_ is touched; `done` fires once the write
  // ends or fails.
  void write(std::string text, std::function<void(boost::system::error_code)> done) override {
    net::post(owner_.io(), [self = this->shared_from_this(), text = std::move(text),
                            done = std::move(done)]() mutable {
      self->queue_.push_back({Item::kText, std::move(text), std::move(done)});
      self->write_next();
    });
  }

  void request_close() override {
    net::post(owner_.io(), [self = this->shared_from_this()] { self->begin_close(); });
  }

  // Resolve, connect, TLS handshake (TLS only), WebSocket handshake, then read until an error.
  // Whatever ended it, the tail clears open_, reports an error unless a close was asked for,
  // cancels timers, closes the socket and reports "disconnected" last.
  net::awaitable<void> run() {
    auto self = this->shared_from_this();
    std::string failure;
    try {
      auto& lowest = beast::get_lowest_layer(ws_);
      // A close asked for while connecting cuts the socket; steps that had not begun yet
      // would not notice, so each one checks first.
      auto stop_if_cut = [this] {
        if (cut_) throw boost::system::system_error(net::error::operation_aborted);
      };
      stop_if_cut();
      auto endpoints = co_await resolver_.async_resolve(url_.host, url_.port, net::use_awaitable);
      stop_if_cut();
      lowest.expires_after(kConnectTimeout);
      co_await lowest.async_connect(endpoints, net::use_awaitable);
      stop_if_cut();
      if constexpr (kTls) {
        auto& tls_stream = ws_.next_layer();
        // Sets the SNI name; a failure is turned into an OpenSSL-category error and ends the
        // session.
        if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url_.host.c_str()))
          throw boost::system::system_error(
              boost::system::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
        // With verify_peer set, this adds the check that the certificate names url_.host.
        tls_stream.set_verify_callback(ssl::host_name_verification(url_.host));
        co_await tls_stream.async_handshake(ssl::stream_base::client, net::use_awaitable);
        stop_if_cut();
      }
      lowest.expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = kConnectTimeout;
      // Beast's idle timeout and automatic pings are off because schedule_ping and
      // arm_pong_deadline do the keep-alive.
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws_.set_option(timeouts);
      ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, std::string("Tolvane/") + std::string(kAppVersion));
      }));
      ws_.read_message_max(kMaxIncoming);
      // Any pong clears the pending deadline; the cancelled wait completes with an error and its
      // handler returns without cutting.
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) {
          awaiting_pong_ = false;
          pong_deadline_.cancel();
        }
      });
      co_await ws_.async_handshake(url_.host_header, url_.target, net::use_awaitable);
      stop_if_cut();
      // From here write_next sends queued items instead of failing them with not_connected.
      handshake_done_ = true;
      owner_.set_open(true);
      owner_.status(std::string(kStatusConnected));
      if (closing_) begin_close();
      schedule_ping();
      beast::flat_buffer buffer;
      // Leaves only by exception. Each whole message goes to the owner, and the buffer is emptied
      // so the next read starts fresh.
      for (;;) {
        co_await ws_.async_read(buffer, net::use_awaitable);
        owner_.message(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
    } catch (const boost::system::system_error& e) {
      // A close handshake that completed normally is not an error.
      if (e.code() != websocket::error::closed) failure = e.code().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    owner_.set_open(false);
    // A missed pong cut the socket, so the read's own error would hide the real cause.
    if (!keepalive_failure_.empty()) failure = keepalive_failure_;
    // A close the client asked for is not a failure, even when it had to cut the socket.
    if (!failure.empty() && !owner_.close_requested())
      owner_.status(std::string(kStatusErrorPrefix) + failure);
    stop_timers();
    beast::error_code ignored;
    // Errors are ignored here because the socket may already have been closed by cut().
    beast::get_lowest_layer(ws_).socket().close(ignored);
    owner_.status(std::string(kStatusDisconnected));
  }

 private:
  // Text carries its payload; ping and close items carry none, and their `done` is empty.
  struct Item {
    enum Kind { kText, kPing, kClose } kind;
    std::string text;
    std::function<void(boost::system::error_code)> done;
  };

  static websocket::stream<Stream> make_stream(net::io_context& io, ssl::context* tls) {
    if constexpr (kTls) return websocket::stream<Stream>(io, *tls);
    else return websocket::stream<Stream>(io);
  }

  // Beast allows one write at a time, so the front item stays queued until its completion pops it,
  // calls its `done` and starts the next one. Before the handshake, or after a cut, items fail
  // with not_connected one after another without touching the stream.
  void write_next() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    Item& item = queue_.front();
    auto finish = [self](boost::system::error_code ec) {
      Item done = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->writing_ = false;
      if (done.done) done.done(ec);
      self->write_next();
    };
    if (!handshake_done_ || cut_) {
      finish(net::error::not_connected);
      return;
    }
    switch (item.kind) {
      case Item::kText:
        // Marks the outgoing frames as text rather than binary.
        ws_.text(true);
        ws_.async_write(net::buffer(item.text),
                        [finish](boost::system::error_code ec, std::size_t) { finish(ec); });
        break;
      case Item::kPing:
        ws_.async_ping({}, [self, finish](boost::system::error_code ec) {
          // The pong deadline starts only once the ping has actually gone out, not when it was
          // queued behind other writes.
          if (!ec) self->arm_pong_deadline();
          finish(ec);
        });
        break;
      case Item::kClose:
        ws_.async_close(websocket::close_code::normal,
                        [finish](boost::system::error_code ec) { finish(ec); });
        break;
    }
  }

  // Re-arms itself on each firing; it stops when the timer is cancelled or closing_ is set.
  void schedule_ping() {
    ping_timer_.expires_after(kPingInterval);
    ping_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closing_) return;
      self->queue_.push_back({Item::kPing, {}, {}});
      self->write_next();
      self->schedule_ping();
    });
  }

  void arm_pong_deadline() {
    // A ping sent while a pong is still due cannot push the deadline back: it keeps counting from
    // the earlier ping.
    if (awaiting_pong_) return;  // the earlier deadline still stands
    awaiting_pong_ = true;
    pong_deadline_.expires_after(kPongTimeout);
    pong_deadline_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->awaiting_pong_) return;
      // Recorded for run(), which reports this text instead of the read error that the cut causes.
      self->keepalive_failure_ = "keep-alive ping got no pong within 10 seconds";
      self->cut();
    });
  }

  // Idempotent through cut_ and close_sent_. Before the handshake the socket is simply cut; after
  // it, a close frame is queued behind pending writes and the grace timer cuts if the close does
  // not finish.
  void begin_close() {
    if (cut_) return;
    closing_ = true;
    if (!handshake_done_) {
      cut();  // still connecting: nothing to say goodbye to
      return;
    }
    if (close_sent_) return;
    close_sent_ = true;
    queue_.push_back({Item::kClose, {}, {}});
    write_next();
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->cut();
    });
  }

  // Ends the connection at once: pending operations complete with an error.
  void cut() {
    cut_ = true;
    beast::error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Each cancelled wait completes with an error and returns, releasing the self reference it held
  // so the session can be freed.
  void stop_timers() {
    ping_timer_.cancel();
    pong_deadline_.cancel();
    close_timer_.cancel();
  }

  // The Impl outlives the session: run_session resets session_ only after io_ has run out of
  // handlers.
  RelayClient::Impl& owner_;
  ParsedUrl url_;
  tcp::resolver resolver_;
  websocket::stream<Stream> ws_;
  net::steady_timer ping_timer_;
  net::steady_timer pong_deadline_;
  net::steady_timer close_timer_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool handshake_done_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool cut_ = false;
  bool awaiting_pong_ = false;
  std::string keepalive_failure_;
};

}  // namespace

// Publishes the session under the lock and forwards a close asked for before this point. The first
// run() returns when the coroutine and all its handlers are done; finished_ then stops new posts,
// and a second run drains posts that arrived in between, so every send() gets its answer.
template <class Stream>
void RelayClient::Impl::run_session(const ParsedUrl& u, std::unique_ptr<ssl::context> tls) {
  auto session = std::make_shared<Session<Stream>>(*this, u, tls.get());
  {
    std::lock_guard lock(state_mutex_);
    session_ = session;
    if (close_requested_) session->request_close();
  }
  net::co_spawn(io_, session->run(), net::detached);
  io_.run();
  // From here on nobody may post work: what is still queued runs now and fails fast.
  {
    std::lock_guard lock(state_mutex_);
    open_ = false;
    finished_ = true;
  }
  io_.restart();
  io_.run();
  {
    std::lock_guard lock(state_mutex_);
    session_.reset();
  }
}

// A bad URL or an unloadable trust store yields "error: ..." then "disconnected", the same order a
// connection reports. finished_ is set and waiters woken on every path.
void RelayClient::Impl::run() {
  try {
    std::string error;
    auto u = parse_url(url_, error);
    std::unique_ptr<ssl::context> tls;
    if (u && u->tls) tls = make_tls_context(error);
    if (!u || (u->tls && !tls)) {
      status(std::string(kStatusErrorPrefix) + error);
      status(std::string(kStatusDisconnected));
    } else if (u->tls) {
      run_session<beast::ssl_stream<beast::tcp_stream>>(*u, std::move(tls));
    } else {
      run_session<beast::tcp_stream>(*u, nullptr);
    }
  } catch (const std::exception& e) {
    status(std::string(kStatusErrorPrefix) + e.what());
    status(std::string(kStatusDisconnected));
  }
  std::lock_guard lock(state_mutex_);
  open_ = false;
  finished_ = true;
  finished_cv_.notify_all();
}

// url_ keeps a copy for url(); the moved one goes to the Impl.
RelayClient::RelayClient(std::string url, MessageHandler on_message, StatusHandler on_status)
    : url_(url), impl_(std::make_shared<Impl>(std::move(url), std::move(on_message), std::move(on_status))) {}

// Only asks for the close; the detached thread keeps the Impl alive until it finishes.
RelayClient::~RelayClient() { impl_->close(); }

bool RelayClient::wait_closed(std::chrono::milliseconds limit) { return impl_->wait_finished(limit); }

void RelayClient::connect() { impl_->start(); }
SendResult RelayClient::send(const boost::json::object& message) { return impl_->send(message); }
void RelayClient::close() { impl_->close(); }

// Builds a TLS context and discards it, only to learn whether the trust store loads.
std::optional<std::string> check_tls_setup() {
  std::string error;
  if (!make_tls_context(error)) return "TLS trust store: " + error;
  return std::nullopt;
}

}  // namespace tolvane::client
