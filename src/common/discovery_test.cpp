/*
 * Pins the datagram text and size, and runs the responder and the prober against well-formed,
 * mistyped and malformed datagrams.
 */
#include "tolvane/common/discovery.h"

#include <gtest/gtest.h>

namespace tolvane::discovery {
namespace {

TEST(Discovery, DatagramForms) {
  auto probe = make_probe("123456789");
  // Key order and spacing are part of the expected text, so changing either in make_probe or in
  // the writer style breaks this check.
  EXPECT_EQ(probe, R"({"type": "tolvane_discover", "device_id": "123456789", "version": "0.8.0"})");
  EXPECT_EQ(probe.size(), 74u);
  auto answer = make_answer("123456789", 8792, 8082);
  EXPECT_EQ(answer.size(), 108u);
}

TEST(Discovery, ResponderAnswersOnlyRegisteredIds) {
  // Only this exact ID is registered, so the padded case passes only because answer_for trims the
  // ID before asking.
  auto registered = [](const std::string& id) { return id == "123456789"; };
  struct Case {
    const char* datagram;
    bool answered;
  };
  const Case cases[] = {
      {R"({"type": "tolvane_discover", "device_id": "123456789", "version": "0.8.0"})", true},
      {R"({"type": "tolvane_discover", "device_id": "  123456789 "})", true},
      {R"({"type": "tolvane_discover", "device_id": "987654321"})", false},
      {R"({"type": "tolvane_here", "device_id": "123456789"})", false},
      {R"({"device_id": "123456789"})", false},
      {R"(["tolvane_discover"])", false},
      {"not json", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    auto a = answer_for(c.datagram, registered, 8792, 8082);
    EXPECT_EQ(a.has_value(), c.answered) << c.datagram;
    if (a) {
      // Every answered case must produce the same answer, carrying the trimmed ID.
      EXPECT_EQ(*a, make_answer("123456789", 8792, 8082));
    }
  }
}

TEST(Discovery, ProberMatchesAnswers) {
  struct Case {
    const char* datagram;
    std::optional<std::int64_t> port;
  };
  // The default 8787 differs from the answered 8792, which shows when the fallback was taken. A
  // zero or absent port falls back, while a quoted or fractional port drops the answer.
  const Case cases[] = {
      {R"({"type": "tolvane_here", "device_id": "123456789", "relay_port": 8792})", 8792},
      {R"({"type": "tolvane_here", "device_id": "123456789"})", 8787},
      {R"({"type": "tolvane_here", "device_id": "123456789", "relay_port": 0})", 8787},
      {R"({"type": "tolvane_here", "device_id": "123456789", "relay_port": "8792"})", std::nullopt},
      {R"({"type": "tolvane_here", "device_id": "123456789", "relay_port": 87.5})", std::nullopt},
      {R"({"type": "tolvane_here", "device_id": "111111111", "relay_port": 8792})", std::nullopt},
      {R"({"type": "tolvane_discover", "device_id": "123456789"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_answer(c.datagram, "123456789", 8787), c.port) << c.datagram;
}

}  // namespace
}  // namespace tolvane::discovery
