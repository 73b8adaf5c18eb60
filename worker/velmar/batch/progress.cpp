#include "velmar/batch/progress.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "velmar/foundation/platform_io.h"
#include "velmar/support/text.h"

namespace velmar {

namespace stdfs = std::filesystem;

namespace {

std::optional<stdfs::path> path_from_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string trimmed = text::strip(value);
  if (trimmed.empty()) return std::nullopt;
  return stdfs::path(trimmed);
}

// Only tabs and line feeds would break the line's fields; a carriage return
// is left as it is.
std::string single_line(std::string_view message) {
  std::string line(message);
  for (char& c : line)
    if (c == '\t' || c == '\n') c = ' ';
  return line;
}

// The folder sync is left out: these files are rewritten every second and
// only need to be whole, not durable.
void write_shared_text(const stdfs::path& path, std::string_view body) {
  try {
    if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
    atomic_write_file(path, body, /*sync_folder=*/false);
  } catch (...) {
    // A status file the batch cannot write must not stop the batch.
  }
}

}  // namespace

std::optional<stdfs::path> progress_path() { return path_from_environment(PROGRESS_FILE_ENV); }

std::optional<stdfs::path> main_status_path() { return path_from_environment(MAIN_STATUS_FILE_ENV); }

std::string format_progress_line(int64_t completed, int64_t total, std::string_view message) {
  return std::to_string(completed < 0 ? 0 : completed) + "\t" + std::to_string(total < 0 ? 0 : total) + "\t" +
         single_line(message);
}

std::string format_main_status(std::string_view message) { return text::strip(single_line(message)); }

void write_progress(int64_t completed, int64_t total, std::string_view message) {
  if (std::optional<stdfs::path> path = progress_path())
    write_shared_text(*path, format_progress_line(completed, total, message));
}

void write_main_status(std::string_view message) {
  if (std::optional<stdfs::path> path = main_status_path()) write_shared_text(*path, format_main_status(message));
}

}  // namespace velmar
