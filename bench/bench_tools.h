// What the benchmarks share: the outside programs found on PATH, wall times,
// and running an outside program as the worker runs it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "velmar/support/process.h"

namespace bench {

inline std::string tool(const std::string& name) {
  auto found = velmar::process::find_on_path(name);
  return found ? *found : name;
}

// Wall time of the step, in seconds.
inline double seconds(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ends the benchmark when the program fails: a time of a failed run means nothing.
inline void run_or_die(const std::vector<std::string>& argv) {
  velmar::process::RunOptions options;
  options.timeout_seconds = 120;
  options.env_set["OMP_THREAD_LIMIT"] = "1";
  const velmar::process::RunResult result = velmar::process::run(argv, options);
  if (result.exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
    std::exit(1);
  }
}

}  // namespace bench
