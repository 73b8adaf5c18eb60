// Document profiles (what a reviewed document of a type looks like), their
// matchers, and whether and how a match sets a new document's type.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "velmar/document/document_text.h"
#include "velmar/learning/learned_rules.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/rules/extraction_types.h"
#include "velmar/support/fs.h"
#include "velmar/support/lru_cache.h"
#include "velmar/support/numbers.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr int GRID_COLUMNS = 12;
constexpr int GRID_ROWS = 16;
constexpr int INK_GREY = 210;
constexpr double INK_SHARE = 0.012;
constexpr size_t CELL_CACHE_LIMIT = 128;
constexpr size_t THIN_TOKENS = 5;
constexpr size_t THIN_PHRASES = 2;
constexpr size_t THIN_CELLS = 24;

List as_list(const std::vector<std::string>& items) { return List(items.begin(), items.end()); }

bool thin(size_t tokens, size_t phrases, size_t cells) {
  return tokens < THIN_TOKENS && phrases < THIN_PHRASES && cells < THIN_CELLS;
}

size_t shared_count(const std::set<std::string>& left, const std::set<std::string>& right) {
  size_t count = 0;
  for (const std::string& item : left) count += right.count(item);
  return count;
}

double visual_score(const std::set<std::string>& stored, const std::set<std::string>& document) {
  if (stored.empty() || document.empty()) return 0.0;
  const size_t shared = shared_count(stored, document);
  const double coverage = double(shared) / double(stored.size());
  const double jaccard = double(shared) / double(stored.size() + document.size() - shared);
  return 0.75 * coverage + 0.25 * jaccard;
}

struct CellCache {
  std::mutex mutex;
  LruCache<FileIdentity, std::vector<std::string>> entries{CELL_CACHE_LIMIT};
};

CellCache& cell_cache() {
  static CellCache cache;
  return cache;
}

const std::vector<const LearningRecord*>& format_records(const LearningIndex& index) { return index.records; }

// Annotation counts of a match's profile: (positive, negative) as the
// support tests read them, and whether the annotations were numbers.
struct ProfileCounts {
  int positive = 1;
  int negative = 0;
  int override_positive = 0;
  bool numeric = true;
};

ProfileCounts profile_counts(const Table& profile) {
  ProfileCounts counts;
  auto read = [&](std::string_view key) -> std::optional<double> {
    const Value* value = profile.find(key);
    if (value == nullptr || value->is_null()) return 0.0;
    if (value->is_string() && text::strip(value->as_string()).empty()) return 0.0;
    if (value->is_bool() || !value->is_number()) return std::nullopt;
    return value->as_number();
  };
  auto positive = read("_positive_count");
  auto negative = read("_negative_count");
  if (!positive || !negative || !std::isfinite(*positive) || !std::isfinite(*negative)) {
    counts.numeric = false;
    return counts;
  }
  counts.override_positive = int(*positive);
  counts.positive = int(*positive) == 0 ? 1 : int(*positive);
  counts.negative = int(*negative);
  return counts;
}

std::optional<double> annotation_number(const Table& profile, std::string_view key) {
  const Value& value = profile.get(key);
  if (value.is_bool() || !value.is_number()) return std::nullopt;
  return value.as_number();
}

std::string two_decimals(double value) { return numbers::format_fixed(value, 2); }

std::string current_type(const DocumentDetails& details) { return text::strip(details.document_type); }

bool generic_type(std::string_view value) { return cleaned_document_type(value) == UNKNOWN; }

}  // namespace

// --- Visual cells ------------------------------------------------------------------------

std::vector<std::string> document_profile_visual_cells_from_image(const RGBImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() < size_t(image.width) * image.height * 3)
    return {};
  std::vector<std::string> cells;
  for (int col = 0; col < GRID_COLUMNS; ++col) {
    const int x0 = int(int64_t(col) * image.width / GRID_COLUMNS);
    const int x1 = int(int64_t(col + 1) * image.width / GRID_COLUMNS);
    for (int row = 0; row < GRID_ROWS; ++row) {
      const int y0 = int(int64_t(row) * image.height / GRID_ROWS);
      const int y1 = int(int64_t(row + 1) * image.height / GRID_ROWS);
      const int64_t total = int64_t(x1 - x0) * (y1 - y0);
      if (total <= 0) continue;
      int64_t dark = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const uint8_t* p = image.pixel(x, y);
          // 8-bit luma with the BT.601 weights in 16-bit fixed point.
          const uint32_t grey = (uint32_t(p[0]) * 19595 + uint32_t(p[1]) * 38470 + uint32_t(p[2]) * 7471 + 0x8000) >> 16;
          if (grey < INK_GREY) ++dark;
        }
      }
      if (double(dark) / double(total) > INK_SHARE) cells.push_back(std::to_string(col) + ":" + std::to_string(row));
    }
  }
  std::sort(cells.begin(), cells.end());
  return cells;
}

std::vector<std::string> document_profile_visual_cells(const std::optional<stdfs::path>& pdf_path) {
  if (!pdf_path) return {};
  const std::optional<FileIdentity> state = regular_file_identity(*pdf_path);
  if (!state) return {};
  const FileIdentity& identity = *state;
  CellCache& cache = cell_cache();
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (auto cached = cache.entries.find(identity)) return *cached;
  }
  std::vector<std::string> cells;
  try {
    if (auto image = render_page(*pdf_path, 1, DOCUMENT_PROFILE_VISUAL_DPI))
      cells = document_profile_visual_cells_from_image(*image);
  } catch (const std::exception&) {
    return {};
  }
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.put(identity, cells);
  return cells;
}

LazyVisualCells::LazyVisualCells(std::optional<std::vector<std::string>> given, std::optional<stdfs::path> pdf_path)
    : cells_(std::move(given)), pdf_path_(std::move(pdf_path)) {}

const std::vector<std::string>& LazyVisualCells::get() {
  if (!cells_) cells_ = document_profile_visual_cells(pdf_path_);
  return *cells_;
}

// --- Learning a profile ---------------------------------------------------------------------

List document_profiles_from_review(std::string_view ocr_text, const DocumentDetails& detected,
                                   const DocumentDetails& corrected, const ProfileReview& review) {
  const std::string type = cleaned_document_type(corrected.document_type);
  if (!meaningful_value(type)) return {};
  if (!review.allow_confirmation && normalized_label(type) == normalized_label(detected.document_type)) return {};
  const DocumentTextSignature signature = document_profile_signature(ocr_text, &corrected);
  const bool text_thin = signature.tokens.size() < THIN_TOKENS && signature.phrases.size() < THIN_PHRASES;
  std::vector<std::string> cells = review.visual_cells.value_or(std::vector<std::string>{});
  if (cells.empty() && text_thin) cells = document_profile_visual_cells(review.pdf_path);
  if (text_thin && cells.size() < THIN_CELLS) return {};
  Table profile{{"document_type", type},
                {"type_policy", review.type_layout_selected ? "dynamic" : "fixed"},
                {"tokens", as_list(signature.tokens)},
                {"phrases", as_list(signature.phrases)},
                {"visual_cells", as_list(cells)},
                {"line_count", int64_t(signature.line_count)},
                {"strategy", text_thin ? "layout_visual_profile" : "layout_text_profile"}};
  profile.set("profile_id", document_profile_identity(profile));
  return List{Value(std::move(profile))};
}

// --- Matching -----------------------------------------------------------------------------------

namespace {

struct Cluster {
  std::string type;
  std::string policy;
  std::string normalized_type;
  int examples = 0;
  std::map<std::string, int> tokens;
  std::map<std::string, int> phrases;
  std::map<std::string, int> cells;
};

std::set<std::string> common_items(const std::map<std::string, int>& counts, int minimum) {
  std::set<std::string> items;
  for (const auto& [item, count] : counts)
    if (count >= minimum) items.insert(item);
  return items;
}

std::set<std::string> all_items(const std::map<std::string, int>& counts) { return common_items(counts, 0); }

// The running best and second best of a match.
struct Ranking {
  std::string best_type = UNKNOWN;
  double best_score = 0.0;
  double best_support = 0.0;
  std::optional<Table> best_profile;
  bool has_second = false;
  double second_score = 0.0;
  std::string second_type;
};

}  // namespace

ProfileMatch learned_document_cluster_match(const LearningIndex& index, const std::set<std::string>& title_values,
                                            const std::vector<std::string>& text_tokens,
                                            const std::vector<std::string>& text_phrases, LazyVisualCells& cells) {
  if (text_tokens.empty() && text_phrases.empty() && cells.known() && cells.get().empty()) return {};
  std::vector<Cluster> clusters;
  std::map<std::string, size_t> by_key;
  for (const LearningRecord* record : format_records(index)) {
    const Value& profiles = record->get("learned_profiles");
    if (!profiles.is_list()) continue;
    for (const Value& item : profiles.as_list()) {
      if (!item.is_table()) continue;
      const Table& profile = item.as_table();
      const std::string type = canonical_document_type(stored_text(profile.get("document_type")), index);
      if (!meaningful_value(type)) continue;
      const std::vector<std::string> tokens = stored_item_texts(profile.get("tokens"));
      const std::vector<std::string> phrases = stored_item_texts(profile.get("phrases"));
      const std::vector<std::string> profile_cells = stored_item_texts(profile.get("visual_cells"));
      if (thin(tokens.size(), phrases.size(), profile_cells.size())) continue;
      const std::string policy = document_profile_type_policy(profile, record);
      const std::string key = policy + ":" + normalized_label(type);
      auto [it, fresh] = by_key.try_emplace(key, clusters.size());
      if (fresh) {
        Cluster created;
        created.type = type;
        created.policy = policy;
        created.normalized_type = normalized_label(type);
        clusters.push_back(std::move(created));
      }
      Cluster& cluster = clusters[it->second];
      ++cluster.examples;
      for (const std::string& token : std::set<std::string>(tokens.begin(), tokens.end())) ++cluster.tokens[token];
      for (const std::string& phrase : std::set<std::string>(phrases.begin(), phrases.end())) ++cluster.phrases[phrase];
      for (const std::string& cell : std::set<std::string>(profile_cells.begin(), profile_cells.end()))
        ++cluster.cells[cell];
    }
  }

  const std::set<std::string> document_tokens(text_tokens.begin(), text_tokens.end());
  const std::set<std::string> document_phrases(text_phrases.begin(), text_phrases.end());
  Ranking ranking;
  for (const Cluster& cluster : clusters) {
    if (cluster.examples < DOCUMENT_CLUSTER_MIN_EXAMPLES) continue;
    const int minimum = std::max(2, int(std::floor(cluster.examples * 0.34)));
    const std::set<std::string> common_tokens = common_items(cluster.tokens, minimum);
    const std::set<std::string> common_phrases = common_items(cluster.phrases, minimum);
    const std::set<std::string> common_cells = common_items(cluster.cells, minimum);
    const size_t common_token_overlap = shared_count(common_tokens, document_tokens);
    const size_t common_phrase_overlap = shared_count(common_phrases, document_phrases);
    const size_t token_overlap = shared_count(all_items(cluster.tokens), document_tokens);
    const size_t phrase_overlap = shared_count(all_items(cluster.phrases), document_phrases);
    const double text_score = 0.45 * std::min(double(common_token_overlap) / 3.0, 1.0) +
                              0.25 * std::min(double(common_phrase_overlap), 1.0) +
                              0.24 * std::min(double(token_overlap) / 8.0, 1.0) +
                              0.06 * std::min(double(phrase_overlap) / 3.0, 1.0) +
                              std::min((cluster.examples - 1) * 0.025, 0.08);
    double visual = 0.0;
    if (!common_cells.empty()) {
      const std::vector<std::string>& document_cells = cells.get();
      if (!document_cells.empty())
        visual = visual_score(common_cells, std::set<std::string>(document_cells.begin(), document_cells.end()));
    }
    if (common_token_overlap < 2 && common_phrase_overlap < 1 && token_overlap < 5 && phrase_overlap < 2 &&
        visual < 0.68)
      continue;
    const double score = std::min(std::max(text_score, visual), 1.0);
    if (cluster.policy == "fixed" && !title_values.count(cluster.normalized_type)) continue;
    Table profile{{"document_type", cluster.type},
                  {"type_policy", cluster.policy},
                  {"strategy", "document_type_cluster"},
                  {"examples", cluster.examples},
                  {"_text_score", text_score},
                  {"_visual_score", visual},
                  {"_profile_id", "cluster:" + cluster.normalized_type}};
    if (!ranking.best_profile || score > ranking.best_score) {
      if (ranking.best_profile && ranking.best_type != cluster.normalized_type) {
        ranking.has_second = true;
        ranking.second_score = ranking.best_score;
        ranking.second_type = ranking.best_type;
      }
      ranking.best_profile = std::move(profile);
      ranking.best_score = score;
      ranking.best_type = cluster.normalized_type;
    } else if (cluster.normalized_type != ranking.best_type && (!ranking.has_second || score > ranking.second_score)) {
      ranking.has_second = true;
      ranking.second_score = score;
      ranking.second_type = cluster.normalized_type;
    }
  }
  if (!ranking.best_profile) return {};
  ProfileMatch match{UNKNOWN, ranking.best_score, ranking.best_profile};
  if (ranking.best_score < DOCUMENT_CLUSTER_MIN_SCORE) return match;
  if (ranking.has_second && ranking.best_score - ranking.second_score < DOCUMENT_PROFILE_AMBIGUITY_MARGIN) return match;
  match.type = stored_text(ranking.best_profile->get("document_type"));
  return match;
}

ProfileMatch learned_document_profile_match(std::string_view text,
                                            const std::optional<std::vector<std::string>>& visual_cells,
                                            const LearningContext& context) {
  const std::shared_ptr<const LearningIndex> index = get_learning_index(context.path, context.preset);
  // Nothing learned for this format: no profile can match, and reading the
  // document's signature and titles would be wasted on every document.
  if (index->records.empty()) return {};
  const DocumentTextSignature signature = document_profile_signature(text);
  LazyVisualCells cells(visual_cells, context.pdf_path);
  if (signature.tokens.empty() && signature.phrases.empty() && visual_cells && visual_cells->empty()) return {};

  std::set<std::string> title_values;
  for (const Table& candidate : document_title_candidates(text)) {
    const std::string value = stored_text(candidate.get("value"));
    if (!text::strip(value).empty()) title_values.insert(normalized_label(value));
  }

  ProfileMatch cluster =
      learned_document_cluster_match(*index, title_values, signature.tokens, signature.phrases, cells);
  double cluster_support = 0.0;
  if (cluster.type != UNKNOWN && cluster.profile) {
    const int examples = int(cluster.profile->get("examples").as_int());
    const Table signature_of = make_signature({{"kind", "document_profile"},
                                               {"field", "type"},
                                               {"strategy", "document_type_cluster"},
                                               {"value", cluster.type},
                                               {"source", stored_text(cluster.profile->get("_profile_id"))}});
    if (negatively_learned(index->negative_counts, signature_of, examples)) {
      cluster = {};
    } else {
      auto it = index->negative_counts.find(learning_signature_key(signature_of));
      const int negative = it == index->negative_counts.end() ? 0 : it->second;
      cluster_support = learning_confidence(examples, negative);
      cluster.profile->set("_positive_count", examples);
      cluster.profile->set("_negative_count", negative);
      cluster.profile->set("_support_score", cluster_support);
    }
  }

  const std::set<std::string> document_tokens(signature.tokens.begin(), signature.tokens.end());
  const std::set<std::string> document_phrases(signature.phrases.begin(), signature.phrases.end());
  Ranking ranking;
  ranking.best_type = normalized_label(cluster.type == UNKNOWN ? "" : cluster.type);
  ranking.best_score = cluster.score;
  ranking.best_profile = cluster.profile;
  ranking.best_support = cluster_support;
  std::string best_result_type = cluster.type;

  std::set<std::tuple<std::string, std::string, std::vector<std::string>, std::vector<std::string>,
                      std::vector<std::string>>>
      seen;
  for (auto it = index->records.rbegin(); it != index->records.rend(); ++it) {
    const LearningRecord* record = *it;
    const Value& profiles = record->get("learned_profiles");
    if (!profiles.is_list()) continue;
    for (const Value& item : profiles.as_list()) {
      if (!item.is_table()) continue;
      const Table& profile = item.as_table();
      const std::string type = canonical_document_type(stored_text(profile.get("document_type")), *index);
      if (!meaningful_value(type)) continue;
      const std::string policy = document_profile_type_policy(profile, record);
      std::string strategy = stored_text(profile.get("strategy"));
      if (strategy.empty()) strategy = "profile";
      const std::string profile_id = document_profile_identity(profile);
      const Table profile_signature = make_signature(
          {{"kind", "document_profile"}, {"field", "type"}, {"strategy", strategy}, {"value", type}, {"source", profile_id}});
      const std::string key = learning_signature_key(profile_signature);
      auto counted = index->profile_positive_counts.find(key);
      auto family = index->profile_family_positive_counts.find(profile_family_key(normalized_label(type), policy, strategy));
      const int positive = std::max(counted == index->profile_positive_counts.end() ? 1 : counted->second,
                                    family == index->profile_family_positive_counts.end() ? 1 : family->second);
      auto negative_it = index->negative_counts.find(key);
      const int negative = negative_it == index->negative_counts.end() ? 0 : negative_it->second;
      if (negatively_learned(index->negative_counts, profile_signature, positive)) continue;
      const double support = learning_confidence(positive, negative);

      const std::vector<std::string> tokens = stored_item_texts(profile.get("tokens"));
      const std::vector<std::string> phrases = stored_item_texts(profile.get("phrases"));
      const std::vector<std::string> profile_cells = stored_item_texts(profile.get("visual_cells"));
      auto sorted = [](std::vector<std::string> items) {
        std::sort(items.begin(), items.end());
        return items;
      };
      if (!seen.emplace(normalized_label(type), policy, sorted(tokens), sorted(phrases), sorted(profile_cells)).second)
        continue;
      if (thin(tokens.size(), phrases.size(), profile_cells.size())) continue;

      const std::set<std::string> token_set(tokens.begin(), tokens.end());
      const std::set<std::string> phrase_set(phrases.begin(), phrases.end());
      const size_t shared_tokens = shared_count(token_set, document_tokens);
      const size_t shared_phrases = shared_count(phrase_set, document_phrases);
      const double token_score = double(shared_tokens) / double(std::max<size_t>(token_set.size(), 1));
      const double phrase_score = double(shared_phrases) / double(std::max<size_t>(phrase_set.size(), 1));
      const double text_score = 0.75 * token_score + 0.25 * phrase_score + (shared_phrases >= 2 ? 0.08 : 0.0);
      double visual = 0.0;
      if (!profile_cells.empty()) {
        const std::vector<std::string>& document_cells = cells.get();
        if (signature.tokens.empty() && signature.phrases.empty() && document_cells.empty()) return {};
        if (!document_cells.empty())
          visual = visual_score(std::set<std::string>(profile_cells.begin(), profile_cells.end()),
                                std::set<std::string>(document_cells.begin(), document_cells.end()));
      }
      if (shared_tokens < 4 && shared_phrases < 2 && visual < 0.66) continue;
      const double score = std::max(text_score, visual);
      const double capped = std::min(score, 1.0);
      const std::string normalized_type = normalized_label(type);
      if (score > ranking.best_score || (score == ranking.best_score && support > ranking.best_support)) {
        if (ranking.best_type != normalized_type) {
          ranking.has_second = true;
          ranking.second_score = ranking.best_score;
          ranking.second_type = ranking.best_type;
        }
        Table annotated = profile;
        annotated.set("type_policy", policy);
        annotated.set("_profile_id", profile_id);
        annotated.set("_text_score", text_score);
        annotated.set("_visual_score", visual);
        annotated.set("_positive_count", positive);
        annotated.set("_negative_count", negative);
        annotated.set("_support_score", support);
        ranking.best_profile = std::move(annotated);
        ranking.best_score = capped;
        ranking.best_support = support;
        ranking.best_type = normalized_type;
        best_result_type = type;
      } else if (normalized_type != ranking.best_type && (!ranking.has_second || capped > ranking.second_score)) {
        ranking.has_second = true;
        ranking.second_score = capped;
        ranking.second_type = normalized_type;
      }
    }
  }
  ProfileMatch match{UNKNOWN, ranking.best_score, ranking.best_profile};
  if (!ranking.best_profile) return match;
  const bool cluster_best = stored_text(ranking.best_profile->get("strategy")) == "document_type_cluster";
  const double minimum = cluster_best ? DOCUMENT_CLUSTER_MIN_SCORE : DOCUMENT_PROFILE_SINGLE_MIN_SCORE;
  if (ranking.best_score < minimum) return match;
  if (ranking.has_second && ranking.best_score - ranking.second_score < DOCUMENT_PROFILE_AMBIGUITY_MARGIN &&
      stored_text_trimmed(ranking.best_profile->get("type_policy")) != "dynamic")
    return match;
  match.type = best_result_type;
  return match;
}

// --- Application ----------------------------------------------------------------------------------

bool strong_visual_document_profile(const Table& profile, double score) {
  if (stored_item_texts(profile.get("visual_cells")).size() < DOCUMENT_PROFILE_MIN_VISUAL_CELLS) return false;
  const auto visual = annotation_number(profile, "_visual_score");
  return score >= DOCUMENT_PROFILE_OVERRIDE_VISUAL_SCORE && visual && *visual >= DOCUMENT_PROFILE_OVERRIDE_VISUAL_SCORE;
}

bool document_profile_has_enough_support(const DocumentDetails& details, const std::optional<Table>& profile,
                                         double score) {
  if (!profile) return false;
  const ProfileCounts counts = profile_counts(*profile);
  if (counts.negative >= counts.positive) return false;
  if (stored_text_trimmed(profile->get("strategy")) == "document_type_cluster") return counts.positive >= 2;
  if (strong_visual_document_profile(*profile, score)) return true;
  if (counts.positive >= 2) return true;
  const std::string type = current_type(details);
  if (!meaningful_value(type) || generic_type(type)) return score >= 0.9;
  return false;
}

bool document_type_candidate_is_weak_for_family_override(std::string_view value) {
  const std::string cleaned = cleaned_document_type(value);
  if (!meaningful_value(cleaned) || generic_type(cleaned)) return true;
  const std::string label = normalized_label(cleaned);
  if (label.empty()) return true;
  if (text::length(cleaned) > 45) return true;
  if (document_type_looks_like_address(cleaned)) return true;
  if (document_type_looks_like_organisation(cleaned)) return true;
  if (!document_type_has_purpose_signal(cleaned)) return true;
  return text::split_whitespace(label).size() == 1;
}

bool learned_family_profile_is_strong(const std::optional<Table>& profile, double score) {
  if (!profile) return false;
  const ProfileCounts counts = profile_counts(*profile);
  if (counts.negative >= counts.positive) return false;
  return (counts.positive >= 2 && score >= DOCUMENT_PROFILE_FAMILY_OVERRIDE_SCORE) ||
         strong_visual_document_profile(*profile, score);
}

bool document_profile_can_override_current_type(const DocumentDetails& details, const std::optional<Table>& profile,
                                                double score) {
  const std::string type = current_type(details);
  if (!meaningful_value(type) || generic_type(type)) return true;
  if (!learned_family_profile_is_strong(profile, score)) return false;
  if (document_type_candidate_is_weak_for_family_override(type)) return true;
  if (!profile) return false;
  const ProfileCounts counts = profile_counts(*profile);
  if (!counts.numeric) return false;
  const auto text_score = annotation_number(*profile, "_text_score");
  const auto visual = annotation_number(*profile, "_visual_score");
  if (!text_score && !visual) return false;
  return counts.override_positive >= 4 && counts.negative == 0 && score >= 0.95 &&
         std::max(text_score.value_or(0.0), visual.value_or(0.0)) >= 0.9;
}

bool document_family_matches(std::string_view document_type, std::string_view text, const DocumentDetails& details,
                             const LearningContext& context) {
  const std::string family = canonical_document_type(document_type, *get_learning_index(context.path, context.preset));
  if (!meaningful_value(family)) return false;
  const std::string current = cleaned_document_type(details.document_type);
  if (meaningful_value(current) && normalized_label(current) == normalized_label(family)) return true;
  const ProfileMatch match = learned_document_profile_match(text, std::nullopt, context);
  if (normalized_label(match.type) != normalized_label(family) || match.type == UNKNOWN) return false;
  return document_profile_has_enough_support(details, match.profile, match.score);
}

DocumentDetails& apply_learned_document_profile(DocumentDetails& details, std::string_view text,
                                                const std::optional<std::vector<std::string>>& visual_cells,
                                                const LearningContext& context) {
  if (details.authoritative_fields.count("type")) return details;
  if (text::strip(text).empty() && !context.pdf_path && !visual_cells) return details;
  const ProfileMatch match = learned_document_profile_match(text, visual_cells, context);
  if (match.type == UNKNOWN || !match.profile) return details;
  const Table& profile = *match.profile;
  std::string policy = stored_text_trimmed(profile.get("type_policy"));
  if (policy.empty()) policy = "fixed";
  if (policy == "dynamic" ? match.score < DOCUMENT_PROFILE_SINGLE_MIN_SCORE
                          : !document_profile_has_enough_support(details, match.profile, match.score))
    return details;
  const std::string strategy = stored_text_trimmed(profile.get("strategy"));
  const std::string profile_id = stored_text_trimmed(profile.get("_profile_id"));
  const ProfileCounts counts = profile_counts(profile);
  const std::shared_ptr<const LearningIndex> index = get_learning_index(context.path, context.preset);
  const Table signature = make_signature(
      {{"kind", "document_profile"}, {"field", "type"}, {"strategy", strategy}, {"value", match.type}, {"source", profile_id}});
  if (negatively_learned(index->negative_counts, signature, counts.positive)) return details;
  if (policy != "dynamic" && !document_profile_can_override_current_type(details, match.profile, match.score))
    return details;

  const std::string original = details.document_type;
  std::string visible = text::strip(details.visible_document_type);
  if (text::lower(visible) == UNKNOWN && original != UNKNOWN) visible = original;
  std::string resolved;
  if (policy == "dynamic" && meaningful_value(visible)) {
    resolved = visible;
    details.workflow_document_type = visible;
    details.type_resolution = "learned_dynamic_visible";
  } else {
    resolved = match.type;
    details.workflow_document_type = match.type;
    details.type_resolution = "learned_fixed_workflow";
  }
  details.document_type = resolved;
  details.type_conflict = false;
  details.type_evidence = "Learned " + policy + " document profile match (" + two_decimals(match.score) + ")";
  details.type_candidates.push_back(Table{{"value", match.type},
                                          {"evidence", details.type_evidence},
                                          {"source", "learned_profile"},
                                          {"role", policy == "fixed" ? "workflow" : "family"},
                                          {"score", numbers::round_half_even(match.score, 4)},
                                          {"policy", policy}});
  details.raw_model_response = text::strip("LEARNED " + text::upper(policy) + " DOCUMENT PROFILE: " + original +
                                           " -> " + resolved + " (" + two_decimals(match.score) + ")\n\n" +
                                           details.raw_model_response);
  details.confidence = std::max(details.confidence, 0.82);
  LearningDiagnostic event_request;
  event_request.kind = "document_profile";
  event_request.field = "type";
  event_request.strategy = strategy.empty() ? "profile" : strategy;
  event_request.value = resolved;
  event_request.evidence = details.type_evidence;
  event_request.source = profile_id;
  event_request.score = match.score;
  add_learning_diagnostic(details, event_request);
  Table& event = details.learning_diagnostics.back();
  event.set("positive_count", counts.positive);
  event.set("negative_count", counts.negative);
  const auto support = annotation_number(profile, "_support_score");
  event.set("support_score", numbers::round_half_even(support.value_or(0.0), 4));
  return details;
}

}  // namespace velmar
