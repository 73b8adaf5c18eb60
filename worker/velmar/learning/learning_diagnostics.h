// Learning events (what learned knowledge did to one document), their
// signatures (the texts that identify one piece of learning), the positive
// and negative feedback a review derives from them, the negative-feedback
// test and the confidence formula, and the small value helpers every
// learning module shares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmar/foundation/models.h"
#include "velmar/support/value.h"

namespace velmar {

// One learning event as a caller asks for it.
struct LearningDiagnostic {
  std::string kind;
  std::string field;
  std::string strategy;
  std::string value;
  std::string evidence;
  std::string source;
  std::optional<double> score;
  bool applied = true;
  std::vector<std::pair<std::string, std::string>> signature_values;  // added after the keys above
};

// The event kinds that take part in feedback ("exact_review" never does).
inline constexpr std::string_view NEGATIVE_LEARNING_KINDS[] = {"document_profile", "field_rule", "layout_box",
                                                               "not_required_field", "type_alias"};
inline constexpr int NEGATIVE_LEARNING_THRESHOLD = 2;

// Kind -> the keys of its signature, in order.
const std::map<std::string, std::vector<std::string>, std::less<>>& signature_fields();

// Appends one event (texts trimmed, score rounded to 4 decimals) and returns `details`.
DocumentDetails& add_learning_diagnostic(DocumentDetails& details, const LearningDiagnostic& event);

// A signature: text values under its kind's keys, in the kind's order.
using LearningSignature = Table;
// Empty when the kind is unknown or any of its keys is missing or empty.
LearningSignature learning_event_signature(const Table& event);
// A signature built from key/value texts (values trimmed), for lookups.
LearningSignature make_signature(std::initializer_list<std::pair<std::string_view, std::string>> values);
// The (key, normalised value) pairs sorted by key, as one text; "" for an empty signature.
std::string learning_signature_key(const Table& signature);
// Letters and digits (Unicode) lower-cased, everything else a blank, collapsed, trimmed.
std::string signature_normalized_value(const Value& value);

std::vector<Value> negative_learning_from_review(const DocumentDetails& detected, const DocumentDetails& corrected);
std::vector<Value> positive_learning_from_review(const DocumentDetails& detected, const DocumentDetails& corrected);
// The signature of a stored feedback entry: its `signature`, or the entry itself (older stores).
const Value& feedback_entry_signature(const Value& entry);

// Signature key -> count.
using SignatureCounts = std::unordered_map<std::string, int>;

double learning_confidence(int positive_count, int negative_count = 0);
bool negatively_learned(const SignatureCounts& negative_counts, const Table& signature, int positive_count = 0);

LearningSignature layout_box_signature(std::string_view document_type, std::string_view field, int64_t page,
                                       double x, double y, double width, double height);
struct LayoutBoxGeometry {
  double x = 0, y = 0, width = 0, height = 0;
};
double layout_box_iou(const LayoutBoxGeometry& left, const LayoutBoxGeometry& right);
// Supporting boxes overlap at least this much.
inline constexpr double LAYOUT_BOX_SUPPORT_IOU = 0.72;

// --- Shared value helpers --------------------------------------------------------
// ASCII only: lower-cased, every run outside a-z and 0-9 one blank, trimmed.
std::string normalized_label(std::string_view value);
// Trimmed and lower-cased: neither empty, "unknown" nor "n/a".
bool meaningful_value(std::string_view value);
// The trimmed text under the field's correction key of a details payload
// ("subject" standing in for an empty name); "unknown" when empty.
std::string correction_value(const Table& payload, std::string_view field);
// The record's corrected value of a field; "unknown" when `corrected` is not an object.
std::string record_correction_value(const Table& record, std::string_view field);
// The field's current value as trimmed text; "" for a key outside the catalogue.
std::string field_value_for_learning(const DocumentDetails& details, std::string_view field);
bool values_differ_for_learning(std::string_view left, std::string_view right);
// Whether a number-like stored value reads as a number.
std::optional<double> stored_number(const Value& value);

}  // namespace velmar
