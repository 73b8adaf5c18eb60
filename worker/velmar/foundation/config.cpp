/*
 * Builds the worker's settings from a bundled config.toml and the user's own, locates the external
 * programs, and writes the user's file back. File text passes a depth check and the TOML parser
 * into an ordered Table; deep_merge lays the user's table over the bundled one, and apply_config
 * turns the result into typed fields. settings() keeps the built object for the life of the
 * process, and ScopedSettings can put a replacement in front of it. The active preset's name and
 * id are cached separately under a mutex; write_user_config clears those two, but leaves the built
 * settings as they were.
 */
#include "velmar/foundation/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "velmar/foundation/fields.h"
#include "velmar/foundation/model_catalog.h"
#include "velmar/foundation/performance.h"
#include "velmar/support/digest.h"
#include "velmar/support/fs.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar {

// stable_preset_id compares these names exactly, case included, before it falls back to a hashed
// id.
const std::vector<std::pair<std::string, std::string>> BUILT_IN_PRESET_IDS = {
    {"General documents", "builtin-general"}, {"Correspondence", "builtin-correspondence"},
    {"Finance", "builtin-finance"},           {"Legal / case", "builtin-legal-case"},
    {"Property / site", "builtin-property-site"}, {"Logistics", "builtin-logistics"},
    {"Full detail", "builtin-full-detail"},   {"Custom", "builtin-custom"},
};

namespace {

constexpr std::string_view CONFIG_FILE_NAME = "config.toml";
constexpr std::string_view CONFIG_LOCK_NAME = "config.toml.lock";
constexpr std::string_view DEFAULT_GITHUB_REPO = "talvesh/talvesh";
constexpr std::string_view DEFAULT_RELEASE_API_URL = "https://api.github.com";

// An unset variable and one holding only blanks both come back empty, so callers need a single
// test for "not given".
std::string env_trimmed(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : text::strip(value);
}

// ---- reading TOML ---------------------------------------------------------

Table table_from_toml(const toml::table& source);

// Calls table_from_toml for tables and itself for array items, so the call stack grows with the
// nesting of the file. parse_config_file limits that nesting before the parser runs.
Value value_from_toml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return Value(table_from_toml(*node.as_table()));
    case toml::node_type::array: {
      List items;
      for (const toml::node& item : *node.as_array()) items.push_back(value_from_toml(item));
      return Value(std::move(items));
    }
    case toml::node_type::string: return Value(node.as_string()->get());
    case toml::node_type::integer: return Value(node.as_integer()->get());
    case toml::node_type::floating_point: return Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      // Dates and times stay in their TOML text form.
      std::ostringstream out;
      // Only the cast that fits the node's type gives a non-null pointer, so one of these three
      // lines writes.
      if (const auto* d = node.as_date()) out << *d;
      if (const auto* t = node.as_time()) out << *t;
      if (const auto* dt = node.as_date_time()) out << *dt;
      return Value(out.str());
    }
    case toml::node_type::none: break;
  }
  return Value();
}

// toml++ keeps a table's keys sorted; the position where each key first
// appears in the file gives the file's own order back.
Table table_from_toml(const toml::table& source) {
  // The pointers refer into `source`, which outlives this call, so no key or node is copied before
  // the order is settled.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : source) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Table out;
  for (const auto& [key, node] : entries) out.set(key->str(), value_from_toml(*node));
  return out;
}

// Tells three outcomes apart: no file (present false, no error), an unusable file (present true,
// error set, table empty), and a parsed one. write_user_config depends on the first two being
// different.
struct ParsedFile {
  bool present = false;  // a regular file is there
  Table table;
  std::optional<std::string> error;
};

// The parser quotes what it saw, line breaks included; the report stays one line.
std::string one_line(std::string_view message) {
  std::string out;
  for (char c : message) {
    // Line feed, return and tab turn into visible two-character escapes, other control bytes into
    // spaces. The cast to unsigned char keeps UTF-8 bytes from 0x80 up from testing as smaller
    // than 0x20 where char is signed.
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += ' ';
    else out += c;
  }
  return out;
}

// Deeper than any configuration needs, far below what the parser's recursion
// survives.
constexpr int MAX_CONFIG_DEPTH = 64;

// The deepest nesting of the text's keys, counted without parsing: table
// headers and dotted keys by their parts, inline tables and arrays by their
// brackets. The parser recurses once per level and would overflow the stack
// on a file with thousands.
int config_nesting_depth(std::string_view text) {
  // For "[a.b]" followed by "c = [[1]]", the header gives 2, the '=' gives 2 + 0 + 1 = 3, and the
  // two brackets give 2 + 1 = 3 and 2 + 2 = 4, so the result is 4.
  int deepest = 0;
  int header_depth = 0;           // parts of the last [table] header
  std::vector<char> open;         // '[' and '{' of values still open
  bool at_key = true;             // a key may start here
  bool in_header = false;
  int parts = 0;                  // parts of the key or header being read
  const auto nesting = [&] { return static_cast<int>(open.size()); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // Strings: basic ones end at an unescaped quote, literal ones at the
      // next quote; triple-quoted ones may span lines.
      const bool triple = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      // The closing mark is the same text as the opening one. An empty string "" is not triple, so
      // its second quote matches at once and the scan moves on.
      const std::string_view close = triple ? text.substr(i, 3) : text.substr(i, 1);
      size_t j = i + close.size();
      while (j < text.size() && text.substr(j, close.size()) != close) j += (c == '"' && text[j] == '\\') ? 2 : 1;
      // Leaves i on the last character of the string, since the loop adds one. The min matters for
      // a string that never closes or ends in a backslash, where j can run past the end of the
      // text.
      i = std::min(text.size(), j + close.size()) - 1;
      // A quoted key is one part however many dots it contains; a string in value position leaves
      // the count alone.
      if ((at_key || in_header) && parts == 0) parts = 1;
      continue;
    }
    // Stops just before the newline, so the newline branch still sees it and resets the line's
    // state. Brackets and quotes inside a comment are never counted.
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      // A newline starts a new key only outside brackets. Within a multi-line array the state must
      // carry over, or the next item would be taken for a key.
      if (open.empty()) {
        at_key = true;
        in_header = false;
        parts = 0;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (in_header) {
      if (c == '.') ++parts;
      else if (c == ']') {
        // Stays in force for the keys that follow until another header replaces it, just as a TOML
        // header does.
        header_depth = parts;
        deepest = std::max(deepest, header_depth);
        in_header = false;
        at_key = false;
        while (i + 1 < text.size() && text[i + 1] == ']') ++i;
      } else if (parts == 0) parts = 1;
      continue;
    }
    if (at_key) {
      if (c == '[' && open.empty() && parts == 0) {
        // The further brackets of an array-of-tables header are skipped, so [[a.b]] counts 2 like
        // [a.b].
        in_header = true;
        at_key = false;
        while (i + 1 < text.size() && text[i + 1] == '[') ++i;
        continue;
      }
      // The key is complete here, so its parts can be added: "x.y = 1" contributes 2. The value
      // that follows is handled by the bracket code below.
      if (c == '=') {
        deepest = std::max(deepest, (open.empty() ? header_depth : 0) + nesting() + parts);
        at_key = false;
        parts = 0;
        continue;
      }
      // Reached for an empty {} or for a brace after a trailing comma. Without this branch the
      // brace would be read as the start of a key and the table would stay open.
      if (c == '}' && !open.empty()) {
        open.pop_back();
        at_key = false;
        continue;
      }
      if (c == '.') ++parts;
      else if (parts == 0) parts = 1;
      continue;
    }
    if (c == '[' || c == '{') {
      open.push_back(c);
      deepest = std::max(deepest, header_depth + nesting());
      // A '{' is followed by keys, a '[' by values, so only the former switches back to reading
      // keys.
      at_key = c == '{';
      parts = 0;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      // A comma leads to another key only when the innermost open bracket is '{'; in an array it
      // leads to another value.
      at_key = true;
      parts = 0;
    }
  }
  return deepest;
}

// Reports read, depth and syntax errors in the result instead of throwing them, so load_config can
// carry on with defaults while write_user_config refuses to save.
ParsedFile parse_config_file(const stdfs::path& path) {
  ParsedFile parsed;
  if (!fs::is_regular_file(path)) return parsed;
  parsed.present = true;
  std::string bytes;
  try {
    bytes = fs::read_file(path);
  } catch (const stdfs::filesystem_error& e) {
    parsed.error = e.code().message();
    return parsed;
  }
  // Has to come before parsing: a stack overflow inside the parser cannot be caught afterwards. A
  // depth of exactly 64 still passes.
  if (config_nesting_depth(bytes) > MAX_CONFIG_DEPTH) {
    parsed.error = "keys or values are nested more than " + std::to_string(MAX_CONFIG_DEPTH) + " levels deep";
    return parsed;
  }
  try {
    parsed.table = parse_config_text(bytes, path.filename().string());
  } catch (const ConfigTextInvalid& e) {
    parsed.error = e.what();
  }
  return parsed;
}

// ---- reading keys ---------------------------------------------------------

const Table& section(const Table& config, std::string_view name) {
  // Static, because the function returns a reference; a local empty table would be gone when the
  // caller reads it. A missing section and one that is not a table both read as empty, so each of
  // its keys takes its default.
  static const Table EMPTY;
  const Value& value = config.get(name);
  return value.is_table() ? value.as_table() : EMPTY;
}

// The fallback applies only to an absent key. A key that is present is judged by its truth value,
// whatever its kind.
bool read_flag(const Table& values, std::string_view key, bool fallback) {
  const Value* value = values.find(key);
  return value == nullptr ? fallback : value->truthy();
}

// Values that are not strings are taken in their text form rather than rejected, so a number in
// the file still yields text.
std::string read_text(const Table& values, std::string_view key, std::string_view fallback) {
  const Value* value = values.find(key);
  return value == nullptr ? std::string(fallback) : value->text_form();
}

// Accepts booleans as 1 or 0 and strings holding a number, so a quoted "225" works like 225.
// Lists, tables and the remaining kinds give no integer.
std::optional<int64_t> integer_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return value.as_bool() ? 1 : 0;
    case Value::Kind::Int: return value.as_int();
    case Value::Kind::Float: return numbers::truncate_to_int(value.as_float());
    case Value::Kind::String: return numbers::parse_int(value.as_string());
    default: return std::nullopt;
  }
}

// A value that is no integer must not stop the worker: its fallback is used.
int64_t read_integer(const Table& values, std::string_view key, int64_t fallback) {
  const Value* value = values.find(key);
  if (value == nullptr) return fallback;
  std::optional<int64_t> number = integer_of(*value);
  if (!number) {
    std::cerr << "Invalid " << key << " '" << value->text_form() << "'; using " << fallback << std::endl;
    return fallback;
  }
  return *number;
}

// Limits the value while it is still 64 bits wide. With limits 150 and 300, 5000000000 becomes
// 300; narrowing first could wrap it to some unrelated number.
int clamp_int(int64_t value, int low, int high) { return static_cast<int>(std::clamp<int64_t>(value, low, high)); }

// The active preset's entry in `presets`, when there is one.
const Value* preset_entry(const Table& output) {
  // The result points into `output` and is valid only as long as that table lives unchanged. It is
  // null for a blank name, a `presets` that is not a table, or a name without an entry.
  std::string name = text::strip(read_text(output, "preset", ""));
  if (name.empty()) return nullptr;
  const Value& presets = output.get("presets");
  if (!presets.is_table()) return nullptr;
  return presets.as_table().find(name);
}

// Looks in the active preset's entry, then in the output section, then uses the fallback. Only
// strings count, so a value of another kind is passed over, but an empty string counts as found
// and ends the search.
std::string preset_or_output_text(const Table& output, std::string_view key, std::string_view fallback) {
  const Value* entry = preset_entry(output);
  if (entry != nullptr && entry->is_table()) {
    const Value& value = entry->as_table().get(key);
    if (value.is_string()) return value.as_string();
  }
  const Value& value = output.get(key);
  if (value.is_string()) return value.as_string();
  return std::string(fallback);
}

// ---- process-wide state ---------------------------------------------------

std::once_flag g_settings_built;
// Filled once and not reset afterwards, which is why references returned by settings() can be
// kept.
std::optional<WorkerSettings> g_settings;
// While this is not null it takes precedence over g_settings. The object belongs to a
// ScopedSettings; this is only a view of it.
std::atomic<const WorkerSettings*> g_settings_replaced{nullptr};
// The number of living SettingsInUse objects. ScopedSettings checks it before swapping the pointer
// in either direction.
std::atomic<int> g_settings_in_use{0};

// Guards the two cached values below. It is not recursive, so no function may call another that
// locks it while holding it.
std::mutex g_cache_mutex;
std::optional<std::string> g_active_name;
std::optional<std::string> g_active_id;

// Writers in this process queue here before taking the file lock.
std::mutex g_config_write_mutex;

// ---- writing TOML ---------------------------------------------------------

std::string toml_quote(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "\"";
  // Works on code points, not bytes, so a control character encoded in two UTF-8 bytes is
  // recognized and escaped as a whole.
  for (char32_t c : text::to_u32(value)) {
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      // A tab is written as it is, because TOML allows it unescaped in a basic string.
      case U'\t': out += '\t'; continue;
      case U'\b': out += "\\b"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (text::is_control(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
    } else {
      out += text::to_utf8(c);
    }
  }
  return out + "\"";
}

// Bare keys may hold only ASCII letters, digits, '_' and '-'. Anything else is quoted, including
// an empty key and one with a dot, which would otherwise be read as a path of two keys.
std::string toml_key(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_quote(key);
}

std::string toml_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(value.as_int());
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += toml_value(item);
      }
      return out + "]";
    }
    default: return toml_quote(value.text_form());
  }
}

// Writes one table and then its subtables, each under its full path, so a preset named "Legal /
// case" gets the header [output.presets."Legal / case"].
void render_section(std::vector<std::string>& lines, const std::vector<std::string>& path, const Table& table) {
  std::string header;
  for (const std::string& part : path) header += (header.empty() ? "" : ".") + toml_key(part);
  lines.push_back("[" + header + "]");
  // Plain values must come before any subtable: in TOML a key belongs to the nearest header above
  // it, so one written after a subtable would move into that subtable.
  for (const auto& [key, value] : table) {
    if (!value.is_table()) lines.push_back(toml_key(key) + " = " + toml_value(value));
  }
  lines.push_back("");
  for (const auto& [key, value] : table) {
    if (!value.is_table()) continue;
    std::vector<std::string> longer = path;
    longer.push_back(key);
    render_section(lines, longer, value.as_table());
  }
}

// ---- program search ---------------------------------------------------------

struct ProgramRule {
  std::string_view name;
  // Tried under each search folder in addition to the folder itself and its "bin".
  std::vector<std::string> subfolders;
};

// The order is tied to the `programs` array in load_settings, which pairs entries by index.
// Adding, removing or moving a rule requires the same change there.
const std::vector<ProgramRule>& program_rules() {
  static const std::vector<ProgramRule> RULES = {
      {"pernel", {}},
      {"sarrow", {"sarrow"}},
      {"tashpin", {}},
      {"lindqua", {}},
      {"pdftotext", {"poppler/bin"}},
      {"pdftoppm", {"poppler/bin"}},
      {"pdfinfo", {"poppler/bin"}},
      {"ollama", {"ollama", "ollama/bin"}},
      {"llama-server", {"bin/intel-metal", "ollama/bin/intel-metal"}},
      {"selvik", {}},
  };
  return RULES;
}

// Fixed install locations outside the bundle. program_candidates puts them after the bundled
// paths, and platforms not named here get none.
std::vector<std::string> extra_places(std::string_view name, std::string_view platform_name) {
  std::vector<std::string> places;
  if (name == "pdftotext" || name == "pdftoppm" || name == "pdfinfo") {
    if (platform_name == "darwin") places.push_back("/opt/homebrew/bin/" + std::string(name));
  } else if (name == "ollama") {
    if (platform_name == "win32") {
      std::string local = env_trimmed("LOCALAPPDATA");
      if (!local.empty()) places.push_back((stdfs::path(local) / "Programs" / "Ollama" / "ollama.exe").string());
    }
    if (platform_name == "darwin") {
      places.push_back("/Applications/Ollama.app/Contents/Resources/ollama");
      places.push_back("/opt/homebrew/bin/ollama");
    }
  }
  return places;
}

// Source files of the helpers, used by the platforms that build them on demand.
stdfs::path helper_source(const stdfs::path& resource, std::string_view name, std::string_view platform_name) {
  // Only builds the path; whether the file exists is not checked here.
  std::string extension = platform_name == "darwin" ? ".swift" : platform_name == "win32" ? ".cs" : ".cpp";
  return resource / "helpers" / (std::string(name) + extension);
}

// ---- legacy data --------------------------------------------------------------

void copy_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::create_directories(to, ec);
  if (ec) return;
  // Folder permissions are copied last, so a read-only folder can be filled first.
  std::vector<std::pair<stdfs::path, stdfs::perms>> folders;
  stdfs::file_status root = stdfs::status(from, ec);
  // The root comes first in the list, so the reverse loop at the end treats it last.
  if (!ec) folders.emplace_back(to, root.permissions());
  stdfs::recursive_directory_iterator it(from, stdfs::directory_options::skip_permission_denied, ec);
  // The iterator yields a folder before its contents, so the target folder exists by the time its
  // files are copied. An error while advancing ends the walk.
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const stdfs::path source = it->path();
    const stdfs::path target = to / source.lexically_relative(from);
    // Looks at the entry itself rather than at a link's target; otherwise links would be copied as
    // the files or folders they lead to.
    stdfs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (stdfs::is_symlink(status)) {
      // The link itself, never what it points at.
      stdfs::path link = stdfs::read_symlink(source, entry_ec);
      if (!entry_ec && !fs::lexists(target)) stdfs::create_symlink(link, target, entry_ec);
    } else if (stdfs::is_directory(status)) {
      // Only folders created here are remembered, so permissions of folders that existed before
      // are not touched.
      if (!fs::lexists(target) && stdfs::create_directory(target, entry_ec))
        folders.emplace_back(target, status.permissions());
    } else if (stdfs::is_regular_file(status)) {
      // Never write through a name that exists by now, whatever it is.
      if (!fs::lexists(target)) stdfs::copy_file(source, target, stdfs::copy_options::none, entry_ec);
    }
  }
  // Runs from the deepest folders upward. Restricting a parent first could take away the access
  // needed to reach its children.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    std::error_code ignored;
    stdfs::permissions(folder->first, folder->second, ignored);
  }
}

}  // namespace

// ---- settings -------------------------------------------------------------------

Table WorkerSettings::include_flags() const {
  Table flags;
  // Paired with FIELD_SPECS by index, so the order must match it and FIELD_SPECS may not hold more
  // entries than this array. apply_config has the same pairing.
  const bool values[] = {INCLUDE_DATE,      INCLUDE_SENDER,    INCLUDE_RECIPIENT,
                         INCLUDE_NAME,      INCLUDE_REFERENCE, INCLUDE_TYPE,
                         INCLUDE_AMOUNT,    INCLUDE_LOCATION,  INCLUDE_STATUS};
  for (size_t i = 0; i < FIELD_SPECS.size(); ++i) flags.set(FIELD_SPECS[i].config_key, values[i]);
  return flags;
}

const WorkerSettings& settings() {
  // The acquire here pairs with the release store in ScopedSettings, so a thread that sees the new
  // pointer also sees the finished object behind it.
  if (const WorkerSettings* replaced = g_settings_replaced.load(std::memory_order_acquire)) return *replaced;
  // Concurrent first callers wait until one of them has finished. If loading throws, a later call
  // tries again. Nothing called from load_settings may call settings(), since entering the same
  // call_once again would deadlock.
  std::call_once(g_settings_built, [] {
    g_settings.emplace(load_settings());
    set_timing_logs(g_settings->TIMING_LOGS);
  });
  return *g_settings;
}

// A counter rather than a flag, so several holders can overlap and any() turns false only when the
// last one is gone.
SettingsInUse::SettingsInUse() { g_settings_in_use.fetch_add(1); }

SettingsInUse::~SettingsInUse() { g_settings_in_use.fetch_sub(1); }

bool SettingsInUse::any() { return g_settings_in_use.load() > 0; }

// Remembers the pointer it displaces, so replacements can be nested. They must end in the reverse
// order of their creation, or an outer one could restore a pointer to an object already freed.
ScopedSettings::ScopedSettings(WorkerSettings replacement)
    : current_(std::make_unique<const WorkerSettings>(std::move(replacement))),
      previous_(g_settings_replaced.load()) {
  // Thrown before the pointer is published, so a refused replacement leaves the current settings
  // in force.
  if (SettingsInUse::any()) throw std::logic_error("The settings cannot be replaced while a batch runs.");
  g_settings_replaced.store(current_.get(), std::memory_order_release);
}

ScopedSettings::~ScopedSettings() {
  if (SettingsInUse::any()) {
    // Threads of the batch may hold references into the replacement.
    std::cerr << "The settings cannot be restored while a batch runs." << std::endl;
    // Returning would free current_ while those threads still read it, and an exception leaving a
    // destructor ends the process anyway.
    std::abort();
  }
  // Happens in the body, before the members are destroyed, so the global pointer has left the
  // replacement by the time it is freed.
  g_settings_replaced.store(previous_, std::memory_order_release);
}

// Sets each field from the config or its default, and corrects bad values instead of failing. Some
// steps depend on earlier ones, such as the model being settled before the list of obsolete models
// is filtered.
void apply_config(WorkerSettings& s, const Table& config) {
  const Table& renamer = section(config, "renamer");
  s.DRY_RUN = read_flag(renamer, "dry_run", false);
  s.DEBUG_MODE = text::lower(read_text(renamer, "debug_mode", "failures"));
  if (s.DEBUG_MODE != "all" && s.DEBUG_MODE != "failures" && s.DEBUG_MODE != "off") {
    std::cerr << "Invalid debug_mode '" << s.DEBUG_MODE << "'; using 'failures'" << std::endl;
    s.DEBUG_MODE = "failures";
  }
  s.HEALTH_CHECK = read_flag(renamer, "health_check", true);
  s.UPDATE_CHECK = read_flag(renamer, "update_check", true);

  const Table& performance = section(config, "performance");
  s.PERFORMANCE_MODE = text::lower(read_text(performance, "mode", "balanced"));
  // "quality" and "fast" fix the resolution at 250 and 175 and ignore vision_dpi; only "balanced"
  // reads it. A mode that is not known becomes "balanced" first, so it reads the key too.
  int64_t dpi = 225;
  if (s.PERFORMANCE_MODE == "quality") {
    dpi = 250;
  } else if (s.PERFORMANCE_MODE == "fast") {
    dpi = 175;
  } else {
    if (s.PERFORMANCE_MODE != "balanced") {
      std::cerr << "Invalid performance mode '" << s.PERFORMANCE_MODE << "'; using 'balanced'" << std::endl;
      s.PERFORMANCE_MODE = "balanced";
    }
    dpi = read_integer(renamer, "vision_dpi", 225);
  }
  // With vision_dpi = 600 this gives 300, and with 72 it gives 150.
  s.VISION_DPI = clamp_int(dpi, 150, 300);
  s.TIMING_LOGS = read_flag(performance, "timing_logs", false);
  const Value* parallelism = performance.find("batch_parallelism");
  // Kept as the raw value, so the kind the file used is still visible to whoever interprets it.
  s.BATCH_PARALLELISM = parallelism != nullptr ? *parallelism : Value("auto");

  const Table& output = section(config, "output");
  // Must list the fields in the order of FIELD_SPECS, because the loop below assigns them by
  // index.
  bool* flags[] = {&s.INCLUDE_DATE,      &s.INCLUDE_SENDER,    &s.INCLUDE_RECIPIENT,
                   &s.INCLUDE_NAME,      &s.INCLUDE_REFERENCE, &s.INCLUDE_TYPE,
                   &s.INCLUDE_AMOUNT,    &s.INCLUDE_LOCATION,  &s.INCLUDE_STATUS};
  for (size_t i = 0; i < FIELD_SPECS.size(); ++i) *flags[i] = field_enabled_from_mapping(FIELD_SPECS[i], output);
  s.OUTPUT = output;
  s.ACTIVE_FIELD_ORDER = active_field_order_keys(output);
  s.ACTIVE_FIELD_SEPARATOR = active_field_separator(output);
  s.ACTIVE_DATE_FORMAT = active_date_format(output);
  s.ACTIVE_NAME_ORDER = active_name_order(output);

  const Table& ollama = section(config, "ollama");
  std::string model = text::strip(read_text(ollama, "model", DEFAULT_MODEL));
  const ModelSpec* spec = model_spec(model);
  // A model that the catalog does not know, or does not offer for selection, is replaced by the
  // default without a message.
  s.OLLAMA_MODEL = spec != nullptr && spec->selectable ? model : DEFAULT_MODEL;
  s.OLLAMA_URL = read_text(ollama, "url", "http://localhost:11434/api/generate");
  // A timeout of 0 becomes 3 seconds, and 600 becomes 90.
  s.OLLAMA_TIMEOUT_SECONDS = clamp_int(read_integer(ollama, "timeout_seconds", 15), 3, 90);
  s.LLAMA_SERVER_URL = read_text(ollama, "intel_metal_url", "http://127.0.0.1:11435/v1/chat/completions");
  // Emptied first, so applying a second config to the same object does not add to the list of the
  // first.
  s.OLLAMA_OBSOLETE_MODELS.clear();
  // Only a list names models to remove; anything else names none.
  const Value& obsolete = ollama.get("obsolete_models");
  if (obsolete.is_list()) {
    for (const Value& entry : obsolete.as_list()) {
      std::string tag = entry.text_form();
      // Compares with the model settled above, fallback included, so the model in use never ends
      // up in the list.
      if (tag != s.OLLAMA_MODEL) s.OLLAMA_OBSOLETE_MODELS.push_back(tag);
    }
  }

  s.GITHUB_REPO = read_text(section(config, "updates"), "github_repo", DEFAULT_GITHUB_REPO);
  s.RELEASE_API_URL = read_text(section(config, "updates"), "api_url", DEFAULT_RELEASE_API_URL);
}

WorkerSettings load_settings() { return load_settings(fs::executable_dir()); }

// Resolves every path itself instead of asking settings(), which is still being built when this
// runs. The search folders come first because the bundled config, the version file and the
// programs are all looked up through them.
WorkerSettings load_settings(const stdfs::path& program_dir) {
  WorkerSettings s;
  s.BUNDLE_SEARCH_DIRS = bundle_search_dirs(program_dir);
  s.PROJECT_DIR = resource_dir(s.BUNDLE_SEARCH_DIRS);
  s.CONFIG_PATH = s.PROJECT_DIR / CONFIG_FILE_NAME;
  s.USER_CONFIG_PATH = user_config_path();
  stdfs::path user_dir = s.USER_CONFIG_PATH.parent_path();
  // Must run before the user's config is loaded below, so settings carried over from an older
  // folder already count in this run. A path without a folder part means the current folder, which
  // exists, so nothing is copied then.
  copy_legacy_user_data(user_dir.empty() ? stdfs::path(".") : user_dir, legacy_user_dirs());
  s.CORRECTIONS_PATH = user_dir / "corrections.jsonl";
  s.VERSION_PATH = s.PROJECT_DIR / "VERSION";

  // Same order as program_rules(); the loop below stores each result by index.
  std::string* programs[] = {&s.PERNEL_EXECUTABLE,    &s.SARROW_EXECUTABLE,  &s.TASHPIN_EXECUTABLE,
                             &s.LINDQUA_EXECUTABLE,   &s.PDFTOTEXT_EXECUTABLE, &s.PDFTOPPM_EXECUTABLE,
                             &s.PDFINFO_EXECUTABLE,   &s.OLLAMA_EXECUTABLE,  &s.LLAMA_SERVER_EXECUTABLE,
                             &s.SELVIK_EXECUTABLE};
  for (size_t i = 0; i < program_rules().size(); ++i) {
    *programs[i] = first_available_executable(
        program_candidates(program_rules()[i].name, current_platform_name(), s.BUNDLE_SEARCH_DIRS));
  }
  s.PERNEL_SOURCE = helper_source(s.PROJECT_DIR, "pernel", current_platform_name());
  s.LINDQUA_SOURCE = helper_source(s.PROJECT_DIR, "lindqua", current_platform_name());

  // The user's file is the second argument and wins wherever both files set a key.
  Table config = deep_merge(load_config(s.CONFIG_PATH), load_config(s.USER_CONFIG_PATH));
  std::optional<std::string> version = fs::try_read_file(s.VERSION_PATH);
  // The version falls back when the file cannot be read or is not valid UTF-8.
  s.APP_VERSION = version && text::is_valid_utf8(*version) ? text::strip(*version) : "0.0.0";
  apply_config(s, config);
  return s;
}

// ---- files ----------------------------------------------------------------------

Table load_config(const stdfs::path& config_path) {
  ParsedFile parsed = parse_config_file(config_path);
  if (parsed.error) {
    std::cerr << "Could not load " << config_path.filename().string() << ": " << *parsed.error << std::endl;
    return Table();
  }
  return std::move(parsed.table);
}

Table load_config() { return load_config(settings().CONFIG_PATH); }

// Merges tables key by key and replaces everything else whole. With base output = {preset = "A",
// separator = "_"} and override output = {preset = "B"}, the result keeps the separator and takes
// preset "B". Lists are replaced, not joined.
Table deep_merge(const Table& base, const Table& override_table) {
  Table merged = base;
  for (const auto& [key, value] : override_table) {
    Value* current = merged.find(key);
    if (current != nullptr && current->is_table() && value.is_table()) {
      *current = Value(deep_merge(current->as_table(), value.as_table()));
    } else {
      merged.set(key, value);
    }
  }
  return merged;
}

// Reads both files again on each call, so it sees edits that the settings built at startup do not.
Table effective_config() {
  const WorkerSettings& s = settings();
  return deep_merge(load_config(s.CONFIG_PATH), load_config(s.USER_CONFIG_PATH));
}

// ---- active filename format -----------------------------------------------------

std::string active_preset_name() {
  {
    // The lock is held only for the look at the cache, not while the files are read. Two threads
    // may therefore both read them; the first to store wins, and both return that stored value.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (g_active_name) return *g_active_name;
  }
  std::string name = text::strip(read_text(section(effective_config(), "output"), "preset", ""));
  if (name.empty()) name = std::string(DEFAULT_PRESET_NAME);
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (!g_active_name) g_active_name = name;
  return *g_active_name;
}

std::string active_preset_id() {
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (g_active_id) return *g_active_id;
  }
  // Called without the mutex held, because active_preset_name takes the same one.
  std::string name = active_preset_name();
  Table config = effective_config();
  const Table& output = section(config, "output");
  // An explicit preset_id comes first, then the id in the preset's own entry, then one derived
  // from the name. An entry that is a plain list of fields has no id to give.
  std::string id = text::strip(read_text(output, "preset_id", ""));
  if (id.empty()) {
    const Value& presets = output.get("presets");
    const Value* entry = presets.is_table() ? presets.as_table().find(name) : nullptr;
    if (entry != nullptr && entry->is_table()) id = text::strip(read_text(entry->as_table(), "id", ""));
  }
  if (id.empty()) id = stable_preset_id(name);
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (!g_active_id) g_active_id = id;
  return *g_active_id;
}

std::string stable_preset_id(std::string_view name) {
  std::string trimmed = text::strip(name);
  if (trimmed.empty()) trimmed = std::string(DEFAULT_PRESET_NAME);
  for (const auto& [built_in, id] : BUILT_IN_PRESET_IDS) {
    if (built_in == trimmed) return id;
  }
  // Hashes the case-folded name, so "My Preset" and "my preset" share an id. The result is 7 + 16
  // = 23 characters and stays the same across runs and machines.
  return "legacy-" + digest::sha256_hex(text::casefold(trimmed)).substr(0, 16);
}

// An entry may be a table with a `fields` list or directly the list of labels. Unknown labels are
// skipped and repeats dropped, so labels A, B, A give the keys of A and B in that order.
std::vector<std::string> active_field_order_keys(const Table& output) {
  std::vector<std::string> keys;
  const Value* entry = preset_entry(output);
  const Value* labels = nullptr;
  if (entry != nullptr && entry->is_table()) {
    labels = entry->as_table().find("fields");
  } else if (entry != nullptr && entry->is_list()) {
    labels = entry;
  }
  if (labels != nullptr && labels->is_list()) {
    for (const Value& label : labels->as_list()) {
      auto found = FIELD_BY_LABEL.find(label.text_form());
      if (found == FIELD_BY_LABEL.end()) continue;
      std::string key(found->second->key);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
  }
  // Also reached when a list exists but none of its labels is known, so the order is not left
  // empty by a misspelt preset.
  if (keys.empty()) {
    for (const FieldSpec& spec : FILENAME_FIELD_SPECS) keys.emplace_back(spec.key);
  }
  return keys;
}

// The value is not trimmed, since spaces can be part of a separator, and an empty one is kept.
std::string active_field_separator(const Table& output) {
  return preset_or_output_text(output, "separator", DEFAULT_FIELD_SEPARATOR);
}

std::string active_date_format(const Table& output) {
  std::string format = preset_or_output_text(output, "date_format", DEFAULT_DATE_FORMAT);
  // Unlike the separator, an empty format is not accepted, even when the preset sets it
  // explicitly.
  return format.empty() ? std::string(DEFAULT_DATE_FORMAT) : format;
}

std::string active_name_order(const Table& output) {
  // Trimmed and lower-cased before the comparison, so " Name " style spelling differences do not
  // cause a fall back to the default.
  std::string order = text::lower(text::strip(preset_or_output_text(output, "name_order", DEFAULT_NAME_ORDER)));
  return std::find(NAME_ORDERS.begin(), NAME_ORDERS.end(), order) != NAME_ORDERS.end()
             ? order
             : std::string(DEFAULT_NAME_ORDER);
}

// Clears both together, since the id belongs to the name and a new name with the old id would not
// match.
void clear_config_caches() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_active_name.reset();
  g_active_id.reset();
}

// ---- rewriting the user's file --------------------------------------------------

std::string render_user_config(const Table& config) {
  std::vector<std::string> lines = {"# User settings for Talvesh.", "# This file overrides the bundled app defaults.",
                                    ""};
  // Writes sections only; a key standing outside any table is left out. Each section ends with an
  // empty entry, so the joined text ends in a line break.
  for (const auto& [key, value] : config) {
    if (value.is_table()) render_section(lines, {key}, value.as_table());
  }
  return text::join(lines, "\n");
}

void write_user_config(const Table& config) { write_user_config(config, settings().USER_CONFIG_PATH); }

// Replaces the whole file with `config`, so the caller has to pass the complete user table, not
// just the changed keys. Throws ConfigFileUnreadable when the present file cannot be read or
// parsed.
void write_user_config(const Table& config, const stdfs::path& user_config_path) {
  std::string content = render_user_config(config);
  stdfs::path folder = user_config_path.parent_path().empty() ? stdfs::path(".") : user_config_path.parent_path();
  stdfs::create_directories(folder);
  {
    // The mutex orders threads of this process, the file lock orders processes. Taking them in the
    // same sequence everywhere keeps two writers from waiting on each other.
    std::lock_guard<std::mutex> in_process(g_config_write_mutex);
    ExclusiveFileLock file_lock(folder / CONFIG_LOCK_NAME);
    // Checked under the locks: a file the user broke by hand keeps every
    // other line they wrote until they fix it.
    ParsedFile existing = parse_config_file(user_config_path);
    // A file that does not exist yet has no error, so the first save goes through.
    if (existing.error) {
      throw ConfigFileUnreadable("Not replacing " + user_config_path.string() + ": it cannot be read: " +
                                 *existing.error + ". Fix or move the file, then save again.");
    }
    atomic_write_file(user_config_path, content);
  }
  // Comes after the new file is in place; clearing earlier would let another thread fill the cache
  // from the old contents. A failed save throws before this and leaves the cache alone.
  clear_config_caches();
}

// ---- locations ------------------------------------------------------------------

std::vector<stdfs::path> bundle_search_dirs() { return bundle_search_dirs(fs::executable_dir()); }

// The order is the search priority. For a program in /app/Resources, the fourth path equals the
// first and is dropped, which leaves four folders. Paths are normalized as text only, so links are
// not resolved.
std::vector<stdfs::path> bundle_search_dirs(const stdfs::path& program_dir) {
  const stdfs::path parent = program_dir.parent_path();
  const stdfs::path all[] = {program_dir, program_dir / "Resources", program_dir / "Frameworks",
                             parent / "Resources", parent / "Frameworks"};
  std::vector<stdfs::path> dirs;
  for (const stdfs::path& dir : all) {
    stdfs::path normal = dir.lexically_normal();
    if (std::find(dirs.begin(), dirs.end(), normal) == dirs.end()) dirs.push_back(normal);
  }
  return dirs;
}

stdfs::path resource_dir() { return resource_dir(bundle_search_dirs()); }

stdfs::path resource_dir(const std::vector<stdfs::path>& search_dirs) {
  for (const stdfs::path& dir : search_dirs) {
    if (fs::is_regular_file(dir / CONFIG_FILE_NAME)) return dir;
  }
  // Without a bundled config the first folder still serves as base, so later paths are well formed
  // and loading simply finds no file.
  return search_dirs.empty() ? stdfs::path() : search_dirs.front();
}

stdfs::path user_config_path(std::string_view platform_name) {
  // The first variable with a non-blank value wins over the platform's usual location, and a
  // leading "~" is expanded.
  for (const char* variable : {"TALVESH_USER_CONFIG_PATH", "MARLOX_USER_CONFIG_PATH"}) {
    std::string value = env_trimmed(variable);
    if (!value.empty()) return fs::expand_user(value);
  }
  if (platform_name == "darwin") return fs::home_dir() / "Library/Application Support/Talvesh/config.toml";
  if (platform_name == "win32") {
    std::string appdata = env_trimmed("APPDATA");
    stdfs::path base = appdata.empty() ? fs::home_dir() / "AppData" / "Roaming" : stdfs::path(appdata);
    return base / "Talvesh" / "config.toml";
  }
  return fs::home_dir() / ".config" / "talvesh" / "config.toml";
}

// Ordered by preference, as copy_legacy_user_data takes the first one that exists. Only the branch
// for other platforms lower-cases the folder name.
std::vector<stdfs::path> legacy_user_dirs(std::string_view platform_name) {
  std::vector<stdfs::path> dirs;
  for (std::string_view name : {"Marlox", "QUELT Velmar"}) {
    if (platform_name == "darwin") {
      dirs.push_back(fs::home_dir() / "Library/Application Support" / name);
    } else if (platform_name == "win32") {
      std::string appdata = env_trimmed("APPDATA");
      stdfs::path base = appdata.empty() ? fs::home_dir() / "AppData" / "Roaming" : stdfs::path(appdata);
      dirs.push_back(base / name);
    } else {
      dirs.push_back(fs::home_dir() / ".config" / text::lower(name));
    }
  }
  return dirs;
}

// Returns the folder it copied from, or an empty path when it did nothing. The old folder is left
// in place.
stdfs::path copy_legacy_user_data(const stdfs::path& user_dir, const std::vector<stdfs::path>& legacy_dirs) {
  // Anything under this name counts, even a dangling link, so existing user data is never mixed
  // with older data.
  if (fs::lexists(user_dir)) return {};
  for (const stdfs::path& legacy : legacy_dirs) {
    if (!fs::is_directory(legacy)) continue;
    copy_tree(legacy, user_dir);
    return legacy;
  }
  return {};
}

// ---- program search ---------------------------------------------------------------

std::vector<std::string> executable_names(std::string_view name, std::string_view platform_name) {
  // On Windows "pdfinfo" gives pdfinfo.exe and then pdfinfo; a name that already has an extension
  // is used unchanged.
  if (platform_name == "win32" && stdfs::path(name).extension().empty())
    return {std::string(name) + ".exe", std::string(name)};
  return {std::string(name)};
}

std::vector<std::string> bundled_executable_candidates(std::string_view name,
                                                       const std::vector<std::string>& subfolders,
                                                       std::string_view platform_name,
                                                       const std::vector<stdfs::path>& search_dirs) {
  std::vector<std::string> candidates;
  const std::vector<std::string> names = executable_names(name, platform_name);
  // All paths of one folder come before those of the next. For pdfinfo on macOS each folder gives
  // three: the folder itself, "bin" and "poppler/bin".
  for (const stdfs::path& dir : search_dirs) {
    for (const std::string& executable : names) {
      candidates.push_back((dir / executable).string());
      candidates.push_back((dir / "bin" / executable).string());
      for (const std::string& sub : subfolders) candidates.push_back((dir / sub / executable).string());
    }
  }
  return candidates;
}

// Lists candidates from most to least specific: an override from the environment where one is
// supported, bundled paths, known install places, then the bare name.
std::vector<std::string> program_candidates(std::string_view name, std::string_view platform_name,
                                            const std::vector<stdfs::path>& search_dirs) {
  std::vector<std::string> candidates;
  if (name == "lindqua") {
    std::string chosen = env_trimmed("MARLOX_LINDQUA_EXECUTABLE");
    if (!chosen.empty()) candidates.push_back(chosen);
  }
  const std::vector<std::string>* subfolders = nullptr;
  for (const ProgramRule& rule : program_rules()) {
    if (rule.name == name) subfolders = &rule.subfolders;
  }
  // Stands in for a name without a rule; such a program is still looked for in each folder and its
  // "bin".
  static const std::vector<std::string> NONE;
  std::vector<std::string> bundled =
      bundled_executable_candidates(name, subfolders != nullptr ? *subfolders : NONE, platform_name, search_dirs);
  candidates.insert(candidates.end(), bundled.begin(), bundled.end());
  std::vector<std::string> extras = extra_places(name, platform_name);
  candidates.insert(candidates.end(), extras.begin(), extras.end());
  // Must stay last: it allows a lookup on PATH only after the other places, and it is what
  // first_available_executable returns when nothing is found.
  candidates.emplace_back(name);
  return candidates;
}

std::string first_available_executable(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    if (fs::is_regular_file(candidate)) return candidate;
    if (std::optional<std::string> found = process::find_on_path(candidate)) return *found;
  }
  // With nothing found, the last candidate is returned instead of an empty string, so a missing
  // program still has a name to run or report.
  return candidates.empty() ? std::string() : candidates.back();
}

Table parse_config_text(std::string_view text, std::string_view source_name) {
  try {
    return table_from_toml(toml::parse(text, source_name));
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    throw ConfigTextInvalid(one_line(e.description()) + " (at line " + std::to_string(at.line) + ", column " +
                            std::to_string(at.column) + ")");
  }
}

}  // namespace velmar
