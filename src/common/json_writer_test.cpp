/*
 * Checks the three layouts and key sorting against exact text, along with escaping, number
 * formatting, UTF-8 repair, and parsing each style back to an equal value.
 */
#include "tolvane/common/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tolvane::json {
namespace {

struct Case {
  const char* input;
  Style style;
  bool sort;
  const char* expected;
};

TEST(JsonWriter, Styles) {
  const Case cases[] = {
      {R"({"type":"chat","text":"h\u00e9 \ud83d\ude00","n":[1,2.5,true,null]})", Style::kCompact, false,
       R"({"type":"chat","text":"h\u00e9 \ud83d\ude00","n":[1,2.5,true,null]})"},
      {R"({"a":1,"b":{"c":"x"},"d":[]})", Style::kSpaced, false, R"({"a": 1, "b": {"c": "x"}, "d": []})"},
      {R"({"b":1,"a":{"d":[1,2],"c":{}}})", Style::kIndented, true,
       "{\n  \"a\": {\n    \"c\": {},\n    \"d\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 1\n}"},
      {R"({"b":1,"a":2})", Style::kIndented, false, "{\n  \"b\": 1,\n  \"a\": 2\n}"},
      {R"("tab\tquote\"back\\nl\nctl\u0001del\u007f/")", Style::kCompact, false,
       R"("tab\tquote\"back\\nl\nctl\u0001del\u007f/")"},
      {R"([1e-05,1e16,1234567.0,0.1,-0.5,100.0,-3])", Style::kCompact, false,
       R"([1e-05,1e+16,1234567.0,0.1,-0.5,100.0,-3])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(boost::json::parse(c.input), {c.style, c.sort}), c.expected) << c.input;
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  // The five bytes are 'a', a lone FF, 'b', and a three-byte lead cut short; the truncated
  // sequence yields one replacement character per byte.
  write_string(out, std::string("a\xff" "b\xe2\x82", 5));
  EXPECT_EQ(out, R"("a\ufffdb\ufffd\ufffd")");
}

TEST(JsonWriter, OutputParsesBackToTheSameValue) {
  auto v = boost::json::parse(R"({"x":[0.30000000000000004,-1e-300,"\u4e2d"],"y":{"z":false}})");
  for (auto style : {Style::kCompact, Style::kSpaced, Style::kIndented})
    EXPECT_EQ(boost::json::parse(to_string(v, {style})), v);
}

}  // namespace
}  // namespace tolvane::json
