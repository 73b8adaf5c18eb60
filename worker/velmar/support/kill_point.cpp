/*
 * Raises a signal in its own process at a step named by the environment, in builds that define
 * VELMAR_KILL_POINTS; elsewhere the call does nothing.
 */
#include "velmar/support/kill_point.h"

#ifdef VELMAR_KILL_POINTS
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#endif

namespace velmar {

#ifdef VELMAR_KILL_POINTS

namespace {

struct KillTarget {
  std::string step;
  long arrival = 1;
  int signal_number = SIGKILL;
  std::atomic<long> arrivals{0};
};

KillTarget* read_target() {
  const char* value = std::getenv("VELMAR_KILL_AT");
  if (value == nullptr || *value == '\0') return nullptr;
  auto* target = new KillTarget();  // lives for the process
  std::string text(value);
  // "save@3" means the third arrival at "save"; without "@" the whole text is the step and the
  // first arrival counts.
  const size_t at = text.rfind('@');
  target->step = text.substr(0, at);
  if (at != std::string::npos) target->arrival = std::max(1L, std::strtol(text.c_str() + at + 1, nullptr, 10));
  const char* signal_name = std::getenv("VELMAR_KILL_SIGNAL");
  if (signal_name != nullptr && std::string(signal_name) == "TERM") target->signal_number = SIGTERM;
  return target;
}

}  // namespace

void kill_point(std::string_view step) {
  static KillTarget* const target = read_target();
  if (target == nullptr || step != target->step) return;
  // fetch_add returns the earlier count, hence the + 1; equality makes only one arrival fire.
  if (target->arrivals.fetch_add(1) + 1 == target->arrival) ::raise(target->signal_number);
}

#else

void kill_point(std::string_view) {}

#endif

}  // namespace velmar
