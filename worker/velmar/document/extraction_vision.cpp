/*
 * Gathers extra text for a document in two ways: whole recovery pages beyond page 1, and small
 * crops read around single fields. Both enhance functions return the caller's text unchanged when
 * nothing new was found, otherwise the text plus a marker and a cut-off block. The targeted path
 * first reads learned boxes, then OCRs whole pages to find printed labels, turns each label into
 * boxes and reads those, with one attempt counter running through both phases. Page boxes are
 * fractions measured from the top left and become pixels only just before the crop is cut. The
 * DocumentOCRCache is passed down through every step, so pages and crops read by one path can
 * serve the other.
 */
#include "velmar/document/extraction_vision.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/performance.h"
#include "velmar/support/numbers.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// Compared with the size of the normalised line. A longer line is taken for running text, even if
// its wording was confirmed as a label in a review.
constexpr size_t MAX_LABEL_CHARACTERS = 45;

// Label geometry: heights clamped to this range, boxes smaller than this dropped.
constexpr double MIN_LABEL_HEIGHT = 0.012;
// Caps how far the crops reach, because both are sized in multiples of the label height. The box
// below spans 3.4 heights, so it covers at most 0.408 of the page.
constexpr double MAX_LABEL_HEIGHT = 0.12;
// Drops the box right of a label that ends near the right edge. A label ending at 0.93 leaves
// 0.936 to 0.98, which is 0.044 and too narrow.
constexpr double MIN_CROP_WIDTH = 0.05;
// Matters for the box below a label at the foot of the page. With the label's bottom edge at 0 and
// a height of 0.012, the box is clipped to 0.9976 to 1.0, which is 0.0024 and too flat.
constexpr double MIN_CROP_HEIGHT = 0.008;
constexpr double CROP_RIGHT_LIMIT = 0.98;

std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

// White space collapsed, trimmed, lower-cased: how texts are compared for "already read".
std::string comparable(std::string_view text) { return text::lower(text::collapse_whitespace(text)); }

std::string section(std::string_view marker, std::string_view body) {
  std::string out(marker);
  out += "\n\n";
  out += body;
  return out;
}

// The bodies of a page's sections, without their marker lines.
std::vector<std::string> section_bodies(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::vector<std::string> bodies;
  for (const auto& [marker, body] : sections) bodies.push_back(body);
  return bodies;
}

// One page's (marker, body) sections, each only when its body is not empty.
std::vector<std::pair<std::string, std::string>> single_page_sections(const std::filesystem::path& document_path,
                                                                      int page_number, const std::string& label,
                                                                      DocumentOCRCache* cache) {
  std::vector<std::pair<std::string, std::string>> sections;
  // The text layer is fetched before the page is rendered, so a page that cannot be rendered still
  // returns this section.
  const std::string layer = cached_embedded_text(document_path, page_number, cache);
  if (!layer.empty()) sections.emplace_back(embedded_text_section_marker(label), text::prefix(layer, PAGE_TEXT_LAYER_LIMIT));

  const int dpi = settings().VISION_DPI;
  PageImagePtr image;
  try {
    image = cached_render_page(document_path, page_number, dpi, cache);
  } catch (const std::exception& e) {
    report::line("Document rendering failed for " + file_name(document_path) + " page " +
                 std::to_string(page_number) + ": " + e.what());
    return sections;
  }
  if (!image) return sections;
  // One OCR result feeds two sections: its plain text, and a summary built from its lines with
  // their positions.
  const StructuredOCR ocr = cached_page_vision(document_path, *image, page_number, dpi, cache);
  if (!ocr.text.empty()) sections.emplace_back(local_ocr_section_marker(label), text::prefix(ocr.text, PAGE_OCR_TEXT_LIMIT));
  const std::string summary = structured_vision_summary(ocr.lines);
  if (!summary.empty()) sections.emplace_back(structured_ocr_section_marker(label), summary);
  return sections;
}

std::string joined_sections(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::vector<std::string> parts;
  for (const auto& [marker, body] : sections) parts.push_back(section(marker, body));
  return text::join(parts, "\n\n");
}

// Guards the geometry below. A NaN makes every comparison false, so it would pass the minimum size
// checks, and converting it to int is undefined.
bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// The learned box as a crop of its page, or none when its values are not
// finite or nothing of it lies on the page.
std::optional<CropBox> learned_box_crop(const LearnedCropBox& box) {
  if (box.page < 1 || !all_finite({box.x, box.y, box.width, box.height})) return std::nullopt;
  // Clips the box to the page: x = -0.1 with width 0.5 becomes 0.0 to 0.4, keeping only the part
  // that lies on the page.
  const CropBox crop{std::max(0.0, box.x), std::max(0.0, box.y), std::min(1.0, box.x + box.width),
                     std::min(1.0, box.y + box.height)};
  // A box wholly off the page ends up inverted here. With x = 1.2 and width 0.1, left stays 1.2
  // while right is cut to 1.0. Zero and negative sizes are rejected by the same test.
  if (!(crop.right > crop.left && crop.bottom > crop.top)) return std::nullopt;
  return crop;
}

// Builds for example "page 2 learned date near Issued support=0.83". This label becomes the start
// of the crop text and part of its cache key, so changing the format changes both.
std::string learned_crop_label(const LearnedCropBox& box, const std::string& field, const std::string& label) {
  std::string crop_label = "page " + std::to_string(box.page) + " learned " + field + " near " + label;
  if (box.support_score && std::isfinite(*box.support_score))
    crop_label += " support=" + numbers::format_fixed(*box.support_score, 2);
  return crop_label;
}

// "MARLOX_TYPE_BOX: " + the part after the crop label; "" when that is empty.
std::string type_box_text(std::string_view crop_text) {
  const size_t colon = crop_text.find(':');
  const std::string value = text::strip(colon == std::string_view::npos ? crop_text : crop_text.substr(colon + 1));
  return value.empty() ? "" : "MARLOX_TYPE_BOX: " + value;
}

// Listed fields come first in priority order, the others after them in the set's alphabetical
// order: {amount, date, zone} gives date, amount, zone. field_crop_candidates walks lines in its
// outer loop, so this order decides only between fields that match the same line.
std::vector<std::string> fields_in_priority_order(const std::set<std::string>& fields) {
  std::vector<std::string> ordered;
  for (const std::string& field : TARGETED_FIELD_PRIORITY)
    if (fields.count(field)) ordered.push_back(field);
  for (const std::string& field : fields)
    if (std::find(TARGETED_FIELD_PRIORITY.begin(), TARGETED_FIELD_PRIORITY.end(), field) ==
        TARGETED_FIELD_PRIORITY.end())
      ordered.push_back(field);
  return ordered;
}

// Collects crop texts in order, each new normalised text once.
class CropCollector {
 public:
  // True when the crop text is new (and now remembered).
  bool is_new(std::string_view crop_text) {
    // The key covers the label as well as the value. The boxes right of and below one label share
    // that label, so a value read by both is kept once, while the same value beside a different
    // label counts as new.
    const std::string key = comparable(crop_text);
    return !key.empty() && seen_.insert(key).second;
  }
  // Does no check of its own. Callers ask is_new first, with the raw crop text, because the text
  // added for a type box is a rewritten one.
  void add(std::string text) { texts_.push_back(std::move(text)); }
  std::string joined() const { return text::join(texts_, "\n"); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> texts_;
};

// An image that cannot be opened has no page count; its one page then fails
// to render with a message of its own.
int page_count_or_one(const std::filesystem::path& document_path, DocumentOCRCache* cache) {
  try {
    return cached_page_count(document_path, cache);
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace

// --- Recovery pages ------------------------------------------------------------------

std::vector<int> recovery_page_numbers(const std::filesystem::path& document_path, DocumentOCRCache* cache) {
  // The order matters to callers that stop early. One page gives {1}, two give {1, 2}, five give
  // {1, 5, 2}, so a search limited to two pages reads the first and the last.
  const int count = page_count_or_one(document_path, cache);
  std::vector<int> pages{1};
  auto add = [&](int page) {
    if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
  };
  if (count >= 2) add(count);
  if (count >= 3) add(2);
  return pages;
}

std::string extract_single_page_document_text(const std::filesystem::path& document_path, int page_number,
                                              const std::string& label, DocumentOCRCache* cache) {
  return joined_sections(single_page_sections(document_path, page_number, label, cache));
}

std::string enhance_text_with_recovery_pages(const std::filesystem::path& document_path, const std::string& text,
                                             const std::set<std::string>& target_fields,
                                             DocumentOCRCache* cache) {
  auto timer = timed("recovery_ocr", file_name(document_path));
  if (target_fields.empty()) return text;
  // What is already present: the text and the pages kept so far.
  std::string present = comparable(text);
  const std::vector<int> pages = recovery_page_numbers(document_path, cache);
  const int last_page = page_count_or_one(document_path, cache);
  std::vector<std::string> kept;
  for (int page : pages) {
    // The caller's text is taken to cover page 1 already.
    if (page == 1) continue;
    const std::string label = page == last_page ? "LAST PAGE" : "PAGE " + std::to_string(page);
    const auto sections = single_page_sections(document_path, page, label, cache);
    // The marker lines carry the page's label and never occur in the text
    // yet, so the page is judged by its section bodies.
    bool adds_something = false;
    for (const std::string& body : section_bodies(sections)) {
      const std::string normalised = comparable(body);
      // One section with new text is enough to keep the page, and then all its sections are
      // appended, including those already present. The comparison is a substring search that
      // ignores case and spacing.
      if (!normalised.empty() && present.find(normalised) == std::string::npos) adds_something = true;
    }
    if (!adds_something) continue;
    const std::string page_text = joined_sections(sections);
    // Later pages are compared with this one too, so a page 2 that repeats the last page is left
    // out.
    present += " " + comparable(page_text);
    kept.push_back(page_text);
  }
  if (kept.empty()) return text;
  // The limit applies to all kept pages together. The last page comes first, so it has first claim
  // on the space, and page 2 is what gets cut. A text layer of 5,000 and OCR text of 4,000
  // characters from one page already exceed it.
  return text + "\n\n" + std::string(RECOVERY_PAGE_OCR_MARKER) + "\n\n" +
         text::prefix(text::join(kept, "\n\n"), RECOVERY_TEXT_LIMIT);
}

// --- Targeted field OCR -----------------------------------------------------------------

std::string enhance_text_with_targeted_field_ocr(const std::filesystem::path& document_path, const std::string& text,
                                                 const std::set<std::string>& target_fields,
                                                 const TargetedOCROptions& options, DocumentOCRCache* cache) {
  auto timer =
      timed(options.learned_layouts_only ? "targeted_ocr_learned_layouts" : "targeted_ocr", file_name(document_path));
  TargetedOCROptions effective = options;
  effective.page_numbers = std::nullopt;
  // The pages are worked out only when labels will be searched for. A run limited to learned boxes
  // returns before it would use them.
  if (!options.learned_layouts_only && !target_fields.empty())
    effective.page_numbers = recovery_page_numbers(document_path, cache);
  const std::string targeted = extract_targeted_field_text(document_path, target_fields, effective, cache);
  if (targeted.empty()) return text;
  return text + "\n\n" + std::string(TARGETED_FIELD_OCR_MARKER) + "\n\n" + text::prefix(targeted, TARGETED_TEXT_LIMIT);
}

std::string extract_targeted_field_text(const std::filesystem::path& document_path,
                                        const std::set<std::string>& target_fields,
                                        const TargetedOCROptions& options, DocumentOCRCache* cache) {
  if (target_fields.empty()) return "";
  const int dpi = settings().VISION_DPI;
  const std::string name = file_name(document_path);
  CropCollector collected;
  // Shared by both phases. It counts crops that were sent to be read, including those answered
  // from the cache or reading nothing; boxes skipped for their field, geometry or a failed
  // rendering cost nothing.
  int attempts = 0;

  if (options.include_learned_layouts) {
    for (const LearnedCropBox& box : options.learned.layout_boxes) {
      if (attempts >= options.max_crops) return collected.joined();
      const std::string field = text::strip(box.field);
      if (!target_fields.count(field)) continue;
      const std::optional<CropBox> crop = learned_box_crop(box);
      if (!crop) continue;
      PageImagePtr image;
      try {
        image = cached_render_page(document_path, box.page, dpi, cache);
      } catch (const std::exception& e) {
        report::line("Learned layout OCR rendering failed for " + name + " page " + std::to_string(box.page) + ": " +
                     e.what());
        continue;
      }
      if (!image) continue;
      ++attempts;
      std::string label = text::strip(box.label);
      if (label.empty()) label = field;
      const std::string crop_text =
          cached_ocr_crop_text(document_path, *image, box.page, learned_crop_label(box, field, label), *crop, cache);
      // Blank and repeated readings stop here, so they are neither recorded as hits nor added to
      // the result, though they have used up an attempt.
      if (!collected.is_new(crop_text)) continue;
      // Hits are recorded on the cache alone, so without a cache they are lost while the text is
      // still returned. The hit keeps the full crop text, even for a type box.
      if (cache) {
        const double support = box.support_score && std::isfinite(*box.support_score) ? *box.support_score : 0.0;
        cache->learned_layout_hits.push_back(LearnedLayoutHit{field, label, options.document_type, box.page, crop->left,
                                                              crop->top, std::min(1.0, box.width),
                                                              std::min(1.0, box.height), support, crop_text});
      }
      // The crop label is replaced by a fixed prefix here: "page 1 learned type near Kind:
      // Invoice" is added as "MARLOX_TYPE_BOX: Invoice".
      if (field == "type") {
        std::string type_text = type_box_text(crop_text);
        if (!type_text.empty()) collected.add(std::move(type_text));
      } else {
        collected.add(crop_text);
      }
    }
  }
  if (options.learned_layouts_only) return collected.joined();

  // Two crops per field, at least 3, at most max_crops. With max_crops at 6, one field gives 3,
  // two give 4 and five give 6. Learned boxes were checked against max_crops alone, but their
  // attempts count here: after three of them, a single field has none left for labels.
  const int budget = std::min(options.max_crops, std::max(3, 2 * int(target_fields.size())));
  const std::vector<int> pages = options.page_numbers.value_or(std::vector<int>{1});
  // A negative max_pages is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const size_t searched = std::min(pages.size(), size_t(std::max(0, options.max_pages)));
  for (size_t index = 0; index < searched; ++index) {
    const int page = pages[index];
    PageImagePtr image;
    try {
      image = cached_render_page(document_path, page, dpi, cache);
    } catch (const std::exception& e) {
      report::line("Targeted OCR rendering failed for " + name + " page " + std::to_string(page) + ": " + e.what());
      continue;
    }
    if (!image) continue;
    const StructuredOCR ocr = cached_page_vision(document_path, *image, page, dpi, cache);
    for (const auto& [label, box] :
         field_crop_candidates(ocr.lines, target_fields, TARGETED_OCR_CANDIDATES_PER_PAGE, options.learned.label_keys)) {
      if (attempts >= budget) return collected.joined();
      ++attempts;
      const std::string crop_text =
          cached_ocr_crop_text(document_path, *image, page, "page " + std::to_string(page) + " " + label, box, cache);
      if (collected.is_new(crop_text)) collected.add(crop_text);
    }
  }
  return collected.joined();
}

// --- Crop candidates ------------------------------------------------------------------------

bool line_matches_field_label(std::string_view line_text, std::string_view field,
                              const std::map<std::string, std::set<std::string>>& learned_label_keys) {
  // Confirmed label texts are looked up in this same normalised form, so they must have been
  // stored through the same normalisation to match.
  const std::string normalised = normalize_field_label(line_text);
  if (normalised.empty() || normalised.size() > MAX_LABEL_CHARACTERS) return false;
  if (auto learned = learned_label_keys.find(std::string(field)); learned != learned_label_keys.end())
    if (learned->second.count(normalised)) return true;
  return label_matches_field(normalised, field);
}

std::vector<std::pair<std::string, CropBox>> field_crop_candidates(
    const std::vector<OCRLine>& lines, const std::set<std::string>& target_fields, int max_candidates,
    const std::map<std::string, std::set<std::string>>& learned_label_keys) {
  std::vector<std::pair<std::string, CropBox>> candidates;
  if (max_candidates <= 0) return candidates;
  const std::vector<std::string> fields = fields_in_priority_order(target_fields);
  // Boxes already produced, by field and rounded corners. Lefts of 0.2061 and 0.2064 both round to
  // 0.206, so a label that OCR reports twice in nearly the same place does not use up two
  // candidates. The field is part of the key, so two fields may share a box.
  std::set<std::tuple<std::string, double, double, double, double>> produced;
  for (const OCRLine& line : lines) {
    const std::string trimmed = text::strip(line.text);
    if (trimmed.empty()) continue;
    const std::string label_text = text::rstrip(trimmed, ":.");
    if (!all_finite({line.x, line.y, line.width, line.height})) continue;
    for (const std::string& field : fields) {
      if (!line_matches_field_label(label_text, field, learned_label_keys)) continue;
      const double x = std::clamp(line.x, 0.0, 1.0);
      const double y = std::clamp(line.y, 0.0, 1.0);
      const double width = std::clamp(line.width, 0.0, 1.0);
      const double height = std::clamp(line.height, MIN_LABEL_HEIGHT, MAX_LABEL_HEIGHT);
      // Turns the bottom-left origin of OCR lines into the top-left origin of CropBox. A line with
      // y = 0.80 and height 0.02 has its top at 1 - 0.80 - 0.02 = 0.18.
      const double top = std::clamp(1.0 - y - height, 0.0, 1.0);
      const std::string label = field + " near " + text::title(text::strip(label_text));
      // For x = 0.1, width 0.1, top 0.18 and height 0.02 this box runs from 0.206 to 0.98 across
      // and from 0.168 to 0.224 down. The margin above and below allows for a value set slightly
      // off the label's line.
      const CropBox right_of{std::max(0.0, x + width + 0.006), std::max(0.0, top - 0.6 * height), CROP_RIGHT_LIMIT,
                             std::min(1.0, top + 2.2 * height)};
      // For the same label this runs from 0.085 to 0.65 across and from 0.196 to 0.264 down. It
      // starts 0.8 of a height into the label, leaving most of the label out. The x + 0.55 term
      // sets the width for labels narrower than 0.2.
      const CropBox below{std::max(0.0, x - 0.015), std::min(1.0, top + 0.8 * height),
                          std::min(CROP_RIGHT_LIMIT, std::max(x + width + 0.35, x + 0.55)),
                          std::min(1.0, top + 4.2 * height)};
      for (const CropBox& box : {right_of, below}) {
        if (box.right - box.left < MIN_CROP_WIDTH || box.bottom - box.top < MIN_CROP_HEIGHT) continue;
        auto r = [](double v) { return numbers::round_half_even(v, 3); };
        if (!produced.emplace(field, r(box.left), r(box.top), r(box.right), r(box.bottom)).second) continue;
        candidates.emplace_back(label, box);
        // The limit counts boxes, not labels, so six candidates may cover only three labels. The
        // box on the right is tried first and wins the last place.
        if (int(candidates.size()) >= max_candidates) return candidates;
      }
    }
  }
  return candidates;
}

// --- Reading a crop ---------------------------------------------------------------------------

std::string ocr_crop_text(const std::filesystem::path& document_path, const RGBImage& page_image,
                          const std::string& label, const CropBox& box) {
  if (!all_finite({box.left, box.top, box.right, box.bottom})) return "";
  // Clamping comes before the cast because a double outside the range of int must not be
  // converted. Coordinates off the page stay just outside it: on a size of 1000, a fraction of 1.5
  // becomes 1001 and -0.5 becomes -1.
  auto pixels = [](double fraction, int size) {
    return int(std::clamp(std::trunc(fraction * size), -1.0, double(size) + 1.0));
  };
  const PixelRect rect{pixels(box.left, page_image.width), pixels(box.top, page_image.height),
                       pixels(box.right, page_image.width), pixels(box.bottom, page_image.height)};
  std::optional<RGBImage> crop;
  try {
    crop = enlarged_crop(page_image, rect, CROP_ENLARGEMENT);
  } catch (const std::exception& e) {
    report::line("Crop OCR failed for " + file_name(document_path) + ": " + e.what());
    return "";
  }
  if (!crop) return "";
  const StructuredOCR ocr = extract_structured_ocr(document_path, *crop, CROP_PAGE_SEGMENTATION);
  std::vector<std::string> texts;
  for (const OCRLine& line : ocr.lines) {
    std::string trimmed = text::strip(line.text);
    if (!trimmed.empty()) texts.push_back(std::move(trimmed));
  }
  // Returns nothing at all instead of a bare label, which is_new would otherwise accept as a new
  // reading.
  if (texts.empty()) return "";
  return label + ": " + text::join(texts, " ");
}

std::string cached_ocr_crop_text(const std::filesystem::path& document_path, const RGBImage& page_image,
                                 int page_number, const std::string& label, const CropBox& box,
                                 DocumentOCRCache* cache) {
  if (!cache) return ocr_crop_text(document_path, page_image, label, box);
  // The key holds the page number but not the image, so page_image must be the rendering of
  // page_number.
  const CropKey key = crop_key(page_number, label, {box.left, box.top, box.right, box.bottom});
  if (auto found = cache->crop_text.find(key); found != cache->crop_text.end()) return found->second;
  std::string crop_text = ocr_crop_text(document_path, page_image, label, box);
  // Empty results are stored too, so a crop that failed or read nothing is not run through OCR
  // again for this document.
  cache->crop_text.emplace(key, crop_text);
  return crop_text;
}

}  // namespace velmar
