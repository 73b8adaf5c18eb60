// Unicode text helpers over UTF-8 strings. Lengths, slices and cuts count
// code points; white space is every space separator and every character of
// the white-space, paragraph or segment separator direction classes
// (U+001C..U+001F included); case mappings are the full ones.
// Every function accepts invalid UTF-8 and treats each bad byte as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::text {

// --- UTF-8 ---------------------------------------------------------------
bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence by U+FFFD.
std::string repair_utf8(std::string_view bytes);
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);
std::string to_utf8(char32_t code_point);

// --- Code point counts and cuts -------------------------------------------
size_t length(std::string_view s);
// Code points [start, start + count) (count clipped at the end).
std::string substr(std::string_view s, size_t start, size_t count = std::string::npos);
// The first n code points.
std::string prefix(std::string_view s, size_t n);
// The last n code points.
std::string suffix(std::string_view s, size_t n);
// The longest prefix of at most max_bytes bytes that ends between two code
// points (a cut never splits a UTF-8 sequence).
std::string prefix_bytes(std::string_view s, size_t max_bytes);
// Byte offset of the code point with index `index` (s.size() past the end).
size_t byte_offset(std::string_view s, size_t index);
// Code point index of a byte offset (counts the code points before it).
size_t code_point_index(std::string_view s, size_t byte_offset);

// --- Character classes (Unicode character database) -----------------------
bool is_space(char32_t c);
bool is_alpha(char32_t c);    // letter categories Lu Ll Lt Lm Lo
bool is_decimal(char32_t c);  // Nd
bool is_digit(char32_t c);    // numeric type decimal or digit
bool is_numeric(char32_t c);  // any numeric type
bool is_alnum(char32_t c);
bool is_upper_char(char32_t c);
bool is_lower_char(char32_t c);
bool is_cased(char32_t c);
bool is_control(char32_t c);  // general category Cc

// Whole-string tests: true when every character passes, false for an empty string.
bool is_all_alpha(std::string_view s);
bool is_all_digit(std::string_view s);
bool is_all_decimal(std::string_view s);
bool is_all_alnum(std::string_view s);
bool is_all_space(std::string_view s);
// At least one cased character and none lower case (or title case).
bool is_upper(std::string_view s);
// At least one cased character and none upper case (or title case).
bool is_lower(std::string_view s);
// Every character in the ASCII range.
bool is_ascii(std::string_view s);

// --- Case ------------------------------------------------------------------
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
// Each cased character after an uncased one is title-cased, the rest lower
// cased: "o'neil-lee" gives "O'Neil-Lee", "MCDONALD" gives "Mcdonald".
std::string title(std::string_view s);
// First character upper case, the rest lower case.
std::string capitalize(std::string_view s);
// ASCII-only lower casing (bytes above 0x7F untouched).
std::string ascii_lower(std::string_view s);

// --- White space and splitting ---------------------------------------------
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips the given characters (each code point of `chars`) from both ends.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);
// Splits on runs of white space, dropping empty parts.
std::vector<std::string> split_whitespace(std::string_view s);
// The parts of split_whitespace joined by one blank.
std::string collapse_whitespace(std::string_view s);
// Splits on every occurrence of sep (not empty); maxsplit < 0 means no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// Splits at every line boundary (LF, CR, CRLF, VT, FF, U+001C..U+001E,
// U+0085, U+2028, U+2029) without keeping the ends; a trailing boundary adds
// no empty last line.
std::vector<std::string> split_lines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// An outside program's error output fit for one message line: every line
// trimmed, blank ones dropped, the rest joined by "; ".
std::string one_line(std::string_view s);

// --- Small conveniences -------------------------------------------------------
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace velmar::text
