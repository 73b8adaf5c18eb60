// The file-system primitives that shared files and renames rest on:
// inter-process locks, atomic replacement, renames that never replace, and
// the start options that keep helper programs out of sight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace velmar {

// "linux" here, "darwin" on macOS, "win32" on Windows.
std::string_view current_platform_name();

// A non-blocking lock request found the lock held, by another process or by
// another thread of this one. `cause` is the system error behind it.
class FileLockUnavailable : public std::runtime_error {
 public:
  explicit FileLockUnavailable(std::error_code cause);
  const std::error_code& cause() const { return cause_; }

 private:
  std::error_code cause_;
};

namespace detail {
struct LockEntry;
}

// The bytes of a data file the worker keeps (the rename journal, the learning
// store), or none when there is no file. Opened without blocking and read
// only when it is a regular file (a link to one counts): a FIFO, device or
// folder at that name throws std::filesystem::filesystem_error "not a
// regular file" instead of hanging the caller. Other failures are passed on.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Holds an exclusive lock on a lock file for its lifetime: this process's own
// lock for the path first, then flock on the file. The thread that holds it
// may take it again (nested scopes); other threads and other processes wait,
// or get FileLockUnavailable when not blocking. The file and its folders are
// created when missing and never deleted; a name that is not a regular file
// (a folder, a FIFO) throws. Other failures are passed on
// (std::filesystem::filesystem_error, std::system_error). Must be released on
// the thread that took it.
class ExclusiveFileLock {
 public:
  explicit ExclusiveFileLock(const std::filesystem::path& lock_path, bool blocking = true);
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

 private:
  std::shared_ptr<detail::LockEntry> entry_;
};

// The same as a call: `auto lock = exclusive_file_lock(path, false);`
ExclusiveFileLock exclusive_file_lock(const std::filesystem::path& lock_path, bool blocking = true);

// Moves a file to a new name on the same file system and never replaces a
// name that exists (a dangling symbolic link counts): that case throws
// std::filesystem::filesystem_error with std::errc::file_exists naming
// `destination`. Every other failure is passed on, EXDEV included. The file is
// left under exactly one of its two names.
void rename_file_no_replace(const std::filesystem::path& source, const std::filesystem::path& destination);

// Makes a completed replace inside the folder durable; nothing on "win32".
void fsync_directory(const std::filesystem::path& path, std::string_view platform_name = current_platform_name());

// Replaces the target's content as one step: the bytes go to a temporary
// "<file name>.<random>.tmp" beside it, are synced, and the temporary is
// renamed over the target; then the folder is synced when `sync_folder`. On
// any failure the old file is untouched and the temporary removed. A new file
// is readable by its owner only; a replaced one keeps its permissions.
// Temporaries of that name left by an earlier write that never finished (a
// killed process) are removed first; one still being written elsewhere is
// recognised by the lock its writer holds on it and left alone.
void atomic_write_file(const std::filesystem::path& target, std::string_view bytes, bool sync_folder = true);

// Windows process creation flags.
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;

// Extra start options for helper programs. Only Windows needs creation flags
// (no console window, optionally a new group); elsewhere they are 0.
struct HiddenStartOptions {
  uint32_t creation_flags = 0;
  bool new_process_group = false;  // as requested; for process::RunOptions
};
HiddenStartOptions hidden_process_kwargs(bool new_process_group = false,
                                         std::string_view platform_name = current_platform_name());

// Seams for tests; not for production callers and not thread-safe.
namespace platform_io_testing {

// The system calls behind rename_file_no_replace.
struct RenameCalls {
  int (*renameat2)(int, const char*, int, const char*, unsigned int);
  int (*linkat)(int, const char*, int, const char*, int);
  int (*unlink)(const char*);
};
RenameCalls system_rename_calls();
RenameCalls& rename_calls();  // the ones in use

// Called by atomic_write_file with the temporary's path after it is written
// and synced, just before the rename; an exception from it aborts the write.
void set_before_replace_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace platform_io_testing

}  // namespace velmar
