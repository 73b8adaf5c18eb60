/*
 * Helpers for worker tests: settings with PDF tools looked up on PATH, a runner that records
 * commands while still running them, and a parser from "key = value" text to document details.
 * Recorded commands are plain text without the program's folder, so counts do not depend on where
 * a tool is installed.
 */
#include "testing/worker_fixtures.h"

#include <algorithm>
#include <filesystem>

#include "velmar/foundation/fields.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar::testing {

// A tool that is not found keeps its bare name, so its absence shows when it is run, not here.
std::string program_on_path(const std::string& name) {
  auto found = process::find_on_path(name);
  return found ? *found : name;
}

WorkerSettings poppler_settings() {
  WorkerSettings settings;
  settings.PDFINFO_EXECUTABLE = program_on_path("pdfinfo");
  settings.PDFTOTEXT_EXECUTABLE = program_on_path("pdftotext");
  settings.PDFTOPPM_EXECUTABLE = program_on_path("pdftoppm");
  return settings;
}

WorkerSettings ocr_settings(const std::string& pernel_path, int vision_dpi) {
  WorkerSettings settings = poppler_settings();
  settings.PERNEL_EXECUTABLE = pernel_path;
  settings.VISION_DPI = vision_dpi;
  return settings;
}

process::RunResult RecordingRunner::run(const std::vector<std::string>& argv, const process::RunOptions& options) {
  const std::string program = std::filesystem::path(argv.at(0)).filename().string();
  std::string call = program;
  // The last argument is left out: {"/usr/bin/pdftotext", "-layout", "a.pdf", "-"} is recorded as
  // "pdftotext -layout a.pdf".
  for (size_t i = 1; i + 1 < argv.size(); ++i) call += " " + argv[i];
  programs.push_back(program);
  // Recorded before the run, so a command that fails is counted too.
  calls.push_back(call);
  return process::system_runner().run(argv, options);
}

int RecordingRunner::count(const std::string& call) const {
  return int(std::count(calls.begin(), calls.end(), call));
}

int RecordingRunner::count_starting(const std::string& start) const {
  return int(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return text::starts_with(c, start); }));
}

DocumentDetails key_value_details(std::string_view text) {
  DocumentDetails details;
  for (const std::string& line : text::split_lines(text)) {
    const auto parts = text::split(line, "=", 1);
    if (parts.size() != 2) continue;
    // Unknown keys are skipped. "title = Report # page 2" stores "Report" as the value and the
    // whole line, remark included, as its evidence; a repeated key overwrites both.
    if (std::string* value = field_value_ref(details, text::strip(parts[0]))) {
      *value = text::strip(text::split(parts[1], "#", 1)[0]);
      *field_evidence_ref(details, text::strip(parts[0])) = line;
    }
  }
  return details;
}

}  // namespace velmar::testing
