// Host registration against the identity registry and its file, through the real relay.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "relay_fixture.h"
#include "tolvane/common/crypto.h"

namespace tolvane::test {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

bj::object register_on(Peer& p, const std::string& id, const std::string& token) {
  p.send({{"type", "register_host"}, {"device_id", id}, {"host_token", token}});
  return p.recv();
}

// Strips only spaces and tabs from both ends, so " 123456789\t" gives "123456789". An all-blank or
// empty string gives an empty string, because find_first_not_of then returns npos.
std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Lengths on either side of the relay's minimum token length: 24 characters are accepted and 23
// are refused. kOther is simply a token that differs from the default one.
const std::string kToken24(24, 'k');
const std::string kToken23(23, 'k');
const std::string kOther(43, 'o');

// type is the expected reply type. text is the expected identity when that type is
// host_registered, otherwise the expected reason. has_device_id says whether the reply echoes
// device_id.
struct RegCase {
  const char* name;
  std::string device_id;
  std::string token;
  const char* type;
  const char* text;  // identity or reason
  bool has_device_id;
};

TEST(RelayRegistry, ClaimVerifyAndRefusalsInOrder) {
  RelayProcess relay;
  Peer host = relay.connect();
  const std::string tok = RelayProcess::default_token();
  // The cases run in order on one connection and build on each other. The first claims 123456789,
  // and later ones verify or are refused against that claim. 555555555 is claimed only by the
  // 24-character case, after two refusals recorded nothing for it.
  const RegCase cases[] = {
      {"first claim", "123456789", tok, "host_registered", "claimed", true},
      {"same token verifies", "123456789", tok, "host_registered", "verified", true},
      {"surrounding blanks are trimmed", " 123456789\t", "  " + tok + " ", "host_registered", "verified", true},
      {"another token is refused", "123456789", kOther,
       "host_registration_denied", "This Device ID belongs to another Tolvane installation. Generate a new identity on this device.", true},
      {"23 characters are too few", "555555555", kToken23, "host_registration_denied",
       "This relay requires a private host token. Update Tolvane to v0.7 or newer.", true},
      {"no token at all", "555555555", "", "host_registration_denied",
       "This relay requires a private host token. Update Tolvane to v0.7 or newer.", true},
      {"24 characters suffice (and nothing was recorded before)", "555555555", kToken24, "host_registered", "claimed", true},
      {"eight digits", "12345678", tok, "host_registration_denied", "Invalid Device ID.", false},
      {"ten digits", "1234567890", tok, "host_registration_denied", "Invalid Device ID.", false},
      {"letters", "12345678a", tok, "host_registration_denied", "Invalid Device ID.", false},
      {"empty", "", tok, "host_registration_denied", "Invalid Device ID.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = register_on(host, c.device_id, c.token);
    EXPECT_EQ(type_of(m), c.type);
    // Successful replies carry the result in identity and refusals carry it in reason.
    const char* member = std::string(c.type) == "host_registered" ? "identity" : "reason";
    EXPECT_EQ(m.at(member), c.text);
    EXPECT_EQ(m.contains("device_id"), c.has_device_id);
    // The echo is the trimmed ID. Replies to an invalid ID carry no device_id at all.
    if (c.has_device_id) EXPECT_EQ(m.at("device_id"), trimmed(c.device_id));
  }
  // Refused registrations leave the earlier successful one in place.
  Peer viewer = relay.connect();
  // If any later refusal had replaced or dropped the 555555555 registration, this request would
  // not reach the host.
  viewer.send({{"type", "request_session"}, {"device_id", "555555555"}});
  host.recv("session_request");
}

TEST(RelayRegistry, FileFormatAndRestart) {
  TempDir dir;
  // Two folders that do not exist yet, so the relay has to create them before it can save.
  const fs::path path = dir.path() / "new" / "folder" / "reg.json";
  const std::string tok = RelayProcess::default_token();
  {
    RelayProcess relay(Env{{"TOLVANE_REGISTRY_PATH", path.string()}});
    // The second start-up line reports the registry path and how many IDs it loaded.
    EXPECT_EQ(relay.startup_lines()[1], "Host identity registry: " + path.string() + " (0 claimed IDs)");
    Peer host = relay.host("123456789", tok);
    // Answered only after the save: the file holds the claim now.
    const std::string text = read_file(path);
    std::smatch m;
    // The whole file must match: two-space indents, the row members in the order created_at,
    // last_seen, token_sha256, and the digest as 64 lower-case hex digits. The groups capture both
    // timestamps and the digest.
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex("\\{\n  \"123456789\": \\{\n    \"created_at\": ([0-9]+),\n    \"last_seen\": ([0-9]+),\n"
                                            "    \"token_sha256\": \"([0-9a-f]{64})\"\n  \\}\n\\}")))
        << text;
    // A fresh claim is first seen when it is created, so both timestamps are equal.
    EXPECT_EQ(m[1], m[2]);
    // The file stores the SHA-256 hex of the token, never the token itself.
    EXPECT_EQ(m[3], crypto::sha256_hex(tok));
    // The save leaves no .tmp file behind next to the registry.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    relay.host("000000001", kToken24);
    host.ws.close();
    relay.process().signal(SIGTERM);
    // The relay must exit with status 0 on SIGTERM before the file is read outside it.
    EXPECT_EQ(relay.process().wait(), 0);
  }
  auto rows = bj::parse(read_file(path)).as_object();
  // Both claims, the default token's and the 24-character one, were written.
  EXPECT_EQ(rows.size(), 2u);
  {
    RelayProcess relay(Env{{"TOLVANE_REGISTRY_PATH", path.string()}});
    // A restart on the same file loads both claims. The stored digest still verifies the old token
    // and still refuses another one.
    EXPECT_EQ(relay.startup_lines()[1], "Host identity registry: " + path.string() + " (2 claimed IDs)");
    Peer p = relay.connect();
    EXPECT_EQ(register_on(p, "123456789", kOther).at("reason"),
              "This Device ID belongs to another Tolvane installation. Generate a new identity on this device.");
    EXPECT_EQ(register_on(p, "123456789", tok).at("identity"), "verified");
  }
}

TEST(RelayRegistry, UnreadableFilesLoadEmptyAndAreReplaced) {
  // A JSON array, broken JSON, an empty file and a bare string all load as an empty registry
  // instead of stopping the relay.
  for (const char* content : {"[1, 2, 3]", "{not json", "", "\"text\""}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const fs::path path = dir.path() / "reg.json";
    write_file(path, content);
    RelayProcess relay(Env{{"TOLVANE_REGISTRY_PATH", path.string()}});
    EXPECT_EQ(relay.startup_lines()[1], "Host identity registry: " + path.string() + " (0 claimed IDs)");
    // The first claim overwrites the unreadable content with a JSON object holding that claim.
    relay.host("123456789");
    auto v = bj::parse(read_file(path));
    ASSERT_TRUE(v.is_object());
    EXPECT_TRUE(v.as_object().contains("123456789"));
  }
}

TEST(RelayRegistry, HandEditedRowsAreRefusedAndKept) {
  TempDir dir;
  const fs::path path = dir.path() / "reg.json";
  // Four malformed rows: an array, a digest that is a number, no digest, and an empty digest
  // beside an extra member. The start-up line still counts all four as claimed.
  write_file(path, R"({"111111111": [1], "222222222": {"token_sha256": 5}, "333333333": {"created_at": 1}, "444444444": {"token_sha256": "", "note": "kept"}})");
  // The token requirement is off so tokenless registrations get past it and reach the registry
  // comparison.
  RelayProcess relay(Env{{"TOLVANE_REGISTRY_PATH", path.string()}, {"TOLVANE_REQUIRE_HOST_TOKEN", "0"}});
  EXPECT_EQ(relay.startup_lines()[1], "Host identity registry: " + path.string() + " (4 claimed IDs)");
  Peer p = relay.connect();
  const std::string claimed_elsewhere =
      "This Device ID belongs to another Tolvane installation. Generate a new identity on this device.";
  // A row that is not an object, or whose digest is not a string, matches no token and is refused.
  EXPECT_EQ(register_on(p, "111111111", "").at("reason"), claimed_elsewhere);
  EXPECT_EQ(register_on(p, "222222222", "").at("reason"), claimed_elsewhere);
  // A missing digest counts as the empty one: a tokenless host matches it.
  EXPECT_EQ(register_on(p, "333333333", "").at("identity"), "verified");
  // An empty digest matches only a tokenless host, so a real token is refused.
  EXPECT_EQ(register_on(p, "444444444", kToken24).at("reason"), claimed_elsewhere);
  // With the requirement off, a tokenless claim is stored with an empty digest.
  EXPECT_EQ(register_on(p, "555555555", "").at("identity"), "claimed");
  // The save rewrites the file but keeps malformed rows exactly as found, and keeps extra members
  // on rows it reads.
  auto rows = bj::parse(read_file(path)).as_object();
  EXPECT_EQ(rows.at("111111111"), bj::parse("[1]"));
  EXPECT_EQ(rows.at("222222222"), bj::parse(R"({"token_sha256": 5})"));
  EXPECT_EQ(rows.at("444444444").at("note"), "kept");
  EXPECT_EQ(rows.at("555555555").at("token_sha256"), "");
}

TEST(RelayRegistry, TokenRequirementSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool required;
  };
  // Only the exact value "0" turns the requirement off. Unset, "1", "false" and the empty string
  // all keep it on.
  for (const Case& c : {Case{std::nullopt, true}, Case{"1", true}, Case{"false", true}, Case{"", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    RelayProcess relay(Env{{"TOLVANE_REQUIRE_HOST_TOKEN", c.value}});
    Peer p = relay.connect();
    auto m = register_on(p, "123456789", "");
    if (c.required) {
      EXPECT_EQ(m.at("reason"), "This relay requires a private host token. Update Tolvane to v0.7 or newer.");
    } else {
      EXPECT_EQ(m.at("identity"), "claimed");
      EXPECT_EQ(register_on(p, "123456789", "").at("identity"), "verified");
      // Even with the requirement off, a token cannot take over an ID that was claimed without
      // one.
      EXPECT_EQ(type_of(register_on(p, "123456789", kToken24)), "host_registration_denied");
      // With the requirement off, a five-character token is also accepted for a new claim.
      EXPECT_EQ(register_on(p, "987654321", "short").at("identity"), "claimed");
    }
  }
}

TEST(RelayRegistry, FailedSaveWarnsAndKeepsTheClaimInMemory) {
  TempDir dir;
  // A plain file named blocker stands where the registry folder would go, so the folder cannot be
  // created and every save fails.
  write_file(dir.path() / "blocker", "a file where a folder should be");
  const fs::path path = dir.path() / "blocker" / "reg.json";
  RelayProcess relay(Env{{"TOLVANE_REGISTRY_PATH", path.string()}});
  Peer p = relay.connect();
  // The reply still says claimed although the save failed.
  EXPECT_EQ(register_on(p, "123456789", kToken24).at("identity"), "claimed");
  // The warning arrives on the same stream as the start-up lines.
  auto warn = relay.process().read_line();
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->rfind("WARN registry save failed: ", 0), 0u) << *warn;
  // Something must follow the prefix: the warning carries a non-empty message.
  EXPECT_GT(warn->size(), std::string("WARN registry save failed: ").size());
  // The claim holds in memory, and each later failed save warns again.
  EXPECT_EQ(register_on(p, "123456789", kOther).at("reason"),
            "This Device ID belongs to another Tolvane installation. Generate a new identity on this device.");
  // A second new claim means another save attempt, and it warns again.
  EXPECT_EQ(register_on(p, "987654321", kToken24).at("identity"), "claimed");
  auto warn2 = relay.process().read_line();
  ASSERT_TRUE(warn2);
  EXPECT_EQ(warn2->rfind("WARN registry save failed: ", 0), 0u);
  // Nothing was ever written to disk.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tolvane::test
