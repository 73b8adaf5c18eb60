// The one-line status files that the progress window and the main application
// poll: the progress file ("completed<TAB>total<TAB>message") and the
// main-status file (one line of review status). Each is named by an
// environment variable and replaced as a whole, so a reader never sees half a
// line. Writing them never fails the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

inline constexpr std::string_view PROGRESS_FILE_ENV = "MARLOX_PROGRESS_FILE";
inline constexpr std::string_view MAIN_STATUS_FILE_ENV = "MARLOX_MAIN_STATUS_FILE";

// The trimmed value of the variable; none when it is unset or blank.
std::optional<std::filesystem::path> progress_path();
std::optional<std::filesystem::path> main_status_path();

// "completed\ttotal\tmessage" without a final newline; negative counts are
// written as 0 (a total of 0 means the amount of work is unknown); each tab
// and line feed in the message becomes one blank.
std::string format_progress_line(int64_t completed, int64_t total, std::string_view message);
// The message with tabs and line feeds as blanks, trimmed at both ends.
std::string format_main_status(std::string_view message);

// Replace the file when its variable names one; every failure is ignored.
void write_progress(int64_t completed, int64_t total, std::string_view message = "");
void write_main_status(std::string_view message);

}  // namespace velmar
