// More text for a document when page 1 left fields missing: the last page
// and page 2 (the recovery pages), and small crops of a page image read
// enlarged, either where the user once drew a field in review (learned
// boxes) or right of and below a printed field label. A fixed budget of crop
// OCR runs keeps the cost bounded; every page image, page OCR and crop text
// goes through the document's OCR cache.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar/document/document_text.h"
#include "velmar/document/ocr.h"
#include "velmar/foundation/models.h"

namespace velmar {

// The order in which fields compete for crops.
inline const std::vector<std::string> TARGETED_FIELD_PRIORITY = {
    "name", "date", "type", "sender", "recipient", "reference", "amount", "location", "status"};
inline constexpr int TARGETED_OCR_MAX_PAGES = 2;
inline constexpr int TARGETED_OCR_MAX_CROPS = 6;
inline constexpr int TARGETED_OCR_CANDIDATES_PER_PAGE = 6;

inline constexpr std::string_view RECOVERY_PAGE_OCR_MARKER = "===== RECOVERY PAGE OCR =====";
inline constexpr std::string_view TARGETED_FIELD_OCR_MARKER = "===== TARGETED FIELD OCR =====";
// Cuts, in characters.
inline constexpr size_t RECOVERY_TEXT_LIMIT = 8'000;
inline constexpr size_t TARGETED_TEXT_LIMIT = 3'000;
inline constexpr size_t PAGE_TEXT_LAYER_LIMIT = 5'000;
inline constexpr size_t PAGE_OCR_TEXT_LIMIT = 4'000;

// Crops are enlarged this many times in each direction before OCR, and read
// as one block of text: a crop holds a value of one or a few lines.
inline constexpr int CROP_ENLARGEMENT = 4;
inline constexpr PageSegmentation CROP_PAGE_SEGMENTATION = PageSegmentation::single_block;

// Fractions of the page image, origin at the top-left corner (unlike
// OCRLine, whose origin is the bottom left).
struct CropBox {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  bool operator==(const CropBox&) const = default;
};

// What the crop OCR needs of a box the user drew for a field in an earlier
// review (learning's own record holds its counts and signature as well).
struct LearnedCropBox {
  std::string field;
  std::string label;  // the drawn box's label; the field key when empty
  int page = 1;       // 1-based
  double x = 0.0;     // top-left fractions of the page's crop box
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::optional<double> support_score;
};

// What learning knows for the fields in hand, looked up for the document's
// type and text: the learned boxes, best supported first (at most 12), and
// per field the normalised label texts that reviews confirmed.
struct LearnedCropKnowledge {
  std::vector<LearnedCropBox> layout_boxes;
  std::map<std::string, std::set<std::string>> label_keys;
};

struct TargetedOCROptions {
  std::string document_type;  // recorded in the learned-layout hits
  std::optional<std::vector<int>> page_numbers;  // pages searched for labels; none: page 1
  int max_pages = TARGETED_OCR_MAX_PAGES;
  int max_crops = TARGETED_OCR_MAX_CROPS;
  bool learned_layouts_only = false;
  bool include_learned_layouts = true;
  LearnedCropKnowledge learned;
};

// 1, then the last page when there are at least 2, then page 2 when there
// are at least 3.
std::vector<int> recovery_page_numbers(const std::filesystem::path& document_path, DocumentOCRCache* cache);

// One page's labelled sections: its text layer, OCR text and structured
// lines. Never throws; a rendering failure is one message line.
std::string extract_single_page_document_text(const std::filesystem::path& document_path, int page_number,
                                              const std::string& label, DocumentOCRCache* cache);

// The text with the recovery pages that add something appended under
// RECOVERY_PAGE_OCR_MARKER; unchanged without target fields or when nothing
// is new. A page adds nothing when each of its sections, without its marker
// line, already occurs in the text (a repeated cover page).
std::string enhance_text_with_recovery_pages(const std::filesystem::path& document_path, const std::string& text,
                                             const std::set<std::string>& target_fields,
                                             DocumentOCRCache* cache);

// The text with the targeted crop texts appended under
// TARGETED_FIELD_OCR_MARKER; unchanged when no crop read anything new. The
// recovery pages are searched for labels unless only learned boxes are asked
// for; `options.page_numbers` is ignored.
std::string enhance_text_with_targeted_field_ocr(const std::filesystem::path& document_path, const std::string& text,
                                                 const std::set<std::string>& target_fields,
                                                 const TargetedOCROptions& options, DocumentOCRCache* cache);

// The crop texts, one a line: learned boxes first, then crops next to
// printed labels, under one budget of crop attempts.
std::string extract_targeted_field_text(const std::filesystem::path& document_path,
                                        const std::set<std::string>& target_fields,
                                        const TargetedOCROptions& options, DocumentOCRCache* cache);

// Up to `max_candidates` (field + " near " + label, box) pairs: a box right
// of and one below every line that labels a target field.
std::vector<std::pair<std::string, CropBox>> field_crop_candidates(
    const std::vector<OCRLine>& lines, const std::set<std::string>& target_fields,
    int max_candidates = TARGETED_OCR_CANDIDATES_PER_PAGE,
    const std::map<std::string, std::set<std::string>>& learned_label_keys = {});

// The line's text is a label of the field: a confirmed label text of it, or
// one of the catalogue's label patterns.
bool line_matches_field_label(std::string_view line_text, std::string_view field,
                              const std::map<std::string, std::set<std::string>>& learned_label_keys = {});

// label + ": " + the crop's line texts joined by blanks; "" when the crop is
// empty or reads nothing. Never throws.
std::string ocr_crop_text(const std::filesystem::path& document_path, const RGBImage& page_image,
                          const std::string& label, const CropBox& box);
// The same, once per (page, label, box) for the document.
std::string cached_ocr_crop_text(const std::filesystem::path& document_path, const RGBImage& page_image,
                                 int page_number, const std::string& label, const CropBox& box,
                                 DocumentOCRCache* cache);

}  // namespace velmar
