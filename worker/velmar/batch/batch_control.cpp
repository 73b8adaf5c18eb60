/*
 * Turns termination signals into two process-wide atomics that ordinary code polls, and opens the
 * lock file that keeps batches apart. A batch installs handlers that raise the stop flag and
 * nothing more; an immediate operation installs handlers that also record the signal number and
 * stop the children. Both kinds go through handle_stop_signal, so the later installation for a
 * signal replaces the earlier one.
 */
#include "velmar/batch/batch_control.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "velmar/foundation/config.h"
#include "velmar/support/process.h"

namespace velmar {

namespace stdfs = std::filesystem;

namespace {

// Set from signal handlers: only a lock-free atomic may be touched there.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// 0 means that no signal has been recorded; clear_batch_stop_request leaves this value as it is.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int) { stop_requested.store(true); }

// The number is stored before the flag, so code that sees the flag raised here also finds the
// signal.
void on_immediate_stop_signal(int signal_number) {
  stop_signal.store(signal_number);
  stop_requested.store(true);
  process::stop_children();
}

void handle_stop_signal(int signal_number, bool keep_ignored, void (*handler)(int) = on_stop_signal) {
  struct sigaction action {};
  // With a null new action, sigaction reads the current disposition without changing it.
  if (keep_ignored && ::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  // The query above may have filled this with the old disposition, so it is emptied before reuse.
  action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and waits resume; the batch looks at the flag between documents.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

stdfs::path batch_lock_path(const std::optional<stdfs::path>& config_path) {
  const stdfs::path config = config_path ? *config_path : settings().USER_CONFIG_PATH;
  return config.parent_path() / "active-batch.lock";
}

ExclusiveFileLock active_batch_lock(const std::optional<stdfs::path>& lock_path) {
  return ExclusiveFileLock(lock_path ? *lock_path : batch_lock_path(), /*blocking=*/false);
}

void request_batch_stop() { stop_requested.store(true); }

bool batch_stop_requested() { return stop_requested.load(); }

void clear_batch_stop_request() { stop_requested.store(false); }

void install_batch_stop_handlers() {
  handle_stop_signal(SIGTERM, /*keep_ignored=*/false);
  handle_stop_signal(SIGINT, /*keep_ignored=*/true);
  handle_stop_signal(SIGHUP, /*keep_ignored=*/true);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void install_immediate_stop_handlers() {
  // Comes before the handlers, because a signal may arrive as soon as the first is installed, and
  // its handler calls stop_children.
  process::prepare_child_stop();
  handle_stop_signal(SIGTERM, /*keep_ignored=*/false, on_immediate_stop_signal);
  handle_stop_signal(SIGINT, /*keep_ignored=*/true, on_immediate_stop_signal);
}

int received_stop_signal() { return stop_signal.load(); }

void end_by_stop_signal(int signal_number) {
  // With the default action back, raise lets the parent see a death by signal. The exit below is
  // reached if the signal did not end the process, for instance because it is blocked; SIGTERM
  // (15) then gives status 143.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace velmar
