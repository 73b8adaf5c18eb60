/*
 * Tests the rename journal by recording renames into a JSON file in a temporary folder, then
 * reading its status and history, clearing it or undoing its latest batch. Each test compares the
 * replies with the journal's bytes and the documents on disk, so it shows what was left alone as
 * well as what changed. The clock, the rename calls and the hook before a file replace are
 * process-wide overrides: tests install them to fix times or inject failures, and the fixture
 * resets them afterwards. Parameterized suites cover which results become entries, which journals
 * are rejected and which disk states block an undo.
 */
#include "velmar/batch/rename_journal.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/clock.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/regex.h"
#include "velmar/support/report.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The written form of the fixture's fixed time, utc(9, 14, 7, 250311): the microseconds follow the
// seconds as six digits. A time with zero microseconds has no fraction at all, as UNDONE_AT shows,
// so the two constants cover both forms.
const std::string RECORDED_AT = "2026-03-05T09:14:07.250311Z";
const std::string UNDONE_AT = "2026-03-05T10:00:00Z";

// The date is fixed and only the time of day varies. sys_days turns the calendar date into a UTC
// time point counted in days, and adding the smaller units gives it microsecond precision: utc(10,
// 0, 0, 0) is the instant that UNDONE_AT spells out.
clock::SystemTime utc(int hour, int minute, int second, int micros) {
  using namespace std::chrono;
  return sys_days{year{2026} / March / 5} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
}

// Returns the keys in the table's own iteration order. Together with ElementsAre, which is
// order-sensitive, this pins the sequence of fields in a reply and also fails when a key is added
// or dropped.
std::vector<std::string> keys_of(const Table& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.push_back(key);
  return keys;
}

// Builds only the claim that a rename took place and touches no file. Either path may be nullopt,
// which the tests use for results that must not be recorded.
RenameResult renamed(const std::optional<stdfs::path>& original, const std::optional<stdfs::path>& final_path) {
  RenameResult result;
  result.renamed = true;
  result.original_path = original;
  result.final_path = final_path;
  return result;
}

// A rename that went through: the file lives under its new name.
struct Document {
  stdfs::path original;
  stdfs::path renamed;
  std::string content;
};

class RenameJournalTest : public ::testing::Test {
 protected:
  // A fixed clock makes created_at predictable to the microsecond. Tests that need a second point
  // in time install another function later, and it stays in force until TearDown.
  void SetUp() override { clock::set_now_for_testing([] { return utc(9, 14, 7, 250311); }); }
  // These overrides outlive the fixture object, so leaving one in place would change the tests
  // that follow. Some hooks also capture a test's local variables by reference, and calling them
  // after that test has returned would read dead memory.
  void TearDown() override {
    clock::set_now_for_testing({});
    platform_io_testing::rename_calls() = platform_io_testing::system_rename_calls();
    platform_io_testing::set_before_replace_hook({});
  }

  void write(const stdfs::path& path, const std::string& bytes) { testing::write_bytes(path, bytes); }
  std::string journal_bytes() const { return fs::read_file(journal_); }
  Table journal() const { return json::parse(journal_bytes()).as_table(); }
  // Parses the file again on each call and returns a reference into cached_, because a reference
  // into the temporary table would dangle. The next call overwrites cached_, so copy out any value
  // that has to survive it, and don't hold the list across a second call.
  const List& batches() const {
    cached_ = journal();
    return cached_.get("batches").as_list();
  }

  // Three documents renamed in one recorded batch, in this order.
  std::vector<Document> record_three(std::string_view source = "automatic") {
    // The contents differ, so a document that ends up under another document's name is noticed
    // when names and contents are compared. The order matters too: tests address the documents by
    // index, and an undo works through the entries from the last to the first.
    std::vector<Document> documents = {
        {dir_ / "scan-1.pdf", dir_ / "05-03-26 - Ann Lee - Invoice.pdf", "first"},
        {dir_ / "scan-2.pdf", dir_ / "05-03-26 - Ann Lee - Letter.pdf", "second"},
        {dir_ / "scan-3.pdf", dir_ / "05-03-26 - Ann Lee - Receipt.pdf", "third"},
    };
    std::vector<RenameResult> results;
    for (const Document& document : documents) {
      // Only the new name is created on disk and the original name stays free, which is the state
      // a finished rename leaves. An undo needs both: the renamed file present and its original
      // name unused.
      write(document.renamed, document.content);
      results.push_back(renamed(document.original, document.renamed));
    }
    Table reply = record_rename_batch(results, source, journal_);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns the documents.
    EXPECT_EQ(reply.get("count"), Value(3));
    return documents;
  }

  // Every name in the folder except the journal and its lock, with content.
  std::vector<std::pair<std::string, std::string>> documents_on_disk() const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      // The prefix matches the lock file as well as the journal. It also hides any other file
      // whose name starts this way, so a test looking for such leftovers has to scan the folder
      // itself.
      if (name.starts_with("rename-journal.json")) continue;
      // A folder has no content to read, and a dangling link resolves to no file, so both are
      // listed with the marker "<other>". They still count in before-and-after comparisons.
      found.emplace_back(name, entry.is_regular_file() ? fs::read_file(entry.path()) : std::string("<other>"));
    }
    // Directory iteration has no defined order; without the sort, comparisons with a fixed list
    // would depend on the file system.
    std::sort(found.begin(), found.end());
    return found;
  }

  // Must stay above journal_: members are initialized in the order of their declaration, and the
  // journal's path is built from this folder.
  testing::TempDir dir_;
  stdfs::path journal_ = dir_ / "rename-journal.json";
  // Mutable because the const accessor batches() stores its freshly parsed table here.
  mutable Table cached_;
};

// ---- recording ----------------------------------------------------------------

TEST_F(RenameJournalTest, RecordingWritesTheFileInItsByteForm) {
  const std::string original = (dir_ / "scan.pdf").string();
  const std::string renamed_to = (dir_ / "05-03-26 - Jürgen Groß - Rechnung.pdf").string();
  Table reply = record_rename_batch({renamed(original, renamed_to)}, "automatic", journal_);

  EXPECT_THAT(keys_of(reply), ElementsAre("recorded", "count", "batch_id"));
  EXPECT_EQ(reply.get("recorded"), Value(true));
  EXPECT_EQ(reply.get("count"), Value(1));
  const std::string batch_id = reply.get("batch_id").as_string();
  // The form of a random UUID: the third group starts with the version digit 4 and the fourth with
  // one of 8, 9, a or b. The id differs on each run, so its shape is checked here and its value is
  // inserted into the expected text.
  EXPECT_TRUE(re::Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}").full_matches(batch_id))
      << batch_id;

  // Comparing the whole file fixes the two-space indent, the order of the keys, the explicit null
  // for a batch not yet undone and the final newline. A parsed comparison would let changes in
  // layout pass.
  EXPECT_EQ(journal_bytes(), "{\n"
                             "  \"schema_version\": 1,\n"
                             "  \"batches\": [\n"
                             "    {\n"
                             "      \"id\": \"" + batch_id + "\",\n"
                             "      \"created_at\": \"2026-03-05T09:14:07.250311Z\",\n"
                             "      \"source\": \"automatic\",\n"
                             "      \"undone_at\": null,\n"
                             "      \"entries\": [\n"
                             "        {\n"
                             "          \"original_path\": \"" + original + "\",\n"
                             "          \"renamed_path\": \"" + renamed_to + "\"\n"
                             "        }\n"
                             "      ]\n"
                             "    }\n"
                             "  ]\n"
                             "}\n");
  // The lock file stays behind after a recording, so its presence does not mean that the journal
  // is in use.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "rename-journal.json.lock"));
}

struct SelectionCase {
  const char* name;
  // These paths start with "~", so the cases can be written without knowing the home folder. They
  // are only recorded, and the test creates no file there.
  std::vector<RenameResult> results;
  std::vector<std::pair<std::string, std::string>> entries;  // relative to the home folder
};

class RecordingSelection : public RenameJournalTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(RecordingSelection, KeepsEachChangedNameOnce) {
  const SelectionCase& c = GetParam();
  const stdfs::path home = fs::home_dir();
  Table reply = record_rename_batch(c.results, "review", journal_);
  // The count is that of the entries kept, not of the results passed in: two identical results
  // with one expected entry must report 1.
  ASSERT_EQ(reply.get("count"), Value(c.entries.size()));

  List expected;
  for (const auto& [original, renamed_to] : c.entries)
    expected.push_back(
        Table{{"original_path", (home / original).string()}, {"renamed_path", (home / renamed_to).string()}});
  ASSERT_EQ(batches().size(), 1u);
  // Lists are compared element by element, so the entries must also keep the order of the results
  // they came from.
  EXPECT_EQ(batches()[0].as_table().get("entries"), Value(expected));
  EXPECT_EQ(batches()[0].as_table().get("source"), Value("review"));
}

// Each case that drops a result also has one that is kept, because a call with nothing to record
// writes no batch and the check for exactly one batch would fail. Paths are made absolute before
// they are compared: "~/docs/../same.pdf" and "~/./same.pdf" both become same.pdf in the home
// folder, so that pair counts as no change, while "~/in/sub/../E.pdf" is kept as in/E.pdf.
INSTANTIATE_TEST_SUITE_P(
    RenameJournal, RecordingSelection,
    ::testing::Values(
        SelectionCase{"duplicate_results_record_one_entry",
                      {renamed("~/a.pdf", "~/A.pdf"), renamed("~/a.pdf", "~/A.pdf")},
                      {{"a.pdf", "A.pdf"}}},
        SelectionCase{"equal_paths_record_none",
                      {renamed("~/same.pdf", "~/same.pdf"), renamed("~/b.pdf", "~/B.pdf")},
                      {{"b.pdf", "B.pdf"}}},
        // The same file under two spellings did not change its name.
        SelectionCase{"equal_after_making_absolute",
                      {renamed("~/docs/../same.pdf", "~/./same.pdf"), renamed("~/c.pdf", "~/C.pdf")},
                      {{"c.pdf", "C.pdf"}}},
        SelectionCase{"missing_paths_are_skipped",
                      {renamed(std::nullopt, "~/x.pdf"), renamed("~/y.pdf", std::nullopt),
                       renamed("~/d.pdf", "~/D.pdf")},
                      {{"d.pdf", "D.pdf"}}},
        SelectionCase{"home_expanded_and_dots_folded_in_order",
                      {renamed("~/in/./e.pdf", "~/in/sub/../E.pdf"), renamed("~/f.pdf", "~/F.pdf")},
                      {{"in/e.pdf", "in/E.pdf"}, {"f.pdf", "F.pdf"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenameJournalTest, RecordingRelativePathsMakesThemAbsoluteToTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is put back before the first assertion
  // that could leave the test early. The checks run after the switch back, which shows that the
  // paths were resolved at the time of recording and not when the journal is read.
  const stdfs::path old_cwd = stdfs::current_path();
  stdfs::current_path(dir_.path());
  Table reply = record_rename_batch({renamed("scan.pdf", "Invoice.pdf")}, "automatic", journal_);
  stdfs::current_path(old_cwd);
  ASSERT_EQ(reply.get("count"), Value(1));
  const Table& entry = batches()[0].as_table().get("entries").as_list()[0].as_table();
  EXPECT_EQ(entry.get("original_path"), Value((dir_ / "scan.pdf").string()));
  EXPECT_EQ(entry.get("renamed_path"), Value((dir_ / "Invoice.pdf").string()));
}

TEST_F(RenameJournalTest, OnlyUnchangedResultsLeaveTheJournalUntouched) {
  RenameResult unchanged = renamed(dir_ / "scan.pdf", dir_ / "scan.pdf");
  unchanged.renamed = false;
  unchanged.needs_review = true;
  // Two inputs must give the same reply: no results at all, and results of which none qualifies.
  // The second list holds one with equal paths, marked as not renamed, and one without any paths.
  for (const std::vector<RenameResult>& results :
       {std::vector<RenameResult>{}, std::vector<RenameResult>{unchanged, renamed(std::nullopt, std::nullopt)}}) {
    Table reply = record_rename_batch(results, "automatic", journal_);
    EXPECT_EQ(reply, (Table{{"recorded", false}, {"count", 0}}));
    // There is no batch_id key, not even a null one, because no batch was created.
    EXPECT_THAT(keys_of(reply), ElementsAre("recorded", "count"));
  }
  // Not even the lock file appears, so a call with nothing to record leaves no trace in the
  // folder.
  EXPECT_FALSE(fs::lexists(journal_));
  EXPECT_FALSE(fs::lexists(dir_ / "rename-journal.json.lock"));

  // An existing journal keeps its bytes too.
  write(journal_, "{\"batches\": [], \"schema_version\": 1}");
  // The bytes written above are valid but have their keys in another order and no line breaks.
  // Loading and saving the same data would reformat them, so equal bytes prove that the file was
  // not rewritten.
  record_rename_batch({unchanged}, "automatic", journal_);
  EXPECT_EQ(journal_bytes(), "{\"batches\": [], \"schema_version\": 1}");
}

TEST_F(RenameJournalTest, SharedResultsFromABatchAreRecorded) {
  // The null pointer in the middle must be skipped without ending the loop: three elements give a
  // count of 2.
  std::vector<std::shared_ptr<RenameResult>> results = {
      std::make_shared<RenameResult>(renamed(dir_ / "a.pdf", dir_ / "A.pdf")), nullptr,
      std::make_shared<RenameResult>(renamed(dir_ / "b.pdf", dir_ / "B.pdf"))};
  EXPECT_EQ(record_rename_batch(results, "automatic", journal_).get("count"), Value(2));
}

// The journal is UTF-8 JSON: such a path would come back as a different name.
TEST_F(RenameJournalTest, PathsThatAreNotUtf8AreLeftOutWithAMessage) {
  // Declared before the sink, whose callback appends to it by reference, so that it is destroyed
  // after the sink.
  std::vector<std::string> lines;
  report::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // The byte 0xff cannot occur in UTF-8. Only the result that contains it is left out; the other
  // one in the same call is still recorded, hence a count of 1.
  Table reply = record_rename_batch(
      {renamed(dir_ / "scan\xff.pdf", dir_ / "Invoice.pdf"), renamed(dir_ / "b.pdf", dir_ / "B.pdf")}, "automatic",
      journal_);
  EXPECT_EQ(reply.get("count"), Value(1));
  EXPECT_EQ(batches()[0].as_table().get("entries").as_list().size(), 1u);
  EXPECT_TRUE(json::parse(journal_bytes()).is_table());  // parses as strict UTF-8
  ASSERT_EQ(lines.size(), 1u);
  // The message has to be printable although the path is not, so the bad byte is shown as the
  // replacement character U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(lines[0], "Could not record the rename of " + (dir_ / "scan\xEF\xBF\xBD.pdf").string() +
                          " in the rename journal: the path is not valid UTF-8.");
}

TEST_F(RenameJournalTest, TheHundredAndFirstBatchDropsTheOldest) {
  std::vector<std::string> ids;
  // New batches go to the end of the list and surplus ones leave from the front. After 101
  // recordings ids[0] is gone and ids[1] to ids[100] remain, which makes 100. The clock stands
  // still here, so age is decided by position in the list and not by created_at.
  for (int i = 0; i < 101; ++i) {
    Table reply = record_rename_batch(
        {renamed(dir_ / ("in-" + std::to_string(i) + ".pdf"), dir_ / ("out-" + std::to_string(i) + ".pdf"))},
        "automatic", journal_);
    ids.push_back(reply.get("batch_id").as_string());
  }
  const List& kept = batches();
  ASSERT_EQ(kept.size(), MAX_RENAME_BATCHES);
  EXPECT_EQ(kept.front().as_table().get("id"), Value(ids[1]));
  EXPECT_EQ(kept.back().as_table().get("id"), Value(ids[100]));
}

TEST_F(RenameJournalTest, RecordingFailsOnAJournalItCannotUseAndKeepsIt) {
  const std::string unsupported = "{\"schema_version\": 2, \"batches\": []}";
  write(journal_, unsupported);
  // A try block instead of EXPECT_THROW, because the text of the exception is checked as well as
  // its type.
  try {
    record_rename_batch({renamed(dir_ / "a.pdf", dir_ / "A.pdf")}, "automatic", journal_);
    ADD_FAILURE() << "recorded into an unsupported journal";
  } catch (const RenameJournalError& e) {
    EXPECT_STREQ(e.what(), "The rename journal uses an unsupported format.");
  }
  EXPECT_EQ(journal_bytes(), unsupported);

  write(journal_, "{\"schema_version\": 1, \"batches\": []}");
  // The hook runs just before the new content takes the journal's place. An exception there
  // reaches the caller, and the old journal must still be whole: a failed write may lose the new
  // batch but not the earlier ones.
  platform_io_testing::set_before_replace_hook([](const stdfs::path&) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(record_rename_batch({renamed(dir_ / "a.pdf", dir_ / "A.pdf")}, "automatic", journal_),
               std::runtime_error);
  EXPECT_EQ(journal_bytes(), "{\"schema_version\": 1, \"batches\": []}");
}

// Recorders in parallel never lose each other's batches.
TEST_F(RenameJournalTest, ConcurrentRecordingKeepsEveryBatch) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    // Everything else is shared by reference, which is sound only because all threads are joined
    // before the test reads the journal or returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        record_rename_batch({renamed(dir_ / (name + ".pdf"), dir_ / (name + "-new.pdf"))}, "automatic", journal_);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Four threads with five recordings each give 20 batches, well below the limit at which old ones
  // are dropped, so a lower number can only mean that one recorder overwrote another's batch.
  EXPECT_EQ(batches().size(), 20u);
}

// ---- status and history -------------------------------------------------------

TEST_F(RenameJournalTest, ARunningBatchIsSeenByTheQueriesAndFoldedInWhenItEnds) {
  write(dir_ / "scan-1.pdf", "first");
  write(dir_ / "scan-2.pdf", "second");
  {
    // The inner scope sets the end of the batch: its destructor runs at the closing brace, and the
    // checks after it see the journal once the batch is over.
    RenameJournalBatch batch("automatic", journal_);
    // The order is intend, rename, confirm. Announcing the rename first means that a stop between
    // the steps leaves a note of what was about to happen; confirming afterwards is what makes it
    // count.
    batch.intend(dir_ / "scan-1.pdf", dir_ / "a.pdf");
    rename_file_no_replace(dir_ / "scan-1.pdf", dir_ / "a.pdf");
    batch.confirm(dir_ / "scan-1.pdf", dir_ / "a.pdf");
    // An intent whose rename never happened counts for nothing.
    batch.intend(dir_ / "scan-2.pdf", dir_ / "b.pdf");
    EXPECT_FALSE(fs::lexists(journal_)) << "nothing is rewritten while the batch runs";
    // Both queries count the confirmed rename although the journal file does not exist yet. The
    // second intent has no confirmation and its file still has the old name, so the answer is 1
    // and not 2.
    EXPECT_EQ(rename_journal_status(journal_).get("count"), Value(1));
    EXPECT_EQ(rename_history(journal_).get("entries").as_list().size(), 1u);
    RenameResult first = renamed(dir_ / "scan-1.pdf", dir_ / "a.pdf");
    EXPECT_EQ(batch.record({&first}).get("count"), Value(1));
  }
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0].as_table().get("entries").as_list().size(), 1u);
  EXPECT_THAT(documents_on_disk(), ElementsAre(std::pair<std::string, std::string>{"a.pdf", "first"},
                                               std::pair<std::string, std::string>{"scan-2.pdf", "second"}));
  // documents_on_disk() skips names that start with the journal's, so a leftover log with that
  // prefix would go unnoticed there. This scan looks at every name in the folder.
  for (const auto& entry : stdfs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().extension() == ".log") << entry.path();
}

TEST_F(RenameJournalTest, AJournalThatCannotBeReadStopsTheFirstIntent) {
  write(journal_, "{\"schema_version\": 2, \"batches\": []}");
  // Constructing the batch does not throw although the journal is unusable; the problem surfaces
  // at the first intend(), before any file has been renamed.
  RenameJournalBatch batch("automatic", journal_);
  EXPECT_THROW(batch.intend(dir_ / "scan-1.pdf", dir_ / "a.pdf"), RenameJournalUnavailable);
  // The reason stays available after the exception, without the text that the status and history
  // replies put in front of it.
  EXPECT_EQ(batch.failure(), std::optional<std::string>("The rename journal uses an unsupported format."));
  // Every later rename is refused too, without another look at the journal.
  write(journal_, "{\"schema_version\": 1, \"batches\": []}");
  EXPECT_THROW(batch.intend(dir_ / "scan-2.pdf", dir_ / "b.pdf"), RenameJournalUnavailable);
}

TEST_F(RenameJournalTest, StatusOfTheLatestBatch) {
  Table empty_reply = rename_journal_status(journal_);
  // The fields that describe a batch are absent when there is none, so callers must look at
  // "available" or "status" before they read batch_id.
  EXPECT_EQ(empty_reply, (Table{{"available", false}, {"count", 0}, {"status", "empty"},
                                {"message", "There is no rename batch to undo."}}));
  EXPECT_THAT(keys_of(empty_reply), ElementsAre("available", "count", "status", "message"));
  EXPECT_FALSE(fs::lexists(journal_));  // reading does not create the journal

  record_three("review");
  Table reply = rename_journal_status(journal_);
  EXPECT_THAT(keys_of(reply),
              ElementsAre("available", "count", "batch_id", "created_at", "source", "status", "message"));
  EXPECT_EQ(reply.get("available"), Value(true));
  EXPECT_EQ(reply.get("count"), Value(3));
  EXPECT_EQ(reply.get("batch_id"), batches().back().as_table().get("id"));
  EXPECT_EQ(reply.get("created_at"), Value(RECORDED_AT));
  EXPECT_EQ(reply.get("source"), Value("review"));
  EXPECT_EQ(reply.get("status"), Value("available"));
  EXPECT_EQ(reply.get("message"), Value("Undo the latest rename batch (3 files)."));

  // The message now speaks of one file, not four: status describes only the newest batch, and the
  // number also selects the singular form.
  record_rename_batch({renamed(dir_ / "one.pdf", dir_ / "One.pdf")}, "automatic", journal_);
  EXPECT_EQ(rename_journal_status(journal_).get("message"), Value("Undo the latest rename batch (1 file)."));
}

TEST_F(RenameJournalTest, OlderFormsOfABatchReadWithDefaults) {
  // The first batch has no source, created_at or undone_at, and the second has an empty string for
  // undone_at. Both must load without an error.
  write(journal_, R"({"schema_version": 1, "batches": [
      {"id": "b-1", "entries": [{"original_path": "/docs/a.pdf", "renamed_path": "/docs/A.pdf"}]},
      {"id": "b-2", "undone_at": "", "entries": []}]})");
  // The newest batch has no entries: nothing to undo, even though an older one has.
  EXPECT_EQ(rename_journal_status(journal_).get("status"), Value("empty"));

  Table history = rename_history(journal_);
  // The second batch adds nothing to the history because it has no entries, so the one entry
  // listed comes from the older batch.
  ASSERT_EQ(history.get("entries").as_list().size(), 1u);
  const Table& entry = history.get("entries").as_list()[0].as_table();
  // A missing source reads as "rename", a missing time as an empty string and a missing undone_at
  // as null, so the reply has the same fields whatever the age of the batch.
  EXPECT_EQ(entry.get("source"), Value("rename"));
  EXPECT_EQ(entry.get("renamed_at"), Value(""));
  EXPECT_TRUE(entry.get("undone_at").is_null());
}

TEST_F(RenameJournalTest, HistoryListsFileNamesNewestBatchFirst) {
  // Nothing exists at these paths. The history is built from the journal's text, so it can list
  // files that have since moved or been deleted.
  record_rename_batch({renamed("/srv/inbox/old.pdf", "/srv/inbox/Old Invoice.pdf")}, "automatic", journal_);
  // Moving the clock between the recordings gives the two batches different times, so an entry
  // that shows the wrong batch's time is caught.
  clock::set_now_for_testing([] { return utc(9, 20, 0, 0); });
  record_three("review");
  // The file keeps the oldest batch first, the reverse of the history's order. Both ids are copied
  // into strings because the next call to batches() replaces the table they come from.
  const std::string newest = batches().back().as_table().get("id").as_string();
  const std::string oldest = batches().front().as_table().get("id").as_string();

  Table history = rename_history(journal_);
  EXPECT_THAT(keys_of(history), ElementsAre("schema_version", "can_clear", "entries", "status", "message"));
  EXPECT_EQ(history.get("schema_version"), Value(1));
  EXPECT_EQ(history.get("can_clear"), Value(true));
  EXPECT_EQ(history.get("status"), Value("available"));
  EXPECT_EQ(history.get("message"), Value("Showing 4 retained renames."));

  const List& entries = history.get("entries").as_list();
  ASSERT_EQ(entries.size(), 4u);
  const Table& first = entries[0].as_table();
  EXPECT_THAT(keys_of(first), ElementsAre("id", "batch_id", "renamed_at", "source", "original_filename",
                                          "new_filename", "undone_at"));
  // An entry's id is the batch id, a colon and the entry's position within its batch, counted from
  // 0. Only the batches are reversed: the newest lists its entries as :0, :1 and :2 in recorded
  // order, and the older batch then starts again at :0.
  EXPECT_EQ(first, (Table{{"id", newest + ":0"},
                          {"batch_id", newest},
                          {"renamed_at", "2026-03-05T09:20:00Z"},
                          {"source", "review"},
                          {"original_filename", "scan-1.pdf"},
                          {"new_filename", "05-03-26 - Ann Lee - Invoice.pdf"},
                          {"undone_at", nullptr}}));
  EXPECT_EQ(entries[1].as_table().get("id"), Value(newest + ":1"));
  EXPECT_EQ(entries[2].as_table().get("id"), Value(newest + ":2"));
  EXPECT_EQ(entries[2].as_table().get("new_filename"), Value("05-03-26 - Ann Lee - Receipt.pdf"));
  EXPECT_EQ(entries[3].as_table().get("id"), Value(oldest + ":0"));
  EXPECT_EQ(entries[3].as_table().get("original_filename"), Value("old.pdf"));
  EXPECT_EQ(entries[3].as_table().get("renamed_at"), Value(RECORDED_AT));
  // No folder is exposed.
  EXPECT_THAT(json::dump(history), ::testing::Not(HasSubstr(dir_.path().string())));
  EXPECT_THAT(json::dump(history), ::testing::Not(HasSubstr("/srv/inbox")));
}

TEST_F(RenameJournalTest, HistoryCountsInTheSingularAndWhenEmpty) {
  Table none = rename_history(journal_);
  // can_clear is false here because no journal exists. It depends on the file and not on the
  // number of entries: an unreadable journal lists none and can still be cleared.
  EXPECT_EQ(none, (Table{{"schema_version", 1}, {"can_clear", false}, {"entries", List{}}, {"status", "empty"},
                         {"message", "No renamed files have been recorded yet."}}));
  record_rename_batch({renamed(dir_ / "a.pdf", dir_ / "A.pdf")}, "automatic", journal_);
  EXPECT_EQ(rename_history(journal_).get("message"), Value("Showing 1 retained rename."));
}

// ---- invalid journals -----------------------------------------------------------

struct InvalidCase {
  const char* name;
  std::string content;
  std::string error;  // the message every read quotes; empty: the parser's own
};

class InvalidJournal : public RenameJournalTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidJournal, ReadsFailWithItsTextAndClearingReplacesIt) {
  const InvalidCase& c = GetParam();
  write(journal_, c.content);
  // Status and undo use this prefix, while the history speaks of "The rename history" instead.
  // Both are followed by the same error text.
  const std::string read_error = "The rename journal could not be read: " + c.error;

  Table status = rename_journal_status(journal_);
  EXPECT_THAT(keys_of(status), ElementsAre("available", "count", "status", "message"));
  EXPECT_EQ(status.get("available"), Value(false));
  EXPECT_EQ(status.get("count"), Value(0));
  EXPECT_EQ(status.get("status"), Value("error"));

  Table history = rename_history(journal_);
  EXPECT_THAT(keys_of(history), ElementsAre("schema_version", "can_clear", "entries", "status", "message"));
  EXPECT_EQ(history.get("can_clear"), Value(true));  // the file is there to clear
  EXPECT_EQ(history.get("entries"), Value(List{}));
  EXPECT_EQ(history.get("status"), Value("error"));

  Table undo = undo_latest_rename_batch(journal_);
  EXPECT_EQ(undo.get("success"), Value(false));
  EXPECT_EQ(undo.get("status"), Value("error"));

  // For malformed JSON or bytes that are not UTF-8 the wording comes from the parser, so it is not
  // pinned. With an empty error, read_error is just the prefix, and a longer message proves that
  // some reason follows it.
  if (c.error.empty()) {
    EXPECT_THAT(status.get("message").as_string(), StartsWith("The rename journal could not be read: "));
    EXPECT_GT(status.get("message").as_string().size(), read_error.size());
    EXPECT_THAT(history.get("message").as_string(), StartsWith("The rename history could not be read: "));
  } else {
    EXPECT_EQ(status.get("message"), Value(read_error));
    EXPECT_EQ(undo.get("message"), Value(read_error));
    EXPECT_EQ(history.get("message"), Value("The rename history could not be read: " + c.error));
    EXPECT_THROW(record_rename_batch({renamed(dir_ / "a.pdf", dir_ / "A.pdf")}, "automatic", journal_),
                 RenameJournalError);
  }
  EXPECT_EQ(journal_bytes(), c.content);  // reads and failed recordings keep it

  // Clearing is the way out of a broken journal: it succeeds without being able to read the
  // content. It can't tell what was lost, so it reports 0 batches and 0 entries.
  Table cleared = clear_rename_history(journal_);
  EXPECT_EQ(cleared, (Table{{"success", true}, {"cleared_batches", 0}, {"cleared_entries", 0}, {"status", "cleared"},
                            {"message", "Cleared 0 retained renames."}}));
  EXPECT_EQ(journal_bytes(), "{\n  \"schema_version\": 1,\n  \"batches\": []\n}\n");
  EXPECT_EQ(rename_journal_status(journal_).get("status"), Value("empty"));
}

const char* const ENTRY_FORM = R"({"schema_version": 1, "batches": [{"id": "b", "entries": [%s]}]})";

// Replaces the two characters "%s" with the given text, so that a case spells out only the faulty
// entry while the journal around it stays valid. Passing a quoted "/a.pdf" gives an entries list
// holding that string where an object is expected.
std::string with_entry(const std::string& entry) {
  std::string form = ENTRY_FORM;
  return form.replace(form.find("%s"), 2, entry);
}

// The cases go inwards from the document to its version, batch list, batch, entry and path, and
// the layers outside the fault are valid, so each error comes from the level it names. The path
// cases break sometimes the original and sometimes the new path, which shows that both are
// checked. The last two leave the error empty because the parser rejects them before the structure
// is looked at.
INSTANTIATE_TEST_SUITE_P(
    RenameJournal, InvalidJournal,
    ::testing::Values(
        InvalidCase{"not_an_object", "[1, 2]", "The rename journal is invalid."},
        InvalidCase{"unsupported_schema", R"({"schema_version": 2, "batches": []})",
                    "The rename journal uses an unsupported format."},
        InvalidCase{"missing_schema", R"({"batches": []})", "The rename journal uses an unsupported format."},
        InvalidCase{"batches_not_a_list", R"({"schema_version": 1, "batches": {}})", "The rename journal is invalid."},
        InvalidCase{"batch_not_an_object", R"({"schema_version": 1, "batches": ["b"]})",
                    "The rename journal contains an invalid batch."},
        InvalidCase{"entries_not_a_list", R"({"schema_version": 1, "batches": [{"id": "b"}]})",
                    "The rename journal contains an invalid batch."},
        InvalidCase{"entry_not_an_object", with_entry("\"/a.pdf\""), "The rename journal contains an invalid entry."},
        InvalidCase{"relative_path",
                    with_entry(R"({"original_path": "/docs/a.pdf", "renamed_path": "docs/A.pdf"})"),
                    "The rename journal contains an invalid path."},
        InvalidCase{"path_not_text", with_entry(R"({"original_path": 7, "renamed_path": "/docs/A.pdf"})"),
                    "The rename journal contains an invalid path."},
        InvalidCase{"empty_path", with_entry(R"({"original_path": "", "renamed_path": "/docs/A.pdf"})"),
                    "The rename journal contains an invalid path."},
        InvalidCase{"not_json", "{\"schema_version\": 1,", ""},
        InvalidCase{"not_utf8", "{\"schema_version\": 1, \"batches\": [], \"note\": \"\xff\"}", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- clearing -------------------------------------------------------------------

TEST_F(RenameJournalTest, ClearingCountsWhatItRemovesAndTouchesNoDocument) {
  // Together with the single rename below this makes 2 batches with 3 + 1 = 4 entries. The reply
  // counts both, but its message gives only the number of entries.
  std::vector<Document> documents = record_three();
  record_rename_batch({renamed(dir_ / "x.pdf", dir_ / "X.pdf")}, "automatic", journal_);
  const auto before = documents_on_disk();

  Table reply = clear_rename_history(journal_);
  EXPECT_THAT(keys_of(reply), ElementsAre("success", "cleared_batches", "cleared_entries", "status", "message"));
  EXPECT_EQ(reply, (Table{{"success", true}, {"cleared_batches", 2}, {"cleared_entries", 4}, {"status", "cleared"},
                          {"message", "Cleared 4 retained renames."}}));
  EXPECT_EQ(documents_on_disk(), before);
  EXPECT_EQ(journal_bytes(), "{\n  \"schema_version\": 1,\n  \"batches\": []\n}\n");

  record_rename_batch({renamed(dir_ / "y.pdf", dir_ / "Y.pdf")}, "automatic", journal_);
  EXPECT_EQ(clear_rename_history(journal_).get("message"), Value("Cleared 1 retained rename."));
}

TEST_F(RenameJournalTest, ClearingWithoutAJournalWritesAnEmptyOne) {
  stdfs::create_directory(dir_ / "data");
  const stdfs::path journal = dir_ / "data" / "rename-journal.json";
  // Having nothing to clear is not an error, and the empty journal is written all the same. Status
  // and history differ in this: they leave a missing journal missing.
  EXPECT_EQ(clear_rename_history(journal).get("cleared_batches"), Value(0));
  EXPECT_EQ(fs::read_file(journal), "{\n  \"schema_version\": 1,\n  \"batches\": []\n}\n");
}

TEST_F(RenameJournalTest, ClearingFailsWhenTheJournalCannotBeOpenedOrWritten) {
  // A folder cannot be replaced by the journal file, so this fails whoever runs the test, whereas
  // permission bits would not stop root.
  stdfs::create_directory(journal_);  // a folder where the journal should be
  Table reply = clear_rename_history(journal_);
  EXPECT_EQ(reply.get("success"), Value(false));
  EXPECT_EQ(reply.get("cleared_batches"), Value(0));
  EXPECT_EQ(reply.get("cleared_entries"), Value(0));
  EXPECT_EQ(reply.get("status"), Value("error"));
  EXPECT_THAT(reply.get("message").as_string(), StartsWith("The rename history could not be cleared: "));
  EXPECT_TRUE(fs::is_directory(journal_));
  // stdfs::remove deletes a folder only when it is empty, and the path must be free before the
  // second half can record into it.
  stdfs::remove(journal_);

  record_three();
  const std::string kept = journal_bytes();
  // This time the journal can be read and the failure comes while writing. The counts are known by
  // then, yet the history must not be lost: the old bytes stay in place.
  platform_io_testing::set_before_replace_hook([](const stdfs::path&) { throw std::runtime_error("disk full"); });
  reply = clear_rename_history(journal_);
  EXPECT_EQ(reply.get("message"), Value("The rename history could not be cleared: disk full"));
  EXPECT_EQ(journal_bytes(), kept);
}

// ---- undo -----------------------------------------------------------------------

TEST_F(RenameJournalTest, UndoRestoresTheLatestBatchOnce) {
  record_rename_batch({renamed(dir_ / "older.pdf", dir_ / "Older.pdf")}, "automatic", journal_);
  write(dir_ / "Older.pdf", "older");
  std::vector<Document> documents = record_three();
  // Copied out because later calls to batches() replace the table it was read from.
  const Value batch_id = batches().back().as_table().get("id");

  // A different time from the recording, on a whole second, so undone_at cannot be confused with
  // created_at.
  clock::set_now_for_testing([] { return utc(10, 0, 0, 0); });
  Table reply = undo_latest_rename_batch(journal_);
  EXPECT_THAT(keys_of(reply), ElementsAre("success", "count", "batch_id", "status", "message"));
  EXPECT_EQ(reply, (Table{{"success", true}, {"count", 3}, {"batch_id", batch_id}, {"status", "undone"},
                          {"message", "Restored 3 filenames."}}));
  // Older.pdf keeps its new name: an undo covers the latest batch alone, even though the older one
  // could be restored as well.
  EXPECT_EQ(documents_on_disk(), (std::vector<std::pair<std::string, std::string>>{
                                     {"Older.pdf", "older"},
                                     {"scan-1.pdf", "first"},
                                     {"scan-2.pdf", "second"},
                                     {"scan-3.pdf", "third"}}));
  EXPECT_EQ(batches().back().as_table().get("undone_at"), Value(UNDONE_AT));
  EXPECT_TRUE(batches().front().as_table().get("undone_at").is_null());
  EXPECT_EQ(rename_history(journal_).get("entries").as_list()[0].as_table().get("undone_at"), Value(UNDONE_AT));

  // Older batches can never be undone.
  EXPECT_EQ(rename_journal_status(journal_).get("status"), Value("empty"));
  const std::string journal_after = journal_bytes();
  // An undone batch still is the newest one, so the second call finds nothing to do and does not
  // fall back to the batch before it. Otherwise repeated calls would walk back through the
  // history.
  EXPECT_EQ(undo_latest_rename_batch(journal_), (Table{{"success", false}, {"count", 0}, {"status", "empty"},
                                                       {"message", "There is no rename batch to undo."}}));
  EXPECT_EQ(fs::read_file(dir_ / "Older.pdf"), "older");
  EXPECT_EQ(journal_bytes(), journal_after);
}

TEST_F(RenameJournalTest, UndoOfASingleFile) {
  write(dir_ / "Invoice.pdf", "x");
  record_rename_batch({renamed(dir_ / "scan.pdf", dir_ / "Invoice.pdf")}, "automatic", journal_);
  EXPECT_EQ(undo_latest_rename_batch(journal_).get("message"), Value("Restored 1 filename."));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "scan.pdf"));
}

struct BlockCase {
  const char* name;
  // Runs after the recording and alters the disk, to create a state that the undo must refuse.
  std::function<void(const std::vector<Document>&)> change;
  // A function rather than a list of strings, because the messages contain full paths and the
  // temporary folder exists only once the test runs.
  std::function<std::vector<std::string>(const std::vector<Document>&)> problems;
};

class UndoBlocked : public RenameJournalTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(UndoBlocked, NothingIsRenamed) {
  std::vector<Document> documents = record_three();
  GetParam().change(documents);
  // Both snapshots are taken after the change, so equality at the end shows that the undo itself
  // did nothing. It is all or nothing: one entry with a problem also holds back those that could
  // be restored.
  const auto before = documents_on_disk();
  const std::string journal_before = journal_bytes();

  Table reply = undo_latest_rename_batch(journal_);
  EXPECT_THAT(keys_of(reply), ElementsAre("success", "count", "status", "message", "problems"));
  EXPECT_EQ(reply.get("success"), Value(false));
  EXPECT_EQ(reply.get("count"), Value(0));
  EXPECT_EQ(reply.get("status"), Value("blocked"));
  EXPECT_EQ(reply.get("message"),
            Value("Undo was not started because one or more filenames are no longer safe to restore. No filenames "
                  "were changed. Move or rename the conflicting file, then try again."));
  std::vector<std::string> expected = GetParam().problems(documents);
  // The order counts: problems follow the entries as recorded, and within an entry the missing
  // file comes before the occupied name.
  EXPECT_EQ(reply.get("problems"), Value(List(expected.begin(), expected.end())));
  EXPECT_EQ(documents_on_disk(), before);
  EXPECT_EQ(journal_bytes(), journal_before);
}

INSTANTIATE_TEST_SUITE_P(
    RenameJournal, UndoBlocked,
    ::testing::Values(
        BlockCase{"renamed_file_moved_elsewhere",
                  [](const std::vector<Document>& d) {
                    // The document still exists in the same folder under a third name. The undo
                    // does not search for it: only the recorded name counts.
                    stdfs::rename(d[1].renamed, d[1].renamed.parent_path() / "moved.pdf");
                  },
                  [](const std::vector<Document>& d) {
                    return std::vector<std::string>{"Renamed file is missing: " + d[1].renamed.string()};
                  }},
        BlockCase{"new_file_at_an_original_name",
                  [](const std::vector<Document>& d) { testing::write_bytes(d[2].original, "new"); },
                  [](const std::vector<Document>& d) {
                    return std::vector<std::string>{"Original filename is already in use: " + d[2].original.string()};
                  }},
        BlockCase{"dangling_link_at_an_original_name",
                  [](const std::vector<Document>& d) { stdfs::create_symlink("/nowhere/at/all", d[0].original); },
                  [](const std::vector<Document>& d) {
                    // The link's target does not exist, so a check that follows links would take
                    // the name for free. The name itself is in use, and that is what must block
                    // the undo.
                    return std::vector<std::string>{"Original filename is already in use: " + d[0].original.string()};
                  }},
        BlockCase{"folder_at_an_original_name",
                  [](const std::vector<Document>& d) { stdfs::create_directory(d[0].original); },
                  [](const std::vector<Document>& d) {
                    return std::vector<std::string>{"Original filename is already in use: " + d[0].original.string()};
                  }},
        // A folder under the renamed name is not the renamed file.
        BlockCase{"folder_at_a_renamed_name",
                  [](const std::vector<Document>& d) {
                    stdfs::remove(d[0].renamed);
                    stdfs::create_directory(d[0].renamed);
                  },
                  [](const std::vector<Document>& d) {
                    return std::vector<std::string>{"Renamed file is missing: " + d[0].renamed.string()};
                  }},
        BlockCase{"one_entry_with_both_problems_and_another",
                  [](const std::vector<Document>& d) {
                    // Moving the first document back by hand makes its new name missing and its
                    // original name occupied, which gives two problems for one entry. The second
                    // entry is intact and adds none.
                    stdfs::rename(d[0].renamed, d[0].original);
                    stdfs::remove(d[2].renamed);
                  },
                  [](const std::vector<Document>& d) {
                    return std::vector<std::string>{"Renamed file is missing: " + d[0].renamed.string(),
                                                    "Original filename is already in use: " + d[0].original.string(),
                                                    "Renamed file is missing: " + d[2].renamed.string()};
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The no-replace renames the undo makes, with chosen calls failing: the
// restores run newest entry first, so call 2 is the second entry's restore
// and call 3 the first move back.
struct FailingRenames {
  // The state is static because the replaced call is a plain function pointer, which cannot carry
  // captured variables.
  static inline int calls = 0;
  static inline int fail_from = 0;  // calls at or after this one fail...
  static inline int fail_to = 0;    // ...up to this one
  static inline bool intruder = false;  // the failing call finds its name taken instead

  static int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
    ++calls;
    // The counter is raised before this test, so calls are numbered from 1 and both ends of the
    // range are included: install(2, 2, ...) affects the second call alone, and install(2, 3, ...)
    // the second and third.
    if (calls >= fail_from && calls <= fail_to) {
      if (!intruder) {
        errno = EIO;
        return -1;
      }
      // Someone saves a new file under the name between the check and the move.
      testing::write_bytes(to, "intruder");
    }
    // With an intruder the real call still runs, with its flags unchanged, so it is the kernel
    // that refuses to replace the file just written. The intruder is created from the target path
    // alone, without newdir, which works because the recorded paths are absolute.
    return platform_io_testing::system_rename_calls().renameat2(olddir, from, newdir, to, flags);
  }

  // Restarts the count, so call it right before the undo under test: a rename made through these
  // calls in between would shift the numbers. The fixture's TearDown puts the system calls back.
  static void install(int from, int to, bool with_intruder) {
    calls = 0;
    fail_from = from;
    fail_to = to;
    intruder = with_intruder;
    platform_io_testing::rename_calls().renameat2 = &FailingRenames::renameat2;
  }
};

TEST_F(RenameJournalTest, RestoreFailingOnTheSecondEntryMovesTheFirstBack) {
  std::vector<Document> documents = record_three();
  const auto before = documents_on_disk();
  const std::string journal_before = journal_bytes();

  // Call 1 restores scan-3.pdf, call 2 fails for the second document and call 3 gives the third
  // its new name back. The first document is never tried, which is why exactly 3 calls are
  // expected.
  FailingRenames::install(2, 2, /*with_intruder=*/false);
  Table reply = undo_latest_rename_batch(journal_);
  EXPECT_THAT(keys_of(reply), ElementsAre("success", "count", "status", "message", "rollback_errors"));
  EXPECT_EQ(reply.get("success"), Value(false));
  EXPECT_EQ(reply.get("count"), Value(0));
  EXPECT_EQ(reply.get("status"), Value("failed"));
  EXPECT_THAT(reply.get("message").as_string(), StartsWith("Undo failed and Talvesh restored the renamed batch: "));
  EXPECT_THAT(reply.get("message").as_string(), HasSubstr(documents[1].renamed.string()));
  // The key is present even when the list is empty: an empty list tells the caller that the
  // rollback was complete.
  EXPECT_EQ(reply.get("rollback_errors"), Value(List{}));
  EXPECT_EQ(FailingRenames::calls, 3);
  EXPECT_EQ(documents_on_disk(), before);
  // Equal bytes mean that no sign of a started undo remains, so the batch is offered again as if
  // nothing had been tried.
  EXPECT_EQ(journal_bytes(), journal_before);
  EXPECT_EQ(rename_journal_status(journal_).get("status"), Value("available"));
}

TEST_F(RenameJournalTest, RestoreNeverReplacesAFileThatAppearsMeanwhile) {
  std::vector<Document> documents = record_three();
  const std::string journal_before = journal_bytes();

  // The preliminary check has passed by the time the file appears, so only the no-replace rename
  // can protect it. The new file keeps its content under scan-2.pdf, and the three documents end
  // up under their renamed names.
  FailingRenames::install(2, 2, /*with_intruder=*/true);
  Table reply = undo_latest_rename_batch(journal_);
  EXPECT_EQ(reply.get("status"), Value("failed"));
  EXPECT_THAT(reply.get("message").as_string(), StartsWith("Undo failed and Talvesh restored the renamed batch: "));
  EXPECT_EQ(documents_on_disk(), (std::vector<std::pair<std::string, std::string>>{
                                     {"05-03-26 - Ann Lee - Invoice.pdf", "first"},
                                     {"05-03-26 - Ann Lee - Letter.pdf", "second"},
                                     {"05-03-26 - Ann Lee - Receipt.pdf", "third"},
                                     {"scan-2.pdf", "intruder"}}));
  EXPECT_EQ(journal_bytes(), journal_before);
}

TEST_F(RenameJournalTest, FailedRollbackIsReportedWithItsErrors) {
  std::vector<Document> documents = record_three();
  // Call 2 stops the undo at the second document, and call 3, the move of the third one back to
  // its new name, fails as well.
  FailingRenames::install(2, 3, /*with_intruder=*/false);
  Table reply = undo_latest_rename_batch(journal_);
  EXPECT_EQ(reply.get("status"), Value("failed"));
  EXPECT_THAT(reply.get("message").as_string(),
              StartsWith("Undo failed and Talvesh could not fully restore the renamed batch: "));
  const List& errors = reply.get("rollback_errors").as_list();
  ASSERT_EQ(errors.size(), 1u);
  // The error names the restored path, because that is where the file still lies and where a user
  // has to look for it.
  EXPECT_THAT(errors[0].as_string(), HasSubstr(documents[2].original.string()));
  // The third document kept its restored name; nothing was lost.
  EXPECT_EQ(documents_on_disk(), (std::vector<std::pair<std::string, std::string>>{
                                     {"05-03-26 - Ann Lee - Invoice.pdf", "first"},
                                     {"05-03-26 - Ann Lee - Letter.pdf", "second"},
                                     {"scan-3.pdf", "third"}}));
}

TEST_F(RenameJournalTest, JournalWriteFailingAfterTheRestoreIsFinishedByALaterUndo) {
  std::vector<Document> documents = record_three();
  // The undo is written down first; only the closing write fails.
  int writes = 0;
  // The hook is called for each replace of the journal: the first passes and the second throws,
  // after the files have moved. The counter is captured by reference, so the hook is removed
  // before the test ends.
  platform_io_testing::set_before_replace_hook([&](const stdfs::path&) {
    if (++writes == 2) throw std::runtime_error("disk full");
  });
  EXPECT_EQ(undo_latest_rename_batch(journal_),
            (Table{{"success", false}, {"count", 0}, {"status", "error"},
                   {"message", "The rename journal could not be read: disk full"}}));
  platform_io_testing::set_before_replace_hook({});
  for (const Document& document : documents) EXPECT_TRUE(fs::is_regular_file(document.original));
  Table status = rename_journal_status(journal_);
  // The first write has left a mark in the journal. With it, status reports an interrupted undo
  // and offers to finish it instead of starting one.
  EXPECT_EQ(status.get("interrupted"), Value(true));
  EXPECT_EQ(status.get("message"), Value("Finish undoing the latest rename batch (3 files)."));

  // The renamed files are missing and the original names are in use, which would block a fresh
  // undo. Since this one is known to have begun, the moved files are taken as already restored,
  // and the count covers all 3.
  Table again = undo_latest_rename_batch(journal_);
  EXPECT_EQ(again.get("status"), Value("undone")) << json::dump(again);
  EXPECT_EQ(again.get("count"), Value(3));
  for (const Document& document : documents) {
    EXPECT_EQ(fs::read_file(document.original), document.content);
    EXPECT_FALSE(fs::lexists(document.renamed));
  }
  EXPECT_EQ(rename_journal_status(journal_).get("status"), Value("empty"));
}

TEST_F(RenameJournalTest, AnInterruptedUndoCountsOnlyWhatIsProvenRestored) {
  std::vector<Document> documents = record_three();
  // The undo begins, then stops after restoring the last entry (as a kill would).
  int writes = 0;
  // The second write fails again, so all three files are restored while the journal says that the
  // undo is unfinished.
  platform_io_testing::set_before_replace_hook([&](const stdfs::path&) {
    if (++writes == 2) throw std::runtime_error("killed");
  });
  undo_latest_rename_batch(journal_);
  platform_io_testing::set_before_replace_hook({});
  // Put the first two back as the interruption would have left them.
  rename_file_no_replace(documents[0].original, documents[0].renamed);
  // Restores run from the last entry to the first, so a stop after one step leaves the third
  // document restored and these two still renamed.
  rename_file_no_replace(documents[1].original, documents[1].renamed);

  struct Case {
    const char* name;
    std::function<void()> meddle;
    std::string status;
  };
  // A different file at a restored original name is not proof of a restore.
  const std::string other = documents[2].original.string() + ".other";
  std::vector<Case> cases = {
      {"an unrelated file replaced the restored one",
       [&] {
         // The original name is occupied again, but by a different file. A check by name alone
         // would accept it and report a restore that is no longer true, so the undo has to be
         // blocked.
         stdfs::rename(documents[2].original, other);
         write(documents[2].original, "someone else's");
       },
       "blocked"},
      {"the restored file is back", [&] {
         // Moving the set-aside file back returns the very file that the undo had restored, so the
         // proof holds again and the undo can finish the other two.
         stdfs::remove(documents[2].original);
         stdfs::rename(other, documents[2].original);
       }, "undone"},
  };
  // The cases depend on each other and must run in this order: the second repairs what the first
  // did, and it can succeed only if the blocked attempt left the other documents alone.
  for (const Case& c : cases) {
    c.meddle();
    Table reply = undo_latest_rename_batch(journal_);
    EXPECT_EQ(reply.get("status"), Value(c.status)) << c.name << json::dump(reply);
  }
  for (const Document& document : documents) EXPECT_EQ(fs::read_file(document.original), document.content);
}

// Uses no fixture because only the path is computed. The settings are replaced for the lifetime of
// the scoped object, and the journal takes the folder of the configuration file with its own file
// name in place of config.toml.
TEST(RenameJournalPath, BesideTheUserConfiguration) {
  WorkerSettings replacement;
  replacement.USER_CONFIG_PATH = "/home/user/.config/Talvesh/config.toml";
  ScopedSettings scoped(std::move(replacement));
  EXPECT_EQ(rename_journal_path(), stdfs::path("/home/user/.config/Talvesh/rename-journal.json"));
}

}  // namespace
}  // namespace velmar
