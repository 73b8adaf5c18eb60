// The review dialog driver: what the worker shows the review dialog for one
// document, and how a saved answer becomes corrected details, a new name and
// one learning record. The manual review batch uses the same prompt and
// correction steps but stages the answers and renames later.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmar/batch/app.h"
#include "velmar/batch/workflow.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/models.h"
#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

// A box the reviewer drew, as the worker keeps it: fractions of the page with
// the origin top left, each clamped to 0..1; `page` counts from 1.
struct LayoutBox {
  std::string field;
  std::string label;
  int page = 1;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  bool operator==(const LayoutBox&) const = default;
};
Table layout_box_table(const LayoutBox& box);

// A type alias the reviewer added; both types cleaned.
struct TypeAlias {
  std::string source;
  std::string target;

  bool operator==(const TypeAlias&) const = default;
};
Table type_alias_table(const TypeAlias& alias);  // {"field": "type", "source", "target"}

// What a prompt returns instead of an answer: the reviewer left the review,
// or wants the previous document.
enum class ReviewSignal { Exit, Back };

// The dialog's parsed answer.
struct ReviewPromptResult {
  std::vector<std::string> values;  // one per field shown, trimmed, in the order shown
  std::vector<LayoutBox> layout_boxes;
  std::vector<Table> aliases;  // the answer's alias objects, unchecked
  std::string action = "save";
};
// None (skip, closed window, failure), a signal, or an answer.
using ReviewPrompt = std::variant<std::monostate, ReviewSignal, ReviewPromptResult>;

// A correction made from an answer.
struct ReviewCorrectionResult {
  DocumentDetails corrected;
  std::vector<LayoutBox> layout_boxes;
  std::vector<TypeAlias> aliases;
  bool go_back = false;
};
using ReviewCorrection = std::variant<std::monostate, ReviewSignal, ReviewCorrectionResult>;

// One field shown: its label and display value.
struct ReviewField {
  std::string label;
  std::string value;

  bool operator==(const ReviewField&) const = default;
};

// --- Fields and values ---------------------------------------------------------------------------
// The enabled fields in catalogue order, with "Subject" and "Document type" as labels.
std::vector<FieldSpec> enabled_review_field_specs(const FieldFlags& flags);
std::vector<ReviewField> review_field_pairs(const DocumentDetails& details, const FieldFlags& flags);
std::vector<std::string> review_field_keys(const DocumentDetails& details, const FieldFlags& flags);
// The trimmed value; "unknown" in any case shows as empty text.
std::string review_display_value(std::string_view value);
std::vector<std::string> missing_field_labels(const std::vector<ReviewField>& fields);
// "{label}: {reason}" for every shown field with a non-empty reason.
std::vector<std::string> review_reason_labels(const std::vector<ReviewField>& fields,
                                              const std::vector<std::string>& field_keys, const Table& reasons);
// A labelled name found in the typed subject, else the text unchanged.
std::string clean_review_subject_value(std::string_view value, std::string_view name_order);
// The detected details with the answered values of the enabled fields.
DocumentDetails correction_from_values(const DocumentDetails& original, const std::vector<std::string>& values,
                                       const FieldFlags& flags, std::string_view name_order);
bool values_changed(const std::vector<ReviewField>& fields, const std::vector<std::string>& values);
bool review_has_changes(const std::vector<ReviewField>& fields, const std::vector<std::string>& values,
                        const std::vector<LayoutBox>& layout_boxes, const std::vector<TypeAlias>& aliases = {});

// --- Boxes and aliases ---------------------------------------------------------------------------
// The dialog's box objects that describe a box on a page; the rest skipped.
std::vector<LayoutBox> normalized_review_layout_boxes(const List& layout_boxes);
// The single learned box of each field whose learned value the details still
// hold; a field whose events disagree on the geometry shows none.
std::vector<LayoutBox> review_source_boxes(const DocumentDetails& details,
                                           const std::vector<std::string>& field_keys = {});
// Lower-cased letters and digits, every other run one blank, trimmed.
std::string normalized_review_type(std::string_view value);
// The answer's type aliases worth keeping for the saved type.
std::vector<TypeAlias> review_aliases_for_save(const std::vector<TypeAlias>& aliases, const DocumentDetails& detected,
                                               const DocumentDetails& corrected);
std::vector<TypeAlias> review_aliases_for_save(const std::vector<Table>& aliases, const DocumentDetails& detected,
                                               const DocumentDetails& corrected);
// As review_aliases_for_save, after pointing every alias that names the saved
// type at its cleaned form.
std::vector<TypeAlias> canonical_review_aliases(std::vector<TypeAlias> aliases, const DocumentDetails& detected,
                                                const DocumentDetails& corrected);

// --- Names and paths -----------------------------------------------------------------------------
std::string corrected_filename_base(const DocumentDetails& corrected, const RenameOptions& options);
// Renames the item's file to the corrected name, never replacing a file;
// none when the item has no final path.
std::optional<stdfs::path> apply_corrected_details(const RenameResult& item, const DocumentDetails& corrected,
                                                   const RenameOptions& options);
// The item's final path, else its original one, whichever names a file first.
std::optional<stdfs::path> existing_review_path(const RenameResult& item);
inline std::optional<stdfs::path> review_preview_path(const RenameResult& item) { return existing_review_path(item); }

// --- The dialog ----------------------------------------------------------------------------------
// The dialog program, or none.
std::optional<stdfs::path> resolved_lindqua_executable(const WorkerSettings& worker_settings = settings());

// A PDF to preview the document with while it lives: a PDF is its own
// preview; an image gets a PDF in a private temporary folder, removed with
// this object. None when there is no document or the preview cannot be made.
class ReviewPreview {
 public:
  explicit ReviewPreview(const std::optional<stdfs::path>& document_path);
  ~ReviewPreview();
  ReviewPreview(const ReviewPreview&) = delete;
  ReviewPreview& operator=(const ReviewPreview&) = delete;
  const std::optional<stdfs::path>& path() const { return path_; }

 private:
  std::optional<stdfs::path> path_;
  std::optional<stdfs::path> folder_;
};

struct ReviewRequest {
  std::string title;
  std::string message;
  std::vector<ReviewField> fields;
  std::vector<std::string> field_keys;  // empty: no keys sent
  Table field_reasons;
  std::optional<stdfs::path> document_path;
  std::optional<stdfs::path> pdf_path;
  std::vector<LayoutBox> source_boxes;
  bool can_go_back = false;
};
Value lindqua_payload(const ReviewRequest& request);
// Runs the dialog on the request (`pdf_path` names the document itself; the
// preview is made here) and reads its answer. Waits for the reviewer.
ReviewPrompt prompt_review_values(ReviewRequest request, const WorkerSettings& worker_settings = settings());

struct ReviewPosition {
  int position = 1;
  int total = 1;
  bool manual_review = false;
};
// The dialog message for one document.
std::string review_prompt_message(const RenameResult& item, const std::vector<ReviewField>& fields,
                                  const std::vector<std::string>& field_keys, const ReviewPosition& position);
ReviewCorrection prompt_for_correction(const RenameResult& item, const ReviewPosition& position,
                                       const RenameOptions& options, const WorkerSettings& worker_settings = settings());

// --- Learning from a review ----------------------------------------------------------------------
// What one saved review teaches: the detected and saved details of the
// document and where its file was before and after.
struct ReviewLearning {
  stdfs::path original_path;
  stdfs::path reviewed_path;
  stdfs::path corrected_path;
  stdfs::path profile_path;  // the file its page profile is read from
  std::string ocr_text;
  DocumentDetails detected;
  DocumentDetails corrected;
  std::vector<LayoutBox> layout_boxes;
  std::vector<TypeAlias> aliases;
  std::vector<std::string> visual_cells;
};
// Stores one learning record; throws when it cannot be stored.
void save_review_learning(const ReviewLearning& learning, const std::optional<stdfs::path>& corrections_path);

// --- One streamed document -----------------------------------------------------------------------
// Reviews the one item of `summary`; renames and learns what was saved.
// Returns the number of documents corrected (0 or 1). A learning record that
// cannot be stored moves the file back and the failure propagates.
int review_unknowns(BatchSummary& summary, bool dry_run, const RenameOptions& options, bool manual_review = false,
                    const std::optional<stdfs::path>& corrections_path = std::nullopt,
                    const WorkerSettings& worker_settings = settings());

// --- The manual review batch ----------------------------------------------------------------------
// One saved answer, not yet applied.
struct StagedReviewChange {
  std::shared_ptr<RenameResult> item;  // its details stay the detected ones
  DocumentDetails corrected;
  std::vector<LayoutBox> layout_boxes;
  std::vector<TypeAlias> aliases;
  stdfs::path source_path;
  std::optional<stdfs::path> target_path;
};

struct ManualReviewOutcome {
  int reviewed = 0;
  int renamed = 0;
  bool approved = false;
};

// Reviews every item, then renames the approved batch together or nothing.
ManualReviewOutcome review_before_renaming(BatchSummary& summary, const RenameOptions& options,
                                           const std::optional<stdfs::path>& corrections_path = std::nullopt,
                                           const WorkerSettings& worker_settings = settings());
// None when the reviewer left the review.
std::optional<std::vector<StagedReviewChange>> stage_manual_review_changes(
    BatchSummary& summary, const RenameOptions& options, const std::optional<stdfs::path>& corrections_path,
    const WorkerSettings& worker_settings = settings());
// Fills every target path: no two documents planned onto one name, none onto
// another document's present name.
void plan_staged_review_paths(std::vector<StagedReviewChange>& changes, const RenameOptions& options);
bool confirm_staged_review_changes(const std::vector<StagedReviewChange>& changes);
// Each saved type in its learned form; within one batch the first spelling
// of a type serves every later document of that type.
std::vector<StagedReviewChange> canonicalize_staged_review_types(std::vector<StagedReviewChange> changes,
                                                                 const std::optional<stdfs::path>& corrections_path);

// "--review": prepares every document quickly, reviews them all, and renames
// the batch after one approval. Runs inside the batch lock.
BatchSummary review_main(const std::vector<std::string>& args, const BatchOptions& options);

}  // namespace velmar
