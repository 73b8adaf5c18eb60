/*
 * Decides whether text read from a box may go into a field, which source boxes are kept, and
 * whether a field differs from its original. The text check returns the first reason that applies,
 * so the order of its tests decides which message is shown. The box filter goes through the list
 * once and remembers the fields already served. The two undo functions derive the N/A state from
 * the original value in the same way, so a restored field has nothing to undo.
 */
#include "box_rules.h"

#include <QSet>

#include <cmath>

#include "review_text.h"

namespace lindqua {

namespace {

const QString TOO_MUCH_TEXT = QStringLiteral("This box appears to contain too much text for one filename field.");
constexpr qsizetype MAX_BOX_TEXT_LENGTH = 160;
constexpr int MAX_BOX_TEXT_LINES = 4;
constexpr double EDGE_TOLERANCE = 1.000001;
const QString UNUSUAL_SYMBOLS = QStringLiteral("*\\<>[]{}^~`");

// Counts lines that hold at least one code point, spaces included, so "one\n\ntwo" is two lines.
// The last line has no break after it and is added at the return.
int nonEmptyLineCount(const QList<uint> &codes) {
  int lines = 0;
  bool lineHasText = false;
  for (const uint c : codes) {
    if (isLineBreak(c)) {
      lines += lineHasText ? 1 : 0;
      lineHasText = false;
    } else {
      lineHasText = true;
    }
  }
  return lines + (lineHasText ? 1 : 0);
}

}  // namespace

std::optional<QString> suspiciousBoxExtractionReason(const QString &field, const std::optional<QString> &text,
                                                     std::optional<bool> dateIsValid) {
  const QString t = trimmedReviewText(text.value_or(QString()));
  if (t.isEmpty()) return QStringLiteral("Talvesh could not read any text in this box.");
  // N/A is accepted ahead of the date check, as it is a proper answer for a date field although it
  // is no date.
  if (t.compare(NOT_APPLICABLE_VALUE, Qt::CaseInsensitive) == 0) return std::nullopt;
  if (perceivedLength(t) > MAX_BOX_TEXT_LENGTH) return TOO_MUCH_TEXT;
  const QList<uint> codes = t.toUcs4();
  if (nonEmptyLineCount(codes) > MAX_BOX_TEXT_LINES) return TOO_MUCH_TEXT;
  // Line breaks are control characters too, but a text of a few lines is
  // acceptable (rule 4 has already counted them).
  for (const uint c : codes)
    if (c == 0xFFFD || (isControl(c) && !isLineBreak(c))) return QStringLiteral("The extracted text contains unreadable characters.");
  // An absent verdict does not compare equal to false, so only an explicit false gives this
  // warning.
  if (field == QLatin1String("date") && dateIsValid == false)
    return QStringLiteral("The extracted text does not look like a valid date.");
  qsizetype letters = 0, visible = 0;
  bool unusual = false;
  for (const uint c : codes) {
    letters += isLetterOrDigit(c) ? 1 : 0;
    visible += isReviewWhiteSpace(c) ? 0 : 1;
    unusual = unusual || (c < 0x80 && UNUSUAL_SYMBOLS.contains(QChar(c)));
  }
  // This comes before the check for unusual symbols, so "***" is reported as having no letters.
  if (letters == 0) return QStringLiteral("The extracted text does not contain any letters or numbers.");
  if (unusual) return QStringLiteral("The extracted text contains unusual symbols.");
  // Exactly half is enough: "a-" passes with 2 against 2, while "a---" fails with 2 against 4.
  if (2 * letters < visible) return QStringLiteral("The extracted text contains more symbols than usable text.");
  return std::nullopt;
}

QList<ReviewLayoutBox> validatedReviewSourceBoxes(const std::optional<QList<ReviewLayoutBox>> &boxes,
                                                  const QList<ReviewField> &fields, int pageCount) {
  QList<ReviewLayoutBox> kept;
  if (!boxes) return kept;
  QSet<QString> taken;
  for (const ReviewLayoutBox &box : *boxes) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const ReviewField &f) { return f.effectiveKey() == box.field; });
    if (field == fields.end() || taken.contains(box.field)) continue;
    if (box.page < 1 || box.page > pageCount) continue;
    // NaN makes every comparison below false, so without this test such a box would pass them all.
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) || !std::isfinite(box.height))
      continue;
    if (box.x < 0 || box.y < 0 || box.width <= 0 || box.height <= 0) continue;
    // The tolerance lets through sums that rounding pushes slightly above 1, but not 0.5 +
    // 0.50001.
    if (box.x + box.width > EDGE_TOLERANCE || box.y + box.height > EDGE_TOLERANCE) continue;
    ReviewLayoutBox shown = box;
    shown.label = field->label;
    kept.append(shown);
    // A field is marked only once a box has passed every check, so a bad box does not block a
    // later good one.
    taken.insert(box.field);
  }
  return kept;
}

RestoredReviewFieldState restoredReviewFieldState(const QString &originalValue) {
  return {originalValue, isNotApplicableText(originalValue), false, false};
}

bool reviewFieldHasUndoableChanges(const QString &originalValue, const QString &currentValue,
                                   bool currentIsNotApplicable, bool hasReplacementBox, bool hasTypeAlias) {
  // The comparison is exact: a change of case or one trailing space already counts.
  return currentValue != originalValue || currentIsNotApplicable != isNotApplicableText(originalValue)
         || hasReplacementBox || hasTypeAlias;
}

}  // namespace lindqua
