#include "velmar/learning/learned_rules.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>

#include "velmar/foundation/fields.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/rules/extraction_dates.h"
#include "velmar/support/json.h"
#include "velmar/support/lru_cache.h"
#include "velmar/support/numbers.h"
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
  LruCache<std::tuple<FileIdentity, std::string, std::string>, std::shared_ptr<const LearningIndex>> entries{
      INDEX_CACHE_LIMIT};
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
    return {stored_item_texts(tokens), stored_item_texts(phrases)};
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
    if (auto cached = cache.entries.find(key)) return *cached;
  }
  // Built outside the lock; two threads missing at once both build, either is kept.
  auto index = std::make_shared<const LearningIndex>(build_learning_index(snapshot.records, active));
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.put(std::move(key), index);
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

// --- Field rules: learning and applying -------------------------------------------------------

namespace velmar {

namespace {

constexpr size_t TITLE_LINES = 12;
constexpr std::string_view LABEL_TRAILERS = ":.-–";
const std::string DOCUMENT_TITLE_LABEL = "Document title";

bool has_ascii_letter(std::string_view text_value) {
  return std::any_of(text_value.begin(), text_value.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool has_ascii_alnum(std::string_view text_value) {
  return std::any_of(text_value.begin(), text_value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string without_label_trailers(std::string_view line) {
  return text::strip(text::rstrip(text::strip(line), LABEL_TRAILERS));
}

bool label_of_any_field(std::string_view label) {
  for (const FieldSpec& spec : FIELD_SPECS)
    if (label_matches_field(label, spec.key)) return true;
  return false;
}

// The consecutive lines from `start` that together spell `key` (2 or 3 of
// them, within the first 12, none a label of another field); 0 when none.
bool title_span_matches(const std::vector<std::string>& lines, size_t start, size_t span, std::string_view key,
                        std::string* joined) {
  if (start + span > lines.size() || start + span > TITLE_LINES) return false;
  std::vector<std::string> parts;
  for (size_t i = start; i < start + span; ++i) {
    if (label_matches_different_field(lines[i], "type")) return false;
    parts.push_back(lines[i]);
  }
  std::string together = text::join(parts, " ");
  if (normalized_label(together) != key) return false;
  if (joined) *joined = std::move(together);
  return true;
}

// The first of the next three lines that is neither blank nor a field label.
std::optional<std::string> next_value_line(const std::vector<std::string>& lines, size_t index) {
  for (size_t i = index + 1; i < lines.size() && i <= index + 3; ++i) {
    if (text::strip(lines[i]).empty() || line_is_field_label(lines[i])) continue;
    return text::strip(lines[i]);
  }
  return std::nullopt;
}

Table new_rule(std::string_view field, std::string label, std::string label_key, std::string_view strategy,
               std::string evidence) {
  return Table{{"field", field},           {"label", std::move(label)},       {"label_key", std::move(label_key)},
               {"strategy", strategy},     {"evidence", std::move(evidence)}};
}

size_t rule_span(const Table& rule) {
  const auto number = stored_number(rule.get("span"));
  if (!number || !std::isfinite(*number) || int64_t(*number) == 0) return 2;
  return size_t(std::clamp<int64_t>(int64_t(*number), 2, 3));
}

}  // namespace

std::optional<LabeledLine> split_labeled_line(std::string_view line) {
  static const re::Regex labeled(R"(^(.{2,60}?)(?:\s*[:\-–]\s+|\s{2,})(.+)$)");
  auto match = labeled.search(line);
  if (!match) return std::nullopt;
  LabeledLine split{text::strip(match->group(1)), text::strip(match->group(2))};
  if (!has_ascii_letter(split.label)) return std::nullopt;
  return split;
}

bool looks_like_standalone_label(std::string_view line) {
  static const re::Regex digit_run(R"([0-9]{2,})");
  const std::string label = without_label_trailers(line);
  const size_t length = text::length(label);
  return length >= 2 && length <= 60 && has_ascii_letter(label) && !digit_run.contains_match(label);
}

std::string line_label_for_field(std::string_view line, std::string_view field) {
  if (auto split = split_labeled_line(line)) {
    if (label_matches_field(split->label, field)) return split->label;
  }
  if (looks_like_standalone_label(line)) {
    std::string label = without_label_trailers(line);
    if (label_matches_field(label, field)) return label;
  }
  return "";
}

bool line_is_field_label(std::string_view line) {
  if (auto split = split_labeled_line(line)) return label_of_any_field(split->label);
  for (const FieldSpec& spec : FIELD_SPECS)
    if (!line_label_for_field(line, spec.key).empty()) return true;
  return false;
}

bool label_matches_different_field(std::string_view label, std::string_view field) {
  for (const FieldSpec& spec : FIELD_SPECS)
    if (spec.key != field && label_matches_field(label, spec.key)) return true;
  return false;
}

bool value_matches_field(std::string_view line, std::string_view value, std::string_view field) {
  if (field == "date") {
    const std::string date = parse_date_value(line);
    return date != UNKNOWN && date == text::strip(value);
  }
  const std::string key = normalized_label(value);
  // A value with no ASCII letters or digits would be found in every line.
  return !key.empty() && text::contains(normalized_label(line), key);
}

bool line_matches_label(std::string_view line, std::string_view label_key) {
  if (auto split = split_labeled_line(line))
    if (normalized_label(split->label) == label_key) return true;
  return normalized_label(without_label_trailers(line)) == label_key;
}

FieldRuleContext learned_rule_context(const DocumentTextSignature& signature) {
  return context_without_stop_words(signature, 32, 12);
}

List learned_field_evidence(std::string_view ocr_text, const DocumentDetails& detected,
                            const DocumentDetails& corrected, bool allow_label_only, bool require_known_label) {
  const std::vector<std::string> lines = readable_ocr_lines(ocr_text);
  List rules;
  for (const FieldSpec& spec : FIELD_SPECS) {
    const std::string field(spec.key);
    const std::string value = field_value_for_learning(corrected, field);
    if (!meaningful_value(value) || value == field_value_for_learning(detected, field)) continue;
    const std::string value_key = normalized_label(value);
    std::optional<Table> rule;
    for (size_t i = 0; i < lines.size() && !rule; ++i) {
      const std::string& line = lines[i];
      if (field == "type" && i < TITLE_LINES) {
        for (size_t span : {size_t(2), size_t(3)}) {
          std::string joined;
          if (!value_key.empty() && title_span_matches(lines, i, span, value_key, &joined)) {
            rule = new_rule(field, DOCUMENT_TITLE_LABEL, value_key, "adjacent_value_lines", joined);
            rule->set("span", int(span));
            break;
          }
        }
        if (rule) break;
      }
      if (!value_matches_field(line, value, field)) continue;
      if (auto split = split_labeled_line(line)) {
        if (value_matches_field(split->value, value, field) &&
            (!require_known_label || label_matches_field(split->label, field))) {
          rule = new_rule(field, split->label, normalized_label(split->label), "same_line_after_label", line);
          break;
        }
      }
      if (field == "type" && i < TITLE_LINES && normalized_label(line) == value_key) {
        rule = new_rule(field, DOCUMENT_TITLE_LABEL, value_key, "standalone_value_line", line);
        break;
      }
      if (i > 0 && looks_like_standalone_label(lines[i - 1])) {
        const std::string label = without_label_trailers(lines[i - 1]);
        if (label_matches_different_field(label, field)) continue;
        if (require_known_label && !label_matches_field(label, field)) continue;
        rule = new_rule(field, label, normalized_label(label), "next_line_after_label", label + " " + line);
      }
    }
    if (!rule && allow_label_only) {
      for (const std::string& line : lines) {
        const std::string label = line_label_for_field(line, field);
        if (label.empty()) continue;
        rule = new_rule(field, label, normalized_label(label), "near_empty_label", label);
        break;
      }
    }
    if (rule) rules.emplace_back(std::move(*rule));
  }
  if (rules.empty()) return rules;
  const FieldRuleContext context = learned_rule_context(document_profile_signature(ocr_text, &corrected));
  List tokens(context.tokens.begin(), context.tokens.end());
  List phrases(context.phrases.begin(), context.phrases.end());
  for (Value& rule : rules) {
    rule.as_table().set("context_tokens", tokens);
    rule.as_table().set("context_phrases", phrases);
  }
  return rules;
}

RuleCandidate candidate_for_rule(const std::vector<std::string>& lines, size_t index, const Table& rule) {
  if (index >= lines.size()) return {};
  const std::string& line = lines[index];
  const std::string strategy = stored_text_trimmed(rule.get("strategy"));
  const std::string key = normalized_label(stored_text(rule.get("label_key")));
  auto from_next_line = [&]() -> RuleCandidate {
    if (auto next = next_value_line(lines, index)) return {*next, line + " " + *next};
    return {};
  };
  if (strategy == "same_line_after_label") {
    auto split = split_labeled_line(line);
    if (split && normalized_label(split->label) == key) return {split->value, line};
  } else if (strategy == "next_line_after_label") {
    if (!split_labeled_line(line) && line_matches_label(line, key)) return from_next_line();
  } else if (strategy == "near_empty_label") {
    if (line_matches_label(line, key)) {
      auto split = split_labeled_line(line);
      if (split && !split->value.empty()) return {split->value, line};
      return from_next_line();
    }
  } else if (strategy == "standalone_value_line") {
    if (index < TITLE_LINES && normalized_label(line) == key) return {line, line};
  } else if (strategy == "adjacent_value_lines") {
    std::string joined;
    if (index < TITLE_LINES && title_span_matches(lines, index, rule_span(rule), key, &joined)) return {joined, joined};
  }
  return {};
}

std::string coerce_field_value(std::string_view field, std::string_view value) {
  static const re::Regex amount_re(R"((?:[$€£]\s*)?\d[\d,]*(?:\.\d{2})?)");
  static const re::Regex five_digits(R"([0-9]{5,})");
  static const re::Regex letter_runs(R"([A-Za-z]{2,})");
  const std::string cleaned = text::strip(text::collapse_whitespace(value), " \t:-–");
  if (cleaned.empty()) return UNKNOWN;
  if (field == "name") {
    const std::string subject = clean_subject(cleaned);
    return valid_subject(subject) ? subject : UNKNOWN;
  }
  if (field == "date") return parse_date_value(cleaned);
  if (field == "type") {
    const std::string type = cleaned_document_type(cleaned);
    if (!meaningful_value(type)) return UNKNOWN;
    if (five_digits.contains_match(type) && letter_runs.find_all(type).size() <= 2) return UNKNOWN;
    return type;
  }
  if (field == "sender" || field == "recipient") {
    const std::string sender = clean_sender(cleaned);
    return valid_sender(sender) ? sender : UNKNOWN;
  }
  if (field == "amount") {
    auto match = amount_re.search(cleaned);
    return match ? text::strip(match->group()) : UNKNOWN;
  }
  const size_t length = text::length(cleaned);
  if (field == "reference") return length >= 2 && length <= 80 && has_ascii_alnum(cleaned) ? cleaned : UNKNOWN;
  if (field == "location" || field == "status")
    return length >= 2 && length <= 120 && has_ascii_alnum(cleaned) ? cleaned : UNKNOWN;
  return UNKNOWN;
}

bool field_rule_context_matches(const LearnedFieldRule& rule, std::string_view text, const DocumentDetails& details,
                                const LearningContext& context, FamilyMatchCache& family_cache) {
  const std::string scope = cleaned_document_type(rule.document_type_scope);
  if (meaningful_value(scope)) {
    const std::string strategy = stored_text_trimmed(rule.rule.get("strategy"));
    if (stored_text_trimmed(rule.rule.get("field")) == "type" &&
        (strategy == "adjacent_value_lines" || strategy == "standalone_value_line"))
      return true;
    const std::string key = normalized_label(scope);
    auto cached = family_cache.find(key);
    if (cached != family_cache.end()) return cached->second;
    const bool matches = document_family_matches(scope, text, details, context);
    family_cache.emplace(key, matches);
    return matches;
  }
  if (!field_rule_requires_context(rule.rule)) return true;
  if (rule.context_tokens.empty() && rule.context_phrases.empty()) return false;
  const FieldRuleContext current = context_without_stop_words(document_profile_signature(text), SIZE_MAX, SIZE_MAX);
  const std::set<std::string> tokens(current.tokens.begin(), current.tokens.end());
  const std::set<std::string> phrases(current.phrases.begin(), current.phrases.end());
  size_t shared_tokens = 0;
  for (const std::string& token : rule.context_tokens) shared_tokens += tokens.count(token);
  for (const std::string& phrase : rule.context_phrases)
    if (phrases.count(phrase)) return true;
  return shared_tokens >= (rule.context_tokens.size() < 2 ? 1u : 2u);
}

DocumentDetails& apply_learned_corrections(std::string_view text, DocumentDetails& details,
                                           const std::set<std::string>& required_fields,
                                           const LearningContext& context) {
  if (text::strip(text).empty()) return details;
  std::set<std::string> unresolved;
  for (const FieldSpec& spec : FIELD_SPECS) {
    const std::string field(spec.key);
    if (!required_fields.empty() && !required_fields.count(field)) continue;
    if (field_value(details, field) == UNKNOWN) unresolved.insert(field);
    if (field == "date" && !details.date_evidence.empty() && has_negative_date_context(details.date_evidence))
      unresolved.insert(field);
  }
  if (unresolved.empty()) return details;
  const std::shared_ptr<const LearningIndex> index = get_learning_index(context.path, context.preset);
  if (index->rules.empty()) return details;

  const std::vector<std::string> lines = readable_ocr_lines(text);
  FamilyMatchCache family_cache;
  std::vector<std::string> set_fields;
  for (const LearnedFieldRule& rule : index->rules) {
    if (unresolved.empty()) break;
    const std::string field = stored_text_trimmed(rule.rule.get("field"));
    if (!unresolved.count(field)) continue;
    if (!field_rule_context_matches(rule, text, details, context, family_cache)) continue;
    for (size_t i = 0; i < lines.size(); ++i) {
      const RuleCandidate candidate = candidate_for_rule(lines, i, rule.rule);
      if (candidate.value.empty() && candidate.evidence.empty()) continue;
      if (field == "date" && has_negative_date_context(candidate.evidence)) continue;
      const std::string value = coerce_field_value(field, candidate.value);
      if (value == UNKNOWN) continue;
      *field_value_ref(details, field) = value;
      *field_evidence_ref(details, field) = candidate.evidence;
      add_learning_diagnostic(details, {"field_rule", field, stored_text_trimmed(rule.rule.get("strategy")), value,
                                        candidate.evidence, stored_text_trimmed(rule.rule.get("label")),
                                        rule.confidence, true, {{"document_type", rule.document_type_scope}}});
      Table& event = details.learning_diagnostics.back();
      event.set("positive_count", rule.positive_count);
      event.set("negative_count", rule.negative_count);
      event.set("source_kind", rule.source);
      unresolved.erase(field);
      set_fields.push_back(field);
      break;
    }
  }
  if (!set_fields.empty()) {
    details.raw_model_response =
        text::strip("LEARNED LOCAL CORRECTIONS: " + text::join(set_fields, ", ") + "\n\n" + details.raw_model_response);
    details.confidence = std::max(details.confidence, 0.8);
  }
  return details;
}

DocumentDetails& apply_reviewed_details(DocumentDetails& details, const DocumentDetails& reviewed) {
  static const std::string EXACT_EVIDENCE = "Exact local review correction";
  // The detail fields in the order the extraction lists them.
  static const char* const ORDER[] = {"name", "sender", "recipient", "type", "date",
                                      "reference", "amount", "location", "status"};
  bool applied = false;
  for (const char* field : ORDER) {
    const std::string value = text::strip(field_value(reviewed, field));
    if (text::lower(value) == UNKNOWN) continue;
    *field_value_ref(details, field) = value;
    *field_evidence_ref(details, field) = EXACT_EVIDENCE;
    LearningDiagnostic event;
    event.kind = "exact_review";
    event.field = field;
    event.strategy = "source_hash";
    event.value = value;
    event.evidence = EXACT_EVIDENCE;
    add_learning_diagnostic(details, event);
    details.authoritative_fields.insert(field);
    if (std::string_view(field) == "type") {
      details.workflow_document_type = value;
      details.type_conflict = false;
      details.type_resolution = "exact_review_workflow";
      details.type_candidates.push_back(Table{{"value", value},
                                              {"evidence", EXACT_EVIDENCE},
                                              {"source", "exact_review"},
                                              {"role", "workflow"},
                                              {"score", 1.0},
                                              {"policy", "fixed"}});
    }
    applied = true;
  }
  if (applied) {
    details.raw_model_response = reviewed.raw_model_response;
    details.confidence = std::max(details.confidence, reviewed.confidence);
  }
  return details;
}

std::string learning_text(std::string_view text) {
  constexpr size_t LIMIT = 16'000;
  constexpr size_t HALF = 8'000;
  const size_t length = text::length(text);
  if (length <= LIMIT) return std::string(text);
  return text::prefix(text, HALF) + "\n" + text::suffix(text, HALF);
}

}  // namespace velmar

// --- Type aliases, not-applicable fields and crop boxes --------------------------------------

namespace velmar {

namespace {

std::set<std::string> type_alias_tokens(std::string_view value) {
  std::set<std::string> tokens;
  for (const std::string& word : text::split_whitespace(normalized_label(value))) {
    if (word.size() < 3) continue;
    if (std::find(std::begin(TYPE_ALIAS_GENERIC_TOKENS), std::end(TYPE_ALIAS_GENERIC_TOKENS), word) !=
        std::end(TYPE_ALIAS_GENERIC_TOKENS)) {
      continue;
    }
    tokens.insert(word);
  }
  return tokens;
}

bool related_alias_words(const std::string& left, const std::string& right) {
  if (left == right) return true;
  const std::string& shorter = left.size() <= right.size() ? left : right;
  const std::string& longer = left.size() <= right.size() ? right : left;
  if (shorter.size() >= 3 && text::starts_with(longer, shorter)) return true;
  return left.size() >= 6 && right.size() >= 6 && left.compare(0, 6, right, 0, 6) == 0;
}

int count_of(const SignatureCounts& counts, const std::string& key, int absent) {
  auto found = counts.find(key);
  return found == counts.end() ? absent : found->second;
}

// Newest record first.
template <typename Visit>
void newest_first(const LearningIndex& index, Visit visit) {
  for (auto it = index.records.rbegin(); it != index.records.rend(); ++it) visit(**it);
}

const List& stored_list(const LearningRecord& record, std::string_view key) {
  static const List empty;
  const Value& value = record.get(key);
  return value.is_list() ? value.as_list() : empty;
}

std::string prefixed_response(const std::string& line, const std::string& previous) {
  return text::strip(line + "\n\n" + previous);
}

bool shares_context(const DocumentTextSignature& document, const std::set<std::string>& tokens,
                    const std::set<std::string>& phrases) {
  size_t shared = 0;
  for (const std::string& token : document.tokens) shared += tokens.count(token);
  if (shared >= 4) return true;
  for (const std::string& phrase : document.phrases) {
    if (phrases.count(phrase)) return true;
  }
  return false;
}

// The record's rule context, or the words and phrases of its profiles when it has none.
std::pair<std::set<std::string>, std::set<std::string>> record_context(const LearningRecord& record) {
  std::set<std::string> tokens;
  std::set<std::string> phrases;
  const FieldRuleContext context = field_rule_context_from_record(record);
  for (const std::string& token : context.tokens) {
    if (std::string t = text::strip(token); !t.empty()) tokens.insert(t);
  }
  for (const std::string& phrase : context.phrases) {
    if (std::string p = text::strip(phrase); !p.empty()) phrases.insert(p);
  }
  if (!tokens.empty() || !phrases.empty()) return {tokens, phrases};
  for (const Value& profile : stored_list(record, "learned_profiles")) {
    if (!profile.is_table()) continue;
    for (const char* key : {"tokens", "phrases"}) {
      const Value& items = profile.as_table().get(key);
      if (!items.is_list()) continue;
      for (const Value& item : items.as_list()) {
        std::string entry = text::strip(stored_text(item));
        if (entry.empty()) continue;
        (std::string_view(key) == "tokens" ? tokens : phrases).insert(entry);
      }
    }
  }
  return {tokens, phrases};
}

}  // namespace

bool document_type_is_generic(std::string_view value) {
  return cleaned_document_type(text::strip(value)) == UNKNOWN;
}

bool type_alias_is_safe(std::string_view source, std::string_view target) {
  const std::string source_label = normalized_label(source);
  const std::string target_label = normalized_label(target);
  if (source_label.empty() || target_label.empty() || source_label == target_label) return false;
  const std::set<std::string> source_words = type_alias_tokens(source);
  const std::set<std::string> target_words = type_alias_tokens(target);
  std::vector<std::string> shared;
  std::set_intersection(source_words.begin(), source_words.end(), target_words.begin(), target_words.end(),
                        std::back_inserter(shared));
  if (shared.size() >= 2) return true;
  const bool contained = text::contains(source_label, target_label) || text::contains(target_label, source_label);
  if (shared.size() == 1) {
    const std::string& word = shared.front();
    if (word.size() >= 6 && contained) return true;
    if (word.size() >= 5 && (source_words.size() <= 4 || target_words.size() <= 2)) return true;
  }
  for (const std::string& left : source_words) {
    for (const std::string& right : target_words) {
      if (related_alias_words(left, right) &&
          (contained || source_words.size() <= 2 || target_words.size() <= 2)) {
        return true;
      }
    }
  }
  return false;
}

bool alias_source_matches_ocr_text(std::string_view source, std::string_view text) {
  const std::string label = normalized_label(source);
  if (text::split_whitespace(label).size() < 2 || label.size() < 8) return false;
  return text::contains(normalized_label(text), label);
}

TypeAliasMatch learned_type_alias_match(std::string_view document_type, std::string_view text,
                                        const std::optional<stdfs::path>& path) {
  TypeAliasMatch best;
  const bool type_known = meaningful_value(document_type);
  if (!type_known && text::strip(text).empty()) return best;
  const std::string current = type_known ? normalized_label(document_type) : "";
  const std::shared_ptr<const LearningIndex> index = get_learning_index(path);
  bool found = false;
  newest_first(*index, [&](const LearningRecord& record) {
    for (const Value& item : stored_list(record, "learned_aliases")) {
      if (!item.is_table()) continue;
      const Table& alias = item.as_table();
      if (stored_text_trimmed(alias.get("field")) != "type") continue;
      const std::string source = stored_text_trimmed(alias.get("source"));
      const std::string target = stored_text_trimmed(alias.get("target"));
      if (!meaningful_value(source) || !meaningful_value(target) || !type_alias_is_safe(source, target)) continue;
      const bool applies =
          (!current.empty() && normalized_label(source) == current) || alias_source_matches_ocr_text(source, text);
      if (!applies) continue;
      const std::string cleaned = cleaned_document_type(target);
      if (!meaningful_value(cleaned)) continue;
      const std::string canonical = canonical_document_type(cleaned, *index);
      if (normalized_label(canonical) == current) continue;
      const LearningSignature signature = make_signature(
          {{"kind", "type_alias"}, {"field", "type"}, {"strategy", "alias"}, {"source", source}, {"value", canonical}});
      const std::string key = learning_signature_key(signature);
      const int positive = count_of(index->alias_positive_counts, key, 1);
      const int negative = count_of(index->negative_counts, key, 0);
      if (negatively_learned(index->negative_counts, signature, positive)) continue;
      const double score = learning_confidence(positive, negative);
      if (!found || score > best.score) {
        best = TypeAliasMatch{canonical, score, positive, negative};
        found = true;
      }
    }
  });
  return best;
}

DocumentDetails& apply_learned_type_aliases(DocumentDetails& details, std::string_view text,
                                            const std::optional<stdfs::path>& path) {
  if (details.authoritative_fields.count("type")) return details;
  const TypeAliasMatch match = learned_type_alias_match(details.document_type, text, path);
  if (match.target == UNKNOWN) return details;
  const std::string original = details.document_type;
  details.document_type = match.target;
  if (details.type_evidence.empty()) details.type_evidence = original;
  details.raw_model_response =
      prefixed_response("LEARNED TYPE ALIAS: " + original + " -> " + match.target, details.raw_model_response);
  details.confidence = std::max(details.confidence, 0.8);
  LearningDiagnostic event;
  event.kind = "type_alias";
  event.field = "type";
  event.strategy = "alias";
  event.value = match.target;
  event.evidence = original;
  event.source = original;
  event.score = match.score;
  add_learning_diagnostic(details, event);
  details.learning_diagnostics.back().set("positive_count", match.positive_count);
  details.learning_diagnostics.back().set("negative_count", match.negative_count);
  return details;
}

std::vector<std::string> not_required_fields_from_details(const DocumentDetails& details) {
  std::vector<std::string> fields;
  for (const FieldSpec& spec : FIELD_SPECS) {
    if (spec.key == "date") continue;
    if (text::lower(text::strip(field_value(details, spec.key))) == NOT_APPLICABLE) fields.emplace_back(spec.key);
  }
  return fields;
}

std::set<std::string> learned_not_required_fields_for_type(std::string_view document_type,
                                                           const std::set<std::string>& required_fields,
                                                           const std::optional<stdfs::path>& path) {
  std::set<std::string> learned;
  if (required_fields.empty() || !meaningful_value(document_type) || document_type_is_generic(document_type)) {
    return learned;
  }
  const std::string wanted = normalized_label(document_type);
  const std::shared_ptr<const LearningIndex> index = get_learning_index(path);
  newest_first(*index, [&](const LearningRecord& record) {
    const std::string record_type = record_correction_value(record, "type");
    if (normalized_label(record_type) != wanted) return;
    for (const Value& entry : stored_list(record, "not_required_fields")) {
      const std::string field = stored_text_trimmed(entry);
      if (field == "date" || !required_fields.count(field) || field_spec(field) == nullptr) continue;
      const LearningSignature signature = make_signature(
          {{"kind", "not_required_field"}, {"field", field}, {"strategy", "document_type"}, {"evidence", record_type}});
      const int positive = count_of(index->not_required_positive_counts, learning_signature_key(signature), 0);
      if (positive >= 2 && !negatively_learned(index->negative_counts, signature, positive)) learned.insert(field);
    }
  });
  return learned;
}

DocumentDetails& apply_learned_not_required_fields(DocumentDetails& details,
                                                   const std::set<std::string>& required_fields,
                                                   const std::optional<stdfs::path>& path) {
  std::set<std::string> set_fields;
  for (const std::string& field : learned_not_required_fields_for_type(details.document_type, required_fields, path)) {
    std::string* value = field_value_ref(details, field);
    if (value == nullptr || *value != UNKNOWN) continue;
    *value = NOT_APPLICABLE;
    set_fields.insert(field);
    LearningDiagnostic event;
    event.kind = "not_required_field";
    event.field = field;
    event.strategy = "document_type";
    event.value = NOT_APPLICABLE;
    event.evidence = details.document_type;
    add_learning_diagnostic(details, event);
  }
  if (!set_fields.empty()) {
    details.raw_model_response = prefixed_response(
        "LEARNED NOT REQUIRED FIELDS: " + text::join({set_fields.begin(), set_fields.end()}, ", "),
        details.raw_model_response);
    details.confidence = std::max(details.confidence, 0.8);
  }
  return details;
}

std::vector<LearnedLayoutBox> learned_layout_boxes_for_fields(const std::set<std::string>& fields,
                                                              std::string_view document_type, std::string_view text,
                                                              const std::optional<stdfs::path>& path) {
  std::vector<LearnedLayoutBox> boxes;
  if (fields.empty()) return boxes;
  const bool dynamic = fields.count("type") && !meaningful_value(document_type) && !text::strip(text).empty();
  const std::string wanted = normalized_label(document_type);
  // An unknown type is matched only through the document's words.
  if (!dynamic && (wanted.empty() || !meaningful_value(document_type))) return boxes;
  DocumentTextSignature document;
  if (dynamic) document = document_profile_signature(text);

  const std::shared_ptr<const LearningIndex> index = get_learning_index(path);
  std::set<std::tuple<std::string, int64_t, double, double, double, double>> taken;
  newest_first(*index, [&](const LearningRecord& record) {
    const std::string record_type = record_correction_value(record, "type");
    if (dynamic) {
      const auto [tokens, phrases] = record_context(record);
      if (!shares_context(document, tokens, phrases)) return;
    } else if (normalized_label(record_type) != wanted) {
      return;
    }
    for (const Value& item : stored_list(record, "learned_layouts")) {
      if (!item.is_table()) continue;
      const Table& box = item.as_table();
      const std::string field = stored_text_trimmed(box.get("field"));
      if (!fields.count(field) || (dynamic && field != "type")) continue;
      auto number = [&](std::string_view key, double missing) -> std::optional<double> {
        const Value& value = box.get(key);
        if (value.is_null()) return missing;
        return stored_number(value);
      };
      const std::optional<double> page = number("page", 0), x = number("x", -1), y = number("y", -1),
                                  width = number("width", 0), height = number("height", 0);
      if (!page || !x || !y || !width || !height) continue;
      // Positive tests, so that NaN fails them all.
      const bool usable = *page >= 1 && *page < 1e9 && *width > 0 && *height > 0 && *x >= 0 && *x < 1 && *y >= 0 &&
                          *y < 1 && *x + *width <= LEARNED_BOX_EDGE_LIMIT && *y + *height <= LEARNED_BOX_EDGE_LIMIT;
      if (!usable) continue;
      const int64_t page_number = static_cast<int64_t>(*page);
      const LearningSignature signature =
          layout_box_signature(record_type, field, page_number, *x, *y, *width, *height);
      const std::string key = learning_signature_key(signature);
      const int positive = count_of(index->layout_positive_counts, key, 1);
      const int negative =
          std::max(count_of(index->negative_counts, key, 0),
                   layout_nearby_rejections(*index, record_type, field, std::to_string(page_number),
                                            LayoutBoxGeometry{*x, *y, *width, *height}));
      if (negatively_learned(SignatureCounts{{key, negative}}, signature, positive)) continue;
      auto r3 = [](double v) { return numbers::round_half_even(v, 3); };
      if (!taken.emplace(field, page_number, r3(*x), r3(*y), r3(*width), r3(*height)).second) continue;
      LearnedLayoutBox learned;
      learned.field = field;
      const std::string label = stored_text_trimmed(box.get("label"));
      learned.label = label.empty() ? field : label;
      learned.page = static_cast<int>(page_number);
      auto clamp = [](double v) { return std::min(1.0, std::max(0.0, v)); };
      learned.x = clamp(*x);
      learned.y = clamp(*y);
      learned.width = clamp(*width);
      learned.height = clamp(*height);
      learned.positive_count = positive;
      learned.negative_count = negative;
      learned.support_score = numbers::round_half_even(learning_confidence(positive, negative), 4);
      learned.signature = signature;
      boxes.push_back(std::move(learned));
    }
  });
  std::stable_sort(boxes.begin(), boxes.end(), [](const LearnedLayoutBox& a, const LearnedLayoutBox& b) {
    return std::tie(a.support_score, a.positive_count) > std::tie(b.support_score, b.positive_count);
  });
  if (boxes.size() > MAX_LEARNED_LAYOUT_BOXES) boxes.resize(MAX_LEARNED_LAYOUT_BOXES);
  return boxes;
}

std::map<std::string, std::set<std::string>> learned_label_keys_for_fields(const std::set<std::string>& fields,
                                                                           const std::optional<stdfs::path>& path) {
  std::map<std::string, std::set<std::string>> label_keys;
  bool any_catalogue_field = false;
  for (const std::string& field : fields) any_catalogue_field |= field_spec(field) != nullptr;
  if (!any_catalogue_field) return label_keys;
  const std::shared_ptr<const LearningIndex> index = get_learning_index(path);
  for (const LearnedFieldRule& rule : index->rules) {
    const std::string field = stored_text_trimmed(rule.rule.get("field"));
    if (!fields.count(field) || field_spec(field) == nullptr) continue;
    const std::string label_key = stored_text_trimmed(rule.rule.get("label_key"));
    if (!label_key.empty()) label_keys[field].insert(label_key);
  }
  return label_keys;
}

}  // namespace velmar
