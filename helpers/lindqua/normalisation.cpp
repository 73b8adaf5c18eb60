/*
 * Turns free text into "DD-MM-YY" dates and into names with the given names first, and returns
 * nothing when the text fits no known form. A date text is cleaned and tried against patterns in a
 * fixed order; the first one that decides settles the result, even when its day, month and year
 * turn out to be invalid. Every date route ends in formattedDate, which alone checks ranges and
 * the calendar. A name text is tried against four layouts, its captured parts are put in order,
 * cut at stop words if they came from labels, and then capitalised. Patterns and word tables are
 * built once, on first use, and only read afterwards.
 */
#include "normalisation.h"

#include <QDate>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "review_text.h"

namespace lindqua {

namespace {

// The patterns are written for Unicode-aware \b, \s and \d.
QRegularExpression pattern(const QString &source) {
  // With this option \d also matches digits of other scripts; decimalInteger later refuses those,
  // so such a match gives no date.
  return QRegularExpression(source, QRegularExpression::UseUnicodePropertiesOption);
}

// Group 1 keeps the day when the ending is removed: "21st" becomes "21". The word boundary in
// front leaves "101st" alone.
const QRegularExpression &ORDINAL_ENDING() {
  static const QRegularExpression re = pattern(QStringLiteral(R"((?i)\b([0-3]?\d)(st|nd|rd|th)\b)"));
  return re;
}
const QRegularExpression &WHITE_SPACE_RUN() {
  static const QRegularExpression re = pattern(QStringLiteral(R"(\s+)"));
  return re;
}

// The patterns only find candidates. They let through a day such as 39 or a three-digit year, and
// formattedDate refuses them.
struct DatePatterns {
  QRegularExpression dayMonthNameYear = pattern(QStringLiteral(R"((?i)\b([0-3]?\d)\s+([A-Za-z]{3,9})\.?[,]?\s+(\d{2,4})\b)"));
  QRegularExpression monthNameDayYear = pattern(QStringLiteral(R"((?i)\b([A-Za-z]{3,9})\.?\s+([0-3]?\d)[,]?\s+(\d{2,4})\b)"));
  // The digits are only looked at, not consumed, so they survive the replacement: "03_04_2025"
  // becomes "03/04/2025".
  QRegularExpression betweenDigits = pattern(QStringLiteral(R"((?<=\d)[^A-Za-z0-9]+(?=\d))"));
  QRegularExpression listSeparators = pattern(QStringLiteral(R"([,;|]+)"));
  // The guards against neighbouring digits stop a match from starting inside a longer number.
  // Without them "2026/12/20" could be read from its "26" on, instead of going to yearMonthDay.
  QRegularExpression dayMonthYear = pattern(QStringLiteral(
      R"((?<!\d)([0-3]?\d)[\s,;|/.\-:'"`]+([01]?\d)[\s,;|/.\-:'"`]+(\d{2,4})(?!\d))"));
  QRegularExpression yearMonthDay = pattern(QStringLiteral(
      R"((?<!\d)(\d{4})[\s,;|/.\-:'"`]+([01]?\d)[\s,;|/.\-:'"`]+([0-3]?\d)(?!\d))"));
  // These two run on the second, rewritten text, where commas beside words are already spaces.
  // They catch "1;March;2024", which the first pair misses for want of white space.
  QRegularExpression plainDayMonthNameYear = pattern(QStringLiteral(R"((?i)\b([0-3]?\d)\s+([A-Za-z]{3,9})\s+(\d{2,4})\b)"));
  QRegularExpression plainMonthNameDayYear = pattern(QStringLiteral(R"((?i)\b([A-Za-z]{3,9})\s+([0-3]?\d)\s+(\d{2,4})\b)"));
  QRegularExpression digitRun = pattern(QStringLiteral(R"(\d+)"));
};

const DatePatterns &datePatterns() {
  static const DatePatterns patterns;
  return patterns;
}

// Looks up whole words, not prefixes: "Sept" gives 9, while "Foo" or "Janu" gives 0, which callers
// take as no month.
int monthNumber(const QString &word) {
  static const QHash<QString, int> months = {
      {"jan", 1}, {"january", 1}, {"feb", 2}, {"february", 2}, {"mar", 3}, {"march", 3},
      {"apr", 4}, {"april", 4}, {"may", 5}, {"jun", 6}, {"june", 6}, {"jul", 7}, {"july", 7},
      {"aug", 8}, {"august", 8}, {"sep", 9}, {"sept", 9}, {"september", 9}, {"oct", 10},
      {"october", 10}, {"nov", 11}, {"november", 11}, {"dec", 12}, {"december", 12}};
  return months.value(word.toLower(), 0);
}

enum class Order { DayMonth, MonthDay };

// A month-name pattern decides only when its leftmost match names a known
// month; otherwise the caller tries the next pattern.
std::optional<std::optional<QString>> monthNameDate(const QRegularExpression &re, const QString &text, Order order,
                                                    int currentYear) {
  // The two optionals mean different things. An empty outer one says this pattern has no say; a
  // filled outer one with an empty inner one says the text was read and is not a valid date, as
  // with "30 February 2024", and the search must stop.
  const QRegularExpressionMatch match = re.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const QString day = match.captured(order == Order::DayMonth ? 1 : 2);
  const int month = monthNumber(match.captured(order == Order::DayMonth ? 2 : 1));
  if (month == 0) return std::nullopt;
  return formattedDate(day, QString::number(month), match.captured(3), currentYear);
}

// The whole text must be an optional sign and ASCII digits; an empty text, a lone sign, a space or
// a letter gives nothing.
std::optional<int> decimalInteger(const QString &text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
    // Checked after each digit, so the next multiplication cannot overflow and the result fits an
    // int.
    if (value > 1'000'000'000) return std::nullopt;
  }
  return static_cast<int>(negative ? -value : value);
}

// Relies on Qt listing the punctuation categories next to each other. Symbols such as "+" lie
// outside that range.
bool isPunctuation(char32_t c) {
  const QChar::Category category = QChar::category(c);
  return category >= QChar::Punctuation_Connector && category <= QChar::Punctuation_Other;
}

// Works on code points, so a character stored as a surrogate pair is tested as one. If everything
// is dropped, the two ends meet and the result is empty.
QString trimmedOf(const QString &text, bool (*drop)(char32_t)) {
  const QList<uint> codes = text.toUcs4();
  qsizetype begin = 0, end = codes.size();
  while (begin < end && drop(codes[begin])) ++begin;
  while (end > begin && drop(codes[end - 1])) --end;
  return QString::fromUcs4(reinterpret_cast<const char32_t *>(codes.constData()) + begin, end - begin);
}

// Words that begin the next label on a form. They are in lower case because the caller lowers each
// word before looking it up.
const QSet<QString> &nameStopWords() {
  static const QSet<QString> words = {"address", "birth", "booking", "date", "dob", "email",
                                      "fax", "form", "from", "gender", "mobile", "our",
                                      "phone", "postcode", "reg", "registration", "sex", "tel"};
  return words;
}

}  // namespace

int currentCalendarYear() { return QDate::currentDate().year(); }

std::optional<QString> formattedDate(const QString &day, const QString &month, const QString &year,
                                     int currentYear) {
  if (day.isEmpty()) return std::nullopt;
  const std::optional<int> d = decimalInteger(day), m = decimalInteger(month);
  std::optional<int> y = decimalInteger(year);
  if (!d || !m || !y) return std::nullopt;
  // Two-digit years split at 50: 49 becomes 2049 and 50 becomes 1950. The range check comes after
  // this, so "89" is refused as 1989 while "90" passes as 1990.
  if (*y <= 99) *y += *y > 49 ? 1900 : 2000;
  if (*d < 1 || *d > 31 || *m < 1 || *m > 12 || *y < 1990 || *y > currentYear + 5) return std::nullopt;
  // QDate is the proleptic Gregorian calendar: 31 February is invalid.
  if (!QDate(*y, *m, *d).isValid()) return std::nullopt;
  return QString::asprintf("%02d-%02d-%02d", *d % 100, *m % 100, *y % 100);
}

std::optional<QString> normalizedDate(const QString &text, int currentYear) {
  const DatePatterns &p = datePatterns();
  QString t = text;
  // The ending has to go first, because the month-name patterns expect white space straight after
  // the day.
  t.replace(ORDINAL_ENDING(), QStringLiteral("\\1"));
  t.replace(WHITE_SPACE_RUN(), QStringLiteral(" "));
  t = trimmedReviewText(t);

  // A month name found anywhere outranks digit dates. Returning *decided passes on an empty inner
  // result too, so an impossible day is not retried by a later pattern.
  if (auto decided = monthNameDate(p.dayMonthNameYear, t, Order::DayMonth, currentYear)) return *decided;
  if (auto decided = monthNameDate(p.monthNameDayYear, t, Order::MonthDay, currentYear)) return *decided;

  QString t2 = t;
  // White space between digits becomes a slash as well, so "20 - 12 - 2026" and "20 12 2026" both
  // end as "20/12/2026". The separators left for the next step stand beside letters.
  t2.replace(p.betweenDigits, QStringLiteral("/"));
  t2.replace(p.listSeparators, QStringLiteral(" "));
  t2.replace(WHITE_SPACE_RUN(), QStringLiteral(" "));
  t2 = trimmedReviewText(t2);

  // Day first is the only reading: "12/13/2024" has month 13 and gives nothing. The leftmost match
  // is final, so "32/01/2024 or 01/02/2024" gives nothing either.
  if (const QRegularExpressionMatch m = p.dayMonthYear.match(t2); m.hasMatch())
    return formattedDate(m.captured(1), m.captured(2), m.captured(3), currentYear);
  if (const QRegularExpressionMatch m = p.yearMonthDay.match(t2); m.hasMatch())
    return formattedDate(m.captured(3), m.captured(2), m.captured(1), currentYear);

  if (auto decided = monthNameDate(p.plainDayMonthNameYear, t2, Order::DayMonth, currentYear)) return *decided;
  if (auto decided = monthNameDate(p.plainMonthNameDayYear, t2, Order::MonthDay, currentYear)) return *decided;

  // Last resort: exactly three runs of digits, taken as day, month and year, so "Day 7 month 8 of
  // 2025" gives "07-08-25". With any other count there is no telling which run is which.
  QStringList runs;
  for (QRegularExpressionMatchIterator it = p.digitRun.globalMatch(t2); it.hasNext();)
    runs.append(it.next().captured(0));
  if (runs.size() != 3) return std::nullopt;
  return formattedDate(runs[0], runs[1], runs[2], currentYear);
}

// Digits and signs between words are passed over; only a stop word ends the part. The result is
// empty when the first word is one.
QString cleanLabeledNamePart(const QString &text) {
  static const QRegularExpression word = pattern(QStringLiteral(R"([A-Za-z][A-Za-z'\-]*)"));
  QStringList kept;
  for (QRegularExpressionMatchIterator it = word.globalMatch(text); it.hasNext();) {
    const QString w = it.next().captured(0);
    if (nameStopWords().contains(w.toLower())) break;
    kept.append(w);
  }
  return kept.join(QLatin1Char(' '));
}

QString titleCasedName(const QString &text) {
  static const QRegularExpression other = pattern(QStringLiteral(R"([^A-Za-z\s'\-])"));
  QString t = text;
  t.replace(other, QStringLiteral(" "));
  t.replace(WHITE_SPACE_RUN(), QStringLiteral(" "));
  t = trimmedReviewText(t);
  const QLocale locale;
  QStringList words = t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  // Words are split at spaces only, so a letter after an apostrophe or hyphen stays small:
  // "o'neil-shah" becomes "O'neil-shah".
  for (QString &w : words) w = locale.toUpper(w.left(1)) + locale.toLower(w.mid(1));
  return words.join(QLatin1Char(' '));
}

std::optional<QString> normalizedName(const QString &text) {
  // given and family are capture group numbers, since the layouts differ in which comes first.
  // Labelled captures can run on into the next label, as in "ALEX JAMIE Date of birth", and need
  // cutting at a stop word.
  struct Layout {
    QRegularExpression re;
    int given;
    int family;
    bool labelled;
  };
  static const Layout layouts[] = {
      {pattern(QStringLiteral(R"((?i)\bsur\s*name\b\s*:?\s*([A-Za-z][A-Za-z'\- ]{0,100}?)\s+\b(?:first|given)\s*names?\b\s*:?\s*([A-Za-z][A-Za-z'\- ]{0,120}))")),
       2, 1, true},
      {pattern(QStringLiteral(R"((?i)\b(?:first|given)\s*names?\b\s*:?\s*([A-Za-z][A-Za-z'\- ]{0,120}?)\s+\bsur\s*name\b\s*:?\s*([A-Za-z][A-Za-z'\- ]{0,100}))")),
       1, 2, true},
      {pattern(QStringLiteral(R"((?i)^([A-Z][A-Z' -]{1,60}),\s*(?:Dr|Mr|Mrs|Ms|Miss|Prof|Professor)\.?\s+([A-Z][A-Z' -]{1,80})$)")),
       2, 1, false},
      {pattern(QStringLiteral(R"((?i)^([A-Z][A-Z' -]{1,60})\s+(?:Dr|Mr|Mrs|Ms|Miss|Prof|Professor)\.?\s+([A-Z][A-Z' -]{1,80})$)")),
       2, 1, false},
  };
  QString t = text;
  t.replace(WHITE_SPACE_RUN(), QStringLiteral(" "));
  // The two unlabelled layouts are anchored at both ends, so surrounding brackets or full stops
  // must go first or "(OKAFOR Dr. CHIDI)" would not match.
  t = trimmedOf(t, [](char32_t c) { return isReviewWhiteSpace(c) || isPunctuation(c); });
  if (t.isEmpty()) return std::nullopt;
  for (const Layout &layout : layouts) {
    const QRegularExpressionMatch m = layout.re.match(t);
    if (!m.hasMatch()) continue;
    QString joined;
    if (layout.labelled) {
      joined = cleanLabeledNamePart(m.captured(layout.given)) + QLatin1Char(' ')
               + cleanLabeledNamePart(m.captured(layout.family));
    } else {
      joined = m.captured(layout.given) + QLatin1Char(' ') + m.captured(layout.family);
    }
    const QString name = titleCasedName(joined);
    // The first layout that matches decides. If both parts were only stop words, nothing is
    // returned and no later layout is tried.
    if (name.isEmpty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace lindqua
