// The real web_server process over loopback: endpoints, headers, static files, path rules,
// malformed requests and start-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "test_support.h"

namespace tolvane::web::test {
namespace {

namespace fs = std::filesystem;

// Whole-value match of the fixed HTTP date form, e.g. "Tue, 14 Nov 2023 22:13:20 GMT".
const std::regex kDate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// Every response starts with the server identification and Date, then its own headers `own`
// (names only), then the nine common headers with their exact values.
void expect_layout(const HttpResponse& r, const std::vector<std::string>& own) {
  // Asserting the size first keeps the indexing of headers[0], headers[1] and the tail below
  // inside the vector; ASSERT only returns from this helper, and the calling test goes on.
  ASSERT_GE(r.headers.size(), 2u + own.size() + common_headers().size()) << r.status_line;
  EXPECT_TRUE(r.status_line.starts_with("HTTP/1.0 ")) << r.status_line;
  EXPECT_EQ(r.headers[0].first, "Server");
  EXPECT_FALSE(r.headers[0].second.empty());
  EXPECT_EQ(r.headers[1].first, "Date");
  EXPECT_TRUE(std::regex_match(r.headers[1].second, kDate)) << r.headers[1].second;
  std::vector<std::string> names = r.header_names();
  std::vector<std::string> expected{"Server", "Date"};
  expected.insert(expected.end(), own.begin(), own.end());
  for (const auto& h : common_headers()) expected.push_back(h.first);
  EXPECT_EQ(names, expected) << r.status_line;
  // The last common_headers().size() entries must match name and value in order; the name check
  // above fixed their position, and this adds the values.
  std::vector<std::pair<std::string, std::string>> tail(r.headers.end() - common_headers().size(),
                                                         r.headers.end());
  EXPECT_EQ(tail, common_headers());
}

// The exact spellings matter: file answers use "Content-type", JSON and pages use "Content-Type".
// The JSON list's own Cache-Control comes before the common one, so that name appears twice in
// those answers.
const std::vector<std::string> kJsonHeaders{"Content-Type", "Content-Length", "Cache-Control"};
const std::vector<std::string> kFileHeaders{"Content-type", "Content-Length", "Last-Modified"};
const std::vector<std::string> kPageHeaders{"Content-Type", "Content-Length"};

// Every served file gets this modification time, and kMtimeText is the Last-Modified text the
// tests expect for it.
constexpr std::time_t kMtime = 1'700'000'000;
const char* const kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Sets both access and modification time; flag 0 follows symlinks. ASSERT here only leaves this
// helper.
void set_mtime(const fs::path& p, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class WebServerTest : public ::testing::Test {
 protected:
  // The served tree is built before start. The mtimes are set only after every write, since
  // writing would change them, and the recursive walk covers the folders too.
  void SetUp() override {
    const fs::path& root = server_.web_root();
    write_file(root / "index.html", kIndex);
    write_file(root / "service-worker.js", "self.addEventListener('fetch', () => {});\n");
    write_file(root / "manifest.webmanifest", "{\"name\": \"Tolvane\"}\n");
    // The explicit length of 16 keeps the embedded NUL bytes, which a plain C string would cut off
    // at the first one.
    write_file(root / "assets" / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write_file(root / "assets" / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    write_file(root / "blob.xyz", "opaque");
    write_file(root / "docs" / "index.htm", "<p>docs</p>");
    write_file(root / "list" / "a b&c.txt", "x");
    fs::create_directories(root / "list" / "sub");
    for (const auto& e : fs::recursive_directory_iterator(root)) set_mtime(e.path(), kMtime);
    // Outside the served folder: nothing may ever reach it.
    write_file(server_.dir() / "secret.txt", kSecret);
    server_.start({{"PORT", "9123"}, {"TOLVANE_PUBLIC_RELAY", "  wss://relais-\xC3\xA9.example.net/relay \t"}});
  }

  // Each call opens a fresh connection, since request uses HTTP/1.0 and the server closes after
  // answering.
  HttpResponse get(const std::string& target, const std::vector<std::string>& extra = {}) {
    return request(server_.port(), "GET", target, extra);
  }

  static constexpr const char* kIndex = "<!DOCTYPE html><title>viewer</title>\n";
  static constexpr const char* kSecret = "top secret content";
  WebServer server_;
};

// The port is the one WebServer parsed from this same line, so the check covers the text around
// it.
TEST_F(WebServerTest, StartupLineNamesTheListeningPort) {
  EXPECT_EQ(server_.startup_line(),
            "Tolvane Space v0.8.0 web viewer listening on http://0.0.0.0:" + std::to_string(server_.port()));
}

// The health body embeds the port chosen at run time, so it is built here. The cases show that
// queries are ignored on the endpoints and that device_id drops '+', '-' and "%20" before the
// nine-digit check. Eight or ten digits, a missing query and another parameter name all give
// invalid_device_id. LAN discovery is off because SetUp does not enable it.
TEST_F(WebServerTest, JsonEndpointsAnswerExactBodiesWithTheirHeaders) {
  const std::string port = std::to_string(server_.port());
  const std::string health = "{\"app\": \"Tolvane Space\", \"version\": \"0.8.0\", \"status\": \"ok\", \"web_port\": " +
                             port + ", \"relay_port\": 9123, \"lan_discovery\": false}";
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/healthz", health},
      {"/__tolvane_build", health},
      {"/healthz?probe=1&x", health},
      {"/__tolvane_config", R"({"version": "0.8.0", "public_relay": "wss://relais-\u00e9.example.net/relay", "lan_discovery": false})"},
      {"/__tolvane_config?x=1", R"({"version": "0.8.0", "public_relay": "wss://relais-\u00e9.example.net/relay", "lan_discovery": false})"},
      {"/__tolvane_discover?device_id=123456789", R"({"found": false, "device_id": "123456789", "reason": "lan_discovery_disabled"})"},
      {"/__tolvane_discover?device_id=123+456-7%2089", R"({"found": false, "device_id": "123456789", "reason": "lan_discovery_disabled"})"},
      {"/__tolvane_discover?device_id=12345678", R"({"found": false, "error": "invalid_device_id"})"},
      {"/__tolvane_discover?device_id=1234567890", R"({"found": false, "error": "invalid_device_id"})"},
      {"/__tolvane_discover", R"({"found": false, "error": "invalid_device_id"})"},
      {"/__tolvane_discover?id=123456789", R"({"found": false, "error": "invalid_device_id"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, c.body);
    expect_layout(r, kJsonHeaders);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The length must equal the bytes parse_response found after the head.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    // Checked by position because header() would return this entry anyway and could not tell it
    // from the common Cache-Control: Server, Date, Content-Type and Content-Length come before it,
    // so it is index 4.
    EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  }
}

// Only the exact path matches: a trailing slash, a suffix, a different case, a percent-encoded
// letter or an extra segment all give 404. HEAD on an endpoint is 404 with no body, and POST is
// 501.
TEST_F(WebServerTest, OnlyExactGetPathsReachTheEndpoints) {
  for (const char* target : {"/healthz/", "/__tolvane_config.json", "/HEALTHZ", "/%68ealthz", "/healthz/x"}) {
    HttpResponse r = get(target);
    EXPECT_EQ(r.status(), 404) << target;
    expect_layout(r, kPageHeaders);
  }
  HttpResponse head = request(server_.port(), "HEAD", "/healthz");
  EXPECT_EQ(head.status(), 404);
  EXPECT_EQ(head.body, "");
  expect_layout(head, kPageHeaders);
  HttpResponse post = request(server_.port(), "POST", "/healthz");
  EXPECT_EQ(post.status(), 501);
  expect_layout(post, kPageHeaders);
}

// The expected bytes come from disk. "/" and "/docs/" resolve to their folder's index.html or
// index.htm, "//" and "/./" collapse, queries are ignored, percent escapes are decoded, and an
// unknown extension is served as octet-stream.
TEST_F(WebServerTest, StaticFilesCarryTypeLengthAndModificationTime) {
  struct Case {
    std::string target, type;
    fs::path file;
  } cases[] = {
      {"/", "text/html", "index.html"},
      {"/index.html?v=3", "text/html", "index.html"},
      {"/./index.html", "text/html", "index.html"},
      {"/service-worker.js", "text/javascript", "service-worker.js"},
      {"/manifest.webmanifest", "application/manifest+json", "manifest.webmanifest"},
      {"/assets/logo.png", "image/png", "assets/logo.png"},
      {"/assets//logo.svg", "image/svg+xml", "assets/logo.svg"},
      {"/blob.xyz", "application/octet-stream", "blob.xyz"},
      {"/docs/", "text/html", "docs/index.htm"},
      {"/list/a%20b%26c.txt", "text/plain", "list/a b&c.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::ifstream in(server_.web_root() / c.file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    expect_layout(r, kFileHeaders);
    EXPECT_EQ(r.header("Content-type"), c.type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(r.header("Last-Modified"), kMtimeText);
    EXPECT_EQ(r.body, content);

    // HEAD must send the same header names and the full file's Content-Length, but no body.
    HttpResponse head = request(server_.port(), "HEAD", c.target);
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.header_names(), r.header_names());
    EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(WebServerTest, FoldersRedirectToTheirSlashAndListWithoutIndex) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/assets", "/assets/"},
      {"/assets?x=1&y", "/assets/?x=1&y"},
      {"/list/sub", "/list/sub/"},
      {"//assets", "/assets/"},  // never a "//host" location that leaves the site
  };
  // The query survives the redirect; the body is empty with its own Content-Length.
  for (const auto& c : cases) {
    HttpResponse r = get(c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.0 301 Moved Permanently") << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    expect_layout(r, {"Location", "Content-Length"});
    EXPECT_EQ(r.body, "");
  }

  // A folder without an index file gets a generated listing.
  HttpResponse list = get("/list/");
  EXPECT_EQ(list.status(), 200);
  expect_layout(list, {"Content-type", "Content-Length"});
  EXPECT_TRUE(list.header("Content-type").starts_with("text/html"));
  EXPECT_EQ(list.header("Content-Length"), std::to_string(list.body.size()));
  // Links are percent-encoded and visible names HTML-escaped (& becomes &amp;); subfolders link
  // with a trailing slash.
  EXPECT_NE(list.body.find("href=\"a%20b%26c.txt\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(">a b&amp;c.txt<"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("href=\"sub/\""), std::string::npos) << list.body;
  EXPECT_EQ(get("/list/sub/").status(), 200);
}

// The expected statuses are 304 for a date at or after kMtime, 200 for a date one second before
// it, and 200 for an unparsable date. Any If-None-Match also gives 200, even when the date alone
// would give 304.
TEST_F(WebServerTest, UnchangedFileIsNotModifiedUnlessAnEntityTagIsSent) {
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{std::string("If-Modified-Since: ") + kMtimeText}, 304},
      {{"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT"}, 304},
      {{"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, 200},
      {{std::string("If-Modified-Since: ") + kMtimeText, "If-None-Match: \"abc\""}, 200},
      {{"If-Modified-Since: not a date"}, 200},
      {{}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
    HttpResponse r = get("/service-worker.js", c.headers);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 304) {
      EXPECT_EQ(r.status_line, "HTTP/1.0 304 Not Modified");
      // A 304 answer has no headers of its own, only Server, Date and the common ones.
      expect_layout(r, {});
      EXPECT_EQ(r.body, "");
    } else {
      expect_layout(r, kFileHeaders);
    }
  }
}

TEST_F(WebServerTest, MissingFilesAndOtherMethodsGetErrorPages) {
  // "/index.html/" treats a file as a folder, and "/docs/index.html" does not exist because docs
  // holds index.htm.
  for (const char* target : {"/missing.html", "/index.html/", "/assets/none/", "/docs/index.html"}) {
    HttpResponse r = get(target);
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found") << target;
    expect_layout(r, kPageHeaders);
    EXPECT_TRUE(r.header("Content-Type").starts_with("text/html")) << target;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("404"), std::string::npos);
  }
  // Method names are case-sensitive: lower-case "get" is not GET and gets 501.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    HttpResponse r = request(server_.port(), method, "/index.html");
    EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented") << method;
    expect_layout(r, kPageHeaders);
    EXPECT_NE(r.body.find("501"), std::string::npos);
  }
  // A request body that is never read must not cost the client its answer.
  std::string body(200000, 'x');
  // http_exchange stops sending when a send fails, so the 501 can still be read even if the server
  // never reads the body.
  HttpResponse post = parse_response(http_exchange(
      server_.port(), "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(post.status(), 501);
}

// Every target must be 404 and must never contain the secret text. This includes
// "/assets/../index.html", which would name an existing file, so ".." segments are refused rather
// than resolved. over_long passes 5000 bytes of path, and "/" plus 300 'x' is one over-long name.
TEST_F(WebServerTest, PathsNeverLeaveTheServedFolder) {
  const std::string deep = "/" + std::string(250, 'a') + "/" + std::string(250, 'b');
  std::string over_long;
  while (over_long.size() < 5000) over_long += "/" + std::string(100, 'c');
  const std::vector<std::string> targets{
      "/../secret.txt",
      "/../../../../etc/passwd",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/assets/../../secret.txt",
      "/assets/..%2f..%2fsecret.txt",
      "/assets%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/C:/secret.txt",
      "/c%3a%5csecret.txt",
      "/index.html%00.png",
      "/assets/../index.html",
      over_long + "/index.html",
      "/" + std::string(300, 'x'),
  };
  for (const auto& t : targets) {
    HttpResponse r = get(t);
    EXPECT_EQ(r.status(), 404) << t.substr(0, 80);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    expect_layout(r, kPageHeaders);
  }
  EXPECT_EQ(get(deep).status(), 404);  // plain names, simply absent
}

// Covers a missing method and version, a header line without a colon, a missing version, a
// relative target and a header line of 70000 bytes; each must give 400 with the normal layout.
TEST_F(WebServerTest, MalformedRequestsGetBadRequestAndServingGoesOn) {
  const std::vector<std::string> raws{
      "garbage\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /\r\n\r\n",
      "GET relative/path HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nX: " + std::string(70000, 'y') + "\r\n\r\n",
  };
  for (const auto& raw : raws) {
    HttpResponse r = parse_response(http_exchange(server_.port(), raw));
    EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request") << raw.substr(0, 40);
    expect_layout(r, kPageHeaders);
  }
  // A client that leaves without a word, and one that stops half-way.
  http_exchange(server_.port(), "");
  // Neither connection gets a parseable answer, so the result is discarded; the health check
  // afterwards shows the server still serves.
  http_exchange(server_.port(), "GET /index.html HT");
  EXPECT_EQ(get("/healthz").status(), 200);
}

// The stalled connection sends only the request line, without the blank line that ends the head.
// Both gets must finish while it waits, so one unfinished request does not block the others. The
// literal counts 16 and 2 are the byte lengths of the strings sent.
TEST_F(WebServerTest, ARequestLeftHalfSentHoldsOnlyItsOwnConnection) {
  int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_GT(::send(stalled, "GET / HTTP/1.0\r\n", 16, MSG_NOSIGNAL), 0);
  EXPECT_EQ(get("/healthz").status(), 200);
  EXPECT_EQ(get("/").status(), 200);
  ASSERT_GT(::send(stalled, "\r\n", 2, MSG_NOSIGNAL), 0);
  char buf[64] = {};
  // Reading at most 63 bytes leaves the zeroed last byte as the terminator for std::string(buf).
  ASSERT_GT(::recv(stalled, buf, sizeof buf - 1, 0), 0);
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.0 200 OK"));
  ::close(stalled);
}

// The expected log line is client address, two dashes, the bracketed UTC time with +0000, the
// quoted request line, the status and a byte count.
TEST_F(WebServerTest, EachRequestIsLoggedOnStandardError) {
  get("/healthz?x=1");
  get("/nothing-here");
  const std::string log = server_.log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /healthz\?x=1 HTTP/1\.0" 200 \d+\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"("GET /nothing-here HTTP/1\.0" 404 \d+\n)"))) << log;
}

// The built executable in place: it serves the viewer copied beside it in the build tree.
TEST(WebServerInPlace, ServesTheViewerFolderBesideTheExecutable) {
  // Runs the binary in the build tree without copying it, so it serves the web_viewer folder
  // placed beside it there.
  const fs::path viewer = fs::path(WEB_SERVER_BIN).parent_path() / "web_viewer";
  ASSERT_TRUE(fs::exists(viewer / "index.html")) << "the web_viewer target copies the page to " << viewer;
  TempDir dir;
  Process server(WEB_SERVER_BIN, {{"TOLVANE_WEB_PORT", "0"}}, dir.path() / "stderr.log");
  const std::string line = server.read_line();
  // Same parsing as WebServer::start: the port follows the last colon of the start-up line.
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  std::ifstream in(viewer / "index.html", std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  HttpResponse r = request(port, "GET", "/");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("Content-type"), "text/html");
  EXPECT_EQ(r.body, page);
  // The redirect is checked only when the build tree has an assets folder.
  if (fs::is_directory(viewer / "assets")) {
    HttpResponse assets = request(port, "GET", "/assets");
    EXPECT_EQ(assets.status(), 301);
    EXPECT_EQ(assets.header("Location"), "/assets/");
  }
}

// Each case starts a fresh server because the settings are read at start. PORT takes precedence
// over TOLVANE_LAN_RELAY_PORT, the default relay port is 8787, and only the exact value "1" turns
// discovery on. public_relay is empty when unset.
TEST(WebServerSettings, SettingsShapeTheHealthAnswer) {
  struct Case {
    Env env;
    std::string relay_port;
    std::string discovery;
  } cases[] = {
      {{}, "8787", "false"},
      {{{"TOLVANE_LAN_RELAY_PORT", "8792"}}, "8792", "false"},
      {{{"PORT", "9000"}, {"TOLVANE_LAN_RELAY_PORT", "8792"}}, "9000", "false"},
      {{{"TOLVANE_ENABLE_LAN_DISCOVERY", "1"}}, "8787", "true"},
      {{{"TOLVANE_ENABLE_LAN_DISCOVERY", "true"}}, "8787", "false"},
      {{{"TOLVANE_ENABLE_LAN_DISCOVERY", " 1"}}, "8787", "false"},
  };
  for (const auto& c : cases) {
    WebServer server;
    server.start(c.env);
    HttpResponse r = request(server.port(), "GET", "/healthz");
    EXPECT_EQ(r.body, "{\"app\": \"Tolvane Space\", \"version\": \"0.8.0\", \"status\": \"ok\", \"web_port\": " +
                          std::to_string(server.port()) + ", \"relay_port\": " + c.relay_port +
                          ", \"lan_discovery\": " + c.discovery + "}");
    EXPECT_EQ(request(server.port(), "GET", "/__tolvane_config").body,
              "{\"version\": \"0.8.0\", \"public_relay\": \"\", \"lan_discovery\": " + c.discovery + "}");
  }
}

// Non-numeric, empty or fractional port values must each make the service exit non-zero before any
// start-up line, writing exactly one line to stderr. Reusing one WebServer works because
// run_to_exit removes its stderr file before each run.
TEST(WebServerSettings, MalformedPortOrBusyPortStopsBeforeListening) {
  WebServer server;
  for (const Env& env : std::vector<Env>{{{"TOLVANE_WEB_PORT", "80a"}},
                                         {{"TOLVANE_WEB_PORT", ""}},
                                         {{"TOLVANE_WEB_PORT", "0"}, {"TOLVANE_DISCOVERY_PORT", "x"}},
                                         {{"TOLVANE_WEB_PORT", "0"}, {"PORT", "12.5"}},
                                         {{"TOLVANE_WEB_PORT", "0"}, {"TOLVANE_LAN_RELAY_PORT", "abc"}}}) {
    WebServer::Exit e = server.run_to_exit(env);
    EXPECT_NE(e.status, 0);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  }
  WebServer running;
  running.start();
  // running still holds its port, so the second instance cannot bind it and must fail the same
  // way.
  WebServer::Exit busy = server.run_to_exit({{"TOLVANE_WEB_PORT", std::to_string(running.port())}});
  EXPECT_NE(busy.status, 0);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(std::count(busy.err.begin(), busy.err.end(), '\n'), 1) << busy.err;
}

}  // namespace
}  // namespace tolvane::web::test
