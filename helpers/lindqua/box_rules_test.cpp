/*
 * Checks the rules for box text, source boxes and undo, mostly through tables in which each row is
 * one named case. A text row gives the field, the text, the date verdict and the expected message.
 * Source box rows go through the filter one at a time, so position and page limits are tested
 * apart from the handling of duplicates, which has its own test. The undo tests first fix what a
 * restored field looks like and then check what counts as a difference from it.
 */
#include "box_rules.h"

#include <gtest/gtest.h>

namespace lindqua {
namespace {

// The messages are written out again because the code keeps its own out of reach of other files. A
// change of wording has to be made in both places.
const char *const COULD_NOT_READ = "Talvesh could not read any text in this box.";
const char *const TOO_MUCH = "This box appears to contain too much text for one filename field.";
const char *const UNREADABLE = "The extracted text contains unreadable characters.";
const char *const NOT_A_DATE = "The extracted text does not look like a valid date.";
const char *const NO_LETTERS = "The extracted text does not contain any letters or numbers.";
const char *const UNUSUAL = "The extracted text contains unusual symbols.";
const char *const MORE_SYMBOLS = "The extracted text contains more symbols than usable text.";

struct ReasonCase {
  const char *name;
  const char *field;
  std::optional<QString> text;
  std::optional<bool> dateIsValid;
  const char *reason;  // null: accepted
};

class BoxTextReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(BoxTextReason, FollowsTheRulesInOrder) {
  const ReasonCase &c = GetParam();
  const std::optional<QString> reason = suspiciousBoxExtractionReason(c.field, c.text, c.dateIsValid);
  if (c.reason) {
    // The fallback text makes a wrongly accepted case fail with a readable message instead of
    // opening an empty optional.
    EXPECT_EQ(reason.value_or("(accepted)").toStdString(), c.reason);
  } else {
    // The streamed part runs only when the expectation fails, which is when there is a reason to
    // open.
    EXPECT_FALSE(reason) << reason->toStdString();
  }
}

// Exactly the longest text allowed; the Line161 case adds one letter to go over.
const QString LETTERS_160 = QString(160, QLatin1Char('a'));
// "é" written as e and a combining accent: two code points, one character.
const QString COMBINING_160 = QString(80, QLatin1Char('b')) + QString(80, QLatin1Char('e')).replace("e", "e\u0301");

// Several rows break more than one rule, or would break a later one, to pin the order. An empty
// date with a false verdict reports missing text, and "***" reports missing letters although
// asterisks are unusual symbols as well. In the line cases, empty lines are free but a line
// holding one space counts, which takes that text from four lines to five.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoxTextReason,
    testing::Values(
        ReasonCase{"Absent", "name", std::nullopt, std::nullopt, COULD_NOT_READ},
        ReasonCase{"OnlySpaces", "name", " \n\u00a0", std::nullopt, COULD_NOT_READ},
        ReasonCase{"EmptyDateBeatsDateVerdict", "date", "", false, COULD_NOT_READ},
        ReasonCase{"NotApplicableAnyCase", "date", "  N/A \n", false, nullptr},
        ReasonCase{"Line160", "type", LETTERS_160, std::nullopt, nullptr},
        ReasonCase{"Line161", "type", LETTERS_160 + "a", std::nullopt, TOO_MUCH},
        ReasonCase{"CombiningMarksCountOnce", "type", COMBINING_160, std::nullopt, nullptr},
        ReasonCase{"FourLinesWithBlankOnes", "sender", "one\n\ntwo\n\nthree\r\nfour", std::nullopt, nullptr},
        ReasonCase{"ALineOfSpacesCounts", "sender", "one\n\ntwo\n \nthree\r\nfour", std::nullopt, TOO_MUCH},
        ReasonCase{"FiveLines", "sender", "one\ntwo\u2028three\nfour\nfive", std::nullopt, TOO_MUCH},
        ReasonCase{"ReplacementCharacter", "name", "Ali\ufffdce", std::nullopt, UNREADABLE},
        ReasonCase{"FormatCharacter", "name", "Alice\u200bSmith", std::nullopt, UNREADABLE},
        ReasonCase{"InvalidDate", "date", "20, * 12C.", false, NOT_A_DATE},
        ReasonCase{"ValidDate", "date", "20/12/2026", true, nullptr},
        ReasonCase{"DateVerdictIgnoredElsewhere", "reference", "20, 12C", false, nullptr},
        ReasonCase{"DateVerdictAbsent", "date", "20/12/2026", std::nullopt, nullptr},
        ReasonCase{"OnlySymbolsBeforeUnusual", "type", "***", std::nullopt, NO_LETTERS},
        ReasonCase{"Unusual", "type", "MRI {RIGHT} HIP", std::nullopt, UNUSUAL},
        ReasonCase{"PlainType", "type", "MRI RIGHT HIP", std::nullopt, nullptr},
        ReasonCase{"ReferenceSymbolsBalanced", "reference", "INV/2026-07#A", std::nullopt, nullptr},
        ReasonCase{"OneLetterThreeHyphens", "reference", "a---", std::nullopt, MORE_SYMBOLS}),
    [](const testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.name); });

// The second field has no key, so boxes reach it through its label, "Subject". The third repeats
// the key of the first, to show that the first field with a key supplies the label.
const QList<ReviewField> FIELDS = {
    {QStringLiteral("date"), "Date", "20-12-26", std::nullopt},
    {std::nullopt, "Subject", "Alex Morgan", std::nullopt},
    {QStringLiteral("date"), "Second date", "", std::nullopt},
};

struct SourceBoxCase {
  const char *name;
  ReviewLayoutBox box;
  bool kept;
};

class SourceBox : public testing::TestWithParam<SourceBoxCase> {};

TEST_P(SourceBox, IsKeptOnlyWhenOnAPageAndInsideIt) {
  // The document has two pages here, so pages 0 and 3 lie just outside the range. A list of one
  // box leaves duplicates out of the result.
  const QList<ReviewLayoutBox> kept = validatedReviewSourceBoxes(QList{GetParam().box}, FIELDS, 2);
  EXPECT_EQ(kept.size(), GetParam().kept ? 1 : 0);
}

// A width of 1.000001 from the left edge equals the tolerance and is kept, since only a larger sum
// is refused. 0.5 + 0.50001 = 1.00001 is over it, and is tried once across and once down the page.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceBox,
    testing::Values(SourceBoxCase{"Inside", {"date", "x", 2, 0.1, 0.2, 0.3, 0.1}, true},
                    SourceBoxCase{"LabelAsKey", {"Subject", "x", 1, 0.1, 0.2, 0.3, 0.1}, true},
                    SourceBoxCase{"UnknownField", {"name", "x", 1, 0.1, 0.2, 0.3, 0.1}, false},
                    SourceBoxCase{"PageZero", {"date", "x", 0, 0.1, 0.2, 0.3, 0.1}, false},
                    SourceBoxCase{"PageBeyond", {"date", "x", 3, 0.1, 0.2, 0.3, 0.1}, false},
                    SourceBoxCase{"NegativeX", {"date", "x", 1, -0.01, 0.2, 0.3, 0.1}, false},
                    SourceBoxCase{"ZeroWidth", {"date", "x", 1, 0.1, 0.2, 0, 0.1}, false},
                    SourceBoxCase{"NotFinite", {"date", "x", 1, 0.1, qQNaN(), 0.3, 0.1}, false},
                    SourceBoxCase{"EdgeWithinTolerance", {"date", "x", 1, 0, 0, 1.000001, 1.000001}, true},
                    SourceBoxCase{"EdgeBeyondTolerance", {"date", "x", 1, 0.5, 0.0, 0.50001, 0.5}, false},
                    SourceBoxCase{"BottomBeyondTolerance", {"date", "x", 1, 0.0, 0.5, 0.5, 0.50001}, false}),
    [](const testing::TestParamInfo<SourceBoxCase> &info) { return std::string(info.param.name); });

// Page 4 does not exist, so the first date box is dropped without using up the field, and the one
// on page 2 is taken. The later date box is valid but comes too late. The result keeps the order
// of the boxes, not of the fields, so Subject stands first.
TEST(SourceBoxes, FirstValidBoxOfAFieldWinsWithTheFieldsFirstLabel) {
  const QList<ReviewLayoutBox> boxes = {
      {"date", "Bad page", 4, 0.1, 0.2, 0.3, 0.1},
      {"Subject", "Untrusted", 1, 0.4, 0.4, 0.2, 0.1},
      {"date", "First valid", 2, 0.1, 0.2, 0.3, 0.1},
      {"date", "Later", 1, 0.5, 0.5, 0.1, 0.1},
  };
  EXPECT_EQ(validatedReviewSourceBoxes(boxes, FIELDS, 2),
            (QList<ReviewLayoutBox>{{"Subject", "Subject", 1, 0.4, 0.4, 0.2, 0.1},
                                    {"date", "Date", 2, 0.1, 0.2, 0.3, 0.1}}));
  // An absent list gives an empty result, just as an empty list would.
  EXPECT_TRUE(validatedReviewSourceBoxes(std::nullopt, FIELDS, 2).isEmpty());
}

TEST(UndoRules, RestoringGivesTheOriginalAsItWas) {
  EXPECT_EQ(restoredReviewFieldState("Alex Morgan"), (RestoredReviewFieldState{"Alex Morgan", false, false, false}));
  EXPECT_EQ(restoredReviewFieldState("N/A"), (RestoredReviewFieldState{"N/A", true, false, false}));
  // The spaces and the line break are ignored when looking for N/A, but the restored value keeps
  // them.
  EXPECT_EQ(restoredReviewFieldState(" n/a \n"), (RestoredReviewFieldState{" n/a \n", true, false, false}));
  EXPECT_EQ(restoredReviewFieldState("n/a later"), (RestoredReviewFieldState{"n/a later", false, false, false}));
}

// One field before and after editing. The three flags describe the current state; the N/A state of
// the original is not given, because the code works it out from the text.
struct UndoCase {
  const char *name;
  const char *original;
  const char *current;
  bool notApplicable;
  bool box;
  bool alias;
  bool undoable;
};

class UndoableChanges : public testing::TestWithParam<UndoCase> {};

TEST_P(UndoableChanges, AreAnyDifferenceFromTheRestoredState) {
  const UndoCase &c = GetParam();
  EXPECT_EQ(reviewFieldHasUndoableChanges(c.original, c.current, c.notApplicable, c.box, c.alias), c.undoable);
}

// The first row and NotApplicableKept are the only ones with nothing to undo.
// NotApplicableUnticked has the same text on both sides, but N/A as an original implies a ticked
// state, so a cleared tick is a change. A replacement box or a type alias counts even when the
// text is untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, UndoableChanges,
    testing::Values(UndoCase{"Unchanged", "Invoice", "Invoice", false, false, false, false},
                    UndoCase{"CaseChanged", "Invoice", "invoice", false, false, false, true},
                    UndoCase{"TrailingSpace", "Invoice", "Invoice ", false, false, false, true},
                    UndoCase{"UnchangedWithBox", "Alex Morgan", "Alex Morgan", false, true, false, true},
                    UndoCase{"UnchangedWithAlias", "Referral", "Referral", false, false, true, true},
                    UndoCase{"NotApplicableKept", "N/A", "N/A", true, false, false, false},
                    UndoCase{"NotApplicableUnticked", "N/A", "N/A", false, false, false, true},
                    UndoCase{"TickedOnAValue", "Invoice", "n/a", true, false, false, true}),
    [](const testing::TestParamInfo<UndoCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lindqua
