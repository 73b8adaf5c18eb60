// One batch at a time per user-data folder: batches, reviews, undo and
// clearing of the rename history, and model changes hold this lock. Also the
// request to stop a running batch early (the progress window's close sends
// SIGTERM), which the batch honours between documents.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmar/foundation/platform_io.h"

namespace velmar {

inline constexpr int BATCH_BUSY_EXIT_CODE = 75;
inline constexpr std::string_view BATCH_BUSY_MESSAGE =
    "Talvesh is already processing another batch. Wait for it to finish, then try again.";

// active-batch.lock beside `config_path` (default: the user's config.toml).
std::filesystem::path batch_lock_path(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Holds the batch lock while the returned object lives:
// `auto batch = active_batch_lock();`. Never waits: throws
// FileLockUnavailable at once when another process (or another thread of
// this one) holds it. The thread that holds it may take it again.
ExclusiveFileLock active_batch_lock(const std::optional<std::filesystem::path>& lock_path = std::nullopt);

// Asks the running batch to stop: it starts no further document or review,
// runs its closing steps (the journal among them) and ends. Async-signal-safe.
void request_batch_stop();
bool batch_stop_requested();
// Forgets a request; for tests that run several batches in one process.
void clear_batch_stop_request();

// SIGTERM, SIGINT and SIGHUP become a stop request instead of ending the
// process, so renames already made still reach the journal; SIGINT and
// SIGHUP stay ignored when the process was started with them ignored.
// SIGPIPE is ignored: a reader of standard output that went away (a closed
// progress window) must not end the batch before its journal is written.
void install_batch_stop_handlers();

// For an operation that ends at once when asked to (a diagnosis): SIGTERM and
// SIGINT (unless started ignored) stop every child process at once
// (process::stop_children) and are remembered. The operation then unwinds,
// removing its temporary files as it goes, and the caller ends the process
// with end_by_stop_signal.
void install_immediate_stop_handlers();
// The signal that asked to stop, or 0.
int received_stop_signal();
// Ends the process by `signal_number` with its default action, as it would
// have ended without a handler.
[[noreturn]] void end_by_stop_signal(int signal_number);

}  // namespace velmar
