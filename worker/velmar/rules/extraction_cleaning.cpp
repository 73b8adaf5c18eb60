/*
 * Cleans and judges the values read from a document: person names, subjects, senders and document
 * types, and picks likely title lines from its text. The cleaning functions return UNKNOWN for a
 * value that says nothing, and the valid_ functions clean their argument themselves before judging
 * it, so they accept raw text. For titles, document_title_candidates gathers lines from the
 * structured and the plain reading, scores them, drops repeated and weak ones and sorts the rest.
 * Text is repaired to valid UTF-8 before the patterns run on it. The patterns are shared,
 * read-only objects compiled on first use.
 */
#include "velmar/rules/extraction_cleaning.h"

#include <algorithm>
#include <optional>
#include <set>

#include "velmar/rules/extraction_dates.h"
#include "velmar/foundation/fields.h"
#include "velmar/document/ocr.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// Keys (lower case, runs of other characters than a-z and 0-9 as one blank)
// of types that say nothing.
constexpr std::array<std::string_view, 18> GENERIC_DOCUMENT_TYPES{
    "",
    "document scanned",
    "document",
    "general document",
    "generic document",
    "none specified",
    "none",
    "pdf document",
    "pdf",
    "scan",
    "scanned document",
    "scanned pdf",
    "unknown document type",
    "unknown type",
    "unknown",
    "unspecified document type",
    "unspecified",
    "untitled document",
};
// Compared with whole lower-cased words, and one hit refuses the entire name: "Invoice Total" is
// no person, while a surname that merely contains such a word passes.
constexpr std::array<std::string_view, 17> INVALID_NAME_WORDS{
    "address", "amount", "birth",    "booking", "client",    "customer", "email", "fax",     "invoice",
    "mobile",  "phone",  "provider", "receipt", "reference", "supplier", "total", "unknown",
};
// Whole values, lower-cased.
constexpr std::array<std::string_view, 9> INVALID_SENDER_VALUES{
    "amount", "date", "dear", "dob", "findings", "invoice date", "re", "total", "unknown",
};

// Case-insensitive.
constexpr std::string_view PERSON_TITLE_RE = R"(\b(Dr|Mr|Mrs|Ms|Miss|Prof|Professor)\b\.?,?)";
// The same titles as in PERSON_TITLE_RE, as a bare group to be built into larger patterns. A title
// added to one list has to be added to the other, or names would be reordered but not stripped of
// it, or the reverse.
constexpr std::string_view PERSON_TITLE_ALTERNATION = "(?:Dr|Mr|Mrs|Ms|Miss|Prof|Professor)";
// Case-insensitive; the purpose test's modalities. "US" is only ultrasound in capitals.
constexpr std::string_view IMAGING_MODALITY_RE =
    R"(\b(?:MRI|MRA|CT|CTA|X[ -]?RAY|ULTRASOUND|MAMMOGRAM|PET|DEXA|ECHOCARDIOGRAM|AUDIOGRAM|SPIROMETRY|HOLTER)\b)";
// Compiled without the ignore-case flag, because in lower case "us" is an ordinary word.
constexpr std::string_view ULTRASOUND_CAPITALS_RE = R"(\bUS\b)";
// Case-insensitive; the title score's shorter list.
constexpr std::string_view SCORE_IMAGING_STUDY_RE = R"(\b(?:MRI|MRA|CT|CTA|X[ -]?RAY|ULTRASOUND|MAMMOGRAM|PET|DEXA)\b)";

// Title lines; both case-insensitive.
constexpr std::string_view TITLE_REJECT_RE =
    R"(\b(?:address|attached|balance|bill\s*to|dob|date|dear|email|fax|item|mobile|name|please|number|phone|)"
    R"(provider|recipient|sender|tel|total|www)\b)";
// Anchored at the start of the line. The first alternatives refuse a line by how it begins,
// "original report" has to be the whole line, with or without asterisks, and the two organisation
// endings may stand anywhere. "History of falls" is refused, "Family history" is not.
constexpr std::string_view TITLE_REJECT_FULL_RE =
    R"(^(?:(?:dr|mr|mrs|ms|miss|prof)\b|(?:clinical\s+)?history\b|findings\b|impression\b|)"
    R"(\**\s*original\s+report\s*\**$|.*\bpty\s+ltd\b|.*\btrust\b))";
// The last alternative takes a digit followed by at least seven digits, blanks, brackets, dots or
// hyphens. It therefore also catches a numeric date such as "12.03.2024".
constexpr std::string_view TITLE_CONTACT_RE = R"(@|https?://|www\.|(?:\+?\d[\d\s().-]{7,}))";
// Joined forms count as one word, so "X-ray" and "CT/PET" each add one to the word counts.
constexpr std::string_view TITLE_WORD_RE = R"([A-Za-z][A-Za-z&/+-]*)";
// Captures the label before the first colon or equals sign. The limit of 60 characters keeps a
// long sentence that happens to contain a colon from being read as a label.
constexpr std::string_view METADATA_LINE_RE = R"(^\s*([^:=]{1,60})\s*[:=])";

constexpr size_t TITLE_MIN_LENGTH = 4;
constexpr size_t TITLE_MAX_LENGTH = 110;
constexpr size_t EVIDENCE_TITLE_MAX_LENGTH = 80;
constexpr size_t STRUCTURED_TITLE_LINES = 80;
constexpr size_t PLAIN_TITLE_LINES = 45;
// Lines looked at on each side of a candidate, so up to seven lines with the candidate itself.
constexpr size_t METADATA_NEIGHBOURHOOD = 3;
constexpr double PLAIN_LINE_POSITION_SPAN = 30.0;
constexpr double MINIMUM_TITLE_SCORE = 0.5;
// Lies beyond the twelve lines that earn a position bonus, so a candidate without an index gets
// none and sorts behind numbered ones of equal score.
constexpr int MISSING_LINE_INDEX = 99;

// The pattern pieces are joined with +, which std::string does not offer for a string_view.
std::string str(std::string_view s) { return std::string(s); }

// Each pattern is compiled once, on first use.
const re::Regex& adjacent_metadata_split_re() {
  // The label stands in a lookahead, so the match covers just the blanks before it and its start
  // is the place to cut. A label needs a blank in front and a colon or equals sign behind.
  static const re::Regex compiled(R"(\s+(?=)" + str(STRONG_ADJACENT_METADATA_LABEL) + R"(\s*[:=]))", re::IGNORECASE);
  return compiled;
}
const re::Regex& adjacent_metadata_re() {
  // Wider than the split pattern: the label may open the text, and a number after it is enough. A
  // value can therefore be reported as carrying metadata although trim_adjacent_metadata leaves it
  // alone.
  static const re::Regex compiled(R"(\b)" + str(STRONG_ADJACENT_METADATA_LABEL) + R"(\b(?:\s*[:=]|\s+\d))",
                                  re::IGNORECASE);
  return compiled;
}
const re::Regex& name_word_re() {
  static const re::Regex compiled(R"([A-Za-z][A-Za-z'\-]*)");
  return compiled;
}
// A labelled name part is "label, then name words up to the next label with a
// colon, or to the end". The label, the name's extent and the next label are
// matched separately (see labelled_name_after) so that many labels before one
// long run of words stay linear instead of rescanning the run from each label.
const re::Regex& family_name_label_re() {
  // The closing lookahead demands a letter without consuming it, so the end of the match is
  // exactly where the name begins. Dots, underscores or hyphens that fill a form's blank are
  // skipped.
  static const re::Regex compiled(R"(\b(?:sur|last|family)\s*name\b\s*:?\s*[._-]*\s*(?=[A-Za-z]))", re::IGNORECASE);
  return compiled;
}
const re::Regex& given_name_label_re() {
  // A bare "name" counts as the given-name label unless first, given, last or family stands before
  // it. The lookbehinds expect exactly one blank there, so the text must have its white space
  // collapsed beforehand. "Surname" is kept out by the word boundary.
  static const re::Regex compiled(
      R"(\b(?:(?:first|given)\s*names?|(?<!first )(?<!given )(?<!last )(?<!family )name)\b\s*:?\s*[._-]*\s*(?=[A-Za-z]))",
      re::IGNORECASE);
  return compiled;
}
const re::Regex& name_run_re() {
  // The star lets this match an empty run, so the match in labelled_name_after has a result to
  // take the end from.
  static const re::Regex compiled(R"([A-Za-z'\- ]*)", re::IGNORECASE);
  return compiled;
}
const re::Regex& next_name_label_re() {
  static const re::Regex compiled(R"(\s+\b)" + str(LABELED_NAME_NEXT_LABEL) + R"(\b\s*:)", re::IGNORECASE);
  return compiled;
}
const re::Regex& comma_title_name_re() {
  // Reads "Lee, Dr Sam" as family name, title, given names. The title is not captured, so it is
  // dropped when the two groups are swapped.
  static const re::Regex compiled(
      R"(([A-Za-z][A-Za-z' -]{1,60}),\s*)" + str(PERSON_TITLE_ALTERNATION) + R"(\.?\s+([A-Za-z][A-Za-z' -]{1,80}))",
      re::IGNORECASE);
  return compiled;
}
const re::Regex& surname_title_name_re() {
  static const re::Regex compiled(
      R"(([A-Za-z][A-Za-z' -]{1,60})\s+)" + str(PERSON_TITLE_ALTERNATION) + R"(\.?\s+([A-Za-z][A-Za-z' -]{1,80}))",
      re::IGNORECASE);
  return compiled;
}
const re::Regex& person_title_re() {
  static const re::Regex compiled(PERSON_TITLE_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& bracketed_re() {
  static const re::Regex compiled(R"(\(.*?\))");
  return compiled;
}
const re::Regex& non_name_character_re() {
  static const re::Regex compiled(R"([^A-Za-z\s'\-])");
  return compiled;
}
const re::Regex& not_applicable_re() {
  static const re::Regex compiled(R"((?i)n\s*/\s*a)");
  return compiled;
}
const re::Regex& value_separator_re() {
  static const re::Regex compiled(R"([\x00-\x1f/:\\])");
  return compiled;
}
const re::Regex& ascii_letter_re() {
  static const re::Regex compiled("[A-Za-z]");
  return compiled;
}
const re::Regex& contact_word_re() {
  // Runs to the end of the line, so the contact word takes everything behind it along: "Hill
  // Clinic Phone 12 34" keeps "Hill Clinic".
  static const re::Regex compiled(R"(\b(?:Phone|Fax|Email|Tel)\b.*$)", re::IGNORECASE);
  return compiled;
}
const re::Regex& amount_like_re() {
  static const re::Regex compiled(R"([\d\s.,$-]+)");
  return compiled;
}
const re::Regex& unknown_alternative_re() {
  static const re::Regex compiled(R"(\s+or\s+unknown\b)", re::IGNORECASE);
  return compiled;
}
const re::Regex& evidence_title_reject_re() {
  static const re::Regex compiled(R"(\b(?:dear|date|recipient|sender|please|attached|total|amount)\b)", re::IGNORECASE);
  return compiled;
}
const re::Regex& purpose_re() {
  static const re::Regex compiled(DOCUMENT_PURPOSE_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& compound_purpose_re() {
  static const re::Regex compiled(COMPOUND_DOCUMENT_PURPOSE_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& nuclear_medicine_re() {
  static const re::Regex compiled(NUCLEAR_MEDICINE_STUDY_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& organisation_re() {
  static const re::Regex compiled(ORGANISATION_TOKEN_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& imaging_modality_re() {
  static const re::Regex compiled(IMAGING_MODALITY_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& ultrasound_capitals_re() {
  static const re::Regex compiled(ULTRASOUND_CAPITALS_RE);
  return compiled;
}
const re::Regex& score_imaging_study_re() {
  static const re::Regex compiled(SCORE_IMAGING_STUDY_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& title_reject_re() {
  static const re::Regex compiled(TITLE_REJECT_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& title_reject_full_re() {
  static const re::Regex compiled(TITLE_REJECT_FULL_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& title_contact_re() {
  static const re::Regex compiled(TITLE_CONTACT_RE);
  return compiled;
}
const re::Regex& title_word_re() {
  static const re::Regex compiled(TITLE_WORD_RE);
  return compiled;
}
const re::Regex& number_token_re() {
  static const re::Regex compiled(R"(\d+)");
  return compiled;
}
const re::Regex& digit_re() {
  static const re::Regex compiled(R"(\d)");
  return compiled;
}
const re::Regex& metadata_line_re() {
  static const re::Regex compiled(METADATA_LINE_RE);
  return compiled;
}

// An exact comparison; the lists are in lower case, so callers lower the word first.
template <size_t N>
bool contains_word(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Control characters, "/", ":" and the backslash become blanks.
std::string blank_separators(std::string_view value) { return value_separator_re().sub(" ", value); }

// Whether the words of `name` (already cleaned) are a plausible person name.
bool plausible_name_words(const std::string& cleaned) {
  if (cleaned.empty() || text::lower(cleaned) == UNKNOWN) return false;
  std::vector<std::string> words = text::split_whitespace(cleaned);
  // A single word cannot be told from a heading or a place, and more than five words read as a
  // sentence. Both limits are inclusive: two and five words pass.
  if (words.size() < 2 || words.size() > 5) return false;
  for (const auto& word : words) {
    // A one-letter word fails the whole name, so "Sam J Lee" is not accepted.
    if (text::length(word) < 2 || contains_word(INVALID_NAME_WORDS, text::lower(word))) return false;
  }
  return true;
}

// Takes the half-open range from begin to end, which must lie within the list with begin not after
// end. An empty range gives an empty string.
std::string join_words(const std::vector<std::string>& words, size_t begin, size_t end) {
  std::vector<std::string> part(words.begin() + static_cast<std::ptrdiff_t>(begin),
                                words.begin() + static_cast<std::ptrdiff_t>(end));
  return text::join(part, " ");
}

bool begins_with_upper_letter(const std::string& word) {
  return !word.empty() && text::is_upper(text::prefix(word, 1));
}

// A box coordinate as the title rules read it: nothing or empty is 0.0;
// none when it is not a number at all.
std::optional<double> box_number(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return 0.0;
    case Value::Kind::Bool:
      return value.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Int:
    case Value::Kind::Float:
      return value.as_number();
    case Value::Kind::String:
      if (value.as_string().empty()) return 0.0;
      return numbers::parse_float(value.as_string());
    case Value::Kind::List:
    case Value::Kind::Table:
      if (!value.truthy()) return 0.0;
      return std::nullopt;
  }
  return std::nullopt;
}

// The named coordinates of a line's box; all 0.0 when any is not a number.
std::vector<double> box_numbers(const Table& entry, std::initializer_list<std::string_view> keys) {
  std::vector<double> out;
  for (std::string_view key : keys) {
    std::optional<double> number = box_number(entry.get(key));
    // One bad coordinate discards the others, since a half-read box would mislead the score. The
    // result has one number per key in either case, so callers may index it without checking its
    // size.
    if (!number) return std::vector<double>(keys.size(), 0.0);
    out.push_back(*number);
  }
  return out;
}

// An index-like number of a candidate, `fallback` when missing or not a number.
double index_number(const Value& value, double fallback) {
  // Unlike box_number this does not read numbers from strings: "3" gives the fallback.
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  return value.is_number() ? value.as_number() : fallback;
}

std::string text_of(const Table& candidate, std::string_view key) { return candidate.get(key).string_or(""); }

// Steps over UTF-8 continuation bytes (10xxxxxx), so a cut or a new search does not land inside a
// character.
size_t next_code_point(const std::string& text, size_t at) {
  size_t next = at + 1;
  while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
  return next;
}

// The shortest name (at least one character) after the leftmost label whose
// name words reach the next label or the end of `text` (collapsed and
// trimmed, so the end has no trailing blanks). Both the extent of a run of
// name characters and the next label position are reused across labels.
std::optional<std::string> labelled_name_after(const std::string& text, const re::Regex& label) {
  // These four values carry over from one label to the next. They are recomputed just when the new
  // name lies outside what they cover, which spares a fresh scan of the same words for each label.
  size_t run_start = std::string::npos;
  size_t run_end = 0;
  size_t next_label_from = std::string::npos;  // where the cached search started
  size_t next_label = std::string::npos;       // its result
  for (size_t pos = 0; pos <= text.size();) {
    auto found = label.search(text, pos);
    if (!found) return std::nullopt;
    size_t name_start = found->end();
    // The name keeps at least its first character, so the search for the next label starts behind
    // it. The label pattern has already made sure that a letter stands at name_start.
    size_t shortest_end = next_code_point(text, name_start);
    // Within one run of name characters the end is the same from every position, so the run is
    // measured again just when name_start falls outside it.
    if (run_start == std::string::npos || name_start < run_start || name_start >= run_end) {
      run_start = name_start;
      run_end = name_run_re().match(text, name_start)->end();
    }
    // A cached label stays usable if the search for it began no later than needed here and its
    // result is not already behind. A cached "none found" also holds for later positions.
    if (next_label_from == std::string::npos || next_label_from > shortest_end ||
        (next_label != std::string::npos && next_label < shortest_end)) {
      next_label_from = shortest_end;
      auto next = next_name_label_re().search(text, next_label_from);
      next_label = next ? next->start() : std::string::npos;
    }
    // The label counts only if name characters alone lie between it and the name; the blank before
    // the label is itself a name character, so equality is allowed.
    if (next_label != std::string::npos && next_label <= run_end)
      return text.substr(name_start, next_label - name_start);
    // Without a next label the name has to run to the end. In "Surname: Lee" it starts at 9, the
    // run ends at 12, the text's size, and "Lee" is returned; in "Surname: Lee 42" the digits stop
    // the run early and this label is given up.
    if (run_end == text.size()) return text.substr(name_start);
    // Goes on one character after the start of the rejected label, not after its end, so a label
    // that begins inside it still gets its turn.
    pos = next_code_point(text, found->start());
  }
  return std::nullopt;
}

}  // namespace

// --- Names -------------------------------------------------------------------

std::string trim_adjacent_metadata(std::string_view value) {
  // Kept in a local because the view handed to strip points into it. Without a following label the
  // whole value is returned, trimmed.
  std::string repaired = text::repair_utf8(value);
  auto split = adjacent_metadata_split_re().search(repaired);
  return text::strip(split ? std::string_view(repaired).substr(0, split->start()) : std::string_view(repaired));
}

bool subject_has_adjacent_metadata(std::string_view subject) {
  return adjacent_metadata_re().contains_match(text::repair_utf8(subject));
}

// Anything except "family-given", in whatever case and with blanks around it, falls back to
// "given-family", the empty string included.
std::string normalized_name_order(std::string_view value) {
  return text::lower(text::strip(value)) == "family-given" ? "family-given" : "given-family";
}

// Keeps the words up to the first stop word and drops all that follows. Digits and punctuation
// between words vanish, so "Sam. Lee 42" gives "Sam Lee".
std::string clean_labeled_name_part(std::string_view value) {
  std::string repaired = text::repair_utf8(value);
  std::vector<std::string> kept;
  for (const auto& match : name_word_re().find_all(repaired)) {
    std::string word = match.str();
    if (contains_word(LABELED_NAME_STOP_WORDS, text::lower(word))) break;
    kept.push_back(std::move(word));
  }
  return text::join(kept, " ");
}

// Validates the two parts as one name, then splits the cleaned words again by the number of given
// names. With "Sam Ann" and "Lee" the count is 2, so family-given order returns "Lee, Sam Ann" and
// the other order "Sam Ann Lee". A name that fails valid_name gives UNKNOWN.
std::string format_person_name(std::string_view given, std::string_view family, std::string_view name_order) {
  std::string given_part = clean_labeled_name_part(given);
  std::string family_part = clean_labeled_name_part(family);
  std::string whole = clean_name(given_part + " " + family_part);
  if (!valid_name(whole)) return UNKNOWN;
  std::vector<std::string> words = text::split_whitespace(whole);
  // Counted after cleaning, so a title among the given names ("Mr Sam") does
  // not pull the family name into them.
  size_t given_count = std::min(text::split_whitespace(clean_name(given_part)).size(), words.size());
  std::string clean_given = join_words(words, 0, given_count);
  std::string clean_family = join_words(words, given_count, words.size());
  // One part may be empty although the whole is a valid name, for example "Sam Lee" given without
  // a family name. There is nothing to reorder then, and a comma with an empty side must not
  // appear.
  if (clean_given.empty() || clean_family.empty()) return whole;
  if (normalized_name_order(name_order) == "family-given") return clean_family + ", " + clean_given;
  return clean_given + " " + clean_family;
}

// Both labels are required and each is searched from the start of the text, so their order does
// not matter. White space is collapsed first because the patterns and labelled_name_after rely on
// single blanks and a trimmed end.
std::string labeled_person_name(std::string_view value, std::string_view name_order) {
  std::string collapsed = text::collapse_whitespace(text::repair_utf8(value));
  std::optional<std::string> family = labelled_name_after(collapsed, family_name_label_re());
  if (!family) return UNKNOWN;
  std::optional<std::string> given = labelled_name_after(collapsed, given_name_label_re());
  if (!given) return UNKNOWN;
  return format_person_name(*given, *family, name_order);
}

// For an unlabelled name the last word is taken as the family name: "Sam Ann Lee" becomes "Lee,
// Sam Ann" in family-given order. The valid_name check comes first since it guarantees the two
// words that the split needs.
std::string order_person_name(std::string_view value, std::string_view name_order) {
  std::string cleaned = clean_name(value);
  if (!valid_name(cleaned)) return UNKNOWN;
  std::vector<std::string> words = text::split_whitespace(cleaned);
  return format_person_name(join_words(words, 0, words.size() - 1), words.back(), name_order);
}

// Turns "Lee, Dr Sam" and "LEE Dr Sam" into given names first, without the title, and returns
// other text merely collapsed and trimmed. Both patterns have to match the entire value.
std::string normalize_surname_title_name_order(std::string_view name) {
  std::string collapsed = text::strip(text::collapse_whitespace(text::repair_utf8(name)), " ,.-");
  if (auto comma = comma_title_name_re().fullmatch(collapsed)) return comma->str(2) + " " + comma->str(1);
  auto titled = surname_title_name_re().fullmatch(collapsed);
  if (!titled) return collapsed;
  std::string surname = text::strip(titled->group(1));
  std::string given = text::strip(titled->group(2));
  std::vector<std::string> surname_words = text::split_whitespace(surname);
  if (surname_words.empty() || text::split_whitespace(given).empty()) return collapsed;
  // Without a comma the pattern, which ignores case, also fits prose such as "referred by Dr Sam
  // Lee". Requiring a capital on every word before the title leaves such text alone.
  bool capitalised = std::all_of(surname_words.begin(), surname_words.end(), begins_with_upper_letter);
  if (text::is_upper(surname) || capitalised) return given + " " + surname;
  return collapsed;
}

// The order of steps matters. The reordering needs the title still in place to find the surname,
// and brackets have to go with their content before other characters are blanked, or "Sam Lee
// (patient)" would keep "patient" as a third name. The result is in title case with single blanks.
std::string clean_name(std::string_view name) {
  std::string cleaned = normalize_surname_title_name_order(name);
  cleaned = person_title_re().sub(" ", cleaned);
  cleaned = bracketed_re().sub(" ", cleaned);
  cleaned = non_name_character_re().sub(" ", cleaned);
  return text::title(text::collapse_whitespace(cleaned));
}

bool valid_name(std::string_view name) { return plausible_name_words(clean_name(name)); }

// --- Field values ------------------------------------------------------------

std::string clean_subject(std::string_view subject) {
  std::string repaired = text::repair_utf8(subject);
  // Tested before the separators are blanked, since "N/A" would otherwise turn into "N A" and pass
  // as a subject.
  if (not_applicable_re().full_matches(text::strip(repaired))) return UNKNOWN;
  std::string cleaned = text::strip(text::collapse_whitespace(blank_separators(repaired)), " .,-_");
  if (cleaned.empty() || text::lower(cleaned) == UNKNOWN) return UNKNOWN;
  // A changed value means that a title was found between two names, so the subject is a person and
  // gets the full name cleaning. Other subjects keep their spelling, and so does a reordered one
  // that is no valid name.
  std::string reordered = normalize_surname_title_name_order(cleaned);
  if (reordered != cleaned) {
    std::string name = clean_name(reordered);
    if (valid_name(name)) return name;
  }
  return text::prefix(cleaned, SUBJECT_MAX_LENGTH);
}

// Refuses what cleaning alone lets through: a single character, a value that is really a date, and
// one without a letter from A to Z.
bool valid_subject(std::string_view subject) {
  std::string cleaned = clean_subject(subject);
  if (cleaned == UNKNOWN || text::length(cleaned) < 2) return false;
  if (parse_date_value(cleaned) != UNKNOWN) return false;
  return ascii_letter_re().contains_match(cleaned);
}

std::string clean_sender(std::string_view sender) {
  // The separators go first: with line breaks already turned into blanks, the contact pattern's
  // run to the end of the line reaches the end of the value.
  std::string cleaned = contact_word_re().sub("", blank_separators(text::repair_utf8(sender)));
  cleaned = text::strip(text::collapse_whitespace(cleaned), " .,-_");
  if (cleaned.empty() || text::lower(cleaned) == UNKNOWN) return UNKNOWN;
  return text::prefix(cleaned, SENDER_MAX_LENGTH);
}

bool valid_sender(std::string_view sender) {
  std::string cleaned = clean_sender(sender);
  if (cleaned == UNKNOWN || text::length(cleaned) < 3) return false;
  // A lone word in capitals is more likely a heading or a code than a sender. Two or more words in
  // capitals are allowed.
  if (text::split_whitespace(cleaned).size() == 1 && text::is_upper(cleaned)) return false;
  if (parse_date_value(cleaned) != UNKNOWN) return false;
  if (contains_word(INVALID_SENDER_VALUES, text::lower(cleaned))) return false;
  // The pattern has to cover the whole value, so "1,250.00" is refused while a name that contains
  // a number stays.
  return !amount_like_re().full_matches(cleaned);
}

std::string clean_document_type(std::string_view document_type) {
  std::string cleaned =
      text::strip(text::collapse_whitespace(blank_separators(text::repair_utf8(document_type))), " .-_");
  // The list is keyed by normalised labels, so the spelling and punctuation of a generic type do
  // not matter. Its empty entry catches a value that was nothing but separators.
  if (contains_word(GENERIC_DOCUMENT_TYPES, normalize_field_label(cleaned))) return UNKNOWN;
  // Stripped once more because the cut at the maximum length can leave a blank at the end.
  return text::strip(text::prefix(cleaned, DOCUMENT_TYPE_MAX_LENGTH));
}

std::string strip_unknown_alternative(std::string_view value) {
  return text::strip(unknown_alternative_re().sub("", text::repair_utf8(value)));
}

// Accepts a quoted passage as a title if it is short and does not read like a sentence. Trailing
// dots and colons are stripped first, so a dot counts against it just when it stands inside the
// text. A first letter in lower case is raised and the rest kept: "referral letter" gives
// "Referral letter".
std::string likely_title_from_evidence(std::string_view evidence) {
  std::string title = text::strip(text::collapse_whitespace(text::repair_utf8(evidence)), " .:-");
  if (title.empty() || text::length(title) > EVIDENCE_TITLE_MAX_LENGTH) return UNKNOWN;
  if (title.find_first_of(".!?;") != std::string::npos) return UNKNOWN;
  if (evidence_title_reject_re().contains_match(title)) return UNKNOWN;
  std::string cleaned = clean_document_type(title);
  if (cleaned == UNKNOWN) return cleaned;
  std::string first = text::prefix(cleaned, 1);
  if (text::is_lower(first)) return text::upper(first) + text::substr(cleaned, 1);
  return cleaned;
}

// True for an organisation word without any word for a document's purpose, so a type that names
// both is not taken for a mere letterhead. The title score uses this for its largest deduction.
bool document_type_looks_like_organisation(std::string_view value) {
  std::string cleaned = clean_document_type(text::strip(text::repair_utf8(value)));
  if (cleaned == UNKNOWN) return false;
  return organisation_re().contains_match(cleaned) && !purpose_re().contains_match(cleaned) &&
         !compound_purpose_re().contains_match(cleaned);
}

// Accepts a purpose word, a nuclear medicine study or an imaging modality. The modality list is
// longer than the one in the title score, so a type can pass here without earning the study bonus
// there.
bool document_type_has_purpose_signal(std::string_view value) {
  std::string cleaned = clean_document_type(text::strip(text::repair_utf8(value)));
  if (cleaned == UNKNOWN) return false;
  return purpose_re().contains_match(cleaned) || compound_purpose_re().contains_match(cleaned) ||
         nuclear_medicine_re().contains_match(cleaned) || imaging_modality_re().contains_match(cleaned) ||
         ultrasound_capitals_re().contains_match(cleaned);
}

// --- Title lines ---------------------------------------------------------------

std::string title_candidate_value(std::string_view line) {
  std::string repaired = text::repair_utf8(line);
  // Colons at the ends are stripped before the test for inner ones, so the heading "REFERRAL:"
  // survives while "Name: Sam" is refused as a labelled field.
  std::string title = text::strip(text::collapse_whitespace(repaired), " .:-");
  size_t length = text::length(title);
  if (title.empty() || length < TITLE_MIN_LENGTH || length > TITLE_MAX_LENGTH) return UNKNOWN;
  if (!ascii_letter_re().contains_match(title) || title_contact_re().contains_match(title)) return UNKNOWN;
  if (title.find_first_of(":=") != std::string::npos) return UNKNOWN;
  if (title_reject_full_re().contains_match(title) || title_reject_re().contains_match(title)) return UNKNOWN;
  size_t words = title_word_re().find_all(title).size();
  size_t numbers = number_token_re().find_all(title).size();
  // Refuses lines made mostly of numbers. "Page 2" has one word beside a number and fails; "CT
  // scan 2 views" has three words and one number and passes; four numbers beside three words fail
  // again.
  if (words == 0 || (numbers > 0 && words <= 2) || numbers > words) return UNKNOWN;
  return clean_document_type(repaired);
}

std::vector<Table> structured_title_lines(std::string_view text) {
  List entries = structured_ocr_lines(text::repair_utf8(text));
  std::vector<Table> out;
  // The limit counts entries looked at, not titles found. The index likewise counts skipped
  // entries, so line_index remains the position in the structured text.
  for (size_t index = 0; index < entries.size() && index < STRUCTURED_TITLE_LINES; ++index) {
    if (!entries[index].is_table()) continue;
    const Table& entry = entries[index].as_table();
    std::string line = text_of(entry, "text");
    std::string value = title_candidate_value(line);
    if (value == UNKNOWN) continue;
    std::vector<double> box = box_numbers(entry, {"y", "height", "width"});
    out.push_back(Table{
        {"value", value},
        {"evidence", text::strip(line)},
        {"line_index", index},
        {"y", box[0]},
        {"height", box[1]},
        {"width", box[2]},
        {"source", "structured_ocr"},
    });
  }
  return out;
}

std::vector<Table> plain_title_lines(std::string_view text) {
  std::vector<std::string> lines = text::split_lines(readable_ocr_text(text::repair_utf8(text)));
  if (lines.size() > PLAIN_TITLE_LINES) lines.resize(PLAIN_TITLE_LINES);
  // Marked for all lines in a pass of its own, because the count below also looks at lines after
  // the candidate.
  std::vector<bool> metadata_line(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto label = metadata_line_re().search(lines[i]);
    if (!label) continue;
    metadata_line[i] = label_matches_any_field(label->group(1));
  }
  std::vector<Table> out;
  for (size_t index = 0; index < lines.size(); ++index) {
    std::string evidence = text::collapse_whitespace(lines[index]);
    // Lines framed by runs of equals signs are separators in the text and not part of the
    // document's wording.
    if (text::starts_with(evidence, "=====") && text::ends_with(evidence, "=====")) continue;
    std::string value = title_candidate_value(lines[index]);
    if (value == UNKNOWN) continue;
    size_t first = index >= METADATA_NEIGHBOURHOOD ? index - METADATA_NEIGHBOURHOOD : 0;
    size_t last = std::min(index + METADATA_NEIGHBOURHOOD + 1, lines.size());
    auto nearby = std::count(metadata_line.begin() + static_cast<std::ptrdiff_t>(first),
                             metadata_line.begin() + static_cast<std::ptrdiff_t>(last), true);
    double position = static_cast<double>(std::min<size_t>(index, 30)) / PLAIN_LINE_POSITION_SPAN;
    out.push_back(Table{
        {"value", value},
        {"evidence", evidence},
        {"line_index", index},
        {"y", 1.0 - position},
        {"height", 0.0},
        {"width", 0.0},
        {"source", "ocr_text"},
        {"nearby_metadata", static_cast<int64_t>(nearby)},
    });
  }
  return out;
}

// Adds fixed bonuses and deductions to a base of 0.35. A plain two-word line in mixed case at
// index 12, with no other signal, gets 0.35 + 0.10 = 0.45 and misses the minimum of 0.5; one
// metadata line nearby adds 0.07 and lifts it to 0.52.
double score_title_candidate(const Table& candidate) {
  std::string value = text::repair_utf8(text_of(candidate, "value"));
  if (value.empty() || value == UNKNOWN) return 0.0;
  std::string evidence = text::repair_utf8(text_of(candidate, "evidence"));

  size_t letters = 0;
  size_t capitals = 0;
  // Capitals are counted in the evidence, the line as it was read, because cleaning may have
  // changed the value. Characters that are not letters do not affect the share.
  for (char32_t c : text::to_u32(evidence)) {
    if (!text::is_alpha(c)) continue;
    ++letters;
    if (text::is_upper_char(c)) ++capitals;
  }
  size_t words = title_word_re().find_all(value).size();
  double line_index = index_number(candidate.get("line_index"), MISSING_LINE_INDEX);
  double nearby = index_number(candidate.get("nearby_metadata"), 0.0);
  std::vector<double> box = box_numbers(candidate, {"y", "height"});

  double score = 0.35;
  score += std::max(0.0, 0.24 - std::min(line_index, 12.0) * 0.02);
  if (letters > 0 && static_cast<double>(capitals) / static_cast<double>(letters) > 0.75) score += 0.12;
  if (words >= 1 && words <= 8) score += 0.10;
  score += std::min(nearby, 2.0) * 0.07;
  if (box[0] >= 0.72) score += 0.08;
  if (box[1] >= 0.018) score += 0.06;
  if (score_imaging_study_re().contains_match(value) || nuclear_medicine_re().contains_match(value)) score += 0.22;
  if (purpose_re().contains_match(value) || compound_purpose_re().contains_match(value)) score += 0.22;
  if (document_type_looks_like_organisation(value)) score -= 0.24;
  if (text::length(value) > 90) score -= 0.16;
  if (digit_re().contains_match(value)) score -= 0.06;
  // The bonuses can add up to more than 1, hence the clamp. Rounding to four places removes tiny
  // differences from the additions, so that equal scores compare equal in the sort.
  return numbers::round_half_even(std::clamp(score, 0.0, 1.0), 4);
}

std::vector<Table> document_title_candidates(std::string_view text, size_t limit) {
  std::string repaired = text::repair_utf8(text);
  // Structured candidates go first on purpose: of two lines with the same key the earlier one is
  // kept, and these carry real box measurements.
  std::vector<Table> candidates = structured_title_lines(repaired);
  for (auto& plain : plain_title_lines(repaired)) candidates.push_back(std::move(plain));

  // A key counts as seen from its first candidate on, even when that one
  // scores too low: a structured line shadows the same text among plain lines.
  std::set<std::string> seen;
  std::vector<Table> scored;
  for (auto& candidate : candidates) {
    std::string key = normalize_field_label(text_of(candidate, "value"));
    if (key.empty() || !seen.insert(key).second) continue;
    double score = score_title_candidate(candidate);
    if (score < MINIMUM_TITLE_SCORE) continue;
    candidate.set("score", score);
    // The candidate is moved out, so nothing may read it after this point; its key and score were
    // taken before.
    scored.push_back(std::move(candidate));
  }
  // Best score first, then the line nearer the top. The stable sort leaves a structured candidate
  // ahead of a plain one when both score and index are equal.
  std::stable_sort(scored.begin(), scored.end(), [](const Table& a, const Table& b) {
    double score_a = a.get("score").as_number();
    double score_b = b.get("score").as_number();
    if (score_a != score_b) return score_a > score_b;
    return index_number(a.get("line_index"), MISSING_LINE_INDEX) <
           index_number(b.get("line_index"), MISSING_LINE_INDEX);
  });
  // Cut after sorting, so the best ones remain. A limit of 0 gives an empty list.
  if (scored.size() > limit) scored.resize(limit);
  return scored;
}

}  // namespace velmar
