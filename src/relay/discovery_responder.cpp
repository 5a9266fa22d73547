/*
 * Opens a broadcast-enabled UDP socket on every IPv4 interface and always keeps one receive
 * pending. Each datagram goes to discovery::answer_for together with the registration predicate
 * and the two ports. Any answer it returns is sent back to the sender. After close(), the pending
 * receive is not re-armed, so the cycle ends.
 */
#include "discovery_responder.h"

#include "tolvane/common/discovery.h"

namespace tolvane::relay {
namespace asio = boost::asio;
using asio::ip::udp;

DiscoveryResponder::DiscoveryResponder(asio::io_context& io, int port, IsRegistered is_registered,
                                       int relay_port, int web_port)
    : socket_(io), is_registered_(std::move(is_registered)), relay_port_(relay_port), web_port_(web_port) {
  socket_.open(udp::v4());
  socket_.set_option(asio::socket_base::broadcast(true));
  socket_.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)));
  receive();
}

void DiscoveryResponder::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void DiscoveryResponder::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code ec, std::size_t n) {
    // After close() the pending receive completes, and returning here instead of calling receive()
    // again ends the loop.
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      auto answer = discovery::answer_for(std::string_view(buffer_.data(), n), is_registered_, relay_port_, web_port_);
      if (answer) {
        boost::system::error_code send_ec;
        // send_to is synchronous, so from_ still names this datagram's sender; errors land in
        // send_ec and are ignored, so a failed reply never stops listening.
        socket_.send_to(asio::buffer(*answer), from_, 0, send_ec);
      }
    }
    // Re-armed after every other outcome, including other receive errors and probes that drew no
    // answer.
    receive();
  });
}

}  // namespace tolvane::relay
