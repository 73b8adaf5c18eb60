// The built worker run as its callers run it: a child process with a home
// and user-data folder of its own, started in a folder of documents.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/support/process.h"

namespace velmar::testing {

class WorkerProgram {
 public:
  // `program`: the built marlox_cli; `config`: the user configuration file.
  WorkerProgram(stdfs::path program, std::string_view config);

  const stdfs::path& program() const { return program_; }
  stdfs::path config_path() const { return home_ / "data" / "config.toml"; }
  stdfs::path journal() const { return home_ / "data" / "rename-journal.json"; }
  stdfs::path batch_lock() const { return home_ / "data" / "active-batch.lock"; }
  stdfs::path progress_file() const { return home_ / "progress.txt"; }
  const stdfs::path& docs() const { return docs_.path(); }
  stdfs::path operator/(const std::string& name) const { return docs_ / name; }

  // The variables the worker gets: this home and user configuration, the
  // progress file, and no review dialog (none in an unattended run).
  std::map<std::string, std::string> environment() const;
  // Variables of the test's own environment the worker must not see.
  static const std::vector<std::string>& removed_environment();

  // Runs the worker in the documents folder with `args`, `input` on its
  // standard input and `extra` variables over environment().
  process::RunResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                         const std::map<std::string, std::string>& extra = {}) const;

  // The names in the documents folder, sorted.
  std::vector<std::string> files() const;

 private:
  stdfs::path program_;
  TempDir home_;
  TempDir docs_;
};

// The "{old} -> {new}" lines of the worker's output, as old -> new.
std::map<std::string, std::string> renames_in(const std::string& out);

}  // namespace velmar::testing
