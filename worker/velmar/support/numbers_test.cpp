/*
 * Pins the exact texts and values of the number helpers, mostly at their edges: ties, signs,
 * misplaced characters and the ends of the 64-bit range. Comparisons of doubles are exact on
 * purpose, because a rounded result must be the very double its decimal literal reads as.
 */
#include "velmar/support/numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmar::numbers {
namespace {

TEST(Numbers, RoundHalfEvenOnTheBinaryValue) {
  struct Case {
    double value;
    int digits;
    double expected;
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 2 and 8.
  // 0.12345 is stored slightly high and goes up to 0.1235, although 4 is even.
  const Case cases[] = {
      {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67}, {0.98765, 3, 0.988}, {1.0, 4, 1.0},
      {0.5, 0, 0.0},    {1.5, 0, 2.0},    {2.5, 0, 2.0},    {0.12345, 4, 0.1235}, {-0.125, 2, -0.12},
      {0.97, 4, 0.97},
  };
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.value, c.digits), c.expected) << c.value;
}

TEST(Numbers, Texts) {
  EXPECT_EQ(shortest_float_text(2.1), "2.1");
  EXPECT_EQ(shortest_float_text(1e22), "1e+22");
  EXPECT_EQ(shortest_float_text(1.5e-7), "1.5e-07");
  EXPECT_EQ(shortest_float_text(100.0), "100.0");
  // 0.4125 is no tie either: its stored value lies just below, so it rounds down.
  EXPECT_EQ(format_fixed(0.4125, 3), "0.412");
  EXPECT_EQ(format_fixed(3.0505, 3), "3.050");
  EXPECT_EQ(format_fixed(2.1, 1), "2.1");
}

TEST(Numbers, ParseIntAndFloat) {
  EXPECT_EQ(parse_int("  -12 "), -12);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("1_000"), 1000);
  for (const char* bad : {"", " ", "1.5", "1__0", "_1", "0x10", "12a", "9223372036854775808"}) {
    EXPECT_FALSE(parse_int(bad).has_value()) << bad;
  }
  // The same digits without the minus are refused above, since the negative range reaches one
  // further.
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_float(" 1.5 "), 1.5);
  EXPECT_EQ(parse_float(".5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_EQ(parse_float("-2e3"), -2000.0);
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isinf(*parse_float("1e999")));
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", "1,5", "nan1"}) {
    EXPECT_FALSE(parse_float(bad).has_value()) << bad;
  }
  EXPECT_EQ(truncate_to_int(-2.9), -2);
  EXPECT_FALSE(truncate_to_int(1e300).has_value());
}

TEST(Numbers, DecimalDigitsOfAnyScript) {
  EXPECT_EQ(parse_decimal_digits("2024"), 2024);
  EXPECT_EQ(parse_decimal_digits("0015"), 15);
  EXPECT_EQ(parse_decimal_digits("\u0662\u0660\u0662\u0664"), 2024);  // Arabic-Indic
  EXPECT_EQ(parse_decimal_digits("\uff11\uff15"), 15);                  // full width
  // The largest accepted value; one more is in the refused list below.
  EXPECT_EQ(parse_decimal_digits("9223372036854775807"), INT64_MAX);
  // Superscripts are digits but not decimal digits; int() refuses them too.
  for (const char* bad : {"", " 1", "-1", "1_0", "\u00b2", "9223372036854775808", "\xff"}) {
    EXPECT_FALSE(parse_decimal_digits(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmar::numbers
