// The complete app backup: config.toml and the learning store in one JSON
// file, and its restore, which checks everything before it touches a file,
// keeps copies of the current files, and puts them back when a replacement fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

inline constexpr std::string_view APP_DATA_FORMAT = "marlox-app-data";
inline constexpr std::string_view LEGACY_APP_DATA_FORMATS[] = {"quelt-velmar-app-data"};
inline constexpr int APP_DATA_VERSION = 1;
inline constexpr size_t MAX_IMPORT_BYTES = 26'214'400;  // per file, in UTF-8 bytes
inline constexpr size_t MAX_IMPORT_RECORDS = 10'000;
// The backup file itself: both files at their limit with every byte written
// as a six-character escape, and room for the envelope.
inline constexpr size_t MAX_APP_DATA_FILE_BYTES = 2 * 6 * MAX_IMPORT_BYTES + 65'536;

// A backup that is refused or a store that cannot be backed up; what() is the message.
class AppDataRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AppDataFiles {
  std::optional<stdfs::path> config_path;       // the user's config.toml; the configured one when none
  std::optional<stdfs::path> corrections_path;  // the learning store; the configured one when none
};

struct AppDataExport {
  bool config = false;     // config.toml was there
  size_t corrections = 0;  // learning records written
};
struct AppDataImport {
  bool config = false;
  size_t corrections = 0;
  std::vector<stdfs::path> backups;  // copies of the files that were replaced
};

// The learning text as a backup holds it: one sorted line per record, stamped
// with its schema and kind, stored OCR text removed. Throws AppDataRejected
// on a line that is not a JSON object or past MAX_IMPORT_RECORDS records.
std::string normalized_learning_text(std::string_view text, size_t* record_count = nullptr);

AppDataExport export_app_data(const stdfs::path& export_path, const AppDataFiles& files = {});
AppDataImport import_app_data(const stdfs::path& import_path, const AppDataFiles& files = {});

// The replies: {"config", "corrections"} and {"config", "corrections", "backups"}.
Table app_data_export_reply(const AppDataExport& result);
Table app_data_import_reply(const AppDataImport& result);

}  // namespace velmar
