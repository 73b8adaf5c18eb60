// The document text every later stage reads: page 1's text layer and page
// 1's OCR, each under a marker line, with the structured OCR lines as compact
// JSON at the end. Learning hashes parts of it, so its bytes are fixed. Also
// the per-document cache that lets the stages share page counts, text
// layers, page images and OCR without doing any of them twice.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velmar/document/document_sources.h"
#include "velmar/foundation/models.h"
#include "velmar/foundation/platform_io.h"

namespace velmar {

inline constexpr std::string_view EMBEDDED_TEXT_MARKER = "===== EMBEDDED PDF TEXT =====";
inline constexpr std::string_view PRIMARY_OCR_LABEL = "PRIMARY";

// Cuts, in characters.
inline constexpr size_t USEFUL_TEXT_LAYER_LIMIT = 12'000;
inline constexpr size_t TEXT_LAYER_LIMIT = 7'000;
inline constexpr size_t OCR_TEXT_LIMIT = 5'000;
// A text layer worth reading on its own: this many characters and words.
inline constexpr size_t USEFUL_TEXT_MIN_CHARACTERS = 200;
inline constexpr size_t USEFUL_TEXT_MIN_WORDS = 25;

// A learned crop box that produced new text for this document.
struct LearnedLayoutHit {
  std::string field;
  std::string label;
  std::string document_type;
  int page = 1;
  double x = 0.0;  // top-left fractions of the page
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double support_score = 0.0;
  std::string crop_text;
};

using PageImagePtr = std::shared_ptr<const RGBImage>;  // null: the page gave no image
using PageKey = std::pair<int, int>;                   // (page, dpi)
// (page, crop label, box with its four values rounded to four decimals)
using CropKey = std::tuple<int, std::string, std::array<double, 4>>;
CropKey crop_key(int page, std::string label, const std::array<double, 4>& box);

// Short-lived OCR artefacts of one document. One per document and thread,
// dropped when the document is done; never shared.
struct DocumentOCRCache {
  std::optional<int> page_count;
  std::map<int, std::string> embedded_text;
  std::map<PageKey, PageImagePtr> rendered_pages;
  std::map<PageKey, StructuredOCR> page_vision;
  std::map<CropKey, std::string> crop_text;
  std::vector<LearnedLayoutHit> learned_layout_hits;
};

// The document text of a document; never throws. Missing programs,
// unreadable pages and OCR failures give shorter text (down to "") and one
// message line each.
std::string extract_document_text(const std::filesystem::path& document_path, DocumentOCRCache* cache = nullptr);

// The document text from page 1's text layer and OCR; `ocr` none when page 1
// gave no image. The markers are those of `platform_name`.
std::string assemble_document_text(std::string_view text_layer, const std::optional<StructuredOCR>& ocr,
                                   std::string_view platform_name = current_platform_name());

// At least 200 characters and 25 words of two or more ASCII letters.
bool has_useful_pdf_text(std::string_view text);

// "===== EMBEDDED PDF TEXT =====", or with " (label)" for other pages.
std::string embedded_text_section_marker(const std::optional<std::string>& label = std::nullopt);
std::string local_ocr_section_marker(std::string_view label,
                                     std::string_view platform_name = current_platform_name());
std::string structured_ocr_section_marker(const std::optional<std::string>& label = std::nullopt,
                                          std::string_view platform_name = current_platform_name());

// Cached steps: computed on the first request for a key, then taken from the
// cache (none: nothing is cached). A step that throws stores nothing, so a
// later request tries again.
int cached_page_count(const std::filesystem::path& path, DocumentOCRCache* cache);
std::string cached_embedded_text(const std::filesystem::path& path, int page, DocumentOCRCache* cache);
PageImagePtr cached_render_page(const std::filesystem::path& path, int page, int dpi, DocumentOCRCache* cache);
// OCR of the given image, stored under (page, dpi).
StructuredOCR cached_page_vision(const std::filesystem::path& path, const RGBImage& image, int page, int dpi,
                                 DocumentOCRCache* cache);

// A page image, as the document sources render it.
std::optional<RGBImage> render_page(const std::filesystem::path& path, int page_number = 1, int dpi = 225);

}  // namespace velmar
