/*
 * Implements an insertion-ordered table and the conversions, truth test, text rendering and
 * equality of a dynamic value. Table operations go through a linear key search over one vector of
 * entries, and the writing operations rely on it to keep keys unique. Rendering and equality
 * recurse through nested lists and tables, switching on the kind of value held.
 */
#include "velmar/support/value.h"

#include "velmar/support/numbers.h"

namespace velmar {

// Going through set() means a repeated key keeps its first position and takes its last value:
// {a:1, b:2, a:3} becomes {a:3, b:2}.
Table::Table(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

// Compares keys one by one, so the cost grows with the table. The pointer refers into the entry
// vector, and adding or erasing entries can invalidate it.
const Value* Table::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* Table::find(std::string_view key) {
  for (auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const Value& Table::get(std::string_view key) const {
  const Value* found = find(key);
  return found != nullptr ? *found : null_value();
}

// The returned reference lasts only until the vector reallocates or the entry moves, so don't hold
// it across an insertion of another key.
Value& Table::operator[](std::string_view key) {
  if (Value* found = find(key)) return *found;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

void Table::set(std::string_view key, Value value) {
  if (Value* found = find(key)) {
    *found = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

bool Table::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries shift down, which preserves their order. Returning at once is enough because
      // keys are unique, and it avoids using the invalidated iterator.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool Table::operator==(const Table& other) const {
  // Mapping equality: the same keys with equal values, in any order.
  if (entries_.size() != other.entries_.size()) return false;
  // With equal sizes and unique keys, finding each of our keys on the other side proves that it
  // has no extra ones.
  for (const auto& entry : entries_) {
    const Value* theirs = other.find(entry.first);
    if (theirs == nullptr || *theirs != entry.second) return false;
  }
  return true;
}

const Value& null_value() {
  // Built on the first call and kept for the whole program, so references handed out for absent
  // keys never dangle.
  static const Value null;
  return null;
}

// Booleans count as 1.0 or 0.0, which operator== relies on; a kind that is neither boolean nor
// number throws from as_float().
double Value::as_number() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  return as_float();
}

std::string Value::string_or(std::string_view fallback) const {
  return is_string() ? as_string() : std::string(fallback);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    // NaN differs from 0.0 and is therefore true.
    case Kind::Float: return as_float() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::List: return !as_list().empty();
    case Kind::Table: return !as_table().empty();
  }
  return false;
}

namespace {

std::string quoted_literal(const std::string& s) {
  // A string inside a list or table literal, single-quoted unless it holds
  // a single quote and no double quote.
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // Text holding both quote kinds stays in single quotes, with the inner single ones escaped:
  // a'b"c becomes 'a\'b"c'.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control-character branch,
  // where a negative char would land.
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High digit first: byte 0x1f gives 1, then f, written as \x1f.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

}  // namespace

// Only strings differ between the two forms. text_form() calls back here for nested items, so a
// string is bare at the top level but quoted inside a container.
std::string Value::literal_form() const {
  if (is_string()) return quoted_literal(as_string());
  return text_form();
}

std::string Value::text_form() const {
  switch (kind()) {
    case Kind::Null: return "None";
    case Kind::Bool: return as_bool() ? "True" : "False";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Float: return numbers::shortest_float_text(as_float());
    case Kind::String: return as_string();
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : as_list()) {
        if (!first) out += ", ";
        first = false;
        out += item.literal_form();
      }
      return out + "]";
    }
    case Kind::Table: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : as_table()) {
        if (!first) out += ", ";
        first = false;
        out += quoted_literal(key) + ": " + item.literal_form();
      }
      return out + "}";
    }
  }
  return "";
}

bool Value::operator==(const Value& other) const {
  if (is_number() || is_bool()) {
    if (!(other.is_number() || other.is_bool())) return false;
    // Integers and booleans are compared as int64_t, because a double cannot tell 2^53 from 2^53 +
    // 1. Only a pair involving a float falls through to the double comparison.
    if ((is_int() || is_bool()) && (other.is_int() || other.is_bool())) {
      int64_t a = is_bool() ? (as_bool() ? 1 : 0) : as_int();
      int64_t b = other.is_bool() ? (other.as_bool() ? 1 : 0) : other.as_int();
      return a == b;
    }
    return as_number() == other.as_number();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::String: return as_string() == other.as_string();
    case Kind::List: return as_list() == other.as_list();
    case Kind::Table: return as_table() == other.as_table();
    // Numbers and booleans have already returned above, so this only completes the switch.
    default: return false;
  }
}

}  // namespace velmar
