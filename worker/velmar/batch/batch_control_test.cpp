/*
 * Checks where the batch lock lies, who is refused it and when it is released, and how signals
 * turn into stop requests. Lock holders are played by a child process, a second thread or a closed
 * scope. Signal cases each run in a child, because handlers and the stop flag belong to the whole
 * process.
 */
#include "velmar/batch/batch_control.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "testing/fixtures.h"
#include "testing/processes.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;

// Another worker process holding the batch lock until told to let go.
class OtherProcessBatch : public testing::HoldingChild {
 public:
  // The path is captured by value, as the callback runs apart from the constructor's arguments.
  // The lock is a local of the callback, so it is released once hold() returns.
  explicit OtherProcessBatch(const stdfs::path& lock_path)
      : HoldingChild([lock_path](const std::function<void()>& hold) {
          ExclusiveFileLock batch = active_batch_lock(lock_path);
          hold();
        }) {}
};

TEST(BatchControl, Constants) {
  EXPECT_EQ(BATCH_BUSY_EXIT_CODE, 75);
  EXPECT_EQ(BATCH_BUSY_MESSAGE, "Talvesh is already processing another batch. Wait for it to finish, then try again.");
}

TEST(BatchLockPath, BesideTheUserConfiguration) {
  EXPECT_EQ(batch_lock_path(stdfs::path("/data/Talvesh/config.toml")), stdfs::path("/data/Talvesh/active-batch.lock"));

  // Without an argument the path comes from the settings, which are replaced here until the test's
  // scope ends.
  WorkerSettings replacement;
  replacement.USER_CONFIG_PATH = "/home/user/.config/Talvesh/config.toml";
  ScopedSettings scoped(std::move(replacement));
  EXPECT_EQ(batch_lock_path(), stdfs::path("/home/user/.config/Talvesh/active-batch.lock"));
}

TEST(ActiveBatchLock, SecondProcessIsRefusedAtOnceAndLeavesTheLockFileAlone) {
  testing::TempDir dir;
  const stdfs::path lock_path = batch_lock_path(dir / "config.toml");
  OtherProcessBatch other(lock_path);

  struct stat before;
  // Succeeds only if the other process has already created the lock file, so it also shows that
  // the holder got that far.
  ASSERT_EQ(::stat(lock_path.c_str(), &before), 0);
  // Not blocking: the refusal must come while the other batch still runs.
  auto attempt = std::async(std::launch::async, [&] {
    try {
      ExclusiveFileLock batch = active_batch_lock(lock_path);
      return std::string("taken");
    } catch (const FileLockUnavailable&) {
      return std::string("unavailable");
    }
  });
  // The time limit tells a refusal from a wait: the other process lets go only at finish() below,
  // so a call that waited for the lock would not be ready by now.
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(attempt.get(), "unavailable");

  struct stat after;
  ASSERT_EQ(::stat(lock_path.c_str(), &after), 0);
  // The same inode means the file was not replaced; size and modification time, down to the
  // nanosecond, show that the refused attempt wrote nothing to it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The holder has to be gone before this process can take the lock on the next line.
  EXPECT_EQ(other.finish(), 0);
  ExclusiveFileLock batch = active_batch_lock(lock_path);
  EXPECT_TRUE(fs::is_regular_file(lock_path));
}

TEST(ActiveBatchLock, AnotherThreadOfThisProcessIsRefused) {
  testing::TempDir dir;
  const stdfs::path lock_path = dir / "data" / "active-batch.lock";  // folders are made on demand
  ExclusiveFileLock batch = active_batch_lock(lock_path);
  // The attempt needs a thread of its own, because the thread that holds the lock may take it
  // again and would not be refused.
  auto attempt = std::async(std::launch::async, [&] {
    try {
      ExclusiveFileLock second = active_batch_lock(lock_path);
      return false;
    } catch (const FileLockUnavailable&) {
      return true;
    }
  });
  EXPECT_TRUE(attempt.get());
}

TEST(ActiveBatchLock, ReleasedWhenTheScopeEnds) {
  testing::TempDir dir;
  const stdfs::path lock_path = dir / "active-batch.lock";
  { ExclusiveFileLock batch = active_batch_lock(lock_path); }
  // A fresh process can take it now.
  const int status = testing::run_in_child([&] {
    // A refusal would throw here, so status 0 means the lock was free.
    ExclusiveFileLock batch = active_batch_lock(lock_path);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// --- Stop requests -------------------------------------------------------------------------------

TEST(BatchStop, RequestIsSetAndCleared) {
  // Relies on no earlier code in this process having left a request behind.
  EXPECT_FALSE(batch_stop_requested());
  request_batch_stop();
  EXPECT_TRUE(batch_stop_requested());
  clear_batch_stop_request();
  EXPECT_FALSE(batch_stop_requested());
}

// In a child process, so the test program keeps its own signal handling:
// exit status 0 when `signal_number` left the process running with (or, when
// `expect_request` is false, without) a stop request.
int signal_outcome(int signal_number, bool ignored_before, bool expect_request) {
  return testing::run_in_child([&] {
    // Must come before the installation, which looks at the current disposition to decide whether
    // SIGINT and SIGHUP stay ignored.
    if (ignored_before) ::signal(signal_number, SIG_IGN);
    install_batch_stop_handlers();
    ::raise(signal_number);
    // raise returns after the handler has run, so the flag is settled here. If the signal ended
    // the child instead, this line would not be reached and the status would not be 0.
    return batch_stop_requested() == expect_request ? 0 : 1;
  });
}

TEST(BatchStop, SignalsBecomeARequestInsteadOfAnEnd) {
  struct Case {
    const char* name;
    int signal_number;
    bool ignored_before;
    bool request;
  };
  // SIGTERM is the one signal taken over even when it was ignored before. SIGPIPE leaves no
  // request, since it is set to be ignored and has no handler.
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false, true},
      {"SIGINT", SIGINT, false, true},
      {"SIGHUP", SIGHUP, false, true},
      {"SIGTERM though ignored before", SIGTERM, true, true},
      {"SIGINT ignored before, as in a background job", SIGINT, true, false},
      {"SIGHUP ignored before, as under nohup", SIGHUP, true, false},
      {"SIGPIPE of a reader gone away", SIGPIPE, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(signal_outcome(c.signal_number, c.ignored_before, c.request), 0) << c.name;
}

}  // namespace
}  // namespace velmar
