/*
 * Checks date and name normalisation with tables of input and expected text, one named test per
 * row, where a null expectation means the function must return nothing. The date rows pass a fixed
 * current year, so the upper year limit does not move with the clock. Separate tests call the
 * smaller helpers directly, for input that the full functions would clean or reject before it
 * reached them.
 */
#include "normalisation.h"

#include <gtest/gtest.h>

namespace lindqua {
namespace {

constexpr int NOW = 2026;  // the current year every date row is read against

struct DateCase {
  // Becomes the end of the test's name, so it must be unique within the table and hold only
  // letters and digits.
  const char *name;
  const char *text;
  const char *date;  // null: not a date
};

class DateText : public testing::TestWithParam<DateCase> {};

TEST_P(DateText, NormalisesToDayMonthYear) {
  const std::optional<QString> date = normalizedDate(QString::fromUtf8(GetParam().text), NOW);
  if (GetParam().date) {
    // An empty result is compared as "(nothing)", so a failing row prints readable text and the
    // optional is not read while empty.
    EXPECT_EQ(date.value_or("(nothing)").toStdString(), GetParam().date);
  } else {
    // The message is built only when the check fails, which is when date holds a value, so reading
    // it here is valid.
    EXPECT_FALSE(date) << date->toStdString();
  }
}

// Rows sit on both sides of each limit: with NOW at 2026 the last year allowed is 2031, so 2032 is
// refused, and so is "49", read as 2049. In the "Ref 12 Foo 2024 paid 3 June 2024" row the
// leftmost match has no known month, and the fallback then finds four digit runs, not three, so
// there is no date.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateText,
    testing::Values(
        // A and B: month names with optional period and comma.
        DateCase{"DayMonthNameYear", "1 March 2024", "01-03-24"},
        DateCase{"OrdinalMonthDayYear", "March 1st, 2024", "01-03-24"},
        DateCase{"OrdinalAbbreviatedWithPeriod", "1st Mar. 2024", "01-03-24"},
        DateCase{"AbbreviatedMonthFirst", "Mar 1, 2024", "01-03-24"},
        DateCase{"SeptAndCase", "Issued: 2nd SEPT 2025", "02-09-25"},
        DateCase{"MonthNameTwoDigitYear", "5 May 98", "05-05-98"},
        DateCase{"MonthNameInvalidDay", "30 February 2024", nullptr},
        // C and D: digits.
        DateCase{"Slashes", "20/12/2026", "20-12-26"},
        DateCase{"Dots", "20.12.2026", "20-12-26"},
        DateCase{"SpacedHyphens", "20 - 12 - 2026", "20-12-26"},
        DateCase{"IsoYearFirst", "2026-12-20", "20-12-26"},
        DateCase{"SpacesTwoDigitYear", "20 12 26", "20-12-26"},
        DateCase{"OtherSeparatorsBecomeSlashes", "Date: 03_04_2025", "03-04-25"},
        DateCase{"FirstDigitMatchDecides", "32/01/2024 or 01/02/2024", nullptr},
        DateCase{"LeapDay", "29/02/2024", "29-02-24"},
        DateCase{"LeapDayCommonYear", "29/02/2023", nullptr},
        DateCase{"ThirtyFirstFebruary", "31/02/2024", nullptr},
        DateCase{"MonthThirteen", "12/13/2024", nullptr},
        // The years allowed: 1990 to five years after now.
        DateCase{"Year1989", "01/01/1989", nullptr},
        DateCase{"TwoDigit89Is1989", "01/01/89", nullptr},
        DateCase{"TwoDigit90Is1990", "01/01/90", "01-01-90"},
        DateCase{"TwoDigit49Is2049", "01/01/49", nullptr},
        DateCase{"FiveYearsAhead", "31/12/2031", "31-12-31"},
        DateCase{"SixYearsAhead", "01/01/2032", nullptr},
        // E, F and the digit runs.
        DateCase{"UnknownMonthWordFallsToDigits", "20 Foo 2024", nullptr},
        // Only the leftmost match of a month-name pattern is looked at.
        DateCase{"UnknownMonthWordHidesALaterOne", "Ref 12 Foo 2024 paid 3 June 2024", nullptr},
        DateCase{"ThreeDigitRuns", "Day 7 month 8 of 2025", "07-08-25"},
        DateCase{"TwoDigitRuns", "20, * 12C.", nullptr},
        DateCase{"NoDate", "next week", nullptr},
        DateCase{"Empty", "", nullptr}),
    [](const testing::TestParamInfo<DateCase> &info) { return std::string(info.param.name); });

// "+1" is read as 1. "-1" is read too but fails the day range, whereas "2x" and " 2024" fail
// earlier because the whole text must be a number.
TEST(FormattedDate, ReadsSignedDecimalIntegersOnly) {
  EXPECT_EQ(formattedDate("+1", "02", "2024", NOW), "01-02-24");
  EXPECT_FALSE(formattedDate("", "02", "2024", NOW));
  EXPECT_FALSE(formattedDate("1", "2x", "2024", NOW));
  EXPECT_FALSE(formattedDate("-1", "02", "2024", NOW));
  EXPECT_FALSE(formattedDate("1", "02", " 2024", NOW));
}

struct NameCase {
  const char *name;
  const char *text;
  const char *normalised;  // null: no layout
};

class NameText : public testing::TestWithParam<NameCase> {};

// Compares the finished name, so group order, cutting at stop words and capitals are checked
// together.
TEST_P(NameText, PutsGivenNamesFirst) {
  const std::optional<QString> name = normalizedName(QString::fromUtf8(GetParam().text));
  if (GetParam().normalised) {
    EXPECT_EQ(name.value_or("(nothing)").toStdString(), GetParam().normalised);
  } else {
    EXPECT_FALSE(name) << name->toStdString();
  }
}

// In "Surname: SMITH Reg First name: JO" the family capture is "SMITH Reg", which the stop word
// cuts to "SMITH". "Alex Morgan" has neither label nor title to show which part is the family
// name, so nothing is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameText,
    testing::Values(
        NameCase{"SurnameThenFirstNamesStopAtDate",
                 "Surname: MORGAN First names: ALEX JAMIE Date of birth: 01/02/1980", "Alex Jamie Morgan"},
        NameCase{"GivenNameThenSurname", "Given name: priya  Sur name: o'neil-shah Tel 0123", "Priya O'neil-shah"},
        NameCase{"SurnameStopWordEndsFamily", "Surname: SMITH Reg First name: JO", "Jo Smith"},
        NameCase{"FamilyCommaTitleGiven", "MORGAN, MR ALEX JAMIE", "Alex Jamie Morgan"},
        NameCase{"FamilyTitleGivenWithPeriod", "(OKAFOR Dr. CHIDI)", "Chidi Okafor"},
        NameCase{"PlainName", "Alex Morgan", nullptr},
        NameCase{"OnlyPunctuation", " ... ", nullptr}),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

// An address after "Email" is never reached, because the stop word comes first and leaves the part
// empty. In "aLEX_2 mORGAN" the underscore and the digit turn into spaces, which then shrink to
// one.
TEST(NameParts, StopWordsEndALabelledPartAndTitleCaseKeepsLettersOnly) {
  EXPECT_EQ(cleanLabeledNamePart("ALEX  JAMIE dob 1980"), "ALEX JAMIE");
  EXPECT_EQ(cleanLabeledNamePart("Email alex@example.org"), "");
  EXPECT_EQ(titleCasedName("aLEX_2 mORGAN"), "Alex Morgan");
}

}  // namespace
}  // namespace lindqua
