/*
 * Drives a blocking WebSocket client over Boost.Beast on a private io_context. The constructor
 * connects to loopback, upgrades on path "/" and consumes the relay's first message; after that,
 * register_host writes one JSON text frame and reads exactly one reply. Every read parses a whole
 * message as JSON and requires an object, so a malformed or non-object reply throws.
 */
#include "host_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>

namespace tolvane::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct HostConnection::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};

  boost::json::object read() {
    beast::flat_buffer buf;
    ws.read(buf);
    return boost::json::parse(beast::buffers_to_string(buf.data())).as_object();
  }
};

HostConnection::HostConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  impl_->read();  // hello
}

HostConnection::~HostConnection() {
  boost::system::error_code ec;
  // The error_code overload keeps a failed close handshake from throwing out of the destructor.
  impl_->ws.close(beast::websocket::close_code::normal, ec);
}

std::string HostConnection::register_host(const std::string& device_id, const std::string& host_token) {
  boost::json::object msg{{"type", "register_host"}, {"device_id", device_id}, {"host_token", host_token}};
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(boost::json::serialize(msg)));
  return std::string(impl_->read().at("type").as_string());
}

}  // namespace tolvane::web::test
