/*
 * Checks the regex wrapper through its public interface: anchoring, groups, Unicode classes, the
 * translated pattern forms, replacing and splitting, and failures. Patterns are raw strings, so
 * their backslashes reach the translation step untouched.
 */
#include "velmar/support/regex.h"

#include <gtest/gtest.h>

namespace velmar::re {
namespace {

using Strings = std::vector<std::string>;

TEST(Regex, SearchMatchAndFullMatch) {
  Regex date(R"(date\s*(?:no|number)?)");
  EXPECT_TRUE(date.full_matches("date"));
  EXPECT_TRUE(date.full_matches("date no"));
  EXPECT_FALSE(date.full_matches("dated"));
  EXPECT_FALSE(Regex("a$").full_matches("a\n"));  // full match is not "$"
  EXPECT_TRUE(Regex("a|ab").full_matches("ab"));  // backtracks into the alternation
  EXPECT_TRUE(Regex("a$").contains_match("a\n"));
  EXPECT_FALSE(Regex("b").match("ab").has_value());
  EXPECT_TRUE(Regex("b").match("ab", 1).has_value());
}

// The optional third group finds no separator after "03", so it is unset. It still counts in
// group_count, which reflects the pattern and not the match.
TEST(Regex, GroupsNamedAndUnset) {
  Regex r(R"((?P<day>\d{1,2})[./-](?P<month>\d{1,2})(?:[./-](\d+))?)");
  auto m = r.search("on 15.03 and");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("day"), "15");
  EXPECT_EQ(m->group("month"), "03");
  EXPECT_FALSE(m->matched(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->group_count(), 3u);
}

TEST(Regex, UnicodeAwareClassesAndCaseless) {
  EXPECT_TRUE(Regex(R"(^\w+$)").full_matches("Zoë"));
  EXPECT_TRUE(Regex(R"(\bcafé\b)", IGNORECASE).contains_match("Le CAFÉ ouvert"));
  EXPECT_TRUE(Regex(R"(\d)").contains_match("٣"));
  // The literal is split because b would otherwise be read as another hex digit of \x1f; the \xff
  // subjects below are split before c for the same reason.
  EXPECT_TRUE(Regex(R"(a\sb)").full_matches("a\x1f" "b"));  // U+001F is white space here
  EXPECT_TRUE(Regex(R"([\s,]+)").full_matches(" ,\x1c"));
  EXPECT_FALSE(Regex(R"(\S)").contains_match("\x1d"));
  EXPECT_TRUE(Regex(R"(end\Z)").contains_match("the end"));
  EXPECT_FALSE(Regex(R"(end\Z)").contains_match("the end\n"));
  EXPECT_TRUE(Regex(R"(^x{,2}$)").full_matches("xx"));
  EXPECT_TRUE(Regex(R"((?<=\d)\u2013)").contains_match("1\u2013"));
  EXPECT_TRUE(Regex(R"((?im)^\s*date\s*:?\s*(.+)$)").contains_match("x\n DATE: 1 May\ny"));
  EXPECT_FALSE(Regex("b").contains_match("a\xff" "c"));
  EXPECT_TRUE(Regex("c").contains_match("a\xff" "c"));
}

TEST(Regex, FindAllSubstituteAndSplit) {
  // Empty matches before a, b and d and at the end each insert a dash, and x is replaced by one,
  // which puts two dashes between b and d.
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(Regex(R"(\s+)").sub(" ", "a \t b\n\nc"), "a b c");
  EXPECT_EQ(Regex(R"((\w+)@(\w+))").sub(R"(\2 at \g<1>\n)", "me@host"), "host at me\n");
  EXPECT_EQ(Regex(R"((?P<w>o))").sub(R"([\g<w>])", "foo", 1), "f[o]o");
  EXPECT_EQ(Regex(R"(\d)").sub([](const Match& m) { return "<" + m.str() + ">"; }, "a1b2"), "a<1>b<2>");
  // At offset 0 the empty \b match comes first, then the retry for a non-empty match finds a at
  // the same place.
  EXPECT_EQ(Regex(R"(\b|a)").find_all_strings("a"), (Strings{"", "a", ""}));
  EXPECT_EQ(Regex(R"((\d)x)").find_all_strings("1x2x"), (Strings{"1", "2"}));
  EXPECT_EQ(Regex(R"([,;]\s*)").split("a, b;c"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Regex(R"((,))").split("a,b", 0), (Strings{"a", ",", "b"}));
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (Strings{"a", "b,c"}));
  // The empty matches at offsets 0, 2 and 3 cut as well, which is where the three empty parts come
  // from.
  EXPECT_EQ(Regex("x*").split("axb"), (Strings{"", "a", "", "b", ""}));
}

TEST(Regex, BadPatternAndEscape) {
  EXPECT_THROW(Regex("(unclosed"), PatternError);
  EXPECT_TRUE(Regex(escape("a.b*(c)")).full_matches("a.b*(c)"));
  EXPECT_FALSE(Regex(escape("a.b")).full_matches("axb"));
}

TEST(Regex, CatastrophicPatternIsNoMatchNotACrash) {
  // Exponential backtracking hits the match limit, which reads as no match.
  Regex evil("^(a+)+$");
  // The final b makes $ fail for each of the 2^39 ways to divide 40 a's into runs.
  std::string subject = std::string(40, 'a') + "b";
  EXPECT_FALSE(evil.contains_match(subject));
  EXPECT_TRUE(evil.contains_match("aaaa"));
}

}  // namespace
}  // namespace velmar::re
