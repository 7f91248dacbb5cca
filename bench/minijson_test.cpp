/*
 * Checks the parser and LeadingType with gtest. The cases cover a nested server envelope read
 * through at, get, str and num, duplicate keys in one object, a set of malformed texts that must
 * all be refused, nesting deeper than the parser's bound of 64, and reading the type from the
 * leading bytes only.
 */
#include "minijson.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The shapes the generator depends on: a broadcast envelope with a nested match
// state, and the fields it reads from it.
TEST(MiniJSON, ReadsANestedServerEnvelope) {
  // In the C++ literal, \\\" becomes \" in the JSON, which unescapes to A "x". The value -3.5e1
  // goes through from_chars and reads back as -35.
  const std::string msg =
      "{\"type\":\"turn_start\",\"sequence\":3,\"match_id\":\"mat_1\",\"data\":{\"state\":{"
      "\"match_id\":\"mat_1\",\"seed\":-7,\"players\":[{\"id\":\"plr_a\",\"display_name\":\"A \\\"x\\\"\","
      "\"rating\":1000},{\"id\":\"plr_b\",\"display_name\":\"B\",\"rating\":1000}],\"tanks\":[],"
      "\"terrain\":null,\"current_player_index\":1,\"round\":1,\"wind\":-3.5e1,\"status\":\"in_game\"}}}\n";
  EXPECT_EQ(minijson::LeadingType(msg), "turn_start");
  auto v = minijson::Parse(msg);
  ASSERT_TRUE(v);
  const minijson::Value* state = v->at({"data", "state"});
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->get("match_id")->str(), "mat_1");
  EXPECT_EQ(*state->get("current_player_index")->num(), 1);
  EXPECT_EQ(*state->get("seed")->num(), -7);
  EXPECT_EQ(*state->get("wind")->num(), -35);
  ASSERT_EQ(state->get("players")->items.size(), 2u);
  EXPECT_EQ(state->get("players")->items[1].get("id")->str(), "plr_b");
  EXPECT_EQ(state->get("players")->items[0].get("display_name")->str(), "A \"x\"");
  EXPECT_EQ(state->get("terrain")->kind, minijson::Value::Kind::Null);
  EXPECT_EQ(v->at({"data", "state", "missing"}), nullptr);
  // at stops with nullptr at the first step whose value is not an object; "type" holds a string,
  // so get("nested") gives nullptr.
  EXPECT_EQ(v->at({"type", "nested"}), nullptr);  // a path through a non-object
}

TEST(MiniJSON, LastOfRepeatedKeysWins) {
  auto v = minijson::Parse("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get("a")->num(), 2);
}

TEST(MiniJSON, RefusesMalformedText) {
  for (const char* bad : {"", "{", "{\"a\":}", "{\"a\" 1}", "[1,]", "{\"a\":1}x", "\"open", "{\"a\":tru}",
                          "{\"a\":\"\\q\"}", "1.2.3"}) {
    // "1.2.3" passes the character scan, but from_chars stops at the second dot, so p differs from
    // the end and the number is refused. "tru" matches no literal and has no number characters.
    EXPECT_FALSE(minijson::Parse(bad)) << bad;
  }
  // 200 open brackets pass kMaxDepth, so value fails at depth 65 before it recurses any deeper.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(minijson::Parse(deep));  // nesting is bounded, not a stack overflow
}

TEST(MiniJSON, LeadingTypeNeedsTheTypeKeyFirst) {
  EXPECT_EQ(minijson::LeadingType("{\"type\":\"pong\",\"data\":{}}\n"), "pong");
  // Only the exact prefix {"type":" with no blanks counts, so a type key placed later gives an
  // empty view.
  EXPECT_EQ(minijson::LeadingType("{\"data\":{},\"type\":\"pong\"}"), "");
  // No closing quote after the type, so find gives npos and the result is empty.
  EXPECT_EQ(minijson::LeadingType("{\"type\":\"pong"), "");
}

}  // namespace
