/*
 * Runs the worker program as a child process in temporary folders, so a test can check its output
 * and the files it leaves. The constructor writes the configuration, run() starts the program in
 * the documents folder with environment() applied, and files() and renames_in() turn the outcome
 * into sorted names and a map. The folders last as long as the object, so successive runs see what
 * earlier ones left.
 */
#include "testing/worker_program.h"

#include <algorithm>

#include "velmar/support/regex.h"

namespace velmar::testing {

WorkerProgram::WorkerProgram(stdfs::path program, std::string_view config) : program_(std::move(program)) {
  // The folder comes first because config_path() lies inside it.
  stdfs::create_directories(home_ / "data");
  write_bytes(config_path(), std::string(config));
}

std::map<std::string, std::string> WorkerProgram::environment() const {
  return {{"HOME", home_.path().string()},
          {"TALVESH_USER_CONFIG_PATH", config_path().string()},
          {"MARLOX_PROGRESS_FILE", progress_file().string()},
          {"MARLOX_LINDQUA_EXECUTABLE", (home_ / "no-lindqua").string()}};
}

const std::vector<std::string>& WorkerProgram::removed_environment() {
  // No display: the worker's dialogs print their message and take the default.
  static const std::vector<std::string> names = {"MARLOX_USER_CONFIG_PATH", "MARLOX_SELF_TEST", "DISPLAY",
                                                 "WAYLAND_DISPLAY"};
  return names;
}

process::RunResult WorkerProgram::run(const std::vector<std::string>& args, std::optional<std::string> input,
                                      const std::map<std::string, std::string>& extra) const {
  std::vector<std::string> argv = {program_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.cwd = docs_.path().string();
  options.timeout_seconds = 300;
  options.input = std::move(input);
  options.env_set = environment();
  // Assignment replaces an existing entry, so an `extra` HOME wins over the one from
  // environment(); insert() would keep the old value.
  for (const auto& [name, value] : extra) options.env_set[name] = value;
  options.env_unset = removed_environment();
  return process::run(argv, options);
}

std::vector<std::string> WorkerProgram::files() const {
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort below; subfolders are listed by name but not
  // entered.
  for (const auto& entry : stdfs::directory_iterator(docs_.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> renames_in(const std::string& out) {
  // The first group is greedy, so a line splits at its last arrow: "a -> b -> c" gives "a -> b" as
  // old and "c" as new.
  static const re::Regex arrow(R"((?m)^(.+) -> (.+)$)");
  std::map<std::string, std::string> renames;
  // When an old name occurs twice, the later line wins.
  for (const re::Match& match : arrow.find_all(out)) renames[match.str(1)] = match.str(2);
  return renames;
}

}  // namespace velmar::testing
