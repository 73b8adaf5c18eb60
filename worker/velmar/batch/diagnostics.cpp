/*
 * Prepares one document without renaming it and describes the plan as a table, or turns an already
 * prepared plan into a readable text report beside the renamed file. Both walk FIELD_SPECS for
 * values and evidence, so the catalogue decides which fields appear and in what order. The PDF
 * variant adds a stricter input check and then takes the general route.
 */
#include "velmar/batch/diagnostics.h"

#include <vector>

#include "velmar/batch/workflow.h"
#include "velmar/document/document_sources.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/numbers.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// Gives "===== SENDER =====", a blank line and then the body. No newline is added at the end;
// debug_report_text puts the blank line between sections when it joins them.
std::string section(std::string_view header, std::string_view body) {
  return "===== " + std::string(header) + " =====\n\n" + std::string(body);
}

// The order of the keys here is the order in the report, because the report writes its JSON with
// key sorting off.
Table type_resolution_summary(const DocumentDetails& details) {
  List candidates(details.type_candidates.begin(), details.type_candidates.end());
  return Table{
      {"visible_document_type", details.visible_document_type},
      {"workflow_document_type", details.workflow_document_type},
      {"final_document_type", details.document_type},
      {"type_conflict", details.type_conflict},
      {"type_resolution", details.type_resolution},
      {"candidates", std::move(candidates)},
  };
}

}  // namespace

Table diagnose_document(const stdfs::path& document_path) {
  // Refused input throws before any preparation starts.
  if (!is_supported_document(document_path, /*require_file=*/true)) {
    throw std::invalid_argument(std::string(NOT_A_SUPPORTED_DOCUMENT));
  }
  // The diagnosis's own defaults, not the active format's fields.
  const RenamePlan plan = prepare_rename_document(document_path, RenameOptions{}, /*thorough=*/true);
  Table details;
  Table evidence;
  // Values and evidence share the same keys, so a reader can match them field by field.
  for (const FieldSpec& spec : FIELD_SPECS) {
    details.set(spec.key, field_value(plan.details, spec.key));
    evidence.set(spec.key, field_evidence(plan.details, spec.key));
  }
  return Table{
      {"path", document_path.string()},
      {"proposed_base_name", plan.base_name},
      {"needs_review", plan.needs_review()},
      {"review_reasons", plan.review_reasons},
      {"details", std::move(details)},
      {"evidence", std::move(evidence)},
      {"type_resolution", plan.details.type_resolution},
  };
}

Table diagnose_pdf(const stdfs::path& pdf_path) {
  // Lower-casing lets "SCAN.PDF" pass. The name decides here, not the content, and a folder called
  // "folder.pdf" fails the file check.
  if (!fs::is_regular_file(pdf_path) || text::lower(pdf_path.extension().string()) != ".pdf") {
    throw std::invalid_argument(std::string(NOT_A_PDF));
  }
  return diagnose_document(pdf_path);
}

stdfs::path debug_report_path(const stdfs::path& final_path) {
  // The suffix follows the whole file name, extension included, so "Invoice.pdf" and "Invoice.jpg"
  // in one folder get separate reports.
  return final_path.parent_path() / (final_path.filename().string() + std::string(DEBUG_REPORT_SUFFIX));
}

std::string debug_report_text(const RenamePlan& plan, const stdfs::path& original_path,
                              const stdfs::path& final_path) {
  const DocumentDetails& details = plan.details;
  std::vector<std::string> sections = {
      section("ORIGINAL FILE", text::repair_utf8(original_path.filename().string())),
      section("FINAL FILE", text::repair_utf8(final_path.filename().string())),
      section("LABELLED OCR TEXT", plan.ocr_text),
      section("RAW MODEL RESPONSE", details.raw_model_response),
  };
  // Two passes over the catalogue put all the values first and all the evidence after them.
  for (const FieldSpec& spec : FIELD_SPECS) {
    sections.push_back(section(spec.debug_label, field_value(details, spec.key)));
  }
  for (const FieldSpec& spec : FIELD_SPECS) {
    sections.push_back(section(text::upper(spec.key) + " EVIDENCE", field_evidence(details, spec.key)));
  }
  // Three decimals: 0.8125 prints as 0.812. The newline added here comes on top of the separator,
  // so this section is followed by one more blank line than the others.
  sections.push_back(section("MODEL CONFIDENCE", numbers::format_fixed(details.confidence, 3) + "\n"));
  const json::WriteOptions indented{.sort_keys = false, .ensure_ascii = false, .compact = false, .indent = 2};
  sections.push_back(section("DOCUMENT TYPE RESOLUTION", json::dump(type_resolution_summary(details), indented)));
  // Covers the sections not repaired one by one above, such as the document text and the model's
  // reply, so the report as a whole is valid UTF-8.
  return text::repair_utf8(text::join(sections, "\n\n"));
}

void write_debug_report(const RenamePlan& plan, const stdfs::path& original_path, const stdfs::path& final_path) {
  // A second run over the same document replaces its report. The folder is
  // not synced: a report lost to a power cut is written again next run.
  atomic_write_file(debug_report_path(final_path), debug_report_text(plan, original_path, final_path),
                    /*sync_folder=*/false);
}

}  // namespace velmar
