/*
 * GoogleTest cases that pin down the text helpers with short literal inputs. Each test calls the
 * functions directly on UTF-8 strings and shares no state, so the tests can run in any order. They
 * concentrate on the places where bytes, code points and Unicode classes disagree: multi-byte
 * characters, malformed sequences, unusual white space and case mappings that change length.
 */
#include "velmar/support/text.h"

#include <gtest/gtest.h>

namespace velmar::text {
namespace {

using Lines = std::vector<std::string>;

TEST(Text, CodePointCountsAndCuts) {
  const std::string s = "Zoë 😀 x";
  EXPECT_EQ(length(s), 7u);
  EXPECT_EQ(prefix(s, 3), "Zoë");
  EXPECT_EQ(substr(s, 4, 1), "😀");
  EXPECT_EQ(suffix(s, 3), "😀 x");
  EXPECT_EQ(prefix(s, 100), s);
  // Round trip: code point 5 is the blank after the emoji, at byte 9 (1+1+2+1+4), and nine bytes
  // in maps back to index 5.
  EXPECT_EQ(code_point_index(s, byte_offset(s, 5)), 5u);
  // "Zoë 😀 x": ë is 2 bytes, the emoji 4; a byte cut stops before a split sequence.
  EXPECT_EQ(prefix_bytes(s, 3), "Zo");
  EXPECT_EQ(prefix_bytes(s, 4), "Zoë");
  // Eight bytes end inside the emoji, which fills bytes 5 to 8, so the cut falls back to byte 5.
  EXPECT_EQ(prefix_bytes(s, 8), "Zoë ");
  EXPECT_EQ(prefix_bytes(s, 9), "Zoë 😀");
  EXPECT_EQ(prefix_bytes(s, 0), "");
  EXPECT_EQ(prefix_bytes(s, 100), s);
}

TEST(Text, InvalidUtf8IsRepairedNotFatal) {
  // 0xC3 opens a two-byte sequence but "(" cannot continue it; ED A0 80 would encode a surrogate,
  // which UTF-8 forbids, so its three bytes count separately.
  const std::string bad = "a\xff\xc3(b\xed\xa0\x80";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_TRUE(is_valid_utf8("ok \xEF\xBF\xBD é"));
  std::string repaired = repair_utf8(bad);
  EXPECT_TRUE(is_valid_utf8(repaired));
  EXPECT_EQ(repaired, "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(length(bad), 8u);
  // The literal is split because a hex escape would otherwise swallow the letters A, B and C as
  // further digits.
  EXPECT_EQ(lower("\xff" "ABC"), "\xEF\xBF\xBD" "abc");
}

TEST(Text, WhiteSpaceIsTheFullUnicodeSet) {
  // NBSP, em space, U+001F, U+3000 and U+2028 are white space; U+200B and U+180E are not.
  EXPECT_EQ(strip("\u00a0\u2003 x y\x1f\u3000\u2028"), "x y");
  EXPECT_EQ(strip("\u200bx"), "\u200bx");
  EXPECT_EQ(strip("\u180ex"), "\u180ex");
  EXPECT_EQ(collapse_whitespace("  a \t\n b\u00a0\u00a0c  "), "a b c");
  EXPECT_EQ(split_whitespace(""), Lines{});
  EXPECT_EQ(strip(" .,-Report.. ", " .,-_"), "Report");
  EXPECT_EQ(strip("...", " ."), "");
  EXPECT_EQ(rstrip("éé ", " é"), "");
  EXPECT_EQ(lstrip("é-x-é", "é-"), "x-é");
}

TEST(Text, SplitLinesAtEveryBoundary) {
  EXPECT_EQ(split_lines("a\nb\r\nc\rd\x0b" "e\x0c" "f\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l"),
            (Lines{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
  // The blank middle line survives, while the final newline adds nothing.
  EXPECT_EQ(split_lines("one\n\ntwo\n"), (Lines{"one", "", "two"}));
  EXPECT_EQ(split_lines("page1\fpage2"), (Lines{"page1", "page2"}));
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split("a, b,, c", ","), (Lines{"a", " b", "", " c"}));
  // The limit counts cuts, not parts: one cut gives two parts and leaves the second "=" alone.
  EXPECT_EQ(split("k=v=w", "=", 1), (Lines{"k", "v=w"}));
}

TEST(Text, CaseMappings) {
  struct Case {
    const char* input;
    const char* title;
    const char* lower;
    const char* upper;
  };
  // Rows cover mappings a per-byte conversion would miss: "ß" grows to "SS", a letter after a
  // digit starts a new title-cased run, and "ǆ" has a title form distinct from its upper form.
  const Case cases[] = {
      {"o'neil-lee", "O'Neil-Lee", "o'neil-lee", "O'NEIL-LEE"},
      {"MCDONALD", "Mcdonald", "mcdonald", "MCDONALD"},
      {"straße", "Straße", "straße", "STRASSE"},
      {"élan 2nd", "Élan 2Nd", "élan 2nd", "ÉLAN 2ND"},
      {"ǆemal", "ǅemal", "ǆemal", "ǄEMAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title(c.input), c.title) << c.input;
    EXPECT_EQ(lower(c.input), c.lower) << c.input;
    EXPECT_EQ(upper(c.input), c.upper) << c.input;
  }
  EXPECT_EQ(casefold("Straße"), "strasse");
  EXPECT_EQ(casefold(" Finance "), " finance ");
  EXPECT_EQ(capitalize("hELLO wORLD"), "Hello world");
}

TEST(Text, CharacterClassTests) {
  EXPECT_TRUE(is_upper("ABC 123"));
  EXPECT_FALSE(is_upper("123"));  // needs a cased letter
  EXPECT_FALSE(is_upper("ABc"));
  EXPECT_TRUE(is_upper("ÉTÉ"));
  EXPECT_TRUE(is_lower("abc-1"));
  EXPECT_FALSE(is_lower("ǅ"));
  // A superscript two has a digit value but is not a decimal digit, which separates the two tests.
  EXPECT_TRUE(is_all_digit("²3"));
  EXPECT_FALSE(is_all_decimal("²3"));
  EXPECT_TRUE(is_all_alpha("Zoë"));
  EXPECT_FALSE(is_all_alpha(""));
  EXPECT_TRUE(is_all_alnum("ab12"));
  EXPECT_TRUE(is_control(0x85));
  EXPECT_FALSE(is_control(0x200E));
}

}  // namespace
}  // namespace velmar::text
