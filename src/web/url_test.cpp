/*
 * Unit tests for the target helpers. They pin how split_target treats '?' and '#', which escapes
 * percent_decode keeps, which value query_param picks, and which URL paths map_url_path accepts or
 * refuses.
 */
#include "tolvane/web/url.h"

#include <gtest/gtest.h>

namespace tolvane::web {
namespace {

TEST(SplitTarget, SeparatesQueryAndDropsFragment) {
  auto t = split_target("/a/b?x=1&y=2#frag");
  EXPECT_EQ(t.path, "/a/b");
  EXPECT_EQ(t.query, "x=1&y=2");
  EXPECT_TRUE(t.has_query);
  t = split_target("/a#f?g");
  EXPECT_EQ(t.path, "/a");
  EXPECT_FALSE(t.has_query);
  // A bare '?' still counts as a query, only an empty one.
  t = split_target("/a?");
  EXPECT_TRUE(t.has_query);
  EXPECT_EQ(t.query, "");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("%00", false), std::string(1, '\0'));
}

TEST(QueryParam, TakesFirstNonEmptyValue) {
  struct Case {
    const char* query;
    const char* expected;
  } cases[] = {
      {"device_id=123456789", "123456789"},
      {"x=1&device_id=123+456+789&device_id=999", "123 456 789"},
      {"device_id=&device_id=42", "42"},
      {"device%5Fid=1%202", "1 2"},
      {"device_id", ""},
      {"", ""},
      {"other=123456789", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, "device_id"), c.expected) << c.query;
}

TEST(MapUrlPath, KeepsPlainNamesAndSkipsEmptyAndDot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(map_url_path("/"), V{});
  EXPECT_EQ(map_url_path("/index.html"), V{"index.html"});
  EXPECT_EQ(map_url_path("//assets/./logo%20big.png"), (V{"assets", "logo big.png"}));
  EXPECT_EQ(map_url_path("/a/b/"), (V{"a", "b"}));
  // "%2e" decodes to "." and is skipped like a plain dot, leaving no segments.
  EXPECT_EQ(map_url_path("/%2e"), V{});
}

TEST(MapUrlPath, RejectsEverythingThatCouldLeaveTheFolder) {
  const std::string long_segment(256, 'a');
  std::string long_path;
  // Forty segments of 200 bytes each. At 201 bytes per segment, plus 1 for the leading empty
  // segment, the running total passes 4096 at the twenty-first segment, so the path is refused
  // partway through.
  for (int i = 0; i < 40; ++i) long_path += "/" + std::string(200, 'b');
  const char* cases[] = {
      "/../etc/passwd", "/assets/../../x", "/%2e%2e/x", "/%2E%2E", "/a%2f..%2fb", "/a%2Fb",
      "/a%5cb",         "/a\\b",           "/C:/x",    "/c%3a/x", "/a%00.html",
  };
  for (const char* c : cases) EXPECT_FALSE(map_url_path(c)) << c;
  EXPECT_FALSE(map_url_path("/" + long_segment));
  // 255 bytes is the longest segment allowed; 256 is refused.
  EXPECT_TRUE(map_url_path("/" + long_segment.substr(1)));
  EXPECT_FALSE(map_url_path(long_path));
}

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
}

TEST(EncodePathSegment, EncodesReservedAndNonAscii) {
  EXPECT_EQ(encode_path_segment("a b#?/%.png"), "a%20b%23%3F%2F%25.png");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace tolvane::web
