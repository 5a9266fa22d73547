// The LAN discovery responder: answers a probe for a Device ID when a host is registered under
// it here. Runs as callbacks on the relay's event loop; keeps no state between datagrams.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <string>

namespace tolvane::relay {

class DiscoveryResponder {
 public:
  using IsRegistered = std::function<bool(const std::string&)>;

  // Binds UDP `port` on all IPv4 interfaces with broadcast permission and starts listening.
  // Throws boost::system::system_error when the port cannot be bound.
  DiscoveryResponder(boost::asio::io_context& io, int port, IsRegistered is_registered,
                     int relay_port, int web_port);

  void close();

 private:
  void receive();

  boost::asio::ip::udp::socket socket_;
  IsRegistered is_registered_;
  int relay_port_;
  int web_port_;
  boost::asio::ip::udp::endpoint from_;
  std::array<char, 65536> buffer_{};
};

}  // namespace tolvane::relay
