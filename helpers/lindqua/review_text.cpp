/*
 * Classifies single code points by Unicode category and builds trimming, the "n/a" test and
 * character counting on top.
 */
#include "review_text.h"

#include <QChar>
#include <QTextBoundaryFinder>

#include "review_contract.h"

namespace lindqua {

// A tab is category Cc and outside the listed range, so it does not count as white space here.
bool isReviewWhiteSpace(char32_t c) {
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: return false;
  }
}

bool isLetterOrDigit(char32_t c) {
  const QChar::Category category = QChar::category(c);
  // The range tests rely on the order of QChar's enum, where marks directly precede numbers.
  return (category >= QChar::Mark_NonSpacing && category <= QChar::Number_Other)
         || (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other);
}

bool isControl(char32_t c) {
  const QChar::Category category = QChar::category(c);
  return category == QChar::Other_Control || category == QChar::Other_Format;
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

QString trimmedReviewText(const QString &text) {
  // Works on whole code points, so a surrogate pair is never split.
  const QList<uint> codes = text.toUcs4();
  qsizetype begin = 0, end = codes.size();
  while (begin < end && isReviewWhiteSpace(codes[begin])) ++begin;
  while (end > begin && isReviewWhiteSpace(codes[end - 1])) --end;
  if (begin == 0 && end == codes.size()) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t *>(codes.constData()) + begin, end - begin);
}

bool isNotApplicableText(const QString &text) {
  return trimmedReviewText(text).compare(NOT_APPLICABLE_VALUE, Qt::CaseInsensitive) == 0;
}

// Counts grapheme clusters: "e" plus a combining accent is 1. The finder returns -1 at the end, so
// empty text gives 0.
qsizetype perceivedLength(const QString &text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

}  // namespace lindqua
