/*
 * Finds out whether the local tools, the OCR helper and the Ollama runtime with its model are in
 * place, and repairs what it can when automatic setup is on. check_dependencies collects problems
 * as texts and format_dependency_report turns them into one message for the user. Runtime setup
 * goes in steps that depend on each other: executable, running server, installed model, then
 * removal of old models. Most steps report failure as a returned text, where an empty string means
 * success. The HealthSetup argument carries settings, paths and time limits through the whole
 * chain.
 */
#include "velmar/batch/health.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "velmar/batch/progress.h"
#include "velmar/foundation/model_catalog.h"
#include "velmar/model/model_backend.h"
#include "velmar/support/fs.h"
#include "velmar/support/numbers.h"
#include "velmar/support/regex.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar::health {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Upper limit for command output quoted in a message; clean_command_output keeps the last lines.
constexpr size_t CLEANED_OUTPUT_LINES = 12;

// Prefers standard error and falls back to standard output when nothing readable is left of it,
// for instance when it held only terminal control sequences.
std::string cleaned_detail(const process::RunResult& result) {
  std::string detail = clean_command_output(result.err);
  return detail.empty() ? clean_command_output(result.out) : detail;
}

// A successful listing is the test for a running server. A command that cannot be run counts as
// not running instead of raising an error.
bool ollama_running(const HealthSetup& setup) {
  try {
    return ollama_list(setup).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the dialog's answer. The notices in ensure_ollama_ready ignore it; pull_ollama_model
// decides by it.
std::string show(const HealthSetup& setup, const std::string& message, const std::vector<std::string>& buttons,
                 const std::string& default_button) {
  return applescript::show_dialog(SETUP_DIALOG_TITLE, message, buttons, default_button, setup.dialog);
}

// The error_code form keeps a path that cannot be examined from throwing; it counts as no folder.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

// A model that is not in the catalogue, such as one the user configured, has no known size and
// gets the vague wording.
std::string approximate_size(const std::string& model) {
  const ModelSpec* spec = model_spec(model);
  return spec ? approximate_size_label(spec->approximate_size_bytes) : "several gigabytes";
}

// The download ran under tashpin in a process group of its own; whatever is
// left of that group once tashpin has ended (an `ollama pull` it could not
// stop) is ended with it.
process::RunResult run_download(const std::vector<std::string>& argv) {
  process::RunOptions options;
  options.timeout_seconds = OLLAMA_MODEL_PULL_TIMEOUT_SECONDS;
  options.end_group_on_exit = true;
  return process::run(argv, options);
}

}  // namespace

// Every name other than the two tested here gets the Linux page.
std::string ollama_download_url(std::string_view platform_name) {
  if (platform_name == "darwin") return "https://ollama.com/download/mac";
  if (platform_name == "win32") return "https://ollama.com/download/windows";
  return "https://ollama.com/download/linux";
}

// Fields not assigned here, such as the key generator's path and the start-up time limits, stay as
// HealthSetup initialises them. The server start is stored as a function, so start_ollama calls
// whatever the setup carries.
HealthSetup health_setup(const WorkerSettings& config) {
  HealthSetup setup;
  setup.config = config;
  setup.platform_name = std::string(current_platform_name());
  setup.home = fs::home_dir();
  setup.dialog = applescript::dialog_setup(config);
  setup.start_serve = [](const std::string& executable) { return model::start_runtime_serve(executable); };
  return setup;
}

stdfs::path ollama_dir(const HealthSetup& setup) { return setup.home / ".ollama"; }
stdfs::path ollama_key(const HealthSetup& setup) { return ollama_dir(setup) / "id_ed25519"; }

// --- The check ------------------------------------------------------------------

std::vector<std::string> check_dependencies(bool auto_setup, bool require_pdf_tools, const HealthSetup& setup) {
  // Problems are gathered instead of stopping at the first, so the user sees them all in one
  // report.
  const WorkerSettings& config = setup.config;
  const std::string& platform = setup.platform_name;
  std::vector<std::string> errors;
  // The worker's own libraries (HTTP client, page rendering, images) are linked
  // into the program: a library that cannot be loaded stops it before this runs.
  if (require_pdf_tools) {
    if (!executable_exists(config.PDFTOTEXT_EXECUTABLE, platform))
      errors.push_back("pdftotext is missing at " + config.PDFTOTEXT_EXECUTABLE);
    if (!executable_exists(config.PDFTOPPM_EXECUTABLE, platform))
      errors.push_back("pdftoppm/Poppler is missing at " + config.PDFTOPPM_EXECUTABLE);
    if (!executable_exists(config.PDFINFO_EXECUTABLE, platform))
      errors.push_back("pdfinfo/Poppler is missing at " + config.PDFINFO_EXECUTABLE);
  }
  if (platform == "darwin") {
    // The rebuild comes before the existence check, because it may produce the missing helper. A
    // rebuild error replaces the "missing" message, so the helper adds one problem at most.
    const std::string rebuild_error = rebuild_vision_helper(setup);
    if (!rebuild_error.empty()) {
      errors.push_back(rebuild_error);
    } else if (!executable_exists(config.PERNEL_EXECUTABLE, platform)) {
      errors.push_back("Vision OCR helper is missing at " + config.PERNEL_EXECUTABLE);
    }
  } else if (platform == "win32") {
    if (!executable_exists(config.SARROW_EXECUTABLE, platform))
      errors.push_back("Windows OCR helper is missing at " + config.SARROW_EXECUTABLE);
  } else if (!executable_exists(config.PERNEL_EXECUTABLE, platform)) {
    // The build makes the helper here; there is no source to rebuild it from.
    errors.push_back("Local OCR helper is missing at " + config.PERNEL_EXECUTABLE);
  }
  // Runs whatever was found above. With auto_setup it can open dialogs, start the server and wait
  // for a long download.
  for (std::string& error : ensure_ollama_ready(auto_setup, setup)) errors.push_back(std::move(error));
  return errors;
}

std::string format_dependency_report(const std::vector<std::string>& errors) {
  // No problems give an empty text, without the introduction or the advice.
  if (errors.empty()) return "";
  std::vector<std::string> lines = {
      "Talvesh cannot safely process these documents because one or more local components are unavailable.",
      "",
      "Problems found:",
  };
  // Problems are numbered from 1; the fixed advice below starts its own count again.
  for (size_t i = 0; i < errors.size(); ++i) lines.push_back(std::to_string(i + 1) + ". " + errors[i]);
  lines.insert(lines.end(), {
                                "",
                                "What to try:",
                                "1. Reinstall the latest Talvesh installer.",
                                "2. Make sure the app is installed in the normal application folder.",
                                "3. If this is the first run, keep the computer online while the local AI model "
                                "downloads.",
                                "4. If this message appears again, send a screenshot of this popup.",
                                "",
                                "No documents were renamed.",
                            });
  return text::join(lines, "\n");
}

bool executable_exists(const std::string& executable, std::string_view platform_name) {
  struct stat info;
  // stat follows links, so a link to a program counts as the program. A folder is refused even
  // though folders usually carry execute bits.
  if (executable.empty() || ::stat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // One execute bit for owner, group or others is enough, and it need not apply to the current
  // user: mode 0644 is refused, 0700 accepted. On win32 the bits are not looked at, so any regular
  // file passes.
  return platform_name == "win32" || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// --- The runtime ------------------------------------------------------------------

std::vector<std::string> ensure_ollama_ready(bool auto_setup, const HealthSetup& setup) {
  const WorkerSettings& config = setup.config;
  // Everything below runs this executable, so nothing further is tried without it. The error is
  // returned even after the download page was opened, because installing is left to the user.
  if (!executable_exists(config.OLLAMA_EXECUTABLE, setup.platform_name)) {
    if (auto_setup) {
      show(setup,
           "Ollama is required for local document understanding.\n\nThe installer cannot bundle the model "
           "because it is very large. Install Ollama once, then run Talvesh again.",
           {"OK"}, "OK");
      applescript::open_url(ollama_download_url(setup.platform_name), setup.platform_name);
    }
    return {"Ollama runtime is missing at " + config.OLLAMA_EXECUTABLE};
  }

  bool running = ollama_running(setup);
  if (!running && auto_setup) {
    show(setup, "Starting the bundled local Ollama runtime.", {"OK"}, "OK");
    // start_ollama returns true only after a listing has succeeded, so the model check below can
    // ask the server at once.
    running = start_ollama(setup);
  }
  if (!running) return {"Ollama runtime could not be started. Expected executable: " + config.OLLAMA_EXECUTABLE};

  std::vector<std::string> errors;
  const std::string not_installed = "Ollama model " + config.OLLAMA_MODEL + " is not installed";
  // The configured name must match an entry of the listing exactly. A listing that fails gives an
  // empty set and so also counts as "not installed".
  if (!installed_ollama_models(setup).contains(config.OLLAMA_MODEL)) {
    if (auto_setup) {
      const std::string error = pull_ollama_model(setup);
      if (!error.empty()) {
        errors.push_back(error);
      } else if (!installed_ollama_models(setup).contains(config.OLLAMA_MODEL)) {
        errors.push_back(not_installed);
      }
    } else {
      errors.push_back(not_installed);
    }
  }
  // Old models go only once the configured one is known to be there; a failed download therefore
  // leaves them in place. The listing is read anew because the download may have changed it.
  if (auto_setup && errors.empty()) remove_obsolete_ollama_models(installed_ollama_models(setup), setup);
  // Applies with and without auto_setup, but not while a problem is open.
  if (errors.empty()) model::prefer_intel_metal_backend(config);
  return errors;
}

// Exceptions pass through; ollama_running and installed_ollama_models each catch them.
process::RunResult ollama_list(const HealthSetup& setup) { return model::runtime_list(setup.config.OLLAMA_EXECUTABLE); }

// A failed listing looks the same as an empty one. For the removal of old models that means
// nothing is removed.
std::set<std::string> installed_ollama_models(const HealthSetup& setup) {
  try {
    const process::RunResult listing = ollama_list(setup);
    if (listing.exit_code != 0) return {};
    return model::models_in_listing(listing.out);
  } catch (const std::exception&) {
    return {};
  }
}

bool start_ollama(const HealthSetup& setup) {
  try {
    // The installed app is preferred; without it the executable is started as a server directly.
    if (is_folder(setup.ollama_app)) {
      // The exit code is not used here: whether the start worked is decided by the polling below.
      process::run({"/usr/bin/open", "-a", setup.ollama_app});
    } else {
      setup.start_serve(setup.config.OLLAMA_EXECUTABLE);
    }
  } catch (const std::exception&) {
    return false;
  }
  // The steady clock keeps the wait at its length when the system time is changed. The limit is in
  // fractional seconds and has to be converted to the clock's own unit.
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(setup.startup_timeout_seconds));
  // The deadline is checked between rounds, so the wait can overrun it by one listing and one
  // sleep. A limit of zero returns false without asking the server.
  while (SteadyClock::now() < deadline) {
    if (ollama_running(setup)) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(setup.startup_poll_seconds));
  }
  return false;
}

// Failures are reported as lines and the loop goes on with the next model; they do not count as
// dependency problems.
void remove_obsolete_ollama_models(const std::set<std::string>& installed, const HealthSetup& setup) {
  for (const std::string& model : setup.config.OLLAMA_OBSOLETE_MODELS) {
    // Skips models that are not there, which would otherwise give a failed removal and a pointless
    // message.
    if (!installed.contains(model)) continue;
    try {
      const process::RunResult result = model::runtime_remove(setup.config.OLLAMA_EXECUTABLE, model);
      if (result.exit_code == 0) {
        report::line("Removed obsolete Ollama model: " + model);
      } else {
        report::line("Could not remove obsolete Ollama model " + model + ": " + cleaned_detail(result));
      }
    } catch (const std::exception& error) {
      report::line("Could not remove obsolete Ollama model " + model + ": " + error.what());
    }
  }
}

// --- Downloads ----------------------------------------------------------------------

std::string pull_ollama_model(const HealthSetup& setup) {
  // The order is consent, identity key, download, then a check of the listing. An error text from
  // any step ends the function, and the final progress message is written after the check alone.
  const WorkerSettings& config = setup.config;
  const std::string& model = config.OLLAMA_MODEL;
  const std::string answer =
      show(setup,
           "The local AI model " + model + " needs to be downloaded once.\n\nThe download is approximately " +
               approximate_size(model) +
               ", may take several minutes, and requires an internet connection. The renamer will continue "
               "automatically when the download finishes.",
           {"Cancel", "Download"}, "Download");
  // Any answer but "Download" counts as cancelled, so an unexpected reply does not start a large
  // download.
  if (answer != "Download") return "Ollama model " + model + " download was cancelled";

  // A total of 0 goes out while the size is still unknown; the same pair accompanies events
  // without a size in ollama_pull_progress.
  write_progress(0, 0, "Downloading local AI model " + model);
  if (std::string error = ensure_ollama_identity_key(setup); !error.empty()) return error;

  // Stays empty on win32, where the download runs over HTTP and there is no command output to
  // quote.
  std::string printed;
  if (setup.platform_name == "win32") {
    if (std::string error = pull_ollama_model_with_progress(model, setup); !error.empty()) return error;
  } else {
    std::vector<std::string> argv = {config.OLLAMA_EXECUTABLE, "pull", model};
    // When the wrapper is there it gets a title and a label, followed by the same pull command;
    // without it that command runs directly.
    if (executable_exists(config.TASHPIN_EXECUTABLE, setup.platform_name)) {
      argv = {config.TASHPIN_EXECUTABLE, SETUP_DIALOG_TITLE, "Downloading " + model, config.OLLAMA_EXECUTABLE, "pull",
              model};
    }
    process::RunResult result;
    try {
      result = run_download(argv);
    } catch (const std::exception& error) {
      return "Could not download Ollama model " + model + ": " + error.what();
    }
    // Tested before the exit code, so that a download stopped by the time limit is named as such
    // and not as a general failure.
    if (result.timed_out) {
      return "Could not download Ollama model " + model + ": timed out after " +
             std::to_string(static_cast<int>(OLLAMA_MODEL_PULL_TIMEOUT_SECONDS)) + " s";
    }
    if (result.exit_code != 0) {
      return "Could not download Ollama model " + model + ".\nDetails:\n" + cleaned_detail(result);
    }
    // Kept for the message below, in case the command reports success but the model is not listed.
    printed = clean_command_output(result.out + "\n" + result.err);
  }

  // The listing decides, not the download's own success. A listing that cannot be read ends here
  // too.
  if (!installed_ollama_models(setup).contains(model)) {
    std::string error = "Ollama reported that " + model + " finished downloading, but the model is not installed.";
    if (!printed.empty()) error += "\nDetails:\n" + printed;
    return error;
  }
  write_progress(1, 1, "Local AI model " + model + " is ready — starting document processing…");
  return "";
}

// Download over the server's HTTP interface, with each event passed on as progress. Exceptions
// become a returned text, so the caller handles both ways of downloading alike.
std::string pull_ollama_model_with_progress(const std::string& model, const HealthSetup& setup) {
  try {
    model::pull_runtime_model(setup.config.OLLAMA_URL, model, [&model](const Table& event) {
      const PullProgress progress = ollama_pull_progress(event, model);
      write_progress(progress.completed, progress.total, progress.message);
    });
  } catch (const std::exception& error) {
    return "Could not download Ollama model " + model + ": " + error.what();
  }
  return "";
}

PullProgress ollama_pull_progress(const Table& payload, const std::string& model) {
  // Reads a byte count from data that may have any type. Other types, negative numbers, NaN and
  // infinities become 0, which also keeps values out of the integer conversion that it could not
  // represent sensibly; fractions are cut off.
  auto count = [&payload](const char* key) -> int64_t {
    const Value& value = payload.get(key);
    double number = 0;
    if (value.is_int()) {
      number = static_cast<double>(value.as_int());
    } else if (value.is_float()) {
      number = value.as_float();
    }
    if (!std::isfinite(number) || number < 0) return 0;
    return static_cast<int64_t>(number);
  };
  int64_t completed = count("completed");
  const int64_t total = count("total");
  if (total > 0) {
    // Keeps the share at 100% or below when an event reports more bytes than the total.
    completed = std::min(completed, total);
    // Example: 536870912 of 2147483648 bytes give 25, shown as "25% (512 MB of 2.0 GB)". Halves go
    // to the even number in the default rounding mode, so 1 of 8 bytes (12.5) shows as 12%. 999 of
    // 1000 already shows as 100%.
    const double percent = std::nearbyint(static_cast<double>(completed) * 100.0 / static_cast<double>(total));
    return {completed, total,
            "Downloading local AI model " + model + " — " + numbers::format_fixed(percent, 0) + "% (" +
                format_download_size(completed) + " of " + format_download_size(total) + ")"};
  }
  const Value& status_value = payload.get("status");
  // Stripped and lower-cased so that spacing and capitals do not matter in the comparisons. A
  // status that matches none of them keeps the "Preparing" message.
  const std::string status = status_value.is_string() ? text::lower(text::strip(status_value.as_string())) : "";
  std::string message = "Preparing local AI model " + model + "…";
  if (status == "pulling manifest") message = "Checking the model download…";
  else if (status == "verifying sha256 digest") message = "Verifying the downloaded model…";
  else if (status == "writing manifest") message = "Installing the downloaded model…";
  else if (status == "removing any unused layers") message = "Cleaning up model files…";
  else if (status == "success") message = "Local AI model is ready.";
  // Even "success" is sent without a total; pull_ollama_model writes the finished state once it
  // has found the model in the listing.
  return {0, 0, message};
}

// --- Identity key ---------------------------------------------------------------------

std::string ensure_ollama_identity_key(const HealthSetup& setup) {
  const stdfs::path dir = ollama_dir(setup);
  const stdfs::path key = ollama_key(setup);
  std::error_code ec;
  // An existing key is left untouched, permissions included, and win32 skips the step altogether.
  if (setup.platform_name == "win32" || stdfs::exists(key, ec)) return "";
  stdfs::create_directories(dir, ec);
  // Gives the folder mode 0700, also when it existed before. The check below covers both this call
  // and the creation.
  if (!ec) stdfs::permissions(dir, stdfs::perms::owner_all, ec);
  if (ec) return "Could not create " + dir.string() + ": " + ec.message();
  if (!executable_exists(setup.ssh_keygen, setup.platform_name)) {
    return "ssh-keygen is missing; cannot create Ollama identity key";
  }
  process::RunOptions options;
  // Bounds the wait, so that a key generator that hangs cannot hold up the setup for good.
  options.timeout_seconds = IDENTITY_KEY_TIMEOUT_SECONDS;
  process::RunResult result;
  try {
    result = process::run({setup.ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-f", key.string()}, options);
  } catch (const std::exception& error) {
    return std::string("Could not create Ollama identity key: ") + error.what();
  }
  if (result.timed_out) {
    return "Could not create Ollama identity key: timed out after " +
           std::to_string(static_cast<int>(IDENTITY_KEY_TIMEOUT_SECONDS)) + " s";
  }
  if (result.exit_code != 0) return "Could not create Ollama identity key: " + cleaned_detail(result);
  // Mode 0600: the private key is readable by its owner alone.
  stdfs::permissions(key, stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
  stdfs::path public_key = key;
  public_key += ".pub";
  if (stdfs::exists(public_key, ec)) {
    // Mode 0644, since the public half may be read by others. It is skipped when the generator
    // left no such file.
    stdfs::permissions(public_key,
                       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                           stdfs::perms::others_read,
                       ec);
  }
  return "";
}

// --- OCR helper build (macOS) ---------------------------------------------------------

bool vision_helper_needs_rebuild(const HealthSetup& setup) {
  const stdfs::path helper = setup.config.PERNEL_EXECUTABLE;
  const stdfs::path& source = setup.config.PERNEL_SOURCE;
  std::error_code ec;
  // A missing helper asks for a build even when there is no source; rebuild_vision_helper then
  // reports the missing source.
  if (!stdfs::exists(helper, ec)) return true;
  // Without a source there is nothing to compare with, so the existing helper is kept.
  if (source.empty() || !stdfs::exists(source, ec)) return false;
  const auto source_time = stdfs::last_write_time(source, ec);
  if (ec) return false;
  const auto helper_time = stdfs::last_write_time(helper, ec);
  // The source must be strictly newer; equal times keep the helper. A time that cannot be read
  // also means no rebuild.
  return !ec && source_time > helper_time;
}

// An empty result means either that no build was needed or that it worked; check_dependencies
// tests for the executable afterwards in both cases.
std::string rebuild_vision_helper(const HealthSetup& setup) {
  if (!vision_helper_needs_rebuild(setup)) return "";
  const stdfs::path& source = setup.config.PERNEL_SOURCE;
  std::error_code ec;
  if (source.empty() || !stdfs::exists(source, ec)) return "Vision OCR source is missing";
  if (!executable_exists(setup.xcrun, setup.platform_name)) {
    return "xcrun is missing; install Xcode Command Line Tools";
  }
  const std::string helper = setup.config.PERNEL_EXECUTABLE;
  process::RunOptions options;
  options.timeout_seconds = VISION_HELPER_BUILD_TIMEOUT_SECONDS;
  try {
    const process::RunResult result =
        process::run({setup.xcrun, "swiftc", "-O", source.string(), "-o", helper}, options);
    // Goes before the exit code, as in the downloads, so the cause is named correctly.
    if (result.timed_out) return "Vision helper rebuild failed: timed out";
    if (result.exit_code != 0) {
      // The compiler's error output is quoted in full apart from outer white space, not cut to its
      // last lines as clean_command_output would do.
      const std::string detail = text::strip(result.err);
      return "Vision helper rebuild failed: " + (detail.empty() ? std::string("unknown compiler error") : detail);
    }
    // Mode 0755 lets every user run the helper. This form throws on failure, and the catch below
    // turns that into an error text.
    stdfs::permissions(helper, static_cast<stdfs::perms>(0755));
  } catch (const std::exception& error) {
    return std::string("Vision helper rebuild failed: ") + error.what();
  }
  return "";
}

// --- Texts ------------------------------------------------------------------------------

std::string clean_command_output(std::string_view text) {
  // Matches a terminal sequence from the escape byte and "[" through to its final letter or sign,
  // such as the ones that set a colour or erase a line. Static, so each pattern is compiled once.
  static const re::Regex CONTROL_SEQUENCE("\\x1b\\[[0-?]*[ -/]*[@-~]");
  static const re::Regex CARRIAGE_RETURNS("\\r+");
  // Sequences go first, so that a carriage return next to one is still seen. Progress output
  // redrawn in place, "10%\r20%", becomes two lines; "\r\n" becomes two newlines, and the empty
  // line between them is dropped below.
  const std::string plain = CARRIAGE_RETURNS.sub("\n", CONTROL_SEQUENCE.sub("", text));
  std::vector<std::string> kept;
  for (const std::string& line : text::split(plain, "\n")) {
    std::string trimmed = text::strip(line);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  // Drops from the front, since a command's final lines usually say how it ended: of 15 lines the
  // first 3 go. The size test also keeps the iterator arithmetic inside the list.
  if (kept.size() > CLEANED_OUTPUT_LINES) kept.erase(kept.begin(), kept.end() - CLEANED_OUTPUT_LINES);
  return text::join(kept, "\n");
}

std::string format_download_size(int64_t byte_count) {
  // A negative count is treated as 0 and prints as "0 bytes".
  const double n = static_cast<double>(std::max<int64_t>(0, byte_count));
  constexpr double GB = 1073741824.0, MB = 1048576.0, KB = 1024.0;
  // Largest unit first, in steps of 1024; gigabytes alone get a decimal, so 1610612736 gives "1.5
  // GB". The unit is chosen before rounding, so 1048575 bytes, one short of a megabyte, print as
  // "1024 KB".
  if (n >= GB) return numbers::format_fixed(n / GB, 1) + " GB";
  if (n >= MB) return numbers::format_fixed(n / MB, 0) + " MB";
  if (n >= KB) return numbers::format_fixed(n / KB, 0) + " KB";
  return std::to_string(std::max<int64_t>(0, byte_count)) + " bytes";
}

}  // namespace velmar::health
