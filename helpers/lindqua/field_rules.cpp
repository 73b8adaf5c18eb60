/*
 * Decides from plain strings and flags when a review field counts as resolved, which alias a
 * corrected type yields and what value a field returns. The alias functions share one order of
 * preference: a usable typed target first, then the text of the type input. Values are trimmed and
 * compared without regard to case, so a change of case or outer spaces alone does not count as a
 * change.
 */
#include "field_rules.h"

#include <QSet>
#include <QStringList>

#include "review_text.h"

namespace lindqua {

namespace {

bool sameIgnoringCase(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool usableAliasText(const QString &text) { return !text.isEmpty() && !isNotApplicableText(text); }

}  // namespace

bool reviewValueIsResolved(const QString &value) {
  // "n/a" passes this test: a missing field that was marked as not applicable counts as resolved.
  const QString v = trimmedReviewText(value).toLower();
  return !v.isEmpty() && v != QLatin1String("unknown");
}

bool reasonIsResolved(const QString &reason, const QString &currentText, const QString &originalValue) {
  const QString r = trimmedReviewText(reason);
  if (r.isEmpty()) return false;
  if (sameIgnoringCase(r, QStringLiteral("Missing"))) return reviewValueIsResolved(currentText);
  const QString current = trimmedReviewText(currentText);
  return reviewValueIsResolved(current) && !sameIgnoringCase(current, trimmedReviewText(originalValue));
}

QString normalizedAliasType(const QString &text) {
  QString spaced;
  // Goes by whole code points, so a letter stored as a surrogate pair is classified once and kept
  // intact. The range tests below rely on Qt numbering the letter categories in a row, and the
  // number categories likewise.
  for (const uint c : text.toLower().toUcs4()) {
    const char32_t one = c;
    const QChar::Category category = QChar::category(c);
    const bool letterOrDigit = (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other)
                               || (category >= QChar::Number_DecimalDigit && category <= QChar::Number_Other);
    spaced += letterOrDigit ? QString::fromUcs4(&one, 1) : QStringLiteral(" ");
  }
  return spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

bool typeAliasIsAvailable(bool typeIsNotApplicable, const QString &aliasSource) {
  static const QSet<QString> generic = {"unknown", "document", "form", "report", "scan", "label",
                                        "label sheet", "labels", "sticker sheet", "stickers"};
  // "n/a" itself normalises to "n a", so the sentinel is tested as typed too.
  if (typeIsNotApplicable || isNotApplicableText(aliasSource)) return false;
  const QString normalized = normalizedAliasType(trimmedReviewText(aliasSource));
  return !normalized.isEmpty() && normalized != NOT_APPLICABLE_VALUE && !generic.contains(normalized);
}

QString typeAliasExplanation(bool available) {
  return available ? QStringLiteral("When the Document type above is extracted again, Talvesh will use the alias "
                                    "you enter for the filename instead.")
                   : QStringLiteral("An alias needs a specific detected Document type. Edit Document type "
                                    "normally for this file.");
}

std::optional<QString> explicitTypeAliasTarget(const TypeAliasState &state) {
  if (!state.ticked || state.typeIsNotApplicable) return std::nullopt;
  const QString target = trimmedReviewText(state.targetText);
  if (!usableAliasText(target)) return std::nullopt;
  return target;
}

std::optional<QString> prefilledTypeAliasTarget(const TypeAliasState &state) {
  // A target that already holds text is left alone, so showing the input again cannot overwrite
  // what was typed.
  if (!trimmedReviewText(state.targetText).isEmpty()) return std::nullopt;
  const QString current = trimmedReviewText(state.typeText);
  if (!usableAliasText(current) || sameIgnoringCase(current, trimmedReviewText(state.aliasSource)))
    return std::nullopt;
  return current;
}

QList<ReviewAlias> reviewAliases(const TypeAliasState &state) {
  if (!state.ticked) return {};
  const QString source = trimmedReviewText(state.aliasSource);
  // With the source "Invoice", an empty target and "Bill" in the type input, the alias runs from
  // "Invoice" to "Bill". An unusable target such as "N/A" falls back in the same way.
  const QString target = explicitTypeAliasTarget(state).value_or(trimmedReviewText(state.typeText));
  if (!usableAliasText(source) || !usableAliasText(target) || sameIgnoringCase(source, target)) return {};
  return {ReviewAlias{QStringLiteral("type"), source, target}};
}

QString reviewValue(const QString &effectiveKey, bool notApplicable, const QString &text, int currentYear) {
  if (notApplicable) return NOT_APPLICABLE_VALUE;
  const QString trimmed = trimmedReviewText(text);
  // Text that does not read as a date is returned trimmed, not dropped.
  if (effectiveKey == QLatin1String("date")) return normalizedDate(trimmed, currentYear).value_or(trimmed);
  return trimmed;
}

}  // namespace lindqua
