#include "velmar/learning/learned_rules.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <tuple>

#include "velmar/foundation/fields.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/support/json.h"
#include "velmar/support/digest.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr size_t INDEX_CACHE_LIMIT = 32;
constexpr size_t READABLE_LINE_MAX_CHARACTERS = 220;
constexpr size_t RULE_CONTEXT_TOKENS_SCOPE = 12;

const std::set<std::string, std::less<>>& profile_stop_words() {
  static const std::set<std::string, std::less<>> words = {
      "about", "after", "also", "and",  "are",   "been",  "but",   "for",  "from", "has",
      "have",  "her",   "his",  "into", "not",   "our",   "she",   "that", "the",  "their",
      "there", "this",  "was",  "were", "with",  "you",   "your"};
  return words;
}

std::vector<std::string> list_texts(const Value& value) {
  std::vector<std::string> items;
  if (!value.is_list()) return items;
  for (const Value& item : value.as_list()) {
    std::string text_value = stored_text_trimmed(item);
    if (!text_value.empty()) items.push_back(std::move(text_value));
  }
  return items;
}

const List& list_or_empty(const Value& value) {
  static const List empty;
  return value.is_list() ? value.as_list() : empty;
}

// Every entry of a list that is an object.
template <typename Visit>
void for_each_object(const Value& list, Visit visit) {
  for (const Value& item : list_or_empty(list))
    if (item.is_table()) visit(item.as_table());
}

int count_or(const SignatureCounts& counts, const std::string& key, int fallback) {
  auto it = counts.find(key);
  return it == counts.end() ? fallback : it->second;
}

struct BoxCandidate {
  std::string normalized_type;
  std::string field;
  int64_t page = 0;
  LayoutBoxGeometry box;
  std::string key;
  size_t record = 0;
};

// Page, x, y, width and height of a stored box as numbers (missing: 0, -1, -1, 0, 0).
std::optional<std::pair<int64_t, LayoutBoxGeometry>> stored_box(const Table& box) {
  auto read = [&](std::string_view key, double fallback) -> std::optional<double> {
    const Value* value = box.find(key);
    if (value == nullptr || value->is_null()) return fallback;
    return stored_number(*value);
  };
  auto page = read("page", 0);
  auto x = read("x", -1);
  auto y = read("y", -1);
  auto width = read("width", 0);
  auto height = read("height", 0);
  if (!page || !x || !y || !width || !height) return std::nullopt;
  if (!std::isfinite(*page)) return std::nullopt;
  return std::make_pair(int64_t(*page), LayoutBoxGeometry{*x, *y, *width, *height});
}

struct IndexCache {
  std::mutex mutex;
  std::list<std::pair<std::tuple<FileIdentity, std::string, std::string>, std::shared_ptr<const LearningIndex>>>
      entries;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

}  // namespace

// --- Lines and text signatures --------------------------------------------------------

std::vector<std::string> readable_ocr_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string& raw : text::split_lines(text)) {
    std::string line = text::collapse_whitespace(raw);
    if (line.empty()) continue;
    if (text::starts_with(line, "=====") && text::ends_with(line, "=====")) continue;
    if (text::length(line) > READABLE_LINE_MAX_CHARACTERS) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::set<std::string> profile_tokens(std::string_view value) {
  std::set<std::string> tokens;
  const std::string label = normalized_label(value);
  std::string run;
  auto flush = [&] {
    if (run.size() >= 4 && profile_stop_words().count(run) == 0) tokens.insert(run);
    run.clear();
  };
  for (char c : label) {
    if (c >= 'a' && c <= 'z')
      run.push_back(c);
    else
      flush();
  }
  flush();
  return tokens;
}

std::set<std::string> dynamic_profile_tokens(const DocumentDetails& details) {
  std::set<std::string> tokens;
  for (const FieldSpec& spec : FIELD_SPECS) {
    if (spec.key == "type") continue;
    const std::string value = field_value(details, spec.key);
    if (!meaningful_value(value)) continue;
    for (const std::string& token : profile_tokens(value)) tokens.insert(token);
  }
  return tokens;
}

DocumentTextSignature document_profile_signature(std::string_view ocr_text, const DocumentDetails* corrected) {
  static const re::Regex label_part(R"(^\s*([^:=]{1,50})\s*[:=])");
  DocumentTextSignature signature;
  const std::vector<std::string> lines = readable_ocr_lines(ocr_text);
  signature.line_count = lines.size();
  const std::set<std::string> excluded = corrected ? dynamic_profile_tokens(*corrected) : std::set<std::string>{};
  std::set<std::string> seen_tokens;
  std::set<std::string> seen_phrases;
  std::vector<std::string> tokens;
  for (const std::string& line : lines) {
    std::string part = line;
    if (auto match = label_part.search(line)) {
      const std::string label = match->str(1);
      if (text::split_whitespace(label).size() <= 5) part = label;
    }
    std::set<std::string> line_tokens;
    for (const std::string& token : profile_tokens(part)) {
      if (excluded.count(token)) continue;
      line_tokens.insert(token);
      if (seen_tokens.insert(token).second) tokens.push_back(token);
    }
    std::vector<std::string> words;
    for (const std::string& word : text::split_whitespace(normalized_label(part)))
      if (line_tokens.count(word)) words.push_back(word);
    if (words.size() >= 2 && words.size() <= 8) {
      std::string phrase = text::join(words, " ");
      if (seen_phrases.insert(phrase).second) signature.phrases.push_back(std::move(phrase));
    }
  }
  std::sort(tokens.begin(), tokens.end());
  if (tokens.size() > PROFILE_MAX_TOKENS) tokens.resize(PROFILE_MAX_TOKENS);
  signature.tokens = std::move(tokens);
  if (signature.phrases.size() > PROFILE_MAX_PHRASES) signature.phrases.resize(PROFILE_MAX_PHRASES);
  return signature;
}

// --- Profiles (identity and policy) --------------------------------------------------------

std::string document_profile_identity(const Table& profile) {
  const std::string stored = stored_text_trimmed(profile.get("profile_id"));
  if (!stored.empty()) return stored;
  auto sorted_items = [&](std::string_view key) {
    List items;
    std::vector<std::string> texts;
    for (const Value& item : list_or_empty(profile.get(key))) texts.push_back(stored_text_trimmed(item));
    std::sort(texts.begin(), texts.end());
    for (std::string& text_value : texts) items.emplace_back(std::move(text_value));
    return items;
  };
  std::string policy = stored_text_trimmed(profile.get("type_policy"));
  if (policy.empty()) policy = "fixed";
  Table identity{{"document_type", cleaned_document_type(stored_text(profile.get("document_type")))},
                 {"strategy", stored_text_trimmed(profile.get("strategy"))},
                 {"type_policy", policy},
                 {"tokens", sorted_items("tokens")},
                 {"phrases", sorted_items("phrases")},
                 {"visual_cells", sorted_items("visual_cells")}};
  return "profile-" + digest::sha256_hex(json::dump(Value(identity), json::SORTED_RAW)).substr(0, 20);
}

std::string document_profile_type_policy(const Table& profile, const Table* record) {
  const std::string policy = text::lower(stored_text_trimmed(profile.get("type_policy")));
  if (policy == "fixed" || policy == "dynamic") return policy;
  if (record != nullptr) {
    bool type_box = false;
    for_each_object(record->get("learned_layouts"), [&](const Table& box) {
      type_box = type_box || stored_text_trimmed(box.get("field")) == "type";
    });
    if (type_box) return "dynamic";
  }
  return "fixed";
}

// --- Field rules (stored form) ----------------------------------------------------------------

bool context_stop_token(std::string_view token) {
  static const std::set<std::string, std::less<>> stop = {
      "amount", "date",      "document", "field",  "kind",    "label",   "location",
      "name",   "number",    "reference", "sender", "status", "subject", "type"};
  return stop.count(token) > 0;
}

bool context_required_label(std::string_view label_key) {
  static const std::set<std::string, std::less<>> labels = {
      "address", "amount", "date",  "document kind", "document type", "location", "name",
      "number",  "ref",    "reference", "state",     "status",        "title",    "total"};
  return labels.count(normalized_label(label_key)) > 0;
}

namespace {

FieldRuleContext context_without_stop_words(const DocumentTextSignature& signature, size_t max_tokens,
                                            size_t max_phrases) {
  FieldRuleContext context;
  for (const std::string& token : signature.tokens)
    if (!context_stop_token(token) && context.tokens.size() < max_tokens) context.tokens.push_back(token);
  for (const std::string& phrase : signature.phrases) {
    bool all_stop = true;
    for (const std::string& word : text::split_whitespace(phrase)) all_stop = all_stop && context_stop_token(word);
    if (!all_stop && context.phrases.size() < max_phrases) context.phrases.push_back(phrase);
  }
  return context;
}

}  // namespace

FieldRuleContext field_rule_context_from_record(const LearningRecord& record) {
  for (const Value& item : list_or_empty(record.get("learned_fields"))) {
    if (!item.is_table()) continue;
    const Value& tokens = item.as_table().get("context_tokens");
    const Value& phrases = item.as_table().get("context_phrases");
    if (!tokens.is_list() || !phrases.is_list()) continue;
    if (tokens.as_list().empty() && phrases.as_list().empty()) continue;
    return {list_texts(tokens), list_texts(phrases)};
  }
  const std::string ocr_text = stored_text(record.get("ocr_text"));
  if (!text::strip(ocr_text).empty()) {
    std::optional<DocumentDetails> corrected = details_from_review_record(record);
    const DocumentTextSignature signature = document_profile_signature(ocr_text, corrected ? &*corrected : nullptr);
    return context_without_stop_words(signature, SIZE_MAX, SIZE_MAX);
  }
  return {};
}

bool field_rule_requires_context(const Table& rule) {
  const std::string strategy = stored_text_trimmed(rule.get("strategy"));
  if (strategy == "near_empty_label" || strategy == "standalone_value_line") return true;
  return context_required_label(stored_text(rule.get("label_key")));
}


// --- The learning index ---------------------------------------------------------------------

std::string cleaned_document_type(std::string_view document_type) {
  return clean_document_type(text::strip(document_type));
}

std::string profile_family_key(std::string_view normalized_type, std::string_view type_policy,
                               std::string_view strategy) {
  return std::string(normalized_type) + "\x1f" + std::string(type_policy) + "\x1f" + std::string(strategy);
}

bool record_in_learning_format(const LearningRecord& record, const PresetRef& preset) {
  const std::string preset_id = stored_text_trimmed(record.get("preset_id"));
  if (!preset_id.empty()) return preset_id == text::strip(preset.id);
  const std::string name = stored_text(record.get("preset"));
  if (text::strip(name).empty()) return false;
  const std::string label = normalized_label(name);
  if (label != normalized_label(preset.name)) return false;
  // Names with no ASCII letters or digits compare in full, as the store does.
  return !label.empty() || normalized_text(name) == normalized_text(preset.name);
}

std::vector<LearnedFieldRule> learned_rules_from_records(const std::vector<const LearningRecord*>& records,
                                                         const SignatureCounts& confirmations,
                                                         const SignatureCounts& negative_counts) {
  auto rule_signature = [](const Table& rule, const std::string& document_type) {
    return make_signature({{"kind", "field_rule"},
                           {"field", stored_text_trimmed(rule.get("field"))},
                           {"strategy", stored_text_trimmed(rule.get("strategy"))},
                           {"source", stored_text_trimmed(rule.get("label"))},
                           {"document_type", document_type}});
  };
  SignatureCounts positive = confirmations;
  std::set<std::string> user_supported;
  for (const LearningRecord* record : records) {
    const std::string document_type = record_correction_value(*record, "type");
    const bool from_model = record->get("source").is_string() && record->get("source").as_string() == "model";
    for_each_object(record->get("learned_fields"), [&](const Table& rule) {
      if (field_spec(stored_text_trimmed(rule.get("field"))) == nullptr) return;
      if (stored_text_trimmed(rule.get("strategy")).empty() || stored_text_trimmed(rule.get("label")).empty()) return;
      const std::string key = learning_signature_key(rule_signature(rule, document_type));
      ++positive[key];
      if (!from_model) user_supported.insert(key);
    });
  }

  std::vector<LearnedFieldRule> kept;
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> seen;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const LearningRecord& record = **it;
    const std::string document_type = record_correction_value(record, "type");
    std::optional<FieldRuleContext> context;
    for_each_object(record.get("learned_fields"), [&](const Table& rule) {
      const std::string field = stored_text_trimmed(rule.get("field"));
      const std::string label_key = stored_text_trimmed(rule.get("label_key"));
      const std::string strategy = stored_text_trimmed(rule.get("strategy"));
      if (field_spec(field) == nullptr || label_key.empty() || strategy.empty()) return;
      const std::string key = learning_signature_key(rule_signature(rule, document_type));
      const int positive_count = count_or(positive, key, 1);
      const int negative_count = count_or(negative_counts, key, 0);
      if (negatively_learned(negative_counts, rule_signature(rule, document_type), positive_count)) return;
      const bool user = user_supported.count(key) > 0;
      if (!user && positive_count < 2) return;
      if (!context) context = field_rule_context_from_record(record);
      LearnedFieldRule learned;
      learned.rule = rule;
      learned.document_type_scope = document_type;
      learned.context_tokens = context->tokens;
      learned.context_phrases = context->phrases;
      learned.positive_count = positive_count;
      learned.negative_count = negative_count;
      learned.source = user ? "user" : "model";
      learned.confidence = learning_confidence(positive_count, negative_count);
      std::string scope_key;
      if (field_rule_requires_context(rule)) {
        std::vector<std::string> first(learned.context_tokens.begin(),
                                       learned.context_tokens.begin() +
                                           std::min(learned.context_tokens.size(), RULE_CONTEXT_TOKENS_SCOPE));
        scope_key = text::join(first, "|");
      }
      if (!seen.emplace(field, label_key, strategy, normalized_label(document_type), normalized_label(scope_key))
               .second)
        return;
      kept.push_back(std::move(learned));
    });
  }
  std::stable_sort(kept.begin(), kept.end(), [](const LearnedFieldRule& a, const LearnedFieldRule& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.positive_count > b.positive_count;
  });
  return kept;
}

LearningIndex build_learning_index(SharedLearningRecords store, const PresetRef& preset) {
  LearningIndex index;
  index.store = std::move(store);
  for (const LearningRecord& record : *index.store)
    if (record_in_learning_format(record, preset)) index.records.push_back(&record);

  // Canonical types: the oldest spelling of each type wins.
  auto enter_type = [&](const std::string& value) {
    const std::string cleaned = cleaned_document_type(value);
    if (!meaningful_value(cleaned)) return;
    const std::string key = normalized_label(cleaned);
    // A type without ASCII letters or digits has no key to share.
    if (key.empty()) return;
    index.canonical_types.emplace(key, cleaned);
  };
  for (const LearningRecord* record : index.records) {
    if (record->get("corrected").is_table()) enter_type(record_correction_value(*record, "type"));
    for_each_object(record->get("learned_profiles"),
                    [&](const Table& profile) { enter_type(stored_text(profile.get("document_type"))); });
    for_each_object(record->get("learned_aliases"),
                    [&](const Table& alias) { enter_type(stored_text(alias.get("target"))); });
  }

  SignatureCounts confirmations;
  for (const LearningRecord* record : index.records) {
    for (const Value& entry : list_or_empty(record->get("negative_learning"))) {
      const Value& signature = feedback_entry_signature(entry);
      if (!signature.is_table()) continue;
      const std::string key = learning_signature_key(signature.as_table());
      if (!key.empty()) ++index.negative_counts[key];
    }
    std::set<std::string> confirmed;
    for (const Value& entry : list_or_empty(record->get("positive_learning"))) {
      const Value& signature = feedback_entry_signature(entry);
      if (!signature.is_table()) continue;
      const std::string key = learning_signature_key(signature.as_table());
      if (!key.empty() && confirmed.insert(key).second) ++confirmations[key];
    }
  }

  index.rules = learned_rules_from_records(index.records, confirmations, index.negative_counts);

  index.alias_positive_counts = confirmations;
  index.profile_positive_counts = confirmations;
  index.layout_positive_counts = confirmations;
  index.not_required_positive_counts = confirmations;
  std::vector<BoxCandidate> boxes;
  for (size_t position = 0; position < index.records.size(); ++position) {
    const LearningRecord& record = *index.records[position];
    for_each_object(record.get("learned_aliases"), [&](const Table& alias) {
      if (stored_text_trimmed(alias.get("field")) != "type") return;
      const std::string source = cleaned_document_type(stored_text(alias.get("source")));
      const std::string target = cleaned_document_type(stored_text(alias.get("target")));
      if (!meaningful_value(source) || !meaningful_value(target)) return;
      ++index.alias_positive_counts[learning_signature_key(make_signature(
          {{"kind", "type_alias"}, {"field", "type"}, {"strategy", "alias"}, {"source", source}, {"value", target}}))];
    });
    std::set<std::string> families;
    for_each_object(record.get("learned_profiles"), [&](const Table& profile) {
      const std::string type = cleaned_document_type(stored_text(profile.get("document_type")));
      const std::string strategy = stored_text_trimmed(profile.get("strategy"));
      if (!meaningful_value(type) || strategy.empty()) return;
      ++index.profile_positive_counts[learning_signature_key(make_signature({{"kind", "document_profile"},
                                                                             {"field", "type"},
                                                                             {"strategy", strategy},
                                                                             {"value", type},
                                                                             {"source", document_profile_identity(profile)}}))];
      families.insert(
          profile_family_key(normalized_label(type), document_profile_type_policy(profile, &record), strategy));
    });
    for (const std::string& family : families) ++index.profile_family_positive_counts[family];

    const std::string corrected_type = record_correction_value(record, "type");
    if (!meaningful_value(corrected_type)) continue;
    for (const Value& entry : list_or_empty(record.get("not_required_fields"))) {
      const std::string field = stored_text_trimmed(entry);
      if (field == "date" || field_spec(field) == nullptr) continue;
      ++index.not_required_positive_counts[learning_signature_key(make_signature(
          {{"kind", "not_required_field"}, {"field", field}, {"strategy", "document_type"}, {"evidence", corrected_type}}))];
    }
    for_each_object(record.get("learned_layouts"), [&](const Table& box) {
      const std::string field = stored_text_trimmed(box.get("field"));
      if (field_spec(field) == nullptr) return;
      auto geometry = stored_box(box);
      if (!geometry) return;
      const auto& [page, shape] = *geometry;
      boxes.push_back({normalized_label(corrected_type), field, page, shape,
                       learning_signature_key(layout_box_signature(corrected_type, field, page, shape.x, shape.y,
                                                                   shape.width, shape.height)),
                       position});
    });
  }
  std::map<std::string, size_t> best_support;
  for (const BoxCandidate& candidate : boxes) {
    std::set<size_t> supporting;
    for (const BoxCandidate& other : boxes) {
      if (other.normalized_type != candidate.normalized_type || other.field != candidate.field ||
          other.page != candidate.page)
        continue;
      if (layout_box_iou(candidate.box, other.box) >= LAYOUT_BOX_SUPPORT_IOU) supporting.insert(other.record);
    }
    size_t& best = best_support[candidate.key];
    best = std::max(best, supporting.size());
  }
  for (const auto& [key, support] : best_support) index.layout_positive_counts[key] += int(support);
  return index;
}

std::shared_ptr<const LearningIndex> get_learning_index(const std::optional<stdfs::path>& path,
                                                        const std::optional<PresetRef>& preset) {
  const PresetRef active = preset ? *preset : active_preset();
  CorrectionStoreSnapshot snapshot = load_correction_snapshot(path ? *path : default_corrections_path());
  auto key = std::make_tuple(snapshot.identity, active.name, active.id);
  IndexCache& cache = index_cache();
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->first == key) {
        cache.entries.splice(cache.entries.begin(), cache.entries, it);
        return cache.entries.front().second;
      }
    }
  }
  // Built outside the lock; two threads missing at once both build, either is kept.
  auto index = std::make_shared<const LearningIndex>(build_learning_index(snapshot.records, active));
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.emplace_front(std::move(key), index);
  while (cache.entries.size() > INDEX_CACHE_LIMIT) cache.entries.pop_back();
  return index;
}

void clear_learning_index_cache() {
  IndexCache& cache = index_cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.clear();
}

int layout_nearby_rejections(const LearningIndex& index, std::string_view document_type, std::string_view field,
                             std::string_view page, const LayoutBoxGeometry& box) {
  const std::string type_key = normalized_label(document_type);
  const std::string field_key = text::strip(field);
  const std::string page_key = text::strip(page);
  int records = 0;
  for (const LearningRecord* record : index.records) {
    bool rejected = false;
    for (const Value& entry : list_or_empty(record->get("negative_learning"))) {
      const Value& signature_value = feedback_entry_signature(entry);
      if (rejected || !signature_value.is_table()) continue;
      const Table& signature = signature_value.as_table();
      if (stored_text_trimmed(signature.get("kind")) != "layout_box") continue;
      if (normalized_label(stored_text(signature.get("document_type"))) != type_key) continue;
      if (stored_text_trimmed(signature.get("field")) != field_key) continue;
      if (stored_text_trimmed(signature.get("page")) != page_key) continue;
      auto x = stored_number(signature.get("x"));
      auto y = stored_number(signature.get("y"));
      auto width = stored_number(signature.get("width"));
      auto height = stored_number(signature.get("height"));
      if (!x || !y || !width || !height) continue;
      rejected = layout_box_iou({*x, *y, *width, *height}, box) >= LAYOUT_BOX_SUPPORT_IOU;
    }
    if (rejected) ++records;
  }
  return records;
}

std::string canonical_document_type(std::string_view document_type, const LearningIndex& index) {
  // A sentinel is not a type: the cleaner would turn "n/a" into "n a".
  if (text::lower(text::strip(document_type)) == NOT_APPLICABLE) return NOT_APPLICABLE;
  const std::string cleaned = cleaned_document_type(document_type);
  if (!meaningful_value(cleaned)) return UNKNOWN;
  auto it = index.canonical_types.find(normalized_label(cleaned));
  return it == index.canonical_types.end() ? cleaned : it->second;
}

std::string canonical_document_type(std::string_view document_type, const std::optional<stdfs::path>& path) {
  if (!meaningful_value(document_type) || !meaningful_value(cleaned_document_type(document_type)))
    return canonical_document_type(document_type, LearningIndex{});
  return canonical_document_type(document_type, *get_learning_index(path));
}

}  // namespace velmar
