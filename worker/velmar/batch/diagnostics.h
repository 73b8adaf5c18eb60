// Two ways of looking inside the document pipeline: the diagnosis, which
// prepares one document as a batch would and describes the result without
// renaming anything, and the per-document debug report written beside a
// renamed document when the debug mode asks for one.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmar/support/value.h"
#include "velmar/foundation/models.h"

namespace velmar {

namespace stdfs = std::filesystem;

inline constexpr std::string_view NOT_A_SUPPORTED_DOCUMENT = "Diagnostic input must be an existing supported document";
inline constexpr std::string_view NOT_A_PDF = "Diagnostic input must be an existing PDF";
inline constexpr std::string_view DEBUG_REPORT_SUFFIX = ".debug.txt";

// {path, proposed_base_name, needs_review, review_reasons, details, evidence,
// type_resolution} for one document, prepared thoroughly with date, name and
// type required and the default field order, whatever the active format says.
// Throws std::invalid_argument(NOT_A_SUPPORTED_DOCUMENT) for anything but an
// existing supported document; failures of the preparation pass through.
Table diagnose_document(const stdfs::path& document_path);
// The same for a PDF; std::invalid_argument(NOT_A_PDF) for any other file.
Table diagnose_pdf(const stdfs::path& pdf_path);

// "{final file name}.debug.txt" beside the final path.
stdfs::path debug_report_path(const stdfs::path& final_path);
// The report's text: the file names, the labelled document text, the model's
// raw reply, every field's value and evidence, the confidence and the type
// resolution.
std::string debug_report_text(const RenamePlan& plan, const stdfs::path& original_path,
                              const stdfs::path& final_path);
// Writes the report through a temporary file in the same folder renamed over
// any earlier report; a link at the report's name is replaced, never
// followed. Failures are std::filesystem::filesystem_error.
void write_debug_report(const RenamePlan& plan, const stdfs::path& original_path, const stdfs::path& final_path);

}  // namespace velmar
