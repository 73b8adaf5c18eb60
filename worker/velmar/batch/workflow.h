// One document from its text to a rename decision: the fixed sequence of
// reading and extraction steps, the merges of recovered and model values, the
// review reasons of every doubtful required field, and the commit that
// renames the file without ever replacing another one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/document/document_text.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/models.h"
#include "velmar/learning/learning_diagnostics.h"
#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

// Rule extraction reads at most this many characters of a text.
inline constexpr size_t RULE_TEXT_MAX_CHARACTERS = 16'000;
// A type-candidate lead below this is a conflict.
inline constexpr double TYPE_CONFLICT_LEAD = 0.08;
// Learned boxes may pass the page's right or bottom edge by float noise only.
inline constexpr double LAYOUT_EDGE_LIMIT = 1.000001;
// A document type longer than this is a long filename component...
inline constexpr size_t LONG_DOCUMENT_TYPE_CHARACTERS = 70;
// ...unless it is a structured study title of at most this many.
inline constexpr size_t STUDY_TITLE_MAX_CHARACTERS = 100;

inline constexpr std::string_view NO_TEXT_ERROR =
    "No text could be extracted from the first, last, or fallback pages. Check document rendering, local OCR, "
    "and app permissions.";

// The switches and the field order of one run, passed to every preparation.
struct RenameOptions {
  FieldFlags flags{};
  std::optional<std::vector<std::string>> field_order;  // none: the filename order
};

// The catalogue keys enabled by the switches.
std::set<std::string> enabled_fields(const FieldFlags& flags = {});

// Reads and extracts one document. Throws std::runtime_error(NO_TEXT_ERROR)
// when a thorough run finds no text; failures of the steps propagate. A quick
// run (not thorough) asks no model and runs no extra OCR.
RenamePlan prepare_rename_document(const stdfs::path& pdf_path, const RenameOptions& options = {},
                                   bool thorough = true);
RenamePlan prepare_review_document(const stdfs::path& pdf_path, const RenameOptions& options);
// Renames to a unique name in the document's folder, writes the debug report
// that `debug_mode` asks for (a report that cannot be written is printed, not
// thrown) and prints "{file_name} -> {new_file_name}". In a dry run nothing
// moves and `final_path` is the name the document would get.
RenameResult commit_rename_plan(const RenamePlan& plan, bool dry_run = false,
                                std::string_view debug_mode = "failures");
// The outcome of a plan: its details, text, reasons and cells with the paths given.
RenameResult plan_result(const RenamePlan& plan, bool renamed, const stdfs::path& original_path,
                         const stdfs::path& final_path);
RenameResult rename_document(const stdfs::path& pdf_path, bool dry_run = false,
                             std::string_view debug_mode = "failures", const RenameOptions& options = {});

// Older names of the same three operations.
inline RenamePlan prepare_rename_pdf(const stdfs::path& pdf_path, const RenameOptions& options = {}) {
  return prepare_rename_document(pdf_path, options);
}
inline RenamePlan prepare_review_pdf(const stdfs::path& pdf_path, const RenameOptions& options) {
  return prepare_review_document(pdf_path, options);
}
inline RenameResult rename_pdf(const stdfs::path& pdf_path, bool dry_run = false,
                               std::string_view debug_mode = "failures", const RenameOptions& options = {}) {
  return rename_document(pdf_path, dry_run, debug_mode, options);
}

// --- Merges ------------------------------------------------------------------
// Values found by rules and learning win over the model's; returns the
// model's record filled from the local one.
DocumentDetails merge_model_details(const DocumentDetails& local, DocumentDetails model);
// Fills the unknown fields of a copy of `original` from text read later, and
// re-ranks the type candidates when the recovered text brought a type.
DocumentDetails merge_recovered_details(const DocumentDetails& original, const DocumentDetails& recovered);
// A "layout_box" learning event for each targeted field that a learned crop
// box alone explains.
void record_resolved_layout_learning(DocumentDetails& details, const std::set<std::string>& unresolved_fields,
                                     const std::set<std::string>& targeted_fields,
                                     const std::vector<LearnedLayoutHit>& layout_hits);

// --- Predicates of the pipeline ------------------------------------------------
// Every required value, trimmed and lower-cased, is "unknown".
bool no_required_fields_resolved(const DocumentDetails& details, const std::set<std::string>& required_fields);
// The unresolved fields, plus a known required date read in a negative context.
std::set<std::string> fields_for_learned_layout_recovery(const DocumentDetails& details,
                                                         const std::set<std::string>& required_fields,
                                                         const std::set<std::string>& unresolved_fields);
bool layout_hit_matches_resolved_value(std::string_view field, std::string_view value, std::string_view evidence,
                                       std::string_view crop_text);
// Letters and digits lower-cased, everything else one blank, trimmed.
std::string normalized_layout_attribution_text(std::string_view value);

// --- Review reasons ------------------------------------------------------------
// Field key -> reason for every required field whose value is doubtful, in
// sorted key order; empty when nothing is doubtful.
Table field_review_reasons(const DocumentDetails& details, const std::set<std::string>& required_fields);
// The model answered: the reply, without its leading "LEARNED " blocks, is
// neither empty nor a "SKIPPED:" note.
bool model_extraction_was_used(const DocumentDetails& details);
// The model's JSON object; empty when the reply holds none.
Table model_response_payload(const DocumentDetails& details);
// The final value still is the model's answer for that field.
bool model_supplied_field(const DocumentDetails& details, std::string_view field, std::string_view final_value);
bool subject_contains_unresolved_metadata(std::string_view value);
bool date_evidence_has_conflicting_context(std::string_view evidence, std::string_view value);
bool model_document_type_was_used(const DocumentDetails& details);
bool document_type_is_structured_study_title(std::string_view value);
bool document_type_segments_are_titles(std::string_view value);
bool document_types_share_semantic_family(std::string_view value, std::string_view evidence);
// "Narrative document type", "Truncated document type", "Document type
// evidence mismatch", "Unclear document type", or "".
std::string model_document_type_review_reason(std::string_view value, std::string_view evidence);
// The lower-cased [a-z0-9] runs of two or more characters.
std::set<std::string> normalized_document_type_tokens(std::string_view value);

// --- Stages of other modules ------------------------------------------------------

// The stages that the pipeline and the automatic batch call in other parts
// of the worker, in calling order. The defaults are what runs; a test may
// replace any member through ScopedPipelineStages. Members are called from
// the batch's pool threads and must be thread-safe.
struct PipelineStages {
  // The assembled document text (page 1's text layer or OCR).
  std::function<std::string(const stdfs::path& document, DocumentOCRCache& cache)> extract_document_text;
  // Page 1's visual layout cells, for matching learned document profiles.
  std::function<std::vector<std::string>(const RGBImage& page_image)> document_profile_visual_cells_from_image;
  // The rule pass over at most RULE_TEXT_MAX_CHARACTERS of text.
  std::function<DocumentDetails(std::string_view text)> deterministic_document_details;
  // Knowledge learned from earlier reviews applied to the rule result.
  std::function<DocumentDetails(const std::string& text, DocumentDetails details,
                                const std::set<std::string>& required_fields, const stdfs::path& document,
                                const std::vector<std::string>& visual_cells)>
      apply_local_extraction_learning;
  // Fields learned as not needed for the document's type become "n/a".
  std::function<DocumentDetails(DocumentDetails details, const std::set<std::string>& required_fields)>
      apply_learned_not_required_fields;
  // Crop OCR of learned boxes and of areas next to printed labels, appended
  // to the text; the text unchanged when nothing new was read.
  std::function<std::string(const stdfs::path& document, const std::string& text,
                            const std::set<std::string>& target_fields, const std::string& document_type,
                            bool learned_layouts_only, bool include_learned_layouts, DocumentOCRCache& cache)>
      enhance_text_with_targeted_field_ocr;
  // The last page and page 2 appended to the text; unchanged when they add nothing.
  std::function<std::string(const stdfs::path& document, const std::string& text,
                            const std::set<std::string>& target_fields, DocumentOCRCache& cache)>
      enhance_text_with_recovery_pages;
  // The local model asked for the unresolved fields; `precomputed` is the
  // record of rules and learning so far.
  std::function<DocumentDetails(const std::string& text, const std::set<std::string>& required_fields,
                                const stdfs::path& document, const std::vector<std::string>& visual_cells,
                                const DocumentDetails& precomputed)>
      extract_document_details_with_ollama;
  // Appends one learning event to the details.
  std::function<void(DocumentDetails& details, const LearningDiagnostic& event)> add_learning_diagnostic;
  // The cleaned type in the form first learned for it; "unknown" when it carries no meaning.
  std::function<std::string(std::string_view document_type)> canonical_document_type;
  // The type cleans to "unknown".
  std::function<bool(std::string_view value)> document_type_is_generic;
  // The per-document debug report beside `final_path`; a failure is printed
  // and the commit goes on.
  std::function<void(const RenamePlan& plan, const stdfs::path& original_path, const stdfs::path& final_path)>
      write_debug_report;

  // The batch's release check: whether it runs here, and the check with its dialogs.
  std::function<bool()> github_update_checks_enabled;
  std::function<void()> check_for_updates;
  // The dependency check: error texts, empty when all is well.
  std::function<std::vector<std::string>(bool auto_setup, bool require_pdf_tools)> check_dependencies;
  std::function<std::string(const std::vector<std::string>& errors)> format_dependency_report;
  // A worker dialog; returns the title of the button pressed.
  std::function<std::string(const std::string& title, const std::string& message,
                            const std::vector<std::string>& buttons, const std::string& default_button)>
      show_dialog;
  // Reviews the one item of `summary` in the review dialog; returns the
  // number of documents corrected (0 or 1). May rename the item's file and
  // change the shared item in place.
  std::function<int(BatchSummary& summary, bool dry_run, const RenameOptions& options)> review_unknowns;
  // Stops the model runtime's loaded model at the end of a batch.
  std::function<void()> unload_model;
};

// The batch's closing step: "{OLLAMA_EXECUTABLE} stop {OLLAMA_MODEL}", output
// discarded; a program that cannot be started is printed, not thrown.
void unload_ollama_model(const WorkerSettings& config);

PipelineStages default_pipeline_stages();
// The stages in use (the defaults unless a test replaced them).
const PipelineStages& pipeline_stages();

// Replaces the stages in use while it lives; for tests. Refused
// (std::logic_error) while a batch runs.
class ScopedPipelineStages {
 public:
  explicit ScopedPipelineStages(PipelineStages replacement);
  ~ScopedPipelineStages();
  ScopedPipelineStages(const ScopedPipelineStages&) = delete;
  ScopedPipelineStages& operator=(const ScopedPipelineStages&) = delete;

 private:
  std::unique_ptr<PipelineStages> current_;
  const PipelineStages* previous_;
};

}  // namespace velmar
