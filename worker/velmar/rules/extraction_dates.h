// Reading dates: any text holding a date into the one internal form
// "DD-MM-YY", and the date of the document itself out of its text. Pure
// functions; "today" (for the year window) comes from velmar::clock.
#pragma once

#include <array>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar/foundation/models.h"
#include "velmar/support/value.h"

namespace velmar {

// Month words to month numbers.
inline constexpr std::array<std::pair<std::string_view, int>, 24> MONTHS{{
    {"jan", 1},     {"feb", 2},       {"mar", 3},      {"apr", 4},       {"may", 5},       {"jun", 6},
    {"jul", 7},     {"aug", 8},       {"sep", 9},      {"oct", 10},      {"nov", 11},      {"dec", 12},
    {"january", 1}, {"february", 2},  {"march", 3},    {"april", 4},     {"june", 6},      {"july", 7},
    {"august", 8},  {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12}, {"sept", 9},
}};
// The month words longest first, so "september" is tried before "sept" and "sep".
inline constexpr std::string_view MONTH_PATTERN =
    "september|february|november|december|january|october|august|march|april|june|july|sept|"
    "jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec";
inline constexpr std::string_view DATE_SEPARATOR_PATTERN = R"([\s,;|./\-:'"`]+)";

// Labels that introduce a document date, highest priority first.
inline constexpr std::array<std::string_view, 38> POSITIVE_DATE_LABELS{
    "notice date",
    "claim lodged",
    "claim date",
    "order date",
    "cancellation date",
    "application date",
    "inspection date",
    "review date",
    "review completed",
    "plan date",
    "receipt date",
    "confirmation date",
    "renewal date",
    "induction date",
    "return date",
    "submitted",
    "lodged",
    "signed",
    "date issued",
    "issued",
    "date of service",
    "service date",
    "performed date",
    "date performed",
    "performed on",
    "scanned date",
    "appointment date",
    "requested date",
    "requested dates",
    "request date",
    "collection date",
    "collection time",
    "invoice date",
    "document date",
    "issue date",
    "effective date",
    "due date",
    "letter date",
};
// Words that make a nearby date not the document's own (birth, print, export, version...).
inline constexpr std::string_view NEGATIVE_DATE_CONTEXT_RE =
    R"(\b(date\s+of\s+birth|birth\s*date|birthdate|d\.?\s*o\.?\s*b\.?|date\s+born|born|print(?:ed)?\s+date|)"
    R"(printed|report\s+date|reported|generated|created|modified|downloaded|exported|dictated|transcribed|)"
    R"(verified|finali[sz]ed|uploaded|last\s+updated|update\s+date|version|revision|revised)\b)";
// A line beginning with the word date and holding 4 to 80 characters of value.
inline constexpr std::string_view GENERIC_DATE_RE = R"((?im)^\s*date\s*[:\-–]?\s*([^\n]{4,80})$)";

// The first date the text holds in a day-first form, as "DD-MM-YY"; "unknown"
// when there is none or it lies outside the year window. Month-first numeric
// dates are never read.
std::string parse_date_value(std::string_view value);
// Non-text gives "unknown".
template <std::same_as<Value> V>
std::string parse_date_value(const V& value) {
  return value.is_string() ? parse_date_value(std::string_view(value.as_string())) : UNKNOWN;
}

// A date read from the document and the line (or two lines) it came from.
struct DateCandidate {
  std::string date = UNKNOWN;
  std::string evidence;

  bool operator==(const DateCandidate&) const = default;
};

// The date the document was issued, signed, performed or lodged, kept away
// from dates of birth and print, export and version dates.
DateCandidate extract_document_date(std::string_view text);

bool has_negative_date_context(std::string_view context);
// The line before, the line itself or the line after has negative context.
bool nearby_lines_have_negative_date_context(const std::vector<std::string>& lines, size_t index);

// Two-digit years: below 50 in the 2000s, the rest in the 1900s.
int normalize_year(int year);
// From 1990 up to this calendar year (local date) plus 5.
bool valid_document_year(int year);
// The year window and a real calendar date.
bool valid_calendar_date(int day, int month, int year);
std::string format_document_date(int day, int month, int year);
// The internal form of a valid date, else "unknown".
std::string normalized_document_date(int day, int month, int year);
// The label's words, each escaped, joined by \s+.
std::string label_pattern(std::string_view label);

// One pass of extract_document_date on one line of `lines` (lines collapsed
// and trimmed); an empty candidate when the line gives nothing.
DateCandidate candidate_from_labelled_line(const std::vector<std::string>& lines, size_t index, std::string_view label);
DateCandidate candidate_from_generic_date_line(const std::vector<std::string>& lines, size_t index);
DateCandidate candidate_from_standalone_date_line(const std::vector<std::string>& lines, size_t index);

}  // namespace velmar
