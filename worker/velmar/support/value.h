// A dynamic value: what a TOML table, a JSON document or a loosely typed
// record (type candidates, replies) holds. Tables keep insertion order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmar {

class Value;
using List = std::vector<Value>;

// String-keyed map in insertion order. Setting an existing key replaces its
// value in place, keeping the key's first position.
class Table {
 public:
  using Entry = std::pair<std::string, Value>;

  Table() = default;
  Table(std::initializer_list<Entry> entries);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under key, or a null value when absent.
  const Value& get(std::string_view key) const;
  // Inserts a null value at the end when the key is absent.
  Value& operator[](std::string_view key);
  void set(std::string_view key, Value value);
  bool erase(std::string_view key);
  void clear() { entries_.clear(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const Table& other) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Table };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Table t) : data_(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_table() const { return kind() == Kind::Table; }

  // Accessors throw std::bad_variant_access on the wrong kind.
  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // An integer or a float as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const List& as_list() const { return std::get<List>(data_); }
  List& as_list() { return std::get<List>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

  // The string, or `fallback` for any other kind.
  std::string string_or(std::string_view fallback) const;

  // Truth value: null, false, 0, 0.0, "" and empty lists and tables are false.
  bool truthy() const;
  // The value's text form as the worker's settings read it: strings as they
  // are, True/False, integers in decimal, floats in their shortest round-trip
  // form, "None", and lists and tables in their literal form.
  std::string text_form() const;
  // The form an item takes inside a list literal: text in single quotes
  // (double quotes when it holds a single quote and no double quote, with
  // backslash escapes), anything else its text form.
  std::string literal_form() const;

  // Booleans equal integers 1 and 0, and integers equal floats of the same value.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Table> data_;
};

// The shared null value returned for absent keys.
const Value& null_value();

}  // namespace velmar
