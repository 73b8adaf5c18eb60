/*
 * Records learning events on a document and, once a review has corrected it, turns those events
 * into feedback entries that support or reject the learning behind them. An event is reduced to a
 * signature, and the signature to a normalised key, which is what feedback is deduplicated and
 * counted by. negatively_learned and learning_confidence then judge learning from counts the
 * caller supplies. The events live in the DocumentDetails passed in; the one thing kept between
 * calls is the constant table of signature keys.
 */
#include "velmar/learning/learning_diagnostics.h"

#include <algorithm>
#include <set>

#include "velmar/foundation/fields.h"
#include "velmar/learning/corrections.h"
#include "velmar/support/numbers.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// The comparison is exact and case-sensitive, so the caller trims the kind first.
bool is_feedback_kind(std::string_view kind) {
  return std::find(std::begin(NEGATIVE_LEARNING_KINDS), std::end(NEGATIVE_LEARNING_KINDS), kind) !=
         std::end(NEGATIVE_LEARNING_KINDS);
}

// Walks the document's applied feedback events whose field values pass `keep`
// and hands each first signature to `emit`.
template <typename Keep, typename Emit>
void walk_feedback_events(const DocumentDetails& detected, const DocumentDetails& corrected, Keep keep, Emit emit) {
  // Keys already emitted in this walk, so a rule that fired twice on one document gives one entry.
  std::set<std::string> seen;
  for (const Table& event : detected.learning_diagnostics) {
    // An event without an `applied` key counts as applied; only one that is present and falsy is
    // skipped.
    const Value* applied = event.find("applied");
    if (applied != nullptr && !applied->truthy()) continue;
    if (!is_feedback_kind(stored_text_trimmed(event.get("kind")))) continue;
    const std::string field = stored_text_trimmed(event.get("field"));
    const std::string detected_value = field_value_for_learning(detected, field);
    const std::string corrected_value = field_value_for_learning(corrected, field);
    // A field outside the catalogue also reads as "", so its events end here.
    if (detected_value.empty() || corrected_value.empty()) continue;
    if (!keep(detected_value, corrected_value)) continue;
    LearningSignature signature = learning_event_signature(event);
    // The key has to be taken before the signature is moved into `emit`.
    const std::string key = learning_signature_key(signature);
    // An event lacking one of its signature keys has an empty signature and so an empty key, and
    // gives no feedback.
    if (key.empty() || !seen.insert(key).second) continue;
    emit(std::move(signature), field, detected_value, corrected_value);
  }
}

// Fixed three-decimal text, so 0.5 becomes "0.500" and 0.0004 becomes "0.000". Coordinates equal
// after rounding give equal signature text.
std::string fixed3(double value) { return numbers::format_fixed(numbers::round_half_even(value, 3), 3); }

}  // namespace

// Each kind in NEGATIVE_LEARNING_KINDS needs an entry here, or its events get an empty signature
// and are dropped from feedback. Changing a kind's list changes the keys computed for it, so
// counts held under the former keys no longer match directly.
const std::map<std::string, std::vector<std::string>, std::less<>>& signature_fields() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> fields = {
      {"document_profile", {"kind", "field", "strategy", "value", "source"}},
      {"field_rule", {"kind", "field", "strategy", "source", "document_type"}},
      {"layout_box", {"kind", "field", "strategy", "document_type", "page", "x", "y", "width", "height"}},
      {"not_required_field", {"kind", "field", "strategy", "evidence"}},
      {"type_alias", {"kind", "field", "strategy", "source", "value"}},
  };
  return fields;
}

DocumentDetails& add_learning_diagnostic(DocumentDetails& details, const LearningDiagnostic& event) {
  Table entry{
      {"kind", text::strip(event.kind)},         {"field", text::strip(event.field)},
      {"strategy", text::strip(event.strategy)}, {"value", text::strip(event.value)},
      {"evidence", text::strip(event.evidence)}, {"source", text::strip(event.source)},
      {"applied", event.applied},
  };
  // Without a score the event has no `score` key at all, rather than a zero.
  if (event.score) entry.set("score", numbers::round_half_even(*event.score, 4));
  // Blank names and values are left out, unlike the fixed texts above, which are stored even when
  // empty. A field_rule event given a blank document_type therefore has no such key, and no
  // signature.
  for (const auto& [key, value] : event.signature_values) {
    const std::string name = text::strip(key);
    const std::string text_value = text::strip(value);
    if (!name.empty() && !text_value.empty()) entry.set(name, text_value);
  }
  details.learning_diagnostics.push_back(std::move(entry));
  return details;
}

// One missing value voids the whole signature. A partial one would have a different key and could
// stand for broader learning than the event showed.
LearningSignature learning_event_signature(const Table& event) {
  const auto& fields = signature_fields();
  auto it = fields.find(stored_text_trimmed(event.get("kind")));
  if (it == fields.end()) return {};
  LearningSignature signature;
  for (const std::string& key : it->second) {
    std::string value = stored_text_trimmed(event.get(key));
    if (value.empty()) return {};
    signature.set(key, std::move(value));
  }
  return signature;
}

// Unlike learning_event_signature, this keeps empty values and does not check the keys against the
// kind, so the caller must pass the full set for a lookup to match.
LearningSignature make_signature(std::initializer_list<std::pair<std::string_view, std::string>> values) {
  LearningSignature signature;
  for (const auto& [key, value] : values) signature.set(key, text::strip(value));
  return signature;
}

std::string signature_normalized_value(const Value& value) { return normalized_text(stored_text(value)); }

// Sorting makes the key independent of the table's order. The control characters that end each
// name and value cannot occur in a normalised value, which holds only letters, digits and blanks,
// so neighbouring pairs cannot run together. Names go in as they are: {"kind": "FIELD RULE"} gives
// "kind", 0x1f, "field rule", 0x1e.
std::string learning_signature_key(const Table& signature) {
  if (signature.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : signature) pairs.emplace_back(key, signature_normalized_value(value));
  std::sort(pairs.begin(), pairs.end());
  std::string key;
  for (const auto& [name, value] : pairs) {
    key += name;
    key.push_back('\x1f');
    key += value;
    key.push_back('\x1e');
  }
  return key;
}

// An event is rejected when its field changed between the two documents, whatever the event's own
// `value` says. Amount going from "$10.00" to "$12.00" rejects every applied amount event that has
// a full signature.
std::vector<Value> negative_learning_from_review(const DocumentDetails& detected, const DocumentDetails& corrected) {
  std::vector<Value> entries;
  walk_feedback_events(
      detected, corrected,
      [](const std::string& left, const std::string& right) { return values_differ_for_learning(left, right); },
      [&](LearningSignature signature, const std::string& field, const std::string& rejected,
          const std::string& corrected_value) {
        entries.emplace_back(Table{{"signature", std::move(signature)},
                                   {"field", field},
                                   {"rejected_value", rejected},
                                   {"corrected_value", corrected_value}});
      });
  return entries;
}

// The test is the negation of the one in negative_learning_from_review, so an event that passes
// the walk's other checks lands on one side, never on both.
std::vector<Value> positive_learning_from_review(const DocumentDetails& detected, const DocumentDetails& corrected) {
  std::vector<Value> entries;
  walk_feedback_events(
      detected, corrected,
      [](const std::string& left, const std::string& right) { return !values_differ_for_learning(left, right); },
      [&](LearningSignature signature, const std::string& field, const std::string&, const std::string&) {
        entries.emplace_back(Table{{"signature", std::move(signature)}, {"field", field}});
      });
  return entries;
}

// The result refers into `entry` and is valid only while that value lives unchanged. A null
// `signature` is treated like a missing one.
const Value& feedback_entry_signature(const Value& entry) {
  if (entry.is_table()) {
    const Value* signature = entry.as_table().find("signature");
    if (signature != nullptr && !signature->is_null()) return *signature;
  }
  return entry;
}

// The extra 1 in the divisor keeps the result below 1: one confirmation gives 1/2, three give 3/4,
// and two against one rejection give 2/4. Counts below zero are taken as zero.
double learning_confidence(int positive_count, int negative_count) {
  const int positive = std::max(positive_count, 0);
  const int negative = std::max(negative_count, 0);
  if (positive == 0) return 0.0;
  return double(positive) / double(positive + negative + 1);
}

// Decides whether rejections outweigh confirmations for one signature. An empty signature is never
// rejected.
bool negatively_learned(const SignatureCounts& negative_counts, const Table& signature, int positive_count) {
  const std::string key = learning_signature_key(signature);
  if (key.empty()) return false;
  auto count_of = [&](const std::string& k) {
    auto it = negative_counts.find(k);
    return it == negative_counts.end() ? 0 : it->second;
  };
  int n = count_of(key);
  // The reduced key is tried only when the full key has no count, so the two counts are never
  // added together.
  if (n == 0) {
    // Older stores kept these signatures without one key.
    const std::string kind = stored_text_trimmed(signature.get("kind"));
    // Stays empty for layout_box and not_required_field, which get no second lookup. A field_rule
    // loses its document_type, so one older count applies to that rule under every document type.
    std::string dropped;
    if (kind == "field_rule") dropped = "document_type";
    if (kind == "type_alias" || kind == "document_profile") dropped = "source";
    if (!dropped.empty()) {
      Table reduced = signature;
      reduced.erase(dropped);
      n = count_of(learning_signature_key(reduced));
    }
  }
  if (n == 0) return false;
  if (positive_count <= 0) return n >= NEGATIVE_LEARNING_THRESHOLD;
  // A tie already rejects, even below the threshold: 1 against 1 is enough.
  if (n >= positive_count) return true;
  // Here confirmations are ahead, so it takes the threshold and a 0.4 share: 2 against 3 is 2/5
  // and rejects, 2 against 4 is 2/6 and does not.
  return n >= NEGATIVE_LEARNING_THRESHOLD && double(n) / double(positive_count + n) >= 0.4;
}

// Fills every key signature_fields lists for layout_box, so the result can match the signature of
// an event carrying the same texts.
LearningSignature layout_box_signature(std::string_view document_type, std::string_view field, int64_t page,
                                       double x, double y, double width, double height) {
  return Table{{"kind", "layout_box"},
               {"field", text::strip(field)},
               {"strategy", "review_box"},
               {"document_type", text::strip(document_type)},
               {"page", std::to_string(page)},
               {"x", fixed3(x)},
               {"y", fixed3(y)},
               {"width", fixed3(width)},
               {"height", fixed3(height)}};
}

double layout_box_iou(const LayoutBoxGeometry& left, const LayoutBoxGeometry& right) {
  // Both overlaps are clamped at zero; otherwise boxes apart on both axes would multiply two
  // negatives into a positive area.
  const double overlap_width =
      std::max(0.0, std::min(left.x + left.width, right.x + right.width) - std::max(left.x, right.x));
  const double overlap_height =
      std::max(0.0, std::min(left.y + left.height, right.y + right.height) - std::max(left.y, right.y));
  const double intersection = overlap_width * overlap_height;
  // The tiny floor avoids dividing zero by zero when both boxes have no area.
  const double union_area =
      std::max(left.width * left.height + right.width * right.height - intersection, 0.000000001);
  return intersection / union_area;
}

// --- Shared value helpers -----------------------------------------------------------

std::string normalized_label(std::string_view value) {
  std::string out;
  // A blank is written only once another kept character follows, which collapses runs and leaves
  // none at either end. Bytes of non-ASCII letters count as separators.
  bool pending_blank = false;
  for (char c : text::lower(value)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (pending_blank && !out.empty()) out.push_back(' ');
      pending_blank = false;
      out.push_back(c);
    } else {
      pending_blank = true;
    }
  }
  return out;
}

// Only the exact markers are refused, so "na" without the slash is meaningful.
bool meaningful_value(std::string_view value) {
  const std::string key = text::lower(text::strip(value));
  return !key.empty() && key != UNKNOWN && key != NOT_APPLICABLE;
}

std::string correction_value(const Table& payload, std::string_view field) {
  const FieldSpec* spec = field_spec(field);
  std::string value = spec != nullptr ? stored_text_trimmed(payload.get(spec->correction_key)) : "";
  // Only `name` has this fallback. A field outside the catalogue stays empty and ends as UNKNOWN.
  if (field == "name" && value.empty()) value = stored_text_trimmed(payload.get("subject"));
  return value.empty() ? UNKNOWN : value;
}

std::string record_correction_value(const Table& record, std::string_view field) {
  const Value& corrected = record.get("corrected");
  if (!corrected.is_table()) return UNKNOWN;
  return correction_value(corrected.as_table(), field);
}

// Gives "" rather than UNKNOWN for a field it does not know, which walk_feedback_events relies on
// to skip the event.
std::string field_value_for_learning(const DocumentDetails& details, std::string_view field) {
  if (field_spec(field) == nullptr) return "";
  return text::strip(field_value(details, field));
}

// Case, punctuation and spacing do not count as a correction, but "n/a" against "unknown" does.
bool values_differ_for_learning(std::string_view left, std::string_view right) {
  return normalized_text(left) != normalized_text(right);
}

// Booleans read as 1 or 0 and strings are parsed; null, tables and other kinds give no number.
std::optional<double> stored_number(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_number()) return value.as_number();
  if (value.is_string()) return numbers::parse_float(value.as_string());
  return std::nullopt;
}

}  // namespace velmar
