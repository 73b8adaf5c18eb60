/*
 * Turns numbers into text and back, with to_chars and from_chars doing the exact conversion and
 * the code around them fixing which forms are written and accepted. The two signed parsers share
 * one path: strip white space, check and remove digit underscores, scan the characters, then
 * convert. Text of the wrong form gives an empty optional; an integer out of range is refused too,
 * while a float too large becomes infinity.
 */
#include "velmar/support/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <unicode/uchar.h>

#include "velmar/support/text.h"

namespace velmar::numbers {

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  if (digits > 300 || digits < -300) return value;
  if (digits < 0) {
    // Rare; scale through text to keep the exact-value rule.
    double factor = std::pow(10.0, -digits);
    // With digits -2, 1250 becomes 12.5, rounds to 12 at zero places and comes back as 1200.
    return round_half_even(value / factor, 0) * factor;
  }
  // to_chars with a precision rounds the exact binary value correctly, ties
  // to even, which is what reading back the rounded text needs.
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  // This fails only when the text outgrows the buffer. With at most 300 places that takes over 200
  // digits before the point, and a double that large is already whole, so it is its own rounded
  // value.
  if (result.ec != std::errc()) return value;
  double rounded = 0.0;
  std::from_chars(buffer, result.ptr, rounded);
  // A small negative value keeps its sign: -0.001 at two places gives -0.0.
  if (rounded == 0.0) return std::copysign(0.0, value);
  return rounded;
}

std::string shortest_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out in fixed
  // notation for decimal exponents -4..15, else as d.ddde±XX.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    // 0.00015 has digits 15 and point -3, so three zeros go in front; 100.0 has digits 1 and point
    // 3, so two zeros and ".0" follow; 12.5 has digits 125 and point 2, so it splits after 12.
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buffer[16];
    std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buffer;
  }
  return negative ? "-" + out : out;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // A text longer than the buffer, such as one with 600 decimals, falls back to the shortest form.
  if (result.ec != std::errc()) return shortest_float_text(value);
  return std::string(buffer, result.ptr);
}

namespace {

// Removes single underscores between digits; none when an underscore is
// misplaced.
std::optional<std::string> without_digit_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Neighbours are looked up in the input, not the output, so "1__0" fails: its first
      // underscore is followed by another.
      bool digit_before = i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]));
      bool digit_after = i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!digit_before || !digit_after) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<int64_t> parse_int(std::string_view input) {
  std::string trimmed = text::strip(input);
  auto cleaned = without_digit_underscores(trimmed);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string_view s = *cleaned;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto result = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // The magnitude is unsigned because that of the smallest int64_t, 2^63, does not fit the
    // signed type. The subtraction wraps: 12 becomes 2^64 - 12, which converts to -12.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parse_float(std::string_view input) {
  std::string trimmed = text::strip(input);
  if (trimmed.empty()) return std::nullopt;
  std::string_view s = trimmed;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lowered = text::ascii_lower(s);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here: "-nan" reads the same as "nan".
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
  auto cleaned = without_digit_underscores(s);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  // Only digits, one point and one exponent are allowed; from_chars alone
  // would accept hex floats and reject a leading point.
  const std::string& body = *cleaned;
  size_t i = 0;
  bool mantissa_digits = false;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
    ++i;
    mantissa_digits = true;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      ++i;
      mantissa_digits = true;
    }
  }
  // Digits on either side of the point are enough, so ".5" and "5." pass and "." does not.
  if (!mantissa_digits) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool exponent_digits = false;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
      ++i;
      exponent_digits = true;
    }
    if (!exponent_digits) return std::nullopt;
  }
  // Leftovers such as the comma in "1,5" are refused here, so the conversion sees only fully
  // checked text and result.ptr needs no test.
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero.
    value = std::strtod(body.c_str(), nullptr);
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<int64_t> parse_decimal_digits(std::string_view digits) {
  std::u32string code_points = text::to_u32(digits);
  if (code_points.empty()) return std::nullopt;
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char32_t c : code_points) {
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    auto digit = static_cast<uint64_t>(u_charDigitValue(static_cast<UChar32>(c)));
    // Tested before multiplying, so value never passes the limit. At 922337203685477580 a next
    // digit 7 still fits exactly, while 8 lowers the bound to 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<int64_t>(value);
}

std::optional<int64_t> truncate_to_int(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double truncated = std::trunc(value);
  // The bounds are -2^63 and 2^63, both exact as doubles. The largest int64_t is not, hence the
  // exclusive upper bound; the check must come before the cast, which is undefined out of range.
  if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

}  // namespace velmar::numbers
