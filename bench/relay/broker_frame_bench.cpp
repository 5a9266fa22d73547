// Cost of the relay's own work per forwarded frame (rate check, parse, gates, re-encode), without
// sockets: one host streams frames of about 150 KB of base64 to one viewer through the broker.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "broker.h"
#include "tolvane/common/crypto.h"

namespace asio = boost::asio;
using namespace tolvane::relay;

namespace {
// Discards what the broker sends and keeps only the size of the last message, which is read at the
// end for the viewer.
class SinkLink : public PeerLink {
 public:
  asio::awaitable<void> send(std::string_view text) override {
    last_size = text.size();
    co_return;
  }
  asio::awaitable<void> close(int, std::string_view) override { co_return; }
  std::size_t last_size = 0;
  std::string last;
};
}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto dir = std::filesystem::temp_directory_path() / ("tolvane-broker-bench-" + std::to_string(::getpid()));
  asio::io_context io;
  IdentityRegistry registry((dir / "reg.json").string(), true);
  registry.start(io.get_executor());
  RelayConfig config;
  // The rate limit is raised to 2^30 messages, so thousands of back-to-back frames are not refused
  // by the rate check.
  config.rate_messages = 1 << 30;
  Broker broker(config, registry);
  auto host_link = std::make_shared<SinkLink>();
  auto viewer_link = std::make_shared<SinkLink>();
  auto host = broker.accept(host_link);
  auto viewer = broker.accept(viewer_link);
  std::string sid;
  // Copies every message sent to the host into host_last, so that the session ID the broker sends
  // after request_session can be parsed.
  struct Capture : PeerLink {
    std::string* into;
    asio::awaitable<void> send(std::string_view t) override {
      *into = std::string(t);
      co_return;
    }
    asio::awaitable<void> close(int, std::string_view) override { co_return; }
  };
  // Spawns one handler call and runs io until no work is left. restart is required because a
  // returned run() leaves the context stopped. Each message is thus fully handled before the next
  // one starts.
  auto run = [&](asio::awaitable<void> a) {
    asio::co_spawn(io, std::move(a), asio::detached);
    io.restart();
    io.run();
  };
  std::string host_last;
  auto capture = std::make_shared<Capture>();
  capture->into = &host_last;
  host->link = capture;
  // Registers the host, requests a session as the viewer, reads the session ID from the host's
  // last message and approves view only. at() throws if the ID is missing.
  run(broker.handle(host, R"({"type":"register_host","device_id":"123456789","host_token":"bench-token-0123456789abcdefghij"})"));
  run(broker.handle(viewer, R"({"type":"request_session","device_id":"123456789"})"));
  sid = std::string(boost::json::parse(host_last).at("session_id").as_string());
  run(broker.handle(host, R"({"type":"session_approved","session_id":")" + sid + R"(","permissions":{"view":true}})"));

  // 112500 random bytes give exactly 150000 base64 characters (112500 / 3 * 4).
  const std::string data = tolvane::crypto::base64_encode(tolvane::crypto::random_bytes(112500));
  const std::string frame = R"({"type":"frame","session_id":")" + sid + R"(","data":")" + data + R"(","t":1})";
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) run(broker.handle(host, frame));
  // Averaged over all frames, including the spawn and run of io that each frame costs.
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / frames;
  std::printf("broker: %.1f us per forwarded frame of %zu bytes (%zu bytes out)\n", us, frame.size(), viewer_link->last_size);
  registry.stop();
  std::filesystem::remove_all(dir);
}
