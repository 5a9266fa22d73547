#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "broker.h"
#include "discovery_responder.h"
#include "identity_registry.h"
#include "tolvane/common/protocol.h"

namespace tolvane::relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kIdleReadSlice = 256;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One accepted WebSocket connection. Owns the send queue (one write in flight; every other
// sender waits for its turn and then writes its own message) and the keep-alive pings.
// Event-loop thread only.
class Connection final : public PeerLink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const RelayConfig& config)
      : ws_(std::move(socket)), ping_timer_(ws_.get_executor()) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(kCloseTimeoutSeconds);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(static_cast<std::uint64_t>(config.max_message));
    // Whole messages in one frame; the small write buffer only serves control frames.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(256);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) awaiting_pong_ = false;
    });
  }

  asio::awaitable<void> send(std::string_view text) override {
    if (broken_) co_return;
    if (writing_) {
      Waiter me{asio::steady_timer(ws_.get_executor(), asio::steady_timer::time_point::max())};
      (tail_ ? tail_->next : head_) = &me;
      tail_ = &me;
      boost::system::error_code ec;
      co_await me.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The previous writer handed the turn over; writing_ is still set.
    }
    writing_ = true;
    if (!broken_) {
      boost::system::error_code ec;
      co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) broken_ = true;
    }
    if (Waiter* next = head_) {
      head_ = next->next;
      if (!head_) tail_ = nullptr;
      next->timer.cancel();
    } else {
      writing_ = false;
    }
  }

  asio::awaitable<void> close(int code, std::string_view reason) override {
    if (closing_ || broken_) co_return;
    closing_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
    boost::system::error_code ec;
    co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Drops the connection without a close handshake (shutdown of a peer that never finished
  // its handshake, or one that stopped answering pings).
  void abort() {
    broken_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  asio::awaitable<void> run(Broker& broker) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    co_await ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    open_ = true;
    auto peer = broker.accept(self);
    co_await broker.greet(peer);
    schedule_ping(std::chrono::seconds(kPingIntervalSeconds));

    beast::flat_buffer buffer;
    for (;;) {
      // An idle connection waits with only a small slice of buffer prepared; the rest of a
      // message is read without that limit. Beast enforces the message size limit throughout.
      co_await ws_.async_read_some(buffer, kIdleReadSlice, asio::redirect_error(asio::use_awaitable, ec));
      while (!ec && !ws_.is_message_done())
        co_await ws_.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto data = buffer.cdata();
      co_await broker.handle(peer, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
      // A frame stream keeps its buffer; small messages do not pin one on the many idle hosts,
      // and a one-off huge message does not pin its size.
      if (buffer.capacity() < 32 * 1024 || buffer.capacity() > 4 * 1024 * 1024) buffer = beast::flat_buffer();
    }
    broken_ = true;
    open_ = false;
    ping_timer_.cancel();
    co_await broker.closed(peer);
  }

  // Shutdown: close the handshake cleanly where there is one, drop the rest.
  asio::awaitable<void> shut_down() {
    if (open_) {
      co_await close(websocket::close_code::going_away, "");
    } else {
      abort();
    }
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    Waiter* next = nullptr;
  };

  void schedule_ping(std::chrono::seconds after) {
    ping_timer_.expires_after(after);
    ping_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->ping_due();
    });
  }

  void ping_due() {
    if (broken_ || closing_) return;
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      awaiting_pong_ = true;
      ws_.async_ping({}, [self = shared_from_this()](boost::system::error_code) { self->ping_in_flight_ = false; });
    }
    ping_timer_.expires_after(std::chrono::seconds(kPongTimeoutSeconds));
    ping_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->broken_) return;
      if (self->awaiting_pong_) {
        self->abort();
        return;
      }
      self->schedule_ping(std::chrono::seconds(kPingIntervalSeconds - kPongTimeoutSeconds));
    });
  }

  // No per-message compression is ever negotiated, so its state is left out.
  websocket::stream<tcp::socket, false> ws_;
  asio::steady_timer ping_timer_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  bool writing_ = false;
  bool broken_ = false;
  bool closing_ = false;
  bool open_ = false;
  bool ping_in_flight_ = false;
  bool awaiting_pong_ = false;
};

class Relay {
 public:
  explicit Relay(const RelayConfig& config)
      : config_(config),
        registry_(config.registry_path, config.require_host_token),
        broker_(config, registry_),
        acceptor_(io_),
        watchdog_timer_(io_),
        signals_(io_, SIGINT, SIGTERM) {}

  int run() {
    registry_.load();
    print_line("Tolvane relay v" + std::string(kVersion) + " listening on ws://0.0.0.0:" + std::to_string(config_.port));
    print_line("Host identity registry: " + registry_.path() + " (" + std::to_string(registry_.size()) + " claimed IDs)");
    print_line(std::string("LAN discovery: ") + (config_.enable_lan_discovery ? "enabled" : "disabled"));
    registry_.start(io_.get_executor());

    asio::co_spawn(io_, watchdog(), asio::detached);

    if (config_.enable_lan_discovery) {
      try {
        discovery_.emplace(
            io_, config_.discovery_port, [this](const std::string& id) { return broker_.is_registered(id); },
            config_.port, config_.web_port);
      } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "relay: cannot open LAN discovery on UDP port %d: %s\n", config_.discovery_port,
                     e.code().message().c_str());
        registry_.stop();
        return 1;
      }
    }

    try {
      acceptor_.open(tcp::v4());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(config_.port)));
      acceptor_.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
      std::fprintf(stderr, "relay: cannot listen on TCP port %d: %s\n", config_.port, e.code().message().c_str());
      registry_.stop();
      return 1;
    }

    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) shut_down();
    });
    asio::co_spawn(io_, accept_loop(), asio::detached);
    io_.run();
    registry_.stop();
    if (forced_) {
      // Handlers of peers that never answered the close are still queued and refer to the
      // broker; leave without unwinding them.
      std::fflush(stdout);
      std::_Exit(0);
    }
    return 0;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (stopping_ || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: give the system a moment instead of spinning.
        asio::steady_timer pause(io_, 100ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      boost::system::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      auto conn = std::make_shared<Connection>(std::move(socket), config_);
      connections_.insert(conn.get());
      // The completion handler instead of a wrapping coroutine: one frame less per connection.
      asio::co_spawn(io_, conn->run(broker_), [this, conn](std::exception_ptr) {
        connections_.erase(conn.get());
        if (stopping_ && connections_.empty()) finish();
      });
    }
  }

  asio::awaitable<void> watchdog() {
    for (;;) {
      watchdog_timer_.expires_after(std::chrono::seconds(static_cast<int>(kWatchdogPeriodSeconds)));
      auto [ec] = co_await watchdog_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || stopping_) co_return;
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      co_await broker_.watchdog_pass(now);
    }
  }

  void shut_down() {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (discovery_) discovery_->close();
    watchdog_timer_.cancel();
    if (connections_.empty()) {
      finish();
      return;
    }
    for (Connection* c : std::vector<Connection*>(connections_.begin(), connections_.end())) {
      auto keep = c->shared_from_this();
      asio::co_spawn(io_, [keep]() -> asio::awaitable<void> { co_await keep->shut_down(); }, asio::detached);
    }
    // Peers that do not answer the close get no more than the close time-out.
    deadline_.emplace(io_, std::chrono::seconds(kCloseTimeoutSeconds + 1));
    deadline_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      forced_ = true;
      io_.stop();
    });
  }

  void finish() {
    if (deadline_) deadline_->cancel();
    signals_.cancel();
  }

  RelayConfig config_;
  asio::io_context io_{1};
  IdentityRegistry registry_;
  Broker broker_;
  tcp::acceptor acceptor_;
  asio::steady_timer watchdog_timer_;
  asio::signal_set signals_;
  std::optional<DiscoveryResponder> discovery_;
  std::optional<asio::steady_timer> deadline_;
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  bool forced_ = false;
};

}  // namespace

int run_relay(const RelayConfig& config) {
  Relay relay(config);
  return relay.run();
}

}  // namespace tolvane::relay
