// What the web viewer service answers to one request, apart from the socket: the JSON
// endpoints, the LAN lookup and the static files of the served folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/web/web_settings.h"

namespace tolvane::web {

inline constexpr std::string_view kAppName = "Tolvane Space";
inline constexpr std::string_view kServerName = "TolvaneWeb/0.8.0";

// Owns an open file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> if_modified_since;
  bool has_if_none_match = false;
};

struct Response {
  int status = 200;
  // The response's own headers, in order; the server identification, Date and the common
  // headers are added around them when the head is written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // used when `file` is not open
  FileHandle file;          // a static file streamed after the head
  std::uint64_t file_size = 0;
  bool send_body = true;    // false for HEAD and 304
  // The request ends with the connection closed and nothing written.
  bool close_without_response = false;

  std::uint64_t body_size() const { return file ? file_size : body.size(); }
};

class Service {
 public:
  // `root` is the served folder; `web_port` the port actually listened on.
  Service(WebSettings settings, std::filesystem::path root, std::int64_t web_port);

  // Answers one parsed request. Thread-safe: it reads only immutable state. A LAN lookup
  // blocks the calling thread for up to the prober's wait.
  Response handle(const Request& request) const;

  // The answer to a request that could not be parsed.
  static Response bad_request();

  // Status line and all headers of `response`, ending with the blank line.
  static std::string head(const Response& response, std::time_t now);

  const std::filesystem::path& root() const { return root_; }

 private:
  Response json_response(std::string body) const;
  Response health() const;
  Response config() const;
  Response discover(std::string_view query) const;
  Response static_file(const Request& request) const;

  WebSettings settings_;
  std::filesystem::path root_;
  std::int64_t web_port_;
};

// The status text that follows the code in the status line.
std::string_view reason_phrase(int status);

// The content type of a file, from its extension.
std::string_view content_type_for(std::string_view file_name);

// The folder beside the running executable from which the viewer is served.
std::filesystem::path default_web_root();

}  // namespace tolvane::web
