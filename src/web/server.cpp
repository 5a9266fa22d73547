/*
 * Serves HTTP/1.0, one request per connection. Server binds the acceptor, creates the Service once
 * the port is known, and run hands each accepted socket to serve_connection on a detached thread.
 * serve_connection reads the request head itself, parses it with Beast, and asks the shared const
 * Service for a Response. It then writes that Response with send_response, logs one line and
 * half-closes with close_gracefully. The Service and the log mutex are the only state the
 * connection threads share.
 */
#include "tolvane/web/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tolvane/web/http_date.h"
#include "tolvane/web/service.h"

namespace tolvane::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Room for over-long paths, so that they reach the path rules and are answered as not found.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// After answering, what the client still sends (an unread request body) is read and dropped for
// a while, so that closing does not reset the connection before the client has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);
// Caps the drain at one mebibyte, so a client that keeps sending cannot hold the thread for the
// whole two seconds.
constexpr std::size_t kMaxDrainBytes = 1 << 20;

std::mutex log_mutex;

// Escapes backslash and every byte outside printable ASCII as \xNN, so a request line holding a
// newline or control byte stays on one log line. For example, a tab becomes \x09. buf holds the
// four characters plus the terminator.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Status 0 and an empty size print as "-", which marks a connection closed without an answer. The
// line is built before locking, so the mutex is held only for the write and flush, and lines from
// concurrent threads stay whole.
void log_request(const std::string& client, std::string_view request_line, int status,
                 std::optional<std::uint64_t> size) {
  std::string line = client + " - - [" + format_log_time(std::time(nullptr)) + "] \"" +
                     printable(request_line) + "\" " + (status ? std::to_string(status) : "-") +
                     " " + (size ? std::to_string(*size) : "-") + "\n";
  std::lock_guard lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

enum class HeadRead { kComplete, kNothing, kIncomplete, kTooLarge };

// Reads until the blank line that ends the request head; `end` is the offset just past it.
HeadRead read_head(tcp::socket& socket, std::string& buf, std::size_t& end) {
  char chunk[8192];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    // A read error or a close before any byte arrives leaves nothing to answer. After some bytes,
    // the same error means an incomplete head.
    if (ec) return buf.empty() ? HeadRead::kNothing : HeadRead::kIncomplete;
    // Starting the search three bytes back finds a terminator split across two reads, such as
    // "\r\n\r" followed by "\n".
    std::size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(chunk, n);
    if (auto pos = buf.find("\r\n\r\n", from); pos != std::string::npos) {
      end = pos + 4;
      // A terminator found beyond the limit still counts as too large, since one read can add up
      // to 8192 bytes.
      return end > kMaxHeaderBytes ? HeadRead::kTooLarge : HeadRead::kComplete;
    }
    if (buf.size() > kMaxHeaderBytes) return HeadRead::kTooLarge;
  }
}

bool write_all(tcp::socket& socket, std::string_view data) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(data), ec);
  return !ec;
}

// Sends the head and, unless suppressed, the body. Returns the body bytes sent.
std::uint64_t send_response(tcp::socket& socket, const Response& response) {
  // A failed head write, or a response without a body (HEAD, 301, 304), sends no body bytes, and 0
  // is logged.
  if (!write_all(socket, Service::head(response, std::time(nullptr))) || !response.send_body) return 0;
  if (!response.file) return write_all(socket, response.body) ? response.body.size() : 0;
  std::uint64_t sent = 0;
  char chunk[64 * 1024];
  // Streams the open file in 64 KiB chunks. End of file, a read error or a failed write stops
  // early, and the count so far is returned for the log.
  while (sent < response.file_size) {
    ssize_t n = ::read(response.file.get(), chunk, sizeof chunk);
    if (n <= 0 || !write_all(socket, {chunk, static_cast<std::size_t>(n)})) break;
    sent += static_cast<std::uint64_t>(n);
  }
  return sent;
}

void close_gracefully(tcp::socket& socket) {
  boost::system::error_code ec;
  // Half-closing tells the client the answer is complete while its remaining bytes can still be
  // read below.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t drained = 0;
  char sink[4096];
  while (drained < kMaxDrainBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // poll waits at most the time left before the deadline. A timeout, an error or the peer's end
    // of stream ends the drain, and MSG_DONTWAIT keeps recv from blocking.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void serve_connection(const Service& service, tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  // The peer address is used only for the log line, and is "-" when it cannot be read.
  const std::string client = ec ? "-" : remote.address().to_string();

  std::string buf;
  std::size_t head_end = 0;
  HeadRead read = read_head(socket, buf, head_end);
  // Nothing was received, so nothing is answered or logged.
  if (read == HeadRead::kNothing) return;
  std::string_view request_line(buf);
  // The log shows only the first line, up to 1024 bytes. When no line break was read, it is the
  // first 1024 bytes.
  request_line = request_line.substr(0, std::min(request_line.find_first_of("\r\n"), std::size_t{1024}));

  std::optional<Response> response;
  if (read == HeadRead::kComplete) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // When not eager, the parser stops after the header, and only the head bytes are fed to it.
    parser.eager(false);
    parser.put(asio::buffer(buf.data(), head_end), ec);
    // The body, if any, is never read: only GET and HEAD are served and they carry none.
    if (ec == http::error::unexpected_body) ec = {};
    if (!ec && parser.is_header_done()) {
      const auto& msg = parser.get();
      Request request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      if (auto it = msg.find(http::field::if_modified_since); it != msg.end())
        request.if_modified_since = std::string(it->value());
      request.has_if_none_match = msg.count(http::field::if_none_match) > 0;
      const bool served_method = request.method == "GET" || request.method == "HEAD";
      // A GET or HEAD whose target does not start with '/', such as "*" or an absolute URL, falls
      // through to 400. Other methods go to handle whatever their target, and handle answers them
      // with 501.
      if (!served_method || request.target.starts_with('/')) response = service.handle(request);
    }
  }
  // Covers an incomplete or over-long head, a parse error and a rejected target.
  if (!response) response = Service::bad_request();

  // Discovery asks for this when its socket fails. The connection is dropped and logged with "-"
  // for both status and size.
  if (response->close_without_response) {
    log_request(client, request_line, 0, std::nullopt);
    socket.close(ec);
    return;
  }
  std::uint64_t sent = send_response(socket, *response);
  log_request(client, request_line, response->status, sent);
  close_gracefully(socket);
}

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Optional because the Service needs the bound port, which is known only after bind in the
  // constructor.
  std::optional<Service> service;
};

Server::Server(const WebSettings& settings, std::filesystem::path root) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(settings.web_port));
  boost::system::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Address reuse lets a restarted server bind the port while connections from the previous run
  // linger.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A failure at any of the four steps throws with that step's code, which main reports as the
  // port being unavailable.
  if (ec) throw std::system_error(ec.value(), std::system_category(), "bind");
  // With web_port 0 the system picks a port, and the Service is given the real one.
  impl_->service.emplace(settings, std::move(root), impl_->acceptor.local_endpoint().port());
}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run() {
  const Service& service = *impl_->service;
  while (true) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors or a connection reset before it was accepted: wait a moment rather
      // than spin, and keep serving.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      // Every connection thread holds the Service by const reference. It lives in impl_, which
      // outlives those threads because run never returns. The socket moves into its thread.
      std::thread(serve_connection, std::cref(service), std::move(socket)).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the connection closes unanswered and the next one may fare better.
    }
  }
}

}  // namespace tolvane::web
