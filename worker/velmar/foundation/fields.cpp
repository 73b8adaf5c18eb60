/*
 * Turns the FIELD_SPECS table into lookup maps and answers three kinds of question from it: which
 * spec a key names, which field a printed label stands for, and which fields a set of options
 * enables. Label checks normalise the text first, then match it whole against patterns compiled on
 * first use. Value and evidence access goes from key to spec, then from the spec's attribute name
 * to a DocumentDetails member. Option checks read a Table by config_key and fall back to the
 * spec's default. The maps are filled during static initialisation, so a static initialiser in
 * another source file cannot count on them being ready.
 */
#include "velmar/foundation/fields.h"

#include <algorithm>
#include <memory>

#include "velmar/support/text.h"

namespace velmar {

namespace {

// Builds a map from spec key to whatever pick extracts. As emplace does not overwrite, the first
// spec wins if two share a key.
template <typename T>
std::map<std::string, T, std::less<>> by_key(T (*pick)(const FieldSpec&)) {
  std::map<std::string, T, std::less<>> out;
  for (const auto& spec : FIELD_SPECS) out.emplace(std::string(spec.key), pick(spec));
  return out;
}

std::map<std::string, const FieldSpec*, std::less<>> index_by_key() {
  std::map<std::string, const FieldSpec*, std::less<>> out;
  // Stores the address of the table's own element, so the loop must bind by reference; a by-value
  // loop variable would leave dangling pointers.
  for (const auto& spec : FIELD_SPECS) out.emplace(std::string(spec.key), &spec);
  return out;
}

std::map<std::string, const FieldSpec*, std::less<>> index_by_label() {
  std::map<std::string, const FieldSpec*, std::less<>> out;
  for (const auto& spec : FIELD_SPECS) out.emplace(std::string(spec.label), &spec);
  return out;
}

Table default_output_options() {
  Table out;
  for (const auto& spec : FIELD_SPECS) out.set(spec.config_key, spec.default_enabled);
  return out;
}

std::map<std::string, std::string, std::less<>> output_options() {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& spec : FIELD_SPECS) out.emplace(std::string(spec.label), std::string(spec.config_key));
  return out;
}

// Measured in bytes after normalisation, so punctuation and repeated blanks in the raw label do
// not count. A normalised label of 60 still passes, 61 does not.
constexpr size_t MAX_LABEL_LENGTH = 60;

// Compiled once: per field, its alternatives followed by the optional number
// word, as one pattern (a whole-label match tries each alternative in turn).
const std::map<std::string, re::Regex, std::less<>>& compiled_label_patterns() {
  // Built inside the function because FIELD_LABEL_PATTERNS is defined further down: a
  // namespace-scope constant here would be initialised first and read that map before it was
  // constructed.
  static const auto compiled = [] {
    std::map<std::string, re::Regex, std::less<>> out;
    for (const auto& [key, alternatives] : FIELD_LABEL_PATTERNS) {
      std::string pattern;
      for (const auto& alternative : alternatives) pattern += (pattern.empty() ? "" : "|") + alternative;
      // The group makes the optional suffix apply to each alternative; without it, the suffix
      // would belong to the last one only. For reference, "ref no" matches as "ref", a blank and
      // "no".
      out.emplace(key, re::Regex("(?:" + pattern + R"()\s*(?:no|number)?)"));
    }
    return out;
  }();
  return compiled;
}

// The label as the patterns read it; none when it cannot name a field.
std::optional<std::string> matchable_label(std::string_view label) {
  std::string normalized = normalize_field_label(label);
  if (normalized.empty() || normalized.size() > MAX_LABEL_LENGTH) return std::nullopt;
  return normalized;
}

// Maps an attribute name from a spec to the member that holds it, or nullptr for an unlisted name.
// The ref functions below dereference the result directly, so each detail_attr and evidence_attr
// in FIELD_SPECS needs an entry here. The names do not follow one scheme: subject pairs with
// name_evidence.
std::string DocumentDetails::*detail_member(std::string_view attr) {
  static const std::map<std::string, std::string DocumentDetails::*, std::less<>> members = {
      {"subject", &DocumentDetails::subject},
      {"sender", &DocumentDetails::sender},
      {"recipient", &DocumentDetails::recipient},
      {"document_type", &DocumentDetails::document_type},
      {"document_date", &DocumentDetails::document_date},
      {"reference", &DocumentDetails::reference},
      {"amount", &DocumentDetails::amount},
      {"location", &DocumentDetails::location},
      {"status", &DocumentDetails::status},
      {"name_evidence", &DocumentDetails::name_evidence},
      {"sender_evidence", &DocumentDetails::sender_evidence},
      {"recipient_evidence", &DocumentDetails::recipient_evidence},
      {"type_evidence", &DocumentDetails::type_evidence},
      {"date_evidence", &DocumentDetails::date_evidence},
      {"reference_evidence", &DocumentDetails::reference_evidence},
      {"amount_evidence", &DocumentDetails::amount_evidence},
      {"location_evidence", &DocumentDetails::location_evidence},
      {"status_evidence", &DocumentDetails::status_evidence},
  };
  auto found = members.find(attr);
  return found == members.end() ? nullptr : found->second;
}

}  // namespace

const std::map<std::string, const FieldSpec*, std::less<>> FIELD_BY_KEY = index_by_key();
const std::map<std::string, const FieldSpec*, std::less<>> FIELD_BY_LABEL = index_by_label();
// The template argument is spelled out because T cannot be deduced from a lambda; once T is known,
// the captureless lambda converts to the function pointer.
const std::map<std::string, std::string, std::less<>> FIELD_ATTRS =
    by_key<std::string>([](const FieldSpec& s) { return std::string(s.detail_attr); });
const std::map<std::string, std::string, std::less<>> FIELD_EVIDENCE_ATTRS =
    by_key<std::string>([](const FieldSpec& s) { return std::string(s.evidence_attr); });
const std::map<std::string, std::string, std::less<>> FIELD_LABELS =
    by_key<std::string>([](const FieldSpec& s) { return std::string(s.label); });
const std::map<std::string, std::string, std::less<>> CORRECTION_KEYS =
    by_key<std::string>([](const FieldSpec& s) { return std::string(s.correction_key); });
const Table DEFAULT_OUTPUT_OPTIONS = default_output_options();
const std::map<std::string, std::string, std::less<>> OUTPUT_OPTIONS = output_options();

// Patterns see only normalised labels, so they must be lower case and expect no punctuation.
// Blanks are written as \s*, which also accepts words run together, such as "firstname". The keys
// must equal the field keys callers pass in.
const std::map<std::string, std::vector<std::string>, std::less<>> FIELD_LABEL_PATTERNS = {
    {"name",
     {std::string(SUBJECT_LABEL_PATTERN) + R"(?\s*name)", std::string(SUBJECT_LABEL_PATTERN), R"(first\s*name)", R"(given\s*name)",
      R"(print\s*name)", "surname", R"(last\s*name)", R"(family\s*name)", "re"}},
    {"date",
     {"date", R"(document\s*date)", R"(service\s*date)", R"(event\s*date)", R"(effective\s*date)", "requested",
      "collected"}},
    {"sender",
     {"sender", "from", R"(issued\s*by)", R"(prepared\s*by)", R"(sent\s*by)", "organisation", "organization",
      "company"}},
    {"recipient", {"recipient", "to", R"(bill\s*to)", R"(ship\s*to)", "attention", "attn", "addressee"}},
    {"type", {R"(document\s*type)", R"(document\s*kind)", R"(report\s*type)", "title"}},
    {"reference",
     {"reference", "ref", "identifier", "id", "number", "no", R"(order\s*(?:number|no))",
      R"(account\s*(?:number|no))", R"(application\s*(?:number|no))"}},
    {"amount", {"amount", "total", R"(total\s*due)", "balance", R"(balance\s*due)", "subtotal", "paid"}},
    {"location",
     {"location", "address", "site", R"(site\s*address)", "property", R"(property\s*address)", "destination",
      "branch", "workplace"}},
    {"status",
     {"status", "state", "outcome", "result", R"(approval\s*status)", R"(payment\s*status)"}},
};

// Reduces a label to lower-case ASCII letters and digits, with single blanks between the runs. For
// example, "Ref. No:" becomes "ref no". Text with no such characters gives an empty string.
std::string normalize_field_label(std::string_view value) {
  std::string lowered = text::lower(value);
  std::string out;
  bool pending_blank = false;
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_blank = true;
      continue;
    }
    // The blank is written only when another kept character follows, which drops leading and
    // trailing separators and collapses runs into one.
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

bool label_matches_field(std::string_view label, std::string_view field) {
  const std::optional<std::string> normalized = matchable_label(label);
  if (!normalized) return false;
  const auto& compiled = compiled_label_patterns();
  auto found = compiled.find(field);
  return found != compiled.end() && found->second.full_matches(*normalized);
}

// Skips the field named by except, so a caller can ask whether a label belongs to some other
// field. "Total Due:" with except "date" is true through amount.
bool label_matches_any_field(std::string_view label, std::string_view except) {
  const std::optional<std::string> normalized = matchable_label(label);
  if (!normalized) return false;
  for (const auto& [key, pattern] : compiled_label_patterns())
    if (key != except && pattern.full_matches(*normalized)) return true;
  return false;
}

const FieldSpec* field_spec(std::string_view key) {
  auto found = FIELD_BY_KEY.find(key);
  return found == FIELD_BY_KEY.end() ? nullptr : found->second;
}

// The returned pointer refers into details, so it is valid only as long as that object, and
// writing through it changes the record. An unknown field gives nullptr.
std::string* field_value_ref(DocumentDetails& details, std::string_view field) {
  const FieldSpec* spec = field_spec(field);
  if (spec == nullptr) return nullptr;
  return &(details.*detail_member(spec->detail_attr));
}

std::string* field_evidence_ref(DocumentDetails& details, std::string_view field) {
  const FieldSpec* spec = field_spec(field);
  if (spec == nullptr) return nullptr;
  return &(details.*detail_member(spec->evidence_attr));
}

std::string field_value(const DocumentDetails& details, std::string_view field) {
  // The const_cast lets the mutable lookup be reused; nothing is written through the pointer, and
  // the caller gets a copy. An unknown field yields UNKNOWN here, but an empty string in
  // field_evidence.
  const std::string* value = field_value_ref(const_cast<DocumentDetails&>(details), field);
  return value == nullptr ? UNKNOWN : *value;
}

std::string field_evidence(const DocumentDetails& details, std::string_view field) {
  const std::string* value = field_evidence_ref(const_cast<DocumentDetails&>(details), field);
  return value == nullptr ? std::string() : *value;
}

// A present entry overrides the default in both directions: a falsy value switches off a field
// that is on by default. Only a missing entry falls back to default_enabled.
bool field_enabled_from_mapping(const FieldSpec& spec, const Table& values) {
  const Value* entry = values.find(spec.config_key);
  return entry == nullptr ? spec.default_enabled : entry->truthy();
}

// Returns copies in FIELD_SPECS order, which the key set below replaces with sorted order.
std::vector<FieldSpec> enabled_field_specs_from_mapping(const Table& values) {
  std::vector<FieldSpec> out;
  for (const auto& spec : FIELD_SPECS) {
    if (field_enabled_from_mapping(spec, values)) out.push_back(spec);
  }
  return out;
}

std::set<std::string> enabled_field_keys_from_mapping(const Table& values) {
  std::set<std::string> out;
  for (const auto& spec : enabled_field_specs_from_mapping(values)) out.insert(std::string(spec.key));
  return out;
}

// The names must equal the config_key values in FIELD_SPECS. A flag under any other name would be
// ignored, and its field would silently take default_enabled.
Table field_mapping_from_kwargs(const FieldFlags& flags) {
  return Table{
      {"include_date", flags.include_date},
      {"include_sender", flags.include_sender},
      {"include_name", flags.include_name},
      {"include_type", flags.include_type},
      {"include_recipient", flags.include_recipient},
      {"include_reference", flags.include_reference},
      {"include_amount", flags.include_amount},
      {"include_location", flags.include_location},
      {"include_status", flags.include_status},
  };
}

std::vector<FieldSpec> enabled_field_specs(const FieldFlags& flags) {
  return enabled_field_specs_from_mapping(field_mapping_from_kwargs(flags));
}

}  // namespace velmar
