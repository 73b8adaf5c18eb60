// Character classes and trimming shared by the dialog's rules.
#pragma once

#include <QString>

namespace lindqua {

// White space: categories Z*, plus U+000A..U+000D and U+0085.
bool isReviewWhiteSpace(char32_t c);
// Letters and digits: categories L*, M* and N*.
bool isLetterOrDigit(char32_t c);
// Control characters: categories Cc and Cf.
bool isControl(char32_t c);
// U+000A..U+000D, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);

// Removes white space and line breaks at both ends.
QString trimmedReviewText(const QString &text);
// Whether the text, trimmed, is "n/a" ignoring case.
bool isNotApplicableText(const QString &text);
// Number of user-perceived characters.
qsizetype perceivedLength(const QString &text);

}  // namespace lindqua
