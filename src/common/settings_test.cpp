/*
 * Covers parsing edge cases (spaces, signs, non-digits, a lone sign, overlong input) and env_int
 * and env_int_in with unset, valid, non-numeric and out-of-range values.
 */
#include "tolvane/common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvane::settings {
namespace {

TEST(Settings, WholeNumbers) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"8787", 8787}, {" 42 ", 42}, {"+7", 7}, {"-3", -3}, {"0", 0},
      {"", std::nullopt}, {"abc", std::nullopt}, {"1.5", std::nullopt}, {"12a", std::nullopt},
      {"0x10", std::nullopt}, {"-", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_whole_number(text), expected) << text;
}

// Changes the real process environment and unsets the variable at the start and the end, so a
// value left over from elsewhere cannot affect the fallback case or later tests.
TEST(Settings, EnvironmentValues) {
  ::unsetenv("TOLVANE_TEST_SETTING");
  EXPECT_EQ(env_int("TOLVANE_TEST_SETTING", 5), 5);
  ::setenv("TOLVANE_TEST_SETTING", "12", 1);
  EXPECT_EQ(env_int("TOLVANE_TEST_SETTING", 5), 12);
  ::setenv("TOLVANE_TEST_SETTING", "twelve", 1);
  EXPECT_THROW(env_int("TOLVANE_TEST_SETTING", 5), SettingError);
  ::setenv("TOLVANE_TEST_SETTING", "70000", 1);
  // "70000" parses as a number, so the throw comes from the range check alone.
  EXPECT_THROW(env_int_in("TOLVANE_TEST_SETTING", 5, 1, 65535), SettingError);
  ::unsetenv("TOLVANE_TEST_SETTING");
}

}  // namespace
}  // namespace tolvane::settings
