/*
 * Lists, deletes and resets what has been learned from corrected documents, working on the
 * correction store that a scope selects. FormatRecords picks the records belonging to one preset
 * and derives rule ids by hashing rule content. Listing hands those ids out, and deletion derives
 * them again from the stored records to find what was asked for, so both sides must build an id
 * from identical parts. Listing reads a shared copy of the store, while deletions and resets edit
 * records inside a store transaction. Aliases have their own listing, deletion and reset, because
 * removing one also affects the document type stored in its record.
 */
#include "velmar/learning/learned_rules_management.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/learning/learned_rules.h"
#include "velmar/support/digest.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

using IdSet = std::set<std::string, std::less<>>;

// Whitespace-only text counts as blank here, so the fallback covers blank values as well as empty
// ones.
std::string cleaned(const Value& value, std::string_view fallback = "") {
  std::string text_value = stored_text_trimmed(value);
  return text_value.empty() ? std::string(fallback) : text_value;
}

bool is_catalogue_field(std::string_view key) { return FIELD_BY_KEY.find(key) != FIELD_BY_KEY.end(); }

// An unknown key gives an empty string instead of failing, so callers that need a visible label
// check is_catalogue_field first or accept a blank.
std::string field_label(std::string_view key) {
  auto found = FIELD_BY_KEY.find(key);
  return found == FIELD_BY_KEY.end() ? std::string() : std::string(found->second->label);
}

// A missing key or a value of another type reads as an empty list, which lets callers loop without
// checks. The result refers into the record, so it must not be used after that list is replaced.
const List& list_at(const LearningRecord& record, std::string_view key) {
  static const List empty;
  const Value& value = record.get(key);
  return value.is_list() ? value.as_list() : empty;
}

bool non_empty_list(const LearningRecord& record, std::string_view key) { return !list_at(record, key).empty(); }

// Falls back to UNKNOWN both when there is no corrected table and when its document type is blank,
// so callers get a usable type for each record.
std::string record_type(const LearningRecord& record) {
  const Value& corrected = record.get("corrected");
  if (!corrected.is_table()) return std::string(UNKNOWN);
  return cleaned(corrected.as_table().get("document_type"), UNKNOWN);
}

// Reusable learning for management: six lists, positive feedback left out.
bool has_management_learning(const LearningRecord& record) {
  // Aliases count here too, so a record holding just an alias has its exact match left out of the
  // default rule listing.
  for (std::string_view key : {"learned_fields", "learned_layouts", "learned_aliases", "learned_profiles",
                               "negative_learning", "not_required_fields"})
    if (non_empty_list(record, key)) return true;
  return false;
}

// The flag alone is not enough when the record still holds management learning: then a reason must
// be stored as well. With exact_disabled true, one learned field and no reason, the exact match
// still counts as enabled; with the reason "deleted" it is disabled.
bool exact_match_disabled(const LearningRecord& record) {
  const Value& disabled = record.get("exact_disabled");
  if (!disabled.is_bool() || !disabled.as_bool()) return false;
  return !has_management_learning(record) || !cleaned(record.get("exact_disabled_reason")).empty();
}

// Collects labels in FIELD_SPECS order for corrected fields that hold a real value. The document
// type is skipped, so a record where just the type was corrected yields an empty list and has no
// exact match to offer.
std::vector<std::string> exact_field_labels(const LearningRecord& record) {
  std::vector<std::string> labels;
  const Value& corrected = record.get("corrected");
  if (!corrected.is_table()) return labels;
  for (const FieldSpec& spec : FIELD_SPECS) {
    if (spec.key == "type") continue;
    const std::string value = cleaned(corrected.as_table().get(spec.correction_key));
    if (!value.empty() && text::lower(value) != "unknown") labels.emplace_back(spec.label);
  }
  return labels;
}

// Used by the reset to decide whether a record had something to lose. The listing applies the same
// three conditions but keeps the labels for its detail text.
bool active_exact_match(const LearningRecord& record) {
  return !exact_field_labels(record).empty() && !exact_match_disabled(record) && record_kind(record) != "model";
}

// Halves round away from zero. With two decimals, 0.126 becomes 12.6, then 13, then 0.13.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// NaN and infinity are treated like missing numbers, so they cannot reach the rounding or the
// hashed id.
double number_or(const Value& value, double fallback) {
  if (!value.is_number() || !std::isfinite(value.as_number())) return fallback;
  return value.as_number();
}

// The records of one format with what listing and deletion both need.
class FormatRecords {
 public:
  // Keeps a reference to the records, so they must outlive this object. The type spellings are
  // gathered in the same pass as the positions, which means display gives final answers only once
  // construction is done.
  FormatRecords(const LearningRecords& records, const LearningScope& scope) : records_(records) {
    const PresetRef active = scope.active ? *scope.active : active_preset();
    // Alias ids carry the preset. A preset named in the scope wins over the active one, so the
    // same scope must be used for listing and for deleting aliases.
    alias_preset_ = scope.preset_name ? stable_preset_id(*scope.preset_name) : active.id;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!belongs(records[i], scope, active)) continue;
      positions_.push_back(i);
      const std::string type = record_type(records[i]);
      // emplace leaves an existing entry alone, so the first spelling in store order wins. Unknown
      // types are kept out of the map.
      if (text::lower(type) != "unknown") canonical_.emplace(normalized_text(type), type);
    }
  }

  const std::vector<size_t>& positions() const { return positions_; }

  // The first spelling of the type among the format's records.
  std::string display(std::string_view type) const {
    // A blank type shows as UNKNOWN, and one with no recorded spelling keeps its own trimmed text.
    const std::string trimmed = text::strip(type);
    if (trimmed.empty()) return std::string(UNKNOWN);
    auto found = canonical_.find(normalized_text(trimmed));
    return found == canonical_.end() ? trimmed : found->second;
  }
  std::string display_type(size_t position) const { return display(record_type(records_[position])); }

  // Common parts for ids tied to a single record. The record is named by record_id, then
  // source_hash, then its place in the store, such as "record-3". That last form holds only while
  // the records before it stay in place.
  Table record_base(size_t position, std::string_view kind, size_t sub_index) const {
    const LearningRecord& record = records_[position];
    std::string id = cleaned(record.get("record_id"));
    if (id.empty()) id = cleaned(record.get("source_hash"));
    if (id.empty()) id = "record-" + std::to_string(position);
    return Table{{"kind", kind}, {"record_id", id}, {"sub_index", sub_index}};
  }

  std::string exact_id(size_t position) const { return stable_rule_id(record_base(position, "exact", 0)); }

  // A profile may name its own document type; the type of its record is the fallback. Both go
  // through display, so spellings that normalise alike end up the same.
  std::string profile_type(size_t position, const Table& profile) const {
    return display(cleaned(profile.get("document_type"), display_type(position)));
  }
  // Contains no record id, so equal profiles in several records share one id and are listed once
  // and deleted together. The items are sorted first because their stored order must not change
  // the id.
  std::string profile_id(size_t position, const Table& profile) const {
    auto sorted_items = [&](std::string_view key) {
      std::vector<std::string> items = stored_item_texts(profile.get(key));
      std::sort(items.begin(), items.end());
      return Value(List(items.begin(), items.end()));
    };
    return stable_rule_id(Table{{"kind", "document_profile"},
                                {"document_type", profile_type(position, profile)},
                                {"tokens", sorted_items("tokens")},
                                {"phrases", sorted_items("phrases")},
                                {"visual_cells", sorted_items("visual_cells")}});
  }

  // Identifies a rule by content and document type, across records. Listing shows this id, and
  // deleting by it removes the matching rule from each record of the format.
  std::string field_group_id(size_t position, const Table& rule) const {
    return stable_rule_id(Table{{"kind", "field_group"},
                                {"field", cleaned(rule.get("field"))},
                                {"label", cleaned(rule.get("label"))},
                                {"strategy", cleaned(rule.get("strategy"))},
                                {"document_type", display_type(position)}});
  }
  // Names one rule in one record through its index in the list. Deletion accepts it next to the
  // group id, which allows a single copy to be removed while the others stay.
  std::string field_entry_id(size_t position, size_t index, const Table& rule) const {
    Table parts = record_base(position, "field", index);
    parts.set("field", rule.get("field"));
    parts.set("label", rule.get("label"));
    parts.set("strategy", rule.get("strategy"));
    return stable_rule_id(parts);
  }

  // The index is part of the id, so equal entries in different places have different ids and are
  // deleted one at a time.
  std::string not_required_id(size_t position, size_t index, const Value& entry) const {
    Table parts = record_base(position, "not_required", index);
    parts.set("field", entry);
    return stable_rule_id(parts);
  }

  // Bound to the record and the index, with the signature as content. Feedback entries are
  // therefore not merged across records.
  std::string negative_id(size_t position, size_t index, const Table& entry) const {
    Table parts = record_base(position, "negative", index);
    parts.set("signature", entry.get("signature"));
    return stable_rule_id(parts);
  }

  // Shared by the group id and the listing text, so a box without a label is grouped under the
  // same catalogue label that is displayed.
  static std::string layout_label(const Table& box) {
    return cleaned(box.get("label"), field_label(cleaned(box.get("field"))));
  }
  // Groups boxes that nearly coincide by rounding their geometry to two decimals: x values 0.121
  // and 0.124 both become 0.12 and can share a group, while 0.126 becomes 0.13 and cannot. A
  // missing or non-finite coordinate counts as -1, and a missing page as "?".
  std::string layout_group_id(size_t position, const Table& box) const {
    return stable_rule_id(Table{{"kind", "layout_group"},
                                {"document_type", normalized_text(display_type(position))},
                                {"field", cleaned(box.get("field"))},
                                {"label", normalized_text(layout_label(box))},
                                {"page", cleaned(box.get("page"), "?")},
                                {"x", rounded(number_or(box.get("x"), -1.0), 2)},
                                {"y", rounded(number_or(box.get("y"), -1.0), 2)},
                                {"width", rounded(number_or(box.get("width"), -1.0), 2)},
                                {"height", rounded(number_or(box.get("height"), -1.0), 2)}});
  }
  // Uses the raw stored values without rounding, so it picks out one box in one record where the
  // group id covers all near-equal ones.
  std::string layout_entry_id(size_t position, size_t index, const Table& box) const {
    Table parts = record_base(position, "layout", index);
    for (std::string_view key : {"field", "label", "page", "x", "y", "width", "height"}) parts.set(key, box.get(key));
    return stable_rule_id(parts);
  }

  // Depends on preset, field, source and target, not on the record, so the same alias learned from
  // several documents is one item. Deleting it removes each copy within the format.
  std::string alias_id(const Table& alias) const {
    const std::string target = display(cleaned(alias.get("target")));
    return stable_rule_id(Table{{"kind", "alias_group"},
                                {"preset", alias_preset_},
                                {"field", normalized_text(cleaned(alias.get("field")))},
                                {"source", normalized_text(cleaned(alias.get("source")))},
                                {"target", normalized_text(target)}});
  }

 private:
  // With a named preset, the record's own preset must match after normalisation, and a record
  // without one is left out. Otherwise the choice is left to the active preset check.
  static bool belongs(const LearningRecord& record, const LearningScope& scope, const PresetRef& active) {
    if (!scope.preset_name) return record_matches_active_preset(record, active);
    const std::string preset = cleaned(record.get("preset"));
    return !preset.empty() && normalized_text(preset) == normalized_text(*scope.preset_name);
  }

  // Read again on each display_type or id call, so changing the records changes later ids.
  // delete_requested passes a copy for that reason.
  const LearningRecords& records_;
  // Ascending indexes into the whole store, not into the selected subset, so they can be used
  // directly on the record list.
  std::vector<size_t> positions_;
  // Maps the normalised document type to the spelling shown to the user.
  std::map<std::string, std::string> canonical_;
  std::string alias_preset_;
};

stdfs::path store_path(const LearningScope& scope) { return scope.path ? *scope.path : default_corrections_path(); }

// Fills the parts that do not depend on the rule's kind. For a rule merged from several records,
// the date, source and preset come from the record passed in, which is the first one listed.
LearnedItem item_base(const LearningRecord& record, std::string_view kind, std::string id) {
  LearnedItem item;
  item.id = std::move(id);
  item.kind = std::string(kind);
  item.created_at = cleaned(record.get("created_at"));
  item.source = record_kind(record) == "model" ? "Model" : "User";
  item.preset = cleaned(record.get("preset"), "No preset");
  return item;
}

// A key without a count reads as one example, since the item being described is itself an example.
std::string examples(const std::map<std::string, int>& counts, const std::string& key) {
  auto found = counts.find(key);
  return std::to_string(found == counts.end() ? 1 : found->second) + " example(s)";
}

// Gives a readable title to a field outside the catalogue by splitting its key at underscores.
std::string words_capitalised(std::string_view key) {
  std::vector<std::string> words = text::split(key, "_");
  for (std::string& word : words) word = text::capitalize(word);
  return text::join(words, " ");
}

// Trims the ids, drops blank ones and merges duplicates, so a repeated id cannot raise the count
// returned by a deletion.
IdSet requested_ids(const std::vector<std::string>& ids) {
  IdSet requested;
  for (const std::string& id : ids) {
    std::string trimmed = text::strip(id);
    if (!trimmed.empty()) requested.insert(std::move(trimmed));
  }
  return requested;
}

// Removes the object entries of a list for which `remove` is true; other entries stay.
template <typename Predicate>
void remove_objects(LearningRecord& record, std::string_view key, Predicate remove) {
  // A missing key or a non-list value is left as it is, and no empty list is created.
  Value* list = record.find(key);
  if (list == nullptr || !list->is_list()) return;
  // The predicate sees the index from the original list, not from the shrinking result, because
  // entry ids contain that index. The old list stays intact until the loop ends, as entries refers
  // into it.
  List kept;
  const List& entries = list->as_list();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_table() && remove(i, entries[i].as_table())) continue;
    kept.push_back(entries[i]);
  }
  *list = Value(std::move(kept));
}

// When aliases with these (normalised) targets were removed from the record.
void apply_alias_side_effects(LearningRecord& record, const std::set<std::string>& removed_targets) {
  // Without a removed target nothing may change: a record whose aliases were not touched keeps its
  // type and its type rules.
  if (removed_targets.empty()) return;
  Value* corrected = record.find("corrected");
  if (corrected != nullptr && corrected->is_table()) {
    Table& payload = corrected->as_table();
    // The corrected type is cleared only if it equals a removed target; otherwise it came from
    // elsewhere and stays.
    if (removed_targets.count(normalized_text(stored_text(payload.get("document_type")))) > 0)
      payload.set("document_type", UNKNOWN);
  }
  // Rules that read the document type go as well, even when the corrected type was kept.
  remove_objects(record, "learned_fields",
                 [](size_t, const Table& rule) { return cleaned(rule.get("field")) == "type"; });
}

// Returns targets in the normalised form apply_alias_side_effects compares with. Blank targets are
// left out, so they cannot match a record whose type is blank.
std::set<std::string> alias_targets(const LearningRecord& record) {
  std::set<std::string> targets;
  for (const Value& alias : list_at(record, "learned_aliases")) {
    if (!alias.is_table()) continue;
    std::string target = normalized_text(stored_text(alias.as_table().get("target")));
    if (!target.empty()) targets.insert(std::move(target));
  }
  return targets;
}

}  // namespace

Table learned_item_table(const LearnedItem& item) {
  Table table{{"id", item.id},
              {"kind", item.kind},
              {"title", item.title},
              {"detail", item.detail},
              {"documentType", item.document_type},
              {"createdAt", item.created_at},
              {"source", item.source},
              {"preset", item.preset}};
  // Set for aliases only; other items omit the key entirely instead of sending an empty value.
  if (item.detected_type) table.set("detectedType", *item.detected_type);
  return table;
}

// Keeps 20 hex digits, or 80 bits, of the SHA-256 of the serialised parts. Adding, renaming or
// reformatting a part changes the id, so ids already given to a caller would no longer match at
// deletion.
std::string stable_rule_id(const Table& parts) {
  return digest::sha256_hex(json::dump(Value(parts), json::SORTED_RAW)).substr(0, 20);
}

std::vector<LearnedItem> learned_rule_items(const LearningScope& scope, bool include_hidden_exact) {
  // Held for the whole function because records is a reference into it.
  const SharedLearningRecords store = load_corrections(store_path(scope));
  const LearningRecords& records = *store;
  const FormatRecords format(records, scope);

  // Support is counted in a first pass over the whole format, since the first item listed must
  // already show examples found in later records. Entries are counted, so two equal rules in one
  // record add two.
  std::map<std::string, int> profile_support, rule_support, layout_support, not_required_support;
  for (size_t position : format.positions()) {
    const LearningRecord& record = records[position];
    const std::string support_type = format.display_type(position);
    for (const Value& profile : list_at(record, "learned_profiles"))
      if (profile.is_table()) ++profile_support[normalized_text(format.profile_type(position, profile.as_table()))];
    for (const Value& rule : list_at(record, "learned_fields"))
      if (rule.is_table()) ++rule_support[format.field_group_id(position, rule.as_table())];
    for (const Value& box : list_at(record, "learned_layouts"))
      if (box.is_table()) ++layout_support[format.layout_group_id(position, box.as_table())];
    for (const Value& entry : list_at(record, "not_required_fields"))
      ++not_required_support[normalized_text(support_type) + "|" + stored_text_trimmed(entry)];
  }

  std::vector<LearnedItem> items;
  // Ids of profiles and crop boxes already shown. One set serves both because the kind is part of
  // the hash.
  IdSet listed;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> listed_rules;
  for (size_t position : format.positions()) {
    const LearningRecord& record = records[position];
    const std::string type = format.display_type(position);
    const std::string preset_suffix = " (Preset: " + cleaned(record.get("preset"), "No preset") + ")";

    const std::vector<std::string> exact_labels = exact_field_labels(record);
    // A record with other learning shows its exact match only on request, as its rules are listed
    // in their own right.
    if (!exact_labels.empty() && !exact_match_disabled(record) && record_kind(record) != "model" &&
        (include_hidden_exact || !has_management_learning(record))) {
      LearnedItem item = item_base(record, "Exact match", format.exact_id(position));
      item.title = cleaned(record.get("corrected_filename"), "Reviewed correction");
      item.detail = "Reuses reviewed fields for same OCR: " + text::join(exact_labels, ", ");
      item.document_type = type;
      items.push_back(std::move(item));
    }

    for (const Value& value : list_at(record, "learned_profiles")) {
      if (!value.is_table()) continue;
      std::string id = format.profile_id(position, value.as_table());
      // The first record in store order represents the merged profile; later copies add to the
      // support count only.
      if (!listed.insert(id).second) continue;
      const std::string profile_type = format.profile_type(position, value.as_table());
      const std::string support_key = normalized_text(profile_type);
      // Support is counted per document type, not per profile. Three different profiles for one
      // type are three items, each a "Document family" with 3 examples; a single one is a
      // "Document profile".
      const int support = profile_support.count(support_key) ? profile_support[support_key] : 1;
      LearnedItem item = item_base(record, support >= 2 ? "Document family" : "Document profile", std::move(id));
      item.title = profile_type;
      item.document_type = profile_type;
      item.detail = "Matches reviewed OCR/layout pattern; " + std::to_string(support) + " example(s)" + preset_suffix;
      items.push_back(std::move(item));
    }

    for (const Value& value : list_at(record, "learned_fields")) {
      if (!value.is_table()) continue;
      const Table& rule = value.as_table();
      const std::string field = cleaned(rule.get("field"));
      // Rules for the document type itself and for fields outside the catalogue are not listed.
      if (!is_catalogue_field(field) || field == "type") continue;
      const std::string label = cleaned(rule.get("label"), field_label(field));
      if (!listed_rules.emplace(normalized_text(type), field, normalized_text(label),
                                normalized_text(cleaned(rule.get("strategy"))))
               .second)
        continue;
      const std::string id = format.field_group_id(position, rule);
      LearnedItem item = item_base(record, "Field rule", id);
      item.title = field_label(field);
      item.document_type = type;
      item.detail = "Reads values near label " + label + "; " + examples(rule_support, id) + preset_suffix;
      items.push_back(std::move(item));
    }

    const List& not_required = list_at(record, "not_required_fields");
    for (size_t index = 0; index < not_required.size(); ++index) {
      const std::string field = stored_text_trimmed(not_required[index]);
      if (!is_catalogue_field(field)) continue;
      // Not merged: if two records of one type each mark the same field, two items appear with
      // separate ids, and both say 2 examples.
      LearnedItem item = item_base(record, "N/A", format.not_required_id(position, index, not_required[index]));
      item.title = field_label(field) + " not required";
      item.document_type = type;
      item.detail = "When document type is " + type + "; " +
                    examples(not_required_support, normalized_text(type) + "|" + field) + preset_suffix;
      items.push_back(std::move(item));
    }

    const List& negative = list_at(record, "negative_learning");
    for (size_t index = 0; index < negative.size(); ++index) {
      if (!negative[index].is_table()) continue;
      const Table& entry = negative[index].as_table();
      // The signature is part of the id and may also supply the field name, so entries without one
      // are skipped.
      if (!entry.get("signature").is_table()) continue;
      std::string field = cleaned(entry.get("field"));
      if (field.empty()) field = cleaned(entry.get("signature").as_table().get("field"));
      LearnedItem item = item_base(record, "Negative feedback", format.negative_id(position, index, entry));
      // Prefers the catalogue label, then the key turned into words, then plain "Rule" when no
      // field is known.
      item.title = is_catalogue_field(field) ? field_label(field) : field.empty() ? "Rule" : words_capitalised(field);
      item.document_type = type;
      item.detail = "Rejected " + cleaned(entry.get("rejected_value"), "learned result") + "; corrected to " +
                    cleaned(entry.get("corrected_value"), "corrected result") + preset_suffix;
      items.push_back(std::move(item));
    }

    for (const Value& value : list_at(record, "learned_layouts")) {
      if (!value.is_table()) continue;
      const Table& box = value.as_table();
      const std::string field = cleaned(box.get("field"));
      if (!is_catalogue_field(field)) continue;
      std::string id = format.layout_group_id(position, box);
      // Boxes in the same rounded position show once, with the support count telling how many were
      // merged.
      if (!listed.insert(id).second) continue;
      LearnedItem item = item_base(record, "Crop box", id);
      item.title = field_label(field);
      item.document_type = type;
      item.detail = type + ", page " + cleaned(box.get("page"), "?") + ", label " + FormatRecords::layout_label(box) +
                    "; " + examples(layout_support, id) + preset_suffix;
      items.push_back(std::move(item));
    }
  }
  // Items equal in kind, type and title stay in store order, so repeated listings of an unchanged
  // store agree.
  std::stable_sort(items.begin(), items.end(), [](const LearnedItem& a, const LearnedItem& b) {
    return std::tie(a.kind, a.document_type, a.title) < std::tie(b.kind, b.document_type, b.title);
  });
  return items;
}

// Here the detail holds the alias source, title and document type hold the target, and
// detected_type holds the type of the first record that carries the alias. Aliases without a
// source are skipped.
std::vector<LearnedItem> alias_items(const LearningScope& scope) {
  const SharedLearningRecords store = load_corrections(store_path(scope));
  const LearningRecords& records = *store;
  const FormatRecords format(records, scope);
  std::vector<LearnedItem> items;
  IdSet listed;
  for (size_t position : format.positions()) {
    const LearningRecord& record = records[position];
    for (const Value& value : list_at(record, "learned_aliases")) {
      if (!value.is_table()) continue;
      const Table& alias = value.as_table();
      const std::string source = cleaned(alias.get("source"));
      if (source.empty()) continue;
      std::string id = format.alias_id(alias);
      if (!listed.insert(id).second) continue;
      const std::string target = format.display(cleaned(alias.get("target")));
      LearnedItem item = item_base(record, "Type alias", std::move(id));
      item.title = target;
      item.document_type = target;
      item.detail = source;
      item.detected_type = format.display_type(position);
      items.push_back(std::move(item));
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const LearnedItem& a, const LearnedItem& b) {
    return std::tie(a.document_type, a.detail, a.title) < std::tie(b.document_type, b.detail, b.title);
  });
  return items;
}

namespace {

// Whether an id was requested; a requested id that is seen counts as matched.
using IdHit = std::function<bool(const std::string&)>;
using RecordDeletion = std::function<void(const FormatRecords&, size_t, LearningRecord&, const IdHit&)>;

// Shared driver for both deletions. It returns how many distinct requested ids were found, not how
// many entries were removed: one group id that clears a rule from three records counts as 1.
int delete_requested(const std::vector<std::string>& ids, const LearningScope& scope, const RecordDeletion& each) {
  const IdSet requested = requested_ids(ids);
  // Blank requests end here, before a transaction is opened.
  if (requested.empty()) return 0;
  IdSet matched;
  const IdHit hit = [&](const std::string& id) {
    if (requested.count(id) == 0) return false;
    matched.insert(id);
    return true;
  };
  correction_store_transaction(store_path(scope), [&](LearningRecords& records) {
    // Ids come from the records as read, before any of them changes.
    const LearningRecords as_read = records;
    const FormatRecords format(as_read, scope);
    // The copy and the live list have the same order, so a position names the same record in both.
    // The callback may edit its record but must not add or remove records.
    for (size_t position : format.positions()) each(format, position, records[position], hit);
  });
  return static_cast<int>(matched.size());
}

}  // namespace

int delete_learned_rules(const std::vector<std::string>& rule_ids, const LearningScope& scope) {
  return delete_requested(rule_ids, scope, [](const FormatRecords& format, size_t position, LearningRecord& record,
                                               const IdHit& hit) {
    // An exact match is switched off by flag instead of being erased, as the record may hold other
    // learning. The reason is required, because exact_match_disabled ignores a bare flag on such a
    // record.
    if (hit(format.exact_id(position))) {
      record.set("exact_disabled", true);
      record.set("exact_disabled_reason", "deleted");
    }
    remove_objects(record, "learned_profiles",
                   [&](size_t, const Table& profile) { return hit(format.profile_id(position, profile)); });
    remove_objects(record, "learned_fields", [&](size_t index, const Table& rule) {
      // Both ids are tested before they are combined. Writing the calls directly into the || would
      // skip the second after a hit, and a requested entry id would then be missing from the
      // count.
      const bool group = hit(format.field_group_id(position, rule));
      const bool entry = hit(format.field_entry_id(position, index, rule));
      return group || entry;
    });
    // These entries can be plain values rather than objects, which remove_objects would keep, so
    // the list is filtered here.
    if (Value* list = record.find("not_required_fields"); list != nullptr && list->is_list()) {
      List kept;
      const List& entries = list->as_list();
      for (size_t index = 0; index < entries.size(); ++index)
        if (!hit(format.not_required_id(position, index, entries[index]))) kept.push_back(entries[index]);
      *list = Value(std::move(kept));
    }
    // As with field rules, the group id and the entry id are both tested so that each counts when
    // requested.
    remove_objects(record, "learned_layouts", [&](size_t index, const Table& box) {
      const bool group = hit(format.layout_group_id(position, box));
      const bool entry = hit(format.layout_entry_id(position, index, box));
      return group || entry;
    });
    remove_objects(record, "negative_learning",
                   [&](size_t index, const Table& entry) { return hit(format.negative_id(position, index, entry)); });
  });
}

// Targets are gathered only from aliases that are really removed, then used to clean up the same
// record once its list has been rewritten.
int delete_aliases(const std::vector<std::string>& alias_ids, const LearningScope& scope) {
  return delete_requested(alias_ids, scope, [](const FormatRecords& format, size_t, LearningRecord& record,
                                               const IdHit& hit) {
    std::set<std::string> removed_targets;
    remove_objects(record, "learned_aliases", [&](size_t, const Table& alias) {
      if (!hit(format.alias_id(alias))) return false;
      std::string target = normalized_text(stored_text(alias.get("target")));
      if (!target.empty()) removed_targets.insert(std::move(target));
      return true;
    });
    apply_alias_side_effects(record, removed_targets);
  });
}

// Clears rules but spares aliases. A record with aliases stays, emptied of rules and with its
// exact match disabled; one without aliases is dropped. The result counts dropped records plus
// kept ones that had rules to lose.
int reset_app_learning_data(const LearningScope& scope) {
  int count = 0;
  correction_store_transaction(store_path(scope), [&](LearningRecords& records) {
    // Built on the live records, so after the edits begin only its positions are used; ids or
    // types read from it could change.
    const FormatRecords format(records, scope);
    std::vector<bool> removed(records.size(), false);
    for (size_t position : format.positions()) {
      LearningRecord& record = records[position];
      // Must be worked out before the flag and the lists are overwritten below, or each kept
      // record would look as if it had nothing to clear.
      bool had_rule_data = active_exact_match(record);
      for (std::string_view key :
           {"learned_fields", "learned_layouts", "learned_profiles", "negative_learning", "not_required_fields"})
        had_rule_data = had_rule_data || non_empty_list(record, key);
      record.set("exact_disabled", true);
      record.set("exact_disabled_reason", "reset");
      for (std::string_view key :
           {"learned_fields", "learned_layouts", "learned_profiles", "negative_learning", "not_required_fields"})
        record.set(key, List{});
      if (non_empty_list(record, "learned_aliases")) {
        if (had_rule_data) ++count;
      } else {
        // Only marked here. Erasing during the loop would shift the remaining positions.
        removed[position] = true;
        ++count;
      }
    }
    LearningRecords kept;
    for (size_t i = 0; i < records.size(); ++i)
      if (!removed[i]) kept.push_back(std::move(records[i]));
    records = std::move(kept);
  });
  return count;
}

// Clears the aliases of each record that has them, along with the types and type rules tied to
// them. The result counts records, not aliases.
int reset_alias_data(const LearningScope& scope) {
  int count = 0;
  correction_store_transaction(store_path(scope), [&](LearningRecords& records) {
    const FormatRecords format(records, scope);
    for (size_t position : format.positions()) {
      LearningRecord& record = records[position];
      if (!non_empty_list(record, "learned_aliases")) continue;
      // Read before the list is emptied, since the side effects depend on the old targets.
      const std::set<std::string> targets = alias_targets(record);
      record.set("learned_aliases", List{});
      apply_alias_side_effects(record, targets);
      ++count;
    }
  });
  return count;
}

// Drops the format's records whole, aliases and corrections included, whatever they contain.
// Records of other presets are moved over in their order, and the result is the number dropped.
int erase_all_learning_data(const LearningScope& scope) {
  int count = 0;
  correction_store_transaction(store_path(scope), [&](LearningRecords& records) {
    const FormatRecords format(records, scope);
    const std::set<size_t> members(format.positions().begin(), format.positions().end());
    LearningRecords kept;
    for (size_t i = 0; i < records.size(); ++i)
      if (members.count(i) == 0) kept.push_back(std::move(records[i]));
    count = static_cast<int>(members.size());
    records = std::move(kept);
  });
  return count;
}

}  // namespace velmar
