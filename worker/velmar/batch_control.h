// One batch at a time per user-data folder: batches, reviews, undo and
// clearing of the rename history, and model changes hold this lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "velmar/platform_io.h"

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

}  // namespace velmar
