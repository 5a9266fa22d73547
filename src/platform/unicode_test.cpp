#include "tolvane/platform/unicode.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(Unicode, PrintableClasses) {
  struct Case {
    char32_t c;
    bool printable;
  } cases[] = {
      {U'a', true},     {U' ', true},      {U'~', true},     {U'é', true},    {U'€', true},
      {U'😀', true},    {U'\r', false},    {U'\t', false},   {0x7F, false},   {0x85, false},
      {0xA0, false},    {0xAD, false},     {0x200B, false},  {0x2028, false}, {0x2029, false},
      {0x3000, false},  {0xFEFF, false},   {0xE0041, false}, {0x2010, true},  {0x2070, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable(c.c), c.printable) << std::hex << unsigned(c.c);
}

TEST(Unicode, DecodesAndRejects) {
  EXPECT_EQ(decode_utf8("aé€😀"), std::u32string(U"aé€😀"));
  EXPECT_EQ(decode_utf8(""), std::u32string());
  for (std::string bad : {"\xC3", "\xE2\x82", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(decode_utf8(bad)) << bad.size();
  for (char32_t c : {U'a', U'é', U'€', U'😀'}) EXPECT_EQ(decode_utf8(encode_utf8(c)), std::u32string(1, c));
}

TEST(Unicode, LowerCase) {
  EXPECT_EQ(to_lower(U'A'), U'a');
  EXPECT_EQ(to_lower(U'1'), U'1');
  EXPECT_EQ(to_lower(U'É'), U'é');
}

}  // namespace
}  // namespace tolvane::platform
