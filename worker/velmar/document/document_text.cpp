/*
 * Builds the text of a document from page 1: the embedded text layer alone when it is rich enough,
 * otherwise whatever the layer holds followed by OCR. Control runs from the cheap step to the
 * costly ones, so rendering and OCR start only once the layer has proved too thin. The steps share
 * an optional cache whose keys hold page and resolution but not the path, so one cache must serve
 * one document.
 */
#include "velmar/document/document_text.h"

#include "velmar/foundation/config.h"
#include "velmar/document/ocr.h"
#include "velmar/foundation/performance.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

std::string section(std::string_view marker, std::string_view body) {
  std::string out(marker);
  out += "\n\n";
  out += body;
  return out;
}

bool is_darwin(std::string_view platform_name) { return platform_name == "darwin"; }

}  // namespace

CropKey crop_key(int page, std::string label, const std::array<double, 4>& box) {
  std::array<double, 4> rounded{};
  // Rounding lets boxes that differ only by tiny amounts share a key: 0.99996 becomes 1.0 and
  // 0.123449 becomes 0.1234.
  for (size_t i = 0; i < box.size(); ++i) rounded[i] = numbers::round_half_even(box[i], 4);
  return {page, std::move(label), rounded};
}

// --- Markers ---------------------------------------------------------------------

std::string embedded_text_section_marker(const std::optional<std::string>& label) {
  if (!label) return std::string(EMBEDDED_TEXT_MARKER);
  return "===== EMBEDDED PDF TEXT (" + *label + ") =====";
}

std::string local_ocr_section_marker(std::string_view label, std::string_view platform_name) {
  const std::string_view name = is_darwin(platform_name) ? "MACOS VISION OCR" : "LOCAL OCR";
  return "===== " + std::string(name) + " (" + std::string(label) + ") =====";
}

std::string structured_ocr_section_marker(const std::optional<std::string>& label, std::string_view platform_name) {
  const std::string_view marker = is_darwin(platform_name) ? LEGACY_STRUCTURED_OCR_MARKER : STRUCTURED_OCR_MARKER;
  if (!label) return std::string(marker);
  // The label belongs inside the closing bar, so the last six characters are cut off and put back
  // after it: "===== STRUCTURED OCR LINES =====" with "PAGE 2" gives "===== STRUCTURED OCR LINES
  // (PAGE 2) =====". Both markers must therefore end in exactly CLOSING.
  constexpr std::string_view CLOSING = " =====";
  std::string labelled(marker.substr(0, marker.size() - CLOSING.size()));
  return labelled + " (" + *label + ")" + std::string(CLOSING);
}

// --- The document text -------------------------------------------------------------

bool has_useful_pdf_text(std::string_view text) {
  static const re::Regex word("[A-Za-z]{2,}");
  // The length is tested first, so a short text skips the word search. Both limits must be met:
  // 300 digits are long enough but hold no word.
  return text::length(text) >= USEFUL_TEXT_MIN_CHARACTERS && word.find_all(text).size() >= USEFUL_TEXT_MIN_WORDS;
}

std::string assemble_document_text(std::string_view text_layer, const std::optional<StructuredOCR>& ocr,
                                   std::string_view platform_name) {
  // A useful layer wins outright, and any OCR passed in is ignored.
  if (has_useful_pdf_text(text_layer)) return section(EMBEDDED_TEXT_MARKER, text::prefix(text_layer, USEFUL_TEXT_LAYER_LIMIT));
  std::vector<std::string> sections;
  // Empty parts are left out together with their marker, so with nothing to show the result is ""
  // and not a bare heading.
  if (!text_layer.empty()) sections.push_back(section(EMBEDDED_TEXT_MARKER, text::prefix(text_layer, TEXT_LAYER_LIMIT)));
  if (ocr) {
    if (!ocr->text.empty())
      sections.push_back(section(local_ocr_section_marker(PRIMARY_OCR_LABEL, platform_name),
                                 text::prefix(ocr->text, OCR_TEXT_LIMIT)));
    // Unlike the text above, the summary goes in whole, as a cut could leave broken JSON.
    const std::string summary = structured_vision_summary(ocr->lines);
    if (!summary.empty()) sections.push_back(section(structured_ocr_section_marker(std::nullopt, platform_name), summary));
  }
  return text::join(sections, "\n\n");
}

std::string extract_document_text(const std::filesystem::path& document_path, DocumentOCRCache* cache) {
  const std::string name = document_path.filename().string();
  auto timer = timed("extract_document_text", name);
  std::string layer;
  try {
    layer = cached_embedded_text(document_path, 1, cache);
  } catch (const std::exception& e) {
    // Only a path of an unsupported kind gets here; the batch never passes one.
    report::line("Document text could not be read for " + name + ": " + e.what());
    return "";
  }
  if (has_useful_pdf_text(layer)) return assemble_document_text(layer, std::nullopt);

  // Read once, so that the image and its OCR are stored under the same resolution.
  const int dpi = settings().VISION_DPI;
  PageImagePtr page;
  try {
    page = cached_render_page(document_path, 1, dpi, cache);
  } catch (const std::exception& e) {
    report::line("Document rendering failed for " + name + ": " + text::one_line(e.what()));
  }
  // The page is null after a caught failure and also when the renderer returned no image; either
  // way a thin layer is still returned.
  if (!page) return assemble_document_text(layer, std::nullopt);
  return assemble_document_text(layer, cached_page_vision(document_path, *page, 1, dpi, cache));
}

// --- Cached steps --------------------------------------------------------------------

int cached_page_count(const std::filesystem::path& path, DocumentOCRCache* cache) {
  // This asks whether a count is stored, not what it is, so a stored 0 is a hit too.
  if (cache && cache->page_count) return *cache->page_count;
  const int count = document_page_count(path);
  if (cache) cache->page_count = count;
  return count;
}

std::string cached_embedded_text(const std::filesystem::path& path, int page, DocumentOCRCache* cache) {
  if (cache) {
    if (auto found = cache->embedded_text.find(page); found != cache->embedded_text.end()) return found->second;
  }
  std::string text = extract_embedded_document_text(path, page);
  if (cache) cache->embedded_text.emplace(page, text);
  return text;
}

PageImagePtr cached_render_page(const std::filesystem::path& path, int page, int dpi, DocumentOCRCache* cache) {
  const PageKey key{page, dpi};
  if (cache) {
    if (auto found = cache->rendered_pages.find(key); found != cache->rendered_pages.end()) return found->second;
  }
  std::optional<RGBImage> image = render_document_page(path, page, dpi);
  // A page without an image is stored as null, and the lookup above goes by key alone, so it is
  // not rendered a second time.
  PageImagePtr stored = image ? std::make_shared<const RGBImage>(std::move(*image)) : nullptr;
  if (cache) cache->rendered_pages.emplace(key, stored);
  return stored;
}

StructuredOCR cached_page_vision(const std::filesystem::path& path, const RGBImage& image, int page, int dpi,
                                 DocumentOCRCache* cache) {
  const PageKey key{page, dpi};
  if (cache) {
    // The image is not part of the key: a second call with another image for the same page and
    // resolution gets the first result.
    if (auto found = cache->page_vision.find(key); found != cache->page_vision.end()) return found->second;
  }
  StructuredOCR ocr = extract_structured_ocr(path, image);
  if (cache) cache->page_vision.emplace(key, ocr);
  return ocr;
}

std::optional<RGBImage> render_page(const std::filesystem::path& path, int page_number, int dpi) {
  return render_document_page(path, page_number, dpi);
}

}  // namespace velmar
