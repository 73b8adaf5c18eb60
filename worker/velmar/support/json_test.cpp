/*
 * Pins the exact bytes the JSON writer produces and what the parser keeps or refuses. The writer
 * tests compare whole strings, so a changed space, escape or digit fails them; the parser tests
 * check key order, number kinds and rejected input.
 */
#include "velmar/support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmar {
namespace {

// Neither table is in sorted order, so sorted and build-order output differ at both depths. The
// string mixes an emoji, DEL, a line end, a quote and a backslash to reach each kind of escaping.
Value sample() {
  Table inner{{"é", "café"}, {"b", List{1, 2.5, true, nullptr}}};
  return Table{{"zeta", 1.0}, {"alpha", "😀\x7f\n\"\\"}, {"inner", inner}};
}

TEST(JsonDump, FormsOfOneDocument) {
  struct Case {
    const char* name;
    json::WriteOptions options;
    const char* expected;
  };
  const Case cases[] = {
      {"sorted escaped", json::SORTED_ESCAPED,
       R"({"alpha": "\ud83d\ude00\u007f\n\"\\", "inner": {"b": [1, 2.5, true, null], "\u00e9": "caf\u00e9"}, "zeta": 1.0})"},
      {"sorted raw keeps UTF-8 and DEL", json::SORTED_RAW,
       "{\"alpha\": \"😀\x7f\\n\\\"\\\\\", \"inner\": {\"b\": [1, 2.5, true, null], \"é\": \"café\"}, \"zeta\": 1.0}"},
      {"build order escaped", json::PLAIN_ESCAPED,
       R"({"zeta": 1.0, "alpha": "\ud83d\ude00\u007f\n\"\\", "inner": {"\u00e9": "caf\u00e9", "b": [1, 2.5, true, null]}})"},
      {"compact raw", json::COMPACT_RAW,
       "{\"zeta\":1.0,\"alpha\":\"😀\x7f\\n\\\"\\\\\",\"inner\":{\"é\":\"café\",\"b\":[1,2.5,true,null]}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(sample(), c.options), c.expected) << c.name;
}

TEST(JsonDump, IndentedByTwo) {
  Value v = Table{{"a", List{1, Table{}}}, {"b", List{}}};
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(json::dump(v, json::INDENTED), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(JsonDump, NumberForms) {
  struct Case {
    Value value;
    const char* expected;
  };
  // Shortest text that reads back to the same double: 0.1 + 0.2 needs all 17 digits because it is
  // not the double nearest 0.3.
  const Case cases[] = {
      {1.0, "1.0"},           {0.988, "0.988"},          {1e-05, "1e-05"},        {0.0001, "0.0001"},
      {1e16, "1e+16"},        {123456789012345.0, "123456789012345.0"},        {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"},                {int64_t{-42}, "-42"},   {0.0, "0.0"},
      {std::numeric_limits<double>::infinity(), "Infinity"},                     {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.expected);
}

TEST(JsonParse, KeepsOrderAndKinds) {
  // The last number is 2^64 - 1, too large for a signed 64-bit integer, so it is read as the
  // nearest double, 2^64.
  Value v = json::parse(R"({"b": 1, "a": [1.5, "x", null, false], "b": 2, "big": 18446744073709551615})");
  ASSERT_TRUE(v.is_table());
  const Table& t = v.as_table();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.entries()[0].first, "b");  // first position kept
  EXPECT_EQ(t.get("b"), Value(2));       // last value wins
  EXPECT_TRUE(t.get("a").as_list()[0].is_float());
  EXPECT_TRUE(t.get("big").is_float());
  EXPECT_EQ(json::dump(v), R"({"b": 2, "a": [1.5, "x", null, false], "big": 1.8446744073709552e+19})");
}

TEST(JsonParse, RejectsBadInput) {
  // Includes an invalid UTF-8 byte inside a string and extra text after a complete document.
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\xff\"", "[1] x"};
  for (const char* text : bad) EXPECT_THROW(json::parse(text), json::ParseError) << text;
  // 300 levels exceed the default limit of 256. The same text passes with 400, so depth alone
  // caused the refusal.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_THROW(json::parse(deep), json::ParseError);
  EXPECT_NO_THROW(json::parse(deep, 400));
}

}  // namespace
}  // namespace velmar
