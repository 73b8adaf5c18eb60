// What the local model is asked and how its answer is read and checked: the
// prompt for the fields still unknown, the cut of the document text to the
// prompt's budget, the parsing (with salvage of answers that are not JSON),
// and the evidence checks that keep only values the document text bears out.
// Pure functions; lengths and cuts count code points.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar/foundation/models.h"
#include "velmar/support/value.h"

namespace velmar {

// --- Prompt ---------------------------------------------------------------
inline constexpr std::array<std::string_view, 9> MODEL_FIELD_ORDER{
    "name", "sender", "recipient", "location", "reference", "type", "date", "amount", "status"};
// Field key -> key of the value, and of its evidence, in the model's JSON.
extern const std::map<std::string, std::string, std::less<>> MODEL_VALUE_KEYS;
extern const std::map<std::string, std::string, std::less<>> MODEL_EVIDENCE_KEYS;
// Field key -> the rule text placed in the prompt for that field.
extern const std::map<std::string, std::string, std::less<>> MODEL_FIELD_RULES;
// The rules every prompt carries, in order.
extern const std::array<std::string_view, 7> MODEL_FIXED_RULES;

inline constexpr size_t MODEL_CONTEXT_CHARS = 8000;
inline constexpr size_t MODEL_FALLBACK_CONTEXT_CHARS = 6000;

// The asked fields: those of MODEL_FIELD_ORDER in the set, in that order.
std::vector<std::string> model_fields(const std::set<std::string>& required_fields);
// The most tokens the model may answer with for this many asked fields.
int model_num_predict(size_t field_count);
// `type_candidates` is the rule result's type ledger.
std::string build_compact_evidence_extraction_prompt(std::string_view text, const std::set<std::string>& required_fields,
                                                     const std::optional<std::vector<Table>>& type_candidates = std::nullopt);
// The prompt and its num_predict.
std::pair<std::string, int> build_model_extraction_prompt(
    std::string_view text, const std::set<std::string>& required_fields,
    const std::optional<std::vector<Table>>& type_candidates = std::nullopt);
// The text cut to max_chars, keeping the late targeted, recovery and
// structured OCR sections (at most half the budget) in view.
std::string build_model_context(std::string_view text, size_t max_chars = MODEL_CONTEXT_CHARS);

// --- Reply ----------------------------------------------------------------------
// The answer read into details: cleaned values, trimmed evidence, the raw
// answer and the confidence (0..1). Never fails: an answer that is not a JSON
// object is salvaged value by value, and a value that does not clean is "unknown".
DocumentDetails parse_model_response(std::string_view raw);
// Every asked field's value and evidence present as text and a numeric
// "confidence"; false when no field is asked.
bool response_has_expected_schema(std::string_view raw, const std::set<std::string>& required_fields);
std::string clean_generic_field(std::string_view value);
std::string clean_amount(std::string_view value);
// The first `"key": "value"` pair in a raw answer: the value, or "" when none.
std::string model_field(std::string_view raw, std::string_view key);

// --- Evidence checks ---------------------------------------------------------------
// The runs of a-z and of digits of the lower-cased value.
std::vector<std::string> normalized_words(std::string_view value);
// The lower-cased value with everything but a-z and 0-9 removed.
std::string compact_alphanumeric(std::string_view value);

bool evidence_is_supported(std::string_view evidence, std::string_view text);
bool value_is_supported_by_evidence(std::string_view value, std::string_view evidence);
// The first line of the text that holds the excerpt or lies inside it
// (case-insensitive, white space collapsed), collapsed; "" when none.
std::string context_for_evidence(std::string_view evidence, std::string_view text);
// The label before ":" or "=" on that line, trimmed; "" when none.
std::string evidence_label(std::string_view evidence, std::string_view text);
bool evidence_is_for_other_field(std::string_view evidence, std::string_view text, std::string_view expected_field);
bool subject_is_supported(std::string_view subject, std::string_view text);
std::string subject_from_supported_evidence(std::string_view evidence, std::string_view text);
bool sender_is_supported(std::string_view sender, std::string_view evidence, std::string_view text);
bool generic_field_is_supported(std::string_view value, std::string_view evidence, std::string_view text);
bool document_type_is_supported_by_evidence(std::string_view document_type, std::string_view evidence,
                                            std::string_view text);
std::string specific_type_from_evidence(std::string_view evidence);
bool model_date_is_supported(const DocumentDetails& details, std::string_view text);

// Holds a parsed answer to `text` (the model context the prompt carried) and
// to the rule result `deterministic`; values that fail become "unknown".
DocumentDetails constrain_model_details(DocumentDetails details, std::string_view text,
                                        const DocumentDetails& deterministic);

}  // namespace velmar
