// Turns a document's details into its new file name and finds a free name for
// it in the document's folder. Nothing here ever replaces an existing file.
// The module keeps no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/fields.h"
#include "velmar/foundation/models.h"
#include "velmar/foundation/platform_io.h"

namespace velmar {

namespace stdfs = std::filesystem;

// A date style is literal text around these tokens; a run of four Y is one token.
inline constexpr std::string_view DATE_FORMAT_TOKEN_RE = "YYYY|YY|DD|MM";
// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9.
extern const std::vector<std::string> WINDOWS_RESERVED_STEMS;
// Per name on Windows, in UTF-16 code units, extension and counter included.
inline constexpr size_t WINDOWS_FILENAME_COMPONENT_UNITS = 255;
// Per name elsewhere (NAME_MAX), in bytes, extension and counter included.
inline constexpr size_t FILENAME_COMPONENT_BYTES = 255;
// How often a rename may find its chosen name taken before it gives up.
inline constexpr int RENAME_ATTEMPTS = 100;

// The nine values a file name is composed from, in composition order.
struct FilenameValues {
  std::string subject = UNKNOWN;
  std::string document_type = UNKNOWN;
  std::string document_date = UNKNOWN;
  std::string sender = UNKNOWN;
  std::string recipient = UNKNOWN;
  std::string reference = UNKNOWN;
  std::string amount = UNKNOWN;
  std::string location = UNKNOWN;
  std::string status = UNKNOWN;
};
FilenameValues filename_values(const DocumentDetails& details);

struct FilenameOptions {
  FieldFlags flags{};                                   // date, name and type on
  std::optional<std::vector<std::string>> field_order{};  // field keys first; none: filename order
  std::optional<std::string> separator{};               // none: the active format's
  std::optional<std::string> date_format{};             // none: the active format's
};

// The base name (no extension), never empty: "Unknown" when no part is left.
// An unknown subject is written "unknown", an unknown type "Unknown"; other
// unknown and every not-applicable value is left out.
std::string build_filename(const FilenameValues& values, const FilenameOptions& options = {});

// "n/a", "N.A.", "NA", "Not applicable"...: only a-z and 0-9 of the trimmed,
// lower-cased value are compared.
bool is_not_applicable(std::string_view value);
// DD once, MM once and one of YY or YYYY once, in any case, nothing more.
bool valid_date_format(std::string_view value);
// Look-alikes for the characters file systems forbid ("/" gives U+2215...);
// control, bidirectional-control and invalid characters removed.
std::string filename_safe_literal(std::string_view value);
// The date in the style (an invalid style counts as "DD-MM-YY"); a value that
// is not a date comes back as it is.
std::string format_filename_date(std::string_view value, std::string_view date_format);
// As format_filename_date, but "unknown" and "n/a" in any case come back as
// the sentinels, so the composition leaves them out.
std::string filename_date_value(std::string_view value, std::string_view date_format);

// A base name the platform accepts: look-alikes, white space collapsed, " .-_"
// stripped from the ends, "unknown" when nothing is left. On "win32" reserved
// stems get a "_" and the name is cut to 255 UTF-16 units; elsewhere to 255
// bytes at a code point boundary. Either way room is left for the extension
// and for `reserved_suffix_units` more (the counter suffix, which is ASCII).
std::string sanitize_filename_base(std::string_view base_name,
                                   std::string_view platform_name = current_platform_name(),
                                   int reserved_suffix_units = 0, std::string_view extension = ".pdf");

size_t utf16_units(std::string_view value);
// The longest prefix of at most max_units UTF-16 units; "" when max_units <= 0.
std::string truncate_utf16(std::string_view value, long max_units);
// The part before the first dot, trailing blanks and dots removed, is a reserved stem.
bool windows_reserved_filename(std::string_view value);

// Windows: absolute paths compared case-folded; elsewhere fully resolved paths.
bool paths_equal(const stdfs::path& left, const stdfs::path& right,
                 std::string_view platform_name = current_platform_name());

struct UniquePathOptions {
  std::string platform_name = std::string(current_platform_name());
  std::optional<std::string> extension{};     // none: the present file's, else ".pdf"
  std::vector<stdfs::path> reserved_paths{};  // names already promised to other files
};

// The first free name folder/base + "" / " (1)" / " (2)"... + extension. A
// name that exists (a dangling symbolic link too), is reserved, or on Windows
// matches a folder entry case-folded is not free, except the present path
// itself. Throws std::invalid_argument "Invalid filename extension: '...'"
// for an empty extension, "." or "..", or one holding a slash or backslash.
stdfs::path unique_path(const stdfs::path& folder, std::string_view base_name,
                        const std::optional<stdfs::path>& current_path = std::nullopt,
                        const UniquePathOptions& options = {});

// Told of every rename attempt of rename_to_unique_path: `before` with the
// chosen name just before the attempt (a throw from it ends the call before
// anything moves), `after` once the file bears that name.
struct RenameWatch {
  std::function<void(const stdfs::path& from, const stdfs::path& to)> before;
  std::function<void(const stdfs::path& from, const stdfs::path& to)> after;
};

// Renames the file to the first free name in its folder and returns the path
// it has afterwards (the present one when it already bears that name). A name
// taken between the choice and the rename moves the counter on; after
// RENAME_ATTEMPTS such losses it throws std::filesystem::filesystem_error
// (file_exists). Every other rename failure reaches the caller unchanged.
stdfs::path rename_to_unique_path(const stdfs::path& current_path, std::string_view base_name,
                                  std::string_view platform_name = current_platform_name(),
                                  const RenameWatch& watch = {});

// Seams for tests; not for production callers and not thread-safe.
namespace naming_testing {
// Called by rename_to_unique_path with the chosen destination just before
// each rename attempt.
void set_before_rename_hook(std::function<void(const stdfs::path&)> hook);
}  // namespace naming_testing

}  // namespace velmar
