#include "velmar/foundation/platform_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmar/support/fs.h"
#include "velmar/support/kill_point.h"

namespace velmar {

namespace stdfs = std::filesystem;

namespace {

std::error_code system_error_code(int error_number) { return {error_number, std::system_category()}; }

}  // namespace

std::optional<std::string> read_regular_file(const stdfs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw stdfs::filesystem_error("cannot open file", path, system_error_code(errno));
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw stdfs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw stdfs::filesystem_error("cannot read file", path, system_error_code(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string_view current_platform_name() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// ---- locks ----------------------------------------------------------------

FileLockUnavailable::FileLockUnavailable(std::error_code cause)
    : std::runtime_error("inter-process lock is already held"), cause_(cause) {}

namespace detail {

// One per lock path in this process. flock excludes other open descriptions
// even within a process, so the file is opened and locked once per path and
// threads queue here first.
struct LockEntry {
  std::string key;
  stdfs::path path;
  std::condition_variable released;
  std::thread::id owner;
  int depth = 0;  // nested holds by the owner
  int users = 0;  // owner and waiting threads; the entry goes with the last
  int fd = -1;
};

}  // namespace detail

namespace {

std::mutex registry_mutex;

std::map<std::string, std::shared_ptr<detail::LockEntry>>& registry() {
  static std::map<std::string, std::shared_ptr<detail::LockEntry>> entries;
  return entries;
}

void leave(detail::LockEntry& entry) {
  if (--entry.users == 0) registry().erase(entry.key);
}

// Windows would lock one byte at offset 0 of a non-empty file, retrying every
// 0.05 s when blocking; this build only has the POSIX branch.
int open_and_lock(const stdfs::path& path, bool blocking) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) throw stdfs::filesystem_error("cannot open lock file", path, system_error_code(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw stdfs::filesystem_error("lock file is not a regular file", path,
                                  std::make_error_code(std::errc::invalid_argument));
  }
  while (::flock(fd, LOCK_EX | (blocking ? 0 : LOCK_NB)) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (!blocking && (error == EWOULDBLOCK || error == EAGAIN || error == EACCES))
      throw FileLockUnavailable(system_error_code(error));
    throw stdfs::filesystem_error("cannot lock file", path, system_error_code(error));
  }
  return fd;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const stdfs::path& lock_path, bool blocking) {
  // Resolved, so two spellings of one file share one entry.
  stdfs::path path = fs::resolved(lock_path);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(registry_mutex);
  std::shared_ptr<detail::LockEntry>& slot = registry()[path.string()];
  if (!slot) {
    slot = std::make_shared<detail::LockEntry>();
    slot->key = path.string();
    slot->path = path;
  }
  std::shared_ptr<detail::LockEntry> entry = slot;
  if (entry->owner == self) {
    ++entry->depth;
    entry_ = std::move(entry);
    return;
  }

  ++entry->users;
  if (entry->owner != std::thread::id()) {
    if (!blocking) {
      leave(*entry);
      throw FileLockUnavailable(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    entry->released.wait(guard, [&] { return entry->owner == std::thread::id(); });
  }
  entry->owner = self;
  entry->depth = 1;
  guard.unlock();

  // A blocking flock may wait long: not under the registry mutex. Threads
  // arriving meanwhile see the owner set and queue.
  int fd;
  try {
    fd = open_and_lock(path, blocking);
  } catch (...) {
    guard.lock();
    entry->owner = std::thread::id();
    entry->depth = 0;
    entry->released.notify_all();
    leave(*entry);
    throw;
  }
  guard.lock();
  entry->fd = fd;
  entry_ = std::move(entry);
}

ExclusiveFileLock::~ExclusiveFileLock() {
  std::lock_guard<std::mutex> guard(registry_mutex);
  if (--entry_->depth > 0) return;
  ::flock(entry_->fd, LOCK_UN);
  ::close(entry_->fd);
  entry_->fd = -1;
  entry_->owner = std::thread::id();
  entry_->released.notify_all();
  leave(*entry_);
}

ExclusiveFileLock exclusive_file_lock(const stdfs::path& lock_path, bool blocking) {
  return ExclusiveFileLock(lock_path, blocking);
}

// ---- renames --------------------------------------------------------------

namespace platform_io_testing {

RenameCalls system_rename_calls() { return RenameCalls{&::renameat2, &::linkat, &::unlink}; }

RenameCalls& rename_calls() {
  static RenameCalls calls = system_rename_calls();
  return calls;
}

}  // namespace platform_io_testing

namespace {

[[noreturn]] void throw_exists(const stdfs::path& destination) {
  throw stdfs::filesystem_error("destination already exists", destination,
                                std::make_error_code(std::errc::file_exists));
}

[[noreturn]] void throw_rename_error(int error, const stdfs::path& source, const stdfs::path& destination) {
  if (error == EEXIST) throw_exists(destination);
  throw stdfs::filesystem_error("cannot rename", source, destination, system_error_code(error));
}

// renameat2 answers these where the file system has no RENAME_NOREPLACE.
bool noreplace_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

bool links_unsupported(int error) {
  return error == EACCES || error == EPERM || error == EXDEV || error == ENOSYS || error == ENOTSUP ||
         error == EOPNOTSUPP;
}

}  // namespace

void rename_file_no_replace(const stdfs::path& source, const stdfs::path& destination) {
  const platform_io_testing::RenameCalls& calls = platform_io_testing::rename_calls();
  if (calls.renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  if (!noreplace_unsupported(error)) throw_rename_error(error, source, destination);

  // No atomic no-replace rename here: link under the new name (which fails
  // when it is taken), then drop the old one. No AT_SYMLINK_FOLLOW: a
  // symbolic link is moved as itself.
  if (calls.linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) == 0) {
    if (calls.unlink(source.c_str()) == 0) return;
    int unlink_error = errno;
    calls.unlink(destination.c_str());  // back to the old name only
    throw stdfs::filesystem_error("cannot remove the old name", source, destination,
                                  system_error_code(unlink_error));
  }
  error = errno;
  if (error == EEXIST) throw_exists(destination);
  if (!links_unsupported(error)) throw_rename_error(error, source, destination);

  // Neither is possible: test, then rename. Another process could take the
  // name between the two; nothing on such a file system closes that gap.
  if (fs::lexists(destination)) throw_exists(destination);
  if (::rename(source.c_str(), destination.c_str()) != 0) throw_rename_error(errno, source, destination);
}

// ---- durable replacement ----------------------------------------------------

void fsync_directory(const stdfs::path& path, std::string_view platform_name) {
  if (platform_name == "win32") return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw stdfs::filesystem_error("cannot open folder", path, system_error_code(errno));
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (result != 0) throw stdfs::filesystem_error("cannot sync folder", path, system_error_code(error));
}

namespace {

std::function<void(const stdfs::path&)>& before_replace_hook() {
  static std::function<void(const stdfs::path&)> hook;
  return hook;
}

}  // namespace

namespace platform_io_testing {

void set_before_replace_hook(std::function<void(const stdfs::path&)> hook) { before_replace_hook() = std::move(hook); }

}  // namespace platform_io_testing

namespace {

bool is_temporary_of(std::string_view entry, std::string_view file_name) {
  return entry.size() > file_name.size() + 5 && entry.substr(0, file_name.size()) == file_name &&
         entry[file_name.size()] == '.' && entry.substr(entry.size() - 4) == ".tmp";
}

// Removes "<file name>.*.tmp" temporaries whose writer is gone. A writer
// holds a lock on its temporary from the moment it exists, so one that can
// be locked here was left behind.
void remove_left_temporaries(const stdfs::path& folder, const std::string& file_name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_of(entry->d_name, file_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    const stdfs::path path = folder / name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

// Temporaries are left behind only by a writer that was killed, so one scan
// per file and process finds them; the progress file is written twice per
// document, often in a temporary folder holding thousands of entries.
bool first_write_in_this_process(const stdfs::path& target) {
  static std::mutex mutex;
  static std::set<std::string> written;
  std::error_code ignored;
  const std::string key = stdfs::absolute(target, ignored).lexically_normal().string();
  std::lock_guard<std::mutex> guard(mutex);
  return written.insert(key).second;
}

// A new temporary beside the target, locked by this process until closed.
int create_locked_temporary(const stdfs::path& folder, const std::string& file_name, stdfs::path& temporary) {
  for (;;) {
    temporary = folder / (file_name + "." + fs::random_hex(12) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw stdfs::filesystem_error("cannot create temporary file", temporary, system_error_code(errno));
    struct stat info;
    // A clean-up elsewhere may have taken it for a left one in the instant
    // before the lock: then it is gone, and another name is taken.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    ::close(fd);
  }
}

}  // namespace

void atomic_write_file(const stdfs::path& target, std::string_view bytes, bool sync_folder) {
  if (!target.has_filename())
    throw stdfs::filesystem_error("not a file name", target, std::make_error_code(std::errc::invalid_argument));
  stdfs::path folder = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  const std::string file_name = target.filename().string();
  if (first_write_in_this_process(target)) remove_left_temporaries(folder, file_name);

  struct stat old_info;
  bool replacing = ::stat(target.c_str(), &old_info) == 0;
  stdfs::path temporary;
  int fd = create_locked_temporary(folder, file_name, temporary);
  try {
    // Best effort: the content matters, a changed mode would only surprise.
    if (replacing) (void)::fchmod(fd, old_info.st_mode & 07777);
    fs::write_all(fd, bytes, temporary);
    if (::fsync(fd) != 0) throw stdfs::filesystem_error("cannot sync file", temporary, system_error_code(errno));
    if (before_replace_hook()) before_replace_hook()(temporary);
    kill_point("atomic-write-before-replace");
    if (::rename(temporary.c_str(), target.c_str()) != 0)
      throw stdfs::filesystem_error("cannot replace file", temporary, target, system_error_code(errno));
    // Closed only after the rename: the lock marks the temporary as in use until then.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR)
      throw stdfs::filesystem_error("cannot write file", target, system_error_code(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (sync_folder) fsync_directory(folder);
}

// ---- start options ------------------------------------------------------------

HiddenStartOptions hidden_process_kwargs(bool new_process_group, std::string_view platform_name) {
  HiddenStartOptions options;
  options.new_process_group = new_process_group;
  if (platform_name == "win32")
    options.creation_flags = CREATE_NO_WINDOW | (new_process_group ? CREATE_NEW_PROCESS_GROUP : 0);
  return options;
}

}  // namespace velmar
