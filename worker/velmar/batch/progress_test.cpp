/*
 * Checks the two status lines and their writers from the outside: the exact text, which file the
 * environment variables choose, and what is left on disk afterwards. Tests that need a variable
 * set it through ScopedEnv, so they don't depend on the caller's environment or affect one
 * another. The write tests use a temporary folder and list its names, so a leftover temporary file
 * shows up as an extra name.
 */
#include "velmar/batch/progress.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/fs.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;

// Sets an environment variable for one test and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, const std::optional<std::string>& value) : name_(name) {
    // The old value must be read before set() overwrites it.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  // An empty optional removes the variable, which is a different state from setting it to an empty
  // string.
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  // None when the variable did not exist before, so the destructor unsets it again.
  std::optional<std::string> old_;
};

// directory_iterator gives no fixed order, so a caller expecting several names has to sort them
// first.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

struct LineCase {
  // Becomes the last part of the generated test's name, so it is limited to letters, digits and
  // underscores and must be unique.
  const char* name;
  int64_t completed;
  int64_t total;
  std::string message;
  std::string line;
};

class ProgressLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLine, Format) {
  const LineCase& c = GetParam();
  EXPECT_EQ(format_progress_line(c.completed, c.total, c.message), c.line);
}

// The expected lines show that blanks are not merged: in "a\tb\nc\t\td" the two tabs before d
// become two blanks. The message is not trimmed here, unlike in the main-status line.
INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressLine,
    ::testing::Values(
        LineCase{"document", 1, 3, "invoice.pdf (12s elapsed)", "1\t3\tinvoice.pdf (12s elapsed)"},
        LineCase{"empty_message", 0, 0, "", "0\t0\t"},
        LineCase{"negative_counts_are_zero", -4, -1, "Starting", "0\t0\tStarting"},
        // Model downloads count bytes.
        LineCase{"byte_counts", 5'000'000'000, 9'876'543'210, "Downloading", "5000000000\t9876543210\tDownloading"},
        LineCase{"tab_and_newline_become_blanks", 2, 2, "a\tb\nc\t\td", "2\t2\ta b c  d"},
        LineCase{"carriage_return_stays", 1, 1, "a\r\nb\rc", "1\t1\ta\r b\rc"},
        LineCase{"outer_blanks_and_unicode_kept", 1, 2, "  Müller – Rechnung.pdf ",
                 "1\t2\t  Müller – Rechnung.pdf "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainStatus, FormatTurnsBreaksIntoBlanksAndTrims) {
  // The leading tab and the final line feed turn into blanks first and are then trimmed, while the
  // inner line feed stays as the blank before "scan.pdf".
  EXPECT_EQ(format_main_status("\tReviewing 1 of 3:\nscan.pdf \n"), "Reviewing 1 of 3: scan.pdf");
  EXPECT_EQ(format_main_status("a\r\nb"), "a\r b");
  EXPECT_EQ(format_main_status(""), "");
}

TEST(ProgressPaths, TrimmedAndBlankMeansNone) {
  {
    // The blank inside the path must survive; only the ends are trimmed.
    ScopedEnv progress(PROGRESS_FILE_ENV, "  /tmp/talvesh progress.txt \n");
    ScopedEnv status(MAIN_STATUS_FILE_ENV, " /tmp/status ");
    EXPECT_EQ(progress_path(), stdfs::path("/tmp/talvesh progress.txt"));
    EXPECT_EQ(main_status_path(), stdfs::path("/tmp/status"));
  }
  {
    ScopedEnv progress(PROGRESS_FILE_ENV, " \t ");
    ScopedEnv status(MAIN_STATUS_FILE_ENV, std::nullopt);
    EXPECT_EQ(progress_path(), std::nullopt);
    EXPECT_EQ(main_status_path(), std::nullopt);
  }
}

TEST(WriteProgress, ReplacesTheWholeFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  stdfs::path target = dir / "progress" / "run.txt";  // the folder is made on demand
  ScopedEnv progress(PROGRESS_FILE_ENV, target.string());

  write_progress(0, 3, "Starting (0s elapsed)");
  EXPECT_EQ(fs::read_file(target), "0\t3\tStarting (0s elapsed)");
  // This line is shorter than the first one, so a write over the old content without replacing it
  // would leave a tail behind.
  write_progress(2, 3, "scan\t2.pdf");
  EXPECT_EQ(fs::read_file(target), "2\t3\tscan 2.pdf");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"run.txt"});
}

TEST(WriteMainStatus, WritesTheTrimmedLine) {
  testing::TempDir dir;
  ScopedEnv status(MAIN_STATUS_FILE_ENV, (dir / "status").string());
  write_main_status(" Saving review\n");
  EXPECT_EQ(fs::read_file(dir / "status"), "Saving review");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status"});
}

TEST(WriteProgress, WithoutAVariableNothingIsWritten) {
  testing::TempDir dir;
  ScopedEnv progress(PROGRESS_FILE_ENV, std::nullopt);
  // One variable is unset and the other is empty; both must mean that there is no file.
  ScopedEnv status(MAIN_STATUS_FILE_ENV, "");
  stdfs::path old_cwd = stdfs::current_path();
  // The empty folder becomes the working directory, so a file written under a relative name by
  // mistake would be found there.
  stdfs::current_path(dir.path());
  write_progress(1, 1, "Complete");
  write_main_status("Done");
  stdfs::current_path(old_cwd);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// The batch goes on when its status file cannot be written.
TEST(WriteProgress, UnwritableTargetsAreIgnored) {
  testing::TempDir dir;
  fs::write_new_file(dir / "plain-file", "not a folder");
  stdfs::create_directory(dir / "a-folder");
  const std::vector<stdfs::path> targets = {
      dir / "plain-file" / "progress.txt",  // the folder is a file
      dir / "a-folder",                     // the target is a folder
  };
  // Both writers run against both targets, since they share the code that swallows the failure.
  for (const stdfs::path& target : targets) {
    SCOPED_TRACE(target.string());
    ScopedEnv progress(PROGRESS_FILE_ENV, target.string());
    ScopedEnv status(MAIN_STATUS_FILE_ENV, target.string());
    // The write itself fails there; the writers must swallow that failure.
    EXPECT_THROW(atomic_write_file(target, "1\t2\tscan.pdf", false), stdfs::filesystem_error);
    EXPECT_NO_THROW(write_progress(1, 2, "scan.pdf"));
    EXPECT_NO_THROW(write_main_status("Reviewing"));
  }
  EXPECT_EQ(fs::read_file(dir / "plain-file"), "not a folder");
  EXPECT_TRUE(stdfs::is_empty(dir / "a-folder"));
  std::vector<std::string> left = names_in(dir.path());
  // Sorted because the folder listing has no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-folder", "plain-file"}));  // no temporary left behind
}

}  // namespace
}  // namespace velmar
