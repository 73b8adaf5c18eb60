// One Tesseract engine for the life of the program: language data loaded
// once, the engine's chatter kept off standard error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tesseract/baseapi.h>

#include "ocr_lines.h"

namespace pernel {

class PageImage;

class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the engine splits the image into lines: a whole page, or a small crop
// that holds one block or one line of text.
enum class PageSegmentation { automatic, single_block, single_line, sparse_text };

// "auto", "single-block", "single-line", "sparse"; none for any other name.
std::optional<PageSegmentation> parse_page_segmentation(std::string_view name);

class TesseractEngine {
 public:
  // Loads `language` from the folder that holds its .traineddata file;
  // throws EngineError when it cannot.
  TesseractEngine(const std::string& data_dir, const std::string& language);
  ~TesseractEngine();
  TesseractEngine(const TesseractEngine&) = delete;
  TesseractEngine& operator=(const TesseractEngine&) = delete;

  // The page's text lines in reading order, blank lines left out; throws
  // EngineError when recognition fails.
  std::vector<OcrLine> recognize_lines(const PageImage& page,
                                       PageSegmentation segmentation = PageSegmentation::automatic);

 private:
  tesseract::TessBaseAPI api_;
};

}  // namespace pernel
