/*
 * Turns loosely written dates into one checked text form and picks the date that belongs to a
 * document. Extraction repairs the text, splits it into lines and runs three passes over them:
 * labelled dates, then lines opening with the word date, then short lines near the top, stopping
 * at the first hit. The passes share one parser, which tries four regex forms and puts their
 * numbers through one calendar check. The value UNKNOWN marks failure from the parser up to the
 * passes, so callers compare against it. Regexes for the fixed patterns are built on first use and
 * kept in function statics.
 */
#include "velmar/rules/extraction_dates.h"

#include <optional>

#include "velmar/document/ocr.h"
#include "velmar/support/clock.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr int FIRST_DOCUMENT_YEAR = 1990;
constexpr int YEARS_AHEAD = 5;
constexpr size_t STANDALONE_DATE_LINES = 15;
constexpr size_t STANDALONE_DATE_MAX_LENGTH = 40;

std::string str(std::string_view s) { return std::string(s); }

// The four date forms, tried in this order.
enum class DateForm { DAY_MONTH_YEAR, YEAR_MONTH_DAY, MONTH_WORD_FIRST, DAY_FIRST_MONTH_WORD };

const re::Regex& day_month_year_re() {
  // The digit lookarounds stop a match from starting or ending inside a longer number:
  // "2024-03-05" cannot be entered at "24", so it falls through to the year-first form.
  static const re::Regex pattern(R"((?<!\d)([0-3]?\d))" + str(DATE_SEPARATOR_PATTERN) + R"(([01]?\d))" +
                                 str(DATE_SEPARATOR_PATTERN) + R"((\d{2,4})(?!\d))");
  return pattern;
}

const re::Regex& year_month_day_re() {
  static const re::Regex pattern(R"(\b(\d{4}))" + str(DATE_SEPARATOR_PATTERN) + R"(([01]?\d))" +
                                 str(DATE_SEPARATOR_PATTERN) + R"(([0-3]?\d)\b)");
  return pattern;
}

const re::Regex& month_word_first_re() {
  // Accepts "March 5th, 2024" as well as "Sept. 5 2024". A separator is required on both sides of
  // the day, so run-together text does not match.
  static const re::Regex pattern(R"(\b()" + str(MONTH_PATTERN) + R"()\.?(?:)" + str(DATE_SEPARATOR_PATTERN) +
                                     R"()([0-3]?\d)(?:st|nd|rd|th)?(?:)" + str(DATE_SEPARATOR_PATTERN) +
                                     R"()(\d{2,4})\b)",
                                 re::IGNORECASE);
  return pattern;
}

const re::Regex& day_first_month_word_re() {
  static const re::Regex pattern(R"(\b([0-3]?\d)(?:st|nd|rd|th)?(?:)" + str(DATE_SEPARATOR_PATTERN) + R"()()" +
                                     str(MONTH_PATTERN) + R"()\.?(?:)" + str(DATE_SEPARATOR_PATTERN) +
                                     R"()(\d{2,4})\b)",
                                 re::IGNORECASE);
  return pattern;
}

const re::Regex& negative_context_re() {
  static const re::Regex pattern(NEGATIVE_DATE_CONTEXT_RE, re::IGNORECASE);
  return pattern;
}

const re::Regex& generic_date_re() {
  static const re::Regex pattern(GENERIC_DATE_RE);
  return pattern;
}

// Group 1 is up to 100 characters after the label, past an optional colon, dash or "on": "Invoice
// date: 12/05/2024" captures "12/05/2024".
std::string labelled_date_pattern(std::string_view label) {
  return R"(\b)" + label_pattern(label) + R"(\b\s*(?:[:\-–]|\bon\b)?\s*([^\n]{0,100}))";
}

// The known labels are compiled once; any other label when it is asked for.
const re::Regex* known_label_re(std::string_view label) {
  static const std::vector<re::Regex> compiled = [] {
    std::vector<re::Regex> out;
    out.reserve(POSITIVE_DATE_LABELS.size());
    for (std::string_view known : POSITIVE_DATE_LABELS) out.emplace_back(labelled_date_pattern(known), re::IGNORECASE);
    return out;
  }();
  for (size_t i = 0; i < POSITIVE_DATE_LABELS.size(); ++i) {
    if (POSITIVE_DATE_LABELS[i] == label) return &compiled[i];
  }
  return nullptr;
}

// Gives 0 for a word not in the table, which the month range check later refuses.
int month_number(std::string_view word) {
  std::string key = text::lower(word);
  for (const auto& [name, number] : MONTHS) {
    if (name == key) return number;
  }
  return 0;
}

std::optional<int> digits_value(std::string_view digits) {
  auto value = numbers::parse_decimal_digits(digits);
  // The bound keeps the cast to int lossless; the date patterns capture at most four digits, well
  // below it.
  if (!value || *value > 1'000'000) return std::nullopt;
  return static_cast<int>(*value);
}

// The date of the form's first match, or "unknown" when that match is not a
// valid date (later matches of the form are never looked at).
std::string first_match_date(DateForm form, std::string_view value) {
  const re::Regex* pattern = nullptr;
  switch (form) {
    case DateForm::DAY_MONTH_YEAR:
      pattern = &day_month_year_re();
      break;
    case DateForm::YEAR_MONTH_DAY:
      pattern = &year_month_day_re();
      break;
    case DateForm::MONTH_WORD_FIRST:
      pattern = &month_word_first_re();
      break;
    case DateForm::DAY_FIRST_MONTH_WORD:
      pattern = &day_first_month_word_re();
      break;
  }
  // For "31/02/2024 then 01/03/2024" the first match is 31 February, so this form yields UNKNOWN
  // although a valid date follows.
  auto match = pattern->search(value);
  if (!match) return UNKNOWN;
  std::optional<int> day, month, year;
  switch (form) {
    case DateForm::DAY_MONTH_YEAR:
      day = digits_value(match->group(1));
      month = digits_value(match->group(2));
      year = digits_value(match->group(3));
      if (year) year = normalize_year(*year);
      break;
    case DateForm::YEAR_MONTH_DAY:
      // This form captures exactly four year digits, so there is no two-digit year to expand.
      year = digits_value(match->group(1));
      month = digits_value(match->group(2));
      day = digits_value(match->group(3));
      break;
    case DateForm::MONTH_WORD_FIRST:
      month = month_number(match->group(1));
      day = digits_value(match->group(2));
      year = digits_value(match->group(3));
      if (year) year = normalize_year(*year);
      break;
    case DateForm::DAY_FIRST_MONTH_WORD:
      day = digits_value(match->group(1));
      month = month_number(match->group(2));
      year = digits_value(match->group(3));
      if (year) year = normalize_year(*year);
      break;
  }
  // Tests only that the numbers were readable. A month of 0 or 15 passes here and is refused by
  // the calendar check below.
  if (!day || !month || !year) return UNKNOWN;
  return normalized_document_date(*day, *month, *year);
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, as it indexes the table directly.
int days_in_month(int month, int year) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Lines that end up empty are kept, so index + 1 still means the line directly below, and a blank
// line separates a label from a date under it.
std::vector<std::string> document_lines(std::string_view text) {
  std::vector<std::string> lines = text::split_lines(readable_ocr_text(text::repair_utf8(text)));
  for (auto& line : lines) line = text::collapse_whitespace(line);
  return lines;
}

}  // namespace

// A form that fails hands over to the next one. "03/15/2024" matches day first with month 15, is
// refused, fits no other form and ends as UNKNOWN.
std::string parse_date_value(std::string_view value) {
  std::string collapsed = text::collapse_whitespace(text::repair_utf8(value));
  for (DateForm form : {DateForm::DAY_MONTH_YEAR, DateForm::YEAR_MONTH_DAY, DateForm::MONTH_WORD_FIRST,
                        DateForm::DAY_FIRST_MONTH_WORD}) {
    std::string date = first_match_date(form, collapsed);
    if (date != UNKNOWN) return date;
  }
  return UNKNOWN;
}

int normalize_year(int year) {
  // 49 becomes 2049 and 50 becomes 1950. Three-digit years pass unchanged and then fall outside
  // the year window.
  if (year < 100) return year + (year < 50 ? 2000 : 1900);
  return year;
}

bool valid_document_year(int year) {
  // The upper limit is read from the clock on each call, so it moves with the year: in 2025, 2030
  // is accepted and 2031 is not.
  return year >= FIRST_DOCUMENT_YEAR && year <= clock::today_local().year + YEARS_AHEAD;
}

bool valid_calendar_date(int day, int month, int year) {
  if (!valid_document_year(year)) return false;
  // Must come before the day check, which looks the month up in a table.
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(month, year);
}

std::string format_document_date(int day, int month, int year) {
  // Nothing is validated here. The double remainder keeps the year part between 0 and 99 even for
  // a negative year: -1 gives 99.
  return two_digits(day) + "-" + two_digits(month) + "-" + two_digits(((year % 100) + 100) % 100);
}

std::string normalized_document_date(int day, int month, int year) {
  return valid_calendar_date(day, month, year) ? format_document_date(day, month, year) : UNKNOWN;
}

std::string label_pattern(std::string_view label) {
  std::vector<std::string> parts;
  for (const auto& word : text::split_whitespace(label)) parts.push_back(re::escape(word));
  return text::join(parts, R"(\s+)");
}

bool has_negative_date_context(std::string_view context) {
  return negative_context_re().contains_match(text::repair_utf8(context));
}

bool nearby_lines_have_negative_date_context(const std::vector<std::string>& lines, size_t index) {
  // Index 0 is handled apart because subtracting 1 from an unsigned zero would wrap to a huge
  // value and skip the loop.
  size_t first = index == 0 ? 0 : index - 1;
  for (size_t i = first; i <= index + 1 && i < lines.size(); ++i) {
    if (has_negative_date_context(lines[i])) return true;
  }
  return false;
}

DateCandidate candidate_from_labelled_line(const std::vector<std::string>& lines, size_t index,
                                           std::string_view label) {
  if (index >= lines.size() || lines[index].empty()) return {};
  const std::string& line = lines[index];
  // Declared outside the branch so that a pattern compiled here outlives the pointer to it used in
  // the search.
  std::optional<re::Regex> own_pattern;
  const re::Regex* pattern = known_label_re(label);
  if (pattern == nullptr) {
    own_pattern.emplace(labelled_date_pattern(label), re::IGNORECASE);
    pattern = &*own_pattern;
  }
  auto match = pattern->search(line);
  if (!match) return {};
  std::string value(match->group(1));
  // Only the text before the negative word counts: "Signed 12/05/2024 printed 13/05/2024" leaves
  // "12/05/2024". If nothing is left, the next line still gets its chance.
  if (auto negative = negative_context_re().search(value)) value = text::strip(value.substr(0, negative->start()));
  std::string date = parse_date_value(value);
  if (date != UNKNOWN) return {date, line};
  if (index + 1 < lines.size()) {
    const std::string& next = lines[index + 1];
    // The next line is refused whole when it holds a negative word, unlike the label's own line,
    // which is only cut.
    if (!next.empty() && !has_negative_date_context(next)) {
      date = parse_date_value(next);
      if (date != UNKNOWN) return {date, line + " " + next};
    }
  }
  return {};
}

DateCandidate candidate_from_generic_date_line(const std::vector<std::string>& lines, size_t index) {
  if (index >= lines.size() || lines[index].empty()) return {};
  auto match = generic_date_re().search(lines[index]);
  // A line such as "Date of birth: 01/02/2001" fits the generic pattern and holds a valid date;
  // the context check is what rejects it.
  if (!match || nearby_lines_have_negative_date_context(lines, index)) return {};
  std::string date = parse_date_value(match->group(1));
  if (date == UNKNOWN) return {};
  return {date, lines[index]};
}

DateCandidate candidate_from_standalone_date_line(const std::vector<std::string>& lines, size_t index) {
  if (index >= lines.size() || lines[index].empty()) return {};
  const std::string& line = lines[index];
  // The length limit keeps running prose out, since the parser would accept a date anywhere within
  // the line.
  if (text::length(line) > STANDALONE_DATE_MAX_LENGTH) return {};
  std::string date = parse_date_value(line);
  if (date == UNKNOWN || nearby_lines_have_negative_date_context(lines, index)) return {};
  return {date, line};
}

DateCandidate extract_document_date(std::string_view text) {
  std::vector<std::string> lines = document_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // Label priority decides only within one line. An "issue date" on an earlier line beats a
    // "notice date" further down, because all labels are tried before moving on.
    for (std::string_view label : POSITIVE_DATE_LABELS) {
      DateCandidate found = candidate_from_labelled_line(lines, i, label);
      if (found.date != UNKNOWN) return found;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    DateCandidate found = candidate_from_generic_date_line(lines, i);
    if (found.date != UNKNOWN) return found;
  }
  // The limit counts line positions, blank lines included, so the pass may examine fewer than 15
  // lines with text.
  for (size_t i = 0; i < lines.size() && i < STANDALONE_DATE_LINES; ++i) {
    DateCandidate found = candidate_from_standalone_date_line(lines, i);
    if (found.date != UNKNOWN) return found;
  }
  return {};
}

}  // namespace velmar
