/*
 * Converts Value trees to JSON text and back. Writing walks the tree recursively and appends to
 * one string; keys, string values and standalone literals share one escaping routine, so they come
 * out alike. Reading lets nlohmann's event parser drive a builder that keeps the open containers
 * on a stack and attaches each to its parent when it closes. Parser failures and the builder's own
 * depth refusal both reach the caller as ParseError.
 */
#include "velmar/support/json.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "velmar/support/numbers.h"
#include "velmar/support/text.h"

namespace velmar::json {

namespace {

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 15];
  out += HEX[(unit >> 8) & 15];
  out += HEX[(unit >> 4) & 15];
  out += HEX[unit & 15];
}

void append_quoted(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  // Declared outside the branch because `s` may point into it for the rest of the function.
  std::string repaired;
  // The decoding below reads continuation bytes without checking for the end of the string, so it
  // depends on valid UTF-8 from here on.
  if (!text::is_valid_utf8(s)) {
    repaired = text::repair_utf8(s);
    s = repaired;
  }
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Control characters below 0x20 are escaped in either mode, as JSON demands; DEL is
          // legal unescaped, so it is escaped only for ASCII output.
          if (c < 0x20 || (c == 0x7f && ensure_ascii)) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The lead byte alone gives the sequence length. In valid text a continuation byte cannot
    // appear at this position.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (!ensure_ascii) {
      out.append(s.substr(i, length));
      i += length;
      continue;
    }
    char32_t cp = 0;
    if (length == 2) cp = c & 0x1F;
    else if (length == 3) cp = c & 0x0F;
    else cp = c & 0x07;
    // Each continuation byte adds six bits. For é (C3 A9), 3 shifted left by six plus 0x29 gives
    // 0xE9.
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Code points beyond 16 bits need a surrogate pair. For U+1F600, v is 0xF600: the upper ten
    // bits 0x3D give d83d, the lower ten 0x200 give de00.
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
    i += length;
  }
  out += '"';
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return numbers::shortest_float_text(d);
}

class Writer {
 public:
  // Indentation takes precedence over `compact`. Its item separator has no trailing space because
  // a line break follows it.
  explicit Writer(const WriteOptions& options) : options_(options) {
    if (options.indent >= 0) {
      item_separator_ = ",";
      key_separator_ = ": ";
    } else if (options.compact) {
      item_separator_ = ",";
      key_separator_ = ":";
    } else {
      item_separator_ = ", ";
      key_separator_ = ": ";
    }
  }

  void write(const Value& value, int depth) {
    switch (value.kind()) {
      case Value::Kind::Null: out_ += "null"; break;
      case Value::Kind::Bool: out_ += value.as_bool() ? "true" : "false"; break;
      case Value::Kind::Int: out_ += std::to_string(value.as_int()); break;
      case Value::Kind::Float: out_ += float_text(value.as_float()); break;
      case Value::Kind::String: append_quoted(out_, value.as_string(), options_.ensure_ascii); break;
      case Value::Kind::List: write_list(value.as_list(), depth); break;
      case Value::Kind::Table: write_table(value.as_table(), depth); break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // An indent of 0 still breaks lines, just without leading spaces; a negative one makes this do
  // nothing. With indent 2, depth 2 starts with four spaces.
  void newline(int depth) {
    if (options_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(depth), ' ');
  }

  void write_list(const List& list, int depth) {
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : list) {
      if (!first) out_ += item_separator_;
      first = false;
      newline(depth + 1);
      write(item, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void write_table(const Table& table, int depth) {
    if (table.empty()) {
      out_ += "{}";
      return;
    }
    // Sorting pointers leaves the table's own order untouched and copies no values.
    std::vector<const Table::Entry*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    if (options_.sort_keys) {
      // For UTF-8 keys, byte order equals code point order, so "b" comes before "é".
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Table::Entry* a, const Table::Entry* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* entry : entries) {
      if (!first) out_ += item_separator_;
      first = false;
      newline(depth + 1);
      append_quoted(out_, entry->first, options_.ensure_ascii);
      out_ += key_separator_;
      write(entry->second, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  // Only a reference, so the options must outlive the writer; in dump they are the caller's and
  // last for the whole call.
  const WriteOptions& options_;
  std::string item_separator_;
  std::string key_separator_;
  std::string out_;
};

// Builds a Value from the parser's events, keeping key order and refusing
// documents nested deeper than the limit.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return add(Value()); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override { return add(Value(static_cast<int64_t>(i))); }
  // The parser reports non-negative integers here. 9223372036854775807 still becomes an integer;
  // one more becomes a float and may lose digits.
  bool number_unsigned(number_unsigned_t u) override {
    if (u <= static_cast<number_unsigned_t>(INT64_MAX)) return add(Value(static_cast<int64_t>(u)));
    return add(Value(static_cast<double>(u)));
  }
  bool number_float(number_float_t f, const string_t&) override { return add(Value(static_cast<double>(f))); }
  bool string(string_t& s) override { return add(Value(std::move(s))); }
  bool binary(binary_t&) override { return add(Value()); }

  bool start_object(std::size_t) override { return open(Value(Table())); }
  // Waits in the innermost slot until its value arrives. A nested container gets a slot of its
  // own, so this key survives until that container closes.
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(List())); }
  bool end_array() override { return close(); }

  // Returning false ends the parse; the text is kept for parse() to throw.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value result() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool add(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_list()) {
      top.as_list().push_back(std::move(value));
    } else {
      top.as_table().set(keys_.back(), std::move(value));
    }
    return true;
  }

  // Checked before pushing: with a limit of 2, [[]] passes and a third bracket is refused. A bare
  // number or string is accepted at any limit.
  bool open(Value container) {
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      error_ = "JSON nesting is deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }

  // The container is popped before it is added, so that add() sees its parent, or an empty stack
  // when it is the root.
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  int max_depth_;
  Value root_;
  std::vector<Value> stack_;
  // Grows and shrinks together with `stack_`; the slot belonging to a list stays unused.
  std::vector<std::string> keys_;
  std::string error_;
};

}  // namespace

std::string dump(const Value& value, const WriteOptions& options) {
  Writer writer(options);
  writer.write(value, 0);
  return writer.take();
}

std::string quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  append_quoted(out, text, ensure_ascii);
  return out;
}

Value parse(std::string_view text, int max_depth) {
  Builder builder(max_depth);
  bool ok = false;
  try {
    // Reads to the end of the text, so anything but blanks after the document is an error.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(e.what());
  }
  if (!ok) throw ParseError(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.result();
}

}  // namespace velmar::json
