// RelayClient against the real relay: plain ws://, and wss:// through a TLS front end (nginx
// with a certificate authority made for the test).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "client_fixture.h"
#include "relay_client.h"
#include "tolvane/common/crypto.h"
#include "tolvane/common/text.h"

namespace tolvane::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using client::RelayClient;
using client::SendResult;

// What a connection reported, collected from its thread.
struct Recorder {
  // Guards all three vectors: the callbacks run on the connections' threads while the test thread
  // reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  std::vector<bj::object> messages;
  std::vector<std::shared_ptr<RelayClient>> clients;

  // The connections report to this object until their threads end, so it waits for them.
  ~Recorder() {
    // Each connection is closed and then waited on for up to 10 seconds, since its callbacks
    // capture `this`.
    for (auto& c : clients) {
      c->close();
      c->wait_closed(10s);
    }
  }

  std::shared_ptr<RelayClient> connect(const std::string& url) {
    // Both callbacks append under `m` and wake every waiter, so a pending wait re-checks its
    // predicate.
    auto c = std::make_shared<RelayClient>(
        url,
        [this](bj::object o) {
          std::lock_guard l(m);
          messages.push_back(std::move(o));
          cv.notify_all();
        },
        [this](std::string s) {
          std::lock_guard l(m);
          statuses.push_back(std::move(s));
          cv.notify_all();
        });
    // Callbacks may fire before the client is added to `clients`; that list is only read by the
    // destructor.
    c->connect();
    clients.push_back(c);
    return c;
  }
  // The predicate runs with `m` held; the result is false if `limit` passes with it still false.
  bool wait(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, pred);
  }
  bool wait_status(const std::string& s) {
    return wait([&] { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); });
  }
  // Reads `messages` without taking `m`; the wait predicates call it while `m` is held.
  std::size_t count(std::string_view type) {
    std::size_t n = 0;
    for (const auto& o : messages)
      if (type_of(o) == type) ++n;
    return n;
  }
  // Returns a copy taken under the lock, safe to compare after it is released.
  std::vector<std::string> status_list() {
    std::lock_guard l(m);
    return statuses;
  }
};

TEST(RelayClientWs, ConnectsReceivesSendsAndCloses) {
  Relay relay;
  Recorder rec;
  auto c = rec.connect(relay.url());
  ASSERT_TRUE(rec.wait([&] { return rec.count("hello") == 1; }));
  EXPECT_EQ(rec.status_list(), std::vector<std::string>{"connected"});
  EXPECT_EQ(c->send({{"type", "register_host"}, {"device_id", "123456789"}, {"host_token", std::string(43, 'k')}}),
            SendResult::kSent);
  ASSERT_TRUE(rec.wait([&] { return rec.count("host_registered") == 1; }));
  c->close();
  ASSERT_TRUE(rec.wait_status("disconnected"));
  // A close the test asked for reports only "disconnected", no error; sends after it are dropped.
  EXPECT_EQ(rec.status_list(), (std::vector<std::string>{"connected", "disconnected"})) << "a requested close is no error";
  EXPECT_EQ(c->send({{"type", "x"}}), SendResult::kDropped);
  EXPECT_TRUE(c->wait_closed(5s));
}

TEST(RelayClientWs, CloseRightAfterConnectIsNoError) {
  Relay relay;
  // Five rounds of closing at once, each of which must end on "disconnected" with no "error"
  // status.
  for (int i = 0; i < 5; ++i) {
    Recorder rec;
    auto c = rec.connect(relay.url());
    c->close();
    ASSERT_TRUE(rec.wait_status("disconnected"));
    EXPECT_TRUE(c->wait_closed(10s));
    for (const auto& s : rec.status_list()) EXPECT_FALSE(s.starts_with("error")) << s;
    EXPECT_EQ(rec.status_list().back(), "disconnected");
  }
}

TEST(RelayClientWs, RefusedConnectionReportsErrorThenDisconnected) {
  Recorder rec;
  // A freshly picked free port has no listener; a send before the connection opens is dropped.
  auto c = rec.connect("ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/relay");
  EXPECT_EQ(c->send({{"type", "x"}}), SendResult::kDropped) << "not open yet";
  ASSERT_TRUE(rec.wait_status("disconnected"));
  auto s = rec.status_list();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "error: Connection refused");
  EXPECT_EQ(s[1], "disconnected");
}

TEST(RelayClientWs, MalformedUrlReportsError) {
  Recorder rec;
  // No scheme in the URL: connecting fails with an error status, then "disconnected".
  auto c = rec.connect("relay.example.com/relay");
  ASSERT_TRUE(rec.wait_status("disconnected"));
  auto s = rec.status_list();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].starts_with("error: ")) << s[0];
}

TEST(RelayClientWs, SendsFromManyThreadsStayWhole) {
  Relay relay;
  Recorder rec;
  auto c = rec.connect(relay.url());
  ASSERT_TRUE(rec.wait([&] { return rec.count("hello") == 1; }));
  // Each request is answered by the relay; a torn or interleaved frame would end the
  // connection or lose answers.
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  std::atomic<int> sent{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t's i-th message carries 2000 + 997t + i copies of its own letter; t=3, i=59
        // gives 5050 bytes, so frames of different threads differ in size and content.
        std::string padding(2000 + 997 * t + i, static_cast<char>('a' + t));
        // Device 000000000 is not registered, so the relay answers each request with
        // session_unavailable: 4 × 60 = 240 answers in all.
        if (c->send({{"type", "request_session"}, {"device_id", "000000000"}, {"padding", padding}}) == SendResult::kSent)
          ++sent;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), kThreads * kEach);
  EXPECT_TRUE(rec.wait([&] { return rec.count("session_unavailable") == kThreads * kEach; }))
      << rec.count("session_unavailable");
  EXPECT_EQ(rec.status_list(), std::vector<std::string>{"connected"});
}

// True when a TCP connection to the loopback port succeeds.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A server that completes the WebSocket upgrade and then never reads again, so it never answers
// a ping.
class SilentServer {
 public:
  SilentServer() {
    // The address is left with port 0, so the system picks a port; getsockname reads it back.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes a pending accept return, so serve() ends and the join
  // can return.
  ~SilentServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    // Serves a single connection: accept, upgrade, then leave the socket open and unread until the
    // destructor.
    conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (conn_fd_ < 0) return;
    std::string request;
    char buf[1024];
    // Reads until the blank line that ends the HTTP request headers; a closed or failed read
    // abandons the upgrade.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn_fd_, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto at = request.find("Sec-WebSocket-Key:");
    if (at == std::string::npos) return;
    auto end = request.find("\r\n", at);
    // 18 is the length of "Sec-WebSocket-Key:"; the value is taken up to the line end and trimmed.
    std::string key(text_util::trim(request.substr(at + 18, end - at - 18)));
    // Per the WebSocket handshake, the accept value is the base64 of the SHA-1 of the key joined
    // with this fixed GUID.
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), sha);
    std::string accept = crypto::base64_encode(std::string_view(reinterpret_cast<char*>(sha), sizeof sha));
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    (void)::write(conn_fd_, reply.data(), reply.size());
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Takes about 30 seconds: the keep-alive works on a 20-second ping and a 10-second pong limit.
TEST(RelayClientKeepAlive, APeerThatNeverPongsFailsWhileTheRelayStaysUp) {
  Relay relay;
  SilentServer silent;
  Recorder live, dead;
  auto to_relay = live.connect(relay.url());
  auto to_silent = dead.connect("ws://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_TRUE(live.wait([&] { return live.count("hello") == 1; }));
  ASSERT_TRUE(dead.wait_status("connected"));
  // Up to 60 seconds for three statuses: a ping after 20 seconds plus the 10-second pong limit,
  // with margin.
  ASSERT_TRUE(dead.wait([&] { return dead.statuses.size() == 3; }, 60s)) << ::testing::PrintToString(dead.status_list());
  EXPECT_EQ(dead.status_list(), (std::vector<std::string>{"connected", "error: keep-alive ping got no pong within 10 seconds",
                                                          "disconnected"}));
  // The relay answered the pings sent meanwhile: the connection is still usable.
  EXPECT_EQ(live.status_list(), std::vector<std::string>{"connected"});
  // The relay connection outlived the silent peer's failure and still carries requests.
  EXPECT_EQ(to_relay->send({{"type", "request_session"}, {"device_id", "000000000"}}), SendResult::kSent);
  EXPECT_TRUE(live.wait([&] { return live.count("session_unavailable") == 1; }));
}

// nginx in front of the relay with a certificate from a CA made for this test.
class TlsFrontEnd {
 public:
  // `cert_names`: the subjectAltName entries of the server certificate.
  TlsFrontEnd(int relay_port, const std::string& cert_names) : port_(free_tcp_port()) {
    auto d = dir_.path().string();
    // Builds a CA, a server key and request, then signs the request with that CA, putting
    // `cert_names` in subjectAltName.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TolvaneTestCA -keyout " + d +
        "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=relay -keyout " + d + "/server.key -out " + d + "/server.csr");
    std::ofstream(dir_.path() / "ext.cnf") << "subjectAltName=" << cert_names << "\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " +
        d + "/server.pem -extfile " + d + "/ext.cnf");
    // Pid, logs and all temp paths sit under the temp directory, and /relay is proxied to the
    // relay with the Upgrade headers a WebSocket needs.
    std::ofstream(dir_.path() / "nginx.conf")
        << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
        << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
        << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n"
        << "    location /relay {\n      proxy_pass http://127.0.0.1:" << relay_port << ";\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
        << "      proxy_set_header Connection \"upgrade\";\n      proxy_read_timeout 300s;\n    }\n  }\n}\n";
    std::filesystem::create_directories(dir_.path() / "tmp");
    nginx_ = std::make_unique<ChildProcess>(
        "/usr/sbin/nginx", ChildProcess::Options{{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, {}});
    // Ready once it accepts connections.
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (accepts(port_)) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("nginx did not start: " + nginx_->read_stderr());
  }
  ~TlsFrontEnd() {
    if (nginx_) {
      // SIGTERM, then up to 5 seconds for nginx to exit.
      nginx_->signal(SIGTERM);
      nginx_->wait(5s);
    }
  }
  int port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

 private:
  static void run(const std::string& command) {
    // Output is discarded; any non-zero exit status throws with the command in the message.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> nginx_;
};

TEST(RelayClientWss, VerifiesTheServerAgainstTheTrustStore) {
  Relay relay;
  TlsFrontEnd tls(relay.port(), "IP:127.0.0.1,DNS:localhost");
  const std::string port = std::to_string(tls.port());

  // Unknown CA: the system store does not know the test CA.
  ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
  {
    Recorder rec;
    auto c = rec.connect("wss://127.0.0.1:" + port + "/relay");
    ASSERT_TRUE(rec.wait_status("disconnected"));
    auto s = rec.status_list();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[0].find("certificate verify failed"), std::string::npos) << s[0];
  }

  ::setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Recorder rec;
    auto c = rec.connect("wss://" + host + ":" + port + "/relay");
    ASSERT_TRUE(rec.wait([&] { return rec.count("hello") == 1; })) << ::testing::PrintToString(rec.status_list());
    EXPECT_EQ(c->send({{"type", "register_host"}, {"device_id", "987654321"}, {"host_token", std::string(43, 'q')}}),
              SendResult::kSent);
    ASSERT_TRUE(rec.wait([&] { return rec.count("host_registered") == 1; }));
    c->close();
    ASSERT_TRUE(rec.wait_status("disconnected"));
    EXPECT_EQ(rec.status_list(), (std::vector<std::string>{"connected", "disconnected"}));
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(RelayClientWss, RejectsACertificateForAnotherName) {
  Relay relay;
  TlsFrontEnd tls(relay.port(), "DNS:relay.other.example");
  ::setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
  Recorder rec;
  auto c = rec.connect("wss://127.0.0.1:" + std::to_string(tls.port()) + "/relay");
  ASSERT_TRUE(rec.wait_status("disconnected"));
  auto s = rec.status_list();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].starts_with("error: ")) << s[0];
  EXPECT_NE(s[0].find("certificate verify failed"), std::string::npos) << s[0];
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tolvane::test
