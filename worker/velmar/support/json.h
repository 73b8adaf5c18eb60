// JSON: parsing into Value (key order kept, nesting limited) and one writer
// whose byte form is fixed, because stored records and replies are hashed and
// compared byte for byte.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "velmar/support/value.h"

namespace velmar::json {

struct WriteOptions {
  bool sort_keys = false;     // keys sorted by code point at every depth
  bool ensure_ascii = true;   // non-ASCII (and DEL) as lower-case \uXXXX escapes
  bool compact = false;       // "," and ":" instead of ", " and ": "
  int indent = -1;            // >= 0: one item per line, indented; "," and ": "
};

// Frequently used forms.
inline constexpr WriteOptions SORTED_RAW{true, false, false, -1};     // sorted, UTF-8 kept
inline constexpr WriteOptions PLAIN_ESCAPED{false, true, false, -1};  // build order, escaped
inline constexpr WriteOptions SORTED_ESCAPED{true, true, false, -1};
inline constexpr WriteOptions COMPACT_RAW{false, false, true, -1};
inline constexpr WriteOptions INDENTED{false, true, false, 2};

// Integers as integers; floats in the shortest round-trip form with ".0" on
// integral values (1.0, 0.0001, 1e-05, 1e+16); NaN and infinities as NaN,
// Infinity and -Infinity. Strings must be valid UTF-8 (invalid bytes are
// written as U+FFFD).
std::string dump(const Value& value, const WriteOptions& options = {});

// A string literal as dump writes it, quotes included.
std::string quote(std::string_view text, bool ensure_ascii = true);

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int DEFAULT_MAX_DEPTH = 256;

// Parses one JSON document. Numbers without fraction or exponent become
// integers (floats when beyond 64 bits); duplicate keys: the last value wins
// at the first position. Throws ParseError with the parser's description on
// invalid JSON, invalid UTF-8, or nesting deeper than max_depth. NaN,
// Infinity and literals too large for a double are invalid, so every number
// read is finite.
Value parse(std::string_view text, int max_depth = DEFAULT_MAX_DEPTH);

// Files from outside (imports) are nested at most this deep.
inline constexpr int IMPORT_MAX_DEPTH = 64;

}  // namespace velmar::json
