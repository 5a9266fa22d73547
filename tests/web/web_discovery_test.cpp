// The LAN lookup of the real web_server. These tests broadcast, so they run only inside a
// network namespace of their own (in_netns.sh), where loopback is the only interface: the
// limited broadcast has no route there and the probe reaches the responders through the
// directed broadcast of the fallback address, 127.0.0.255.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"
#ifdef RELAY_SERVER_BIN
#include "host_connection.h"
#endif

namespace tolvane::web::test {
namespace {

bool only_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_lo = true;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (std::string(i->ifa_name) != "lo") only_lo = false;
  ::freeifaddrs(list);
  return only_lo;
}

class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind udp");
  }
  ~UdpSocket() { ::close(fd_); }

  std::string receive(sockaddr_in* from = nullptr) {
    char buf[4096];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (from) *from = src;
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  void send_to(const sockaddr_in& to, const std::string& data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Sends to 127.0.0.1:<port>.
  void send_local(std::uint16_t port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    send_to(to, data);
  }

 private:
  int fd_;
};

class WebLanLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(only_loopback()) << "these tests broadcast: run them through in_netns.sh";
    discovery_port_ = free_port(true);
  }

  // The lookup's answer after the service has answered; then proves that no datagram reached
  // the discovery port while it did: the listener's first datagram is a marker sent only now.
  void expect_no_probe_sent(UdpSocket& listener) {
    UdpSocket marker(0);
    marker.send_local(discovery_port_, "marker");
    EXPECT_EQ(listener.receive(), "marker");
  }

  std::uint16_t discovery_port_ = 0;
};

TEST_F(WebLanLookupTest, SwitchedOffOrMalformedIdSendsNoProbe) {
  struct Case {
    const char* switch_value;
    const char* query;
    const char* body;
  } cases[] = {
      {"0", "device_id=123456789", R"({"found": false, "device_id": "123456789", "reason": "lan_discovery_disabled"})"},
      {"yes", "device_id=123-456-789", R"({"found": false, "device_id": "123456789", "reason": "lan_discovery_disabled"})"},
      {"0", "device_id=1234", R"({"found": false, "error": "invalid_device_id"})"},
      {"1", "device_id=12345678", R"({"found": false, "error": "invalid_device_id"})"},
      {"1", "device_id=12345678a9x0", R"({"found": false, "error": "invalid_device_id"})"},
      {"1", "", R"({"found": false, "error": "invalid_device_id"})"},
  };
  UdpSocket listener(discovery_port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.switch_value) + " " + c.query);
    WebServer server;
    server.start({{"TOLVANE_ENABLE_LAN_DISCOVERY", c.switch_value},
                  {"TOLVANE_DISCOVERY_PORT", std::to_string(discovery_port_)}});
    HttpResponse r = request(server.port(), "GET", std::string("/__tolvane_discover?") + c.query);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, c.body);
    expect_no_probe_sent(listener);
  }
}

// A responder of our own, to check the probe itself and the service's handling of the answer's
// relay port.
TEST_F(WebLanLookupTest, ProbeAndAnswerRelayPortRules) {
  struct Case {
    const char* answer_port_member;  // appended to the answer before "version"
    const char* relay_port;          // expected in the lookup result
  } cases[] = {
      {R"(, "relay_port": 8792)", "8792"},
      {"", "9001"},
      {R"(, "relay_port": 0)", "9001"},
  };
  WebServer server;
  server.start({{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"},
                {"TOLVANE_DISCOVERY_PORT", std::to_string(discovery_port_)},
                {"PORT", "9001"}});
  UdpSocket responder(discovery_port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_port_member);
    std::string probe;
    std::thread answer([&] {
      sockaddr_in from{};
      probe = responder.receive(&from);
      // Another ID and a stray text are skipped; the matching answer counts.
      responder.send_to(from, R"({"type": "tolvane_here", "device_id": "999999999", "relay_port": 1})");
      responder.send_to(from, "not json");
      responder.send_to(from, std::string(R"({"type": "tolvane_here", "device_id": "012345678")") +
                                  c.answer_port_member + R"(, "version": "0.8.0"})");
    });
    HttpResponse r = request(server.port(), "GET", "/__tolvane_discover?device_id=012+345+678");
    answer.join();
    EXPECT_EQ(probe, R"({"type": "tolvane_discover", "device_id": "012345678", "version": "0.8.0"})");
    EXPECT_EQ(r.body, std::string(R"({"found": true, "device_id": "012345678", "relay": "ws://127.0.0.1:)") +
                          c.relay_port + R"(", "host": "127.0.0.1", "relay_port": )" + c.relay_port + "}");
    // Both targets were tried; only the directed broadcast has a route here, so exactly one
    // probe arrived. A marker proves nothing else is queued.
    UdpSocket marker(0);
    marker.send_local(discovery_port_, "marker");
    EXPECT_EQ(responder.receive(), "marker");
  }
}

std::size_t open_descriptor_count(pid_t pid) {
  std::size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Lowers the descriptor limit of process `pid` so that exactly one descriptor number is left
// free: enough to accept a connection, not enough for anything more.
rlimit leave_one_free_descriptor(pid_t pid) {
  std::vector<int> open;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw std::runtime_error("cannot list " + dir);
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
  ::closedir(d);
  rlimit old{};
  ::prlimit(pid, RLIMIT_NOFILE, nullptr, &old);
  for (rlim_t limit = 1;; ++limit) {
    auto used = std::count_if(open.begin(), open.end(), [&](int fd) { return static_cast<rlim_t>(fd) < limit; });
    if (limit - static_cast<rlim_t>(used) == 1) {
      rlimit lowered{limit, old.rlim_max};
      if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0) throw std::runtime_error("prlimit");
      return old;
    }
  }
}

TEST_F(WebLanLookupTest, ProbeSocketFailureClosesThatConnectionUnanswered) {
  WebServer server;
  server.start({{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"}, {"TOLVANE_DISCOVERY_PORT", std::to_string(discovery_port_)}});
  UdpSocket listener(discovery_port_);
  // Warm up once, so that nothing the first request sets up lazily needs a descriptor later.
  const auto idle_descriptors = open_descriptor_count(server.pid());
  ASSERT_EQ(request(server.port(), "GET", "/healthz").status(), 200);
  // The server closes the warm-up connection on its own thread after answering; counting its
  // descriptor as taken would leave one more free than intended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open_descriptor_count(server.pid()) > idle_descriptors && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const rlimit old = leave_one_free_descriptor(server.pid());
  EXPECT_EQ(http_exchange(server.port(), "GET /__tolvane_discover?device_id=123456789 HTTP/1.0\r\n\r\n"), "");
  EXPECT_NE(server.log().find("\"GET /__tolvane_discover?device_id=123456789 HTTP/1.0\" - -\n"), std::string::npos)
      << server.log();
  EXPECT_EQ(request(server.port(), "GET", "/healthz").status(), 200);  // the server goes on
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  expect_no_probe_sent(listener);
  EXPECT_EQ(request(server.port(), "GET", "/__tolvane_discover?device_id=12345678").status(), 200);
}

#ifdef RELAY_SERVER_BIN
TEST_F(WebLanLookupTest, FindsTheRealRelayWhereTheHostIsRegistered) {
  TempDir relay_dir;
  const std::uint16_t relay_port = free_port(false);
  Process relay(RELAY_SERVER_BIN,
                {{"PORT", std::to_string(relay_port)},
                 {"TOLVANE_DISCOVERY_PORT", std::to_string(discovery_port_)},
                 {"TOLVANE_ENABLE_LAN_DISCOVERY", "1"},
                 {"TOLVANE_REGISTRY_PATH", (relay_dir.path() / "registry.json").string()},
                 {"HOME", relay_dir.path().string()}},
                relay_dir.path() / "relay-stderr.log");
  // The relay prints its first line before it listens; its WebSocket listener opens after the
  // discovery responder, so once a host connection succeeds both are up.
  ASSERT_NE(relay.read_line(), "");
  std::unique_ptr<HostConnection> host;
  for (int attempt = 0; !host && attempt < 200; ++attempt) {
    try {
      host = std::make_unique<HostConnection>(relay_port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(host) << "the relay never accepted a connection";
  ASSERT_EQ(host->register_host("314159265", "k7Qd3vX9pL2mN8rT5wY1zA4bC6eF0gH3jK5nP7sU9vW"), "host_registered");

  WebServer server;
  server.start({{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"},
                {"TOLVANE_DISCOVERY_PORT", std::to_string(discovery_port_)}});
  const std::string port = std::to_string(relay_port);
  HttpResponse found = request(server.port(), "GET", "/__tolvane_discover?device_id=314%20159%20265");
  EXPECT_EQ(found.status(), 200);
  EXPECT_EQ(found.body, R"({"found": true, "device_id": "314159265", "relay": "ws://127.0.0.1:)" + port +
                            R"(", "host": "127.0.0.1", "relay_port": )" + port + "}");

  // No negative answer exists: the lookup waits its full time and then reports no match.
  HttpResponse missing = request(server.port(), "GET", "/__tolvane_discover?device_id=271828182");
  EXPECT_EQ(missing.status(), 200);
  EXPECT_EQ(missing.body, R"({"found": false, "device_id": "271828182"})");
}
#endif

}  // namespace
}  // namespace tolvane::web::test
