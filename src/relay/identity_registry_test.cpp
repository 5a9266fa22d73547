// Group commit of the registry: claims wait for the save that holds them; verifications do not.
#include "identity_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "tolvane/common/crypto.h"

namespace tolvane::relay {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A scratch folder named after the process id and the running test, so concurrent runs and
// separate tests never share files; it is removed with its contents on scope exit.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tolvane-registry-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Whole file as a string; a missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keys go in out of order and come out sorted at both levels, two-space indented, with no final
// newline; an empty object prints as {}.
TEST(IdentityRegistry, FileTextIsSortedIndentedWithoutTrailingNewline) {
  boost::json::object rows;
  rows["222222222"] = {{"token_sha256", "b"}, {"last_seen", 5}, {"created_at", 4}};
  rows["111111111"] = {{"token_sha256", ""}, {"created_at", 1}, {"last_seen", 2}};
  EXPECT_EQ(IdentityRegistry::file_text(rows),
            "{\n  \"111111111\": {\n    \"created_at\": 1,\n    \"last_seen\": 2,\n    \"token_sha256\": \"\"\n  },\n"
            "  \"222222222\": {\n    \"created_at\": 4,\n    \"last_seen\": 5,\n    \"token_sha256\": \"b\"\n  }\n}");
  EXPECT_EQ(IdentityRegistry::file_text({}), "{}");
}

TEST(IdentityRegistry, ClaimsAreOnDiskWhenTheirWaitEnds) {
  TempDir dir;
  const auto path = dir.path / "sub" / "reg.json";
  IdentityRegistry reg(path.string(), true);
  reg.load();
  asio::io_context io;
  reg.start(io.get_executor());
  const std::string token(43, 't');

  // Many claims made back to back, each answered only once the file holds it.
  int answered = 0;
  // %09d gives the nine-digit ids 000000000 to 000000199, all new, so every check is a claim with
  // a non-zero ticket.
  for (int i = 0; i < 200; ++i) {
    char id[10];
    std::snprintf(id, sizeof id, "%09d", i);
    auto outcome = reg.check(id, token, 1000 + i);
    ASSERT_TRUE(outcome.accepted);
    ASSERT_EQ(outcome.text, "claimed");
    ASSERT_NE(outcome.save_ticket, 0u);
    // Each coroutine reads the file the moment its wait ends, so a claim answered before its save
    // would show up as a missing id.
    asio::co_spawn(io, [&, ticket = outcome.save_ticket, id = std::string(id)]() -> asio::awaitable<void> {
      co_await reg.wait_saved(ticket);
      auto rows = boost::json::parse(read(path)).as_object();
      EXPECT_TRUE(rows.contains(id)) << id;
      ++answered;
    }, asio::detached);
  }
  // Returns once all 200 waits have ended and no posted work remains.
  io.run();
  EXPECT_EQ(answered, 200);

  // A verification is answered at once and reaches the file with the next save.
  auto verified = reg.check("000000007", token, 5000);
  EXPECT_TRUE(verified.accepted);
  EXPECT_EQ(verified.text, "verified");
  EXPECT_EQ(verified.save_ticket, 0u);
  // The verification carried no ticket, so flush() is the only way to wait for its save, which may
  // sit up to a second for more.
  reg.flush();
  auto row = boost::json::parse(read(path)).at("000000007");
  EXPECT_EQ(row.at("created_at"), 1007);
  EXPECT_EQ(row.at("last_seen"), 5000);
  EXPECT_EQ(row.at("token_sha256"), boost::json::value(crypto::sha256_hex(token)));
  // The rename leaves no .tmp file behind.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  reg.stop();
}

TEST(IdentityRegistry, RefusalsRecordNothing) {
  TempDir dir;
  const auto path = dir.path / "reg.json";
  IdentityRegistry reg(path.string(), true);
  asio::io_context io;
  reg.start(io.get_executor());
  // 23 characters is one short of the minimum, so the refusal adds no row.
  EXPECT_FALSE(reg.check("123456789", std::string(23, 'x'), 1).accepted);
  EXPECT_EQ(reg.size(), 0u);
  // 24 characters meets the minimum and claims the id at time 1.
  EXPECT_TRUE(reg.check("123456789", std::string(24, 'x'), 1).accepted);
  // Same length but a different token is refused, so last_seen on disk must stay 1.
  auto other = reg.check("123456789", std::string(24, 'y'), 2);
  EXPECT_FALSE(other.accepted);
  reg.flush();
  EXPECT_EQ(boost::json::parse(read(path)).at("123456789").at("last_seen"), 1);
  reg.stop();
}

}  // namespace
}  // namespace tolvane::relay
