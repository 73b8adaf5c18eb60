// One document's details outside the pipeline's own recovery steps: the rule
// pass, then learned knowledge, then, only for fields still open, the local
// model with one fallback call, each answer held to the evidence checks;
// confident model answers teach field rules for later documents. Also the
// one include for the extraction functions the pipeline and entry use.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/foundation/models.h"
#include "velmar/model/extraction_model.h"
#include "velmar/model/model_backend.h"
#include "velmar/rules/extraction_names.h"

namespace velmar {

inline constexpr double MODEL_LEARNING_MIN_CONFIDENCE = 0.65;
// The rule pass reads at most this many characters of a text.
inline constexpr size_t RULE_TEXT_CHARS = 16'000;
// The field keys of the nine detail fields, in the order answers are merged.
inline constexpr std::array<std::string_view, 9> DETAIL_FIELD_KEYS{
    "name", "sender", "recipient", "type", "date", "reference", "amount", "location", "status"};

inline constexpr std::string_view SKIPPED_DETERMINISTIC = "SKIPPED: deterministic extraction";
inline constexpr std::string_view SKIPPED_AFTER_RECOVERY = "SKIPPED: deterministic extraction after recovery";
inline constexpr std::string_view SKIPPED_TYPES_REJECTED = "SKIPPED: all visible type candidates were rejected locally";

// Where the model is reached and learning is stored.
struct ModelCallSettings {
  const WorkerSettings* settings = nullptr;         // the process's settings when none
  model::PostJson post = model::default_post;
  std::optional<std::filesystem::path> learning_store;  // the configured store when none
};

struct ModelExtractionOptions {
  std::set<std::string> required_fields;  // empty: name and type
  bool use_model = true;
  std::optional<std::filesystem::path> pdf_path;
  std::vector<std::string> visual_cells;
  // Rules and learning already applied; used (as a copy) instead of computing them.
  std::optional<DocumentDetails> precomputed_details;
  ModelCallSettings call;
};

// Never raises for a failed model call (the reply becomes "ERROR: ..."); a
// failure of parsing, the checks or learning reaches the caller.
DocumentDetails extract_document_details_with_ollama(const std::string& text,
                                                     const ModelExtractionOptions& options = {});

// An exact earlier review of the whole text, then learned field rules and a
// learned document profile on the learning text.
DocumentDetails apply_local_extraction_learning(const std::string& text, DocumentDetails details,
                                                const std::set<std::string>& required_fields,
                                                const std::optional<std::filesystem::path>& pdf_path = std::nullopt,
                                                const std::vector<std::string>& visual_cells = {},
                                                const std::optional<std::filesystem::path>& learning_store = std::nullopt);

// Every required field known, and a required type also free of conflict.
bool details_satisfy_required_fields(const DocumentDetails& details, const std::set<std::string>& required_fields);

// The second call on a shorter context (6,000 characters).
DocumentDetails extract_details_with_ollama_fallback(const std::string& text,
                                                     const std::set<std::string>& required_fields,
                                                     const std::vector<Table>& type_candidates,
                                                     const ModelCallSettings& call = {});

// Stores the field rules a confident model answer teaches; `text` is the rule text.
void save_supported_model_learning(const std::string& text, const DocumentDetails& deterministic,
                                   const DocumentDetails& details,
                                   const std::optional<std::filesystem::path>& pdf_path = std::nullopt,
                                   const std::optional<std::filesystem::path>& learning_store = std::nullopt);

// The field of the record is not good enough to learn from.
bool model_field_needs_review(const DocumentDetails& details, std::string_view field);

}  // namespace velmar
