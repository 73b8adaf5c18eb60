// The OCR helper from the worker's side: running it on a page image, turning
// its answer into StructuredOCR, the compact structured-lines summary kept in
// the document text, and the readers that take that text apart again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/document/document_sources.h"
#include "velmar/foundation/models.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/value.h"

namespace velmar {

inline constexpr std::string_view PRIMARY_OCR_MARKER = "===== LOCAL OCR (PRIMARY) =====";
inline constexpr std::string_view LEGACY_PRIMARY_OCR_MARKER = "===== MACOS VISION OCR (PRIMARY) =====";
inline constexpr std::string_view STRUCTURED_OCR_MARKER = "===== STRUCTURED OCR LINES =====";
inline constexpr std::string_view LEGACY_STRUCTURED_OCR_MARKER = "===== STRUCTURED VISION OCR LINES =====";

inline constexpr double OCR_HELPER_TIMEOUT_SECONDS = 60;
// Pages that extract_structured_ocr renders itself.
inline constexpr int OCR_DEFAULT_DPI = 225;

// What the image handed to the helper holds, for the helpers that can be
// told: a whole page, or a crop of one block, one line or scattered text.
enum class PageSegmentation { automatic, single_block, single_line, sparse_text };

// The OCR helper of a platform: "darwin" runs pernel (or its source through
// xcrun), "win32" sarrow, every other platform our own pernel.
struct OCRHelperCommand {
  std::string name;                                 // in messages: "macOS Vision OCR", "Windows OCR", "Local OCR"
  std::optional<std::vector<std::string>> command;  // none: the helper is missing
  bool takes_page_segmentation = false;             // our pernel's --page-segmentation option
};
// The helper's arguments for one image; the segmentation is passed only to
// a helper that takes it, and never for a whole page.
std::vector<std::string> ocr_helper_arguments(const OCRHelperCommand& helper, const std::string& image_path,
                                              PageSegmentation segmentation = PageSegmentation::automatic);
OCRHelperCommand ocr_helper_command(std::string_view platform_name, const WorkerSettings& settings);

// The helper's standard output as StructuredOCR: blank lines dropped, an
// unreadable confidence as none. Throws std::runtime_error saying what is
// wrong when the output is not the helper's JSON object.
StructuredOCR parse_ocr_helper_output(std::string_view output);

// The helper's reading of one page image (page 1 rendered at 225 dpi when no
// image is given). Never throws: a failure is one message line and the empty
// result. The document path is used for rendering and in messages.
StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const OCRHelperCommand& helper);
StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const RGBImage& page,
                                     const OCRHelperCommand& helper);
// The same with the platform's helper as the process's settings find it.
StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path,
                                     std::string_view platform_name = current_platform_name());
StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const RGBImage& page,
                                     std::string_view platform_name = current_platform_name());
// The same for an image that is not a whole page, such as a crop.
StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const RGBImage& image,
                                     PageSegmentation segmentation,
                                     std::string_view platform_name = current_platform_name());

// Compact JSON of a page's lines (at most 40, chosen by score, in page
// order); "" for no lines. Learning hashes text holding it: its bytes are fixed.
std::string structured_vision_summary(const std::vector<OCRLine>& lines);

// The text before the first unlabelled structured marker.
std::string readable_ocr_text(std::string_view text);
// The primary OCR section's text, or the readable text when there is none.
std::string primary_ocr_text(std::string_view text);
// The summary objects of page 1's structured section; empty when there is none.
List structured_ocr_lines(std::string_view text);
// A person-name value read after a label, with OCR digit look-alikes in words fixed.
std::string normalize_labeled_name_value(std::string_view value);

}  // namespace velmar
