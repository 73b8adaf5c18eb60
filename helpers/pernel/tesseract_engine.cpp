/*
 * Turns a page image into text lines, each with a confidence and a position, through one Tesseract
 * object that the constructor loads and later calls reuse. Recognition sets the mode, image and
 * resolution, runs the engine, then walks the result one text line at a time and drops lines
 * without text or a box. A failed load or recognition throws EngineError.
 */
#include "tesseract_engine.h"

#include <algorithm>
#include <memory>

#include <tesseract/resultiterator.h>

#include "page_image.h"

namespace pernel {

namespace {

tesseract::PageSegMode engine_mode(PageSegmentation segmentation) {
  switch (segmentation) {
    case PageSegmentation::single_block:
      return tesseract::PSM_SINGLE_BLOCK;
    case PageSegmentation::single_line:
      return tesseract::PSM_SINGLE_LINE;
    case PageSegmentation::sparse_text:
      return tesseract::PSM_SPARSE_TEXT;
    case PageSegmentation::automatic:
      break;
  }
  // The automatic case breaks out of the switch to land here, and so would a value outside the
  // enum.
  return tesseract::PSM_AUTO;
}

}  // namespace

std::optional<PageSegmentation> parse_page_segmentation(std::string_view name) {
  if (name == "auto") return PageSegmentation::automatic;
  if (name == "single-block") return PageSegmentation::single_block;
  if (name == "single-line") return PageSegmentation::single_line;
  if (name == "sparse") return PageSegmentation::sparse_text;
  return std::nullopt;
}

TesseractEngine::TesseractEngine(const std::string& data_dir, const std::string& language) {
  // The engine prints progress and warnings ("Estimating resolution...")
  // through its debug file; our own messages report what matters.
  api_.SetVariable("debug_file", "/dev/null");
  // Init returns non-zero on failure. A throw here skips ~TesseractEngine, but api_ is already
  // built, so its own destructor still runs.
  if (api_.Init(data_dir.c_str(), language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
    throw EngineError("cannot load the OCR data \"" + language + "\" from " + data_dir);
}

TesseractEngine::~TesseractEngine() { api_.End(); }

std::vector<OcrLine> TesseractEngine::recognize_lines(const PageImage& page, PageSegmentation segmentation) {
  api_.SetPageSegMode(engine_mode(segmentation));
  api_.SetImage(page.pix());
  // After SetImage, which takes the file's own (possibly missing) value.
  api_.SetSourceResolution(page.dpi());
  if (api_.Recognize(nullptr) != 0) throw EngineError("text recognition failed");

  std::vector<OcrLine> lines;
  // The caller owns the iterator, but it reads results held by api_, so it must not outlive them
  // or be kept for a later page.
  std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
  if (!it) return lines;  // nothing on the page
  constexpr auto LINE = tesseract::RIL_TEXTLINE;
  do {
    // In a do-while loop, continue jumps to the condition, so Next still advances past a skipped
    // line.
    if (it->Empty(LINE)) continue;
    // GetUTF8Text hands over an array made with new[], hence char[] for the matching delete[].
    std::unique_ptr<char[]> raw(it->GetUTF8Text(LINE));
    if (!raw) continue;
    std::string text = clean_line_text(raw.get());
    int left = 0, top = 0, right = 0, bottom = 0;
    if (text.empty() || !it->BoundingBox(LINE, &left, &top, &right, &bottom)) continue;
    // Tesseract reports a percentage: 87.5 becomes 0.875, and the clamp holds rounding strays
    // within 0 to 1.
    const double confidence = std::clamp(double(it->Confidence(LINE)) / 100.0, 0.0, 1.0);
    lines.push_back({std::move(text), confidence,
                     fraction_box(left, top, right, bottom, page.width(), page.height())});
  } while (it->Next(LINE));
  return lines;
}

}  // namespace pernel
