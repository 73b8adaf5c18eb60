// The built worker ended at each step of a rename and of an undo (SIGKILL
// through its kill points), and run with a journal it cannot write: every
// renamed file stays undoable, every interrupted undo completes, and nothing
// is renamed that the journal cannot record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/worker_program.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

constexpr int KILLED = 128 + SIGKILL;

// Only the date goes into a name; one document at a time, so the n-th arrival
// at a step is the n-th document's.
constexpr std::string_view CONFIG =
    "[renamer]\nhealth_check = false\nupdate_check = false\n\n"
    "[output]\ninclude_name = false\ninclude_type = false\n\n"
    "[performance]\nbatch_parallelism = 1\n";

class Worker : public testing::WorkerProgram {
 public:
  Worker() : WorkerProgram(MARLOX_CLI_PATH, CONFIG) {}

  process::RunResult run_killed_at(const Lines& args, const std::string& step) const {
    return run(args, std::nullopt, {{"VELMAR_KILL_AT", step}});
  }
  Table reply(const Lines& args) const {
    const process::RunResult run_result = run(args);
    EXPECT_EQ(run_result.exit_code, 0) << run_result.out << run_result.err;
    return json::parse(run_result.out).as_table();
  }
  // `wrapper` (a shell that limits or prepares the worker's world) starts the
  // worker with `args`, in the worker's folder and environment.
  process::RunResult run_wrapped(const Lines& wrapper, const Lines& args) const {
    Lines argv = wrapper;
    argv.push_back(program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.cwd = docs().string();
    options.timeout_seconds = 300;
    options.env_set = environment();
    options.env_unset = removed_environment();
    return process::run(argv, options);
  }
  // Names in the user-data folder that a journal operation leaves behind.
  Lines leftovers() const {
    Lines found;
    for (const auto& entry : stdfs::directory_iterator(journal().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (text::ends_with(name, ".log") || text::ends_with(name, ".tmp")) found.push_back(name);
    }
    return found;
  }
};

// `count` text PDFs named doc-1.pdf ... with the dates 1..count April 2024;
// the names they get.
std::map<std::string, std::string> write_documents(const Worker& worker, int count) {
  std::map<std::string, std::string> names;
  for (int i = 1; i <= count; ++i) {
    const std::string day = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string name = "doc-" + std::to_string(i) + ".pdf";
    testing::make_text_pdf(worker / name, {{"RATES NOTICE", "Notice date: " + day + "/04/2024", "Property: 1 Main St"}});
    names[name] = day + "-04-24.pdf";
  }
  return names;
}

Lines arguments_of(const std::map<std::string, std::string>& names) {
  Lines args;
  for (int i = 1; i <= static_cast<int>(names.size()); ++i) args.push_back("doc-" + std::to_string(i) + ".pdf");
  return args;
}

// Each document is under exactly one of its names: the renamed ones.
Lines renamed_documents(const Worker& worker, const std::map<std::string, std::string>& names) {
  Lines renamed;
  for (const auto& [original, new_name] : names) {
    const bool moved = fs::lexists(worker / new_name);
    EXPECT_NE(moved, fs::lexists(worker / original)) << original;
    if (moved) renamed.push_back(original + " -> " + new_name);
  }
  return renamed;
}

Lines history_of(const Worker& worker) {
  Lines entries;
  const Table history = worker.reply({"--rename-history-json"});
  for (const Value& entry : history.get("entries").as_list()) {
    entries.push_back(entry.as_table().get("original_filename").as_string() + " -> " +
                      entry.as_table().get("new_filename").as_string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

Lines sorted_originals(const std::map<std::string, std::string>& names) {
  Lines originals;
  for (const auto& [original, new_name] : names) originals.push_back(original);
  return originals;
}

bool kill_points_built() {
#ifdef VELMAR_KILL_POINTS
  return true;
#else
  return false;
#endif
}

TEST(KilledBatch, EveryRenameMadeBeforeTheKillIsUndoable) {
  if (!kill_points_built()) GTEST_SKIP() << "built without kill points";
  struct Case {
    const char* step;
    size_t renamed;  // documents under their new name after the kill
  };
  // Four documents; the third is in hand when the kill comes.
  const Case cases[] = {
      {"before-intent@3", 2},   // between two documents
      {"before-rename@3", 2},   // intent written, file not yet moved
      {"before-confirm@3", 3},  // moved, not yet confirmed
      {"after-confirm@3", 3},
      {"before-journal-write", 4},             // every rename made, the batch not yet folded in
      {"journal-before-log-removal@1", 0},     // first open of the journal, before any rename
      {"journal-before-log-removal@2", 4},     // folded in, its log not yet removed
  };
  for (const Case& c : cases) {
    Worker worker;
    const auto names = write_documents(worker, 4);
    const process::RunResult killed = worker.run_killed_at(arguments_of(names), c.step);
    ASSERT_EQ(killed.exit_code, KILLED) << c.step << killed.out << killed.err;

    const Lines renamed = renamed_documents(worker, names);
    ASSERT_EQ(renamed.size(), c.renamed) << c.step;
    const Table status = worker.reply({"--rename-journal-status"});
    EXPECT_EQ(status.get("count"), Value(static_cast<int64_t>(c.renamed))) << c.step << json::dump(status);
    EXPECT_EQ(history_of(worker), renamed) << c.step;
    EXPECT_THAT(worker.leftovers(), ::testing::IsEmpty()) << c.step;

    const Table undo = worker.reply({"--undo-last-rename-batch"});
    if (c.renamed > 0) {
      EXPECT_EQ(undo.get("status"), Value("undone")) << c.step << json::dump(undo);
      EXPECT_EQ(undo.get("count"), Value(static_cast<int64_t>(c.renamed))) << c.step;
    } else {
      EXPECT_EQ(undo.get("status"), Value("empty")) << c.step << json::dump(undo);
    }
    EXPECT_THAT(worker.files(), ElementsAreArray(sorted_originals(names))) << c.step;
  }
}

TEST(KilledBatch, ANameTakenAfterItsIntentDoesNotCountAsTheRename) {
  if (!kill_points_built()) GTEST_SKIP() << "built without kill points";
  // The intent for 02-04-24.pdf is written, then someone else's file takes
  // that name before the rename: the worker is killed there, so only the
  // files can tell that the rename never happened.
  Worker worker;
  const auto names = write_documents(worker, 2);
  testing::write_bytes(worker / "02-04-24.pdf", "someone else's file");
  const process::RunResult killed = worker.run_killed_at(arguments_of(names), "before-rename@2");
  ASSERT_EQ(killed.exit_code, KILLED) << killed.out << killed.err;
  // The second document's intent named 02-04-24 (1).pdf: free, never used.
  EXPECT_EQ(history_of(worker), Lines{"doc-1.pdf -> 01-04-24.pdf"});
  EXPECT_EQ(worker.reply({"--undo-last-rename-batch"}).get("count"), Value(1));
  EXPECT_EQ(fs::read_file(worker / "02-04-24.pdf"), "someone else's file");
}

TEST(KilledUndo, RunningItAgainCompletesIt) {
  if (!kill_points_built()) GTEST_SKIP() << "built without kill points";
  struct Case {
    const char* step;
    bool interrupted;  // the status offers to finish it
  };
  const Case cases[] = {
      {"atomic-write-before-replace@1", false},  // the undo not yet written down
      {"undo-started", true},
      {"undo-restored@1", true},
      {"undo-restored@3", true},
      {"undo-before-finish", true},
      {"atomic-write-before-replace@2", true},   // every file back, the journal not yet told
  };
  for (const Case& c : cases) {
    Worker worker;
    const auto names = write_documents(worker, 4);
    ASSERT_EQ(worker.run(arguments_of(names)).exit_code, 0) << c.step;
    const process::RunResult killed = worker.run_killed_at({"--undo-last-rename-batch"}, c.step);
    ASSERT_EQ(killed.exit_code, KILLED) << c.step << killed.out << killed.err;

    const Table status = worker.reply({"--rename-journal-status"});
    EXPECT_EQ(status.get("available"), Value(true)) << c.step;
    EXPECT_EQ(status.get("interrupted").truthy(), c.interrupted) << c.step << json::dump(status);
    EXPECT_EQ(status.get("count"), Value(4)) << c.step;

    const Table undo = worker.reply({"--undo-last-rename-batch"});
    EXPECT_EQ(undo.get("status"), Value("undone")) << c.step << json::dump(undo);
    EXPECT_EQ(undo.get("message"), Value("Restored 4 filenames.")) << c.step;
    EXPECT_THAT(worker.files(), ElementsAreArray(sorted_originals(names))) << c.step;
    // The write the kill cut short left a temporary; the next write removed it.
    EXPECT_THAT(worker.leftovers(), ::testing::IsEmpty()) << c.step;
    EXPECT_EQ(worker.reply({"--rename-journal-status"}).get("status"), Value("empty")) << c.step;
  }
}

// --- A journal that cannot take a rename ------------------------------------------------

// How many times the output reports the journal's error.
size_t journal_error_lines(const std::string& out) {
  size_t count = 0;
  for (size_t at = out.find("Could not record the rename journal: "); at != std::string::npos;
       at = out.find("Could not record the rename journal: ", at + 1))
    ++count;
  return count;
}

TEST(UnwritableJournal, NothingIsRenamedThatItCannotRecord) {
  struct Case {
    const char* name;
    std::function<void(const Worker&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"a journal that is not valid", [](const Worker& w) { testing::write_bytes(w.journal(), "[]"); },
       "The rename journal is invalid."},
      {"a lock file that is a folder",
       [](const Worker& w) { stdfs::create_directory(w.journal().string() + ".lock"); }, "lock file"},
      // Reading a FIFO would wait for a writer that never comes.
      {"a FIFO at the journal's path", [](const Worker& w) { ASSERT_EQ(::mkfifo(w.journal().c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    Worker worker;
    const auto names = write_documents(worker, 3);
    c.spoil(worker);
    const process::RunResult batch = worker.run(arguments_of(names));
    EXPECT_EQ(batch.exit_code, 1) << c.name << batch.out;
    EXPECT_EQ(journal_error_lines(batch.out), 1u) << c.name << batch.out;
    EXPECT_THAT(batch.out, HasSubstr(c.error)) << c.name << batch.out;
    EXPECT_THAT(worker.files(), ElementsAreArray(sorted_originals(names))) << c.name;
  }
}

TEST(UnwritableJournal, AFullDiskStopsTheBatchBeforeTheNextRename) {
  // A file-size limit makes the journal's writes fail part-way through the
  // batch as a full disk does (EFBIG for ENOSPC), on any machine.
  Worker worker;
  const auto names = write_documents(worker, 40);
  const process::RunResult batch = worker.run_wrapped({"bash", "-c", "ulimit -f 4 && exec \"$0\" \"$@\""},
                                                      arguments_of(names));
  EXPECT_EQ(batch.exit_code, 1) << batch.out << batch.err;
  EXPECT_EQ(journal_error_lines(batch.out), 1u) << batch.out;

  const Lines renamed = renamed_documents(worker, names);
  EXPECT_GT(renamed.size(), 0u);
  EXPECT_LT(renamed.size(), names.size()) << "the limit never bit";
  // Once there is room again, every rename made is in the journal and undoable.
  EXPECT_EQ(history_of(worker), [&] {
    Lines sorted = renamed;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }());
  const Table undo = worker.reply({"--undo-last-rename-batch"});
  EXPECT_EQ(undo.get("status"), Value("undone")) << json::dump(undo);
  EXPECT_THAT(worker.files(), ElementsAreArray(sorted_originals(names)));
}

// The prefix that runs a command in a mount namespace of its own, where this
// process may mount a tmpfs (as root, or as root of a user namespace); none
// when neither is allowed here.
std::optional<Lines> private_mount_namespace() {
  for (const Lines& prefix : {Lines{"unshare", "--mount"}, Lines{"unshare", "--map-root-user", "--mount"}}) {
    Lines probe = prefix;
    probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs -o size=16k tmpfs /mnt"});
    try {
      if (process::run(probe).exit_code == 0) return prefix;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

TEST(UnwritableJournal, ATmpfsThatFillsUpStopsTheBatchBeforeTheNextRename) {
  const std::optional<Lines> namespace_prefix = private_mount_namespace();
  if (!namespace_prefix) GTEST_SKIP() << "cannot mount a tmpfs here";
  Worker worker;
  const auto names = write_documents(worker, 40);
  testing::TempDir saved;
  stdfs::copy_file(worker.config_path(), saved / "config.toml");
  // A 64 KiB tmpfs as the user-data folder, filled up but for one page.
  std::string script =
      "set -u; data=\"$1\"; shift; mount -t tmpfs -o size=64k tmpfs \"$data\" || exit 90; "
      "cp \"" + (saved / "config.toml").string() + "\" \"$data/config.toml\"; "
      "dd if=/dev/zero of=\"$data/filler\" bs=4096 2>/dev/null; truncate -s -4096 \"$data/filler\"; "
      "\"$@\" > \"" + (saved / "batch.out").string() + "\"; echo $? > \"" + (saved / "batch.rc").string() + "\"; "
      "rm \"$data/filler\"; "
      "\"$1\" --rename-history-json > \"" + (saved / "history.out").string() + "\"; "
      "\"$1\" --undo-last-rename-batch > \"" + (saved / "undo.out").string() + "\"";
  Lines wrapper = *namespace_prefix;
  wrapper.insert(wrapper.end(), {"sh", "-c", script, "sh", worker.journal().parent_path().string()});
  const process::RunResult run = worker.run_wrapped(wrapper, arguments_of(names));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const std::string batch_out = fs::read_file(saved / "batch.out");
  EXPECT_EQ(text::strip(fs::read_file(saved / "batch.rc")), "1") << batch_out;
  EXPECT_EQ(journal_error_lines(batch_out), 1u) << batch_out;
  // The renames the journal recorded before it filled up, and no more; all of them undone.
  const Table history = json::parse(fs::read_file(saved / "history.out")).as_table();
  const size_t journalled = history.get("entries").as_list().size();
  EXPECT_GT(journalled, 0u);
  EXPECT_LT(journalled, names.size()) << "the tmpfs never filled up";
  EXPECT_EQ(testing::renames_in(batch_out).size(), journalled) << batch_out;
  const Table undo = json::parse(fs::read_file(saved / "undo.out")).as_table();
  EXPECT_EQ(undo.get("status"), Value("undone")) << json::dump(undo);
  EXPECT_EQ(undo.get("count"), Value(static_cast<int64_t>(journalled)));
  EXPECT_THAT(worker.files(), ElementsAreArray(sorted_originals(names)));
}

// --- Stop requests --------------------------------------------------------------------

TEST(StoppedBatch, AStopAfterTheLastRenameEndsItComplete) {
  if (!kill_points_built()) GTEST_SKIP() << "built without kill points";
  Worker worker;
  const auto names = write_documents(worker, 3);
  const process::RunResult batch = worker.run(arguments_of(names), std::nullopt,
                                              {{"VELMAR_KILL_AT", "after-confirm@3"}, {"VELMAR_KILL_SIGNAL", "TERM"}});
  EXPECT_EQ(batch.exit_code, 0) << batch.out;
  EXPECT_THAT(batch.out, ::testing::Not(HasSubstr("Stopped on request")));
  EXPECT_THAT(fs::read_file(worker.progress_file()), HasSubstr("Complete: 3 processed, 3 renamed"));
  EXPECT_EQ(history_of(worker).size(), 3u);
}

}  // namespace
}  // namespace velmar
