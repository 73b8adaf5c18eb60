/*
 * Exercises locks, no-replace renames, data file reads, atomic writes and start options against a
 * real temporary folder, with forked children and helper programs where a second process is
 * needed. Rename tests swap the system calls in a process-wide table to imitate file systems that
 * lack a feature, and write tests use a process-wide hook to stop just before the final rename.
 * The fixture puts both back after each test. Many tests end by listing the folder, which shows
 * that no temporary or half-moved name stays behind.
 */
#include "velmar/foundation/platform_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "testing/processes.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "platform-io-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the writable buffer of the string, and it
    // returns that same buffer.
    dir_ = ::mkdtemp(pattern.data());
  }
  // The call table and the hook outlive a test, so they are reset here; otherwise the next test
  // would run with the fakes of this one.
  void TearDown() override {
    platform_io_testing::rename_calls() = platform_io_testing::system_rename_calls();
    platform_io_testing::set_before_replace_hook({});
    stdfs::remove_all(dir_);
  }
  void write(const stdfs::path& path, const std::string& bytes) { fs::write_new_file(path, bytes); }
  // Sorted, because a directory iterator gives entries in no fixed order and the tests compare
  // whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  stdfs::path dir_;
};

// ---- locks ----------------------------------------------------------------

// A lock held by a forked child process. The child takes the lock, says so,
// and keeps it until it is told to go (or killed).
class LockHolder : public testing::HoldingChild {
 public:
  // Both paths are captured by value, so the child's function does not depend on the caller's
  // variables. An empty marker means that none is written.
  explicit LockHolder(const stdfs::path& lock_path, const stdfs::path& marker = {})
      : HoldingChild([lock_path, marker](const std::function<void()>& hold) {
          ExclusiveFileLock lock(lock_path, false);
          hold();
          // Written while the lock is still held: whoever gets it next must see it.
          if (!marker.empty()) fs::write_new_file(marker, "released");
        }) {}
};

using LockTest = TempDirTest;

// This process has no entry for the path, so the request passes the in-process queue and is
// refused by flock itself.
TEST_F(LockTest, SecondProcessGetsUnavailableWhenNotBlocking) {
  stdfs::path lock_path = dir_ / "active-batch.lock";
  LockHolder holder(lock_path);
  try {
    ExclusiveFileLock lock(lock_path, false);
    ADD_FAILURE() << "took a lock another process holds";
  } catch (const FileLockUnavailable& e) {
    EXPECT_STREQ(e.what(), "inter-process lock is already held");
    // The errno of the failed flock travels through as the cause. A refusal by another thread of
    // this process has a cause made in the constructor instead, without any system call.
    EXPECT_EQ(e.cause(), std::errc::operation_would_block);
  }
  holder.finish();
  // The lock can be neither copied nor moved; returning it by value works because it is built
  // directly in this variable.
  ExclusiveFileLock lock = exclusive_file_lock(lock_path, false);
  EXPECT_TRUE(fs::is_regular_file(lock_path));
}

TEST_F(LockTest, BlockingRequestWaitsForTheOtherProcess) {
  stdfs::path lock_path = dir_ / "config.toml.lock";
  stdfs::path marker = dir_ / "released";
  LockHolder holder(lock_path, marker);
  // The main thread is about to block in flock, so another thread has to let the child go. The 200
  // ms give the main thread time to start waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.release();
  });
  {
    ExclusiveFileLock lock(lock_path);
    // The child writes the marker before its lock ends, so a missing marker here would mean that
    // both held the lock at once.
    EXPECT_TRUE(fs::lexists(marker)) << "the lock was taken before the holder left";
  }
  releaser.join();
}

// The kernel drops a flock when the last descriptor of the open file is closed, which also happens
// when a process is killed. The lock file that stays on disk therefore blocks nobody.
TEST_F(LockTest, CrashedHolderLeavesNoLock) {
  stdfs::path lock_path = dir_ / "store.lock";
  LockHolder holder(lock_path);
  holder.kill();
  holder.finish();
  EXPECT_NO_THROW(ExclusiveFileLock(lock_path, false));
}

TEST_F(LockTest, ReentrantInOneThreadExclusiveForOthers) {
  stdfs::path lock_path = dir_ / "journal.lock";
  // Ownership goes by thread id, so the attempt must run on a thread of its own; launch::async
  // ensures that. get() waits for the answer, and the lock taken there is released on the same
  // thread before it returns.
  auto other_thread_can_take = [&] {
    return std::async(std::launch::async, [&] {
             try {
               ExclusiveFileLock lock(lock_path, false);
               return true;
             } catch (const FileLockUnavailable& e) {
               EXPECT_STREQ(e.what(), "inter-process lock is already held");
               return false;
             }
           })
        .get();
  };
  {
    ExclusiveFileLock outer(lock_path);
    {
      ExclusiveFileLock inner(lock_path, false);
      // The path is resolved before the lookup, so this finds the entry of the outer lock and
      // raises its depth from 2 to 3.
      ExclusiveFileLock innermost(dir_ / "." / "journal.lock", false);  // another spelling, same lock
      EXPECT_FALSE(other_thread_can_take());
    }
    // Two destructors have run and the depth is back at 1; flock is given up only when it reaches
    // 0.
    EXPECT_FALSE(other_thread_can_take()) << "released by an inner scope";
    // Still held against other processes too.
    process::RunResult probe = process::run({"flock", "-n", lock_path.string(), "true"});
    // With -n the flock program fails at once when the file is locked. It opens the file itself,
    // so this tests the lock in the kernel and not the registry.
    EXPECT_NE(probe.exit_code, 0);
  }
  EXPECT_TRUE(other_thread_can_take());
  EXPECT_EQ(process::run({"flock", "-n", lock_path.string(), "true"}).exit_code, 0);
}

// Resolving the alias gives the same registry key for both paths, so the second lock is a nested
// hold by this thread and does not open the file again.
TEST_F(LockTest, ALinkedFolderIsTheSameLock) {
  stdfs::create_directory(dir_ / "data");
  stdfs::create_directory_symlink(dir_ / "data", dir_ / "alias");
  ExclusiveFileLock lock(dir_ / "data" / "x.lock");
  // A second flock from this process on its own open of the file would fail.
  EXPECT_NO_THROW(ExclusiveFileLock(dir_ / "alias" / "x.lock", false));
}

TEST_F(LockTest, AnotherThreadWaitsUntilReleased) {
  stdfs::path lock_path = dir_ / "config.toml.lock";
  std::atomic<bool> released{false};
  std::atomic<bool> waiting{false};
  // An optional, so that the lock can be released in the middle of the test, on the thread that
  // took it.
  std::optional<ExclusiveFileLock> held;
  held.emplace(lock_path);
  std::thread other([&] {
    waiting = true;
    ExclusiveFileLock lock(lock_path);
    EXPECT_TRUE(released.load()) << "the second thread got in while the first held the lock";
  });
  while (!waiting) std::this_thread::yield();
  // The flag is set just before the other thread asks for the lock, so this pause gives it time to
  // queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Set before the release: in the opposite order the other thread could get the lock and still
  // read false, and the test would fail without cause.
  released = true;
  held.reset();
  other.join();
}

// The lock file is created empty, nothing is written to it, and releasing the lock does not delete
// it.
TEST_F(LockTest, FoldersAreCreatedAndTheFileKept) {
  stdfs::path lock_path = dir_ / "a" / "b" / "learning.lock";
  { ExclusiveFileLock lock(lock_path); }
  EXPECT_TRUE(fs::is_regular_file(lock_path));
  EXPECT_EQ(fs::read_file(lock_path), "");
}

// A caller may treat FileLockUnavailable as "try again later", so a path that can never work has
// to surface as a different exception.
TEST_F(LockTest, OtherFailuresArePassedOn) {
  write(dir_ / "file", "x");
  try {
    ExclusiveFileLock lock(dir_ / "file" / "sub" / "x.lock", false);
    ADD_FAILURE();
  } catch (const FileLockUnavailable&) {
    ADD_FAILURE() << "a folder that cannot be made is not a held lock";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
  // The failed attempt left nothing registered that would block a good path.
  EXPECT_NO_THROW(ExclusiveFileLock(dir_ / "ok.lock", false));
}

// The lock file is opened with O_CLOEXEC. A helper program that inherited the descriptor would
// share the lock and could keep it held after this process died. In the command, $$ is the shell's
// own process id, so the listing shows what the shell received.
TEST_F(LockTest, ChildProcessesDoNotInheritTheLockFile) {
  stdfs::path lock_path = dir_ / "held.lock";
  ExclusiveFileLock lock(lock_path);
  process::RunResult listing = process::run({"sh", "-c", "ls -l /proc/$$/fd"});
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_THAT(listing.out, Not(HasSubstr("held.lock"))) << listing.out;
}

// ---- renames --------------------------------------------------------------

// Stand-ins for the system calls. Plain functions, so the settings are globals.
int renameat2_errno = 0;
// Zero lets the real linkat run; another value is the error it reports.
int linkat_errno = 0;
// Used up by the first failing call, unlike the two settings above.
int unlink_errno = 0;
// Shows which route a rename took, since the resulting files look the same on each.
int linkat_calls = 0;

// Fails on every call without touching the files; the error number decides whether the code under
// test falls back or gives up.
int fake_renameat2(int, const char*, int, const char*, unsigned int) {
  errno = renameat2_errno;
  return -1;
}
int counting_linkat(int a, const char* b, int c, const char* d, int flags) {
  ++linkat_calls;
  if (linkat_errno != 0) {
    errno = linkat_errno;
    return -1;
  }
  return ::linkat(a, b, c, d, flags);
}
// Only the first call fails. In the link route that is the removal of the old name; the second
// call, which takes the new name back, must really work for the rollback to be seen.
int failing_first_unlink(const char* path) {
  if (unlink_errno != 0) {
    errno = unlink_errno;
    unlink_errno = 0;
    return -1;
  }
  return ::unlink(path);
}

class RenameTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The settings are globals and keep their values from the test before.
    renameat2_errno = linkat_errno = unlink_errno = linkat_calls = 0;
  }
  // The file system refuses RENAME_NOREPLACE (with `renameat2_error`) and,
  // when `link_error` is set, hard links too.
  void refuse(int renameat2_error, int link_error = 0) {
    renameat2_errno = renameat2_error;
    linkat_errno = link_error;
    // A reference to the table in use, so these assignments take effect at once; the base
    // fixture's TearDown undoes them.
    auto& calls = platform_io_testing::rename_calls();
    calls.renameat2 = &fake_renameat2;
    calls.linkat = &counting_linkat;
    calls.unlink = &failing_first_unlink;
  }
  void expect_exists_error(const stdfs::path& source, const stdfs::path& destination) {
    try {
      rename_file_no_replace(source, destination);
      ADD_FAILURE() << "renamed onto a taken name";
    } catch (const stdfs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
      // The error for a taken name carries the destination as its first path, while the other
      // rename errors put the source there.
      EXPECT_EQ(e.path1(), destination);
    }
  }
};

// One way a file system can behave. The two errors select the route through
// rename_file_no_replace: the native call, a link followed by an unlink, or a test followed by a
// plain rename.
struct FileSystemKind {
  const char* name;
  int renameat2_error;  // 0: the real system calls
  // Has no effect when renameat2_error is 0, because refuse() is not called then.
  int link_error;
};

// GoogleTest finds this by its name and prints the kind's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const FileSystemKind& kind, std::ostream* out) { *out << kind.name; }

class RenameOnEveryFileSystem : public RenameTest, public ::testing::WithParamInterface<FileSystemKind> {
 protected:
  // The base SetUp comes first, since it zeroes the settings that refuse() fills in.
  void SetUp() override {
    RenameTest::SetUp();
    if (GetParam().renameat2_error != 0) refuse(GetParam().renameat2_error, GetParam().link_error);
  }
};

TEST_P(RenameOnEveryFileSystem, FreeNameMoves) {
  write(dir_ / "scan.pdf", "document");
  rename_file_no_replace(dir_ / "scan.pdf", dir_ / "2026-03-05 Invoice.pdf");
  EXPECT_EQ(names(), (std::vector<std::string>{"2026-03-05 Invoice.pdf"}));
  EXPECT_EQ(fs::read_file(dir_ / "2026-03-05 Invoice.pdf"), "document");
}

TEST_P(RenameOnEveryFileSystem, TakenNameIsNeverReplaced) {
  write(dir_ / "scan.pdf", "new document");
  write(dir_ / "taken.pdf", "old document");
  expect_exists_error(dir_ / "scan.pdf", dir_ / "taken.pdf");
  EXPECT_EQ(fs::read_file(dir_ / "scan.pdf"), "new document");
  EXPECT_EQ(fs::read_file(dir_ / "taken.pdf"), "old document");
  EXPECT_EQ(names(), (std::vector<std::string>{"scan.pdf", "taken.pdf"}));
}

// A check that follows links would call this name free, because its target is missing. The
// test-then-rename route therefore has to look at the link itself, or the rename would replace it.
TEST_P(RenameOnEveryFileSystem, DanglingLinkCountsAsTaken) {
  write(dir_ / "scan.pdf", "document");
  stdfs::create_symlink(dir_ / "gone.pdf", dir_ / "dangling.pdf");
  expect_exists_error(dir_ / "scan.pdf", dir_ / "dangling.pdf");
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "dangling.pdf"));
  // Had the link been followed, the document would have appeared under this name.
  EXPECT_FALSE(fs::lexists(dir_ / "gone.pdf"));
  EXPECT_EQ(fs::read_file(dir_ / "scan.pdf"), "document");
}

// The link text is relative and must arrive unchanged. Following the link would give moved.pdf the
// document itself and leave no link.
TEST_P(RenameOnEveryFileSystem, SymbolicLinkMovesAsItself) {
  write(dir_ / "target.pdf", "document");
  stdfs::create_symlink("target.pdf", dir_ / "link.pdf");
  rename_file_no_replace(dir_ / "link.pdf", dir_ / "moved.pdf");
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "moved.pdf"));
  EXPECT_EQ(stdfs::read_symlink(dir_ / "moved.pdf"), "target.pdf");
  EXPECT_EQ(names(), (std::vector<std::string>{"moved.pdf", "target.pdf"}));
}

// The error must survive each route. With EINVAL and EPERM, for example, both fakes refuse, the
// destination is found free, and the plain rename reports the missing source.
TEST_P(RenameOnEveryFileSystem, MissingSourceIsNotAFileExistsError) {
  try {
    rename_file_no_replace(dir_ / "missing.pdf", dir_ / "new.pdf");
    ADD_FAILURE();
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(names().empty());
}

// With a link error of 0 the link route does the work; EPERM and ENOTSUP push on to the test and
// the plain rename.
INSTANTIATE_TEST_SUITE_P(Rename, RenameOnEveryFileSystem,
                         ::testing::Values(FileSystemKind{"native", 0, 0},
                                           FileSystemKind{"no_noreplace_flag", EINVAL, 0},
                                           FileSystemKind{"no_rename_call", ENOSYS, 0},
                                           FileSystemKind{"no_links_eperm", EINVAL, EPERM},
                                           FileSystemKind{"no_links_enotsup", EINVAL, ENOTSUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenameTest, WithoutTheNoReplaceFlagALinkIsUsed) {
  refuse(EINVAL);
  write(dir_ / "a.pdf", "a");
  rename_file_no_replace(dir_ / "a.pdf", dir_ / "b.pdf");
  // The moved file would look the same after a plain rename, so only the counter proves that the
  // link route ran.
  EXPECT_EQ(linkat_calls, 1);
}

TEST_F(RenameTest, RemovalFailureAfterTheLinkKeepsOnlyTheOldName) {
  refuse(EINVAL);
  // The link to new.pdf succeeds, removing scan.pdf fails with this error, and the next unlink
  // takes new.pdf away again.
  unlink_errno = EIO;
  write(dir_ / "scan.pdf", "document");
  try {
    rename_file_no_replace(dir_ / "scan.pdf", dir_ / "new.pdf");
    ADD_FAILURE();
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::io_error);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"scan.pdf"}));
  EXPECT_EQ(fs::read_file(dir_ / "scan.pdf"), "document");
}

TEST_F(RenameTest, GenuineErrorsArePassedOnWithoutFallback) {
  // EXDEV from renameat2 is a real second file system, not a missing feature.
  refuse(EXDEV);
  write(dir_ / "scan.pdf", "document");
  try {
    rename_file_no_replace(dir_ / "scan.pdf", dir_ / "new.pdf");
    ADD_FAILURE();
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::cross_device_link);
  }
  // EXDEV counts as a missing feature only when linkat reports it. From renameat2 it ends the
  // attempt, so no link is tried.
  EXPECT_EQ(linkat_calls, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"scan.pdf"}));
}

TEST_F(RenameTest, AcrossFileSystemsFails) {
  struct stat here {}, shm {};
  // The comma expression fills in the data of the test folder only once /dev/shm is known to
  // exist; equal device numbers mean one file system, where the rename would succeed.
  if (::stat("/dev/shm", &shm) != 0 || (::stat(dir_.c_str(), &here), here.st_dev == shm.st_dev))
    GTEST_SKIP() << "no second file system";
  write(dir_ / "scan.pdf", "document");
  // This name lies outside the test folder and is not removed by TearDown, so a random part keeps
  // runs from meeting each other's files.
  stdfs::path elsewhere = stdfs::path("/dev/shm") / ("talvesh-" + fs::random_hex(8) + ".pdf");
  try {
    rename_file_no_replace(dir_ / "scan.pdf", elsewhere);
    ADD_FAILURE();
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::cross_device_link);
  }
  EXPECT_FALSE(fs::lexists(elsewhere));
  EXPECT_EQ(fs::read_file(dir_ / "scan.pdf"), "document");
}

// ---- data files -------------------------------------------------------------------

TEST_F(TempDirTest, DataFilesAreReadOnlyWhenRegular) {
  // A missing file is an ordinary answer, not an error; an empty file would give an empty string
  // instead.
  EXPECT_EQ(read_regular_file(dir_ / "missing.json"), std::nullopt);
  write(dir_ / "journal.json", "{}");
  stdfs::create_symlink(dir_ / "journal.json", dir_ / "link.json");
  EXPECT_EQ(read_regular_file(dir_ / "link.json"), std::optional<std::string>("{}"));
  // A FIFO would block the reader until a writer came; a folder is no file.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  // Opening a folder for reading succeeds, so it is the check of the file type after the open that
  // refuses it.
  stdfs::create_directory(dir_ / "folder.json");
  for (const char* name : {"fifo.json", "folder.json"}) {
    try {
      read_regular_file(dir_ / name);
      ADD_FAILURE() << name;
    } catch (const stdfs::filesystem_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("not a regular file")) << name;
    }
  }
  // Lock files too: a FIFO there is refused, not waited on.
  EXPECT_THROW(ExclusiveFileLock lock(dir_ / "fifo.json"), stdfs::filesystem_error);
}

// ---- atomic replacement -------------------------------------------------------

using AtomicWriteTest = TempDirTest;

TEST_F(AtomicWriteTest, NewFile) {
  atomic_write_file(dir_ / "rename-journal.json", "{}\n");
  EXPECT_EQ(fs::read_file(dir_ / "rename-journal.json"), "{}\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"rename-journal.json"}));
  // The temporary is created with mode 0600, and with no old file to copy a mode from, the rename
  // carries that over.
  EXPECT_EQ(stdfs::status(dir_ / "rename-journal.json").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// The temporary starts as 0600 and takes the old file's 0640 before the rename. The last argument
// skips only the sync of the folder; the content is still synced.
TEST_F(AtomicWriteTest, ReplacesAndKeepsPermissions) {
  write(dir_ / "config.toml", "old = 1\n");
  stdfs::permissions(dir_ / "config.toml", static_cast<stdfs::perms>(0640));
  atomic_write_file(dir_ / "config.toml", "new = 2\n", false);
  EXPECT_EQ(fs::read_file(dir_ / "config.toml"), "new = 2\n");
  EXPECT_EQ(stdfs::status(dir_ / "config.toml").permissions(), static_cast<stdfs::perms>(0640));
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml"}));
}

TEST_F(AtomicWriteTest, InterruptedBeforeTheMoveLeavesTheOldFile) {
  write(dir_ / "corrections.jsonl", "old line\n");
  stdfs::path seen;
  // The hook runs when the content is written and synced but the target is still the old file.
  // Throwing here takes the same clean-up path as a failed write.
  platform_io_testing::set_before_replace_hook([&](const stdfs::path& temporary) {
    seen = temporary;
    EXPECT_EQ(fs::read_file(temporary), "new line\n");
    throw std::runtime_error("power cut");
  });
  EXPECT_THROW(atomic_write_file(dir_ / "corrections.jsonl", "new line\n"), std::runtime_error);
  // The temporary must lie beside its target, since a rename can replace a file in one step only
  // within one file system.
  EXPECT_EQ(seen.parent_path(), dir_);
  EXPECT_TRUE(re::Regex(R"(corrections\.jsonl\.[0-9a-f]+\.tmp)").full_matches(seen.filename().string())) << seen;
  EXPECT_EQ(fs::read_file(dir_ / "corrections.jsonl"), "old line\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"corrections.jsonl"}));
}

TEST_F(AtomicWriteTest, TemporariesOfAnEndedWriteGoWithTheNextWrite) {
  // One left by a writer that is gone, one a writer elsewhere still holds.
  write(dir_ / "rename-journal.json.0123456789ab.tmp", "half a journal");
  write(dir_ / "rename-journal.json.ba9876543210.tmp", "being written");
  // The name begins with another file name, so the scan for rename-journal.json passes over it
  // although nobody holds a lock on it.
  write(dir_ / "other.json.0123456789ab.tmp", "not ours");
  testing::HoldingChild writer([&](const std::function<void()>& hold) {
    // flock does not need write access. The child's lock makes the clean-up's own non-blocking
    // attempt fail, which is what spares this file.
    int fd = ::open((dir_ / "rename-journal.json.ba9876543210.tmp").c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    hold();
  });
  // The scan for left temporaries runs only at the first write to a path in this process. The
  // folder is new for this test, so this call is that first write.
  atomic_write_file(dir_ / "rename-journal.json", "{}\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"other.json.0123456789ab.tmp", "rename-journal.json",
                                               "rename-journal.json.ba9876543210.tmp"}));
}

// Missing folders are not created here, unlike for lock files, so the first call already fails
// when it makes its temporary.
TEST_F(AtomicWriteTest, FailuresAreReported) {
  EXPECT_THROW(atomic_write_file(dir_ / "missing" / "x.json", "{}"), stdfs::filesystem_error);
  // A folder in the way of the rename: the temporary is cleaned up.
  stdfs::create_directory(dir_ / "occupied");
  write(dir_ / "occupied" / "keep", "x");
  try {
    atomic_write_file(dir_ / "occupied", "{}");
    ADD_FAILURE();
  } catch (const stdfs::filesystem_error& e) {
    // The failed rename reports the temporary as the first path and the target as the second, so
    // this shows that the error came from that step.
    EXPECT_EQ(e.path2(), dir_ / "occupied");
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"occupied"}));
}

TEST_F(AtomicWriteTest, FolderSync) {
  EXPECT_NO_THROW(fsync_directory(dir_));
  EXPECT_NO_THROW(fsync_directory(dir_ / "missing", "win32"));  // nothing to do there
  write(dir_ / "file", "x");
  struct Case {
    stdfs::path path;
    std::errc error;
  };
  // The regular file is refused by O_DIRECTORY when it is opened; without that flag, syncing it
  // would simply succeed.
  for (const Case& c : {Case{dir_ / "missing", std::errc::no_such_file_or_directory},
                        Case{dir_ / "file", std::errc::not_a_directory}}) {
    try {
      fsync_directory(c.path, "linux");
      ADD_FAILURE() << c.path;
    } catch (const stdfs::filesystem_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.path;
    }
  }
}

// ---- start options ----------------------------------------------------------

TEST(HiddenStartOptions, CreationFlagsOnlyOnWindows) {
  struct Case {
    const char* platform;
    bool new_group;
    uint32_t flags;
  };
  // The platform is passed as a string and the flags are plain constants, so the Windows rows can
  // be checked on any system. In the last row 0x08000000 | 0x00000200 gives 0x08000200.
  const Case cases[] = {
      {"linux", false, 0},
      {"linux", true, 0},
      {"darwin", true, 0},
      {"win32", false, 0x08000000},
      {"win32", true, 0x08000200},
  };
  for (const Case& c : cases) {
    HiddenStartOptions options = hidden_process_kwargs(c.new_group, c.platform);
    EXPECT_EQ(options.creation_flags, c.flags) << c.platform << " " << c.new_group;
    // The request is handed back unchanged on each platform, even where the flags stay 0.
    EXPECT_EQ(options.new_process_group, c.new_group) << c.platform;
  }
  // Ties this test to a Linux build; the default arguments in the next line then take the branch
  // without flags.
  EXPECT_EQ(current_platform_name(), "linux");
  EXPECT_EQ(hidden_process_kwargs().creation_flags, 0u);
}

}  // namespace
}  // namespace velmar
