/*
 * Turns a document's text into a prompt for the local model, reads the model's reply and keeps
 * just the answers the text bears out. The prompt builder and the strict reply check share two key
 * maps, so the keys asked for are the keys tested. parse_model_response is more lenient: it cleans
 * a reply of any shape into DocumentDetails without looking at the document.
 * constrain_model_details must follow it, because it tests each answer against its excerpt and the
 * text, then merges it with what the rules found. The support helpers compare reduced forms of the
 * text, so differences of case, spacing and punctuation mostly do not matter.
 */
#include "velmar/model/extraction_model.h"

#include <algorithm>
#include <cmath>

#include "velmar/foundation/fields.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/rules/extraction_dates.h"
#include "velmar/rules/extraction_names.h"
#include "velmar/rules/extraction_types.h"
#include "velmar/support/json.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

// The prompt and the schema check look fields up here with at(), so a field of MODEL_FIELD_ORDER
// without an entry would throw. parse_model_response spells its value keys out itself, so a key
// renamed here must be renamed there too.
const std::map<std::string, std::string, std::less<>> MODEL_VALUE_KEYS = {
    {"name", "person_subject"}, {"sender", "sender"},     {"recipient", "recipient"},
    {"type", "document_type"},  {"date", "document_date"}, {"reference", "reference"},
    {"amount", "amount"},       {"location", "location"}, {"status", "status"},
};

// The left side is also handed to field_evidence_ref when a reply is parsed, so each must be a
// field key that function knows.
const std::map<std::string, std::string, std::less<>> MODEL_EVIDENCE_KEYS = {
    {"name", "name_evidence"},
    {"sender", "sender_evidence"},
    {"recipient", "recipient_evidence"},
    {"type", "type_evidence"},
    {"date", "date_evidence"},
    {"reference", "reference_evidence"},
    {"amount", "amount_evidence"},
    {"location", "location_evidence"},
    {"status", "status_evidence"},
};

// Only the rules of the requested fields enter the prompt, which keeps it short. Every field that
// can be requested needs a rule, as the lookup throws on a missing one.
const std::map<std::string, std::string, std::less<>> MODEL_FIELD_RULES = {
    {"name",
     "person_subject is the broad subject the document is about. It can be a person, organisation, project, "
     "property, account, case, asset, or matter. Prefer explicit Subject, Name, Project, Property, Account, Case, "
     "Matter, or Re labels. Ignore senders, recipients, contacts, representatives, addressees, staff, and unrelated "
     "values."},
    {"sender",
     "sender is the organisation, company, or person explicitly shown as From, Sender, Issued by, or Prepared by. "
     "It is not the subject or recipient."},
    {"recipient",
     "recipient is who the document is addressed or billed to. It is not the sender and may differ from the "
     "subject."},
    {"type",
     "document_type is the specific visible title, document kind, report type, or purpose. Prefer the exact "
     "concise title over generic labels like Report, Document, Form, or Scan. For imaging documents, use the "
     "complete study heading such as modality plus anatomy. type_evidence must quote that title, never patient or "
     "date metadata."},
    {"date",
     "document_date must be DD-MM-YY. Prefer document, issue, signed, effective, due, service, or event dates. When "
     "both an administrative booking/request date and the scheduled service, appointment, procedure, or event date "
     "are present, prefer the scheduled event date. Never use birth, created, generated, printed, exported, "
     "modified, version, revision, dictated, transcribed, or report-finalised dates."},
    {"reference",
     "reference is a value explicitly labelled Reference, Identifier, ID, Number, Order number, Account number, or "
     "Application number. Return one concise reference only."},
    {"amount", "amount is the primary money total or balance clearly labelled on the document."},
    {"location",
     "location is a site, property, delivery, branch, workplace, or service address only when the document clearly "
     "labels or centers that place."},
    {"status",
     "status is a clear document state such as Paid, Unpaid, Approved, Rejected, Final, Draft, Expired, Cancelled, "
     "Completed, or Pending."},
};

// These stand in every prompt ahead of the field rules. The demand that a value appear inside its
// excerpt mirrors generic_field_is_supported, which discards a recipient, reference, amount,
// location or status that breaks it.
const std::array<std::string_view, 7> MODEL_FIXED_RULES = {
    "- Evidence must be copied from OCR, not invented.",
    "- Every returned value must appear completely inside its matching evidence excerpt.",
    "- Keep each evidence excerpt to one OCR line whenever possible.",
    "- Each field must contain one final answer only.",
    "- Use structured line position, size, and confidence to understand layout.",
    "- If evidence does not support a field, return \"unknown\" for that field.",
    "- confidence must be between 0 and 1.",
};

namespace {

// The names in braces are replaced as plain text by build_compact_evidence_extraction_prompt; a
// placeholder renamed here but not there would reach the model unfilled.
constexpr std::string_view PROMPT_TEMPLATE =
    "Select useful filename fields from the OCR below.\n"
    "\n"
    "Return one JSON object with exactly these keys and no others:\n"
    "{schema_text}\n"
    "\n"
    "Rules:\n"
    "{rule_text}\n"
    "\n"
    "Use the actual concise values visible in the OCR.\n"
    "\n"
    "OCR:\n"
    "{text}";

constexpr size_t GENERIC_FIELD_MAX_CHARS = 80;

bool is_unknown(std::string_view value) { return value == UNKNOWN; }

bool is_blank(std::string_view value) { return text::strip(value).empty(); }

// A ledger entry without a "supported" key counts as supported.
bool entry_supported(const Table& entry) {
  const Value* supported = entry.find("supported");
  return supported == nullptr || supported->truthy();
}

// A model value as text: null is "unknown", numbers their text, other kinds
// `fallback`.
std::string value_text(const Value& value, std::string_view fallback) {
  if (value.is_string()) return value.as_string();
  // Null and kinds such as booleans, lists or tables all give the fallback, so the caller decides
  // what no answer means: UNKNOWN for a value, an empty string for an excerpt.
  if (value.is_null()) return std::string(fallback);
  if (value.is_number()) return value.text_form();
  return std::string(fallback);
}

std::set<std::string> word_set(std::string_view value) {
  std::vector<std::string> words = normalized_words(value);
  return {words.begin(), words.end()};
}

std::vector<std::string> significant_words(std::string_view value) {
  std::vector<std::string> out;
  // One-character words are dropped, so an initial or a lone digit neither helps nor blocks a
  // match: "J Smith" is tested as "smith" alone.
  for (std::string& word : normalized_words(value)) {
    if (word.size() >= 2) out.push_back(std::move(word));
  }
  return out;
}

// Every significant word of value is a word of container (false when there is none).
bool significant_words_within(std::string_view value, std::string_view container) {
  // Whole words are compared, but not their order or nearness: "Tax Invoice" is within "Invoice
  // for income tax", while "art" is not within "party".
  std::vector<std::string> words = significant_words(value);
  if (words.empty()) return false;
  std::set<std::string> available = word_set(container);
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return available.count(w) != 0; });
}

void copy_rule_type(DocumentDetails& details, const DocumentDetails& deterministic) {
  // The type, its evidence, candidates and resolution describe one decision, so they are copied
  // together; copying only some would pair the rules' type with the model's evidence.
  details.document_type = deterministic.document_type;
  details.visible_document_type = deterministic.visible_document_type;
  details.workflow_document_type = deterministic.workflow_document_type;
  details.type_evidence = deterministic.type_evidence;
  details.type_candidates = deterministic.type_candidates;
  details.type_conflict = deterministic.type_conflict;
  details.type_resolution = deterministic.type_resolution;
}

// The excerpt's line in the text, or the excerpt itself when it has none.
std::string date_context(std::string_view evidence, std::string_view text) {
  std::string line = context_for_evidence(evidence, text);
  return line.empty() ? std::string(evidence) : line;
}

}  // namespace

// --- Prompt ---------------------------------------------------------------

std::vector<std::string> model_fields(const std::set<std::string>& required_fields) {
  std::vector<std::string> fields;
  // Walking MODEL_FIELD_ORDER rather than the set gives a fixed field order in prompts, and drops
  // any requested name that is not a model field.
  for (std::string_view field : MODEL_FIELD_ORDER) {
    if (required_fields.count(std::string(field)) != 0) fields.emplace_back(field);
  }
  return fields;
}

int model_num_predict(size_t field_count) {
  // The reply budget grows by 45 per field but stays between 140 and 320: one field gives 105,
  // raised to 140; five give 285; six give 330, cut to 320.
  return std::min(std::max(140, 60 + 45 * static_cast<int>(field_count)), 320);
}

std::string build_compact_evidence_extraction_prompt(std::string_view text, const std::set<std::string>& required_fields,
                                                     const std::optional<std::vector<Table>>& type_candidates) {
  std::vector<std::string> fields = model_fields(required_fields);
  Table schema;
  // The schema is a filled-in sample: "unknown" shows the model what to return when it finds
  // nothing, and the evidence text says what kind of excerpt is wanted.
  for (const std::string& field : fields) schema.set(MODEL_VALUE_KEYS.at(field), "unknown");
  for (const std::string& field : fields) schema.set(MODEL_EVIDENCE_KEYS.at(field), "short exact OCR excerpt");
  schema.set("confidence", 0.0);
  std::string schema_text = json::dump(Value(schema), json::INDENTED);

  std::vector<std::string> rules(MODEL_FIXED_RULES.begin(), MODEL_FIXED_RULES.end());
  for (const std::string& field : fields) rules.push_back("- " + MODEL_FIELD_RULES.at(field));
  // Candidates are listed only when the type is asked for; otherwise the rule would speak of a
  // document_type key that the schema lacks.
  if (std::find(fields.begin(), fields.end(), "type") != fields.end() && type_candidates) {
    List candidates;
    for (const Table& entry : *type_candidates) {
      std::string value = text::strip(entry.get("value").string_or(""));
      if (entry_supported(entry) && !value.empty()) candidates.emplace_back(value);
    }
    // When each candidate is blank or marked unsupported, no limiting rule is added and the model
    // may name any type it can quote.
    if (!candidates.empty()) {
      rules.push_back("- document_type must be exactly one of these visible candidates or unknown: " +
                      json::dump(Value(candidates), json::WriteOptions{false, false, false, -1}) +
                      ". Do not invent or rewrite a type.");
    }
  }

  std::string prompt(PROMPT_TEMPLATE);
  prompt = text::replace_all(prompt, "{schema_text}", schema_text);
  prompt = text::replace_all(prompt, "{rule_text}", text::join(rules, "\n"));
  // The document text goes in last, so nothing in it is ever taken for a placeholder.
  prompt = text::replace_all(prompt, "{text}", text);
  return text::strip(prompt);
}

std::pair<std::string, int> build_model_extraction_prompt(std::string_view text,
                                                          const std::set<std::string>& required_fields,
                                                          const std::optional<std::vector<Table>>& type_candidates) {
  // The budget counts the fields that really enter the schema, not the size of required_fields,
  // which may hold names the model is never asked for.
  return {build_compact_evidence_extraction_prompt(text, required_fields, type_candidates),
          model_num_predict(model_fields(required_fields).size())};
}

std::string build_model_context(std::string_view text, size_t max_chars) {
  // A text that fits is passed on unchanged; the limit counts characters, not model tokens.
  if (text::length(text) <= max_chars) return std::string(text);
  // The lookahead matches without consuming the marker, so each cut falls just before a marker
  // line and the marker stays with the section it heads.
  static const re::Regex MARKER_START(R"((?m)(?=^===== .+ =====\s*$))");
  static const re::Regex PRIORITY_MARKER(R"((?im)^===== .*?(?:TARGETED|RECOVERY|STRUCTURED).*? =====\s*$)");

  std::vector<size_t> starts{0};
  for (const re::Match& match : MARKER_START.find_all(text)) {
    // Offset 0 is already in the list, so a marker at the very start is skipped to avoid an empty
    // section. Text before the first marker becomes a section of its own.
    if (match.start() != 0) starts.push_back(match.start());
  }
  // The end of the text closes the last section, so the loop below can take each section as the
  // span between two neighbouring starts.
  starts.push_back(text.size());
  std::vector<std::string> priority_sections;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    std::string_view section = text.substr(starts[i], starts[i + 1] - starts[i]);
    if (PRIORITY_MARKER.contains_match(section)) priority_sections.emplace_back(section);
  }
  // Priority sections get at most half the room. The suffix is kept, so when they are too long it
  // is the later ones that survive.
  std::string priority = text::suffix(text::join(priority_sections, "\n\n"), max_chars / 2);
  if (priority.empty()) return text::prefix(text, max_chars);
  size_t priority_length = text::length(priority);
  // The 2 is the blank line joining both parts. With a limit of 6,000 and 3,000 characters of
  // priority text, the head gets 2,998. The comparison comes first because an unsigned subtraction
  // below zero would wrap to a huge length.
  size_t head_length = max_chars > priority_length + 2 ? max_chars - priority_length - 2 : 0;
  return text::rstrip(text::prefix(text, head_length)) + "\n\n" + text::lstrip(priority);
}

// --- Reply ----------------------------------------------------------------------

std::string model_field(std::string_view raw, std::string_view key) {
  // Works on text that is not valid JSON, such as a reply cut off halfway. The value ends at the
  // first quote, and a missing key gives the same empty string as an empty value.
  re::Regex pattern("\"" + re::escape(key) + "\"\\s*:\\s*\"([^\"]*)\"");
  std::optional<re::Match> match = pattern.search(raw);
  return match ? match->str(1) : std::string();
}

std::string clean_generic_field(std::string_view value) {
  std::u32string cleaned = text::to_u32(strip_unknown_alternative(value));
  for (char32_t& c : cleaned) {
    // Slashes, colons and backslashes become spaces because the values are meant for filenames,
    // where these characters have a meaning of their own: "AB/12: final" becomes "AB 12 final".
    if (text::is_control(c) || c == U'/' || c == U':' || c == U'\\') c = U' ';
  }
  std::string result = text::strip(text::collapse_whitespace(text::to_utf8(cleaned)), " .-_");
  // Tested after trimming, so a value of only dots, dashes or spaces also ends as unknown.
  if (result.empty() || text::lower(result) == UNKNOWN) return std::string(UNKNOWN);
  return text::prefix(result, GENERIC_FIELD_MAX_CHARS);
}

std::string clean_amount(std::string_view value) {
  std::string cleaned = clean_generic_field(value);
  if (is_unknown(cleaned)) return cleaned;
  // Takes the first number with an optional currency code or dollar sign before it, then removes
  // the spaces: "Total AUD 1,250.00 due" gives "AUD1,250.00". Text without a digit gives unknown.
  static const re::Regex AMOUNT(R"((?:AUD|USD|GBP|EUR|NZD)?\s*\$?\s*-?\d[\d,]*(?:\.\d{2})?)", re::IGNORECASE);
  std::optional<re::Match> match = AMOUNT.search(cleaned);
  if (!match) return std::string(UNKNOWN);
  return text::join(text::split_whitespace(match->group()), "");
}

DocumentDetails parse_model_response(std::string_view raw) {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::string, std::less<>> evidence;
  double confidence = 0.0;
  static const std::array<std::string_view, 8> OTHER_VALUE_KEYS = {
      "sender", "recipient", "document_type", "document_date", "reference", "amount", "location", "status"};

  std::optional<Value> parsed;
  try {
    Value value = json::parse(raw);
    // JSON that is valid but not an object, such as a list or bare string, leaves parsed empty
    // just as a parse error does, and both fall through to the pattern search below.
    if (value.is_table()) parsed = std::move(value);
  } catch (const json::ParseError&) {
  }

  if (parsed) {
    const Table& reply = parsed->as_table();
    std::string subject(UNKNOWN);
    // The first key present wins, even if its value is null: a null person_subject yields unknown
    // although patient_name may hold a name.
    for (std::string_view key : {"person_subject", "subject", "patient_name"}) {
      if (const Value* found = reply.find(key); found != nullptr) {
        subject = value_text(*found, UNKNOWN);
        break;
      }
    }
    values["person_subject"] = strip_unknown_alternative(subject);
    for (std::string_view key : OTHER_VALUE_KEYS) {
      const Value* found = reply.find(key);
      values[std::string(key)] = strip_unknown_alternative(found ? value_text(*found, UNKNOWN) : std::string(UNKNOWN));
    }
    for (const auto& [field, key] : MODEL_EVIDENCE_KEYS) {
      const Value* found = reply.find(key);
      evidence[key] = found ? value_text(*found, "") : "";
    }
    // A confidence sent as a string is accepted if it reads as a number; "high" counts as 0.
    const Value& raw_confidence = reply.get("confidence");
    if (raw_confidence.is_number()) {
      confidence = raw_confidence.as_number();
    } else if (raw_confidence.is_string()) {
      confidence = numbers::parse_float(raw_confidence.as_string()).value_or(0.0);
    }
  } else {
    // Salvages quoted pairs from broken JSON. Confidence is not read on this path and stays 0, so
    // a salvaged reply never looks certain.
    static const re::Regex SUBJECT_PAIR(R"re("(?:person_subject|subject|patient_name)"\s*:\s*"([^"]*)")re");
    std::optional<re::Match> subject = SUBJECT_PAIR.search(raw);
    values["person_subject"] = strip_unknown_alternative(subject ? subject->str(1) : std::string(UNKNOWN));
    for (std::string_view key : OTHER_VALUE_KEYS) {
      std::string found = model_field(raw, key);
      values[std::string(key)] = strip_unknown_alternative(found.empty() ? std::string(UNKNOWN) : found);
    }
    for (const auto& [field, key] : MODEL_EVIDENCE_KEYS) evidence[key] = model_field(raw, key);
  }
  // Must come before the clamp below: NaN passes through std::clamp unchanged, and infinity would
  // become full confidence.
  if (!std::isfinite(confidence)) confidence = 0.0;

  DocumentDetails details;
  // Subject and sender are checked for validity after cleaning, as cleaning can turn a usable
  // value into a poor one or the reverse; a failure becomes unknown, not an error.
  std::string subject = clean_subject(std::string_view(values["person_subject"]));
  details.subject = valid_subject(std::string_view(subject)) ? subject : std::string(UNKNOWN);
  std::string sender = clean_sender(std::string_view(values["sender"]));
  details.sender = valid_sender(std::string_view(sender)) ? sender : std::string(UNKNOWN);
  details.recipient = clean_generic_field(values["recipient"]);
  details.reference = clean_generic_field(values["reference"]);
  details.location = clean_generic_field(values["location"]);
  details.status = clean_generic_field(values["status"]);
  details.document_type = clean_document_type(std::string_view(values["document_type"]));
  details.document_date = parse_date_value(std::string_view(values["document_date"]));
  details.amount = clean_amount(values["amount"]);
  for (const auto& [field, key] : MODEL_EVIDENCE_KEYS) *field_evidence_ref(details, field) = text::strip(evidence[key]);
  details.raw_model_response = std::string(raw);
  details.confidence = std::clamp(confidence, 0.0, 1.0);
  return details;
}

// Stricter than parse_model_response: the reply must be a JSON object with a string value and a
// string excerpt for each requested field, and a confidence that is a number, not a numeric
// string. Extra keys and empty strings pass.
bool response_has_expected_schema(std::string_view raw, const std::set<std::string>& required_fields) {
  Value parsed;
  try {
    parsed = json::parse(raw);
  } catch (const json::ParseError&) {
    return false;
  }
  if (!parsed.is_table()) return false;
  std::vector<std::string> fields = model_fields(required_fields);
  // With no known field requested the loop below would accept any object with a confidence, so
  // this case is refused.
  if (fields.empty()) return false;
  const Table& reply = parsed.as_table();
  for (const std::string& field : fields) {
    const Value* value = reply.find(MODEL_VALUE_KEYS.at(field));
    const Value* evidence = reply.find(MODEL_EVIDENCE_KEYS.at(field));
    if (value == nullptr || !value->is_string() || evidence == nullptr || !evidence->is_string()) return false;
  }
  const Value* confidence = reply.find("confidence");
  return confidence != nullptr && confidence->is_number();
}

// --- Evidence checks ---------------------------------------------------------------

std::vector<std::string> normalized_words(std::string_view value) {
  // Runs of letters and runs of digits become separate words: "INV-204b" gives "inv", "204", "b".
  // Letters outside a to z act as separators.
  static const re::Regex WORD(R"([a-z]+|\d+)");
  return WORD.find_all_strings(text::lower(value));
}

// Keeps only a to z and 0 to 9, so "INV-204" and "inv 204" both become "inv204". Text with none of
// these gives an empty string, which callers must test for, since an empty string is found in any
// other.
std::string compact_alphanumeric(std::string_view value) {
  std::string lowered = text::lower(value);
  std::string out;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

bool evidence_is_supported(std::string_view evidence, std::string_view text) {
  if (is_blank(evidence)) return false;
  std::string needle = compact_alphanumeric(evidence);
  if (needle.empty()) return false;
  for (const std::string& line : text::split_lines(text)) {
    std::string compact = compact_alphanumeric(line);
    if (compact.empty()) continue;
    // The usual case: the excerpt lies within one line of the text.
    if (compact.find(needle) != std::string::npos) return true;
    // Covers an excerpt that runs over several lines: "Invoice 204 Acme" is accepted for the line
    // "Invoice 204". The minimum of four characters keeps a tiny line such as "to" from vouching
    // for any excerpt that happens to contain it.
    if (compact.size() >= 4 && needle.find(compact) != std::string::npos) return true;
  }
  return false;
}

bool value_is_supported_by_evidence(std::string_view value, std::string_view evidence) {
  std::string compact = compact_alphanumeric(value);
  // Compares the run of characters, not words: "INV 204" is found in "No: INV-204".
  return !compact.empty() && compact_alphanumeric(evidence).find(compact) != std::string::npos;
}

std::string context_for_evidence(std::string_view evidence, std::string_view text) {
  std::string needle = text::lower(text::collapse_whitespace(evidence));
  if (needle.empty()) return "";
  for (const std::string& line : text::split_lines(text)) {
    std::string collapsed = text::collapse_whitespace(line);
    if (collapsed.empty()) continue;
    std::string lowered = text::lower(collapsed);
    // Punctuation counts here, unlike in evidence_is_supported, so an accepted excerpt can still
    // find no line: "INV 204" does not match "INV-204". The first matching line wins, in either
    // direction.
    if (lowered.find(needle) != std::string::npos || needle.find(lowered) != std::string::npos) return collapsed;
  }
  return "";
}

std::string evidence_label(std::string_view evidence, std::string_view text) {
  static const re::Regex LABEL(R"(^\s*([^:=]{1,60})\s*[:=])");
  // The label is read from the line in the document, not from the excerpt, so it is still found
  // when the model quoted only the value. "Issue date: 3 May" gives "Issue date".
  std::string line = context_for_evidence(evidence, text);
  std::optional<re::Match> match = LABEL.search(line);
  return match ? text::strip(match->group(1)) : std::string();
}

bool evidence_is_for_other_field(std::string_view evidence, std::string_view text, std::string_view expected_field) {
  std::string label = evidence_label(evidence, text);
  if (label.empty()) return false;
  // Free text after a label such as "Item description" or "Notes" can read like a title, so these
  // labels disqualify an excerpt for the type though they may belong to no other field.
  if (expected_field == "type") {
    std::string normalized = normalize_field_label(label);
    for (std::string_view word : {"description", "details", "memo", "notes"}) {
      if (normalized == word || text::ends_with(normalized, " " + std::string(word))) return true;
    }
  }
  for (const FieldSpec& spec : FIELD_SPECS) {
    if (spec.key != expected_field && label_matches_field(label, spec.key)) return true;
  }
  return false;
}

bool subject_is_supported(std::string_view subject, std::string_view text) {
  return significant_words_within(subject, text);
}

std::string subject_from_supported_evidence(std::string_view evidence, std::string_view text) {
  // The excerpt must occur in the text before the rules read a subject from it; otherwise an
  // invented excerpt would supply an invented subject.
  if (!evidence_is_supported(evidence, text)) return std::string(UNKNOWN);
  std::string subject = deterministic_document_details(evidence).subject;
  return valid_subject(std::string_view(subject)) ? subject : std::string(UNKNOWN);
}

bool sender_is_supported(std::string_view sender, std::string_view evidence, std::string_view text) {
  if (is_unknown(sender) || significant_words(sender).empty()) return false;
  if (!is_blank(evidence)) {
    // An excerpt that mentions the receiving side is refused as a whole, even if it also names the
    // sender: "From Acme to Jones" fails on "to".
    static const re::Regex RECIPIENT_WORDS(R"(\b(?:bill\s+to|ship\s+to|recipient|to|dear|subject)\b)", re::IGNORECASE);
    if (!evidence_is_supported(evidence, text) || RECIPIENT_WORDS.contains_match(evidence)) return false;
    return significant_words_within(sender, evidence);
  }
  // Without an excerpt the sender's words need only occur somewhere in the text, in any order.
  return significant_words_within(sender, text);
}

bool generic_field_is_supported(std::string_view value, std::string_view evidence, std::string_view text) {
  if (is_unknown(value)) return false;
  if (!is_blank(evidence)) return evidence_is_supported(evidence, text) && value_is_supported_by_evidence(value, evidence);
  // With no excerpt the value takes its place and must itself match a line of the text.
  return evidence_is_supported(value, text);
}

bool document_type_is_supported_by_evidence(std::string_view document_type, std::string_view evidence,
                                            std::string_view text) {
  if (is_unknown(document_type) || significant_words(document_type).empty()) return false;
  if (!is_blank(evidence)) {
    if (!evidence_is_supported(evidence, text) || evidence_is_for_other_field(evidence, text, "type")) return false;
    return significant_words_within(document_type, evidence);
  }
  // Without an excerpt the title is matched as a run of characters on a line, which is stricter
  // than the word test above: scattered words do not make a title.
  return evidence_is_supported(document_type, text);
}

std::string specific_type_from_evidence(std::string_view evidence) {
  static const std::set<std::string> NON_TYPE_WORDS = {"item", "page", "part", "section", "zone"};
  std::string title = likely_title_from_evidence(evidence);
  if (is_unknown(title)) return title;
  size_t letter_words = 0;
  for (const std::string& word : normalized_words(title)) {
    bool letters = std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    // Digits and layout words do not count towards a title, and two other words are needed: "Tax
    // Invoice" passes, "Page 2 Invoice" has only one and gives unknown.
    if (letters && NON_TYPE_WORDS.count(word) == 0) ++letter_words;
  }
  return letter_words >= 2 ? title : std::string(UNKNOWN);
}

bool model_date_is_supported(const DocumentDetails& details, std::string_view text) {
  if (is_unknown(details.document_date)) return false;
  const std::string& evidence = details.date_evidence;
  if (evidence.empty()) return false;
  std::string parsed = parse_date_value(std::string_view(evidence));
  // An excerpt that reads as a different date refutes the answer. One that gives no date does not,
  // and is left to the checks below.
  if (!is_unknown(parsed) && parsed != details.document_date) return false;
  // The whole line is tested, so a label such as "Printed" that the model left out of its excerpt
  // can still rule the date out.
  if (has_negative_date_context(date_context(evidence, text))) return false;
  if (evidence_is_supported(evidence, text)) return true;
  // A looser match to a line is enough only if the excerpt itself gives a date, which at this
  // point equals the answer.
  return !context_for_evidence(evidence, text).empty() && !is_unknown(parsed);
}

// Works on its own copy of the model's details and only reads the rules' result. The order
// matters: the type is settled from the rules' candidates before it is repaired, the address test
// sees the final type, and the date comes last because a rule date returns at once.
DocumentDetails constrain_model_details(DocumentDetails details, std::string_view text,
                                        const DocumentDetails& deterministic) {
  // Subject, model side: a value the text does not bear out may still be read
  // from its own excerpt.
  auto excerpt_backs_subject = [&] {
    // A missing excerpt is no objection here, since the subject's words must be in the text
    // anyway; a present one must contain the subject and not sit under another field's label.
    return is_blank(details.name_evidence) ||
           (value_is_supported_by_evidence(details.subject, details.name_evidence) &&
            !evidence_is_for_other_field(details.name_evidence, text, "name"));
  };
  if (!is_unknown(details.subject) && (!subject_is_supported(details.subject, text) || !excerpt_backs_subject())) {
    details.subject = subject_from_supported_evidence(details.name_evidence, text);
    if (is_unknown(details.subject)) details.name_evidence.clear();
  }

  // Subject, rule side: a clean rule subject wins.
  bool model_subject_well_supported = !is_unknown(details.subject) && subject_is_supported(details.subject, text) &&
                                      !subject_has_adjacent_metadata(std::string_view(details.subject)) &&
                                      excerpt_backs_subject();
  // The rule subject gives way only if it has neighbouring metadata stuck to it and the model's
  // subject is both free of that and well supported.
  if (!is_unknown(deterministic.subject) &&
      !(subject_has_adjacent_metadata(std::string_view(deterministic.subject)) && model_subject_well_supported)) {
    details.subject = deterministic.subject;
    details.name_evidence = deterministic.name_evidence;
  }

  if (!is_unknown(details.sender) && !sender_is_supported(details.sender, details.sender_evidence, text)) {
    details.sender = std::string(UNKNOWN);
    details.sender_evidence.clear();
  }
  // Placed after the check on the model's sender so that a rule sender replaces it whatever the
  // outcome.
  if (!is_unknown(deterministic.sender)) {
    details.sender = deterministic.sender;
    details.sender_evidence = deterministic.sender_evidence;
  }

  // These five are only checked, not merged: an unsupported model value becomes unknown and its
  // excerpt is cleared with it, so no excerpt is left without a value.
  for (std::string_view field : {"recipient", "reference", "amount", "location", "status"}) {
    std::string& value = *field_value_ref(details, field);
    std::string& evidence = *field_evidence_ref(details, field);
    if (!is_unknown(value) && !generic_field_is_supported(value, evidence, text)) {
      value = std::string(UNKNOWN);
      evidence.clear();
    }
  }

  bool rules_found_type = !is_unknown(deterministic.document_type);
  // Holds when the rules met a conflict, or found no type but listed candidates. With no type,
  // conflict or candidates, the model's own type goes straight to the repair step below.
  if (deterministic.type_conflict || (!rules_found_type && !deterministic.type_candidates.empty())) {
    // Where the rules saw close candidates, the model may only pick one of them.
    std::map<std::string, const Table*> supported;
    for (const Table& entry : deterministic.type_candidates) {
      if (!entry_supported(entry)) continue;
      std::string key = normalize_field_label(entry.get("value").string_or(""));
      // The pointers refer to the rules' list, which stays unchanged throughout. Candidates with
      // the same normalised label share a key, and the last one is kept.
      if (!key.empty()) supported[key] = &entry;
    }
    auto chosen = is_unknown(details.document_type) ? supported.end()
                                                    : supported.find(normalize_field_label(details.document_type));
    if (chosen != supported.end()) {
      const Table& entry = *chosen->second;
      // The candidate's own wording and evidence replace the model's, so the result quotes what
      // the rules saw; the model only decides which candidate it is.
      details.document_type = text::strip(entry.get("value").string_or(""));
      details.visible_document_type = details.document_type;
      details.workflow_document_type = std::string(UNKNOWN);
      details.type_evidence = text::strip(entry.get("evidence").string_or(""));
      details.type_candidates = deterministic.type_candidates;
      // Added to the rules' candidates rather than replacing one, so the list shows both what was
      // on offer and what the model chose, with its confidence as the score.
      details.type_candidates.push_back(Table{{"value", entry.get("value")},
                                              {"evidence", entry.get("evidence")},
                                              {"source", "model_adjudication"},
                                              {"role", "selected_visible"},
                                              {"score", numbers::round_half_even(details.confidence, 4)}});
      details.type_conflict = false;
      details.type_resolution = "model_candidate_adjudication";
    } else {
      copy_rule_type(details, deterministic);
    }
  } else if (rules_found_type) {
    copy_rule_type(details, deterministic);
  }

  // Also reached after a pick from the candidates when the rules had no type, so the picked title
  // is tested against its candidate's evidence too.
  if (!rules_found_type) {
    std::string repaired(UNKNOWN);
    if (evidence_is_supported(details.type_evidence, text) &&
        !evidence_is_for_other_field(details.type_evidence, text, "type")) {
      repaired = specific_type_from_evidence(details.type_evidence);
    }
    if (is_unknown(details.document_type) ||
        !document_type_is_supported_by_evidence(details.document_type, details.type_evidence, text)) {
      // An unknown or unsupported type is replaced by the title read from its excerpt. If that
      // gave nothing either, the type becomes unknown and the excerpt is cleared below.
      details.document_type = repaired;
    }
    if (is_unknown(details.document_type)) details.type_evidence.clear();
  }

  // Applies to the rules' type as well as the model's, since both have been merged by now.
  if (document_type_looks_like_address(details.document_type)) {
    details.document_type = std::string(UNKNOWN);
    details.type_evidence.clear();
  }

  if (!is_unknown(deterministic.document_date)) {
    details.document_date = deterministic.document_date;
    details.date_evidence = deterministic.date_evidence;
    return details;
  }
  if (!model_date_is_supported(details, text)) {
    // Rescues an answer whose value is wrong but whose excerpt is real: the date read from the
    // excerpt replaces the model's, provided the excerpt is in the text and its line does not rule
    // it out.
    std::string from_excerpt = parse_date_value(std::string_view(details.date_evidence));
    if (!is_unknown(from_excerpt) && evidence_is_supported(details.date_evidence, text) &&
        !has_negative_date_context(date_context(details.date_evidence, text))) {
      details.document_date = from_excerpt;
    } else {
      details.document_date = std::string(UNKNOWN);
      details.date_evidence.clear();
    }
  }
  return details;
}

}  // namespace velmar
