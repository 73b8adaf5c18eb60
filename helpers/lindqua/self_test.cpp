/*
 * Runs each check in turn and folds the results into one boolean, so the caller learns whether the
 * rules hold but not which one broke. The checks call the box-text, source-box, payload and undo
 * functions directly with small literal inputs, and need no window or file.
 */
#include "self_test.h"

#include <variant>

#include "box_rules.h"
#include "review_contract.h"

namespace lindqua {

bool boxValidationSelfTestPasses() {
  bool ok = true;
  // The argument is evaluated before the call, so later checks still run after a failure, and ok
  // cannot return to true.
  const auto expect = [&ok](bool check) { ok = ok && check; };
  using std::nullopt;

  expect(suspiciousBoxExtractionReason("date", QStringLiteral("20, * 12C."), false).has_value());
  expect(!suspiciousBoxExtractionReason("date", QStringLiteral("20/12/2026"), true));
  expect(!suspiciousBoxExtractionReason("type", QStringLiteral("MRI RIGHT HIP"), nullopt));
  expect(!suspiciousBoxExtractionReason("reference", QStringLiteral("INV/2026-07#A"), nullopt));
  expect(!suspiciousBoxExtractionReason("date", QStringLiteral("n/a"), false));
  expect(suspiciousBoxExtractionReason("name", QString(), nullopt).has_value());
  expect(suspiciousBoxExtractionReason("type", QStringLiteral("***"), nullopt).has_value());

  const QList<ReviewField> fields = {{QStringLiteral("date"), "Date", "20-12-26", nullopt}};
  // The first two boxes share the key "date", the third has a key that no field carries, and the
  // fourth names page 4 while the call passes 2. One box may remain.
  const QList<ReviewLayoutBox> boxes = {
      {"date", "Untrusted label", 2, 0.1, 0.2, 0.3, 0.1},
      {"date", "Duplicate", 1, 0.1, 0.2, 0.3, 0.1},
      {"unknown", "Unknown", 1, 0.1, 0.2, 0.3, 0.1},
      {"date", "Date", 4, 0.1, 0.2, 0.3, 0.1},
  };
  const QList<ReviewLayoutBox> kept = validatedReviewSourceBoxes(boxes, fields, 2);
  expect(kept.size() == 1);
  // first() must not be called on an empty list, hence the guard.
  expect(!kept.isEmpty() && kept.first().label == QLatin1String("Date"));
  expect(validatedReviewSourceBoxes(QList<ReviewLayoutBox>{}, fields, 2).isEmpty());

  const auto decoded = decodeReviewPayload(R"({"title":"Review","message":"Check","fields":[]})");
  expect(std::holds_alternative<ReviewPayload>(decoded)
         && !std::get<ReviewPayload>(decoded).sourceBoxes.has_value());

  const RestoredReviewFieldState name = restoredReviewFieldState(QStringLiteral("Alex Morgan"));
  expect(name.value == QLatin1String("Alex Morgan"));
  expect(!name.isNotApplicable);
  expect(!name.hasReplacementBox);
  expect(!name.hasTypeAlias);
  expect(restoredReviewFieldState(QStringLiteral("N/A")).isNotApplicable);
  // Both texts are equal here, so the flags alone must make the change undoable.
  expect(reviewFieldHasUndoableChanges("Alex Morgan", "Alex Morgan", false, true, false));
  expect(reviewFieldHasUndoableChanges("Referral", "Referral", false, false, true));
  expect(!reviewFieldHasUndoableChanges("N/A", "N/A", true, false, false));
  return ok;
}

}  // namespace lindqua
