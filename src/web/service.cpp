/*
 * Turns a parsed Request into a Response and writes HTTP/1.0 response heads. handle routes GET on
 * a few fixed paths to JSON answers (health, client config, LAN device discovery). Every other GET
 * or HEAD goes to static_file, which maps the URL path under the web root. It answers with a
 * redirect, an index file, a generated listing, a 304, or an open file for the server to stream. A
 * Response carries its body either as a string or as a FileHandle with its size, and head prints
 * the response's own headers before the common ones. Service holds only settings, root and port,
 * and its handlers are const, so one instance answers every connection.
 */
#include "tolvane/web/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <system_error>

#include "tolvane/common/discovery.h"
#include "tolvane/common/json_writer.h"
#include "tolvane/common/protocol.h"
#include "tolvane/web/http_date.h"
#include "tolvane/web/url.h"

namespace tolvane::web {
namespace {

namespace fs = std::filesystem;

// Added to every response after its own headers. The page must never be cached (a stale page
// would talk an old protocol to a new relay), and it may use the microphone but no camera.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCommonHeaders{{
    {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
    {"Pragma", "no-cache"},
    {"Expires", "0"},
    {"X-Tolvane-Build", kVersion},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Permissions-Policy", "camera=(), geolocation=(), microphone=(self)"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
     "script-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; media-src 'self' blob:; "
     "frame-ancestors 'self'"},
}};

// Looked up by content_type_for after the extension is lowercased, so ".PNG" matches ".png".
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain"},
    {".xml", "text/xml"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},
}};

// The title appears as both page title and heading, for example "404 Not Found".
std::string error_body(int status, std::string_view message) {
  std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
         "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<p>" + std::string(message) +
         "</p>\n</body>\n</html>\n";
}

Response error_page(int status, bool head_only) {
  std::string_view message;
  switch (status) {
    case 400: message = "The request could not be understood."; break;
    case 404: message = "Nothing was found at this address."; break;
    case 501: message = "This request method is not supported."; break;
    default: message = "The request failed."; break;
  }
  Response r;
  r.status = status;
  r.body = error_body(status, message);
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())}};
  r.send_body = !head_only;
  return r;
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns none when the folder cannot be opened or iterated, which static_file answers with 404.
std::optional<std::string> listing(const fs::path& folder, std::string_view url_path) {
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back({it->path().filename().string(), it->is_directory(ec)});
  }
  // Compares names case-insensitively, with the exact name breaking ties so the order is fixed.
  // For example, "b", "A", "a" become "A", "a", "b".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(lowercase(a.name), a.name) < std::pair(lowercase(b.name), b.name);
  });
  // The heading shows the decoded URL path, escaped for HTML.
  std::string shown = html_escape(percent_decode(url_path));
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Files in " +
                    shown + "</title>\n</head>\n<body>\n<h1>Files in " + shown + "</h1>\n<ul>\n";
  for (const auto& e : entries) {
    std::string suffix = e.folder ? "/" : "";
    // Each name is percent-encoded for the link, then HTML-escaped in both link and text. Folders
    // get a trailing slash, so following the link does not trigger the 301 redirect.
    out += "<li><a href=\"" + html_escape(encode_path_segment(e.name)) + suffix + "\">" +
           html_escape(e.name) + suffix + "</a></li>\n";
  }
  out += "</ul>\n</body>\n</html>\n";
  return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor this handle owned before taking the other's, and -1 marks a handle
    // that owns none. The self-assignment check stops a handle from closing its own descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

std::string_view content_type_for(std::string_view file_name) {
  // Only the text from the last dot counts: "app.min.js" is text/javascript, while "data.tar.gz"
  // and "README" fall back to application/octet-stream.
  auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = lowercase(file_name.substr(dot));
    for (const auto& [e, type] : kContentTypes)
      if (ext == e) return type;
  }
  return "application/octet-stream";
}

fs::path default_web_root() {
  std::error_code ec;
  // On Linux this link names the running executable, so web_viewer is found beside it wherever the
  // process starts. Otherwise the current directory is used, and if that also fails, the result is
  // the relative path web_viewer.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec) / "web_viewer";
  return exe.parent_path() / "web_viewer";
}

Service::Service(WebSettings settings, fs::path root, std::int64_t web_port)
    : settings_(std::move(settings)), root_(std::move(root)), web_port_(web_port) {}

Response Service::bad_request() { return error_page(400, false); }

// Server and Date come first, then the response's own headers, then the common ones, and a blank
// line ends the head. The caller supplies now for the Date header.
std::string Service::head(const Response& response, std::time_t now) {
  std::string out = "HTTP/1.0 " + std::to_string(response.status) + " " +
                    std::string(reason_phrase(response.status)) + "\r\n";
  auto add = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  add("Server", kServerName);
  add("Date", format_http_date(now));
  for (const auto& [name, value] : response.headers) add(name, value);
  for (const auto& [name, value] : kCommonHeaders) add(name, value);
  out += "\r\n";
  return out;
}

Response Service::handle(const Request& request) const {
  if (request.method == "GET") {
    Target t = split_target(request.target);
    // Special paths match only for GET and are compared without their query, so HEAD to them goes
    // to static_file.
    if (t.path == "/healthz" || t.path == "/__tolvane_build") return health();
    if (t.path == "/__tolvane_config") return config();
    if (t.path == "/__tolvane_discover") return discover(t.query);
    return static_file(request);
  }
  if (request.method == "HEAD") return static_file(request);
  // Methods other than GET and HEAD get a 501 that includes its page body.
  return error_page(501, false);
}

Response Service::json_response(std::string body) const {
  Response r;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"},
               {"Content-Length", std::to_string(body.size())},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

Response Service::health() const {
  boost::json::object o;
  o["app"] = kAppName;
  o["version"] = kVersion;
  o["status"] = "ok";
  o["web_port"] = web_port_;
  o["relay_port"] = settings_.relay_port;
  o["lan_discovery"] = settings_.lan_discovery;
  return json_response(json::spaced(o));
}

Response Service::config() const {
  boost::json::object o;
  o["version"] = kVersion;
  o["public_relay"] = settings_.public_relay;
  o["lan_discovery"] = settings_.lan_discovery;
  return json_response(json::spaced(o));
}

Response Service::discover(std::string_view query) const {
  std::string digits;
  // Keeps only the digits, so "123-456-789" and "123 456 789" both become "123456789". Anything
  // other than nine digits is answered as invalid.
  for (char c : query_param(query, "device_id"))
    if (c >= '0' && c <= '9') digits.push_back(c);

  boost::json::object o;
  o["found"] = false;
  if (digits.size() != 9) {
    o["error"] = "invalid_device_id";
    return json_response(json::spaced(o));
  }
  o["device_id"] = digits;
  // Answers found false with the cleaned device_id and a reason, without probing.
  if (!settings_.lan_discovery) {
    o["reason"] = "lan_discovery_disabled";
    return json_response(json::spaced(o));
  }

  discovery::ProberConfig cfg;
  // The probe waits up to 1.5 seconds for a reply, and this connection's thread waits with it.
  cfg.wait = std::chrono::milliseconds(1500);
  cfg.discovery_port = static_cast<int>(settings_.discovery_port);
  cfg.default_relay_port = settings_.relay_port;
  cfg.fallback_address = "127.0.0.1";
  auto outcome = discovery::probe(digits, cfg);
  if (outcome.status == discovery::ProbeOutcome::Status::kSocketError) {
    Response r;
    // No answer is sent at all: the server closes the connection and logs it without a status.
    r.close_without_response = true;
    return r;
  }
  // Found needs both the status and a result; otherwise the answer stays found false.
  if (outcome.status == discovery::ProbeOutcome::Status::kFound && outcome.found) {
    o["found"] = true;
    o["relay"] = outcome.found->relay_url;
    o["host"] = outcome.found->address;
    o["relay_port"] = outcome.found->relay_port;
  }
  return json_response(json::spaced(o));
}

Response Service::static_file(const Request& request) const {
  const bool head_only = request.method == "HEAD";
  Target t = split_target(request.target);
  auto segments = map_url_path(t.path);
  // A path that map_url_path rejects is answered with 404, not 400.
  if (!segments) return error_page(404, head_only);

  fs::path path = root_;
  for (const auto& s : *segments) path /= s;
  struct stat st {};
  // stat follows symbolic links, and a missing path and an unreadable one both give 404.
  if (::stat(path.c_str(), &st) != 0) return error_page(404, head_only);

  if (S_ISDIR(st.st_mode)) {
    if (!t.path.ends_with('/')) {
      // Leading slashes collapse to one: "//host" in a Location would send the browser to
      // another site.
      std::string_view p = t.path;
      while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
      std::string location = std::string(p) + "/";
      // The query is kept: "/docs?x=1" redirects to "/docs/?x=1", and "//docs" to "/docs/".
      if (t.has_query) location += "?" + std::string(t.query);
      Response r;
      r.status = 301;
      r.headers = {{"Location", location}, {"Content-Length", "0"}};
      r.send_body = false;
      return r;
    }
    bool found_index = false;
    // index.html is tried before index.htm, and only a regular file counts, so a folder named
    // index.html is skipped.
    for (const char* index : {"index.html", "index.htm"}) {
      if (is_plain_file(path / index)) {
        path /= index;
        found_index = true;
        break;
      }
    }
    if (!found_index) {
      auto body = listing(path, t.path);
      if (!body) return error_page(404, head_only);
      Response r;
      r.headers = {{"Content-type", "text/html; charset=utf-8"},
                   {"Content-Length", std::to_string(body->size())}};
      r.body = std::move(*body);
      r.send_body = !head_only;
      return r;
    }
  } else if (t.path.ends_with('/')) {
    return error_page(404, head_only);  // a file named like a folder
  }

  // O_NONBLOCK keeps open from waiting on a FIFO. The fstat of the opened descriptor checks what
  // was actually opened, including an index file chosen above, whose type the earlier stat did not
  // cover.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error_page(404, head_only);

  // When If-None-Match is present, If-Modified-Since is ignored and the full file is sent. A date
  // that does not parse is ignored too.
  if (request.if_modified_since && !request.has_if_none_match) {
    // Compares whole seconds, so a file modified exactly at the given date counts as unchanged and
    // gets 304.
    if (auto since = parse_http_date(*request.if_modified_since); since && st.st_mtim.tv_sec <= *since) {
      Response r;
      r.status = 304;
      r.send_body = false;
      return r;
    }
  }

  Response r;
  r.headers = {{"Content-type", std::string(content_type_for(path.filename().string()))},
               {"Content-Length", std::to_string(st.st_size)},
               {"Last-Modified", format_http_date(st.st_mtim.tv_sec)}};
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  r.send_body = !head_only;
  // For HEAD the file stays in the local handle and is closed on return. Content-Length still
  // gives the file's size.
  if (!head_only) r.file = std::move(file);
  return r;
}

}  // namespace tolvane::web
