/*
 * Wraps a Beast WebSocket stream that runs on a private io_context, and that context runs only
 * while a caller is waiting. The constructor connects and handshakes synchronously; start_read
 * then keeps one asynchronous read pending that queues each incoming message in inbox and, on
 * error, records the close code and reason. Every blocking call (recv, write, wait_closed, close)
 * drives the loop through run_until until its condition holds or the deadline passes, so incoming
 * data is processed only while one of these calls runs.
 */
#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <deque>
#include <stdexcept>

namespace tolvane::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  bool closed = false;
  int close_code = 0;
  std::string close_reason;

  // The handler re-arms the read after each message, so exactly one read is outstanding; the first
  // error ends the chain, and reason() gives the peer's close frame, or code 0 when none arrived.
  void start_read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        closed = true;
        close_code = ws.reason().code;
        close_reason = std::string(ws.reason().reason.c_str());
        return;
      }
      inbox.emplace_back(beast::buffers_to_string(buffer.data()));
      // The buffer is emptied after each message so the next read starts fresh.
      buffer.consume(buffer.size());
      start_read();
    });
  }

  // Runs the loop until `done()` or the deadline.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // run_one_for leaves the context stopped once it runs out of work, for example after the
      // read chain ends; restart lets later calls run handlers again.
      if (io.stopped()) io.restart();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io.run_one_for(deadline - now);
    }
    return true;
  }

  void write(std::string_view data, bool binary) {
    if (closed) throw std::runtime_error("connection closed");
    ws.binary(binary);
    bool done = false;
    beast::error_code result;
    // The caller's data must stay valid until the handler runs; blocking in run_until below
    // ensures that on success.
    ws.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    run_until([&] { return done; }, std::chrono::seconds(60));
    if (!done || result) throw std::runtime_error("send failed: " + (done ? result.message() : "time-out"));
  }
};

WsClient::WsClient(const std::string& host, int port, const std::string& path) : impl_(std::make_unique<Impl>()) {
  try {
    tcp::resolver resolver(impl_->io);
    asio::connect(impl_->ws.next_layer(), resolver.resolve(host, std::to_string(port)));
    impl_->ws.next_layer().set_option(tcp::no_delay(true));
    // Incoming messages of up to 256 MiB are accepted, and with auto_fragment off each outgoing
    // message goes as a single frame.
    impl_->ws.read_message_max(256ull * 1024 * 1024);
    impl_->ws.auto_fragment(false);
    impl_->ws.handshake(host + ":" + std::to_string(port), path);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("WebSocket connect failed: ") + e.what());
  }
  // The read is started only after the handshake has succeeded.
  impl_->start_read();
}

WsClient::~WsClient() {
  // A moved-from client has a null impl_ and owns nothing.
  if (!impl_) return;
  beast::error_code ec;
  // The TCP socket is closed without sending a close frame; poll then runs the pending read
  // handler, which fails with an error while impl_ still exists.
  impl_->ws.next_layer().close(ec);
  impl_->io.restart();
  impl_->io.poll();
}

WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;

void WsClient::send(std::string_view text) { impl_->write(text, false); }
void WsClient::send_binary(std::string_view bytes) { impl_->write(bytes, true); }
void WsClient::send_json(const boost::json::value& v) { send(boost::json::serialize(v)); }

std::optional<std::string> WsClient::recv(std::chrono::milliseconds timeout) {
  impl_->run_until([&] { return !impl_->inbox.empty() || impl_->closed; }, timeout);
  // After the connection closes, queued messages are still returned before none.
  if (impl_->inbox.empty()) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

boost::json::object WsClient::recv_json(std::chrono::milliseconds timeout) {
  auto text = recv(timeout);
  if (!text) throw std::runtime_error(impl_->closed ? "connection closed while waiting for a message"
                                                    : "no message within the time-out");
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) throw std::runtime_error("message is not a JSON object: " + text->substr(0, 200));
  return std::move(v.as_object());
}

boost::json::object WsClient::recv_type(std::string_view type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms is passed so a passed deadline still makes one attempt, and recv_json then
    // throws; messages of other types are discarded.
    auto m = recv_json(std::max(left, std::chrono::milliseconds(1)));
    if (type_of(m) == type) return m;
  }
}

std::optional<int> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  if (!impl_->run_until([&] { return impl_->closed; }, timeout)) return std::nullopt;
  // Messages that were never read are discarded once the close is seen.
  impl_->inbox.clear();
  return impl_->close_code;
}

std::string WsClient::close_reason() const { return impl_->close_reason; }
bool WsClient::is_closed() const { return impl_->closed; }

void WsClient::close(int code) {
  if (impl_->closed) return;
  bool done = false;
  impl_->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [&](beast::error_code) { done = true; });
  // Waits both for the close handshake to finish and for the read chain to observe the closure.
  impl_->run_until([&] { return done && impl_->closed; }, std::chrono::seconds(15));
}

std::string type_of(const boost::json::object& message) {
  const auto* t = message.if_contains("type");
  // Returns an empty string when "type" is missing or is not a string.
  return t && t->is_string() ? std::string(t->get_string()) : std::string();
}

}  // namespace tolvane::test
