/*
 * Exercises the file helpers on real files, links and a FIFO in a temporary folder made for each
 * FsTest case and removed afterwards. The home folder tests change HOME through ScopedEnv, which
 * restores it at the end of each scope. Many tests run a table of cases and attach the case name
 * to a failure, so a broken row can be told from the rest.
 */
#include "velmar/support/fs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>

namespace velmar::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a string it can modify.
    std::string pattern = (stdfs::temp_directory_path() / "fs-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  stdfs::path dir_;
};

// Sets an environment variable for one scope and puts the old state back.
class ScopedEnv {
 public:
  // A null value removes the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv and unsetenv can invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST_F(FsTest, NewFilesAndReadingBack) {
  // The length is given because the text holds a NUL: 3 letters, 2 bytes for the accented one and
  // 4 more make 9.
  const std::string bytes("caf\xc3\xa9\0\n\r\xff", 9);
  write_new_file(dir_ / "a.bin", bytes);
  EXPECT_EQ(read_file(dir_ / "a.bin"), bytes);
  EXPECT_EQ(try_read_file(dir_ / "a.bin"), bytes);
  // With no bytes the write loop never runs, yet the file must still be created.
  write_new_file(dir_ / "empty", "");
  EXPECT_EQ(read_file(dir_ / "empty"), "");
}

TEST_F(FsTest, NewFileNeverReplacesOrFollows) {
  write_new_file(dir_ / "taken", "old");
  // Its target does not exist, so a create that followed the link would make "elsewhere"; the last
  // check looks for exactly that.
  stdfs::create_symlink(dir_ / "elsewhere", dir_ / "dangling");
  struct Case {
    const char* name;
    stdfs::path path;
    std::errc error;
  };
  const Case cases[] = {
      {"existing file", dir_ / "taken", std::errc::file_exists},
      {"dangling link", dir_ / "dangling", std::errc::file_exists},
      {"missing folder", dir_ / "no" / "file", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    try {
      write_new_file(c.path, "new");
      // Reached only if the call did not throw.
      ADD_FAILURE() << c.name;
    } catch (const stdfs::filesystem_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.name;
      EXPECT_EQ(e.path1(), c.path) << c.name;
    }
  }
  // The failed attempt must neither change nor remove a file it did not create.
  EXPECT_EQ(read_file(dir_ / "taken"), "old");
  EXPECT_FALSE(lexists(dir_ / "elsewhere"));
}

TEST_F(FsTest, ReadErrors) {
  try {
    read_file(dir_ / "missing");
    ADD_FAILURE();
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), dir_ / "missing");
  }
  EXPECT_EQ(try_read_file(dir_ / "missing"), std::nullopt);
  // Opening a folder for reading succeeds on Linux; it is the read that fails.
  EXPECT_EQ(try_read_file(dir_), std::nullopt);  // a folder is not a file
}

TEST_F(FsTest, LimitedReadsOfFilesFromOutside) {
  // Larger than one read buffer, so the limit falls inside a later read.
  const std::string bytes(200'000, 'x');
  write_new_file(dir_ / "a", bytes);
  struct Case {
    const char* name;
    size_t limit;
    bool too_large;
    size_t kept;
  };
  // Over the limit, limit + 1 bytes are kept: 199,999 keeps 200,000 and 10 keeps 11. SIZE_MAX
  // checks that the size arithmetic does not wrap.
  const Case cases[] = {
      {"exactly the limit", 200'000, false, 200'000},
      {"one byte over", 199'999, true, 200'000},
      {"far over", 10, true, 11},
      {"no limit to speak of", SIZE_MAX, false, 200'000},
  };
  for (const Case& c : cases) {
    const LimitedRead read = read_regular_file_limited(dir_ / "a", c.limit);
    EXPECT_EQ(read.too_large, c.too_large) << c.name;
    EXPECT_EQ(read.bytes.size(), c.kept) << c.name;
  }
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The FIFO has no writer, so a blocking open would hang the test here.
  EXPECT_THROW(read_regular_file_limited(dir_ / "fifo", 10), stdfs::filesystem_error) << "never blocks on a FIFO";
  // A folder opens without error and is refused by the type check.
  EXPECT_THROW(read_regular_file_limited(dir_, 10), stdfs::filesystem_error);
  EXPECT_THROW(read_regular_file_limited(dir_ / "missing", 10), stdfs::filesystem_error);
}

TEST_F(FsTest, KindsOfNames) {
  write_new_file(dir_ / "file", "x");
  stdfs::create_directory(dir_ / "folder");
  stdfs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  stdfs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
  stdfs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    // Serves both as the file name under dir_ and as the label of a failure.
    const char* name;
    bool exists, regular, directory;
  };
  // The dangling link is the row that sets lexists apart: the name is taken, but following it
  // finds nothing.
  const Case cases[] = {
      {"file", true, true, false},          {"folder", true, false, true},
      {"link-to-file", true, true, false},  {"link-to-folder", true, false, true},
      {"dangling", true, false, false},     {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    // The fs:: prefix keeps the calls that follow from being ambiguous with the std::filesystem
    // functions of the same names.
    EXPECT_EQ(fs::lexists(dir_ / c.name), c.exists) << c.name;
    EXPECT_EQ(fs::is_regular_file(dir_ / c.name), c.regular) << c.name;
    EXPECT_EQ(fs::is_directory(dir_ / c.name), c.directory) << c.name;
  }
}

TEST(Home, FromTheEnvironmentElseThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_dir(), "/home/someone");
    EXPECT_EQ(expand_user("~"), "/home/someone");
    EXPECT_EQ(expand_user("~/Documents/a.pdf"), "/home/someone/Documents/a.pdf");
    // Only a bare "~" or "~/" is expanded; another user's home and a "~" further in stay as
    // written.
    EXPECT_EQ(expand_user("~other/x"), "~other/x");
    EXPECT_EQ(expand_user("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(expand_user("rel"), "rel");
  }
  {
    // The root is the one home whose trailing slash is not stripped.
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(expand_user("~/x"), "/x");
  }
  // With HOME unset, the answer must come from the password database.
  ScopedEnv home("HOME", nullptr);
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(home_dir(), entry->pw_dir);
}

TEST_F(FsTest, AbsoluteAndResolvedForms) {
  stdfs::path cwd = stdfs::current_path();
  // Nothing here needs to exist: "." goes, "b/.." cancels out and the trailing slash is dropped.
  EXPECT_EQ(fs::absolute("a/./b/../c/"), cwd / "a" / "c");
  EXPECT_EQ(fs::absolute("/x/y/"), "/x/y");
  EXPECT_EQ(fs::absolute("/x//y/../z"), "/x/z");
  EXPECT_EQ(fs::absolute("/"), "/");

  stdfs::path real = resolved(dir_);  // the temporary folder may itself sit behind a link
  stdfs::create_directory(dir_ / "real");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  // file.pdf does not exist; the link before it is still resolved.
  EXPECT_EQ(resolved(dir_ / "alias" / "file.pdf"), real / "real" / "file.pdf");
  // "missing/.." disappears by name, so the absent folder does not matter.
  EXPECT_EQ(resolved(dir_ / "alias" / "missing" / ".." / "x"), real / "real" / "x");
  EXPECT_EQ(resolved(dir_ / "alias/"), real / "real");
  // Unresolvable (a loop): the plain absolute form.
  stdfs::create_symlink(dir_ / "loop", dir_ / "loop");
  // Compared with dir_, not real, because the fallback resolves no links at all, not even those
  // above the loop.
  EXPECT_EQ(resolved(dir_ / "loop" / "x"), dir_ / "loop" / "x");
}

TEST(ExecutableDir, HoldsThisProgram) {
  stdfs::path dir = executable_dir();
  EXPECT_TRUE(dir.is_absolute());
  // Ties the test to the name of its own binary: renaming the build target breaks it.
  EXPECT_TRUE(fs::is_regular_file(dir / "support_fs_test"));
}

TEST(RandomHex, LengthAlphabetAndVariety) {
  // Zero needs no random bytes, and the odd lengths 1 and 7 check that the surplus digit is cut.
  for (size_t n : {0u, 1u, 7u, 12u, 64u}) {
    std::string text = random_hex(n);
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  std::set<std::string> seen;
  // Twelve digits are 48 random bits, so a chance repeat among 1,000 is less likely than one in a
  // hundred million.
  for (int i = 0; i < 1000; ++i) seen.insert(random_hex(12));
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velmar::fs
