/*
 * Finds the subject and sender of a document with text patterns and joins them with the results of
 * the type and date rules in one DocumentDetails. deterministic_document_details repairs the text
 * once and reads the sender first, because the type search has to leave the sender's name out. It
 * then tries five subject rules in turn until one gives something other than UNKNOWN. A rule that
 * finds nothing returns UNKNOWN, so callers compare with that value. The overloads without a name
 * order take the active one from the settings.
 */
#include "velmar/rules/extraction_names.h"

#include <functional>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/rules/extraction_dates.h"
#include "velmar/rules/extraction_types.h"
#include "velmar/foundation/fields.h"
#include "velmar/document/ocr.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr std::string_view VISIBLE_CANDIDATE_RESOLUTION = "visible_candidate";
// Coordinates are decimal fractions rounded for the summary; a row edge
// written as exactly 0.012 apart must not fall out through binary noise.
constexpr double ROW_EPSILON = 1e-9;

std::string str(std::string_view s) { return std::string(s); }

// Each pattern is compiled once, on first use.
const re::Regex& labelled_line_re() {
  // The label ends at the first colon or equals sign, so "From: Unit 4: Billing" gives "From" and
  // "Unit 4: Billing". The label class also takes blanks, so "From :" keeps its trailing blank in
  // group 1.
  static const re::Regex compiled(R"(^([^:=]{1,60})\s*[:=]\s*(.{3,100})$)");
  return compiled;
}
const re::Regex& label_prefix_re() {
  // The same label part without any demand on the value, so a line whose value is too short or too
  // long still shows its label.
  static const re::Regex compiled(R"(^([^:=]{1,60})\s*[:=])");
  return compiled;
}
const re::Regex& sender_skip_re() {
  static const re::Regex compiled(SENDER_SKIP_RE, re::IGNORECASE);
  return compiled;
}
const re::Regex& sender_title_word_re() {
  static const re::Regex compiled(SENDER_TITLE_WORD_RE, re::IGNORECASE);
  return compiled;
}

const re::Regex& structured_re_label_re() {
  // Used as a full match, so the structured line must hold nothing but the label and blanks.
  static const re::Regex compiled(R"(\s*RE\s*:\s*)", re::IGNORECASE);
  return compiled;
}
const re::Regex& titled_name_re() {
  // A blank is required after the title and its optional full stop, so "Drive" is not read as DR
  // plus a name. Group 1 is the text after the title.
  static const re::Regex compiled("^" + str(NAME_TITLE_PATTERN) + R"(\.?\s+(.+)$)", re::IGNORECASE);
  return compiled;
}

// Surname and first name: on the label's line, on the next line (both in the
// primary OCR text), then in the whole document text.
const std::vector<re::Regex>& primary_surname_res() {
  static const std::vector<re::Regex> compiled = [] {
    std::vector<re::Regex> out;
    // The class [._-]* swallows the dots, underscores and hyphens of a form's writing line:
    // "Surname: ____Smith" gives "Smith".
    out.emplace_back(R"((?im)^\s*Surname\s*:\s*[._-]*\s*([A-Za-z0-9][A-Za-z0-9' -]*)\s*$)");
    out.emplace_back(R"((?im)^\s*Surname\s*:\s*[._]*\s*$\n\s*([A-Za-z][A-Za-z' -]*)\s*$)");
    return out;
  }();
  return compiled;
}
const re::Regex& document_surname_re() {
  // Stricter than the primary patterns because it runs over the whole text: the label must open
  // the line without indentation, and filler characters or digits in the value are not accepted.
  static const re::Regex compiled(R"((?im)^Surname\s*:\s*([A-Za-z][A-Za-z' -]*)\s*$)");
  return compiled;
}
const std::vector<re::Regex>& primary_first_name_res() {
  static const std::vector<re::Regex> compiled = [] {
    std::vector<re::Regex> out;
    out.emplace_back(R"((?im)^\s*(?:First Name|Given Name)\s*:\s*[._-]*\s*([A-Za-z][A-Za-z' -]*)\s*$)");
    out.emplace_back(R"((?im)^\s*(?:First Name|Given Name)\s*:\s*_*\s*$\n\s*([A-Za-z][A-Za-z' -]*)\s*$)");
    return out;
  }();
  return compiled;
}
const re::Regex& document_first_name_re() {
  // This fallback knows only "First Name"; "Given Name" is accepted in the primary text alone.
  static const re::Regex compiled(R"((?im)^First Name\s*:\s*([A-Za-z][A-Za-z' -]*)\s*$)");
  return compiled;
}
const re::Regex& email_local_part_re() {
  static const re::Regex compiled(R"((?im)^\s*Email\s*:\s*([^\n@]+)@)");
  return compiled;
}

const re::Regex& person_role_line_re() {
  // The value is a named group, so a capturing group added to the role pattern would not shift
  // what callers read.
  static const re::Regex compiled(R"((?im)^\s*)" + str(PERSON_ROLE_LABEL_PATTERN) +
                                  R"((?:\s+Name)?\s*[:=]\s*(?P<value>[^\n]{2,120})\s*$)");
  return compiled;
}

std::string subject_label() { return "(?:" + str(SUBJECT_LABEL_PATTERN) + R"()(?:\s+name)?)"; }
const re::Regex& subject_same_line_re() {
  static const re::Regex compiled(R"((?im)^\s*)" + subject_label() +
                                  R"(\s*[:=]\s*(?P<value>[^\n]{2,120})\s*$)");
  return compiled;
}
const re::Regex& subject_next_line_re() {
  // The separator is optional here, so a label that stands alone on its line like a heading also
  // introduces the value below it.
  static const re::Regex compiled(R"((?im)^\s*)" + subject_label() +
                                  R"(\s*[:=]?\s*$\n\s*(?P<value>[^\n]{2,120})\s*$)");
  return compiled;
}

// The named-subject patterns, in the order they are tried.
const std::vector<re::Regex>& subject_name_res() {
  // Order matters, as the first pattern whose match gives a valid name wins. The narrow forms,
  // with a title or a comma, therefore come before the loose ones that would match the same line.
  static const std::vector<re::Regex> compiled = [] {
    const std::string title = str(NAME_TITLE_PATTERN);
    const std::string role = str(SUBJECT_LABEL_PATTERN);
    std::vector<re::Regex> out;
    // The name ends before a bracket, a hyphen with a blank before it, or the line's end. "Re: Mr
    // Lee Smith (file 12)" gives "Lee Smith", and a hyphen inside a surname is kept.
    out.emplace_back(R"((?im)^\s*Re\s*:\s*)" + title +
                     R"(\.?\s+([A-Za-z][A-Za-z' -]{2,60}?)(?:\s*\(|\s+-|\s*$))");
    // The lookahead ends the name where two or more blanks and another label follow, as when two
    // form columns share a line.
    out.emplace_back(R"((?im)^\s*)" + role +
                     R"(\s+Name\s*:\s*([A-Za-z][A-Za-z' -]+,\s*[A-Za-z][A-Za-z' -]+?)(?=\s{2,}[A-Z][A-Za-z ]+\s*:|\s*$))");
    out.emplace_back(R"((?im)^\s*)" + role + R"(\s+Name\s*:\s*([A-Za-z][A-Za-z' -]+,\s*[A-Za-z][A-Za-z' -]+)\s*$)");
    out.emplace_back(R"((?im)^\s*)" + role + R"(\s+Name\s*:\s*([A-Za-z][A-Za-z' -]{2,60})\s*$)");
    out.emplace_back(R"((?im)^\s*)" + role + R"(\s*:\s*([A-Za-z][A-Za-z' -]{2,60})\s*$)");
    // Must come before the bare Name pattern, which would take "Mr Smith" whole and leave the
    // title in the name.
    out.emplace_back(R"((?im)^\s*Name\s*:\s*)" + title + R"(\.?\s+([A-Za-z][A-Za-z' -]{2,60})\s*$)");
    out.emplace_back(R"((?im)^\s*Name\s*:\s*([A-Za-z][A-Za-z' -]{2,60})\s*$)");
    return out;
  }();
  return compiled;
}

const std::string& active_name_order() { return settings().ACTIVE_NAME_ORDER; }

// The readable text's lines, whitespace collapsed, empty ones dropped.
std::vector<std::string> readable_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : text::split_lines(readable_ocr_text(text))) {
    std::string collapsed = text::collapse_whitespace(line);
    if (!collapsed.empty()) lines.push_back(std::move(collapsed));
  }
  return lines;
}

// A label that belongs to any field but the sender (a "Date:" or "Patient:" line).
bool begins_with_other_field_label(const std::string& line) {
  auto label = label_prefix_re().search(line);
  if (!label) return false;
  return label_matches_any_field(label->group(1), "sender");
}

// A structured line's coordinate; missing or unreadable counts as 0.0.
double coordinate(const Value& value) {
  if (value.is_number()) return value.as_number();
  if (value.is_string()) return numbers::parse_float(value.as_string()).value_or(0.0);
  return 0.0;
}

// The order of the patterns decides, not the position in the text: a late match of the first
// pattern beats an early match of the second.
std::optional<std::string> first_group(const std::vector<re::Regex>& patterns, std::string_view subject) {
  for (const auto& pattern : patterns) {
    if (auto found = pattern.search(subject)) return found->str(1);
  }
  return std::nullopt;
}

const re::Regex& not_ascii_alnum_re() {
  static const re::Regex compiled("[^A-Za-z0-9]+");
  return compiled;
}
const re::Regex& not_ascii_letter_re() {
  static const re::Regex compiled("[^A-Za-z]+");
  return compiled;
}

// The surname from an "Email: jane.citizen@..." line whose local part begins
// with the first name; none when it does not.
std::optional<std::string> surname_from_email(std::string_view primary, std::string_view first_name) {
  auto email = email_local_part_re().search(primary);
  if (!email) return std::nullopt;
  // Example with the first name "Jane": "jane.citizen2" becomes "janecitizen2", the prefix "jane"
  // is cut off, and "citizen2" loses its digit. The surname comes back in lower case.
  std::string local = text::ascii_lower(not_ascii_alnum_re().sub("", email->group(1)));
  std::string given = text::ascii_lower(not_ascii_letter_re().sub("", first_name));
  // An empty first name is a prefix of every address and would turn the whole local part into a
  // surname.
  if (given.empty() || !text::starts_with(local, given)) return std::nullopt;
  std::string surname = not_ascii_letter_re().sub("", std::string_view(local).substr(given.size()));
  // A single remaining letter, as in "janec", is more likely an initial than a surname.
  if (surname.size() < 2) return std::nullopt;
  return surname;
}

}  // namespace

SenderCandidate extract_sender(std::string_view text) {
  const std::vector<std::string> lines = readable_lines(text::repair_utf8(text));

  // Labelled lines are tried through the whole text before the letterhead is looked at. A label
  // whose value fails the check does not end the search.
  for (const auto& line : lines) {
    auto labelled = labelled_line_re().fullmatch(line);
    if (!labelled || !label_matches_field(labelled->group(1), "sender")) continue;
    std::string sender = clean_sender(labelled->group(2));
    if (valid_sender(sender)) return {sender, line};
  }

  const size_t letterhead = std::min(lines.size(), SENDER_LETTERHEAD_LINES);
  for (size_t i = 0; i < letterhead; ++i) {
    const std::string& line = lines[i];
    if (sender_skip_re().contains_match(line) || sender_title_word_re().contains_match(line)) continue;
    // Without a sender label, the line itself has to look like an organisation and must not be the
    // value line of another field.
    if (!document_type_looks_like_organisation(line) || begins_with_other_field_label(line)) continue;
    std::string sender = clean_sender(line);
    if (valid_sender(sender)) return {sender, line};
  }
  return {};
}

std::string extract_structured_re_name(std::string_view text) {
  const List lines = structured_ocr_lines(text::repair_utf8(text));
  // Each RE: label gets its own row search. A row without a titled name, or with one that fails
  // the check, passes on to the next label.
  for (const auto& label : lines) {
    if (!label.is_table() || !structured_re_label_re().full_matches(label.as_table().get("text").string_or("")))
      continue;
    const double label_x = coordinate(label.as_table().get("x"));
    const double label_y = coordinate(label.as_table().get("y"));

    std::vector<std::pair<double, std::string>> names;  // (x, text after the title)
    for (const auto& entry : lines) {
      if (!entry.is_table()) continue;
      const Table& line = entry.as_table();
      const double x = coordinate(line.get("x"));
      const double y = coordinate(line.get("y"));
      // With the label at y 0.500, a line at 0.512 is on the same row and one at 0.513 is not. The
      // label drops out because its x is not greater than itself. The negated comparisons also
      // skip a coordinate that is not a number, since comparing with it is always false.
      if (!(x > label_x) || !(std::abs(y - label_y) <= SAME_ROW_TOLERANCE + ROW_EPSILON)) continue;
      std::string trimmed = text::strip(line.get("text").string_or(""));
      if (auto titled = titled_name_re().search(trimmed)) names.emplace_back(x, titled->str(1));
    }
    if (names.empty()) continue;
    // Pairs compare by x first and then by text, so the order of the structured lines does not
    // affect the choice.
    const auto& leftmost = *std::min_element(names.begin(), names.end());
    std::string name = clean_name(leftmost.second);
    if (valid_name(name)) return name;
  }
  return UNKNOWN;
}

std::string extract_primary_labeled_name(std::string_view text, std::string_view name_order) {
  const std::string repaired = text::repair_utf8(text);
  const std::string primary = primary_ocr_text(repaired);

  std::string labelled = labeled_person_name(primary, name_order);
  // A complete name after one label wins over a name put together from separate fields.
  if (labelled != UNKNOWN) return labelled;

  std::optional<std::string> surname = first_group(primary_surname_res(), primary);
  if (!surname) {
    if (auto found = document_surname_re().search(repaired)) surname = found->str(1);
  }
  std::optional<std::string> first_name = first_group(primary_first_name_res(), primary);
  if (!first_name) {
    if (auto found = document_first_name_re().search(repaired)) first_name = found->str(1);
  }
  // A surname alone is not enough, whereas a missing surname can still be taken from the email
  // line below.
  if (!first_name) return UNKNOWN;

  std::string given = normalize_labeled_name_value(*first_name);
  if (surname) return format_person_name(given, normalize_labeled_name_value(*surname), name_order);
  std::optional<std::string> from_email = surname_from_email(primary, given);
  if (!from_email) return UNKNOWN;
  return format_person_name(given, *from_email, name_order);
}

std::string extract_person_labeled_subject_name(std::string_view text, std::string_view name_order) {
  const std::string readable = readable_ocr_text(text::repair_utf8(text));
  // Only the first role line counts; later ones are not tried if its value turns out poor.
  auto found = person_role_line_re().search(readable);
  if (!found) return UNKNOWN;
  std::string value = trim_adjacent_metadata(found->group("value"));
  // "CITIZEN, Jane": family name, comma, given names.
  if (size_t comma = value.find(','); comma != std::string::npos)
    return format_person_name(std::string_view(value).substr(comma + 1), std::string_view(value).substr(0, comma),
                              name_order);
  // Without a comma the text does not show which part is the family name, so the arranging is left
  // to order_person_name.
  return order_person_name(value, name_order);
}

std::string extract_explicit_subject(std::string_view text) {
  const std::string readable = readable_ocr_text(text::repair_utf8(text));
  std::vector<re::Match> found;
  for (const re::Regex* pattern : {&subject_same_line_re(), &subject_next_line_re()}) {
    if (auto match = pattern->search(readable)) found.push_back(std::move(*match));
  }
  // Each pattern gives at most one match, and the one that starts earlier in the text is tried
  // first. On equal starts the stable sort keeps the same-line match ahead.
  std::stable_sort(found.begin(), found.end(),
                   [](const re::Match& a, const re::Match& b) { return a.start() < b.start(); });
  for (const auto& match : found) {
    std::string subject = clean_subject(trim_adjacent_metadata(match.group("value")));
    // A subject that still carries neighbouring metadata after trimming is dropped, and the next
    // match gets its turn.
    if (valid_subject(subject) && !subject_has_adjacent_metadata(subject)) return subject;
  }
  return UNKNOWN;
}

std::string extract_explicit_subject_name(std::string_view text, std::string_view name_order) {
  const std::string readable = readable_ocr_text(text::repair_utf8(text));
  for (const auto& pattern : subject_name_res()) {
    auto found = pattern.search(readable);
    if (!found) continue;
    std::string value = found->str(1);
    // "Smith, Lee Ann" becomes "Lee Ann Smith", so order_person_name gets given names first, as in
    // a value without a comma.
    if (size_t comma = value.find(','); comma != std::string::npos)
      value = text::strip(value.substr(comma + 1)) + " " + text::strip(value.substr(0, comma));
    std::string name = order_person_name(value, name_order);
    if (valid_name(name)) return name;
  }
  return UNKNOWN;
}

std::string extract_primary_labeled_name(std::string_view text) {
  return extract_primary_labeled_name(text, active_name_order());
}

std::string extract_person_labeled_subject_name(std::string_view text) {
  return extract_person_labeled_subject_name(text, active_name_order());
}

std::string extract_explicit_subject_name(std::string_view text) {
  return extract_explicit_subject_name(text, active_name_order());
}

DocumentDetails deterministic_document_details(std::string_view text) {
  return deterministic_document_details(text, active_name_order());
}

DocumentDetails deterministic_document_details(std::string_view text, std::string_view name_order) {
  const std::string repaired = text::repair_utf8(text);

  SenderCandidate sender = extract_sender(repaired);
  std::set<std::string> excluded;
  // The placeholder for a missing sender must not get into the set as if it were a name.
  if (sender.sender != UNKNOWN) excluded.insert(sender.sender);
  TypeResolution type = resolve_document_type_candidates(repaired, excluded);
  DateCandidate date = extract_document_date(repaired);

  std::string subject = UNKNOWN;
  // The rules with a single signature are listed directly. The other three are overloaded, so a
  // lambda has to pick the version and pass the name order. The lambdas hold name_order by
  // reference and are used only within this call.
  const std::function<std::string(std::string_view)> rules[] = {
      extract_structured_re_name,
      [&](std::string_view t) { return extract_primary_labeled_name(t, name_order); },
      [&](std::string_view t) { return extract_person_labeled_subject_name(t, name_order); },
      extract_explicit_subject,
      [&](std::string_view t) { return extract_explicit_subject_name(t, name_order); },
  };
  for (const auto& rule : rules) {
    subject = rule(repaired);
    if (subject != UNKNOWN) break;
  }

  DocumentDetails details;
  details.subject = subject;
  // The evidence is the subject itself, unlike sender and date, which bring the line they were
  // read from.
  details.name_evidence = subject != UNKNOWN ? subject : "";
  details.sender = sender.sender;
  details.sender_evidence = sender.evidence;
  details.document_type = type.document_type;
  details.visible_document_type = type.document_type;
  details.workflow_document_type = UNKNOWN;
  details.type_evidence = type.document_type != UNKNOWN ? type.document_type : "";
  details.document_date = date.date;
  details.date_evidence = date.evidence;
  // Only the candidates are moved out; type.document_type is still read below.
  details.type_candidates = std::move(type.candidates);
  details.type_conflict = type.conflict;
  details.type_resolution = type.document_type != UNKNOWN ? str(VISIBLE_CANDIDATE_RESOLUTION) : "";
  // The sender does not count towards completeness. Confidence is either 1.0 or 0.0: a document
  // with subject and type but no date gets 0.0.
  const bool complete = subject != UNKNOWN && details.document_type != UNKNOWN && details.document_date != UNKNOWN;
  details.confidence = complete ? 1.0 : 0.0;
  return details;
}

}  // namespace velmar
