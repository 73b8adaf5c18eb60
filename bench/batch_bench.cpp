// The automatic batch against the floor set by the Poppler utilities: N
// generated text PDFs (200 by default) are read once by pdfinfo + pdftotext
// in turn, then renamed by one run of the worker. Prints both wall times,
// their ratio and the worker's peak resident memory.
//
//   batch_bench [documents] [path to marlox_cli]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"

// Generates one-page letters in a temporary folder, times the Poppler pass over them, then starts
// the worker once with every path as an argument. The order matters: the Poppler pass needs the
// files under their first names, and the worker run may take those names away. The worker goes
// through run_measured rather than the process helper, because the peak memory comes from the
// resource record that the kernel hands over when the child is reaped. The config, the progress
// file and the documents share one temporary home.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One page in the shape of a real letter: letterhead, type, date, subject and
// enough prose for the text layer to count as useful.
velmar::testing::PageLines letter(int index) {
  const std::string number = std::to_string(index);
  return {
      "NORTHSIDE COMMUNITY CLINIC",
      "APPOINTMENT CONFIRMATION",
      "Appointment date: " + std::to_string(1 + index % 28) + "/0" + std::to_string(1 + index % 9) + "/2024",
      "Patient Name: CITIZEN" + number + ", Jane",
      "Reference: NCC-" + number,
      "Thank you for booking with the Northside Community Clinic. Please arrive",
      "ten minutes early and bring your card and a list of your medicines. If you",
      "cannot attend, call the front desk at least one day before the visit so",
      "that another patient can take the time. We look forward to seeing you.",
  };
}

struct ChildRun {
  // On Linux -1 does not count as a normal exit, so a run that never started fails the WIFEXITED
  // check in main.
  int status = -1;
  double seconds = 0.0;
  long max_rss_kib = 0;
};

// Runs the program and waits for it, collecting its resource use.
ChildRun run_measured(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, since a later insertion could move the
  // strings and leave them dangling.
  for (std::string& item : env_text) env.push_back(item.data());
  env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& item : args) arg_pointers.push_back(item.data());
  arg_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the worker's standard error still reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  ChildRun run;
  const auto start = Clock::now();
  pid_t pid = 0;
  // No PATH search happens here, so the first argument must be a usable path to the program.
  if (posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env.data()) != 0) {
    std::perror("posix_spawn");
    return run;
  }
  struct rusage usage {};
  // The usage returned belongs to this child and the descendants it waited for, so the earlier
  // Poppler runs do not enter the figure.
  wait4(pid, &run.status, 0, &usage);
  run.seconds = seconds_since(start);
  run.max_rss_kib = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and ends in the usage message below.
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string worker = argc > 2 ? argv[2] : MARLOX_CLI_PATH;
  if (count < 1) {
    std::cerr << "usage: batch_bench [documents] [marlox_cli]\n";
    return 2;
  }

  velmar::testing::TempDir home;
  const stdfs::path docs = home / "docs";
  const stdfs::path data = home / "data";
  stdfs::create_directories(docs);
  stdfs::create_directories(data);
  velmar::testing::write_bytes(data / "config.toml", "[renamer]\nhealth_check = false\nupdate_check = false\n");

  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const stdfs::path path = docs / ("letter-" + std::to_string(i) + ".pdf");
    velmar::testing::make_text_pdf(path, {letter(i)});
    paths.push_back(path.string());
  }

  // The floor: what reading the same files with the Poppler utilities costs.
  const auto poppler_start = Clock::now();
  for (const std::string& path : paths) {
    velmar::process::run({"pdfinfo", path});
    velmar::process::run({"pdftotext", "-f", "1", "-l", "1", "-layout", path, "-"});
  }
  const double poppler_seconds = seconds_since(poppler_start);

  std::vector<std::string> worker_argv = {worker};
  worker_argv.insert(worker_argv.end(), paths.begin(), paths.end());
  const ChildRun batch = run_measured(worker_argv, {"HOME=" + home.path().string(),
                                                    "TALVESH_USER_CONFIG_PATH=" + (data / "config.toml").string(),
                                                    "MARLOX_LINDQUA_EXECUTABLE=" + (home / "none").string(),
                                                    "MARLOX_PROGRESS_FILE=" + (home / "progress.txt").string()});
  // A worker killed by a signal stops here, while a nonzero exit still gets its figures printed
  // along with the status.
  if (!WIFEXITED(batch.status)) {
    std::cerr << "the worker did not finish\n";
    return 1;
  }

  int renamed = 0;
  // A document counts as renamed when its old path is gone; the new name is not looked at.
  for (const std::string& path : paths) renamed += stdfs::exists(path) ? 0 : 1;
  using velmar::numbers::format_fixed;
  // Peak memory arrives in KiB on Linux, so 51200 prints as 50.0 MiB. A batch of 3 s against a
  // floor of 2 s prints a ratio of 1.50.
  std::cout << "documents              " << count << "\n"
            << "renamed                " << renamed << "\n"
            << "worker exit status     " << WEXITSTATUS(batch.status) << "\n"
            << "pdfinfo + pdftotext    " << format_fixed(poppler_seconds, 3) << " s\n"
            << "automatic batch        " << format_fixed(batch.seconds, 3) << " s\n"
            << "batch / poppler        " << format_fixed(batch.seconds / poppler_seconds, 2) << "\n"
            << "worker peak memory     " << format_fixed(batch.max_rss_kib / 1024.0, 1) << " MiB\n";
  return 0;
}
