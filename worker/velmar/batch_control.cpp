/*
 * Keeps the lock file in the config file's folder, so commands working on the same config compete
 * for one lock and a loser fails without waiting.
 */
#include "velmar/batch_control.h"

#include "velmar/config.h"

namespace velmar {

namespace stdfs = std::filesystem;

stdfs::path batch_lock_path(const std::optional<stdfs::path>& config_path) {
  const stdfs::path config = config_path ? *config_path : settings().USER_CONFIG_PATH;
  return config.parent_path() / "active-batch.lock";
}

ExclusiveFileLock active_batch_lock(const std::optional<stdfs::path>& lock_path) {
  return ExclusiveFileLock(lock_path ? *lock_path : batch_lock_path(), /*blocking=*/false);
}

}  // namespace velmar
