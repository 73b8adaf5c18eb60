// The helper's answer: recognised text lines with boxes as fractions of the
// image, origin at the bottom-left, and their JSON form on standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pernel {

struct LineBox {
  double x = 0.0;  // lower-left corner, fractions of width and height
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

struct OcrLine {
  std::string text;
  double confidence = 0.0;  // 0..1
  LineBox box;
};

// A pixel box (origin top-left, edges on the cracks between pixels, as the
// engine reports it) as fractions with the origin at the bottom-left,
// clamped to the image.
LineBox fraction_box(int left, int top, int right, int bottom, int image_width, int image_height);

// The engine's line text without its final line break and surrounding blanks.
std::string clean_line_text(std::string_view text);

// {"lines": [{"text", "confidence", "x", "y", "width", "height"}, ...]} in one
// line; bytes that are not UTF-8 become U+FFFD.
std::string lines_json(const std::vector<OcrLine>& lines);

}  // namespace pernel
