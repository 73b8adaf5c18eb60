// Regular expressions on PCRE2 in UTF + UCP mode, compiled once (JIT where
// available). Patterns are written as the worker's rules give them; a few
// forms are translated on compilation so they mean what they say there:
// \Z is end of string, {,n} is {0,n}, and \s also matches U+001C..U+001F.
// Named groups are written (?P<name>...). A match-limit error counts as no
// match; invalid UTF-8 in a subject never matches. Offsets are bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::re {

enum Flags : unsigned {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
};

class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex;

// One match. It refers to the subject it was found in, which must outlive it.
class Match {
 public:
  // Group text; empty for a group that did not take part.
  std::string_view group(size_t index = 0) const;
  std::string_view group(std::string_view name) const;
  std::string str(size_t index = 0) const { return std::string(group(index)); }
  std::string str(std::string_view name) const { return std::string(group(name)); }
  bool matched(size_t index) const;
  bool matched(std::string_view name) const;
  // Byte offsets; npos for a group that did not take part.
  size_t start(size_t index = 0) const;
  size_t end(size_t index = 0) const;
  // Number of capture groups of the pattern (group 0 not counted).
  size_t group_count() const { return offsets_.size() / 2 - 1; }
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  const Regex* regex_ = nullptr;
  std::string_view subject_;
  std::vector<size_t> offsets_;  // pairs of start/end, npos when unset
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Leftmost match at or after byte offset pos.
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  // A match that begins exactly at pos.
  std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
  // A match of the whole subject (anchored at both ends).
  std::optional<Match> fullmatch(std::string_view subject) const;
  bool contains_match(std::string_view subject) const { return search(subject).has_value(); }
  bool full_matches(std::string_view subject) const { return fullmatch(subject).has_value(); }

  // Every non-overlapping match, left to right; an empty match right after
  // another match is allowed.
  std::vector<Match> find_all(std::string_view subject) const;
  // The texts of every match: the whole match when the pattern has no
  // group, the group's text when it has one.
  std::vector<std::string> find_all_strings(std::string_view subject) const;

  // Replaces matches (count 0: all). The template understands \1..\99,
  // \g<n>, \g<name> and the escapes \n \t \\; other text is literal.
  std::string sub(std::string_view replacement, std::string_view subject, size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& replace, std::string_view subject,
                  size_t count = 0) const;
  // The parts between matches; the texts of the pattern's groups are kept
  // between the parts they separate.
  std::vector<std::string> split(std::string_view subject, size_t maxsplit = 0) const;

  size_t group_count() const;
  // Index of a named group, or npos.
  size_t group_index(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<Match> exec(std::string_view subject, size_t pos, unsigned options) const;
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// Escapes every character that has a meaning in a pattern.
std::string escape(std::string_view text);

}  // namespace velmar::re
