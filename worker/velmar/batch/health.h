// The dependency check before a batch or a manual review: the Poppler tools
// (for PDFs), the OCR helper, the local model runtime running and the
// configured model installed. With auto_setup it repairs what it can: starts
// the runtime, creates its identity key, and downloads the model once after
// asking, shown through tashpin. Also the runtime operations the model list
// and model changes reuse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/batch/applescript.h"
#include "velmar/foundation/config.h"
#include "velmar/support/process.h"
#include "velmar/support/value.h"

namespace velmar::health {

namespace stdfs = std::filesystem;

inline constexpr const char* OLLAMA_APP = "/Applications/Ollama.app";
inline constexpr double OLLAMA_STARTUP_TIMEOUT_SECONDS = 45;
inline constexpr double OLLAMA_STARTUP_POLL_SECONDS = 2;
inline constexpr double OLLAMA_MODEL_PULL_TIMEOUT_SECONDS = 3600;
inline constexpr double IDENTITY_KEY_TIMEOUT_SECONDS = 30;
inline constexpr double VISION_HELPER_BUILD_TIMEOUT_SECONDS = 120;
inline constexpr const char* SETUP_DIALOG_TITLE = "Talvesh setup";

// The runtime's download page for a platform ("darwin", "win32", else Linux).
std::string ollama_download_url(std::string_view platform_name = current_platform_name());

// Everything the check reads and the waits it makes, so a test can point it
// at stand-ins and shorten the waits.
struct HealthSetup {
  WorkerSettings config;                // the tools, the model, the runtime's address
  std::string platform_name;            // "darwin", "win32", "linux"
  stdfs::path home;                     // OLLAMA_DIR is home/.ollama
  std::string ssh_keygen = "/usr/bin/ssh-keygen";
  std::string xcrun = "/usr/bin/xcrun";
  std::string ollama_app = OLLAMA_APP;
  double startup_timeout_seconds = OLLAMA_STARTUP_TIMEOUT_SECONDS;
  double startup_poll_seconds = OLLAMA_STARTUP_POLL_SECONDS;
  applescript::DialogSetup dialog;
  // Starts `serve` detached (null streams, a new session, no inherited descriptor).
  std::function<pid_t(const std::string& executable)> start_serve;
};
// This process: its settings, platform, home folder and dialogs.
HealthSetup health_setup(const WorkerSettings& config = settings());

stdfs::path ollama_dir(const HealthSetup& setup);  // OLLAMA_DIR
stdfs::path ollama_key(const HealthSetup& setup);  // OLLAMA_KEY: id_ed25519 in OLLAMA_DIR

// Error texts in the check's order; empty when all is well.
std::vector<std::string> check_dependencies(bool auto_setup = false, bool require_pdf_tools = true,
                                            const HealthSetup& setup = health_setup());
// The report the batch shows; empty for no errors.
std::string format_dependency_report(const std::vector<std::string>& errors);

// A file with, outside Windows, at least one execute permission bit.
bool executable_exists(const std::string& executable, std::string_view platform_name = current_platform_name());

std::vector<std::string> ensure_ollama_ready(bool auto_setup = false, const HealthSetup& setup = health_setup());
// The runtime tool's `list`, 20 s; throws process::StartError.
process::RunResult ollama_list(const HealthSetup& setup = health_setup());
// Empty when the listing fails.
std::set<std::string> installed_ollama_models(const HealthSetup& setup = health_setup());
// Starts the runtime and waits for `list` to answer; true when it does.
bool start_ollama(const HealthSetup& setup = health_setup());
void remove_obsolete_ollama_models(const std::set<std::string>& installed, const HealthSetup& setup = health_setup());

// The first-run download with its question; an error text or empty.
std::string pull_ollama_model(const HealthSetup& setup = health_setup());
// The download through the runtime's HTTP interface with byte-count progress
// lines; an error text or empty.
std::string pull_ollama_model_with_progress(const std::string& model, const HealthSetup& setup = health_setup());

struct PullProgress {
  int64_t completed = 0;
  int64_t total = 0;
  std::string message;
  bool operator==(const PullProgress&) const = default;
};
PullProgress ollama_pull_progress(const Table& payload, const std::string& model);

std::string ensure_ollama_identity_key(const HealthSetup& setup = health_setup());

// macOS: the OCR helper is missing, or older than its source.
bool vision_helper_needs_rebuild(const HealthSetup& setup = health_setup());
std::string rebuild_vision_helper(const HealthSetup& setup = health_setup());

// Terminal control sequences removed, carriage-return runs as line breaks,
// the last 12 non-blank lines trimmed.
std::string clean_command_output(std::string_view text);
// "2 KB", "1.0 GB", "1023 bytes" (powers of 1,024; negative counts as 0).
std::string format_download_size(int64_t byte_count);

}  // namespace velmar::health
