/*
 * Checks both formatters against one known instant. Checks the parser against all three date
 * forms, surrounding whitespace, a round trip through format_http_date, and inputs that each break
 * one rule.
 */
#include "tolvane/web/http_date.h"

#include <gtest/gtest.h>

namespace tolvane::web {
namespace {

constexpr std::time_t kSample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdateAndLogTime) {
  EXPECT_EQ(format_http_date(kSample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_log_time(kSample), "06/Nov/1994:08:49:37 +0000");
}

TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), kSample);
  EXPECT_EQ(parse_http_date(" Sun, 06 Nov 1994 08:49:37 GMT "), kSample);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kSample);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), kSample);
  EXPECT_EQ(parse_http_date(format_http_date(1'800'000'000)), 1'800'000'000);
  // In order: empty text, no matching layout, a zone other than GMT, an unknown month, a one-digit
  // day that changes the length, hour 25, and a single space before an asctime day.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Xyz 1994 08:49:37 GMT",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun Nov 6 08:49:37 1994"})
    EXPECT_FALSE(parse_http_date(bad)) << bad;
}

}  // namespace
}  // namespace tolvane::web
