// The plain records that carry one document's findings between the stages.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmar/support/value.h"

namespace velmar {

// A value that was not found, and one marked as not needed for a document.
inline const std::string UNKNOWN = "unknown";
inline const std::string NOT_APPLICABLE = "n/a";

// One document's extraction result. Copies own their collections.
struct DocumentDetails {
  std::string subject = UNKNOWN;  // field key "name"
  std::string sender = UNKNOWN;
  std::string recipient = UNKNOWN;
  std::string document_type = UNKNOWN;           // the type used in the filename
  std::string visible_document_type = UNKNOWN;   // the type as printed on the document
  std::string workflow_document_type = UNKNOWN;  // the type learning and review decisions use
  std::string document_date = UNKNOWN;           // field key "date"
  std::string reference = UNKNOWN;
  std::string amount = UNKNOWN;
  std::string location = UNKNOWN;
  std::string status = UNKNOWN;
  std::string raw_model_response;
  std::string name_evidence;
  std::string sender_evidence;
  std::string recipient_evidence;
  std::string type_evidence;
  std::string date_evidence;
  std::string reference_evidence;
  std::string amount_evidence;
  std::string location_evidence;
  std::string status_evidence;
  double confidence = 0.0;
  std::vector<Table> learning_diagnostics;  // learning events
  std::set<std::string> authoritative_fields;
  std::vector<Table> type_candidates;  // type-candidate ledger entries
  bool type_conflict = false;
  std::string type_resolution;

  // The older name of the subject.
  const std::string& patient_name() const { return subject; }
  void set_patient_name(std::string value) { subject = std::move(value); }
};

// Builds details the way older callers did: `patient_name` is used only when
// the subject is left unknown.
DocumentDetails details_with_patient_name(DocumentDetails details, const std::string& patient_name);

// One line recognised on a page; the box is in fractions of the page with the
// origin at the bottom left ((x, y) is the lower-left corner).
struct OCRLine {
  std::string text;
  std::optional<double> confidence;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  bool operator==(const OCRLine&) const = default;
};

// The OCR of one page or crop; the empty value is every OCR failure's result.
struct StructuredOCR {
  std::string text;  // line texts joined by line feeds
  std::vector<OCRLine> lines;

  bool operator==(const StructuredOCR&) const = default;
};

// A prepared rename, built once and then only read.
struct RenamePlan {
  std::filesystem::path pdf_path;  // any supported kind, not only PDF
  std::string base_name;
  DocumentDetails details;
  std::string ocr_text;  // the document text after the last recovery step
  std::set<std::string> required_fields;
  Table review_reasons;  // field key -> reason, in sorted key order
  std::optional<DocumentDetails> baseline_details;  // the rule-only result
  std::vector<std::string> visual_profile_cells;

  bool needs_review() const { return !review_reasons.empty(); }
};

struct RenameResult {
  bool renamed = false;
  bool needs_review = false;
  std::optional<std::filesystem::path> original_path;
  std::optional<std::filesystem::path> final_path;
  DocumentDetails details;
  std::string ocr_text;                              // the assembled document text
  Table review_reasons;                               // field key -> reason text, in the order found
  std::optional<DocumentDetails> baseline_details;    // rule-based details before learning
  std::vector<std::string> visual_profile_cells;      // page 1's visual-profile cells
};

struct BatchSummary {
  int processed = 0;
  int renamed = 0;
  int unchanged = 0;
  int needs_review = 0;
  int errors = 0;
  double elapsed_seconds = 0.0;
  std::vector<std::shared_ptr<RenameResult>> review_items;
  std::vector<std::shared_ptr<RenameResult>> rename_results;
  bool busy = false;       // another run held the batch lock
  bool cancelled = false;  // a manual review was cancelled
  bool stopped = false;    // asked to stop (SIGTERM, SIGINT) before every document was handled
};

}  // namespace velmar
