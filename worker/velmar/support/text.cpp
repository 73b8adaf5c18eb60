/*
 * Handles UTF-8 text by code point: checking and repairing it, counting and cutting, classifying
 * characters, changing case, stripping, splitting and joining. Nearly everything non-ASCII passes
 * through decode_at, which steps over one character at a time and turns each malformed byte into
 * U+FFFD, so the functions agree on positions even in broken text. Character properties and case
 * mapping come from ICU, the latter by way of UTF-16, with shortcuts for ASCII. The functions keep
 * no state between calls, and cuts are made at byte offsets that decode_at has reached.
 */
#include "velmar/support/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace velmar::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at s[i], advancing i. Each byte of an invalid
// sequence reads as U+FFFD on its own.
char32_t decode_at(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(). Each path advances i by at least one byte, so loops built
  // on this function end.
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  size_t need;
  char32_t cp;
  char32_t minimum;
  // The lead byte gives the number of continuation bytes. C0 and C1 could only start overlong
  // forms, and F5 and above would exceed U+10FFFF, so they fall to the last branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
    minimum = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    minimum = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    return REPLACEMENT;
  }
  // i + need is the index of the last byte wanted, so a sequence cut off by the end of the text is
  // refused before any byte past it is read.
  if (i + need >= s.size()) {
    ++i;
    return REPLACEMENT;
  }
  // Each continuation byte adds six bits: E2 80 93 starts as 0x2, becomes 0x80 and then 0x2013.
  for (size_t k = 1; k <= need; ++k) {
    unsigned char ck = static_cast<unsigned char>(s[i + k]);
    if ((ck & 0xC0) != 0x80) {
      ++i;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (ck & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800) and
  // values past U+10FFFF (F4 90 80 80). Only the lead byte is consumed, so the remaining bytes are
  // then judged one by one.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return REPLACEMENT;
  }
  i += need + 1;
  return cp;
}

// Does not check cp: callers must already have replaced surrogates and values above U+10FFFF. For
// example U+00E9 becomes C3 A9, from its top bits 0x3 and low six bits 0x29.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string to_u16(std::string_view s) {
  std::u16string out;
  // Enough for any input, as a character never takes more UTF-16 units than it has UTF-8 bytes.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_at(s, i);
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give D83D and lower ten bits 0x200 give DE00.
      char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string from_u16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t unit = s[i];
    // A high surrogate is joined only with a low one directly after it. Any other surrogate
    // becomes U+FFFD below, because UTF-8 cannot carry it.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else {
      append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? REPLACEMENT : unit);
    }
  }
  return out;
}

enum class CaseOp { Lower, Upper, Fold, Title };

std::u16string map_case_u16(const std::u16string& src, CaseOp op) {
  if (src.empty()) return src;
  // Case mapping can lengthen text, as ß becomes SS in upper case, so the buffer starts at three
  // times the source plus a margin.
  std::u16string dest(src.size() * 3 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    auto* d = reinterpret_cast<UChar*>(dest.data());
    auto* s = reinterpret_cast<const UChar*>(src.data());
    auto cap = static_cast<int32_t>(dest.size());
    auto n = static_cast<int32_t>(src.size());
    switch (op) {
      case CaseOp::Lower: length = u_strToLower(d, cap, s, n, "", &status); break;
      case CaseOp::Upper: length = u_strToUpper(d, cap, s, n, "", &status); break;
      case CaseOp::Fold: length = u_strFoldCase(d, cap, s, n, U_FOLD_CASE_DEFAULT, &status); break;
      case CaseOp::Title:
        length = u_strToTitle(d, cap, s, n, nullptr, "", &status);
        break;
    }
    // On overflow ICU still reports the full length needed, which sizes the buffer for the second
    // and last attempt.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.assign(static_cast<size_t>(length) + 1, u'\0');
      continue;
    }
    // A failed mapping gives the text back unchanged instead of an error.
    if (U_FAILURE(status)) return src;
    dest.resize(static_cast<size_t>(length));
    return dest;
  }
  return src;
}

std::string map_case(std::string_view s, CaseOp op) {
  return from_u16(map_case_u16(to_u16(s), op));
}

bool is_strip_char(char32_t c, const std::u32string& chars) {
  return chars.find(c) != std::u32string::npos;
}

// Strips the characters the predicate accepts from the chosen ends. Both ends are found by
// decoding forwards, as decode_at cannot step backwards.
template <typename Pred>
std::string strip_by(std::string_view s, bool left, bool right, Pred is_stripped) {
  // Works on byte offsets of whole code points.
  size_t begin = 0;
  size_t end = s.size();
  if (left) {
    size_t i = 0;
    while (i < s.size()) {
      size_t before = i;
      char32_t c = decode_at(s, i);
      if (!is_stripped(c)) {
        begin = before;
        break;
      }
      // Moves along with each stripped character, so a text stripped entirely leaves begin at the
      // size and yields an empty result.
      begin = i;
    }
  }
  if (right) {
    size_t i = begin;
    // end follows the last character to keep. For "  a b " begin is 2, end becomes 3 after a and 5
    // after b, and the final space leaves it there, giving "a b".
    end = begin;
    while (i < s.size()) {
      char32_t c = decode_at(s, i);
      if (!is_stripped(c)) end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

// U+001F is missing here although is_space accepts it: it separates words but does not end a line.
bool is_line_boundary(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- UTF-8 ---------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    char32_t cp = decode_at(bytes, i);
    // decode_at signals a bad byte as U+FFFD with one byte consumed, while the real character
    // takes three. The width tells the two apart.
    if (cp == REPLACEMENT && i - before == 1) return false;
    if (cp == REPLACEMENT) {
      // A genuine U+FFFD is three bytes EF BF BD.
      if (!(i - before == 3 && bytes.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most of any document's text, are copied as they are.
    size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    // Each bad byte grows into the three bytes EF BF BD, so the result can be longer than the
    // input; "a", FF, "c" becomes five bytes. The check is needed because the ASCII run may have
    // reached the end.
    if (i < bytes.size()) append_utf8(out, decode_at(bytes, i));
  }
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out += decode_at(utf8, i);
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  // Callers may pass any 32-bit value, so those UTF-8 cannot encode are replaced before
  // append_utf8 sees them.
  for (char32_t c : code_points) append_utf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? REPLACEMENT : c);
  return out;
}

std::string to_utf8(char32_t code_point) { return to_utf8(std::u32string_view(&code_point, 1)); }

// --- Code point counts and cuts -------------------------------------------

size_t length(std::string_view s) {
  // A malformed byte counts as one character, the same as in byte_offset and code_point_index, so
  // counts and offsets can be combined.
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode_at(s, i);
    }
    ++n;
  }
  return n;
}

// An index past the last character gives s.size(), which lets substr and prefix cut without a
// range check.
size_t byte_offset(std::string_view s, size_t index) {
  size_t i = 0;
  size_t n = 0;
  while (i < s.size() && n < index) {
    decode_at(s, i);
    ++n;
  }
  return i;
}

// An offset inside a character counts that character as passed: for "é", offsets 1 and 2 both give
// 1.
size_t code_point_index(std::string_view s, size_t offset) {
  size_t i = 0;
  size_t n = 0;
  offset = std::min(offset, s.size());
  while (i < offset) {
    decode_at(s, i);
    ++n;
  }
  return n;
}

std::string substr(std::string_view s, size_t start, size_t count) {
  size_t begin = byte_offset(s, start);
  if (count == std::string::npos) return std::string(s.substr(begin));
  // The second search starts at begin, so its result is relative and has to be added back.
  size_t end = begin + byte_offset(s.substr(begin), count);
  return std::string(s.substr(begin, end - begin));
}

std::string prefix(std::string_view s, size_t n) { return std::string(s.substr(0, byte_offset(s, n))); }

std::string suffix(std::string_view s, size_t n) {
  size_t total = length(s);
  // Returning here also keeps total - n below from wrapping around.
  if (n >= total) return std::string(s);
  return std::string(s.substr(byte_offset(s, total - n)));
}

std::string prefix_bytes(std::string_view s, size_t max_bytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    decode_at(s, next);
    // A character that would cross the limit is left out whole: "aé" cut to 2 bytes gives "a",
    // because é would end at byte 3.
    if (next > max_bytes) break;
    i = next;
  }
  return std::string(s.substr(0, i));
}

// --- Character classes ----------------------------------------------------

bool is_space(char32_t c) {
  // Takes in U+001C..U+001F, in step with the \s that the regex translation produces.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) return true;
  // U+0085, U+2028 and U+2029 are not space separators by category; their bidirectional class is
  // what brings them in.
  UCharDirection direction = u_charDirection(static_cast<UChar32>(c));
  return direction == U_WHITE_SPACE_NEUTRAL || direction == U_BLOCK_SEPARATOR || direction == U_SEGMENT_SEPARATOR;
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Only the letter categories count, so combining marks and letter-like numbers such as Ⅷ are not
  // alphabetic.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Wider than is_decimal and narrower than is_numeric: ² passes here but is not decimal, and ½
// passes only is_numeric.
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_alnum(char32_t c) { return is_alpha(c) || is_decimal(c) || is_digit(c) || is_numeric(c); }

bool is_upper_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_char(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
}

bool is_control(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
}

namespace {

// Titlecase letters such as ǅ have neither the uppercase nor the lowercase property, so is_upper
// and is_lower need this test to reject them.
bool is_title_char(char32_t c) { return c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_TITLECASE_LETTER; }

template <typename Pred>
bool all_of_code_points(std::string_view s, Pred pred) {
  // Empty text fails, so the is_all_ functions below are false for it and not vacuously true.
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    if (!pred(decode_at(s, i))) return false;
  }
  return true;
}

}  // namespace

bool is_all_alpha(std::string_view s) { return all_of_code_points(s, is_alpha); }
bool is_all_digit(std::string_view s) { return all_of_code_points(s, is_digit); }
bool is_all_decimal(std::string_view s) { return all_of_code_points(s, is_decimal); }
bool is_all_alnum(std::string_view s) { return all_of_code_points(s, is_alnum); }
bool is_all_space(std::string_view s) { return all_of_code_points(s, is_space); }

// Characters without case are ignored, but at least one uppercase one is required: "A1" is true,
// "1" and "Ab" are false.
bool is_upper(std::string_view s) {
  bool cased = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = decode_at(s, i);
    if (is_lower_char(c) || is_title_char(c)) return false;
    if (is_upper_char(c)) cased = true;
  }
  return cased;
}

bool is_lower(std::string_view s) {
  bool cased = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = decode_at(s, i);
    if (is_upper_char(c) || is_title_char(c)) return false;
    if (is_lower_char(c)) cased = true;
  }
  return cased;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// --- Case -----------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Changing single bytes is enough: the bytes of multi-byte characters lie outside A to Z and
  // stay as they are.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::u16string single_u16(char32_t c) {
  std::u16string out;
  if (c >= 0x10000) {
    char32_t v = c - 0x10000;
    out += static_cast<char16_t>(0xD800 + (v >> 10));
    out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
  return out;
}

}  // namespace

std::string lower(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : map_case(s, CaseOp::Lower); }
std::string upper(std::string_view s) { return is_ascii(s) ? ascii_upper(s) : map_case(s, CaseOp::Upper); }
// Folding ASCII is the same as lowering it. Beyond ASCII it can change the length, as ß folds to
// ss.
std::string casefold(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : map_case(s, CaseOp::Fold); }

// A character is lowered after a cased one and title-cased otherwise, so anything without case
// starts a new word: "it's" becomes "It'S" and "3rd" becomes "3Rd".
std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool previous_is_cased = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = decode_at(s, i);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      if (previous_is_cased) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      } else if (ch >= 'a' && ch <= 'z') {
        ch = static_cast<char>(ch - 'a' + 'A');
      }
      out += ch;
    } else {
      // Goes through a string because one character can map to several.
      out += from_u16(map_case_u16(single_u16(c), previous_is_cased ? CaseOp::Lower : CaseOp::Title));
    }
    previous_is_cased = is_cased(c);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return "";
  size_t i = 0;
  char32_t first = decode_at(s, i);
  // Title case differs from upper case for letters such as ǆ, which gives ǅ and not Ǆ. The rest of
  // the text is lowered from the offset where the first character ended.
  std::string head = from_u16(map_case_u16(single_u16(first), CaseOp::Title));
  if (first < 0x80) head = ascii_upper(to_utf8(first));
  return head + lower(s.substr(i));
}

// --- White space and splitting --------------------------------------------

std::string strip(std::string_view s) { return strip_by(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_by(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_by(s, false, true, is_space); }

std::string strip(std::string_view s, std::string_view chars) {
  // The characters form a set and their order does not matter. Decoding them first lets multi-byte
  // characters be compared whole.
  std::u32string set = to_u32(chars);
  return strip_by(s, true, true, [&](char32_t c) { return is_strip_char(c, set); });
}
std::string lstrip(std::string_view s, std::string_view chars) {
  std::u32string set = to_u32(chars);
  return strip_by(s, true, false, [&](char32_t c) { return is_strip_char(c, set); });
}
std::string rstrip(std::string_view s, std::string_view chars) {
  std::u32string set = to_u32(chars);
  return strip_by(s, false, true, [&](char32_t c) { return is_strip_char(c, set); });
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> parts;
  size_t i = 0;
  // npos means that no word is open. Runs of white space therefore produce no empty parts: " a  b"
  // gives "a" and "b".
  size_t word_start = std::string::npos;
  while (i < s.size()) {
    size_t before = i;
    char32_t c = decode_at(s, i);
    if (is_space(c)) {
      if (word_start != std::string::npos) {
        parts.emplace_back(s.substr(word_start, before - word_start));
        word_start = std::string::npos;
      }
    } else if (word_start == std::string::npos) {
      word_start = before;
    }
  }
  // A word that runs to the end has no white space after it to close it.
  if (word_start != std::string::npos) parts.emplace_back(s.substr(word_start));
  return parts;
}

std::string collapse_whitespace(std::string_view s) { return join(split_whitespace(s), " "); }

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  std::vector<std::string> parts;
  // An empty separator would be found at every position without advancing, so the text is returned
  // whole.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  int splits = 0;
  // A negative maxsplit means no limit and 0 means no split at all, unlike Regex::split, where 0
  // is no limit.
  while (maxsplit < 0 || splits < maxsplit) {
    size_t found = s.find(sep, start);
    if (found == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, found - start));
    start = found + sep.size();
    ++splits;
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t line_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    char32_t c = decode_at(s, i);
    if (!is_line_boundary(c)) continue;
    lines.emplace_back(s.substr(line_start, before - line_start));
    // CR LF counts as one break: in "a\r\nb" the next line starts at offset 3, with no empty line
    // between.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    line_start = i;
  }
  // A final line break does not open another line: "a\n" gives one line, while "a\n\n" gives "a"
  // and an empty one.
  if (line_start < s.size()) lines.emplace_back(s.substr(line_start));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Blank lines vanish and the others are trimmed, so " a \n\n b" becomes "a; b".
std::string one_line(std::string_view s) {
  std::vector<std::string> kept;
  for (const std::string& line : split_lines(s)) {
    std::string trimmed = strip(line);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  return join(kept, "; ");
}

// --- Small conveniences ------------------------------------------------------

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  // The size test comes first because the subtraction would wrap around for a shorter s.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty search text would match at the same offset forever.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t found = s.find(from, start);
    if (found == std::string_view::npos) break;
    out.append(s.substr(start, found - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again:
    // replacing "a" by "aa" in "aba" gives "aabaa".
    start = found + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace velmar::text
