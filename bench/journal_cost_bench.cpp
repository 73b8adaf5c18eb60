// Whether the cost of a document stays flat as a batch grows: the automatic
// batch (rules only, its journal included) against the floor of running
// pdftotext alone on the same text PDFs, two at once, at 200 and at 2,000
// documents (or the sizes given). Prints both wall times and their ratio.
//
// Each size is measured `rounds` times (3 by default); the shortest times count.
// The range of the rounds' own ratios (each batch against the floor measured
// just before it) shows how much the machine moved meanwhile.
//
//   journal_cost_bench [--worker marlox_cli] [--rounds n] [documents ...]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"
#include "testing/worker_program.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

velmar::testing::PageLines statement(int index) {
  const std::string number = std::to_string(index);
  return {
      "HARBOUR WATER AUTHORITY",
      "WATER USAGE STATEMENT",
      "Statement date: " + std::to_string(1 + index % 28) + "/0" + std::to_string(1 + index % 9) + "/2023",
      "Account holder: Sam Ortega " + number,
      "Account number: HWA-" + number,
      "Your usage this quarter was in line with the same quarter last year.",
      "Payment is due within thirty days of the statement date. Thank you.",
  };
}

// pdftotext over every file on two threads, each taking the next file.
double pdftotext_two_at_once(const std::vector<std::string>& paths) {
  // Looked up once, as the worker does, not along the PATH on every run.
  const std::string pdftotext = velmar::process::find_on_path("pdftotext").value_or("pdftotext");
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < paths.size();)
        velmar::process::run({pdftotext, "-f", "1", "-l", "1", "-layout", paths[i], "-"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  return seconds_since(start);
}

struct Measured {
  double floor_seconds = 0;
  double batch_seconds = 0;
  int exit_code = -1;
  int renamed = 0;
  double lowest_round_ratio = 0;
  double highest_round_ratio = 0;
};

std::string worker_path = MARLOX_CLI_PATH;

// The shortest of `rounds` runs of each, alternating, every round on fresh
// copies of the same documents: the machine's noise only ever adds time.
Measured measure(int count, int rounds) {
  velmar::testing::TempDir originals;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back("statement-" + std::to_string(i) + ".pdf");
    velmar::testing::make_text_pdf(originals / names.back(), {statement(i)});
  }
  Measured measured;
  for (int round = 0; round < rounds; ++round) {
    velmar::testing::WorkerProgram worker(worker_path, "[renamer]\nhealth_check = false\nupdate_check = false\n");
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      paths.push_back((worker / name).string());
      stdfs::copy_file(originals / name, paths.back());
    }
    // The new files reach the disk first, so neither timing carries their writeback.
    ::sync();
    const double floor_seconds = pdftotext_two_at_once(paths);
    ::sync();
    const auto start = Clock::now();
    const int exit_code = worker.run(names).exit_code;
    const double batch_seconds = seconds_since(start);
    int renamed = 0;
    for (const std::string& path : paths) renamed += stdfs::exists(path) ? 0 : 1;
    if (round == 0 || floor_seconds < measured.floor_seconds) measured.floor_seconds = floor_seconds;
    if (round == 0 || batch_seconds < measured.batch_seconds) measured.batch_seconds = batch_seconds;
    if (round == 0 || exit_code != 0) measured.exit_code = exit_code;
    if (round == 0 || renamed < measured.renamed) measured.renamed = renamed;
    const double round_ratio = batch_seconds / floor_seconds;
    if (round == 0 || round_ratio < measured.lowest_round_ratio) measured.lowest_round_ratio = round_ratio;
    if (round == 0 || round_ratio > measured.highest_round_ratio) measured.highest_round_ratio = round_ratio;
  }
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--worker" && i + 1 < argc) {
      worker_path = argv[++i];
    } else if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {200, 2000};
  using velmar::numbers::format_fixed;
  std::cout << "documents  renamed  exit  pdftotext x2 (s)  batch (s)  batch / floor  rounds' ratios\n";
  for (int count : sizes) {
    if (count < 1) {
      std::cerr << "usage: journal_cost_bench [--worker marlox_cli] [--rounds n] [documents ...]\n";
      return 2;
    }
    const Measured m = measure(count, rounds);
    std::cout << count << "  " << m.renamed << "  " << m.exit_code << "  " << format_fixed(m.floor_seconds, 3) << "  "
              << format_fixed(m.batch_seconds, 3) << "  " << format_fixed(m.batch_seconds / m.floor_seconds, 2) << "  "
              << format_fixed(m.lowest_round_ratio, 2) << "-" << format_fixed(m.highest_round_ratio, 2) << std::endl;
  }
  return 0;
}
