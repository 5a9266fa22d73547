/*
 * Exercises SettingsStore and the free helpers against a throwaway directory. The fixture makes a
 * unique root under /tmp and points the store two levels below it, so the store itself must create
 * both levels. Helpers plant and read files directly with standard streams, bypassing the store,
 * so the tests can check exact bytes. Table-driven cases cover identity, trust-ID and relay
 * checks, the indented JSON format, owner-only permissions and the fallbacks when the directory
 * cannot be used; the last tests change process environment variables.
 */
#include "identity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <set>
#include <sstream>

namespace tolvane::client {
namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates that directory; dir_ itself is
    // not created here.
    char tmpl[] = "/tmp/tolvane-settings-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ / "config" / "tolvane";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(std::string_view name, const std::string& content) {
    // Planted files get their modes from the process umask rather than from the store, so a later
    // 0600 check shows the store tightened them when rewriting.
    fs::create_directories(dir_);
    std::ofstream(dir_ / std::string(name), std::ios::binary) << content;
  }
  std::string read(std::string_view name) {
    std::ifstream in(dir_ / std::string(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the setuid, setgid and sticky bits as well, so 0600 means exactly owner read and
    // write.
    return st.st_mode & 07777;
  }

  fs::path root_, dir_;
};

TEST_F(SettingsStoreTest, HostIdentityKeptOnlyWhenValid) {
  // 43 characters, the length of a generated token.
  const std::string token43 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
  struct Case {
    const char* name;
    std::string content;
    bool kept;
    std::string device_id;
  } cases[] = {
      {"valid", R"({"device_id": "123456789", "host_token": ")" + token43 + R"("})", true, "123456789"},
      {"leading zero", R"({"device_id": "012345678", "host_token": ")" + token43 + R"("})", true, "012345678"},
      {"surrounding blanks", R"({"device_id": " 123456789\n", "host_token": "  )" + token43 + R"( "})", true,
       "123456789"},
      {"24-character token", R"({"device_id": "123456789", "host_token": "abcdefghijklmnopqrstuvwx"})", true,
       "123456789"},
      {"8 digits", R"({"device_id": "12345678", "host_token": ")" + token43 + R"("})", false, ""},
      {"10 digits", R"({"device_id": "1234567890", "host_token": ")" + token43 + R"("})", false, ""},
      {"letter in id", R"({"device_id": "12345678a", "host_token": ")" + token43 + R"("})", false, ""},
      {"23-character token", R"({"device_id": "123456789", "host_token": "abcdefghijklmnopqrstuvw"})", false, ""},
      {"missing token", R"({"device_id": "123456789"})", false, ""},
      {"null id", R"({"device_id": null, "host_token": ")" + token43 + R"("})", false, ""},
      {"array", R"(["123456789", ")" + token43 + R"("])", false, ""},
      {"not json", "device_id=123456789", false, ""},
      {"empty file", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no directory, so write recreates it and nothing from the previous case
    // carries over.
    fs::remove_all(dir_);
    write(kHostIdentityFile, c.content);
    SettingsStore store(dir_);
    auto id = store.load_or_create_host_identity();
    if (c.kept) {
      EXPECT_EQ(id.device_id, c.device_id);
      // The blanks case yields token43 after trimming, and the 24-character case its own token;
      // both are acceptable here.
      EXPECT_TRUE(id.host_token == token43 || id.host_token == "abcdefghijklmnopqrstuvwx") << id.host_token;
      // Compares raw bytes, so the blanks case also shows the file is left untouched rather than
      // rewritten in trimmed form.
      EXPECT_EQ(read(kHostIdentityFile), c.content) << "a valid file is not rewritten";
    } else {
      ASSERT_EQ(id.device_id.size(), 9u);
      EXPECT_EQ(id.device_id.find_first_not_of("0123456789"), std::string::npos);
      EXPECT_EQ(id.host_token.size(), 43u);
      EXPECT_EQ(id.host_token.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      // Two-space indentation, device_id before host_token and no trailing newline is the exact
      // text written for a fresh identity.
      EXPECT_EQ(read(kHostIdentityFile), "{\n  \"device_id\": \"" + id.device_id + "\",\n  \"host_token\": \"" +
                                             id.host_token + "\"\n}");
      // The planted file was created by ofstream, so 0600 here shows that rewriting tightens an
      // existing file, not just the mode of a new one.
      EXPECT_EQ(mode_of(dir_ / std::string(kHostIdentityFile)), 0600u);
    }
  }
}

TEST_F(SettingsStoreTest, DirectoryAndFilesAreOwnerOnlyAndIdentityIsStable) {
  SettingsStore store(dir_);
  auto first = store.load_or_create_host_identity();
  // Both the intermediate "config" directory and the settings directory were made by ensure_dir,
  // one component at a time.
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  auto trust = store.load_or_create_viewer_trust_id();
  EXPECT_EQ(trust.size(), 43u);
  boost::json::object devices{{"x", 1}};
  ASSERT_TRUE(store.save_trusted_devices(devices));
  // save_relay signals success with no error text, hence ASSERT_FALSE; the loopback value is
  // stored without any check.
  ASSERT_FALSE(store.save_relay("ws://127.0.0.1:1"));
  for (auto name : {kHostIdentityFile, kViewerTrustIdFile, kTrustedDevicesFile, kNetworkFile})
    EXPECT_EQ(mode_of(dir_ / std::string(name)), 0600u) << name;
  EXPECT_EQ(read(kViewerTrustIdFile), trust) << "no newline";

  // A second store over the same directory reads back the same identity and trust ID, and nothing
  // is regenerated.
  SettingsStore again(dir_);
  auto second = again.load_or_create_host_identity();
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(second.host_token, first.host_token);
  EXPECT_EQ(again.load_or_create_viewer_trust_id(), trust);
}

TEST_F(SettingsStoreTest, UnwritableDirectoryStillYieldsAnIdentityForThisRun) {
  fs::remove_all(dir_);
  fs::create_directories(dir_.parent_path());
  // A regular file at the settings path makes mkdir report EEXIST and the final stat find a
  // non-directory, so every read and write of this store fails.
  std::ofstream(dir_) << "a file where the directory should be";
  SettingsStore store(dir_);
  EXPECT_TRUE(store.ensure_dir().has_value());
  auto a = store.load_or_create_host_identity();
  auto b = store.load_or_create_host_identity();
  EXPECT_EQ(a.device_id.size(), 9u);
  // Tokens are compared rather than device IDs, since two random nine-digit IDs could coincide
  // while two 43-character tokens practically cannot.
  EXPECT_NE(a.host_token, b.host_token) << "nothing could be kept, so each start makes another";
  EXPECT_EQ(store.load_or_create_viewer_trust_id().size(), 43u);
  EXPECT_TRUE(store.load_trusted_devices().empty());
  EXPECT_FALSE(store.save_trusted_devices({}));
  EXPECT_TRUE(store.save_relay("x").has_value());
}

TEST_F(SettingsStoreTest, ViewerTrustIdKeptWhenLongEnough) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"  abcdefghijklmnopqrstuvwx\n", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw", std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Cases share one directory; each write replaces the previous content, and a replaced ID must
    // appear in the file exactly.
    write(kViewerTrustIdFile, c.content);
    auto id = SettingsStore(dir_).load_or_create_viewer_trust_id();
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
    } else {
      EXPECT_EQ(id.size(), 43u);
      EXPECT_EQ(read(kViewerTrustIdFile), id);
    }
  }
}

TEST_F(SettingsStoreTest, TrustedDevicesLoadOnlyFromAnObject) {
  SettingsStore store(dir_);
  EXPECT_TRUE(store.load_trusted_devices().empty()) << "missing file";
  // All but "{not json" parse, yet none is an object, so each loads as an empty map.
  for (std::string bad : {"[1, 2]", "\"text\"", "{not json", "42", "null"}) {
    write(kTrustedDevicesFile, bad);
    EXPECT_TRUE(store.load_trusted_devices().empty()) << bad;
  }
  write(kTrustedDevicesFile, R"({"b": {"keep_approved": false}, "a": "anything"})");
  auto map = store.load_trusted_devices();
  ASSERT_EQ(map.size(), 2u);
  // boost::json::object keeps insertion order, so "b" coming first shows the file's order survives
  // loading.
  EXPECT_EQ(map.begin()->key(), "b") << "members kept as they are, in order";

  // A non-object is planted first so that the save has to overwrite it completely.
  write(kTrustedDevicesFile, "[]");
  boost::json::object devices;
  devices["viewer-1"] = boost::json::object{
      {"permissions", boost::json::object{{"view", true}, {"control", false}, {"chat", true}, {"files", false},
                                          {"audio", true}}},
      {"keep_approved", true},
      {"created_at", 1700000000.25}};
  ASSERT_TRUE(store.save_trusted_devices(devices));
  // Each nesting level indents two more spaces and the double keeps its fraction; the next check
  // confirms the file loads back equal to the map.
  EXPECT_EQ(read(kTrustedDevicesFile),
            "{\n  \"viewer-1\": {\n    \"permissions\": {\n      \"view\": true,\n      \"control\": false,\n"
            "      \"chat\": true,\n      \"files\": false,\n      \"audio\": true\n    },\n"
            "    \"keep_approved\": true,\n    \"created_at\": 1700000000.25\n  }\n}");
  EXPECT_EQ(store.load_trusted_devices(), devices);
}

TEST(RelayNormalisation, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://relay.example.com/", "wss://relay.example.com/relay"},
      {"https://relay.example.com", "wss://relay.example.com/relay"},
      {"wss://relay.example.com///", "wss://relay.example.com/relay"},
      {"wss://relay.example.com:8443", "wss://relay.example.com:8443/relay"},
      {"wss://relay.example.com/custom/path", "wss://relay.example.com/custom/path"},
      {"wss://relay.example.com/relay/", "wss://relay.example.com/relay/"},
      {"http://192.168.1.5:8792", "ws://192.168.1.5:8792"},
      {"http://192.168.1.5:8792/", "ws://192.168.1.5:8792/"},
      {"ws://relay.example.com", "ws://relay.example.com"},
      {"HTTPS://relay.example.com", "HTTPS://relay.example.com"},
      {"  wss://relay.example.com \t", "wss://relay.example.com/relay"},
      {"relay.example.com", "relay.example.com"},
      {"", ""},
      {"   ", ""},
      {"wss://", "wss://"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_relay(c.in), c.out) << '"' << c.in << '"';
}

TEST(RelayNormalisation, LoopbackTest) {
  struct Case {
    const char* in;
    bool loopback;
  } cases[] = {
      {"ws://127.0.0.1:8792", true},   {"ws://LOCALHOST:1", true},          {"", true},
      {"  ", true},                    {"wss://mylocalhostbox.example", true}, {"ws://[::1]:8792", false},
      {"wss://relay.example/relay", false}, {"ws://127.0.0.2", false},
  };
  // Plain substring checks: a host that merely contains "localhost" counts, while IPv6 ::1 and
  // other 127.x addresses do not.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_relay(c.in), c.loopback) << '"' << c.in << '"';
}

TEST_F(SettingsStoreTest, RelayChoiceAtStart) {
  const std::string def(default_public_relay());
  struct Case {
    const char* name;
    std::string env_relay;
    bool lan;
    std::optional<std::string> file;
    std::string expected;
  } cases[] = {
      {"env wins, normalised", "https://r.example/", false, R"({"relay": "wss://saved.example/relay"})",
       "wss://r.example/relay"},
      {"env loopback outside LAN mode", "ws://127.0.0.1:9000", false, std::nullopt, "ws://127.0.0.1:9000"},
      {"saved remote", "", false, R"({"relay": " https://saved.example "})", "wss://saved.example/relay"},
      {"saved loopback passed over outside LAN", "", false, R"({"relay": "ws://127.0.0.1:8792"})", def},
      {"saved loopback kept in LAN mode", "", true, R"({"relay": "ws://127.0.0.1:8792"})", "ws://127.0.0.1:8792"},
      {"null relay", "", false, R"({"relay": null})", def},
      {"missing relay, LAN", "", true, R"({})", "ws://127.0.0.1:8792"},
      {"not an object", "", false, R"(["wss://x.example/relay"])", def},
      {"no file, LAN", "", true, std::nullopt, "ws://127.0.0.1:8792"},
      {"no file", "", false, std::nullopt, def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (c.file) write(kNetworkFile, *c.file);
    ClientEnv env;
    env.relay_override = c.env_relay;
    env.lan_mode = c.lan;
    env.lan_relay_port = 9999;  // never used for the default
    EXPECT_EQ(SettingsStore(dir_).load_relay_setting(env), c.expected);
    if (c.file) EXPECT_EQ(read(kNetworkFile), *c.file) << "reading never rewrites the file";
  }
  EXPECT_TRUE(def.starts_with("wss://") && def.ends_with("/relay")) << def;
}

TEST_F(SettingsStoreTest, SavedRelayFileFormat) {
  SettingsStore store(dir_);
  ASSERT_FALSE(store.save_relay(""));
  EXPECT_EQ(read(kNetworkFile), "{\n  \"relay\": \"\"\n}");
  ASSERT_FALSE(store.save_relay("wss://r\xC3\xA9lay.example/relay"));
  EXPECT_EQ(read(kNetworkFile), "{\n  \"relay\": \"wss://r\\u00e9lay.example/relay\"\n}");
}

TEST(Identity, GeneratedValuesHaveTheirForm) {
  std::set<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    auto id = generate_device_id();
    ASSERT_EQ(id.size(), 9u);
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    auto key = generate_password();
    ASSERT_EQ(key.size(), 6u);
    ASSERT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos) << key;
    keys.insert(key);
  }
  // With 36^6, about 2.18 billion, possible keys, 200 draws almost never collide, so more than ten
  // repeats points to a biased generator.
  EXPECT_GT(keys.size(), 190u) << "keys repeat far more than chance allows";
}

TEST(ClientEnvironment, PortsMustBeNumbers) {
  ::setenv("TOLVANE_LAN_RELAY_PORT", "87x", 1);
  // A port with trailing non-digits makes from_environment throw.
  EXPECT_THROW(ClientEnv::from_environment(), std::exception);
  ::setenv("TOLVANE_LAN_RELAY_PORT", "9001", 1);
  ::setenv("TOLVANE_LAN_MODE", "true", 1);
  ::setenv("TOLVANE_RELAY", "  ws://h:1  ", 1);
  auto env = ClientEnv::from_environment();
  EXPECT_EQ(env.lan_relay_port, 9001);
  EXPECT_FALSE(env.lan_mode) << "only \"1\" switches LAN mode on";
  EXPECT_EQ(env.relay_override, "ws://h:1");
  ::unsetenv("TOLVANE_LAN_MODE");
  // With TOLVANE_LAN_MODE unset while TOLVANE_LAN_RELAY_PORT is still set, from_environment
  // reports LAN mode on.
  EXPECT_TRUE(ClientEnv::from_environment().lan_mode);
  ::unsetenv("TOLVANE_LAN_RELAY_PORT");
  ::unsetenv("TOLVANE_RELAY");
}

TEST(SettingsDirectory, FollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(SettingsStore::default_dir(), fs::path("/x/conf/tolvane"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  // An empty XDG_CONFIG_HOME is treated as unset and HOME/.config is used; unsetting it gives the
  // same path.
  EXPECT_EQ(SettingsStore::default_dir(), fs::path("/home/someone/.config/tolvane"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SettingsStore::default_dir(), fs::path("/home/someone/.config/tolvane"));
}

}  // namespace
}  // namespace tolvane::client
