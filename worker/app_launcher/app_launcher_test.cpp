// The worker's command line run as its callers run it: the built marlox_cli
// as a child process with a home and user-data folder of its own, its replies
// compared byte for byte.
#include "app_launcher/app_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"
#include "testing/worker_program.h"
#include "velmar/batch/batch_control.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/batch/rename_journal.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

// POSIX leaves it to the program to declare this. BackgroundWorker copies the test's own
// environment from it.
extern char** environ;

namespace velmar {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::renames_in;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Release and dependency checks off; only the date goes into a name, so the
// date rules alone decide every rename below.
constexpr std::string_view DATE_ONLY_CONFIG =
    "[renamer]\nhealth_check = false\nupdate_check = false\n\n"
    "[output]\ninclude_name = false\ninclude_type = false\n";

// A home, a user-data folder and a folder of documents for one worker.
class Worker : public testing::WorkerProgram {
 public:
  // A test that needs other settings passes a whole configuration text in place of the default;
  // nothing is merged with DATE_ONLY_CONFIG.
  explicit Worker(std::string_view config = DATE_ONLY_CONFIG) : WorkerProgram(MARLOX_CLI_PATH, config) {}
};

// The form of a rejected request on standard error: one JSON object with a single member, ended by
// a newline.
std::string error_line(std::string_view text) { return "{\"error\": " + json::quote(text) + "}\n"; }

// The date goes in with slashes and a four-digit year and comes back in the file name as 02-04-24
// for 02/04/2024.
testing::PageLines notice(const std::string& date) {
  return {"RATES NOTICE", "Notice date: " + date, "Property: 12 Main Street"};
}

// The lines are drawn as pixels, so the worker has no text to extract and must read the page by
// OCR, which also makes scans slower to process than text PDFs.
void write_scan(const stdfs::path& path, const testing::PageLines& lines) {
  testing::write_png(path, testing::render_page(lines, 225.0));
}

// The journal's batches, each as "original -> renamed" file names.
std::vector<Lines> journal_batches(const stdfs::path& journal) {
  // Batches and entries keep their stored order, so the comparisons also check the order of
  // recording. Folders are cut off because they differ from one run to the next.
  std::vector<Lines> batches;
  const Value stored = json::parse(fs::read_file(journal));
  for (const Value& batch : stored.as_table().get("batches").as_list()) {
    Lines entries;
    for (const Value& entry : batch.as_table().get("entries").as_list()) {
      entries.push_back(stdfs::path(entry.as_table().get("original_path").as_string()).filename().string() + " -> " +
                        stdfs::path(entry.as_table().get("renamed_path").as_string()).filename().string());
    }
    batches.push_back(entries);
  }
  return batches;
}

// The reply to an undo with no batch left, whether there never was a journal or its batch has been
// undone already.
const std::string NOTHING_TO_UNDO =
    R"({"count": 0, "message": "There is no rename batch to undo.", "status": "empty", "success": false})" "\n";
// Differs from the undo reply in having "available" and no "success", since a status query
// attempts nothing.
const std::string STATUS_EMPTY =
    R"({"available": false, "count": 0, "message": "There is no rename batch to undo.", "status": "empty"})" "\n";

// --- Queries and plain answers -------------------------------------------------------------

TEST(WorkerCommandLine, Capabilities) {
  Worker worker;
  const process::RunResult run = worker.run({"--capabilities"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The whole text is compared, so a changed key order, spacing or extension list fails here. The
  // features come out sorted although the worker declares them in another order.
  EXPECT_EQ(run.out,
            R"({"features": {"app_data_transfer": true, "diagnose_document": true, "diagnose_pdf": true, )"
            R"("learning_management": true, "manual_review": true, "model_management": true, "progress_files": true, )"
            R"("rename": true, "rename_history_management": true, "rename_journal": true, "settings": true, )"
            R"("structured_ocr": true, "undo_last_rename_batch": true}, "platform": "linux", "protocol_version": 3, )"
            R"("supported_document_extensions": [".pdf", ".jpg", ".jpeg", ".png", ".tif", ".tiff"]})"
            "\n");
  EXPECT_EQ(run.err, "");
}

TEST(WorkerCapabilities, StructuredOcrWhereTheBuildHasItsHelper) {
  for (const char* platform : {"darwin", "win32", "linux"}) {
    EXPECT_TRUE(worker_capabilities(platform).get("features").as_table().get("structured_ocr").as_bool()) << platform;
  }
  // Any name outside the three would do. A platform without the helper loses only structured OCR,
  // and the name is passed back unchanged.
  const Table other = worker_capabilities("freebsd");
  EXPECT_FALSE(other.get("features").as_table().get("structured_ocr").as_bool());
  EXPECT_TRUE(other.get("features").as_table().get("rename").as_bool());
  EXPECT_EQ(other.get("platform"), Value("freebsd"));
}

TEST(WorkerCommandLine, SelfTest) {
  Worker worker;
  // Gives a batch something to rename, so a self-test variable that failed to win over "a.pdf"
  // would show in the file list below.
  testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
  struct Case {
    const char* name;
    Args args;
    std::map<std::string, std::string> env;
    std::string out;
  };
  const std::string line = "OK: Talvesh app launcher is working.\n";
  // The last two cases have no arguments and no accepted variable: they reach the row for an empty
  // command line, which prints nothing and ends with 0.
  const Case cases[] = {
      {"option", {"--self-test"}, {}, line},
      {"variable before documents", {"a.pdf"}, {{"MARLOX_SELF_TEST", "1"}}, line},
      {"variable before another option", {"--capabilities"}, {{"MARLOX_SELF_TEST", "1"}}, line},
      {"variable other than 1", {}, {{"MARLOX_SELF_TEST", "true"}}, ""},
      {"no arguments", {}, {}, ""},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run(c.args, std::nullopt, c.env);
    EXPECT_EQ(run.exit_code, 0) << c.name << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
  EXPECT_THAT(worker.files(), ElementsAre("a.pdf"));
  // The automatic batch leaves a progress file even when it finds no document, so its absence
  // shows that none of the five runs reached the batch.
  EXPECT_FALSE(fs::lexists(worker.progress_file())) << "no batch ran";
}

// With nothing recorded, all four options still answer with status 0. Undo reports success false
// because it restored nothing, while clearing an empty history counts as a success with zero
// counts.
TEST(WorkerCommandLine, JournalRepliesWithoutAJournal) {
  Worker worker;
  struct Case {
    const char* option;
    std::string out;
  };
  const Case cases[] = {
      {"--rename-journal-status", STATUS_EMPTY},
      {"--rename-history-json",
       R"({"can_clear": false, "entries": [], "message": "No renamed files have been recorded yet.", )"
       R"("schema_version": 1, "status": "empty"})" "\n"},
      {"--undo-last-rename-batch", NOTHING_TO_UNDO},
      {"--clear-rename-history",
       R"({"cleared_batches": 0, "cleared_entries": 0, "message": "Cleared 0 retained renames.", )"
       R"("status": "cleared", "success": true})" "\n"},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run({c.option});
    EXPECT_EQ(run.exit_code, 0) << c.option << run.err;
    EXPECT_EQ(run.out, c.out) << c.option;
    EXPECT_EQ(run.err, "") << c.option;
  }
}

// A journal written as an earlier worker would have left it, with one batch of
// two renames whose files are in the documents folder.
class RecordedJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files exist under their new names only, the state right after the batch, so an undo has
    // both files to move and both old names free.
    testing::write_bytes(worker / "05-03-26 - Zoë Citizen - Invoice.pdf", "first");
    testing::write_bytes(worker / "06-03-26 - Rates Notice.png", "second");
    // A null "undone_at" marks the batch as one that can still be undone. The paths are absolute
    // because they depend on this worker's own folder.
    const Table journal{
        {"schema_version", 1},
        {"batches",
         List{Table{{"id", BATCH},
                    {"created_at", "2026-03-05T09:14:07.250311Z"},
                    {"source", "automatic"},
                    {"undone_at", nullptr},
                    {"entries",
                     List{Table{{"original_path", (worker / "Scan 1.pdf").string()},
                                {"renamed_path", (worker / "05-03-26 - Zoë Citizen - Invoice.pdf").string()}},
                          Table{{"original_path", (worker / "scan.png").string()},
                                {"renamed_path", (worker / "06-03-26 - Rates Notice.png").string()}}}}}}},
    };
    testing::write_bytes(worker.journal(), json::dump(journal, json::WriteOptions{false, false, false, 2}) + "\n");
  }

  // A fixed id lets the expected replies be written out in full, including the entry ids built
  // from it.
  static constexpr const char* BATCH = "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f";
  Worker worker;
};

// The steps build on one another: the two queries leave the journal as it is, the undo moves the
// files, and the clearing then finds the batch that was undone.
TEST_F(RecordedJournal, StatusHistoryUndoAndClear) {
  const process::RunResult status = worker.run({"--rename-journal-status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, R"({"available": true, "batch_id": "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f", "count": 2, )"
                        R"("created_at": "2026-03-05T09:14:07.250311Z", )"
                        R"("message": "Undo the latest rename batch (2 files).", "source": "automatic", )"
                        R"("status": "available"})" "\n");

  const process::RunResult history = worker.run({"--rename-history-json"});
  EXPECT_EQ(history.exit_code, 0);
  // An entry's id is the batch id, a colon and the entry's position from 0, so the two files end
  // in ":0" and ":1". The ë in the name is printed as it is, not escaped.
  EXPECT_EQ(history.out,
            R"({"can_clear": true, "entries": [)"
            R"({"batch_id": "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f", "id": "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f:0", )"
            R"("new_filename": "05-03-26 - Zoë Citizen - Invoice.pdf", "original_filename": "Scan 1.pdf", )"
            R"("renamed_at": "2026-03-05T09:14:07.250311Z", "source": "automatic", "undone_at": null}, )"
            R"({"batch_id": "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f", "id": "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f:1", )"
            R"("new_filename": "06-03-26 - Rates Notice.png", "original_filename": "scan.png", )"
            R"("renamed_at": "2026-03-05T09:14:07.250311Z", "source": "automatic", "undone_at": null}], )"
            R"("message": "Showing 2 retained renames.", "schema_version": 1, "status": "available"})" "\n");

  const process::RunResult undo = worker.run({"--undo-last-rename-batch"});
  EXPECT_EQ(undo.exit_code, 0);
  EXPECT_EQ(undo.out, R"({"batch_id": "3f2c1a9e-7b4d-4e21-9c8f-0a1b2c3d4e5f", "count": 2, )"
                      R"("message": "Restored 2 filenames.", "status": "undone", "success": true})" "\n");
  EXPECT_THAT(worker.files(), ElementsAre("Scan 1.pdf", "scan.png"));
  // An undone batch is not offered again, although its entries are still in the journal.
  EXPECT_EQ(worker.run({"--rename-journal-status"}).out, STATUS_EMPTY);

  const process::RunResult clear = worker.run({"--clear-rename-history"});
  EXPECT_EQ(clear.exit_code, 0);
  // One batch and two entries are counted after the undo, which shows that undoing marks a batch
  // instead of removing it.
  EXPECT_EQ(clear.out, R"({"cleared_batches": 1, "cleared_entries": 2, "message": "Cleared 2 retained renames.", )"
                       R"("status": "cleared", "success": true})" "\n");
  // Clearing forgets the renames and leaves the files where the undo put them.
  EXPECT_THAT(worker.files(), ElementsAre("Scan 1.pdf", "scan.png"));
}

TEST_F(RecordedJournal, UndoThatWouldReplaceAFileIsBlocked) {
  // Only the second entry is in conflict; the first could be restored by itself.
  testing::write_bytes(worker / "scan.png", "a new file under the old name");
  const process::RunResult undo = worker.run({"--undo-last-rename-batch"});
  // A blocked undo is an ordinary reply. Callers have to look at "success" or "status", not at the
  // exit status.
  EXPECT_EQ(undo.exit_code, 0);
  EXPECT_EQ(undo.out,
            R"({"count": 0, "message": "Undo was not started because one or more filenames are no longer safe to )"
            R"(restore. No filenames were changed. Move or rename the conflicting file, then try again.", )"
            R"("problems": ["Original filename is already in use: )" +
                (worker / "scan.png").string() + R"("], "status": "blocked", "success": false})" "\n");
  EXPECT_EQ(fs::read_file(worker / "scan.png"), "a new file under the old name");
  // The first file still has its new name: the conflicts are looked for before any move, so an
  // undo restores the whole batch or nothing.
  EXPECT_EQ(fs::read_file(worker / "05-03-26 - Zoë Citizen - Invoice.pdf"), "first");
}

TEST_F(RecordedJournal, ClearingAndUndoAreBusyWhileABatchRuns) {
  // The journal's bytes from before, compared at the end to show that the refused operations wrote
  // nothing.
  const std::string before = fs::read_file(worker.journal());
  // Another process holds the lock: this test process, for a running batch.
  ExclusiveFileLock batch = exclusive_file_lock(worker.batch_lock(), false);
  struct Case {
    const char* option;
    std::string out;
  };
  const Case cases[] = {
      {"--clear-rename-history",
       R"({"cleared_batches": 0, "cleared_entries": 0, "message": "Talvesh is processing another batch. Wait for )"
       R"(it to finish before clearing rename history.", "status": "busy", "success": false})" "\n"},
      {"--undo-last-rename-batch",
       R"({"count": 0, "message": "Talvesh is processing another batch. Wait for it to finish before undoing.", )"
       R"("status": "busy", "success": false})" "\n"},
  };
  for (const Case& c : cases) {
    // The bound is far above the time a refusal takes, so a slow machine passes while a worker
    // that waits for the lock does not: the lock is held until this test ends.
    const auto started = std::chrono::steady_clock::now();
    const process::RunResult run = worker.run({c.option});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the worker waited";
    EXPECT_EQ(run.exit_code, 0) << c.option;
    EXPECT_EQ(run.out, c.out) << c.option;
  }
  // Queries may run beside a batch.
  EXPECT_THAT(worker.run({"--rename-journal-status"}).out, HasSubstr("\"status\": \"available\""));
  EXPECT_EQ(fs::read_file(worker.journal()), before);
  EXPECT_THAT(worker.files(), ElementsAre("05-03-26 - Zoë Citizen - Invoice.pdf", "06-03-26 - Rates Notice.png"));
}

TEST(WorkerCommandLine, AnUnreadableJournalIsReportedInTheReply) {
  Worker worker;
  // Version 2 is one the worker does not read. The journal is valid JSON otherwise, so the format
  // check is what refuses it.
  testing::write_bytes(worker.journal(), R"({"schema_version": 2, "batches": []})");
  EXPECT_EQ(worker.run({"--rename-journal-status"}).out,
            R"({"available": false, "count": 0, "message": "The rename journal could not be read: The rename )"
            R"(journal uses an unsupported format.", "status": "error"})" "\n");
  EXPECT_EQ(worker.run({"--undo-last-rename-batch"}).out,
            R"({"count": 0, "message": "The rename journal could not be read: The rename journal uses an )"
            R"(unsupported format.", "status": "error", "success": false})" "\n");
}

// --- What falls through to the batch ----------------------------------------------------------

TEST(WorkerCommandLine, AnythingElseIsAListOfDocuments) {
  // Only the first case names a document that exists. In it the option word is just one more
  // document name, and a.pdf is renamed as usual.
  const std::vector<Args> cases = {
      {"--settings-json", "a.pdf"},      // an exact row with more arguments
      {"--capabilitie"},                 // misspelt
      {"--delete-alias"},                // no id
      {"--diagnose-pdf-json"},           // no path
      {"--rename-journal-status", "x"},  // an exact row with more arguments
  };
  // A new worker for each case, because the first case renames a.pdf and the later ones expect it
  // under its old name.
  for (const Args& args : cases) {
    Worker worker;
    testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
    const process::RunResult run = worker.run(args);
    const std::string name = text::join(args, " ");
    EXPECT_EQ(run.exit_code, 0) << name << run.err;
    EXPECT_EQ(run.err, "") << name;
    const std::string progress = fs::try_read_file(worker.progress_file()).value_or("");
    if (args.size() == 2 && args[1] == "a.pdf") {
      EXPECT_THAT(worker.files(), ElementsAre("02-04-24.pdf")) << name << run.out;
    } else {
      // Total and position are both 0: the batch started, found no document among the words and
      // ended without error. The file's presence shows that the batch ran, not an option.
      EXPECT_EQ(progress, "0\t0\tStarting (0s elapsed)") << name;
      EXPECT_THAT(worker.files(), ElementsAre("a.pdf")) << name;
    }
  }
}

// --- Learned items, templates and app data --------------------------------------------------------

// Reviews of the default format, all with the same field rule; the last also has an alias.
std::string three_reviews_with_one_rule() {
  // Builds one JSON object per line, with ids r1 to r3. The field rule is the same in all three,
  // so the worker lists it once with three examples; the alias in the third makes that record
  // differ from the other two.
  std::string store;
  for (int i = 1; i <= 3; ++i) {
    store += R"({"record_id": "r)" + std::to_string(i) +
             R"(", "preset": "General documents", "preset_id": "builtin-general", )"
             R"("corrected": {"document_type": "Invoice", "date": "01-02-26"}, "learned_fields": )"
             R"([{"field": "reference", "label": "Invoice No", "strategy": "same_line_after_label"}])" +
             std::string(i == 3 ? R"(, "learned_aliases": [{"field": "type", "source": "Rechnung Ä", "target": "Invoice"}])"
                                : "") +
             "}\n";
  }
  return store;
}

// The worker keeps its learning store beside its configuration file, so the tests can write and
// read it without asking the worker.
stdfs::path store_of(const Worker& worker) { return worker.config_path().parent_path() / "corrections.jsonl"; }

TEST(WorkerLearning, ItemsAreListedInPlainFormAndDeletedByTheirIds) {
  Worker worker;
  testing::write_bytes(store_of(worker), three_reviews_with_one_rule());
  const process::RunResult listed = worker.run({"--learned-rules"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Table reply = json::parse(listed.out).as_table();
  ASSERT_EQ(reply.get("rules").as_list().size(), 1u) << listed.out;
  const Table& rule = reply.get("rules").as_list()[0].as_table();
  EXPECT_EQ(rule.get("detail"), Value("Reads values near label Invoice No; 3 example(s) (Preset: General documents)"));
  // The plain form has no fixed key order to compare with a round trip, so only the first nine
  // characters, up to the colon, are checked.
  EXPECT_EQ(listed.out.substr(0, 9), R"({"rules":)");
  const std::string id = rule.get("id").as_string();

  const process::RunResult with_exact = worker.run({"--learned-rules", "--include-exact-matches"});
  // The flag adds three exact matches to the one shared rule, which makes four.
  EXPECT_EQ(json::parse(with_exact.out).as_table().get("rules").as_list().size(), 4u);
  const process::RunResult aliases = worker.run({"--aliases"});
  EXPECT_THAT(aliases.out, HasSubstr(R"("detail": "Rechnung \u00c4", "documentType": "Invoice")"));

  struct Case {
    Args args;
    std::string out;
    int exit_code;
  };
  // The order matters because the store is shared. The first deletion removes the rule, so the
  // second finds nothing and ends with 1. A blank id is still counted as requested. The later
  // resets report 1 and then 3 records, and the final erasing finds none.
  const Case cases[] = {
      {{"--delete-learned-rule", id, "unknown-id"}, R"({"deleted": 1, "requested": 2})", 0},
      {{"--delete-learned-rule", id}, R"({"deleted": 0, "requested": 1})", 1},
      {{"--delete-alias", "nothing", " "}, R"({"deleted": 0, "requested": 2})", 1},
      {{"--reset-aliases"}, R"({"reset_records": 1})", 0},
      {{"--reset-app-data"}, R"({"reset_records": 3})", 0},
      {{"--erase-all-learning"}, R"({"erased_records": 0})", 0},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run(c.args);
    const std::string name = text::join(c.args, " ");
    EXPECT_EQ(run.exit_code, c.exit_code) << name << run.err;
    EXPECT_EQ(run.out, c.out + "\n") << name;
  }
  // The store is left as an empty file, not deleted.
  EXPECT_EQ(fs::read_file(store_of(worker)), "");
  EXPECT_FALSE(fs::lexists(worker.progress_file())) << "a batch ran";
}

TEST(WorkerLearning, TemplatesRoundTripAndRefusedFilesChangeNothing) {
  Worker worker;
  testing::write_bytes(store_of(worker), three_reviews_with_one_rule());
  const stdfs::path templates = worker / "templates.json";
  EXPECT_EQ(worker.run({"--export-learning", templates.string()}).out, "{\"exported\": 3}\n");
  ASSERT_EQ(worker.run({"--erase-all-learning"}).out, "{\"erased_records\": 3}\n");
  // The second import brings in the same templates again, to show that importing does not pile up
  // copies.
  for (int round = 0; round < 2; ++round) {
    const process::RunResult run = worker.run({"--import-learning", templates.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"imported\": 3}\n");
  }
  const std::string stored = fs::read_file(store_of(worker));
  // Records r1 and r2 hold the same template apart from their ids, and r3 has the alias as well.
  // "imported" therefore counts the three records read, while the store has two lines.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 2) << "two distinct templates, no duplicates";

  const stdfs::path too_large = worker / "large.json";
  // Two bytes of JSON and 10,485,759 spaces make 10,485,761 bytes, one more than 10 MiB. The
  // content is valid, so only the size can be the reason for the refusal.
  testing::write_bytes(too_large, "{}" + std::string(10'485'759, ' '));
  const stdfs::path own_store = store_of(worker);
  struct Case {
    Args args;
    std::string error;
  };
  // The two exports name the worker's own store and configuration as targets; writing there would
  // replace live data with an export.
  const Case refused[] = {
      {{"--import-learning", too_large.string()}, "Learning template import is too large"},
      {{"--export-learning", own_store.string()}, "Cannot export over Talvesh's own file"},
      {{"--export-app-data", worker.config_path().string()}, "Cannot export over Talvesh's own file"},
  };
  for (const Case& c : refused) {
    const process::RunResult run = worker.run(c.args);
    // These failures leave through the unhandled path and give 1, not the 2 of a rejected
    // settings, model or diagnosis request.
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_THAT(run.err, HasSubstr(c.error)) << c.args[0];
    EXPECT_EQ(fs::read_file(store_of(worker)), stored) << c.args[0];
  }
}

TEST(WorkerAppData, ABackupRestoresConfigAndStoreForTheNextWorker) {
  Worker worker;
  testing::write_bytes(store_of(worker), three_reviews_with_one_rule());
  const std::string config = fs::read_file(worker.config_path());
  // The backup folder does not exist yet, so the export has to create it.
  const stdfs::path backup = worker / "backup" / "Talvesh Backup.json";
  const process::RunResult exported = worker.run({"--export-app-data", backup.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(exported.out, "{\"config\": true, \"corrections\": 3}\n");

  ASSERT_EQ(worker.run({"--erase-all-learning"}).exit_code, 0);
  // Both halves are changed after the export, the store by erasing and the configuration by this
  // write, so a restore that skipped one of them would show.
  testing::write_bytes(worker.config_path(), "[output]\npreset = \"Finance\"\n");
  const process::RunResult imported = worker.run({"--import-app-data", backup.string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  const Table reply = json::parse(imported.out).as_table();
  EXPECT_EQ(reply.get("corrections"), Value(3));
  ASSERT_EQ(reply.get("backups").as_list().size(), 2u);
  // The import first saves what it is about to replace. The first backup is the configuration as
  // it was just before the import, not the exported one.
  EXPECT_EQ(fs::read_file(reply.get("backups").as_list()[0].as_string()), "[output]\npreset = \"Finance\"\n");
  EXPECT_EQ(fs::read_file(worker.config_path()), config);
  EXPECT_EQ(json::parse(worker.run({"--learned-rules"}).out).as_table().get("rules").as_list().size(), 1u);

  std::string records;
  // Three bytes per record make only 30,003 bytes in all, so the number of records, not the size,
  // is what gets refused.
  for (int i = 0; i < 10'001; ++i) records += "{}\n";
  testing::write_bytes(backup, R"({"format": "marlox-app-data", "version": 1, "files": {"config.toml": )"
                               R"({"present": false}, "corrections.jsonl": {"present": true, "contents": )" +
                                   json::quote(records) + "}}}");
  // Taken after the successful import, so the comparison below shows that the refused one changed
  // neither file.
  const std::string store_before = fs::read_file(store_of(worker));
  const process::RunResult refused = worker.run({"--import-app-data", backup.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("corrections.jsonl has too many records"));
  EXPECT_EQ(fs::read_file(worker.config_path()), config);
  EXPECT_EQ(fs::read_file(store_of(worker)), store_before);
}

// --- Request bodies on standard input ----------------------------------------------------------

// A JSON object of exactly `bytes` bytes holding {"model": tag} and padding.
std::string body_of_size(size_t bytes, const std::string& tag = "qwen3:4b") {
  // With the default tag the head has 30 bytes and the tail 2, so a body of 65,536 gets 65,504
  // letters of padding. The size asked for must not be below head and tail together, because the
  // subtraction is unsigned.
  const std::string head = "{\"model\": \"" + tag + "\", \"pad\": \"";
  const std::string tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

TEST(WorkerCommandLine, RequestBodiesAreCheckedBeforeAnything) {
  Worker worker;
  struct Case {
    const char* name;
    const char* option;
    std::string body;
    std::string error;
  };
  std::string three_byte_script;
  // 40,000 characters of three bytes are 120,000 bytes: below the limit of 65,536 if characters
  // were counted, above it in bytes. The case fails unless the worker counts bytes.
  for (int i = 0; i < 40'000; ++i) three_byte_script += "\xe3\x81\x82";  // HIRAGANA A
  // The bodies of exactly 65,536 bytes are refused too, but with a later check's message, which
  // shows that they passed the size check; one more byte changes the message. The byte ff cannot
  // occur in UTF-8, and c3 opens a two-byte sequence that the quote after it does not complete.
  const Case cases[] = {
      {"exactly the limit", "--install-model-json", body_of_size(65'536),
       "That model is not available for installation."},
      {"one byte more", "--select-model-json", body_of_size(65'537), "Model settings payload is too large"},
      {"three-byte script", "--remove-model-json", "{\"model\": \"" + three_byte_script + "\"}",
       "Model settings payload is too large"},
      {"far too large", "--install-model-json", body_of_size(2'000'000), "Model settings payload is too large"},
      {"blank model", "--install-model-json", R"({"model": "  "})", "Choose a model"},
      {"no model", "--select-model-json", R"({"other": "qwen3:4b"})", "Choose a model"},
      {"null model", "--select-model-json", R"({"model": null})", "Choose a model"},
      {"not an object", "--remove-model-json", R"(["qwen3:4b"])", "Model settings payload must be an object"},
      {"not UTF-8", "--install-model-json", "{\"model\": \"qwen\xff\"}", "Model settings payload is not valid UTF-8"},
      {"settings at the limit", "--save-settings-json", body_of_size(65'536), "Unsupported settings schema version"},
      {"settings too large", "--save-settings-json", body_of_size(65'537), "Settings payload is too large"},
      {"settings not UTF-8", "--save-settings-json", "{\"a\": \"\xc3\"}", "Settings payload is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run({c.option}, c.body);
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_EQ(run.err, error_line(c.error)) << c.name;
    // Nothing may reach standard output, where a caller would take it for a reply.
    EXPECT_EQ(run.out, "") << c.name;
  }
}

TEST(WorkerCommandLine, InvalidJsonIsRejectedWithTheParsersText) {
  Worker worker;
  // An empty body, one that breaks off after a colon, and plain words: none is JSON, and the empty
  // one is not treated as an empty object.
  for (const char* body : {"", "{\"model\": ", "not json"}) {
    const process::RunResult run = worker.run({"--install-model-json"}, std::string(body));
    EXPECT_EQ(run.exit_code, 2) << body;
    const Value error = json::parse(run.err);
    ASSERT_TRUE(error.is_table()) << run.err;
    EXPECT_THAT(error.as_table().get("error").as_string(), HasSubstr("parse error")) << body;
    // Writing the parsed error again gives the same bytes, so the message was escaped in the plain
    // form even where the parser's text has quotes in it.
    EXPECT_EQ(run.err, json::dump(error, json::PLAIN_ESCAPED) + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// --- Settings -----------------------------------------------------------------------------------

std::vector<std::string> preset_names(const Value& reply) {
  // Keeps the order of the reply, which is the order the formats are offered in, so the
  // comparisons check that as well.
  std::vector<std::string> names;
  for (const Value& preset : reply.as_table().get("presets").as_list()) {
    names.push_back(preset.as_table().get("name").as_string());
  }
  return names;
}

TEST(WorkerCommandLine, SettingsListTheFormatsAndASavedOneJoinsThem) {
  Worker worker;
  // Without the file the worker falls back on its built-in formats, and the save below has to
  // create the configuration.
  stdfs::remove(worker.config_path());
  const std::vector<std::string> built_ins = {"General documents", "Correspondence", "Finance",     "Legal / case",
                                              "Property / site",   "Logistics",      "Full detail", "Custom"};

  const process::RunResult listed = worker.run({"--settings-json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Value before = json::parse(listed.out);
  // Parsing the reply and writing it again in sorted form must give the same bytes. This checks
  // key order and spacing without spelling out the whole reply.
  EXPECT_EQ(listed.out, json::dump(before, json::SORTED_RAW) + "\n");
  EXPECT_EQ(preset_names(before), built_ins);
  EXPECT_EQ(before.as_table().get("active_preset"), Value("General documents"));
  const Table& custom = before.as_table().get("presets").as_list().back().as_table();
  EXPECT_EQ(custom.get("id"), Value("builtin-custom"));
  EXPECT_EQ(custom.get("fields"), Value(List{"Date", "Subject", "Document type"}));

  const process::RunResult saved = worker.run(
      {"--save-settings-json"},
      std::string(R"({"schema_version": 1, "name": "Reisekosten für Ämter", "fields": ["Date", "Sender", "Amount"], )"
                  R"("separator": "_", "date_format": "yyyy-mm-dd"})"));
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.err, "");
  const Value after = json::parse(saved.out);
  EXPECT_EQ(saved.out, json::dump(after, json::SORTED_RAW) + "\n") << "sorted, letters outside ASCII kept";
  // A saved format is added after the built-in ones, so it is also the last element read below.
  std::vector<std::string> names = built_ins;
  names.push_back("Reisekosten für Ämter");
  EXPECT_EQ(preset_names(after), names);
  const Table& format = after.as_table().get("presets").as_list().back().as_table();
  const std::string id = format.get("id").as_string();
  // The id is generated on saving and differs between runs, so only its form can be checked:
  // "custom-" and 32 lower-case hexadecimal digits.
  EXPECT_TRUE(re::Regex("custom-[0-9a-f]{32}").full_matches(id)) << id;
  EXPECT_EQ(format.get("built_in"), Value(false));
  // The pattern was sent as "yyyy-mm-dd"; saving turns it into capitals.
  EXPECT_EQ(format.get("date_format"), Value("YYYY-MM-DD"));
  // Saving a format also makes it the active one; no second request is needed.
  EXPECT_EQ(after.as_table().get("active_preset"), Value("Reisekosten für Ämter"));

  // A later process reads the same list back from the file.
  const process::RunResult again = worker.run({"--settings-json"});
  EXPECT_EQ(again.out, saved.out);
}

TEST(WorkerCommandLine, BadSettingsBodiesAreRejectedWithTheirMessage) {
  Worker worker;
  // Kept to show at the end that none of the refused bodies touched the configuration.
  const std::string config = fs::read_file(worker.config_path());
  struct Case {
    const char* body;
    const char* error;
  };
  // After the first two, the bodies grow by one member at a time: name, fields, separator, date
  // format, name order. What comes before the bad member is valid, so its message shows which
  // check was reached. In the third body the escape puts a control character into the name.
  const Case cases[] = {
      {R"("General documents")", "Settings payload must be an object"},
      {R"({"schema_version": 2, "name": "Tax"})", "Unsupported settings schema version"},
      {R"({"schema_version": 1, "name": "Tax\u0007"})", "Preset name must be 1-80 characters on one line"},
      {R"({"schema_version": 1, "name": "Tax", "fields": ["Foo"]})", "Choose at least one filename field"},
      {R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": ""})",
       "Separator must be 1-20 characters on one line"},
      {R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "-", "date_format": "DD-MM"})",
       "Date format must contain DD, MM, and YY or YYYY once"},
      {R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "-", "date_format": "DD-MM-YY", )"
       R"("name_order": "surname-first"})",
       "Name order must be given-family or family-given"},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run({"--save-settings-json"}, std::string(c.body));
    EXPECT_EQ(run.exit_code, 2) << c.body;
    EXPECT_EQ(run.err, error_line(c.error)) << c.body;
    EXPECT_EQ(run.out, "") << c.body;
  }
  EXPECT_EQ(fs::read_file(worker.config_path()), config) << "nothing was written";
}

// --- Diagnosis ----------------------------------------------------------------------------------

// The reply of a diagnosis: one line in the sorted form with every key.
Table diagnosis_reply(const process::RunResult& run) {
  // Shared by the diagnosis cases. The checks record failures without ending the helper, and the
  // parsed table is returned for the checks specific to a case.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const Value reply = json::parse(run.out);
  EXPECT_EQ(json::dump(reply, json::SORTED_RAW) + "\n", run.out);
  const Table& table = reply.as_table();
  Lines keys;
  // The keys are collected in printed order, so a missing, extra or misplaced key fails the
  // comparison.
  for (const auto& [key, value] : table) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("details", "evidence", "needs_review", "path", "proposed_base_name", "review_reasons",
                                "type_resolution"));
  for (const char* map : {"details", "evidence"}) {
    Lines fields;
    for (const auto& [key, value] : table.get(map).as_table()) fields.push_back(key);
    EXPECT_THAT(fields, ElementsAre("amount", "date", "location", "name", "recipient", "reference", "sender",
                                    "status", "type"))
        << map;
  }
  // The flag and the reasons must agree: a review is needed exactly when at least one reason is
  // given.
  EXPECT_EQ(table.get("needs_review").as_bool(), !table.get("review_reasons").as_table().empty());
  return table;
}

TEST(WorkerCommandLine, DiagnosisOfATextPdfAndAScanRenamesNothing) {
  // The active format asks for the date only; the diagnosis still judges date, name and type.
  Worker worker;
  // The upper-case extension checks that document types are recognised whatever the case of the
  // letters.
  testing::make_text_pdf(worker / "notice.PDF", {notice("02/04/2024")});
  write_scan(worker / "scan.png", notice("03/04/2024"));
  struct Case {
    Args args;
    std::string date;
  };
  // The PDF goes through both options and must give the same date. Relative names are resolved in
  // the documents folder, and the last case uses an absolute path.
  const Case cases[] = {
      {{"--diagnose-pdf-json", "notice.PDF"}, "02-04-24"},
      {{"--diagnose-document-json", "notice.PDF"}, "02-04-24"},
      {{"--diagnose-document-json", (worker / "scan.png").string()}, "03-04-24"},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run(c.args);
    const Table reply = diagnosis_reply(run);
    // The path comes back as it was given, not made absolute.
    EXPECT_EQ(reply.get("path"), Value(c.args[1]));
    const Table& details = reply.get("details").as_table();
    EXPECT_EQ(details.get("date"), Value(c.date)) << run.out;
    // Looks for the day, the first two characters of the expected date, in the text the date was
    // taken from.
    EXPECT_THAT(reply.get("evidence").as_table().get("date").as_string(), HasSubstr(c.date.substr(0, 2)));
    for (const char* unused : {"recipient", "reference", "amount", "location", "status"}) {
      EXPECT_EQ(details.get(unused), Value("unknown")) << unused;
      EXPECT_EQ(reply.get("evidence").as_table().get(unused), Value("")) << unused;
    }
    // Only the start of the proposed name is compared, as it may go on with parts other than the
    // date.
    EXPECT_TRUE(text::starts_with(reply.get("proposed_base_name").as_string(), c.date)) << run.out;
    for (const auto& [field, reason] : reply.get("review_reasons").as_table()) {
      EXPECT_THAT((std::set<std::string>{"date", "name", "type"}), ::testing::Contains(field));
    }
  }
  EXPECT_THAT(worker.files(), ElementsAre("notice.PDF", "scan.png"));
  EXPECT_FALSE(fs::lexists(worker.journal()));
}

TEST(WorkerCommandLine, DiagnosisFailuresAreErrorObjects) {
  Worker worker;
  testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
  write_scan(worker / "scan.jpg", notice("02/04/2024"));
  testing::write_bytes(worker / "notes.txt", "Notice date: 02/04/2024\n");
  testing::make_corrupt_pdf(worker / "broken.pdf");
  // Has the right extension and exists, but is a folder, so a check of the name alone would accept
  // it.
  stdfs::create_directory(worker / "folder.pdf");
  const std::string supported = "Diagnostic input must be an existing supported document";
  const std::string pdf = "Diagnostic input must be an existing PDF";
  struct Case {
    Args args;
    std::string error;
  };
  // scan.jpg is a supported document but no PDF, so only the PDF option refuses it. broken.pdf
  // passes the check of the input and fails later, when no text can be read from it, which is why
  // its message is a different one.
  const Case cases[] = {
      {{"--diagnose-document-json", "folder.pdf"}, supported},
      {{"--diagnose-document-json", "missing.pdf"}, supported},
      {{"--diagnose-document-json", "notes.txt"}, supported},
      {{"--diagnose-pdf-json", "scan.jpg"}, pdf},
      {{"--diagnose-pdf-json", "folder.pdf"}, pdf},
      {{"--diagnose-pdf-json", "missing.pdf"}, pdf},
      {{"--diagnose-pdf-json", "broken.pdf"},
       "No text could be extracted from the first, last, or fallback pages. Check document rendering, local OCR, "
       "and app permissions."},
  };
  for (const Case& c : cases) {
    const process::RunResult run = worker.run(c.args);
    const std::string name = text::join(c.args, " ");
    // Both kinds of failure, a refused input and an unreadable document, end with the status of a
    // rejected request.
    EXPECT_EQ(run.exit_code, 2) << name;
    EXPECT_EQ(run.out, "") << name;
    // Messages the diagnosis printed on its way come first, on standard error.
    EXPECT_TRUE(text::ends_with(run.err, error_line(c.error))) << name << "\n" << run.err;
  }
  EXPECT_THAT(worker.files(), ElementsAre("a.pdf", "broken.pdf", "folder.pdf", "notes.txt", "scan.jpg"));
}

// --- Batches, the journal and undo, end to end ---------------------------------------------------

TEST(WorkerBatch, RenamesAreListedUndoneOnceAndOnlyOnce) {
  Worker worker;
  testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
  // A scan between two text PDFs takes the OCR path within the same batch, and it keeps its .png
  // extension when renamed.
  write_scan(worker / "b.png", notice("03/04/2024"));
  testing::make_text_pdf(worker / "c.pdf", {notice("04/04/2024")});

  const process::RunResult batch = worker.run({"a.pdf", "b.png", "c.pdf"});
  ASSERT_EQ(batch.exit_code, 0) << batch.out << batch.err;
  EXPECT_THAT(worker.files(), ElementsAre("02-04-24.pdf", "03-04-24.png", "04-04-24.pdf")) << batch.out;
  // One batch with three entries in the order of the arguments: the run is recorded as a whole,
  // not file by file.
  EXPECT_THAT(journal_batches(worker.journal()),
              ElementsAre(ElementsAre("a.pdf -> 02-04-24.pdf", "b.png -> 03-04-24.png", "c.pdf -> 04-04-24.pdf")));

  const process::RunResult history = worker.run({"--rename-history-json"});
  ASSERT_EQ(history.exit_code, 0);
  const Table listed = json::parse(history.out).as_table();
  EXPECT_EQ(listed.get("message"), Value("Showing 3 retained renames."));
  Lines entries;
  for (const Value& entry : listed.get("entries").as_list()) {
    const Table& row = entry.as_table();
    entries.push_back(row.get("original_filename").as_string() + " -> " + row.get("new_filename").as_string() +
                      " " + row.get("source").as_string());
    EXPECT_TRUE(row.get("undone_at").is_null());
  }
  EXPECT_THAT(entries, ElementsAre("a.pdf -> 02-04-24.pdf automatic", "b.png -> 03-04-24.png automatic",
                                   "c.pdf -> 04-04-24.pdf automatic"));
  // Asked for before the undo, while the batch can still be undone.
  const std::string status = worker.run({"--rename-journal-status"}).out;
  EXPECT_THAT(status, HasSubstr(R"("count": 3, )"));
  EXPECT_THAT(status, HasSubstr(R"("message": "Undo the latest rename batch (3 files).")"));

  const process::RunResult undo = worker.run({"--undo-last-rename-batch"});
  EXPECT_EQ(undo.exit_code, 0);
  const Table undone = json::parse(undo.out).as_table();
  EXPECT_EQ(undone.get("message"), Value("Restored 3 filenames."));
  EXPECT_EQ(undone.get("success"), Value(true));
  EXPECT_THAT(worker.files(), ElementsAre("a.pdf", "b.png", "c.pdf"));

  const process::RunResult again = worker.run({"--undo-last-rename-batch"});
  EXPECT_EQ(again.exit_code, 0);
  // The second undo finds no batch to undo and leaves the restored names alone, instead of
  // renaming the files forward again.
  EXPECT_EQ(again.out, NOTHING_TO_UNDO);
  EXPECT_EQ(worker.run({"--rename-journal-status"}).out, STATUS_EMPTY);
  EXPECT_THAT(worker.files(), ElementsAre("a.pdf", "b.png", "c.pdf"));
}

TEST(WorkerBatch, TheJournalKeepsTheLatestHundredBatches) {
  Worker worker;
  // A hundred earlier batches, as earlier workers recorded them.
  for (int i = 0; i < 100; ++i) {
    // The files named here are never created; the journal records paths without needing the files
    // behind them.
    RenameResult earlier;
    earlier.original_path = worker / ("old " + std::to_string(i) + ".pdf");
    earlier.final_path = worker / ("renamed " + std::to_string(i) + ".pdf");
    // Written by this process straight into the worker's journal, which is much quicker than
    // starting the worker a hundred times.
    record_rename_batch(std::vector<RenameResult>{earlier}, "automatic", worker.journal());
  }
  testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
  const process::RunResult batch = worker.run({"a.pdf"});
  ASSERT_EQ(batch.exit_code, 0) << batch.out << batch.err;

  const std::vector<Lines> batches = journal_batches(worker.journal());
  ASSERT_EQ(batches.size(), 100u);
  // The run makes 101 batches, so the oldest, "old 0", is dropped and "old 1" becomes the first.
  // The journal stores the oldest batch first.
  EXPECT_THAT(batches.front(), ElementsAre("old 1.pdf -> renamed 1.pdf"));
  EXPECT_THAT(batches.back(), ElementsAre("a.pdf -> 02-04-24.pdf"));
  const Table history = json::parse(worker.run({"--rename-history-json"}).out).as_table();
  EXPECT_EQ(history.get("message"), Value("Showing 100 retained renames."));
  // The history lists the newest rename first, the reverse of the journal's order.
  EXPECT_EQ(history.get("entries").as_list().front().as_table().get("new_filename"), Value("02-04-24.pdf"));
}

TEST(WorkerBatch, ADocumentPathThatIsNotUtf8IsOneErrorAndStaysPut) {
  Worker worker;
  testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
  // Linux allows any byte in a file name except a slash and the null byte, so a name that is not
  // UTF-8 can exist on disk.
  testing::make_text_pdf(worker / "b\xff.pdf", {notice("03/04/2024")});
  const process::RunResult batch = worker.run({"a.pdf", "b\xff.pdf"});
  EXPECT_EQ(batch.exit_code, 1) << batch.out << batch.err;
  // The bytes ef bf bd are the replacement character: the message shows it in place of ff, so the
  // output itself stays valid UTF-8.
  EXPECT_THAT(batch.out, HasSubstr("Failed to process b\xef\xbf\xbd.pdf: The document's path is not valid UTF-8"));
  EXPECT_THAT(worker.files(), ElementsAre("02-04-24.pdf", "b\xff.pdf"));
  // The failed document leaves no entry, while the one before it is renamed and recorded as usual.
  EXPECT_THAT(journal_batches(worker.journal()), ElementsAre(ElementsAre("a.pdf -> 02-04-24.pdf")));
}

TEST(WorkerBatch, ADebugReportReplacesAnEarlierOneAndNeverFailsTheRename) {
  Worker worker(
      "[renamer]\nhealth_check = false\nupdate_check = false\ndebug_mode = \"all\"\n\n"
      "[output]\ninclude_name = false\ninclude_type = false\n");
  testing::make_text_pdf(worker / "a.pdf", {notice("02/04/2024")});
  testing::make_text_pdf(worker / "b.pdf", {notice("03/04/2024")});
  // A link where a's report goes, pointing at a file that must stay as it is;
  // a folder where b's report goes, so that one cannot be written.
  testing::write_bytes(worker / "keep.txt", "keep");
  // Writing through the link would overwrite keep.txt. The checks below expect the link itself to
  // be replaced by a regular file and its target to be untouched.
  stdfs::create_symlink(worker / "keep.txt", worker / "02-04-24.pdf.debug.txt");
  stdfs::create_directory(worker / "03-04-24.pdf.debug.txt");

  const process::RunResult batch = worker.run({"a.pdf", "b.pdf"});
  // The report that could not be written is only mentioned in the output; the batch still counts
  // as free of errors.
  EXPECT_EQ(batch.exit_code, 0) << batch.out << batch.err;
  EXPECT_THAT(batch.out, HasSubstr("a.pdf -> 02-04-24.pdf\n"));
  EXPECT_THAT(batch.out, HasSubstr("Could not write the debug report for 03-04-24.pdf: "));
  EXPECT_THAT(batch.out, HasSubstr("b.pdf -> 03-04-24.pdf\n"));
  EXPECT_THAT(batch.out, Not(HasSubstr("Could not write the debug report for 02-04-24.pdf")));
  EXPECT_EQ(fs::read_file(worker / "keep.txt"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(worker / "02-04-24.pdf.debug.txt"));
  // The report opens with the old and the new name of the document, so it must have been written
  // with the final name already known.
  EXPECT_TRUE(text::starts_with(fs::read_file(worker / "02-04-24.pdf.debug.txt"),
                                "===== ORIGINAL FILE =====\n\na.pdf\n\n===== FINAL FILE =====\n\n02-04-24.pdf\n"));
  EXPECT_THAT(journal_batches(worker.journal()),
              ElementsAre(ElementsAre("a.pdf -> 02-04-24.pdf", "b.pdf -> 03-04-24.pdf")));

  // A second run over the same document writes its report again, over the first.
  const process::RunResult again = worker.run({"02-04-24.pdf"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Could not write the debug report")));
  // The document already has the name its date gives, so original and final name are the same. The
  // report starting this way shows that it replaced the first one and was not appended to it.
  EXPECT_TRUE(text::starts_with(fs::read_file(worker / "02-04-24.pdf.debug.txt"),
                                "===== ORIGINAL FILE =====\n\n02-04-24.pdf\n\n===== FINAL FILE =====\n\n02-04-24.pdf\n"));
  EXPECT_THAT(worker.files(), ElementsAre("02-04-24.pdf", "02-04-24.pdf.debug.txt", "03-04-24.pdf",
                                          "03-04-24.pdf.debug.txt", "keep.txt"));
}

// --- Stopping a batch ---------------------------------------------------------------------------

// The worker started in the background, its standard output read as it comes.
class BackgroundWorker {
 public:
  // Throws when the pipe or the process cannot be created. Entries in extra take precedence over
  // the worker's own environment.
  BackgroundWorker(const testing::WorkerProgram& worker, const Args& args,
                   const std::map<std::string, std::string>& extra = {}) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the worker. If it inherited the read
    // end, closing the test's end would not break the pipe and the case of a vanished reader could
    // not be tested.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_fd_ = out[0];
    std::vector<std::string> env;
    auto overrides = worker.environment();
    for (const auto& [name, value] : extra) overrides[name] = value;
    const auto& removed = testing::WorkerProgram::removed_environment();
    // The test's environment is passed on except for the variables that are overridden or listed
    // as removed. Skipping the overridden ones here avoids having the same name twice in the list.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item = *entry;
      const std::string name = item.substr(0, item.find('='));
      if (!overrides.count(name) && std::find(removed.begin(), removed.end(), name) == removed.end()) {
        env.push_back(item);
      }
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    std::vector<std::string> argv = {worker.program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These hold pointers into the strings above, ended by a null pointer as posix_spawn requires.
    // argv and env must not be changed after this until the process has been started.
    std::vector<char*> argv_c, env_c;
    for (std::string& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (std::string& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so the worker has a working standard output
    // although both original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Makes relative document names resolve in the worker's documents folder without changing the
    // directory of the test process.
    posix_spawn_file_actions_addchdir_np(&actions, worker.docs().c_str());
    const int started = ::posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
    // The parent's copy of the write end is closed next. While it stayed open, reading would never
    // reach the end of the output, even after the worker had ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns an error number and 0 on success.
    if (started != 0) throw std::runtime_error("cannot start the worker");
  }
  ~BackgroundWorker() {
    // The pid is still set only if wait was not called, as after a failed assertion. The worker is
    // then killed and reaped, so it does not run on beyond the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // Reads until the output holds `marker` or ends; false after `seconds`.
  bool read_until(std::string_view marker, int seconds) {
    // One fixed deadline for the whole search. The remaining time is worked out again before each
    // read, so a worker that keeps printing other lines cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The search covers all the output gathered so far, so a marker split over two reads is found,
    // and one that arrived earlier returns at once.
    while (output_.find(marker) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void signal(int number) { ::kill(pid_, number); }
  // Stops reading, as a progress window that closed: the worker's next line meets a closed pipe.
  void close_output() {
    ::close(read_fd_);
    // Marks the descriptor as gone: later reads return false at once and the destructor does not
    // close the same number again.
    read_fd_ = -1;
  }
  // Reads the rest of the output and returns the exit status (-signal when killed).
  int wait() {
    // The output is drained before waiting, because a worker blocked on a full pipe would never
    // end. The limit of 120 seconds applies to each read, not to the whole.
    while (read_some(120'000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process has been reaped and its number may be given to another one, so the destructor
    // must not send a signal to it.
    pid_ = -1;
    // A worker that returns 1 gives 1; one killed by SIGTERM gives -15, so the two kinds of ending
    // cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  bool read_some(int timeout_ms) {
    if (read_fd_ < 0) return false;
    pollfd ready{read_fd_, POLLIN, 0};
    // A timeout gives 0 and an error a negative value. Both end the reading, and the caller cannot
    // tell them from the end of the output.
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string output_;
};

// A batch long enough to stop halfway: six scanned notices dated 1 to 6 May 2024.
struct NoticeScans {
  // In the order they are passed to the worker, which is also the order expected in the journal.
  Args documents;
  std::map<std::string, std::string> names;  // original -> name after a rename
};

// Day 1 gives scan1.png with the date 01/05/2024 and the expected name 01-05-24.png. The dates
// differ, so no two documents compete for a name.
NoticeScans write_notice_scans(const Worker& worker) {
  NoticeScans scans;
  for (int day = 1; day <= 6; ++day) {
    const std::string name = "scan" + std::to_string(day) + ".png";
    write_scan(worker / name, notice("0" + std::to_string(day) + "/05/2024"));
    scans.documents.push_back(name);
    scans.names[name] = "0" + std::to_string(day) + "-05-24.png";
  }
  return scans;
}

TEST(WorkerBatch, ASignalledBatchRecordsExactlyTheRenamesItMade) {
  struct Case {
    const char* name;
    int signal_number;
    bool reader_gone;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      // The progress window asks the worker to terminate and is gone at once.
      {"SIGTERM with standard output closed", SIGTERM, true},
  };
  for (const Case& c : cases) {
    Worker worker;
    const auto [documents, names] = write_notice_scans(worker);
    BackgroundWorker running(worker, documents);
    // The arrow is printed for a rename, so at least one has been made when the signal is sent.
    // Without this wait the worker could be stopped before it had anything to record.
    ASSERT_TRUE(running.read_until(" -> ", 120)) << c.name << running.output();
    // The output is closed before the signal, so what the worker prints while stopping meets a
    // pipe without a reader; it still has to write its journal.
    if (c.reader_gone) running.close_output();
    running.signal(c.signal_number);
    const int status = running.wait();
    const std::string& out = running.output();
    // A plain 1, not a negative number: the worker handles the signal and ends by itself after its
    // closing steps.
    EXPECT_EQ(status, 1) << c.name << out;

    // Every document is under its old name or its new one; the journal holds
    // exactly the ones under a new name.
    Lines journalled;
    for (const std::string& name : documents) {
      const bool renamed = fs::lexists(worker / names.at(name));
      // The two must differ: both names present would mean a copy, neither a lost file.
      EXPECT_NE(renamed, fs::lexists(worker / name)) << c.name << " " << name;
      if (renamed) journalled.push_back(name + " -> " + names.at(name));
    }
    ASSERT_GE(journalled.size(), 1u) << c.name;
    // If all six were renamed, the signal came too late and the case proved nothing about
    // stopping, so that counts as a failure.
    EXPECT_LT(journalled.size(), documents.size()) << c.name << ": the batch ran to its end first\n" << out;
    ASSERT_TRUE(fs::lexists(worker.journal())) << c.name << out;
    EXPECT_THAT(journal_batches(worker.journal()), ElementsAre(journalled)) << c.name;
    // With the reader gone, the gathered output stops short of what the worker printed, so only
    // the journal can be compared in that case.
    if (!c.reader_gone) {
      EXPECT_EQ(renames_in(out).size(), journalled.size()) << c.name << out;
      EXPECT_THAT(out, HasSubstr("Stopped on request: ")) << c.name;
    }

    // Undoing the stopped batch shows that its journal entry is complete enough to bring back the
    // original names.
    const process::RunResult undo = worker.run({"--undo-last-rename-batch"});
    EXPECT_THAT(undo.out, HasSubstr("\"status\": \"undone\"")) << c.name << undo.out;
    Lines originals = documents;
    std::sort(originals.begin(), originals.end());
    EXPECT_EQ(worker.files(), originals) << c.name;
  }
}

// --- Stopping a diagnosis ----------------------------------------------------------------------

// Whether the process still runs (a zombie has ended).
bool process_running(pid_t pid) {
  // The status file reads like "123 (sleep) S 1 ...": number, name in brackets, then a letter for
  // the state. The file is gone once the process has been reaped.
  const std::optional<std::string> stat = fs::try_read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // Searches from the end because the name itself may contain a closing bracket. The state letter
  // is two characters further on, past the bracket and a space.
  const size_t end_of_name = stat->rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < stat->size() && (*stat)[end_of_name + 2] != 'Z';
}

TEST(WorkerDiagnosis, ASignalEndsTheOcrHelperAndRemovesThePageImage) {
  struct Case {
    const char* name;
    int signal_number;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    // The built worker beside an OCR helper that notes its process and page, then waits.
    testing::TempDir bundle;
    // The worker is copied so that the substitute helper can lie beside it under the name pernel,
    // leaving the built program's own folder untouched.
    stdfs::copy_file(MARLOX_CLI_PATH, bundle / "marlox_cli");
    const stdfs::path started = bundle / "helper-started";
    // The note is written to a .part file and then moved, so the test never sees it half written.
    // exec replaces the shell with sleep under the same process number, so the number noted is the
    // one to look for later.
    testing::write_bytes(bundle / "pernel",
                         "#!/bin/sh\necho \"$$ $1\" > '" + started.string() + ".part'\nmv '" + started.string() +
                             ".part' '" + started.string() + "'\nexec sleep 120\n");
    // Without execute permission the worker could not start the script.
    stdfs::permissions(bundle / "pernel", stdfs::perms::owner_all);
    testing::WorkerProgram worker(bundle / "marlox_cli", DATE_ONLY_CONFIG);
    write_scan(worker / "scan.png", notice("03/04/2024"));
    // A temporary folder for this worker alone, passed as TMPDIR, so that anything left in it
    // afterwards must come from this diagnosis.
    testing::TempDir temporary;

    BackgroundWorker running(worker, {"--diagnose-document-json", "scan.png"}, {{"TMPDIR", temporary.path()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls for the helper's note, because the signal has to arrive while the OCR is running and
    // the page image exists.
    while (!fs::lexists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::lexists(started)) << c.name << ": the OCR helper never started";
    const Lines noted = text::split_whitespace(fs::read_file(started));
    // The process number and the path of the page image. The split is by blanks, so the path must
    // not contain any.
    ASSERT_EQ(noted.size(), 2u) << c.name;
    const pid_t helper = std::stoi(noted[0]);
    const stdfs::path page = noted[1];
    ASSERT_TRUE(fs::lexists(page)) << c.name;
    // Confirms that the page lies in the folder checked at the end; otherwise finding that folder
    // empty would prove nothing.
    ASSERT_TRUE(text::starts_with(page.string(), temporary.path().string())) << c.name << page;

    running.signal(c.signal_number);
    // Unlike a batch, a stopped diagnosis ends by the signal itself: -15 for SIGTERM and -2 for
    // SIGINT.
    EXPECT_EQ(running.wait(), -c.signal_number) << c.name << running.output();
    EXPECT_EQ(running.output(), "") << c.name << ": a reply was printed";
    EXPECT_FALSE(process_running(helper)) << c.name << ": the OCR helper outlived the diagnosis";
    // The folder around the page has to go as well, not just the image.
    EXPECT_FALSE(fs::lexists(page.parent_path())) << c.name;
    EXPECT_TRUE(stdfs::is_empty(temporary.path())) << c.name << ": something was left in the temporary folder";
    EXPECT_THAT(worker.files(), ElementsAre("scan.png")) << c.name;
    // Only reached with a live helper if the check above has failed; the helper would otherwise
    // sleep on for up to two minutes.
    if (process_running(helper)) ::kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace velmar
