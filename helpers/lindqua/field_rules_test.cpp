/*
 * Checks the field rules with two tables of named cases and two direct tests. Each table row
 * becomes a test of its own, so a failure names the case. The alias table runs one state through
 * the explicit target, the prefill and the final alias together, which shows how the three results
 * depend on each other.
 */
#include "field_rules.h"

#include <gtest/gtest.h>

namespace lindqua {
namespace {

// `name` becomes the end of the test's name, so googletest needs it to be unique within the suite
// and free of spaces and punctuation.
struct ReasonCase {
  const char *name;
  const char *reason;
  const char *current;
  const char *original;
  bool resolved;
};

class ReasonLine : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonLine, ShowsResolvedOnlyOnceTheReasonIsMet) {
  const ReasonCase &c = GetParam();
  EXPECT_EQ(reasonIsResolved(c.reason, c.current, c.original), c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReasonLine,
    testing::Values(ReasonCase{"NoReason", "  ", "Invoice", "", false},
                    ReasonCase{"MissingStillEmpty", "Missing", " ", "", false},
                    ReasonCase{"MissingTyped", "missing", "Invoice", "", true},
                    ReasonCase{"MissingUnknownTyped", "Missing", " Unknown ", "unknown", false},
                    ReasonCase{"MissingNotApplicable", "Missing", "n/a", "", true},
                    ReasonCase{"OtherReasonUnchanged", "Model disagreed with rules", " invoice ", "Invoice", false},
                    ReasonCase{"OtherReasonChanged", "Model disagreed with rules", "Receipt", "Invoice", true},
                    ReasonCase{"OtherReasonChangedToUnknown", "Model disagreed", "unknown", "Invoice", false}),
    [](const testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.name); });

TEST(TypeAlias, IsAvailableOnlyForASpecificDetectedType) {
  EXPECT_EQ(normalizedAliasType(" Label-Sheet_2 "), "label sheet 2");
  // "label-sheet" and "Sticker  sheet" match the generic list only after punctuation and double
  // spaces are normalised; "n/a" is refused before that step.
  for (const char *generic : {"Scan", "label-sheet", "unknown", "Sticker  sheet", "n/a", " ", "Document"})
    EXPECT_FALSE(typeAliasIsAvailable(false, generic)) << generic;
  EXPECT_TRUE(typeAliasIsAvailable(false, "Invoice"));
  EXPECT_FALSE(typeAliasIsAvailable(true, "Invoice"));
  EXPECT_EQ(typeAliasExplanation(false),
            "An alias needs a specific detected Document type. Edit Document type normally for this file.");
}

struct AliasCase {
  const char *name;
  TypeAliasState state;
  std::optional<QString> explicitTarget;
  std::optional<QString> prefill;
  QList<ReviewAlias> aliases;
};

class AliasAnswer : public testing::TestWithParam<AliasCase> {};

TEST_P(AliasAnswer, FollowsTheTickedCheckboxAndTheTarget) {
  const AliasCase &c = GetParam();
  EXPECT_EQ(explicitTypeAliasTarget(c.state), c.explicitTarget);
  EXPECT_EQ(prefilledTypeAliasTarget(c.state), c.prefill);
  EXPECT_EQ(reviewAliases(c.state), c.aliases);
}

// A state lists ticked, type not applicable, alias source, target text and type text, in that
// order. In "TargetNotApplicable" the target "N/A" is no usable alias, yet it is not empty either:
// there is no prefill, and the alias falls back to "Bill".
INSTANTIATE_TEST_SUITE_P(
    Cases, AliasAnswer,
    testing::Values(
        AliasCase{"TargetTyped", {true, false, "Invoice", " Supplier invoice ", "Invoice"}, "Supplier invoice",
                  std::nullopt, {{"type", "Invoice", "Supplier invoice"}}},
        AliasCase{"RetypedThenTicked", {true, false, "Invoice", "", "Bill"}, std::nullopt, "Bill",
                  {{"type", "Invoice", "Bill"}}},
        AliasCase{"TickedWithoutAnyChange", {true, false, "Invoice", "", " invoice "}, std::nullopt, std::nullopt, {}},
        AliasCase{"NotTicked", {false, false, "Invoice", "Supplier invoice", "Bill"}, std::nullopt, std::nullopt, {}},
        AliasCase{"TypeNotApplicable", {true, true, "Invoice", "Supplier invoice", "n/a"}, std::nullopt,
                  std::nullopt, {}},
        AliasCase{"TargetNotApplicable", {true, false, "Invoice", "N/A", "Bill"}, std::nullopt, std::nullopt,
                  {{"type", "Invoice", "Bill"}}}),
    [](const testing::TestParamInfo<AliasCase> &info) { return std::string(info.param.name); });

TEST(ReviewValue, TicksTrimsAndNormalisesTheDateFieldOnly) {
  // The year is passed in, so the result does not depend on the day the test runs.
  EXPECT_EQ(reviewValue("date", false, " 1 March 2024 ", 2026), "01-03-24");
  EXPECT_EQ(reviewValue("date", false, " next week ", 2026), "next week");
  // Field keys are compared with case, so "Date" is treated as an ordinary field and its text is
  // left as typed.
  EXPECT_EQ(reviewValue("Date", false, "1 March 2024", 2026), "1 March 2024");
  EXPECT_EQ(reviewValue("name", true, "Alex", 2026), "n/a");
}

}  // namespace
}  // namespace lindqua
