// What the learning store teaches for one filename format: the per-format
// learning index (rules, feedback counts, canonical types), field rules,
// document profiles and their application to a new document.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/document/document_sources.h"
#include "velmar/foundation/models.h"
#include "velmar/learning/corrections.h"
#include "velmar/learning/learning_diagnostics.h"
#include "velmar/support/value.h"

namespace velmar {

// --- Lines and text signatures -----------------------------------------------------
// Lines with white space collapsed; empty lines, "=====...=====" markers and
// lines over 220 characters dropped.
std::vector<std::string> readable_ocr_lines(std::string_view text);

inline constexpr size_t PROFILE_MAX_TOKENS = 80;
inline constexpr size_t PROFILE_MAX_PHRASES = 30;
struct DocumentTextSignature {
  std::vector<std::string> tokens;   // alphabetical
  std::vector<std::string> phrases;  // document order
  size_t line_count = 0;
};
// Runs of a-z of at least 4 letters in the normalised label, stop words left out.
std::set<std::string> profile_tokens(std::string_view value);
// The profile tokens of every meaningful field value but the type.
std::set<std::string> dynamic_profile_tokens(const DocumentDetails& details);
// The characteristic words and phrases of a text; with `corrected`, the
// words of its values are left out.
DocumentTextSignature document_profile_signature(std::string_view ocr_text,
                                                 const DocumentDetails* corrected = nullptr);

// --- Profiles (identity and policy) ------------------------------------------------------
std::string document_profile_identity(const Table& profile);
// "fixed" or "dynamic"; a profile without a policy is dynamic when its record holds a type box.
std::string document_profile_type_policy(const Table& profile, const Table* record = nullptr);

// --- Field rules (stored form) ------------------------------------------------------------
// Words never used as rule context, and labels whose rules need context.
bool context_stop_token(std::string_view token);
bool context_required_label(std::string_view label_key);

// A usable rule of the index with what the index knows about it.
struct LearnedFieldRule {
  Table rule;                             // the stored object
  std::string document_type_scope;        // the record's corrected type, "unknown" when none
  std::vector<std::string> context_tokens;
  std::vector<std::string> context_phrases;
  int positive_count = 0;
  int negative_count = 0;
  std::string source;  // "user" or "model"
  double confidence = 0.0;
};
struct FieldRuleContext {
  std::vector<std::string> tokens;
  std::vector<std::string> phrases;
};
FieldRuleContext field_rule_context_from_record(const LearningRecord& record);
bool field_rule_requires_context(const Table& rule);

// --- The learning index ---------------------------------------------------------------------
// The immutable digest of the store for one filename format. Counts are keyed
// by signature key (learning_signature_key).
struct LearningIndex {
  SharedLearningRecords store;                 // keeps `records` alive
  std::vector<const LearningRecord*> records;  // the format's records, store order
  std::vector<LearnedFieldRule> rules;         // usable field rules, best first
  SignatureCounts negative_counts;
  SignatureCounts alias_positive_counts;
  SignatureCounts profile_positive_counts;
  std::map<std::string, int> profile_family_positive_counts;  // profile_family_key -> records
  SignatureCounts layout_positive_counts;
  SignatureCounts not_required_positive_counts;
  std::map<std::string, std::string> canonical_types;  // normalised type -> first spelling
};
std::string profile_family_key(std::string_view normalized_type, std::string_view type_policy,
                               std::string_view strategy);

// Whether a record belongs to the format for the index (by id, else by the
// normalised name; a record without a name never matches).
bool record_in_learning_format(const LearningRecord& record, const PresetRef& preset);
LearningIndex build_learning_index(SharedLearningRecords store, const PresetRef& preset);
// Cached per (store file state, format); at most 32 kept.
std::shared_ptr<const LearningIndex> get_learning_index(const std::optional<stdfs::path>& path = {},
                                                        const std::optional<PresetRef>& preset = {});
void clear_learning_index_cache();

// The usable rules of the format's records, best first.
std::vector<LearnedFieldRule> learned_rules_from_records(const std::vector<const LearningRecord*>& records,
                                                         const SignatureCounts& confirmations,
                                                         const SignatureCounts& negative_counts);
// Records of the index with a rejected crop box of this type, field and page
// overlapping the box by at least LAYOUT_BOX_SUPPORT_IOU.
int layout_nearby_rejections(const LearningIndex& index, std::string_view document_type, std::string_view field,
                             std::string_view page, const LayoutBoxGeometry& box);

// The cleaned type in the spelling first learned for it; "unknown" when it
// carries no meaning; "n/a" stays "n/a".
std::string canonical_document_type(std::string_view document_type, const LearningIndex& index);
std::string canonical_document_type(std::string_view document_type, const std::optional<stdfs::path>& path = {});
// The type cleaned by the rules' type cleaner ("unknown" when it does not clean).
std::string cleaned_document_type(std::string_view document_type);

// --- Field rules: learning and applying ------------------------------------------------------
// The label and value of "label: value" lines.
struct LabeledLine {
  std::string label;
  std::string value;
};
std::optional<LabeledLine> split_labeled_line(std::string_view line);
bool looks_like_standalone_label(std::string_view line);
// The line's label when it is a label of the field; "" otherwise.
std::string line_label_for_field(std::string_view line, std::string_view field);
bool line_is_field_label(std::string_view line);
bool label_matches_different_field(std::string_view label, std::string_view field);
bool value_matches_field(std::string_view line, std::string_view value, std::string_view field);
bool line_matches_label(std::string_view line, std::string_view label_key);

// The context a learned rule carries: the text signature without stop words,
// at most 32 tokens and 12 phrases.
FieldRuleContext learned_rule_context(const DocumentTextSignature& signature);

// New rules for every field whose corrected value differs from the detected
// one. The review calls it with the defaults; model learning with
// allow_label_only false and require_known_label true.
List learned_field_evidence(std::string_view ocr_text, const DocumentDetails& detected,
                            const DocumentDetails& corrected, bool allow_label_only = true,
                            bool require_known_label = false);

struct RuleCandidate {
  std::string value;
  std::string evidence;
};
// What the rule reads at line `index`; both empty when nothing.
RuleCandidate candidate_for_rule(const std::vector<std::string>& lines, size_t index, const Table& rule);
// The read value cleaned for its field, or "unknown".
std::string coerce_field_value(std::string_view field, std::string_view value);

// Per call of apply_learned_corrections: the family answer per normalised type scope.
using FamilyMatchCache = std::map<std::string, bool>;
struct LearningContext {
  std::optional<stdfs::path> pdf_path;  // the document, for visual cells and file digests
  std::optional<stdfs::path> path;      // the store; the configured one when none
  std::optional<PresetRef> preset;      // the active format when none
};
bool field_rule_context_matches(const LearnedFieldRule& rule, std::string_view text, const DocumentDetails& details,
                                const LearningContext& context, FamilyMatchCache& family_cache);

// Learned rules read values for required fields still unknown (and a date
// read in a negative context). `required_fields` empty: every catalogue field.
DocumentDetails& apply_learned_corrections(std::string_view text, DocumentDetails& details,
                                           const std::set<std::string>& required_fields = {},
                                           const LearningContext& context = {});

// The reviewed values of an exact earlier review, made authoritative.
DocumentDetails& apply_reviewed_details(DocumentDetails& details, const DocumentDetails& reviewed);

// The text learning reads: the whole text up to 16,000 characters, else its
// first 8,000, a line feed and its last 8,000.
std::string learning_text(std::string_view text);

// --- Document profiles ----------------------------------------------------------------------------
inline constexpr size_t DOCUMENT_PROFILE_MIN_VISUAL_CELLS = 40;
inline constexpr double DOCUMENT_PROFILE_OVERRIDE_VISUAL_SCORE = 0.72;
inline constexpr double DOCUMENT_PROFILE_AMBIGUITY_MARGIN = 0.12;
inline constexpr double DOCUMENT_PROFILE_FAMILY_OVERRIDE_SCORE = 0.75;
inline constexpr int DOCUMENT_CLUSTER_MIN_EXAMPLES = 2;
inline constexpr double DOCUMENT_CLUSTER_MIN_SCORE = 0.82;
inline constexpr double DOCUMENT_PROFILE_SINGLE_MIN_SCORE = 0.62;
inline constexpr int DOCUMENT_PROFILE_VISUAL_DPI = 120;

// Inked cells ("col:row", 12 columns by 16 rows) of a page image, sorted as text.
std::vector<std::string> document_profile_visual_cells_from_image(const RGBImage& image);
// The cells of the document's page 1 at 120 dpi; cached per file state; empty on any failure.
std::vector<std::string> document_profile_visual_cells(const std::optional<stdfs::path>& pdf_path);

struct ProfileReview {
  std::optional<stdfs::path> pdf_path;
  std::optional<std::vector<std::string>> visual_cells;
  bool allow_confirmation = false;
  bool type_layout_selected = false;
};
// One new profile, or none.
List document_profiles_from_review(std::string_view ocr_text, const DocumentDetails& detected,
                                   const DocumentDetails& corrected, const ProfileReview& review = {});

// The proposed type ("unknown" when none is usable), the best score seen,
// and the best candidate with its in-memory annotations.
struct ProfileMatch {
  std::string type = UNKNOWN;
  double score = 0.0;
  std::optional<Table> profile;
};
// The document's cells, computed at most once and only when a profile needs them.
class LazyVisualCells {
 public:
  LazyVisualCells(std::optional<std::vector<std::string>> given, std::optional<stdfs::path> pdf_path);
  bool known() const { return cells_.has_value(); }
  const std::vector<std::string>& get();
  // The given cells, or none when not yet computed.
  const std::optional<std::vector<std::string>>& given() const { return cells_; }

 private:
  std::optional<std::vector<std::string>> cells_;
  std::optional<stdfs::path> pdf_path_;
};
ProfileMatch learned_document_cluster_match(const LearningIndex& index, const std::set<std::string>& title_values,
                                            const std::vector<std::string>& text_tokens,
                                            const std::vector<std::string>& text_phrases, LazyVisualCells& cells);
ProfileMatch learned_document_profile_match(std::string_view text, const std::optional<std::vector<std::string>>& visual_cells = {},
                                            const LearningContext& context = {});

// --- Profile application ------------------------------------------------------------------------
bool strong_visual_document_profile(const Table& profile, double score);
bool document_profile_has_enough_support(const DocumentDetails& details, const std::optional<Table>& profile,
                                         double score);
bool document_type_candidate_is_weak_for_family_override(std::string_view value);
bool learned_family_profile_is_strong(const std::optional<Table>& profile, double score);
bool document_profile_can_override_current_type(const DocumentDetails& details, const std::optional<Table>& profile,
                                                double score);
bool document_family_matches(std::string_view document_type, std::string_view text, const DocumentDetails& details,
                             const LearningContext& context = {});
DocumentDetails& apply_learned_document_profile(DocumentDetails& details, std::string_view text,
                                                const std::optional<std::vector<std::string>>& visual_cells = {},
                                                const LearningContext& context = {});


// --- Type aliases, not-applicable fields and crop boxes --------------------------------------
// Words that never count as alias words.
inline constexpr std::string_view TYPE_ALIAS_GENERIC_TOKENS[] = {"attachment", "copy", "document", "file",
                                                                 "page",       "scan", "sheet"};
inline constexpr size_t MAX_LEARNED_LAYOUT_BOXES = 12;
// Drawn boxes may pass the page's right or bottom edge by this much.
inline constexpr double LEARNED_BOX_EDGE_LIMIT = 1.02;

// The value cleans to "unknown" (the rules' generic types).
bool document_type_is_generic(std::string_view value);
// Whether one type name may stand for the other: they share enough
// characteristic words.
bool type_alias_is_safe(std::string_view source, std::string_view target);
// A source of at least two words and eight characters occurs in the text.
bool alias_source_matches_ocr_text(std::string_view source, std::string_view text);

struct TypeAliasMatch {
  std::string target = UNKNOWN;
  double score = 0.0;
  int positive_count = 0;
  int negative_count = 0;
};
TypeAliasMatch learned_type_alias_match(std::string_view document_type, std::string_view text = "",
                                        const std::optional<stdfs::path>& path = {});
// The type becomes the best alias target; `details` is changed in place and returned.
DocumentDetails& apply_learned_type_aliases(DocumentDetails& details, std::string_view text = "",
                                            const std::optional<stdfs::path>& path = {});

// The fields (catalogue order, never the date) whose value is "n/a".
std::vector<std::string> not_required_fields_from_details(const DocumentDetails& details);
std::set<std::string> learned_not_required_fields_for_type(std::string_view document_type,
                                                           const std::set<std::string>& required_fields,
                                                           const std::optional<stdfs::path>& path = {});
// Required fields still "unknown" that reviews of this type marked "n/a" become "n/a".
DocumentDetails& apply_learned_not_required_fields(DocumentDetails& details,
                                                   const std::set<std::string>& required_fields,
                                                   const std::optional<stdfs::path>& path = {});

// A box drawn in review, offered to the targeted OCR of later documents.
struct LearnedLayoutBox {
  std::string field;
  std::string label;
  int page = 1;  // from 1
  double x = 0.0;  // fractions of the page, origin top left
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::string strategy = "review_box";
  int positive_count = 0;
  int negative_count = 0;
  double support_score = 0.0;
  LearningSignature signature;
};
// At most MAX_LEARNED_LAYOUT_BOXES boxes for these fields, best supported first.
std::vector<LearnedLayoutBox> learned_layout_boxes_for_fields(const std::set<std::string>& fields,
                                                              std::string_view document_type,
                                                              std::string_view text = "",
                                                              const std::optional<stdfs::path>& path = {});
// Field key -> the label keys of its usable learned rules.
std::map<std::string, std::set<std::string>> learned_label_keys_for_fields(const std::set<std::string>& fields,
                                                                           const std::optional<stdfs::path>& path = {});

}  // namespace velmar
