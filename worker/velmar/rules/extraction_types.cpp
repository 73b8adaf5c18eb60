/*
 * Decides what type a document has by ranking candidates in a ledger and taking the best one that
 * is not rejected. resolve_document_type_candidates repairs the text, enters a review-box value
 * and a recognised referral structure, and then adds scored titles without duplicates. Titles pass
 * through document_type_candidate_rejection, and rejected ones stay in the ledger with their
 * reason. Sorting by score comes after that, so the winner and its closest rival are found from
 * the front.
 */
#include "velmar/rules/extraction_types.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "velmar/rules/extraction_cleaning.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/models.h"
#include "velmar/document/ocr.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr double REVIEW_BOX_SCORE = 1.0;
// A title ranks ahead of the referral only with a score above 0.97; at an equal score the entry
// that was added first stays in front.
constexpr double REFERRAL_STRUCTURE_SCORE = 0.97;
constexpr std::string_view REFERRAL_EVIDENCE = "Referral letter structure: Dear, Re, and referral purpose";

std::string str(std::string_view s) { return std::string(s); }

// Each pattern is compiled once, on first use.
const re::Regex& review_box_re() {
  static const re::Regex compiled(REVIEW_BOX_LINE_RE);
  return compiled;
}
const re::Regex& dear_line_re() {
  static const re::Regex compiled(R"((?im)^\s*dear\b)");
  return compiled;
}
const re::Regex& re_line_re() {
  static const re::Regex compiled(R"((?im)^\s*re\s*:)");
  return compiled;
}
// Searched in the whole text and not line by line, so a phrase may run over a line break. The
// first gap is optional and also admits thankyou.
const re::Regex& referral_phrase_re() {
  static const re::Regex compiled(
      R"((?i)thank\s*you\s+for\s+seeing|please\s+(?:assess|review)|for\s+(?:an\s+)?(?:opinion|assessment|management))");
  return compiled;
}
const re::Regex& incidental_product_re() {
  static const re::Regex compiled(INCIDENTAL_PRODUCT_RE);
  return compiled;
}
const re::Regex& procedural_instruction_re() {
  static const re::Regex compiled(R"((?i)\b(?:required|needed)\s+(?:before|prior\s+to)\b)");
  return compiled;
}
const re::Regex& narrative_opening_re() {
  static const re::Regex compiled(R"((?i)^(?:we|our|your|this|these|the)\b)");
  return compiled;
}
const re::Regex& narrative_word_re() {
  static const re::Regex compiled(R"([A-Za-z][A-Za-z'-]*)");
  return compiled;
}
const re::Regex& status_heading_re() {
  static const re::Regex compiled(
      R"((?i)(?:review|request|report|form|application)\s+(?:approved|cancelled|completed|draft|final|pending|rejected))");
  return compiled;
}
// This and the other lower-case address patterns run on the output of normalize_field_label and
// carry no ignore-case flag, so raw text with capitals would slip past them.
const re::Regex& post_office_box_re() {
  static const re::Regex compiled(R"(\b(?:p\s*o|post\s+office)\s+box\s+\d+\b)");
  return compiled;
}
const re::Regex& state_postcode_re() {
  static const re::Regex compiled(R"(\b(?:vic|nsw|qld|sa|wa|tas|nt|act)\s+\d{4}\b)");
  return compiled;
}
// Group 1 must be the street type, because document_type_looks_like_address reads it; a capture
// group inside STREET_NUMBER_PATTERN would shift the number. Up to four words may stand between
// the house number and the type.
const re::Regex& numbered_street_re() {
  static const re::Regex compiled(R"(\b)" + str(STREET_NUMBER_PATTERN) + R"(\s+(?:[a-z][a-z'-]*\s+){0,4}()" +
                                  str(STREET_TYPE_PATTERN) + R"()\b)");
  return compiled;
}
const re::Regex& unnumbered_street_re() {
  static const re::Regex compiled(R"(\b[a-z][a-z'-]*(?:\s+[a-z][a-z'-]*){0,3}\s+)" + str(STREET_TYPE_PATTERN) +
                                  R"(\b)");
  return compiled;
}
const re::Regex& building_unit_re() {
  static const re::Regex compiled(
      R"(\b(?:unit|suite|level)\s+\d+[a-z]?\s+(?:[a-z][a-z'-]*\s+){0,3}(?:house|building|centre|center|plaza|tower))"
      R"((?:\s+[a-z][a-z'-]*){0,3}\b)");
  return compiled;
}
const re::Regex& capital_ct_re() {
  static const re::Regex compiled(R"(\bCT\b)");
  return compiled;
}
const re::Regex& capital_dr_re() {
  static const re::Regex compiled(R"(\bDR\b)");
  return compiled;
}
const re::Regex& x_ray_re() {
  static const re::Regex compiled(R"(\bx\s+ray\b)");
  return compiled;
}

double number_of(const Value& value, double fallback) { return value.is_number() ? value.as_number() : fallback; }

double score_of(const Table& entry) { return number_of(entry.get("score"), 0.0); }

// An entry without the key counts as supported.
bool is_supported(const Table& entry) {
  // The review-box and referral entries are pushed without this key, so they can win without
  // passing the rejection rules.
  const Value* supported = entry.find("supported");
  return supported == nullptr || supported->truthy();
}

// The line index as the rejection rules read it: -1 when missing, zero or not a number.
int64_t rejection_line_index(const Value& value) {
  int64_t index = 0;
  if (value.is_bool()) index = value.as_bool() ? 1 : 0;
  if (value.is_int()) index = value.as_int();
  if (value.is_float()) index = numbers::truncate_to_int(value.as_float()).value_or(0);
  // Turning index 0 into -1 does no harm, because the one caller only asks whether the index is
  // above 3.
  return index == 0 ? -1 : index;
}

// The review-box entry, when the first review-box line holds a usable value.
std::optional<Table> review_box_entry(std::string_view text) {
  for (const auto& line : text::split_lines(text)) {
    auto match = review_box_re().search(line);
    if (!match) continue;
    std::string value = text::strip(text::collapse_whitespace(match->group(1)), " .,:;|-_");
    // The first matching line decides alone: if its value is empty or an address, the search ends
    // and later review-box lines are not tried.
    if (value.empty() || document_type_looks_like_address(value)) return std::nullopt;
    return Table{
        {"value", value},
        {"evidence", text::strip(match->group(0))},
        {"source", "review_box"},
        {"role", "visible"},
        {"score", REVIEW_BOX_SCORE},
    };
  }
  return std::nullopt;
}

bool has_referral_structure(std::string_view text) {
  std::string readable = readable_ocr_text(text);
  std::vector<std::string> lines = text::split_lines(readable);
  auto any_line = [&](const re::Regex& pattern) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return pattern.contains_match(line); });
  };
  return any_line(dear_line_re()) && any_line(re_line_re()) && referral_phrase_re().contains_match(readable);
}

}  // namespace

TypeResolution resolve_document_type_candidates(std::string_view text, const std::set<std::string>& excluded_values) {
  std::string repaired = text::repair_utf8(text);
  std::vector<Table> ledger;
  if (auto box = review_box_entry(repaired)) ledger.push_back(std::move(*box));
  if (has_referral_structure(repaired)) {
    ledger.push_back(Table{
        {"value", "Referral"},
        {"evidence", REFERRAL_EVIDENCE},
        {"source", "structural_heuristic"},
        {"role", "visible"},
        {"score", REFERRAL_STRUCTURE_SCORE},
    });
  }

  // Compared with type identities, so an excluded sender holding punctuation matches nothing.
  std::set<std::string> excluded_keys;
  for (const auto& excluded : excluded_values) {
    std::string repaired_value = text::repair_utf8(excluded);
    if (!text::strip(repaired_value).empty())
      excluded_keys.insert(text::lower(text::collapse_whitespace(repaired_value)));
  }
  std::set<std::string> seen;
  // Entries already in the ledger claim their identities, so a page title Referral is not listed
  // again beside the recognised structure.
  for (const auto& entry : ledger) seen.insert(normalized_document_type_identity(entry.get("value").string_or("")));

  for (auto& candidate : document_title_candidates(repaired, TYPE_CANDIDATE_LIMIT)) {
    // Weak candidates are dropped before the duplicate check; otherwise one could claim an
    // identity and shut out a stronger title with the same wording.
    if (score_of(candidate) < TYPE_CANDIDATE_MIN_SCORE) continue;
    std::string identity = normalized_document_type_identity(text::strip(candidate.get("value").string_or("")));
    if (!seen.insert(identity).second) continue;
    candidate.set("role", "visible");
    std::string rejection =
        excluded_keys.count(identity) > 0 ? std::string("known_sender") : document_type_candidate_rejection(candidate);
    candidate.set("supported", rejection.empty());
    if (!rejection.empty()) candidate.set("rejection_reason", rejection);
    ledger.push_back(std::move(candidate));
  }
  std::stable_sort(ledger.begin(), ledger.end(),
                   [](const Table& a, const Table& b) { return score_of(a) > score_of(b); });

  // These pointers refer to ledger entries, so the ledger must not be sorted or extended from here
  // on; it is moved out only after their last use.
  std::vector<const Table*> supported;
  for (const auto& entry : ledger) {
    if (is_supported(entry)) supported.push_back(&entry);
  }
  TypeResolution resolution{UNKNOWN, {}, false};
  if (!supported.empty()) {
    std::string selected = text::strip(supported.front()->get("value").string_or(""));
    resolution.document_type = selected.empty() ? UNKNOWN : selected;
    std::string selected_identity = normalized_document_type_identity(selected);
    for (size_t i = 1; i < supported.size(); ++i) {
      // A review box reading Referral and the referral structure are not checked against each
      // other for duplicates, so the runner-up can be the same type; it is no rival and is passed
      // over. Only the first different type is measured, since those after it score no higher.
      if (normalized_document_type_identity(supported[i]->get("value").string_or("")) == selected_identity) continue;
      resolution.conflict = score_of(*supported.front()) - score_of(*supported[i]) < TYPE_CONFLICT_MARGIN;
      break;
    }
  }
  resolution.candidates = std::move(ledger);
  return resolution;
}

std::string detect_common_document_type(std::string_view text, const std::set<std::string>& excluded_values) {
  return resolve_document_type_candidates(text, excluded_values).document_type;
}

// Returns the first reason that applies, or an empty string for an accepted title, so the order of
// the checks decides which reason is recorded.
std::string document_type_candidate_rejection(const Table& candidate) {
  std::string value = text::repair_utf8(candidate.get("value").string_or(""));
  std::string evidence = text::repair_utf8(candidate.get("evidence").string_or(""));
  if (evidence.empty()) evidence = value;
  int64_t line_index = rejection_line_index(candidate.get("line_index"));

  if (document_type_looks_like_address(value)) return "address_like";
  if (document_type_looks_like_incidental_product(value)) return "product_or_component";
  if (procedural_instruction_re().contains_match(value)) return "procedural_instruction";
  // "Your monthly statement is attached." opens with Your and has 5 words, so it is narrative;
  // "Your Statement" has 2 and goes on to the later checks.
  if (narrative_opening_re().contains_match(evidence) && narrative_word_re().find_all(evidence).size() >= 4) {
    return "narrative_line";
  }
  bool sentence_end =
      text::ends_with(evidence, ".") || text::ends_with(evidence, "?") || text::ends_with(evidence, "!");
  // The closing mark is looked for in the evidence, but the words are counted in the value. Index
  // 3 is still exempt, and so is an unknown index of -1.
  if (line_index > 3 && sentence_end && narrative_word_re().find_all(value).size() >= 5) return "narrative_line";
  if (!document_type_has_purpose_signal(value)) return "no_document_purpose";
  // The whole value must match: "Report pending" is rejected here, "Report pending approval" is
  // not.
  if (status_heading_re().full_matches(value)) return "status_heading";
  return "";
}

bool document_type_looks_like_address(std::string_view value) {
  std::string original = text::repair_utf8(value);
  std::string normalized = normalize_field_label(original);
  if (normalized.empty()) return false;
  if (post_office_box_re().contains_match(normalized)) return true;
  if (state_postcode_re().contains_match(normalized)) return true;
  if (auto street = numbered_street_re().search(normalized)) {
    // "CT" and "DR" in capitals are an imaging modality and a doctor's title, not a street.
    std::string_view type = street->group(1);
    // Capitals excuse the text from this rule only: "12 ELM CT" goes on to the purpose check and
    // the patterns after it, while "12 Elm Ct" is an address at once.
    bool capital_abbreviation = (type == "ct" && capital_ct_re().contains_match(original)) ||
                                (type == "dr" && capital_dr_re().contains_match(original));
    if (!capital_abbreviation) return true;
  }
  if (document_type_has_purpose_signal(original)) return false;
  if (unnumbered_street_re().contains_match(normalized)) return true;
  return building_unit_re().contains_match(normalized);
}

bool document_type_looks_like_incidental_product(std::string_view value) {
  std::string repaired = text::repair_utf8(value);
  return incidental_product_re().contains_match(repaired) && !document_type_has_purpose_signal(repaired);
}

// Maps "x ray" and "xray" to one identity, so the two spellings count as the same type in the
// duplicate and conflict checks.
std::string normalized_document_type_identity(std::string_view value) {
  std::string identity = x_ray_re().sub("xray", normalize_field_label(text::repair_utf8(value)));
  return text::collapse_whitespace(identity);
}

}  // namespace velmar
