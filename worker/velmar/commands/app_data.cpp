/*
 * Writes the config file and the learning store into one JSON document and restores them from such
 * a document. Both directions pass the store through normalized_learning_text, so a restored store
 * has the same form as an exported one. Export builds the whole document in memory before it opens
 * its target. Import keeps a strict order: check the document, copy the current files to a new
 * backup folder, hold their bytes in memory, replace both, then clear the caches. FileState
 * carries one file through these steps.
 */
#include "velmar/commands/app_data.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "velmar/foundation/config.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/learning/corrections.h"
#include "velmar/learning/learned_rules.h"
#include "velmar/learning/learned_rules_management.h"
#include "velmar/support/clock.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr std::string_view CONFIG_NAME = "config.toml";
constexpr std::string_view CORRECTIONS_NAME = "corrections.jsonl";
const json::WriteOptions BACKUP_FILE_FORM{true, true, false, 2};

// An absent file and an empty one differ: {false, ""} makes replace_file delete the target, {true,
// ""} makes it write zero bytes.
struct FileState {
  bool present = false;
  std::string text;
};

stdfs::path config_of(const AppDataFiles& files) {
  return files.config_path ? *files.config_path : settings().USER_CONFIG_PATH;
}
stdfs::path corrections_of(const AppDataFiles& files) {
  return files.corrections_path ? *files.corrections_path : default_corrections_path();
}

// One of the user's two files as it is now; a name that is there but is not
// a readable regular file is an error.
FileState current_file(const stdfs::path& path) {
  if (!fs::lexists(path)) return {};
  return {true, fs::read_file(path)};
}

// The same for a backup, which holds text, so the file must be UTF-8 within the limit.
FileState current_text(const stdfs::path& path, std::string_view name) {
  if (!fs::lexists(path)) return {};
  fs::LimitedRead read = fs::read_regular_file_limited(path, MAX_IMPORT_BYTES);
  if (read.too_large) throw AppDataRejected(std::string(name) + " is too large");
  if (!text::is_valid_utf8(read.bytes)) throw AppDataRejected(std::string(name) + " is not valid UTF-8");
  return {true, std::move(read.bytes)};
}

// Writes or removes one file without locks; a failed write leaves the old file.
void replace_file(const stdfs::path& path, const FileState& state) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  if (!state.present) {
    // remove returns false when nothing is there, so putting "absent" over an absent file
    // succeeds.
    stdfs::remove(path);
    return;
  }
  atomic_write_file(path, state.text, /*sync_folder=*/false);
}

// UTC to the second: 1767225600 becomes 20260101-000000, so folder names sort in time order.
std::string utc_stamp() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock::now());
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &parts);
  return buffer;
}

// A folder of its own for this restore, even when another one ran in the same second.
stdfs::path new_backup_folder(const stdfs::path& backups) {
  stdfs::create_directories(backups);
  const std::string base = "app-data-import-" + utc_stamp();
  // create_directory returns false for a folder that already exists, so that one is left alone and
  // the next name is tried: base, then base-2, then base-3.
  for (int attempt = 1;; ++attempt) {
    stdfs::path folder = backups / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    if (stdfs::create_directory(folder)) return folder;
  }
}

// Copies the bytes, then the permissions and both times of the original.
stdfs::path copy_keeping_times(const stdfs::path& source, const stdfs::path& folder) {
  const stdfs::path target = folder / source.filename();
  stdfs::copy_file(source, target, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(target, stdfs::status(source).permissions());
  struct stat info {};
  // The times go on last because writing the bytes sets them anew; when stat fails, the copy just
  // keeps its own times.
  if (::stat(source.c_str(), &info) == 0) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  }
  return target;
}

const Table& file_entry(const Table& files, std::string_view name) {
  const Value& entry = files.get(name);
  if (!entry.is_table()) throw AppDataRejected(std::string(name) + " payload must be an object");
  return entry.as_table();
}

FileState imported_file(const Table& files, std::string_view name) {
  const Table& entry = file_entry(files, name);
  const Value& present = entry.get("present");
  if (!present.is_bool()) throw AppDataRejected(std::string(name) + " present flag must be true or false");
  // Missing contents count as empty text, so {"present": false} alone is a valid entry. The type
  // is checked even when present is false.
  const Value contents = entry.contains("contents") ? entry.get("contents") : Value("");
  if (!contents.is_string()) throw AppDataRejected(std::string(name) + " contents must be text");
  return {present.as_bool(), contents.as_string()};
}

}  // namespace

// The count is stored only on success; an exception leaves the caller's value as it was. Text
// without records gives an empty string, otherwise each record ends with a line feed.
std::string normalized_learning_text(std::string_view text, size_t* record_count) {
  std::string out;
  size_t records = 0;
  size_t line_number = 0;
  for (std::string_view line : store_text_lines(text)) {
    // Blank lines count here but not in records, so an error names the line as an editor shows it:
    // in "{}\n\nnot json" the bad line is 3.
    ++line_number;
    if (store_line_is_blank(line)) continue;
    // Tested before parsing, so record 10,000 is accepted and the next non-blank line is refused
    // whatever it holds.
    if (records == MAX_IMPORT_RECORDS) throw AppDataRejected("corrections.jsonl has too many records");
    Value parsed;
    try {
      parsed = json::parse(line);
    } catch (const json::ParseError&) {
      throw AppDataRejected("corrections.jsonl line " + std::to_string(line_number) + " is invalid JSON");
    }
    if (!parsed.is_table())
      throw AppDataRejected("corrections.jsonl line " + std::to_string(line_number) + " must be an object");
    LearningRecord record = std::move(parsed.as_table());
    // The kind is worked out from the record as it was stored, before the fields below change.
    const std::string kind = record_kind(record);
    record.set("schema_version", CORRECTION_RECORD_SCHEMA_VERSION);
    record.set("record_kind", kind);
    if (!record.contains("positive_learning")) record.set("positive_learning", List{});
    record.erase("ocr_text");
    if (records > 0) out += '\n';
    out += json::dump(Value(std::move(record)), json::SORTED_RAW);
    ++records;
  }
  if (records > 0) out += '\n';
  if (record_count != nullptr) *record_count = records;
  return out;
}

AppDataExport export_app_data(const stdfs::path& export_path, const AppDataFiles& files) {
  const stdfs::path config_path = config_of(files);
  const stdfs::path corrections_path = corrections_of(files);
  refuse_export_over_app_files(export_path, corrections_path, config_path);
  const FileState config = current_text(config_path, CONFIG_NAME);
  FileState corrections = current_text(corrections_path, CORRECTIONS_NAME);
  size_t records = 0;
  if (corrections.present) corrections.text = normalized_learning_text(corrections.text, &records);

  auto entry = [](const FileState& state) { return Table{{"present", state.present}, {"contents", state.text}}; };
  const Table document{{"format", APP_DATA_FORMAT},
                       {"version", APP_DATA_VERSION},
                       {"app_version", settings().APP_VERSION},
                       {"exported_at", clock::utc_now_iso()},
                       {"files", Table{{std::string(CONFIG_NAME), entry(config)}, {std::string(CORRECTIONS_NAME), entry(corrections)}}}};
  // Nothing on disk has changed up to here, so a refused store leaves an earlier export intact;
  // opening with trunc then empties it.
  if (export_path.has_parent_path()) stdfs::create_directories(export_path.parent_path());
  std::ofstream out(export_path, std::ios::binary | std::ios::trunc);
  out << json::dump(Value(document), BACKUP_FILE_FORM) << '\n';
  // Buffered bytes can fail as late as this flush, on a full disk for instance, so the stream is
  // tested only afterwards.
  out.flush();
  if (!out)
    throw stdfs::filesystem_error("cannot write app data export", export_path,
                                  std::make_error_code(std::errc::io_error));
  return {config.present, records};
}

AppDataImport import_app_data(const stdfs::path& import_path, const AppDataFiles& files) {
  const stdfs::path config_path = config_of(files);
  const stdfs::path corrections_path = corrections_of(files);

  const fs::LimitedRead read = fs::read_regular_file_limited(import_path, MAX_APP_DATA_FILE_BYTES);
  if (read.too_large) throw AppDataRejected("app data import is too large");
  // The depth limit applies while parsing, so excess nesting fails here, before format or version
  // is looked at.
  Value document = json::parse(read.bytes, json::IMPORT_MAX_DEPTH);
  if (!document.is_table()) throw AppDataRejected("app data import must be a JSON object");
  const Table& root = document.as_table();
  const Value& format = root.get("format");
  const bool known = format.is_string() &&
                     (format.as_string() == APP_DATA_FORMAT ||
                      std::find(std::begin(LEGACY_APP_DATA_FORMATS), std::end(LEGACY_APP_DATA_FORMATS),
                                format.as_string()) != std::end(LEGACY_APP_DATA_FORMATS));
  if (!known) throw AppDataRejected("not a Talvesh app data export");
  const Value& version = root.get("version");
  if (!version.is_number() || version != Value(APP_DATA_VERSION))
    throw AppDataRejected("unsupported Talvesh app data version");
  if (!root.get("files").is_table()) throw AppDataRejected("app data export is missing files");
  const Table& entries = root.get("files").as_table();
  const FileState config = imported_file(entries, CONFIG_NAME);
  FileState corrections = imported_file(entries, CORRECTIONS_NAME);

  // Contents of an entry marked absent are never written, so they get no size or syntax check.
  if (config.present) {
    if (config.text.size() > MAX_IMPORT_BYTES) throw AppDataRejected("config.toml is too large");
    try {
      // Called for its exception alone: the text is restored as it came, not rewritten from the
      // parsed form.
      parse_config_text(config.text);
    } catch (const ConfigTextInvalid& invalid) {
      throw AppDataRejected(std::string("config.toml is invalid: ") + invalid.what());
    }
  }
  size_t records = 0;
  if (corrections.present) {
    if (corrections.text.size() > MAX_IMPORT_BYTES) throw AppDataRejected("corrections.jsonl is too large");
    corrections.text = normalized_learning_text(corrections.text, &records);
  }

  AppDataImport result{config.present, records, {}};
  // A bare file name has an empty parent path; "." then puts the backups in the working directory.
  const stdfs::path backups = (config_path.has_parent_path() ? config_path.parent_path() : stdfs::path(".")) / "backups";
  std::optional<stdfs::path> folder;
  for (const stdfs::path& current : {config_path, corrections_path}) {
    if (!fs::lexists(current)) continue;
    // Made at the first file found, so a restore with no current files leaves no backup folder.
    if (!folder) folder = new_backup_folder(backups);
    result.backups.push_back(copy_keeping_times(current, *folder));
  }

  // Kept in memory for the rollback below. These reads skip the UTF-8 check of current_text, so a
  // current file with bad bytes can still be replaced; an unreadable one throws before either file
  // is changed.
  const FileState old_config = current_file(config_path);
  const FileState old_corrections = current_file(corrections_path);
  try {
    replace_file(config_path, config);
    replace_file(corrections_path, corrections);
  } catch (...) {
    // Both are put back whichever write failed, and a file that did not exist before is removed
    // again. The first error is then rethrown.
    replace_file(config_path, old_config);
    replace_file(corrections_path, old_corrections);
    throw;
  }

  // Reached only once both files are in place; without it, later loads in this process could still
  // answer from the old contents.
  clear_config_caches();
  clear_correction_cache();
  clear_learning_index_cache();
  return result;
}

Table app_data_export_reply(const AppDataExport& result) {
  return Table{{"config", result.config}, {"corrections", result.corrections}};
}

Table app_data_import_reply(const AppDataImport& result) {
  List backups;
  for (const stdfs::path& path : result.backups) backups.push_back(path.string());
  return Table{{"config", result.config}, {"corrections", result.corrections}, {"backups", std::move(backups)}};
}

}  // namespace velmar
