/*
 * Compiles patterns with PCRE2 and runs them over UTF-8 subjects, handing back matches as byte
 * offsets. The constructor translates and compiles the pattern and throws PatternError when that
 * fails. All matching then goes through exec, which picks a compiled form, borrows the thread's
 * match data and JIT stack, and copies the offsets into a Match before returning. find_all repeats
 * exec along the subject, and sub, split and find_all_strings work on its finished list, so a
 * replacement callback may itself run a regex without disturbing the loop.
 */
#include "velmar/support/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace velmar::re {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Rewrites the few pattern forms whose meaning differs between the rules'
// dialect and PCRE2.
std::string translate(std::string_view p) {
  // PCRE2's \s leaves out U+001C..U+001F. This is a bare range without brackets because it also
  // goes inside a class the pattern has already opened.
  const std::string space_extra = "\\x{1c}-\\x{1f}";
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t class_start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      if (n == 'Z') {
        // In PCRE2 \Z also matches before a final line feed, while \z matches only at the very
        // end.
        out += in_class ? "Z" : "\\z";
      } else if (n == 's') {
        out += in_class ? "\\s" + space_extra : "[\\s" + space_extra + "]";
      } else if (n == 'S' && !in_class) {
        out += "[^\\s" + space_extra + "]";
      } else if (n == 'u' && i + 5 < p.size() && is_hex(p[i + 2]) && is_hex(p[i + 3]) &&
                 is_hex(p[i + 4]) && is_hex(p[i + 5])) {
        out += "\\x{" + std::string(p.substr(i + 2, 4)) + "}";
        i += 4;
      } else if (n == 'U' && i + 9 < p.size() && is_hex(p[i + 2])) {
        out += "\\x{" + std::string(p.substr(i + 2, 8)) + "}";
        i += 8;
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (in_class) {
      // A "]" right after "[" or "[^" is a literal member.
      if (c == ']' && i != class_start) in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = i + 1;
      if (class_start < p.size() && p[class_start] == '^') ++class_start;
      out += c;
      continue;
    }
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      size_t j = i + 2;
      while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
      // {,3} becomes {0,3}. Without a digit, as in {,}, or without the closing brace, the text is
      // copied unchanged.
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        out += "{0,";
        out.append(p.substr(i + 2, j - i - 2));
        out += '}';
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Per-thread match context with a JIT stack large enough for long subjects.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    // The stack starts at 64 KiB and may grow to 8 MiB. If an allocation fails, matching goes on
    // with PCRE2's default stack, since pcre2_match accepts a null context.
    jit_stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (context != nullptr && jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
    if (context != nullptr) pcre2_match_context_free(context);
  }
};

// One state per thread, because a JIT stack must not serve two matches running at once.
ThreadMatchState& match_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

// The anchored forms of a pattern, compiled when first asked for: PCRE2's
// JIT ignores anchoring asked for at match time and falls back to its much
// slower interpreter, so match() and fullmatch() get codes of their own.
enum Anchoring { UNANCHORED = 0, AT_START = 1, BOTH_ENDS = 2 };

// The translated text and options outlive construction because exec compiles the anchored forms
// from them later. Once flags cannot be moved, so a Regex moves by handing over its pointer to
// this block.
struct Regex::Impl {
  std::string translated;
  uint32_t options = 0;
  pcre2_code* code = nullptr;
  size_t groups = 0;
  // Indexed by Anchoring; slot 0 stays null because the unanchored form is held in code.
  pcre2_code* anchored[3] = {nullptr, nullptr, nullptr};
  std::once_flag anchored_once[3];
  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
    for (pcre2_code* variant : anchored)
      if (variant != nullptr) pcre2_code_free(variant);
  }
};

namespace {

struct Compiled {
  pcre2_code* code = nullptr;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
};

Compiled compile(const std::string& translated, uint32_t options) {
  pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
  // Fixes the line ending to LF whatever default the library was built with, so ^, $ and . treat a
  // carriage return as an ordinary character.
  pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
  Compiled out;
  out.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                           &out.error_code, &out.error_offset, compile_context);
  pcre2_compile_context_free(compile_context);
  // The result is ignored on purpose: where JIT is not available, pcre2_match runs the same code
  // in its interpreter.
  if (out.code != nullptr) pcre2_jit_compile(out.code, PCRE2_JIT_COMPLETE);
  return out;
}

// Match data reused by every match on this thread, grown for patterns with
// many groups.
pcre2_match_data* thread_match_data(size_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    size_t pairs = 0;
    ~Holder() {
      if (data != nullptr) pcre2_match_data_free(data);
    }
  };
  thread_local Holder holder;
  if (holder.data == nullptr || holder.pairs < pairs) {
    const size_t wanted = std::max<size_t>(pairs, 32);
    pcre2_match_data* grown = pcre2_match_data_create(static_cast<uint32_t>(wanted), nullptr);
    // The smaller block stays in the holder, still usable for patterns that fit it.
    if (grown == nullptr) return nullptr;
    if (holder.data != nullptr) pcre2_match_data_free(holder.data);
    holder.data = grown;
    holder.pairs = wanted;
  }
  return holder.data;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  impl_->translated = translate(pattern);
  // UCP makes \w, \d and \b follow Unicode properties. With MATCH_INVALID_UTF a malformed byte
  // splits the subject instead of failing the call, so text on either side of it can still match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & VERBOSE) options |= PCRE2_EXTENDED;
  impl_->options = options;
  const Compiled compiled = compile(impl_->translated, options);
  impl_->code = compiled.code;
  if (impl_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(compiled.error_code, message, sizeof message);
    // The offset counts bytes of the translated text, which can be longer than the pattern shown.
    throw PatternError("invalid pattern " + pattern_ + ": " + reinterpret_cast<char*>(message) + " at offset " +
                       std::to_string(compiled.error_offset));
  }
  uint32_t capture_count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  impl_->groups = capture_count;
}

// Defined here because the header only declares Impl, and unique_ptr needs the full type to delete
// it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

size_t Regex::group_count() const { return impl_->groups; }

size_t Regex::group_index(std::string_view name) const {
  // The copy supplies the terminating zero PCRE2 expects. A negative number, for an unknown or
  // ambiguous name, becomes npos.
  std::string key(name);
  int number = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  return number > 0 ? static_cast<size_t>(number) : std::string::npos;
}

std::optional<Match> Regex::exec(std::string_view subject, size_t pos, unsigned options) const {
  // An offset equal to the size is allowed, for empty matches at the end. PCRE2 gets the whole
  // subject plus pos, so ^, \b and lookbehind still see what precedes pos.
  if (pos > subject.size()) return std::nullopt;
  // Anchoring asked for alone is served by an anchored code of its own.
  const pcre2_code* code = impl_->code;
  const int anchoring = options == PCRE2_ANCHORED                           ? AT_START
                        : options == (PCRE2_ANCHORED | PCRE2_ENDANCHORED) ? BOTH_ENDS
                                                                          : UNANCHORED;
  if (anchoring != UNANCHORED) {
    Impl& impl = *impl_;
    // Threads sharing a Regex may get here together: one compiles while the others wait.
    std::call_once(impl.anchored_once[anchoring], [&] {
      const uint32_t extra = anchoring == AT_START ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
      impl.anchored[anchoring] = compile(impl.translated, impl.options | extra).code;
    });
    // If that compile failed, the slot is null and the plain code runs with the anchoring options
    // at match time instead.
    if (impl.anchored[anchoring] != nullptr) {
      code = impl.anchored[anchoring];
      options = 0;
    }
  }
  const size_t pairs = impl_->groups + 1;
  pcre2_match_data* data = thread_match_data(pairs);
  if (data == nullptr) return std::nullopt;
  ThreadMatchState& state = match_state();
  auto run = [&](uint32_t extra) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options | extra,
                       data, state.context);
  };
  int rc = run(0);
  // A match that outgrows the JIT stack is run again in the interpreter, which does not use that
  // stack.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);
  // Any failure, a match-limit error included, counts as no match.
  if (rc < 0) return std::nullopt;
  Match m;
  // Lookups by name go back through this Regex, so it must stay alive and unmoved while they are
  // used. Lookups by index need only the offsets and the subject.
  m.regex_ = this;
  m.subject_ = subject;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  m.offsets_.resize(pairs * 2);
  // Copied because the thread's next match overwrites the data. PCRE2 marks groups that took no
  // part, trailing ones included, as unset.
  for (size_t i = 0; i < pairs * 2; ++i) m.offsets_[i] = ovector[i] == PCRE2_UNSET ? std::string::npos : ovector[i];
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const { return exec(subject, pos, 0); }

std::optional<Match> Regex::match(std::string_view subject, size_t pos) const {
  return exec(subject, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  return exec(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// Skips continuation bytes (10xxxxxx) so that no search starts inside a character. At the end it
// returns one past the size, which stops find_all.
size_t next_char(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos + 1;
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

// For x* on "abxd" the matches are [0,0), [1,1), [2,3), [3,3) and [4,4). After each empty one the
// anchored retry looks for a non-empty match at the same offset before moving on.
std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  size_t pos = 0;
  bool last_was_empty = false;
  while (pos <= subject.size()) {
    std::optional<Match> m;
    if (last_was_empty) {
      // After an empty match, a non-empty match may start at the same place;
      // otherwise move on one character.
      m = exec(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        pos = next_char(subject, pos);
        if (pos > subject.size()) break;
        m = exec(subject, pos, 0);
      }
    } else {
      m = exec(subject, pos, 0);
    }
    if (!m) break;
    last_was_empty = m->start() == m->end();
    pos = m->end();
    matches.push_back(std::move(*m));
  }
  return matches;
}

std::vector<std::string> Regex::find_all_strings(std::string_view subject) const {
  std::vector<std::string> out;
  // Exactly one group selects that group's text; with none, or with two or more, the whole match
  // is taken.
  for (const auto& m : find_all(subject)) out.push_back(m.str(group_count() == 1 ? 1 : 0));
  return out;
}

namespace {

std::string expand_template(std::string_view tpl, const Match& m) {
  std::string out;
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c != '\\' || i + 1 >= tpl.size()) {
      out += c;
      continue;
    }
    char n = tpl[i + 1];
    if (std::isdigit(static_cast<unsigned char>(n))) {
      size_t j = i + 1;
      size_t group = 0;
      // At most two digits are read, so \123 means group 12 followed by a literal 3. A number the
      // pattern has no group for adds nothing.
      while (j < tpl.size() && j < i + 3 && std::isdigit(static_cast<unsigned char>(tpl[j]))) {
        group = group * 10 + static_cast<size_t>(tpl[j] - '0');
        ++j;
      }
      out += m.group(group);
      i = j - 1;
    } else if (n == 'g' && i + 2 < tpl.size() && tpl[i + 2] == '<') {
      size_t close = tpl.find('>', i + 3);
      if (close == std::string_view::npos) {
        // Without a closing > only the backslash is written, and the g and what follows are read
        // afresh on the next rounds.
        out += c;
        continue;
      }
      std::string_view name = tpl.substr(i + 3, close - i - 3);
      bool numeric = !name.empty();
      size_t group = 0;
      for (char d : name) {
        if (!std::isdigit(static_cast<unsigned char>(d))) numeric = false;
        else group = group * 10 + static_cast<size_t>(d - '0');
      }
      out += numeric ? m.group(group) : m.group(name);
      i = close;
    } else if (n == 'n') {
      out += '\n';
      ++i;
    } else if (n == 't') {
      out += '\t';
      ++i;
    } else if (n == 'r') {
      out += '\r';
      ++i;
    } else if (n == '\\') {
      out += '\\';
      ++i;
    } else {
      out += c;
      out += n;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string Regex::sub(std::string_view replacement, std::string_view subject, size_t count) const {
  return sub([&](const Match& m) { return expand_template(replacement, m); }, subject, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& replace, std::string_view subject,
                       size_t count) const {
  std::string out;
  size_t last = 0;
  size_t done = 0;
  // Every match is found before the first replacement; count only limits how many are used. Text
  // after the last one used is appended unchanged.
  for (const auto& m : find_all(subject)) {
    if (count != 0 && done >= count) break;
    out.append(subject.substr(last, m.start() - last));
    out += replace(m);
    last = m.end();
    ++done;
  }
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject, size_t maxsplit) const {
  std::vector<std::string> parts;
  size_t last = 0;
  size_t done = 0;
  for (const auto& m : find_all(subject)) {
    if (maxsplit != 0 && done >= maxsplit) break;
    parts.emplace_back(subject.substr(last, m.start() - last));
    // A group that took no part still adds an empty string, so each match contributes the same
    // number of parts.
    for (size_t g = 1; g <= m.group_count(); ++g) parts.emplace_back(m.group(g));
    last = m.end();
    ++done;
  }
  parts.emplace_back(subject.substr(last));
  return parts;
}

std::string_view Match::group(size_t index) const {
  // Catches an index past the pattern's groups: with 2 groups there are 6 offsets, and index 3
  // would need offset 7.
  if (index * 2 + 1 >= offsets_.size()) return {};
  size_t s = offsets_[index * 2];
  size_t e = offsets_[index * 2 + 1];
  if (s == std::string::npos || e == std::string::npos) return {};
  return subject_.substr(s, e - s);
}

std::string_view Match::group(std::string_view name) const {
  if (regex_ == nullptr) return {};
  size_t index = regex_->group_index(name);
  return index == std::string::npos ? std::string_view() : group(index);
}

bool Match::matched(size_t index) const {
  return index * 2 + 1 < offsets_.size() && offsets_[index * 2] != std::string::npos;
}

bool Match::matched(std::string_view name) const {
  if (regex_ == nullptr) return false;
  size_t index = regex_->group_index(name);
  return index != std::string::npos && matched(index);
}

size_t Match::start(size_t index) const {
  return index * 2 < offsets_.size() ? offsets_[index * 2] : std::string::npos;
}

size_t Match::end(size_t index) const {
  return index * 2 + 1 < offsets_.size() ? offsets_[index * 2 + 1] : std::string::npos;
}

// Bytes from 0x80 up stay bare so multi-byte characters are not cut apart. Letters and digits stay
// bare because a backslash could turn them into an escape such as \d; before ASCII punctuation it
// only makes the character literal.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || std::isalnum(u) || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velmar::re
