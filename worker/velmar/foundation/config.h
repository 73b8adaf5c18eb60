// The worker's configuration: where config.toml lives, how the user's file is
// laid over the bundled defaults, the settings derived from them once at
// start, the active filename format, where outside programs are found, and
// how the user's file is rewritten.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/platform_io.h"
#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

inline constexpr std::string_view DEFAULT_FIELD_SEPARATOR = " - ";
inline constexpr std::string_view DEFAULT_DATE_FORMAT = "DD-MM-YY";
inline constexpr std::string_view DEFAULT_NAME_ORDER = "given-family";
inline constexpr std::string_view DEFAULT_PRESET_NAME = "General documents";
inline const std::vector<std::string> NAME_ORDERS = {"given-family", "family-given"};
// Built-in filename format names and their fixed ids, in display order.
extern const std::vector<std::pair<std::string, std::string>> BUILT_IN_PRESET_IDS;

// Everything the worker derives when it starts. One consistent configuration
// per process: a run never sees the files change under it.
struct WorkerSettings {
  // Files and folders.
  std::vector<stdfs::path> BUNDLE_SEARCH_DIRS;
  stdfs::path PROJECT_DIR;       // the resource folder
  stdfs::path CONFIG_PATH;       // bundled default config.toml
  stdfs::path VERSION_PATH;
  stdfs::path USER_CONFIG_PATH;  // the user's config.toml; its folder is the user-data folder
  stdfs::path CORRECTIONS_PATH;  // learning store beside the user file
  std::string APP_VERSION = "0.0.0";

  // Outside programs, found once (a path, or the plain name when nothing was found).
  std::string PERNEL_EXECUTABLE = "pernel";
  std::string SARROW_EXECUTABLE = "sarrow";
  std::string TASHPIN_EXECUTABLE = "tashpin";
  std::string LINDQUA_EXECUTABLE = "lindqua";
  std::string PDFTOTEXT_EXECUTABLE = "pdftotext";
  std::string PDFTOPPM_EXECUTABLE = "pdftoppm";
  std::string PDFINFO_EXECUTABLE = "pdfinfo";
  std::string OLLAMA_EXECUTABLE = "ollama";
  std::string LLAMA_SERVER_EXECUTABLE = "llama-server";
  std::string SELVIK_EXECUTABLE = "selvik";  // the worker's dialog on Linux
  stdfs::path PERNEL_SOURCE;   // helpers/pernel.<ext> in the resource folder; never searched
  stdfs::path LINDQUA_SOURCE;

  // [renamer]
  bool DRY_RUN = false;
  std::string DEBUG_MODE = "failures";  // "all", "failures" or "off"
  bool HEALTH_CHECK = true;
  bool UPDATE_CHECK = true;
  // [performance]
  std::string PERFORMANCE_MODE = "balanced";  // "quality", "balanced" or "fast"
  int VISION_DPI = 225;                       // page-rendering resolution, 150..300
  bool TIMING_LOGS = false;
  Value BATCH_PARALLELISM = Value("auto");    // raw value; the batch interprets it
  // [output]
  bool INCLUDE_DATE = true;
  bool INCLUDE_SENDER = false;
  bool INCLUDE_NAME = true;
  bool INCLUDE_TYPE = true;
  bool INCLUDE_RECIPIENT = false;
  bool INCLUDE_REFERENCE = false;
  bool INCLUDE_AMOUNT = false;
  bool INCLUDE_LOCATION = false;
  bool INCLUDE_STATUS = false;
  std::vector<std::string> ACTIVE_FIELD_ORDER;  // field keys
  std::string ACTIVE_FIELD_SEPARATOR = std::string(DEFAULT_FIELD_SEPARATOR);
  std::string ACTIVE_DATE_FORMAT = std::string(DEFAULT_DATE_FORMAT);
  std::string ACTIVE_NAME_ORDER = std::string(DEFAULT_NAME_ORDER);
  // [ollama]
  std::string OLLAMA_MODEL;
  std::string OLLAMA_URL = "http://localhost:11434/api/generate";
  int OLLAMA_TIMEOUT_SECONDS = 15;  // 3..90
  std::string LLAMA_SERVER_URL = "http://127.0.0.1:11435/v1/chat/completions";
  std::vector<std::string> OLLAMA_OBSOLETE_MODELS;
  // [updates]
  std::string GITHUB_REPO;
  std::string RELEASE_API_URL = "https://api.github.com";  // the code host's release interface

  // The effective [output] section as read at start.
  Table OUTPUT;
  // config_key -> flag, as the batch enables fields.
  Table include_flags() const;
};

// The settings of this process: built once, on the first call (the worker's
// start-up makes it before any thread starts), which also switches the timing
// lines on or off; never changed afterwards. Thread-safe. Modules that can
// take the settings as a parameter do; this is for the rest.
const WorkerSettings& settings();
// Derives the settings afresh from the files and environment (start-up order:
// bundle folders, paths, legacy copy, program search, effective configuration),
// with the bundle around the running program or around program_dir.
WorkerSettings load_settings();
WorkerSettings load_settings(const stdfs::path& program_dir);
// Sets the constants of the key table (APP_VERSION and the paths excepted)
// from an effective configuration, in the table's order; invalid values are
// reported on standard error and replaced by their fallbacks.
void apply_config(WorkerSettings& settings, const Table& config);

// Held by a batch for its whole run: nothing may swap the settings under
// its threads.
class SettingsInUse {
 public:
  SettingsInUse();
  ~SettingsInUse();
  SettingsInUse(const SettingsInUse&) = delete;
  SettingsInUse& operator=(const SettingsInUse&) = delete;
  // Some batch of this process is running.
  static bool any();
};

// For tests: settings() answers `replacement` while this lives; the process's
// own settings stay as they were built. Refused with std::logic_error while a
// batch holds SettingsInUse (and ending one then aborts).
class ScopedSettings {
 public:
  explicit ScopedSettings(WorkerSettings replacement);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::unique_ptr<const WorkerSettings> current_;
  const WorkerSettings* previous_;
};

// --- Files ---------------------------------------------------------------
// TOML text that does not parse; what() is the parser's description on one
// line with the place it stopped.
class ConfigTextInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The text read as the configuration reader reads a file (key order kept).
Table parse_config_text(std::string_view text, std::string_view source_name = "config.toml");
// The parsed file, an empty table when it is not a regular file; on a read or
// parse error "Could not load {file name}: {error}" on standard error and an
// empty table. Key order is the file's.
Table load_config(const stdfs::path& config_path);
Table load_config();  // the bundled default
Table deep_merge(const Table& base, const Table& override_table);
// Both files read afresh and merged.
Table effective_config();

// --- Active filename format -------------------------------------------------
std::string active_preset_name();  // cached for the process
std::string active_preset_id();    // cached for the process
std::string stable_preset_id(std::string_view name);
std::vector<std::string> active_field_order_keys(const Table& output);
std::string active_field_separator(const Table& output);
std::string active_date_format(const Table& output);
std::string active_name_order(const Table& output);
void clear_config_caches();

// --- Rewriting the user's file ----------------------------------------------
// The user's file exists but cannot be read or parsed, so it is not replaced.
class ConfigFileUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the table as the user's config.toml atomically under the
// configuration locks, then clears the caches. Refuses (ConfigFileUnreadable,
// naming the file and its parse error) to replace a user file that exists but
// cannot be parsed, so a hand-edited file with a typo is never wiped. Other
// failures (std::filesystem::filesystem_error) leave the old file in place.
void write_user_config(const Table& config);
void write_user_config(const Table& config, const stdfs::path& user_config_path);
// The exact text write_user_config writes for a table.
std::string render_user_config(const Table& config);

// --- Locations and program search --------------------------------------------
// R, R/Resources, R/Frameworks, R/../Resources, R/../Frameworks, without
// repeats; R is the running program's folder unless given.
std::vector<stdfs::path> bundle_search_dirs();
std::vector<stdfs::path> bundle_search_dirs(const stdfs::path& program_dir);
// The first search folder holding a config.toml, else the first one.
stdfs::path resource_dir();
stdfs::path resource_dir(const std::vector<stdfs::path>& search_dirs);
// TALVESH_USER_CONFIG_PATH, else MARLOX_USER_CONFIG_PATH (trimmed, "~"
// expanded), else the platform's place for the user's config.toml.
stdfs::path user_config_path(std::string_view platform_name = current_platform_name());
// The user-data folders of the older application names, in the order they are tried.
std::vector<stdfs::path> legacy_user_dirs(std::string_view platform_name = current_platform_name());
// When user_dir does not exist, copies the first legacy folder that exists
// into it (links as links, never followed; errors ignored). Returns the
// folder copied from, or an empty path.
stdfs::path copy_legacy_user_data(const stdfs::path& user_dir, const std::vector<stdfs::path>& legacy_dirs);

// On Windows a name without a suffix is tried with ".exe" first.
std::vector<std::string> executable_names(std::string_view name,
                                          std::string_view platform_name = current_platform_name());
// D/E, D/bin/E, then D/S/E for each subfolder S, for every search folder D
// and every executable name E.
std::vector<std::string> bundled_executable_candidates(
    std::string_view name, const std::vector<std::string>& subfolders = {},
    std::string_view platform_name = current_platform_name(),
    const std::vector<stdfs::path>& search_dirs = bundle_search_dirs());
// The whole candidate list of one of the worker's outside programs ("pernel",
// "sarrow", "tashpin", "lindqua", "pdftotext", "pdftoppm", "pdfinfo",
// "ollama", "llama-server", "selvik"): the bundled candidates with the program's own
// subfolders, the platform's extra places, then the plain name.
std::vector<std::string> program_candidates(std::string_view name,
                                            std::string_view platform_name = current_platform_name(),
                                            const std::vector<stdfs::path>& search_dirs = bundle_search_dirs());
// The first candidate that is a regular file or is found on PATH (its PATH
// hit); the last candidate when none is.
std::string first_available_executable(const std::vector<std::string>& candidates);

}  // namespace velmar
