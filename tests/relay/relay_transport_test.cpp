// Start-up, settings, size and rate limits, discovery and shutdown of the real relay process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "relay_fixture.h"
#include "tolvane/common/discovery.h"

namespace tolvane::test {
namespace {
namespace bj = boost::json;

TEST(RelayStartup, ThreeLinesWithDefaults) {
  struct Case {
    Env env;
    const char* registry;  // relative to HOME, or empty for the fixture's own file
    const char* discovery;
  };
  const Case cases[] = {
      {{{"TOLVANE_REGISTRY_PATH", std::nullopt}}, ".tolvane-relay-host-registry.json", "disabled"},
      {{{"TOLVANE_REGISTRY_PATH", ""}}, ".tolvane-relay-host-registry.json", "disabled"},
      {{{"TOLVANE_ENABLE_LAN_DISCOVERY", "true"}}, "", "disabled"},
      {{{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"}, {"TOLVANE_DISCOVERY_PORT", std::to_string(free_udp_port())}}, "", "enabled"},
  };
  for (const auto& c : cases) {
    RelayProcess relay(c.env);
    const std::string registry =
        *c.registry ? (relay.home() / c.registry).string() : relay.registry_path();
    ASSERT_EQ(relay.startup_lines().size(), 3u);
    EXPECT_EQ(relay.startup_lines()[0], "Tolvane relay v0.8.0 listening on ws://0.0.0.0:" + std::to_string(relay.port()));
    EXPECT_EQ(relay.startup_lines()[1], "Host identity registry: " + registry + " (0 claimed IDs)");
    EXPECT_EQ(relay.startup_lines()[2], std::string("LAN discovery: ") + c.discovery);
    relay.connect();
  }
}

TEST(RelayStartup, MalformedSettingsStopBeforeAnythingIsPrinted) {
  const std::pair<const char*, const char*> cases[] = {
      {"PORT", "abc"},          {"PORT", ""},  {"TOLVANE_MAX_MESSAGE", "2MB"}, {"TOLVANE_IDLE_LOW", "1.5"},
      {"TOLVANE_RATE_MESSAGES", "many"}, {"TOLVANE_LOAD_CRITICAL", "0x10"}, {"TOLVANE_WEB_PORT", "80 80"},
      {"PORT", "70000"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    RelayProcess relay(Env{{name, value}}, false);
    auto status = relay.process().wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(relay.process().read_line(std::chrono::milliseconds(100)));
    const std::string err = relay.process().read_stderr();
    EXPECT_NE(err.find(name), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Holds a port so that the relay cannot bind it.
struct PortHolder {
  int fd;
  PortHolder(int type, int port) : fd(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    if (type == SOCK_STREAM) ::listen(fd, 1);
  }
  ~PortHolder() { ::close(fd); }
};

TEST(RelayStartup, PortsInUseStopTheRelay) {
  {
    const int port = free_tcp_port();
    PortHolder hold(SOCK_STREAM, port);
    RelayProcess relay(Env{{"PORT", std::to_string(port)}});
    auto status = relay.process().wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
  }
  {
    const int udp = free_udp_port();
    PortHolder hold(SOCK_DGRAM, udp);
    RelayProcess relay(Env{{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"}, {"TOLVANE_DISCOVERY_PORT", std::to_string(udp)}});
    auto status = relay.process().wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_THROW(WsClient("127.0.0.1", relay.port()), std::runtime_error);
  }
}

// Sends one text message of `size` bytes over a raw connection (the relay may close while it is
// still being written) and returns the close code the relay sent, or none when the connection
// ended without a close frame or stayed open after the message (then `stayed_open` is set).
std::optional<int> close_code_for_message(int port, std::size_t size, bool& stayed_open) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
  // Frame header with a zero mask key, so the payload goes as it is.
  const std::string head = R"({"type":"x","pad":")";
  std::string frame{'\x81'};
  const int length_bytes = size < 65536 ? 2 : 8;
  frame.push_back(size < 65536 ? '\xFE' : '\xFF');
  for (int i = length_bytes - 1; i >= 0; --i)
    frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF));
  frame.append(4, '\0');
  frame += head + std::string(size - head.size() - 2, 'a') + "\"}";
  // A request_session right after it shows whether the connection is still served.
  const std::string probe = R"({"type":"request_session","device_id":"x"})";
  frame.push_back('\x81');
  frame.push_back(static_cast<char>(0x80 | probe.size()));
  frame.append(4, '\0');
  frame += probe;
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  std::string in;
  char buf[65536];
  std::optional<int> code;
  stayed_open = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    auto body = in.find("\r\n\r\n");
    if (body == std::string::npos) continue;
    // Walk the relay's (unmasked, short) frames.
    std::size_t i = body + 4;
    bool saw_unavailable = false;
    while (i + 2 <= in.size()) {
      const auto op = static_cast<unsigned char>(in[i]) & 0x0F;
      std::size_t len = static_cast<unsigned char>(in[i + 1]) & 0x7F, hdr = 2;
      if (len == 126) {
        if (i + 4 > in.size()) break;
        len = (static_cast<unsigned char>(in[i + 2]) << 8) | static_cast<unsigned char>(in[i + 3]);
        hdr = 4;
      }
      if (i + hdr + len > in.size()) break;
      const std::string payload = in.substr(i + hdr, len);
      if (op == 0x8 && len >= 2) code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      if (op == 0x1 && payload.find("session_unavailable") != std::string::npos) saw_unavailable = true;
      i += hdr + len;
    }
    if (code || saw_unavailable) {
      stayed_open = saw_unavailable;
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return code;
}

TEST(RelayTransport, SizeLimitClosesWith1009) {
  struct Case {
    std::optional<std::string> limit;
    std::size_t accepted;
  };
  for (const Case& c : {Case{std::nullopt, 2097152}, Case{"1000", 1000}}) {
    SCOPED_TRACE(c.accepted);
    RelayProcess relay(Env{{"TOLVANE_MAX_MESSAGE", c.limit}});
    relay.connect();  // listener is up
    bool stayed_open = false;
    EXPECT_EQ(close_code_for_message(relay.port(), c.accepted, stayed_open), std::nullopt);
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(close_code_for_message(relay.port(), c.accepted + 1, stayed_open), 1009);
    EXPECT_FALSE(stayed_open);
  }
}

TEST(RelayTransport, SizeLimitCleanupEndsTheHostsSessions) {
  RelayProcess relay(Env{{"TOLVANE_MAX_MESSAGE", "4096"}});
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, false, false));
  s.host.ws.send(std::string(5000, ' ') + "{}");
  EXPECT_EQ(s.host.ws.wait_closed(), 1009);
  EXPECT_EQ(s.viewer.recv("session_end").at("reason"), "Host disconnected.");
}

TEST(RelayTransport, RateLimitRefusesTheExcess) {
  RelayProcess relay(Env{{"TOLVANE_RATE_MESSAGES", "5"}});
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, false, false));
  // The viewer has used one message (request_session); four more are admitted.
  for (int i = 0; i < 4; ++i) s.viewer.send({{"type", "chat"}, {"session_id", s.session_id}, {"text", std::to_string(i)}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.host.recv("chat").at("text"), std::to_string(i));
  // Every further message, well-formed or not, is refused with an error and not forwarded.
  for (const std::string& text : std::vector<std::string>{std::string(R"({"type":"chat","session_id":")") + s.session_id + R"(","text":"no"})",
                           std::string("not json")}) {
    s.viewer.ws.send(text);
    auto m = s.viewer.recv("error");
    EXPECT_EQ(m.at("message"), "Rate limit exceeded.");
  }
  // The other connection's budget is its own.
  s.host.send({{"type", "chat"}, {"session_id", s.session_id}, {"text", "host"}});
  EXPECT_EQ(s.viewer.recv("chat").at("text"), "host");
}

class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSocket() { ::close(fd_); }
  void send_to_local(int port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> recv(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

TEST(RelayDiscovery, AnswersOnlyProbesForRegisteredIds) {
  const int udp = free_udp_port();
  RelayProcess relay(Env{{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"},
                      {"TOLVANE_DISCOVERY_PORT", std::to_string(udp)},
                      {"TOLVANE_WEB_PORT", "8082"}});
  Peer host = relay.host("123456789");
  UdpSocket sock;
  // Probes that get no answer go first; the responder handles datagrams in order, so the first
  // answer to arrive must be the one for the registered ID.
  for (const std::string& probe : std::vector<std::string>{discovery::make_probe("987654321"), std::string("not json"), std::string("[1]"),
                            std::string(R"({"type": "other", "device_id": "123456789"})"),
                            std::string(R"({"type": "tolvane_here", "device_id": "123456789"})")}) {
    sock.send_to_local(udp, probe);
  }
  sock.send_to_local(udp, discovery::make_probe("  123456789 "));
  auto answer = sock.recv(10000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, discovery::make_answer("123456789", relay.port(), 8082));
  EXPECT_EQ(*answer, R"({"type": "tolvane_here", "device_id": "123456789", "relay_port": )" +
                         std::to_string(relay.port()) + R"(, "web_port": 8082, "version": "0.8.0"})");
  sock.send_to_local(udp, discovery::make_probe("123456789"));
  EXPECT_TRUE(sock.recv(10000));

  // Once the host is gone, nothing answers for it.
  host.ws.close();
  Peer other = relay.connect();
  other.expect_nothing_pending();  // the close has been handled by now
  sock.send_to_local(udp, discovery::make_probe("123456789"));
  EXPECT_FALSE(sock.recv(1000));
}

TEST(RelayDiscovery, DisabledRelayDoesNotListen) {
  const int udp = free_udp_port();
  RelayProcess relay(Env{{"TOLVANE_ENABLE_LAN_DISCOVERY", "yes"}, {"TOLVANE_DISCOVERY_PORT", std::to_string(udp)}});
  Peer host = relay.host("123456789");
  // With discovery off the port stays free.
  EXPECT_NO_THROW(PortHolder(SOCK_DGRAM, udp));
}

TEST(RelayTransport, ShutdownClosesConnectionsAndExitsCleanly) {
  RelayProcess relay;
  auto s = open_session(relay, "123456789", all_permissions(true, true, true, false, false));
  relay.process().signal(SIGTERM);
  EXPECT_EQ(s.viewer.ws.wait_closed(), 1001);
  EXPECT_EQ(s.host.ws.wait_closed(), 1001);
  EXPECT_EQ(relay.process().wait(), 0);
}

// A peer that completes the upgrade and then never reads never answers a ping and is dropped;
// a peer that answers stays. Takes one ping interval plus the pong time-out (about 30 s).
TEST(RelayTransport, PeerThatMissesItsPongIsDropped) {
  RelayProcess relay;
  Peer responsive = relay.connect();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(relay.port())});
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(upgrade));
  std::string received;
  std::atomic<bool> dropped{false};
  std::thread reader([&] {
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      received.append(buf, n);
    }
    dropped = true;
  });
  // Keep the responsive peer's connection pumped (it answers pings) until the silent one is gone.
  while (!dropped) responsive.ws.recv(std::chrono::milliseconds(200));
  reader.join();
  EXPECT_NE(received.find("101 Switching Protocols"), std::string::npos);
  EXPECT_NE(received.find(std::string("\x89\x00", 2)), std::string::npos) << "dropped before any ping";
  EXPECT_FALSE(responsive.ws.is_closed());
  responsive.expect_nothing_pending();
}

}  // namespace
}  // namespace tolvane::test
