/*
 * Turns document details into a file name and moves the file to it without replacing another file.
 * build_filename picks, orders and joins the cleaned values; sanitize_filename_base then fits that
 * base to the platform's limits, and first_free_candidate adds a counter until the name is free.
 * rename_to_unique_path repeats this search when a name is lost between the check and the rename.
 * Style and separator fall back to the active settings, and the only changeable state held here is
 * the hook used by tests.
 */
#include "velmar/rules/naming.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "velmar/foundation/config.h"
#include "velmar/rules/extraction_dates.h"
#include "velmar/support/fs.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

// Entries must be upper case, because windows_reserved_filename upper-cases its input before
// looking it up here.
const std::vector<std::string> WINDOWS_RESERVED_STEMS = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

namespace {

constexpr std::string_view WINDOWS = "win32";
// Must itself pass valid_date_format, since format_filename_date uses it without checking again.
constexpr std::string_view FALLBACK_DATE_FORMAT = "DD-MM-YY";
constexpr std::string_view END_CHARACTERS = " .-_";

const re::Regex& date_format_token_re() {
  static const re::Regex pattern{DATE_FORMAT_TOKEN_RE};
  return pattern;
}

// The characters file systems forbid, and what is written instead.
const char* look_alike(char32_t c) {
  // Anything not listed gives nullptr, which tells the caller to keep the character. Replacing
  // both slashes also keeps a value such as "12/3" from adding a folder level when the name is
  // joined to its folder.
  switch (c) {
    case U'/': return "\u2215";
    case U'\\': return "\uFF3C";
    case U':': return "\uA789";
    case U'<': return "\uFF1C";
    case U'>': return "\uFF1E";
    case U'"': return "\uFF02";
    case U'|': return "\uFF5C";
    case U'?': return "\uFF1F";
    case U'*': return "\uFF0A";
    default: return nullptr;
  }
}

// Controls, and the direction marks, embeddings, overrides and isolates that
// could make a name display as if it ended in another extension.
bool removed_from_names(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The result is plain ASCII, so its size() is right both as a byte count and as a count of UTF-16
// units; sanitize_filename_base relies on that.
std::string counter_suffix(int counter) { return counter == 0 ? std::string() : " (" + std::to_string(counter) + ")"; }

std::string normalized_extension(const std::optional<std::string>& extension,
                                 const std::optional<stdfs::path>& current_path) {
  // An explicit extension wins over that of the present file, and ".pdf" applies only when neither
  // is given. A present file called "scan" gives an empty extension, which becomes "." below and
  // is refused.
  std::string suffix;
  if (extension) {
    suffix = *extension;
  } else if (current_path) {
    suffix = current_path->extension().string();
  } else {
    suffix = ".pdf";
  }
  suffix = text::strip(suffix);
  if (!text::starts_with(suffix, ".")) suffix = "." + suffix;
  // The extension is appended after the base has been cleaned and does not pass through
  // filename_safe_literal, so a slash in it has to be refused here.
  if (suffix == "." || suffix == ".." || text::contains(suffix, "/") || text::contains(suffix, "\\")) {
    throw std::invalid_argument("Invalid filename extension: '" + suffix + "'");
  }
  return suffix;
}

// Case-folded names of the folder's entries; a folder that cannot be listed
// has none (the rename itself then reports the problem).
std::set<std::string> casefolded_entries(const stdfs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // The error_code forms are used so that nothing throws: a folder that cannot be opened yields no
  // names, and an error midway ends the loop with the names read so far. The folder is empty when
  // the path is a bare file name, hence ".".
  stdfs::directory_iterator it(folder.empty() ? stdfs::path(".") : folder, error);
  for (; !error && it != stdfs::directory_iterator(); it.increment(error)) {
    names.insert(text::casefold(it->path().filename().string()));
  }
  return names;
}

// The counter travels with the path so that a rename that loses this name can go on from the next
// number.
struct Candidate {
  stdfs::path path;
  int counter = 0;
};

// The first usable name with a counter of at least first_counter. Ends: each
// counter gives a different name and a folder holds finitely many.
Candidate first_free_candidate(const stdfs::path& folder, std::string_view base_name,
                               const std::optional<stdfs::path>& current_path, const UniquePathOptions& options,
                               int first_counter) {
  const std::string& platform = options.platform_name;
  std::string extension = normalized_extension(options.extension, current_path);
  std::string base = sanitize_filename_base(base_name, platform, 0, extension);
  std::set<std::string> folded_entries;
  // Read once per search, before the loop. It catches names that differ only in case, which the
  // exact lookup can miss when the folder itself is case-sensitive.
  if (platform == WINDOWS) folded_entries = casefolded_entries(folder);

  for (int counter = first_counter;; ++counter) {
    std::string suffix = counter_suffix(counter);
    // The base is cut again for each counter, because a longer suffix leaves less room. With
    // ".pdf" and " (1)" the stem may take 255 - 4 - 4 = 247 units, with " (10)" only 246.
    std::string stem = sanitize_filename_base(base, platform, static_cast<int>(suffix.size()), extension);
    std::string name = stem + suffix + extension;
    stdfs::path candidate = folder / name;

    bool taken = fs::lexists(candidate);
    if (!taken && platform == WINDOWS) taken = folded_entries.count(text::casefold(name)) > 0;
    if (!taken) {
      taken = std::any_of(options.reserved_paths.begin(), options.reserved_paths.end(),
                          [&](const stdfs::path& reserved) { return paths_equal(candidate, reserved, platform); });
    }
    // The present file's own name counts as usable even though it exists. If another file holds
    // "X.pdf" and this one is already "X (1).pdf", the search stops at counter 1 and the name does
    // not change.
    if (!taken || (current_path && paths_equal(candidate, *current_path, platform))) return {candidate, counter};
  }
}

std::function<void(const stdfs::path&)>& before_rename_hook() {
  static std::function<void(const stdfs::path&)> hook;
  return hook;
}

}  // namespace

FilenameValues filename_values(const DocumentDetails& details) {
  // Filled by position, so this order must follow the members of FilenameValues. All are strings,
  // and a swapped pair would compile without complaint.
  return {details.subject,   details.document_type, details.document_date, details.sender, details.recipient,
          details.reference, details.amount,        details.location,      details.status};
}

std::string build_filename(const FilenameValues& values, const FilenameOptions& options) {
  // Only a missing option falls back to the settings; an empty string counts as given. An empty
  // separator joins the parts directly, and an empty date style ends up as the fallback style.
  const std::string& date_format = options.date_format ? *options.date_format : settings().ACTIVE_DATE_FORMAT;
  const std::string& separator = options.separator ? *options.separator : settings().ACTIVE_FIELD_SEPARATOR;
  const FieldFlags& flags = options.flags;

  struct Part {
    std::string_view key;
    bool included;
    std::string value;
  };
  // Each key in FIELD_BY_KEY needs a row here, because part_for dereferences its search result
  // without testing for the end. A new field therefore has to be added in both places.
  const Part parts[] = {
      {"date", flags.include_date, filename_date_value(values.document_date, date_format)},
      {"sender", flags.include_sender, values.sender},
      {"recipient", flags.include_recipient, values.recipient},
      {"location", flags.include_location, values.location},
      {"name", flags.include_name, values.subject},
      {"reference", flags.include_reference, values.reference},
      {"type", flags.include_type, values.document_type == UNKNOWN ? std::string("Unknown") : values.document_type},
      {"amount", flags.include_amount, values.amount},
      {"status", flags.include_status, values.status},
  };
  auto part_for = [&](std::string_view key) -> const Part& {
    return *std::find_if(std::begin(parts), std::end(parts), [&](const Part& part) { return part.key == key; });
  };

  std::vector<std::string_view> order;
  auto add_key = [&](std::string_view key) {
    // Unknown keys and repeats are skipped, so {"type", "date", "type"} gives type, then date.
    if (FIELD_BY_KEY.count(key) && std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  };
  if (options.field_order) {
    for (const auto& key : *options.field_order) add_key(key);
  }
  // Adds the fields the caller did not mention, so a partial order only moves fields and never
  // loses an included one.
  for (const auto& spec : FILENAME_FIELD_SPECS) add_key(spec.key);

  std::vector<std::string> written;
  for (std::string_view key : order) {
    const Part& part = part_for(key);
    if (!part.included) continue;
    // Subject and type stay even when unknown, so the name still shows that they are missing; the
    // not-applicable check below applies to them as well.
    if (key != "name" && key != "type" && part.value == UNKNOWN) continue;
    if (is_not_applicable(part.value)) continue;
    std::string literal = filename_safe_literal(part.value);
    // A value with nothing printable would only leave two separators side by side.
    if (text::strip(literal).empty()) continue;
    written.push_back(std::move(literal));
  }
  if (written.empty()) return "Unknown";
  // The separator gets the same replacements as the values, so a "/" between parts becomes its
  // look-alike.
  return text::join(written, filename_safe_literal(separator));
}

bool is_not_applicable(std::string_view value) {
  std::string letters;
  // Other characters are skipped and the remainder must match as a whole: "N.A." becomes "na" and
  // counts, "National" does not. An empty value is not treated as not applicable.
  for (char c : text::lower(text::strip(value))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) letters += c;
  }
  return letters == "na" || letters == "notapplicable";
}

bool valid_date_format(std::string_view value) {
  std::string pattern = text::upper(value);
  int day = 0;
  int month = 0;
  int year = 0;
  int tokens = 0;
  // Counting all tokens as well as each kind rejects surplus ones: "DD-MM-YYYYYY" splits into DD,
  // MM, YYYY and YY, which makes four tokens and two years.
  for (const auto& match : date_format_token_re().find_all(pattern)) {
    std::string_view token = match.group();
    ++tokens;
    if (token == "DD") ++day;
    if (token == "MM") ++month;
    if (token == "YY" || token == "YYYY") ++year;
  }
  return tokens == 3 && day == 1 && month == 1 && year == 1;
}

// Running this twice changes nothing more, because no replacement is itself replaced or removed.
// That matters since build_filename and sanitize_filename_base both apply it. The result can be
// longer in bytes than the input, as a one-byte "/" turns into three bytes, so length limits
// belong after this step.
std::string filename_safe_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char32_t c : text::to_u32(value)) {
    if (removed_from_names(c)) continue;
    if (const char* replacement = look_alike(c)) {
      out += replacement;
    } else {
      out += text::to_utf8(c);
    }
  }
  return out;
}

std::string format_filename_date(std::string_view value, std::string_view date_format) {
  std::string parsed = parse_date_value(value);
  if (parsed == UNKNOWN) return std::string(value);
  std::vector<std::string> pieces = text::split(parsed, "-");
  // Ensures that std::stoi below only sees two digits; any other shape returns the value as it
  // came.
  if (pieces.size() != 3 || pieces[2].size() != 2 || !text::is_all_decimal(pieces[2])) return std::string(value);
  const std::string& day = pieces[0];
  const std::string& month = pieces[1];
  const std::string& year = pieces[2];
  // Two-digit years split at 50: "49" becomes 2049 and "50" becomes 1950.
  std::string full_year = (std::stoi(year) < 50 ? "20" : "19") + year;

  // Lets lower-case styles work, but literal letters are upper-cased too: "on dd.mm.yy" gives "ON
  // 05.03.24".
  std::string pattern = text::upper(date_format);
  if (!valid_date_format(pattern)) pattern = FALLBACK_DATE_FORMAT;
  // All tokens are replaced in a single pass over the style. A parsed "05-03-24" with "YYYY-MM-DD"
  // gives "2024-03-05".
  std::string rendered = date_format_token_re().sub(
      [&](const re::Match& match) {
        std::string_view token = match.group();
        if (token == "DD") return day;
        if (token == "MM") return month;
        if (token == "YY") return year;
        return full_year;
      },
      pattern);
  return filename_safe_literal(rendered);
}

std::string filename_date_value(std::string_view value, std::string_view date_format) {
  std::string trimmed = text::strip(value);
  std::string lowered = text::lower(trimmed);
  // The sentinels themselves, so that the composition leaves them out in any case.
  if (lowered == UNKNOWN) return UNKNOWN;
  if (lowered == NOT_APPLICABLE) return NOT_APPLICABLE;
  return format_filename_date(trimmed, date_format);
}

std::string sanitize_filename_base(std::string_view base_name, std::string_view platform_name,
                                   int reserved_suffix_units, std::string_view extension) {
  // Cleaning comes first, so blanks and end characters exposed by removed characters are still
  // collapsed and stripped.
  std::string base = text::strip(text::collapse_whitespace(filename_safe_literal(base_name)), END_CHARACTERS);
  if (base.empty()) return UNKNOWN;
  long reserved = std::max(0, reserved_suffix_units);

  if (platform_name == WINDOWS) {
    // Done before the cut so that the added "_" counts towards the length.
    if (windows_reserved_filename(base)) base = "_" + base;
    // Signed arithmetic, because a long extension plus the suffix can exceed 255. The room then
    // turns negative, truncate_utf16 returns nothing and the name ends as "unknown".
    long room = static_cast<long>(WINDOWS_FILENAME_COMPONENT_UNITS) - static_cast<long>(utf16_units(extension)) -
                reserved;
    // The cut may leave a blank or dot at the end, which Windows does not keep at the end of a
    // name.
    base = text::rstrip(truncate_utf16(base, room), " .");
  } else {
    // A longer name would make the rename fail; cut it between code points.
    long room = static_cast<long>(FILENAME_COMPONENT_BYTES) - static_cast<long>(extension.size()) - reserved;
    if (room < static_cast<long>(base.size())) {
      base = text::rstrip(text::prefix_bytes(base, room > 0 ? static_cast<size_t>(room) : 0), END_CHARACTERS);
    }
  }
  return base.empty() ? UNKNOWN : base;
}

size_t utf16_units(std::string_view value) {
  size_t units = 0;
  // Characters above U+FFFF need a surrogate pair in UTF-16 and so count as two units.
  for (char32_t c : text::to_u32(value)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

std::string truncate_utf16(std::string_view value, long max_units) {
  if (max_units <= 0) return "";
  std::u32string kept;
  long units = 0;
  for (char32_t c : text::to_u32(value)) {
    units += c > 0xFFFF ? 2 : 1;
    // Stops before a character that does not fit whole, so a surrogate pair is never split. With
    // one ordinary character, two pairs and a limit of 4, the count runs 1, 3, 5 and the first two
    // characters are kept.
    if (units > max_units) break;
    kept += c;
  }
  return text::to_utf8(kept);
}

bool windows_reserved_filename(std::string_view value) {
  // Without a dot, find returns npos and the whole value is taken. "nul .txt" gives "nul ", which
  // matches NUL after trimming, while "COM10" matches nothing.
  std::string_view stem = value.substr(0, value.find('.'));
  std::string key = text::upper(text::rstrip(stem, " ."));
  return std::find(WINDOWS_RESERVED_STEMS.begin(), WINDOWS_RESERVED_STEMS.end(), key) != WINDOWS_RESERVED_STEMS.end();
}

bool paths_equal(const stdfs::path& left, const stdfs::path& right, std::string_view platform_name) {
  if (platform_name == WINDOWS) {
    return text::casefold(fs::absolute(left).string()) == text::casefold(fs::absolute(right).string());
  }
  return fs::resolved(left) == fs::resolved(right);
}

stdfs::path unique_path(const stdfs::path& folder, std::string_view base_name,
                        const std::optional<stdfs::path>& current_path, const UniquePathOptions& options) {
  // The name is only free at the moment of the check and is not claimed. Callers that go on to
  // move a file should use rename_to_unique_path, which copes with losing it.
  return first_free_candidate(folder, base_name, current_path, options, 0).path;
}

stdfs::path rename_to_unique_path(const stdfs::path& current_path, std::string_view base_name,
                                  std::string_view platform_name, const RenameWatch& watch) {
  const stdfs::path folder = current_path.parent_path();
  UniquePathOptions options;
  options.platform_name = std::string(platform_name);
  int first_counter = 0;
  stdfs::path destination;
  for (int attempt = 0; attempt < RENAME_ATTEMPTS; ++attempt) {
    Candidate candidate = first_free_candidate(folder, base_name, current_path, options, first_counter);
    destination = candidate.path;
    // Returns before the hook and the watch are called, so a file that already has the right name
    // causes no notification.
    if (paths_equal(destination, current_path, platform_name)) return current_path;
    if (before_rename_hook()) before_rename_hook()(destination);
    // May run several times in one call, each time with another name, whereas `after` runs at most
    // once, after the rename that worked.
    if (watch.before) watch.before(current_path, destination);
    try {
      rename_file_no_replace(current_path, destination);
    } catch (const stdfs::filesystem_error& error) {
      // Only a taken name is worth another try; the bare throw passes other failures on unchanged.
      // If counter 0 is lost, the next search starts at 1.
      if (error.code() != std::errc::file_exists) throw;
      // Someone took the name since it was chosen: never that one again.
      first_counter = candidate.counter + 1;
      continue;
    }
    if (watch.after) watch.after(current_path, destination);
    return destination;
  }
  throw stdfs::filesystem_error("no free name found: every chosen name was taken before the rename, " +
                                    std::to_string(RENAME_ATTEMPTS) + " times",
                                current_path, destination, std::make_error_code(std::errc::file_exists));
}

namespace naming_testing {

// Passing an empty function removes the hook, since the rename tests it before calling.
void set_before_rename_hook(std::function<void(const stdfs::path&)> hook) { before_rename_hook() = std::move(hook); }

}  // namespace naming_testing

}  // namespace velmar
