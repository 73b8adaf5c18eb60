// One Tesseract engine for the life of the program: language data loaded
// once, the engine's chatter kept off standard error.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>

#include "ocr_lines.h"

namespace pernel {

class PageImage;

class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  std::vector<OcrLine> recognize_lines(const PageImage& page);

 private:
  tesseract::TessBaseAPI api_;
};

}  // namespace pernel
