// Stress outside CI: automatic batches killed (SIGKILL) at random moments
// (the first runs whole to learn how long a batch takes),
// then checked against the files. Prints how many files were lost, how many
// had their bytes changed, how many renames the journal is missing, and how
// many undos did not bring every file back; all four must be 0.
//
//   journal_stress [batches, default 100] [documents per batch, default 12]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Totals {
  int lost = 0;
  int changed = 0;
  int missing_from_journal = 0;
  int undo_failures = 0;
};

// Starts the worker on `args` in `cwd` with `env` added; its pid.
pid_t start_worker(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::freopen("/dev/null", "w", stdout);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 100;
  const int documents = argc > 2 ? std::atoi(argv[2]) : 12;
  velmar::testing::TempDir templates;
  std::vector<std::string> contents;
  for (int i = 0; i < documents; ++i) {
    const stdfs::path path = templates / ("t" + std::to_string(i) + ".pdf");
    velmar::testing::make_text_pdf(path, {{"RATES NOTICE", "Notice date: " + std::to_string(1 + i) + "/05/2024",
                                           "Property: " + std::to_string(i) + " Harbour Road"}});
    contents.push_back(velmar::fs::read_file(path));
  }
  std::mt19937 random(std::random_device{}());
  Totals totals;
  double full_seconds = 0.5;
  for (int run = 0; run < batches; ++run) {
    velmar::testing::TempDir home;
    const stdfs::path docs = home / "docs";
    const stdfs::path data = home / "data";
    stdfs::create_directories(docs);
    stdfs::create_directories(data);
    velmar::testing::write_bytes(data / "config.toml",
                                 "[renamer]\nhealth_check = false\nupdate_check = false\n\n"
                                 "[output]\ninclude_name = false\ninclude_type = false\n");
    std::vector<std::string> args = {MARLOX_CLI_PATH};
    for (int i = 0; i < documents; ++i) {
      const std::string name = "doc-" + std::to_string(i) + ".pdf";
      velmar::testing::write_bytes(docs / name, contents[i]);
      args.push_back(name);
    }
    const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                    {"TALVESH_USER_CONFIG_PATH", (data / "config.toml").string()},
                                                    {"MARLOX_LINDQUA_EXECUTABLE", (home / "none").string()}};
    const auto start = Clock::now();
    const pid_t pid = start_worker(args, docs.string(), env);
    // The first run learns how long a whole batch takes; every run is killed
    // somewhere inside that span (some after the end, which is fine too).
    int status = 0;
    if (run == 0) {
      ::waitpid(pid, &status, 0);
      full_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
      std::uniform_real_distribution<double> moment(0.0, full_seconds * 1.1);
      std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }

    // Every template's bytes must be in the folder exactly once, unchanged.
    std::multiset<std::string> present;
    std::set<std::string> renamed_names;
    for (const auto& entry : stdfs::directory_iterator(docs)) {
      const std::string bytes = velmar::fs::read_file(entry.path());
      present.insert(bytes);
      const std::string name = entry.path().filename().string();
      if (name.rfind("doc-", 0) != 0) renamed_names.insert(name);
      bool known = false;
      for (const std::string& content : contents) known = known || content == bytes;
      if (!known) ++totals.changed;
    }
    for (const std::string& content : contents) {
      if (present.count(content) == 0) ++totals.lost;
    }
    velmar::process::RunOptions options;
    options.cwd = docs.string();
    options.env_set = env;
    const velmar::process::RunResult history =
        velmar::process::run({MARLOX_CLI_PATH, "--rename-history-json"}, options);
    std::set<std::string> journalled;
    try {
      const velmar::Value reply = velmar::json::parse(history.out);
      for (const velmar::Value& entry : reply.as_table().get("entries").as_list())
        journalled.insert(entry.as_table().get("new_filename").as_string());
    } catch (const std::exception&) {
    }
    for (const std::string& name : renamed_names) {
      if (!journalled.count(name)) ++totals.missing_from_journal;
    }
    if (!renamed_names.empty()) {
      velmar::process::run({MARLOX_CLI_PATH, "--undo-last-rename-batch"}, options);
      int originals = 0;
      for (int i = 0; i < documents; ++i) originals += stdfs::exists(docs / ("doc-" + std::to_string(i) + ".pdf"));
      if (originals != documents) ++totals.undo_failures;
    }
  }
  std::cout << "killed batches                  " << batches << "\n"
            << "files lost                      " << totals.lost << "\n"
            << "files changed                   " << totals.changed << "\n"
            << "renames missing from journal    " << totals.missing_from_journal << "\n"
            << "undos that left a file renamed  " << totals.undo_failures << "\n";
  return totals.lost + totals.changed + totals.missing_from_journal + totals.undo_failures == 0 ? 0 : 1;
}
