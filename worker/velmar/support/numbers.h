// Number reading and writing with the exact forms the worker's texts use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::numbers {

// Rounds to `digits` decimal places, half to even on the exact binary value:
// 0.125 gives 0.12, 2.675 gives 2.67 (it is stored a little below 2.675).
double round_half_even(double value, int digits);

// The shortest text that reads back as the same double: "1.0", "0.988",
// "1e-05", "1e+16", "inf", "-inf", "nan".
std::string shortest_float_text(double value);

// Fixed notation with exactly `decimals` places, correctly rounded ("0.412").
std::string format_fixed(double value, int decimals);

// An integer text: optional white space around, optional sign, decimal digits
// with single underscores between them ("  -12 ", "1_000"). Nothing else.
std::optional<int64_t> parse_int(std::string_view text);

// A float text: white space around, sign, digits with an optional fraction and
// exponent, or inf / infinity / nan in any letter case. Underscores between
// digits are allowed.
std::optional<double> parse_float(std::string_view text);

// The value of a run of decimal digits of any script (Unicode Nd, as int()
// reads "٢٠٢٤"), nothing else; none when empty or beyond 64 bits.
std::optional<int64_t> parse_decimal_digits(std::string_view digits);

// Truncates toward zero; none for NaN, infinities and values beyond 64 bits.
std::optional<int64_t> truncate_to_int(double value);

}  // namespace velmar::numbers
