/*
 * Pins down how dates are read from document text: single values, the year and calendar helpers,
 * the check for birth and printing words near a date, and the choice of one date with its evidence
 * line from a whole text. The accepted years depend on the current year, so a test that parses
 * dates first puts a FixedToday on the stack, which must outlive the calls it covers. Table rows
 * carry a name that is shown when they fail. The last two tests use a real PDF text layer and then
 * random, malformed and million-byte inputs.
 */
#include "velmar/rules/extraction_dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "testing/fixtures.h"
#include "velmar/document/ocr.h"
#include "velmar/support/clock.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

// Fixes "today" for the year window; the real clock comes back afterwards.
class FixedToday {
 public:
  explicit FixedToday(int year, unsigned month = 6, unsigned day = 15) {
    using namespace std::chrono;
    // sys_days counts in UTC, and noon keeps the calendar day the same in time zones less than
    // twelve hours away from it.
    clock::SystemTime noon =
        sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{12};
    // The lambda holds its own copy of noon, since the clock is asked long after this constructor
    // has returned.
    clock::set_now_for_testing([noon] { return noon; });
  }
  // No earlier override is saved, so instances must not be nested: the end of the inner one would
  // clear the date of the outer one too.
  ~FixedToday() { clock::set_now_for_testing({}); }
};

struct ParseCase {
  const char* name;
  const char* value;
  const char* expected;
};

// Results are day-month-year with two digits each, whatever form went in. In 2024-03-05T10:00 the
// T follows the 5 directly and both are word characters, so the pattern finds no boundary there
// and the date is refused.
TEST(ParseDateValue, ReadsEveryDayFirstForm) {
  FixedToday today(2024);
  const ParseCase cases[] = {
      {"dotted two-digit year", "15.03.24", "15-03-24"},
      {"slashes, one-digit month", "15/3/2024", "15-03-24"},
      {"ISO date", "2024-03-15", "15-03-24"},
      {"day month-word year", "15 March 2024", "15-03-24"},
      {"month-word first with comma", "March 15, 2024", "15-03-24"},
      {"ordinal and abbreviated month with full stop", "15th Mar. 2024", "15-03-24"},
      {"Sept. with two-digit year", "Sept. 30 24", "30-09-24"},
      {"month word first, ordinal", "March 5th, 2024", "05-03-24"},
      {"hyphenated month word", "05-Mar-24", "05-03-24"},
      {"upper-case month word", "5 SEPTEMBER 2023", "05-09-23"},
      {"white space is collapsed first", "15\n  March\t 2024", "15-03-24"},
      {"inside a sentence", "Issued on 1 Feb 2024 by the clinic", "01-02-24"},
      {"separator runs", "15 / 03 / 2024", "15-03-24"},
      // \d reads any script's digits, [0-3] only ASCII ones.
      {"Arabic-Indic digits", "\u0665/\u0663/\u0662\u0660\u0662\u0664", "05-03-24"},
      {"Arabic-Indic two-digit day", "\u0661\u0665/\u0660\u0663/\u0662\u0660\u0662\u0664", "unknown"},
      {"no 31 April", "31/04/2024", "unknown"},
      {"no 29 February in 2023", "29/02/2023", "unknown"},
      {"29 February in a leap year", "29/02/2024", "29-02-24"},
      {"timestamp: no boundary after the day", "2024-03-05T10:00", "unknown"},
      {"month-first numeric never read", "03/15/2024", "unknown"},
      // The first numeric match is not a date and later numeric matches are
      // never looked at; a month-word form further on still counts.
      {"invalid first match ends its form", "31/04/2024 or 15/03/2024", "unknown"},
      {"next form after an invalid first match", "03/15/2024 (15 March 2024)", "15-03-24"},
      {"no date", "Tax invoice", "unknown"},
      {"empty", "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_value(c.value), c.expected) << c.name << ": " << c.value;
}

// The number 15032024 has the digits of a date, yet only a text Value is read. A number, an empty
// Value and a list around a good date string all give unknown instead of being converted.
TEST(ParseDateValue, NonTextGivesUnknown) {
  FixedToday today(2024);
  EXPECT_EQ(parse_date_value(Value(15032024)), UNKNOWN);
  EXPECT_EQ(parse_date_value(Value()), UNKNOWN);
  EXPECT_EQ(parse_date_value(Value(List{Value("15/03/2024")})), UNKNOWN);
  // The same string as plain text parses, which shows that the results above come from the kind of
  // value and not from the date.
  EXPECT_EQ(parse_date_value(Value("15/03/2024")), "15-03-24");
  std::string owned = "15/03/2024";
  EXPECT_EQ(parse_date_value(owned), "15-03-24");  // std::string picks the text overload
}

// The window runs from 1990 to five years past today's year, both ends included, so 2024 allows
// 1990 to 2029. Two-digit years are expanded before the check: 49 becomes 2049, which is refused
// in 2043 (limit 2048) and accepted in 2044 (limit 2049).
TEST(ParseDateValue, YearWindowMovesWithToday) {
  struct Case {
    const char* name;
    int today_year;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"1989 is before the window", 2024, "01/02/89", "unknown"},
      {"1990 opens the window", 2024, "01/02/90", "01-02-90"},
      {"four-digit 1989", 2024, "01/02/1989", "unknown"},
      {"49 is 2049: outside in 2043", 2043, "01/02/49", "unknown"},
      {"49 is 2049: inside from 2044", 2044, "01/02/49", "01-02-49"},
      {"50 is 1950", 2044, "01/02/50", "unknown"},
      {"five years ahead is inside", 2024, "31/12/2029", "31-12-29"},
      {"six years ahead is outside", 2024, "01/01/2030", "unknown"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each row runs under its own year and the override is gone
    // before the next row sets another.
    FixedToday today(c.today_year);
    EXPECT_EQ(parse_date_value(c.value), c.expected) << c.name;
  }
}

TEST(DateHelpers, YearsCalendarAndForms) {
  FixedToday today(2024);
  // The two-digit pivot lies between 49 and 50. The year 100 no longer has two digits and comes
  // back unchanged.
  EXPECT_EQ(normalize_year(24), 2024);
  EXPECT_EQ(normalize_year(49), 2049);
  EXPECT_EQ(normalize_year(50), 1950);
  EXPECT_EQ(normalize_year(99), 1999);
  EXPECT_EQ(normalize_year(100), 100);
  EXPECT_EQ(normalize_year(2024), 2024);
  EXPECT_TRUE(valid_calendar_date(29, 2, 2000));   // divisible by 400
  EXPECT_FALSE(valid_calendar_date(29, 2, 2100));  // outside the window anyway
  // Each of these three calls breaks one part only, so the other two parts cannot be the cause of
  // the refusal.
  EXPECT_FALSE(valid_calendar_date(0, 3, 2024));
  EXPECT_FALSE(valid_calendar_date(1, 13, 2024));
  EXPECT_FALSE(valid_calendar_date(1, 0, 2024));
  EXPECT_EQ(format_document_date(5, 3, 2024), "05-03-24");
  EXPECT_EQ(format_document_date(5, 3, 2000), "05-03-00");
  // An impossible day gives the unknown text and does not roll over to 1 May.
  EXPECT_EQ(normalized_document_date(31, 4, 2024), UNKNOWN);
  // A label is turned into regex text: a run of blanks becomes a single \s+, so the label matches
  // however it was spaced, and full stops are escaped so that they match only themselves.
  EXPECT_EQ(label_pattern("date  of service"), R"(date\s+of\s+service)");
  EXPECT_EQ(label_pattern("d.o.b"), R"(d\.o\.b)");
}

TEST(DateHelpers, MonthPatternIsTheMonthWordsLongestFirst) {
  std::vector<std::string> words;
  for (const auto& [word, number] : MONTHS) words.emplace_back(word);
  // A regex alternation that takes the first alternative that fits could stop at Mar inside March,
  // hence longest first. The stable sort keeps the order of MONTHS among words of equal length, so
  // there is just one right pattern.
  std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(MONTH_PATTERN, text::join(words, "|"));
}

TEST(NegativeDateContext, NearbyLinesOnly) {
  const std::vector<std::string> lines = {"Invoice", "DOB: 01/02/1980", "Amount", "Total", "Date: 1/3/2024"};
  EXPECT_TRUE(has_negative_date_context("Printed date 12/03/2024"));
  EXPECT_TRUE(has_negative_date_context("d.o.b. 01/02/1980"));
  EXPECT_FALSE(has_negative_date_context("Reprinted"));  // a whole word only
  // The birth date is at index 1. Indexes 0 and 2 touch it and index 3 does not, so the reach is
  // one line either way.
  EXPECT_TRUE(nearby_lines_have_negative_date_context(lines, 0));
  EXPECT_TRUE(nearby_lines_have_negative_date_context(lines, 2));
  EXPECT_FALSE(nearby_lines_have_negative_date_context(lines, 3));
  EXPECT_FALSE(nearby_lines_have_negative_date_context(lines, 4));  // past the end is ignored
  EXPECT_FALSE(nearby_lines_have_negative_date_context(lines, 9));
  // Phrases never span two lines.
  EXPECT_FALSE(nearby_lines_have_negative_date_context({"Date of", "birth"}, 0));
}

// In the rows that expect an unknown date the evidence is empty. Otherwise it is the source line
// with its white space collapsed, or the label line and the next one joined by a blank.
struct ExtractCase {
  const char* name;
  const char* text;
  const char* date;
  const char* evidence;
};

// A labelled date wins over a generic "Date" line. Among labelled dates the earlier line wins, and
// label priority decides only within one line. A negative word cuts the value: "12/03/2024 printed
// 20/03/2024" keeps the first date, while "revised 15/03/2024" keeps nothing.
TEST(ExtractDocumentDate, LabelsGenericLinesAndStandAloneDates) {
  FixedToday today(2024);
  const ExtractCase cases[] = {
      {"first label in the line wins", "Invoice Date: 12/03/2024 Due Date: 26/03/2024", "12-03-24",
       "Invoice Date: 12/03/2024 Due Date: 26/03/2024"},
      {"label priority, not position in the line", "Due date: 26/03/2024 Invoice date: 12/03/2024", "12-03-24",
       "Due date: 26/03/2024 Invoice date: 12/03/2024"},
      {"earliest line beats label priority", "Due date: 26/03/2024\nNotice date: 01/03/2024", "26-03-24",
       "Due date: 26/03/2024"},
      {"labelled date beats an earlier generic line", "Date: 01/03/2024\nSigned 05/03/2024", "05-03-24",
       "Signed 05/03/2024"},
      {"value on the next line", "Date issued:\n12 March 2024", "12-03-24", "Date issued: 12 March 2024"},
      {"printed next line is not taken", "Date issued:\nPrinted 12 March 2024", "unknown", ""},
      {"the word on is skipped", "Lodged on 5 March 2024", "05-03-24", "Lodged on 5 March 2024"},
      {"value cut before a negative word", "Submitted: revised 15/03/2024", "unknown", ""},
      {"cut keeps what comes before", "Signed: 12/03/2024 printed 20/03/2024", "12-03-24",
       "Signed: 12/03/2024 printed 20/03/2024"},
      {"date of birth is never the document date", "Patient\nDate of birth: 01/02/1995", "unknown", ""},
      {"generic date line", "Tax Invoice\nDate - 5 March 2024", "05-03-24", "Date - 5 March 2024"},
      {"generic line next to a birth date", "Date: 5 March 2024\nDOB: 01/02/1980", "unknown", ""},
      {"stand-alone date", "City Clinic\n\n  12   March 2024 \nDear Jane", "12-03-24", "12 March 2024"},
      {"stand-alone line too long", "City Clinic\nSeen at the clinic on the morning of 12 March 2024", "unknown", ""},
      {"white space collapsed in the evidence", "Invoice   date:\t12/03/2024", "12-03-24", "Invoice date: 12/03/2024"},
      {"nothing", "Tax Invoice\nTotal $12.00", "unknown", ""},
      {"empty", "", "unknown", ""},
  };
  for (const auto& c : cases) {
    DateCandidate found = extract_document_date(c.text);
    EXPECT_EQ(found.date, c.date) << c.name;
    EXPECT_EQ(found.evidence, c.evidence) << c.name;
  }
}

TEST(ExtractDocumentDate, StandAloneDatesOnlyInTheFirstFifteenLines) {
  FixedToday today(2024);
  // Index 2 gives "Line a", "Line b" and then the date. Letters keep digits out of the filler, and
  // they stay within a to z only up to index 26.
  auto text_with_date_at = [](size_t index, const std::string& after = "") {
    std::string text;
    for (size_t i = 0; i < index; ++i) text += "Line " + std::string(1, char('a' + i)) + "\n";
    return text + "12/03/2024\n" + after;
  };
  EXPECT_EQ(extract_document_date(text_with_date_at(14)).date, "12-03-24");  // line 15
  EXPECT_EQ(extract_document_date(text_with_date_at(15)).date, UNKNOWN);     // line 16
  EXPECT_EQ(extract_document_date(text_with_date_at(19)).date, UNKNOWN);     // line 20
  // Line 16 still counts as the neighbour of line 15.
  EXPECT_EQ(extract_document_date(text_with_date_at(14, "Date of birth\n")).date, UNKNOWN);
}

TEST(ExtractDocumentDate, ReadsOnlyTheReadableText) {
  FixedToday today(2024);
  std::string text = "Tax Invoice\n\n" + std::string(STRUCTURED_OCR_MARKER) +
                     "\n[{\"text\":\"Invoice date: 12/03/2024\",\"confidence\":0.9,\"x\":0.1,\"y\":0.9,"
                     "\"width\":0.3,\"height\":0.02}]";
  // Comparing the whole candidate checks that the evidence is empty as well. The date sits only in
  // the structured block, under a label that would count in plain text.
  EXPECT_EQ(extract_document_date(text), DateCandidate{});
}

TEST(ExtractDocumentDate, PagesOfARealTextLayer) {
  FixedToday today(2024);
  testing::TempDir dir;
  testing::make_text_pdf(dir / "letter.pdf", {{"City Clinic", "Patient: Jane Citizen", "DOB: 01/02/1980"},
                                              {"Date: 12/03/2024", "Follow-up in two weeks"}});
  // The final "-" makes pdftotext write to standard output. The tool must be installed for this
  // test to pass.
  process::RunResult text = process::run({"pdftotext", "-layout", (dir / "letter.pdf").string(), "-"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // pdftotext marks page ends with a form feed. Without one the checks below would say nothing
  // about page breaks.
  ASSERT_NE(text.out.find('\f'), std::string::npos);
  // A page break starts a line of its own, so the birth date that ends page 1
  // is no neighbour of the date that opens page 2.
  DateCandidate found = extract_document_date(text.out);
  EXPECT_EQ(found.date, "12-03-24");
  EXPECT_EQ(found.evidence, "Date: 12/03/2024");
}

TEST(Dates, NothingThrowsOnHostileText) {
  FixedToday today(2024);
  // The seed is fixed and the standard defines the mt19937 sequence, so a failing input comes back
  // on every run.
  std::mt19937 random(20240315);
  // The explicit length 12 keeps the zero byte and the x after it; a plain C string would end at
  // the date. The byte c3 opens a two-byte UTF-8 sequence that 28 cannot complete.
  std::vector<std::string> inputs = {"", "\xff\xfe", "12/\xc3\x28/2024", std::string("15/03/2024\0x", 12)};
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    inputs.push_back(bytes);
  }
  // No line here holds a date, so no early hit can cut the scan short.
  std::string undated;
  while (undated.size() < 1'000'000) undated += "Invoice date: pending\nReference: ABC 12\nDate: to be advised\n\n";
  inputs.push_back(undated);
  // Runs of digits, dots and slashes beside month words give the patterns very many places to
  // begin a match, so costly backtracking would show here.
  std::string megabyte;
  while (megabyte.size() < 1'000'000) {
    megabyte += "Invoice date: none given 1 1 1 1 1 1 1 1 . . . . . . 12 / 12 / 12 / Sept 3 March 2 ";
    megabyte += "Due date:\nDate of birth 01/02/1980\nDate: ......................\n";
  }
  inputs.push_back(megabyte);
  inputs.push_back(std::string(1'000'000, '1'));
  inputs.push_back(std::string(1'000'000, ' ') + "15/03/2024");
  for (const auto& input : inputs) {
    std::string parsed;
    DateCandidate found;
    ASSERT_NO_THROW(parsed = parse_date_value(input));
    ASSERT_NO_THROW(found = extract_document_date(input));
    // A parsed date has eight characters, as in 15-03-24.
    EXPECT_TRUE(parsed == UNKNOWN || parsed.size() == 8);
    // The evidence must be valid UTF-8 even when the input is not.
    EXPECT_TRUE(text::is_valid_utf8(found.evidence));
  }
  EXPECT_EQ(parse_date_value(std::string(1'000'000, ' ') + "15/03/2024"), "15-03-24");
  EXPECT_EQ(extract_document_date("\xff Invoice date: 12/03/2024 \xfe").date, "12-03-24");
}

}  // namespace
}  // namespace velmar
