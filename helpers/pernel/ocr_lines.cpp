/*
 * Turns the engine's pixel boxes and raw text into the values the helper prints. Boxes are clamped
 * to the image, flipped to a bottom-left origin and scaled to fractions; finished lines are then
 * serialised as one JSON object.
 */
#include "ocr_lines.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pernel {
namespace {

double fraction(int pixels, int total) {
  return std::clamp(double(pixels) / double(total), 0.0, 1.0);
}

}  // namespace

LineBox fraction_box(int left, int top, int right, int bottom, int image_width, int image_height) {
  // An image without area yields an all-zero box and avoids a division by zero.
  if (image_width <= 0 || image_height <= 0) return {};
  left = std::clamp(left, 0, image_width);
  // Clamping from left upwards means a reversed box gets width 0, not a negative one.
  right = std::clamp(right, left, image_width);
  top = std::clamp(top, 0, image_height);
  bottom = std::clamp(bottom, top, image_height);
  // In an image 100 pixels high, a bottom edge at 20 gives y = (100 - 20) / 100 = 0.8.
  return {fraction(left, image_width), fraction(image_height - bottom, image_height),
          fraction(right - left, image_width), fraction(bottom - top, image_height)};
}

std::string clean_line_text(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

std::string lines_json(const std::vector<OcrLine>& lines) {
  // ordered_json keeps the keys in the order the reader documents them.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const OcrLine& line : lines) {
    nlohmann::ordered_json item;
    item["text"] = line.text;
    item["confidence"] = line.confidence;
    item["x"] = line.box.x;
    item["y"] = line.box.y;
    item["width"] = line.box.width;
    item["height"] = line.box.height;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["lines"] = std::move(items);
  // With the default error handler, dump() would throw on invalid UTF-8.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pernel
