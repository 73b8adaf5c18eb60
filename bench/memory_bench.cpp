// The worker's own resident memory across a batch, and the scan batch's wall
// time against the OCR helper alone. Two batches of generated documents
// (scanned PNG pages, then text PDFs) are renamed by one worker run each
// while the worker's VmRSS is sampled from /proc; its children (pdftotext,
// the OCR helper) are not counted. The scan floor runs the OCR helper over
// the same pages two at once, as the batch's pool does.
//
//   memory_bench [scans] [text PDFs] [path to marlox_cli] [path to pernel]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmar::numbers::format_fixed;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

velmar::testing::PageLines notice(int index) {
  const std::string number = std::to_string(index);
  return {
      "RATES NOTICE",
      "Notice date: " + std::to_string(1 + index % 28) + "/0" + std::to_string(1 + index % 9) + "/2024",
      "Property: " + number + " Main Street",
      "Reference: RN-" + number,
      "Thank you for paying your rates on time. Please keep this notice",
      "for your records and quote the reference when you call us.",
  };
}

// The VmRSS line of /proc/<pid>/status in KiB; 0 once the process is gone.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct WorkerRun {
  int exit_code = -1;
  double seconds = 0.0;
  long peak_kib = 0;
};

// The first child process of one thread of this program, or 0.
pid_t child_of_thread(pid_t tid) {
  std::ifstream children("/proc/self/task/" + std::to_string(tid) + "/children");
  pid_t pid = 0;
  children >> pid;
  return pid;
}

// Runs the worker from a thread of its own while this thread samples the
// worker's resident memory every 20 ms.
WorkerRun run_sampled(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  velmar::process::RunOptions options;
  options.env_set = env;
  WorkerRun run;
  std::atomic<pid_t> runner_tid{0};
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread runner([&] {
    runner_tid = gettid();
    try {
      run.exit_code = velmar::process::run(argv, options).exit_code;
    } catch (const std::exception& error) {
      std::cerr << "the worker could not be started: " << error.what() << "\n";
    }
    done = true;
  });
  while (!done) {
    if (const pid_t worker = runner_tid ? child_of_thread(runner_tid) : 0) {
      run.peak_kib = std::max(run.peak_kib, resident_kib(worker));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  runner.join();
  run.seconds = seconds_since(start);
  return run;
}

// The OCR helper over every image, `parallel` at once.
double helper_floor(const std::string& pernel, const std::vector<std::string>& images, int parallel) {
  std::atomic<size_t> next{0};
  velmar::process::RunOptions options;
  options.env_set["OMP_THREAD_LIMIT"] = "1";
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < parallel; ++i) {
    threads.emplace_back([&] {
      for (size_t index = next++; index < images.size(); index = next++) {
        velmar::process::run({pernel, images[index]}, options);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return seconds_since(start);
}

struct Batch {
  WorkerRun run;
  int renamed = 0;
};

Batch rename_all(const std::string& worker, const stdfs::path& home, const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {worker};
  argv.insert(argv.end(), paths.begin(), paths.end());
  Batch batch;
  batch.run = run_sampled(argv, {{"HOME", home.string()},
                                 {"TALVESH_USER_CONFIG_PATH", (home / "data" / "config.toml").string()},
                                 {"MARLOX_LINDQUA_EXECUTABLE", (home / "none").string()},
                                 {"MARLOX_PROGRESS_FILE", (home / "progress.txt").string()}});
  for (const std::string& path : paths) batch.renamed += stdfs::exists(path) ? 0 : 1;
  return batch;
}

void print_batch(const std::string& label, size_t count, const Batch& batch) {
  std::cout << label << ": " << count << " documents, " << batch.renamed << " renamed, exit status "
            << batch.run.exit_code
            << ", " << format_fixed(batch.run.seconds, 1) << " s, worker peak resident memory "
            << format_fixed(batch.run.peak_kib / 1024.0, 1) << " MiB\n";
}

// `count` documents "doc-{i}{extension}" in a new folder, each made by `write`.
std::vector<std::string> write_documents(const stdfs::path& folder, int count, const std::string& extension,
                                         const std::function<void(const stdfs::path&, int)>& write) {
  stdfs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const stdfs::path path = folder / ("doc-" + std::to_string(i) + extension);
    write(path, i);
    paths.push_back(path.string());
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::atoi(argv[1]) : 200;
  const int pdfs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string worker = argc > 3 ? argv[3] : MARLOX_CLI_PATH;
  const std::string pernel = argc > 4 ? argv[4] : TALVESH_PERNEL_PATH;
  if (scans < 0 || pdfs < 0) {
    std::cerr << "usage: memory_bench [scans] [text PDFs] [marlox_cli] [pernel]\n";
    return 2;
  }

  velmar::testing::TempDir home;
  stdfs::create_directories(home / "data");
  velmar::testing::write_bytes(home / "data" / "config.toml", "[renamer]\nhealth_check = false\nupdate_check = false\n");

  if (scans > 0) {
    const std::vector<std::string> paths = write_documents(home / "scans", scans, ".png", [](const stdfs::path& path, int i) {
      velmar::testing::write_png(path, velmar::testing::render_page(notice(i), 225.0));
    });
    const double floor = helper_floor(pernel, paths, 2);
    const Batch batch = rename_all(worker, home.path(), paths);
    print_batch("scanned PNG pages", paths.size(), batch);
    std::cout << "OCR helper alone, two at once: " << format_fixed(floor, 1) << " s; batch / helper "
              << format_fixed(batch.run.seconds / floor, 2) << "\n";
  }
  if (pdfs > 0) {
    const std::vector<std::string> paths = write_documents(home / "pdfs", pdfs, ".pdf", [](const stdfs::path& path, int i) {
      velmar::testing::PageLines page = notice(i);
      // Enough words for the text layer to count as useful, so no page is rendered.
      for (int line = 0; line < 4; ++line) {
        page.emplace_back("The council collects rates to pay for roads, parks, libraries and waste services.");
      }
      velmar::testing::make_text_pdf(path, {page});
    });
    print_batch("text PDFs", paths.size(), rename_all(worker, home.path(), paths));
  }
  return 0;
}
