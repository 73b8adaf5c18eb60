/*
 * Checks the automatic batch at three depths: the text helpers and the ticker alone, the scan
 * functions and main() inside the test process, and the built worker started as a program. For the
 * in-process batches BatchFakes replaces the reading, review, dialog and model stages, so a
 * document is a small text file whose lines tell the fake reader what to do. BatchFolder gives
 * such a test its own settings, progress file and journal, while CapturedLines and WrittenLines
 * collect what the batch printed and reported. These helpers change process-wide state or are
 * captured by reference, so they have to be declared before the calls under test and outlive them.
 */
#include "velmar/batch/app.h"

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "testing/worker_program.h"
#include "velmar/batch/batch_control.h"
#include "velmar/foundation/config.h"
#include "velmar/rules/extraction_names.h"
#include "velmar/rules/naming.h"
#include "velmar/batch/rename_journal.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::renames_in;
using Lines = std::vector<std::string>;

// Collects the worker's message lines while it lives.
class CapturedLines {
 public:
  // The sink can be called from the scan thread as well as the test's own, hence the lock. The
  // line arrives as a view and is copied, so nothing here depends on how long the caller's buffer
  // lives.
  CapturedLines()
      : sink_([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
        }) {}
  // Returns a copy taken under the lock, so a matcher can walk it while another thread still
  // appends.
  Lines lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  Lines lines_;
  // Declared last, so it is built after the mutex and the list that its callback uses and is
  // destroyed before them. In another order a late line could reach members that are already gone.
  report::ScopedSink sink_;
};

// Sets an environment variable for its own lifetime and puts the earlier state back afterwards.
// The environment belongs to the whole process, so create it before starting threads that might
// read it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string first, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An absent variable and one set to empty text are kept apart: the first is removed again, the
    // second is restored as empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the pointer, not the text, so the name has to outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// --- Worker count and texts ----------------------------------------------------------

TEST(BatchWorkerCount, FromTheSetting) {
  struct Case {
    const char* name;
    int total;
    Value setting;
    int expected;
  };
  // Text is matched without its surrounding blanks and without regard to case, and blank text
  // means auto. Numbers are limited to the range 1 to 2: -3 gives 1 and "3" gives 2. The long row
  // of nines does not fit a 64-bit integer, yet it has to end at the upper limit instead of being
  // refused as invalid.
  const Case cases[] = {
      {"one document", 1, Value("auto"), 1},
      {"auto", 5, Value("auto"), 2},
      {"blank is auto", 5, Value("  "), 2},
      {"AUTO in capitals", 2, Value(" AUTO "), 2},
      {"true is auto", 5, Value(true), 2},
      {"false", 5, Value(false), 1},
      {"0", 5, Value(0), 1},
      {"-3", 5, Value(-3), 1},
      {"3 as text with five documents", 5, Value("3"), 2},
      {"1 as a number", 5, Value(1), 1},
      {"off", 5, Value("off"), 1},
      {"Sequential", 5, Value("Sequential"), 1},
      {"digits beyond 64 bits", 5, Value("99999999999999999999999"), 2},
  };
  CapturedLines captured;
  for (const Case& c : cases) EXPECT_EQ(batch_worker_count(c.total, c.setting), c.expected) << c.name;
  // These settings are all valid, even those outside the range, so the "using auto" line must not
  // appear.
  EXPECT_THAT(captured.lines(), IsEmpty());
}

TEST(BatchWorkerCount, InvalidSettingsUseAuto) {
  CapturedLines captured;
  EXPECT_EQ(batch_worker_count(5, Value("fast")), 2);
  // 2.5 is refused, not cut down to 2. With two documents both ways would return 2, so the message
  // checked below is what tells them apart.
  EXPECT_EQ(batch_worker_count(2, Value(2.5)), 2);
  EXPECT_EQ(batch_worker_count(5, Value("it's")), 2);
  // The message quotes text in single quotes, changes to double quotes when the text itself holds
  // a single quote, and shows a number bare.
  EXPECT_THAT(captured.lines(), ElementsAre("Invalid batch_parallelism 'fast'; using auto",
                                            "Invalid batch_parallelism 2.5; using auto",
                                            "Invalid batch_parallelism \"it's\"; using auto"));
}

TEST(BatchTexts, FormatSeconds) {
  // A half goes to the even neighbour: 2.5 becomes 2 while 3.5 becomes 4. Rounding halves up would
  // print 3s here.
  EXPECT_EQ(format_seconds(2.5), "2s");
  EXPECT_EQ(format_seconds(3.5), "4s");
  EXPECT_EQ(format_seconds(-1), "0s");
  EXPECT_EQ(format_seconds(12.49), "12s");
  EXPECT_EQ(format_seconds(0), "0s");
}

// Fills the five fields that the summary text is made from and leaves the others at their
// defaults.
BatchSummary counts(int processed, int renamed, int unchanged, int errors, double elapsed) {
  BatchSummary summary;
  summary.processed = processed;
  summary.renamed = renamed;
  summary.unchanged = unchanged;
  summary.errors = errors;
  summary.elapsed_seconds = elapsed;
  return summary;
}

TEST(BatchTexts, SummaryMessage) {
  struct Case {
    const char* name;
    BatchSummary summary;
    bool dry_run;
    std::string expected;
  };
  // The average is elapsed time over processed documents: 8.6 / 2 gives 4.3 and 1.5 / 3 gives 0.5.
  // It is left out when either number is zero, which also avoids a division by zero. One or more
  // errors change the opening words and add the error count; a dry run changes "renamed" to "would
  // rename".
  const Case cases[] = {
      {"clear batch", counts(2, 2, 0, 0, 8.6), false, "Complete: 2 processed, 2 renamed, 0 unchanged, avg 4.3s/file"},
      {"three failures", counts(3, 0, 0, 3, 1.5), false,
       "Finished with errors: 3 processed, 0 renamed, 0 unchanged, 3 errors, avg 0.5s/file"},
      {"dry run", counts(1, 1, 0, 0, 2.0), true, "Complete: 1 processed, 1 would rename, 0 unchanged, avg 2.0s/file"},
      {"no time elapsed", counts(1, 0, 1, 0, 0.0), false, "Complete: 1 processed, 0 renamed, 1 unchanged"},
      {"nothing processed", counts(0, 0, 0, 0, 3.0), false, "Complete: 0 processed, 0 renamed, 0 unchanged"},
  };
  for (const Case& c : cases) EXPECT_EQ(batch_summary_message(c.summary, c.dry_run), c.expected) << c.name;
  // Nothing was processed, so the average has to be a plain 0.0 and not the result of 0 / 0.
  EXPECT_EQ(average_seconds_per_pdf(BatchSummary{}), 0.0);
}

// --- Ticker ----------------------------------------------------------------------------------

// The lines a ticker wrote, in order.
class WrittenLines {
 public:
  // The returned function refers to this object, so declare the WrittenLines before the ticker.
  // The ticker is then destroyed first and its thread is joined while the list still exists.
  BatchProgressTicker::Writer writer() {
    return [this](int64_t completed, int64_t total, std::string_view message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::to_string(completed) + "/" + std::to_string(total) + " " + std::string(message));
    };
  }
  Lines lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines without their elapsed time.
  Lines messages() {
    // Cuts the time off the end so that a comparison does not depend on how fast the machine is:
    // "1/4 a.pdf (0s elapsed)" becomes "1/4 a.pdf". The pattern is compiled once and reused.
    static const re::Regex elapsed(R"( \([0-9]+s elapsed\)$)");
    Lines out;
    for (const std::string& line : lines()) out.push_back(elapsed.sub("", line));
    return out;
  }
  // The same, a line repeated right after itself once (the same line is
  // written again when the elapsed time moved on in between).
  Lines distinct_messages() {
    // Drops neighbouring repeats and nothing else: A, A, B, A becomes A, B, A, so a line that
    // comes back later still shows up as a mistake in the order.
    Lines out;
    for (std::string& line : messages())
      if (out.empty() || out.back() != line) out.push_back(std::move(line));
    return out;
  }

 private:
  std::mutex mutex_;
  Lines lines_;
};

// Waits until `written` holds a line that `wanted` accepts; false after 10 seconds.
bool await_line(WrittenLines& written, const std::function<bool(const std::string&)>& wanted) {
  // Uses the steady clock, so a change of the system time can neither shorten nor lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Works on a fresh copy each round; the ticker thread can go on writing while the predicate
    // runs.
    const Lines lines = written.lines();
    if (std::any_of(lines.begin(), lines.end(), wanted)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(BatchProgressTicker, WritesAtOnceAndOnEveryTickUntilStopped) {
  // The test sets the time; the thread ticks every few milliseconds.
  std::atomic<double> now{100.0};
  WrittenLines written;
  // Elapsed time counts from construction, not from start(). The clock reads 100.0 here and
  // already 102.5 when start() is called below, and the ticks then say 2s.
  BatchProgressTicker ticker(3, written.writer(), {[&] { return now.load(); }, std::chrono::milliseconds(5)});
  ticker.update(0, "Starting");
  ticker.update(1, "invoice.pdf");
  // No background thread exists before start(), so the two updates account for exactly two lines.
  EXPECT_THAT(written.lines(), ElementsAre("0/3 Starting (0s elapsed)", "1/3 invoice.pdf (0s elapsed)"));

  now = 102.5;  // halves round to even
  ticker.start();
  ASSERT_TRUE(await_line(written, [](const std::string& line) { return line == "1/3 invoice.pdf (2s elapsed)"; }));
  now = 103.5;
  ASSERT_TRUE(await_line(written, [](const std::string& line) { return line == "1/3 invoice.pdf (4s elapsed)"; }));
  ticker.stop();
  // Taken after stop() has joined the thread, so the list can no longer grow from a tick and
  // serves as the reference for the checks below.
  const Lines at_stop = written.lines();
  // The first two lines came from the updates. How many ticks followed depends on scheduling, so
  // the loop checks what the later lines say and not how many there are.
  for (size_t i = 2; i < at_stop.size(); ++i) {
    EXPECT_THAT(at_stop[i], AnyOf("1/3 invoice.pdf (2s elapsed)", "1/3 invoice.pdf (4s elapsed)")) << i;
  }
  // Nothing is written once the ticker is stopped.
  ticker.update(2, "late.pdf");
  ticker.write();
  EXPECT_EQ(written.lines(), at_stop);
  // The elapsed time can still be read after stop() and is not rounded: 103.5 - 100.0 = 3.5.
  EXPECT_EQ(ticker.elapsed_seconds(), 3.5);
}

TEST(BatchProgressTicker, TheFirstTickWaitsAWholeIntervalAndStopWakesItAtOnce) {
  WrittenLines written;
  // The clock stands still at 7.0, so the text cannot vary, and the interval of an hour keeps
  // ticks out of the test.
  BatchProgressTicker ticker(2, written.writer(), {[] { return 7.0; }, std::chrono::hours(1)});
  ticker.start();
  ticker.update(1, "a.pdf");
  ticker.stop();  // would wait an hour if stopping did not wake the thread
  // The single line comes from update(). A thread that wrote as soon as it started could have
  // added a line of its own.
  EXPECT_THAT(written.lines(), ElementsAre("1/2 a.pdf (0s elapsed)"));
}

// The walk updates twice per document; the second line is usually the first
// one again, and rewriting it would only cost a file and a sync.
TEST(BatchProgressTicker, AnUpdateToTheLineLastWrittenWritesNothing) {
  std::atomic<double> now{10.0};
  WrittenLines written;
  // start() is not called, so the lines come from the calls below and from no tick.
  BatchProgressTicker ticker(2, written.writer(), {[&] { return now.load(); }, std::chrono::hours(1)});
  ticker.update(1, "a.pdf");
  ticker.update(1, "a.pdf");
  now = 11.0;  // the elapsed time changed the line
  ticker.update(1, "a.pdf");
  ticker.update(2, "a.pdf");
  ticker.write();  // an explicit write always writes
  // Five calls give four lines: the first update writes, the second is skipped as identical, the
  // third differs by its elapsed second, the fourth by its count, and write() repeats the last
  // line regardless.
  EXPECT_THAT(written.lines(), ElementsAre("1/2 a.pdf (0s elapsed)", "1/2 a.pdf (1s elapsed)", "2/2 a.pdf (1s elapsed)",
                                           "2/2 a.pdf (1s elapsed)"));

  // A line that could not be written is tried again.
  int failures = 1;
  int calls = 0;
  BatchProgressTicker flaky(
      1,
      [&](int64_t, int64_t, std::string_view) {
        calls += 1;
        // The counter goes from 1 to 0 on the first call, which throws; later calls find it at 0
        // or below and succeed.
        if (failures-- > 0) throw std::runtime_error("disk full");
      },
      {[] { return 0.0; }, std::chrono::hours(1)});
  flaky.update(1, "b.pdf");
  flaky.update(1, "b.pdf");
  flaky.update(1, "b.pdf");
  // The first update fails and is not remembered as written, so the second one calls the writer
  // again. That call succeeds, and the third update is skipped as a repeat.
  EXPECT_EQ(calls, 2);
}

TEST(BatchProgressTicker, AWriterThatFailsNeverStopsTheBatch) {
  // Atomic because the ticker thread adds to it while the test thread polls it.
  std::atomic<int> calls{0};
  BatchProgressTicker ticker(
      1,
      [&](int64_t, int64_t, std::string_view) {
        calls += 1;
        throw std::runtime_error("disk full");
      },
      {[] { return 0.0; }, std::chrono::milliseconds(1)});
  EXPECT_NO_THROW(ticker.update(1, "a.pdf"));
  EXPECT_NO_THROW(ticker.write());
  // Checked before start(), while the count is still exact: one call from update() and one from
  // write().
  EXPECT_EQ(calls, 2) << "the writer was not called, so nothing was thrown";
  ticker.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two calls were made directly, so reaching four takes at least two ticks. A thread that died of
  // its first exception would leave the count at three.
  EXPECT_GE(calls, 4) << "the background thread ended at the first failure";
  ticker.stop();
}

// --- Scanning with fakes at the seams ----------------------------------------------------------

// Documents are small text files named .pdf/.png holding "key=value" lines
// that the rules read; a "sleep=ms" line makes their preparation slow.
const std::string CLEAR = "name=Jane Citizen\ntype=Invoice\ndate=15-03-24\n";
// Has no name= line. In the tests below such a document keeps its name and is handed to review.
const std::string UNCLEAR = "type=Invoice\ndate=15-03-24\n";

// Replacement stages plus a record of how they were called. The functions that stages() returns
// refer to this object, so it has to be declared before the ScopedPipelineStages that installs
// them.
struct BatchFakes {
  // Atomic because two pool threads may read documents at once. The review record below can stay
  // plain: reviews run on the thread that called main(), and the tests look at it after main() has
  // ended.
  std::atomic<int> extracted{0};
  std::vector<std::string> review_calls;
  // Returns the number of documents corrected. The default corrects none and leaves the item as it
  // was; a test assigns its own function before running the batch.
  std::function<int(BatchSummary&)> review = [](BatchSummary&) { return 0; };
  // Holds the two arguments of each check in order: auto_setup, then require_pdf_tools.
  std::vector<std::pair<bool, bool>> dependency_checks;
  std::vector<std::string> health_errors;
  std::vector<std::string> dialogs;
  bool updates_enabled = false;
  int update_checks = 0;
  int unloads = 0;

  PipelineStages stages() {
    // Starts from the default stages, so whatever is not assigned below keeps its normal
    // behaviour.
    PipelineStages s = default_pipeline_stages();
    s.extract_document_text = [this](const stdfs::path& document, DocumentOCRCache&) {
      // Counted before the file is opened, so a document whose reading fails is included, and a
      // count of 0 means that no document reached the reader.
      extracted += 1;
      const std::string text = fs::read_file(document);
      // Directive lines act in the order they stand in. "sleep=300" followed by "stop" waits first
      // and asks for the stop afterwards, which gives the other worker time to read on.
      for (const std::string& line : text::split_lines(text)) {
        if (text::starts_with(line, "sleep=")) {
          // Skips the six characters of "sleep=", so "sleep=300" waits 300 milliseconds. The rest
          // has to be a number, or stoi throws and the document counts as failed.
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
        }
        // The batch reports this text after the file name: "Failed to process d.pdf: reader
        // broke".
        if (line == "fail") throw std::runtime_error("reader broke");
        if (line == "stop") request_batch_stop();  // as SIGTERM does while this document is read
      }
      return text;
    };
    // Takes the details straight from the key=value lines, so a test decides by its text whether a
    // document is clear.
    s.deterministic_document_details = testing::key_value_details;
    // The documents are text files: there are no pages to recover or crop.
    s.enhance_text_with_recovery_pages = [](const stdfs::path&, const std::string& text,
                                            const std::set<std::string>&, DocumentOCRCache&) { return text; };
    s.enhance_text_with_targeted_field_ocr = [](const stdfs::path&, const std::string& text,
                                                const std::set<std::string>&, const std::string&, bool, bool,
                                                DocumentOCRCache&) { return text; };
    s.review_unknowns = [this](BatchSummary& summary, bool, const RenameOptions&) {
      // The item under review is at index 0 of the summary passed in. Its name is noted before
      // review() runs, because that function may rename the file and change final_path.
      review_calls.push_back(summary.review_items.at(0)->final_path->filename().string());
      return review(summary);
    };
    s.check_dependencies = [this](bool auto_setup, bool require_pdf_tools) {
      dependency_checks.emplace_back(auto_setup, require_pdf_tools);
      // An empty list lets the batch go on; each entry counts as one error and stops it before the
      // first document.
      return health_errors;
    };
    s.show_dialog = [this](const std::string& title, const std::string& message,
                           const std::vector<std::string>& buttons, const std::string& default_button) {
      // Joins title, message, buttons and default button into one text so that a test can compare
      // the whole dialog at once.
      dialogs.push_back(title + "|" + message + "|" + text::join(buttons, ",") + "|" + default_button);
      // Answers with the default button at once, so no test waits for a person.
      return default_button;
    };
    // The field is read when the stage is called, so changing it after stages() still takes
    // effect.
    s.github_update_checks_enabled = [this] { return updates_enabled; };
    s.check_for_updates = [this] { update_checks += 1; };
    s.unload_model = [this] { unloads += 1; };
    return s;
  }
};

// A user-data folder of its own, with the progress file named in the environment.
class BatchFolder {
 public:
  // Copies the current settings and points the configuration path into the temporary folder, where
  // journal() then looks for the batch's journal. This keeps the user's own folder out of the
  // tests.
  BatchFolder()
      : settings_([this] {
          WorkerSettings s = settings();
          s.USER_CONFIG_PATH = data_ / "config.toml";
          s.ACTIVE_FIELD_ORDER = {};
          return s;
        }()),
        progress_env_("MARLOX_PROGRESS_FILE", (data_ / "progress.txt").string()) {}

  stdfs::path document(const std::string& name, const std::string& text) {
    testing::write_bytes(docs_ / name, text);
    return docs_ / name;
  }
  const stdfs::path& docs() const { return docs_.path(); }
  stdfs::path journal() const { return data_ / "rename-journal.json"; }
  // No value means that the file does not exist, which a test uses to show that no progress was
  // written.
  std::optional<std::string> progress() const { return fs::try_read_file(data_ / "progress.txt"); }
  Lines files() const {
    Lines names;
    for (const auto& entry : stdfs::directory_iterator(docs_.path())) names.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted for ElementsAre. The order is by
    // byte: digits, then capitals, then small letters, so "Reviewed.pdf" comes before "b.pdf".
    std::sort(names.begin(), names.end());
    return names;
  }
  // The entries of the journal's batches, "original -> renamed" by file name.
  std::vector<Lines> journal_batches() const {
    // One inner list for each journal batch, so a test sees not only which renames were recorded
    // but also whether they share a batch.
    std::vector<Lines> batches;
    const Value stored = json::parse(fs::read_file(journal()));
    for (const Value& batch : stored.as_table().get("batches").as_list()) {
      Lines entries;
      for (const Value& entry : batch.as_table().get("entries").as_list()) {
        // Keeps the file names alone, since the folder part is a temporary path that changes from
        // run to run.
        entries.push_back(stdfs::path(entry.as_table().get("original_path").as_string()).filename().string() +
                          " -> " +
                          stdfs::path(entry.as_table().get("renamed_path").as_string()).filename().string());
      }
      batches.push_back(entries);
    }
    return batches;
  }

 private:
  // Order matters: the settings and the environment value are built from data_, so it has to exist
  // before them. On destruction they go first, while the folders are still there.
  testing::TempDir data_;
  testing::TempDir docs_;
  ScopedSettings settings_;
  ScopedEnv progress_env_;
};

// Switches off both checks and keeps the other defaults. Parallelism stays "auto", so main() uses
// two workers as soon as there are two documents.
BatchOptions quiet_options() {
  BatchOptions options;
  options.health_check = false;
  options.update_check = false;
  return options;
}

std::vector<std::string> args_of(const std::vector<stdfs::path>& paths) {
  // Relies on a path converting to std::string by itself, which it does where native paths are
  // narrow, as on POSIX systems.
  return std::vector<std::string>(paths.begin(), paths.end());
}

TEST(ProcessBatch, CommitsFollowInputOrderWhilePreparationsOverlap) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  // The first document is the slowest to read: its commit still comes first.
  const std::vector<stdfs::path> paths = {
      folder.document("a.pdf", "sleep=300\nname=Ann Able\ntype=Invoice\ndate=01-02-24\n"),
      folder.document("b.pdf", "name=Bob Baker\ntype=Invoice\ndate=02-02-24\n"),
      folder.document("c.pdf", UNCLEAR),
      folder.document("d.pdf", "fail\n"),
  };
  WrittenLines written;
  // Runs on the real clock, so the checks below use distinct_messages(). Without start() there are
  // no ticks, and the lines come from the scan's own updates.
  BatchProgressTicker ticker(4, written.writer());
  BatchSummary summary;
  std::vector<std::string> handed_over;
  CapturedLines captured;
  process_batch_in_parallel(paths, summary, ticker, false, "failures", prepare_options(), 2,
                            [&](const ResultPtr& item) { handed_over.push_back(item->original_path->filename()); });

  // a.pdf needs 300 ms longer than b.pdf, yet its line comes first: b.pdf is prepared on the other
  // thread and waits for its turn to be renamed. c.pdf prints nothing because it is kept for
  // review.
  EXPECT_THAT(captured.lines(),
              ElementsAre("a.pdf -> 01-02-24 - Ann Able - Invoice.pdf", "b.pdf -> 02-02-24 - Bob Baker - Invoice.pdf",
                          "Failed to process d.pdf: reader broke"));
  EXPECT_THAT(written.distinct_messages(),
              ElementsAre("0/4 4 files with 2 workers", "1/4 a.pdf", "2/4 b.pdf", "3/4 c.pdf", "4/4 d.pdf"));
  // The four documents split into two renamed, one unchanged and one error. needs_review is not a
  // further group: c.pdf counts there and as unchanged.
  EXPECT_EQ(summary.processed, 4);
  EXPECT_EQ(summary.renamed, 2);
  EXPECT_EQ(summary.unchanged, 1);
  EXPECT_EQ(summary.needs_review, 1);
  EXPECT_EQ(summary.errors, 1);
  // d.pdf failed and leaves no result, so there are three results for four documents.
  ASSERT_EQ(summary.rename_results.size(), 3u);
  EXPECT_EQ(summary.rename_results[0]->original_path->filename(), "a.pdf");
  // Compares pointers, not contents. Both lists share one object, so a change made during review
  // is also seen in rename_results.
  EXPECT_EQ(summary.review_items.at(0), summary.rename_results[2]);
  EXPECT_THAT(handed_over, ElementsAre("c.pdf"));
  EXPECT_THAT(folder.files(), ElementsAre("01-02-24 - Ann Able - Invoice.pdf", "02-02-24 - Bob Baker - Invoice.pdf",
                                          "c.pdf", "d.pdf"));
}

TEST(ProcessBatch, SequentialScanWritesNoWorkerLine) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  WrittenLines written;
  BatchProgressTicker ticker(1, written.writer());
  BatchSummary summary;
  CapturedLines captured;
  process_batch_sequentially({folder.document("a.pdf", CLEAR)}, summary, ticker, true, "failures", prepare_options());
  // The line "0/1 1 files with ..." that the parallel scan writes first must not appear here.
  EXPECT_THAT(written.distinct_messages(), ElementsAre("1/1 a.pdf"));
  // A dry run renames nothing and says what the name would be.
  EXPECT_THAT(captured.lines(), ElementsAre("a.pdf -> 15-03-24 - Jane Citizen - Invoice.pdf"));
  EXPECT_THAT(folder.files(), ElementsAre("a.pdf"));
  // In a dry run the count means names that would change, although the file was left alone.
  EXPECT_EQ(summary.renamed, 1);
}

TEST(ProcessBatch, APathThatIsNotUtf8IsLeftAlone) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  // The byte 0xff cannot occur in UTF-8. The escape ends at the dot; a hex digit right after it
  // would be read as part of the same escape. The file system has to accept arbitrary bytes in
  // names.
  const stdfs::path bad = folder.document("bad\xff.pdf", CLEAR);
  BatchProgressTicker ticker(1, [](int64_t, int64_t, std::string_view) {});
  BatchSummary summary;
  CapturedLines captured;
  process_batch_sequentially({bad}, summary, ticker, false, "failures", prepare_options());
  EXPECT_EQ(summary.errors, 1);
  ASSERT_EQ(captured.lines().size(), 1u);
  // The three bytes are U+FFFD, the replacement character, which stands in for the bad byte so
  // that the printed line is valid UTF-8.
  EXPECT_THAT(captured.lines()[0], HasSubstr("Failed to process bad\xef\xbf\xbd.pdf: The document's path is not valid UTF-8"));
  EXPECT_TRUE(fs::lexists(bad));
  // The path is refused before the document is read, so no work is spent on a file that could not
  // be renamed.
  EXPECT_EQ(fakes.extracted, 0);
}

// Forgets the stop request a test made.
struct StopRequestReset {
  // The request is process-wide and would otherwise stop the batches of later tests. A destructor
  // also clears it when an ASSERT leaves the test early.
  ~StopRequestReset() { clear_batch_stop_request(); }
};

TEST(ProcessBatch, AStopRequestLeavesTheDocumentInHandAndTheRest) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  StopRequestReset reset;
  // b.pdf would be clear enough to rename; it keeps its name because the request arrives while it
  // is being read.
  const std::vector<stdfs::path> paths = {folder.document("a.pdf", CLEAR), folder.document("b.pdf", "stop\n" + CLEAR),
                                          folder.document("c.pdf", CLEAR)};
  WrittenLines written;
  BatchProgressTicker ticker(3, written.writer());
  BatchSummary summary;
  CapturedLines captured;
  process_batch_sequentially(paths, summary, ticker, false, "failures", prepare_options());
  EXPECT_THAT(captured.lines(), ElementsAre("a.pdf -> 15-03-24 - Jane Citizen - Invoice.pdf"));
  EXPECT_THAT(folder.files(), ElementsAre("15-03-24 - Jane Citizen - Invoice.pdf", "b.pdf", "c.pdf"));
  // a.pdf and b.pdf were read. The request is noticed before the next document is opened.
  EXPECT_EQ(fakes.extracted, 2) << "c.pdf was read";
  // The document in hand when the stop came counts neither as processed nor as an error, so the
  // totals speak of a.pdf alone.
  EXPECT_EQ(summary.processed, 1);
  EXPECT_EQ(summary.errors, 0);
  EXPECT_EQ(summary.rename_results.size(), 1u);
}

TEST(AutomaticBatch, AStopRequestStillRunsTheClosingStepsAndTheJournal) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  StopRequestReset reset;
  // b asks to stop while it is read; c and d are read beside it but never renamed.
  const std::vector<stdfs::path> paths = {
      folder.document("a.pdf", CLEAR), folder.document("b.pdf", "sleep=300\nstop\n" + CLEAR),
      folder.document("c.pdf", "name=Carl Cole\ntype=Invoice\ndate=16-03-24\n"),
      folder.document("d.pdf", UNCLEAR)};
  CapturedLines captured;
  // Four documents under "auto" run on two workers, so the stop has to hold back documents that
  // were already prepared as well as those not yet read.
  const BatchSummary summary = main(args_of(paths), quiet_options());

  EXPECT_TRUE(summary.stopped);
  EXPECT_EQ(summary.processed, 1);
  EXPECT_EQ(summary.renamed, 1);
  EXPECT_EQ(summary.errors, 0);
  // d.pdf lacks a name and would normally go to review; after a stop no review is opened.
  EXPECT_THAT(fakes.review_calls, IsEmpty());
  EXPECT_THAT(captured.lines(), ElementsAre("a.pdf -> 15-03-24 - Jane Citizen - Invoice.pdf",
                                            "Stopped on request: 3 of 4 documents were left as they were."));
  EXPECT_THAT(folder.files(), ElementsAre("15-03-24 - Jane Citizen - Invoice.pdf", "b.pdf", "c.pdf", "d.pdf"));
  EXPECT_THAT(folder.journal_batches(), ElementsAre(ElementsAre("a.pdf -> 15-03-24 - Jane Citizen - Invoice.pdf")));
  // Both numbers are 1 although four documents were passed in: the closing line reports what was
  // processed. The gaps in the pattern are real tab characters, and an editor that turns them into
  // spaces breaks the match.
  EXPECT_THAT(*folder.progress(), MatchesRegex(R"(1	1	Complete: 1 processed, 1 renamed, 0 unchanged, avg .*)"));
  EXPECT_EQ(fakes.unloads, 1);
}

// The folder refuses every rename, as a read-only folder does (this test may run as root).
class RenamesRefused {
 public:
  // Replaces both calls that can give a file a new name, so neither route works. Each sets errno
  // and returns -1, just as the system call reports a failure.
  RenamesRefused() {
    platform_io_testing::rename_calls().renameat2 = [](int, const char*, int, const char*, unsigned) {
      errno = EACCES;
      return -1;
    };
    platform_io_testing::rename_calls().linkat = [](int, const char*, int, const char*, int) {
      errno = EACCES;
      return -1;
    };
  }
  // Restores the whole table, not just the two entries changed, so later tests rename files again.
  ~RenamesRefused() { platform_io_testing::rename_calls() = platform_io_testing::system_rename_calls(); }
};

TEST(AutomaticBatch, ADocumentWhoseRenameFailsCountsOnceAsProcessed) {
  struct Case {
    const char* name;
    int workers;
  };
  // The same two documents go through both scan functions, because the failure has to be counted
  // alike in either one.
  for (const Case& c : {Case{"sequential", 1}, Case{"two workers", 2}}) {
    BatchFolder folder;
    BatchFakes fakes;
    ScopedPipelineStages scoped(fakes.stages());
    const std::vector<stdfs::path> paths = {folder.document("a.pdf", CLEAR),
                                            folder.document("b.pdf", "name=Carl Cole\ntype=Invoice\ndate=16-03-24\n")};
    BatchSummary summary;
    WrittenLines written;
    BatchProgressTicker ticker(2, written.writer());
    CapturedLines captured;
    {
      // Limited to this block, so the checks that follow run with the system's own calls again.
      RenamesRefused refused;
      if (c.workers > 1) {
        process_batch_in_parallel(paths, summary, ticker, false, "off", prepare_options(), c.workers);
      } else {
        process_batch_sequentially(paths, summary, ticker, false, "off", prepare_options());
      }
    }
    // A zero time removes the average from the message, which leaves a text that can be compared
    // exactly.
    summary.elapsed_seconds = 0;
    // Preparation succeeds and the rename then fails. Counting at both steps would give 4
    // processed; the right count is 2. The failed documents are errors and are not listed as
    // unchanged.
    EXPECT_EQ(batch_summary_message(summary), "Finished with errors: 2 processed, 0 renamed, 0 unchanged, 2 errors")
        << c.name;
    // Compares the beginning alone, since the rest of the line is the error's own text.
    EXPECT_THAT(captured.lines(), ElementsAre(HasSubstr("Failed to process a.pdf: "), HasSubstr("Failed to process b.pdf: ")))
        << c.name;
    EXPECT_THAT(folder.files(), ElementsAre("a.pdf", "b.pdf")) << c.name;
  }
}

// --- The whole batch in this process ---------------------------------------------------------------

TEST(AutomaticBatch, AReviewedDocumentJoinsTheJournalBatch) {
  BatchFolder folder;
  BatchFakes fakes;
  // The review renames its document while later documents are still being read.
  fakes.review = [](BatchSummary& summary) {
    const ResultPtr& item = summary.review_items.at(0);
    // The new name is given without its extension: a.pdf becomes Reviewed.pdf. final_path has to
    // be updated as well, because the closing recount decides by it whether the document was
    // renamed.
    item->final_path = rename_to_unique_path(*item->final_path, "Reviewed");
    item->details.subject = "Reviewed";
    item->needs_review = false;
    return 1;
  };
  ScopedPipelineStages scoped(fakes.stages());
  // b.pdf takes 400 ms to read, which leaves time for a.pdf to be reviewed while the scan is still
  // busy.
  const std::vector<stdfs::path> paths = {folder.document("a.pdf", UNCLEAR),
                                          folder.document("b.pdf", "sleep=400\n" + CLEAR)};
  CapturedLines captured;
  const BatchSummary summary = main(args_of(paths), quiet_options());

  EXPECT_EQ(summary.processed, 2);
  // One rename came from the scan and one from the review. a.pdf was kept as unchanged when it was
  // scanned, and the recount at the end moves it to renamed.
  EXPECT_EQ(summary.renamed, 2);
  EXPECT_EQ(summary.unchanged, 0);
  EXPECT_EQ(summary.needs_review, 0);
  EXPECT_EQ(summary.errors, 0);
  EXPECT_THAT(fakes.review_calls, ElementsAre("a.pdf"));
  EXPECT_THAT(folder.files(), ElementsAre("15-03-24 - Jane Citizen - Invoice.pdf", "Reviewed.pdf"));
  // Both renames share one batch, in the order in which they happened.
  EXPECT_THAT(folder.journal_batches(),
              ElementsAre(ElementsAre("a.pdf -> Reviewed.pdf", "b.pdf -> 15-03-24 - Jane Citizen - Invoice.pdf")));
  EXPECT_THAT(*folder.progress(), MatchesRegex(R"(2	2	Complete: 2 processed, 2 renamed, 0 unchanged, avg [0-9]+\.[0-9]s/file)"));
  EXPECT_EQ(fakes.unloads, 1);
}

TEST(AutomaticBatch, AFailedReviewEndsTheRunAfterTheScanAndTheJournal) {
  BatchFolder folder;
  BatchFakes fakes;
  fakes.review = [](BatchSummary& summary) -> int {
    const ResultPtr& item = summary.review_items.at(0);
    // Renames the file before throwing, so the batch ends with a failed review whose rename is
    // nevertheless real and has to be in the journal.
    item->final_path = rename_to_unique_path(*item->final_path, "Reviewed");
    throw std::runtime_error("the learning store is full");
  };
  ScopedPipelineStages scoped(fakes.stages());
  // The two sleeps keep b.pdf and c.pdf unfinished while the review of a.pdf fails. b.pdf would
  // need review too, which shows whether a second one is opened after the failure.
  const std::vector<stdfs::path> paths = {folder.document("a.pdf", UNCLEAR),
                                          folder.document("b.pdf", "sleep=300\n" + UNCLEAR),
                                          folder.document("c.pdf", "sleep=300\n" + CLEAR)};
  CapturedLines captured;
  try {
    main(args_of(paths), quiet_options());
    FAIL() << "the review failure did not end the run";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the learning store is full");
  }
  // Only the first review ran; the scan went on and renamed the clear document.
  EXPECT_THAT(fakes.review_calls, ElementsAre("a.pdf"));
  EXPECT_THAT(folder.files(), ElementsAre("15-03-24 - Jane Citizen - Invoice.pdf", "Reviewed.pdf", "b.pdf"));
  EXPECT_THAT(folder.journal_batches(),
              ElementsAre(ElementsAre("a.pdf -> Reviewed.pdf", "c.pdf -> 15-03-24 - Jane Citizen - Invoice.pdf")));
  // The two renames are a.pdf by the review and c.pdf by the scan; b.pdf is the unchanged one. The
  // review's failure does not count as a document error, so the line still says "Complete".
  EXPECT_THAT(*folder.progress(), MatchesRegex(R"(3	3	Complete: 3 processed, 2 renamed, 1 unchanged, avg .*)"));
  EXPECT_EQ(fakes.unloads, 1);
}

TEST(AutomaticBatch, DependencyErrorsStopTheBatchBeforeAnyDocument) {
  BatchFolder folder;
  BatchFakes fakes;
  fakes.health_errors = {"pdftotext is missing", "Local OCR helper is missing"};
  PipelineStages stages = fakes.stages();
  // Set on a local copy of the stages because BatchFakes leaves this one at its default. The fixed
  // wording makes the printed line and the dialog text predictable.
  stages.format_dependency_report = [](const std::vector<std::string>& errors) {
    return "Problems: " + text::join(errors, "; ");
  };
  ScopedPipelineStages scoped(stages);
  BatchOptions options = quiet_options();
  options.health_check = true;
  CapturedLines captured;
  const BatchSummary summary = main(args_of({folder.document("a.PDF", CLEAR), folder.document("b.png", CLEAR)}), options);

  // One error for each problem found, not for each document; that both numbers are 2 here is a
  // coincidence.
  EXPECT_EQ(summary.errors, 2);
  EXPECT_EQ(summary.processed, 0);
  // The second value is true because of a.PDF: the capital extension is recognised as a PDF, so
  // the PDF tools are required.
  EXPECT_THAT(fakes.dependency_checks, ElementsAre(std::make_pair(true, true)));
  EXPECT_THAT(captured.lines(),
              ElementsAre("Talvesh dependency check failed: Problems: pdftotext is missing; Local OCR helper is missing"));
  EXPECT_THAT(fakes.dialogs, ElementsAre("Talvesh cannot start|Problems: pdftotext is missing; Local OCR helper is "
                                         "missing|OK|OK"));
  EXPECT_EQ(fakes.extracted, 0);
  // The check comes before the first progress line, so the file was not even created.
  EXPECT_FALSE(folder.progress());
  EXPECT_THAT(folder.files(), ElementsAre("a.PDF", "b.png"));
}

TEST(AutomaticBatch, ChecksRunOnlyWhenSwitchedOnAndThereAreDocuments) {
  struct Case {
    const char* name;
    bool health_check;
    bool update_check;
    bool updates_enabled;
    bool with_documents;
    size_t dependency_checks;
    int update_checks;
  };
  // The release check needs both the option and updates_enabled; the dependency check needs its
  // option alone. Without a usable document neither runs, whatever the switches say.
  const Case cases[] = {
      {"both on", true, true, true, true, 1, 1},
      {"release check not for this installation", true, true, false, true, 1, 0},
      {"both off", false, false, true, true, 0, 0},
      {"no documents", true, true, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    BatchFolder folder;
    BatchFakes fakes;
    fakes.updates_enabled = c.updates_enabled;
    ScopedPipelineStages scoped(fakes.stages());
    BatchOptions options;
    options.health_check = c.health_check;
    options.update_check = c.update_check;
    CapturedLines captured;
    // "missing.pdf" does not exist, so it is dropped and the batch has no documents although an
    // argument was given.
    const std::vector<std::string> args =
        c.with_documents ? args_of({folder.document("b.png", CLEAR)}) : std::vector<std::string>{"missing.pdf"};
    main(args, options);
    EXPECT_EQ(fakes.dependency_checks.size(), c.dependency_checks) << c.name;
    // The list is empty in the cases where the check must not run, so its first entry is read only
    // when there is one.
    if (!fakes.dependency_checks.empty()) {
      EXPECT_FALSE(fakes.dependency_checks[0].second) << c.name << ": no PDF, no PDF tools";
    }
    EXPECT_EQ(fakes.update_checks, c.update_checks) << c.name;
  }
}

TEST(AutomaticBatch, WithoutDocumentsItStillTicksAndUnloads) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  // A folder, a missing file and a text that looks like an option are dropped by the same rule:
  // none is an existing supported document. An option on the command line therefore has no effect
  // and causes no error.
  const BatchSummary summary = main({folder.docs().string(), "missing.pdf", "--no-such-option"}, quiet_options());
  EXPECT_EQ(summary.processed, 0);
  EXPECT_EQ(summary.errors, 0);
  EXPECT_FALSE(summary.busy);
  // With nothing to process the first progress line is also the last; no "Complete" line replaces
  // it.
  EXPECT_EQ(folder.progress(), "0\t0\tStarting (0s elapsed)");
  EXPECT_EQ(fakes.unloads, 1);
  EXPECT_FALSE(fs::lexists(folder.journal()));
}

TEST(AutomaticBatch, ALockHeldElsewhereMakesItBusy) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  const stdfs::path document = folder.document("a.pdf", CLEAR);
  std::promise<void> locked;
  std::promise<void> release;
  // The lock is held by another thread of this process, so the test also needs a lock that shuts
  // out a second holder within one process. The lock lives in the thread's function and is
  // released when that function returns.
  std::thread holder([&] {
    ExclusiveFileLock other = active_batch_lock();
    locked.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really held; otherwise main() could take it first and run the batch.
  locked.get_future().wait();
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  const BatchSummary summary = main(args_of({document}), quiet_options());
  // Put back before the checks and before err goes out of scope, so that std::cerr does not keep
  // pointing at a destroyed buffer.
  std::cerr.rdbuf(old);
  // Lets the holder finish and joins it before the checks. Destroying a thread that is still
  // joinable would end the whole test program.
  release.set_value();
  holder.join();

  EXPECT_TRUE(summary.busy);
  EXPECT_EQ(summary.errors, 1);
  EXPECT_EQ(err.str(), std::string(BATCH_BUSY_MESSAGE) + "\n");
  EXPECT_EQ(folder.progress(), "0\t0\t" + std::string(BATCH_BUSY_MESSAGE));
  EXPECT_EQ(fakes.extracted, 0);
  // The closing steps belong to the function that runs under the lock, so a busy run must not
  // unload the model that the other batch may be using.
  EXPECT_EQ(fakes.unloads, 0);
}

TEST(AutomaticBatch, ProgramsStartedDuringTheBatchDoNotInheritItsLock) {
  BatchFolder folder;
  BatchFakes fakes;
  // Lies beside the document folder and not inside it, so TempDir does not remove it and the test
  // deletes it at the end. The folder's name in front keeps it distinct.
  const stdfs::path pid_file = folder.docs().parent_path() / (folder.docs().filename().string() + ".runtime-pid");
  PipelineStages stages = fakes.stages();
  // A model runtime started through a shell while the batch holds its lock,
  // outliving the batch: it would keep every descriptor not closed on exec.
  stages.unload_model = [&] {
    // The shell puts sleep in the background, writes its process number and exits, so main() can
    // return while sleep runs on. Redirecting the output keeps sleep from holding the test's own
    // output open.
    const std::string command = "sleep 30 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  };
  ScopedPipelineStages scoped(stages);
  main(args_of({folder.document("a.pdf", CLEAR)}), quiet_options());
  const pid_t runtime = std::stoi(fs::read_file(pid_file));
  // Signal 0 delivers nothing and just checks that the process exists. Without this check the next
  // one would prove little, since a process that has ended no longer holds a descriptor.
  ASSERT_EQ(::kill(runtime, 0), 0) << "the runtime is still running";
  // If sleep had inherited the descriptor, the lock would still be held after main() and taking it
  // here would throw.
  EXPECT_NO_THROW({ ExclusiveFileLock next = active_batch_lock(); });
  ::kill(runtime, SIGKILL);
  stdfs::remove(pid_file);
}

TEST(AutomaticBatch, AJournalThatCannotRecordStopsTheBatchBeforeItsFirstRename) {
  BatchFolder folder;
  BatchFakes fakes;
  ScopedPipelineStages scoped(fakes.stages());
  // An existing journal that cannot be parsed, so the batch cannot add its entry to it.
  testing::write_bytes(folder.journal(), "{not json");
  CapturedLines captured;
  const BatchSummary summary = main(args_of({folder.document("a.pdf", CLEAR)}), quiet_options());
  // A rename's intent is recorded before the file is touched. When that fails the rename is not
  // carried out, so no file gets a new name that the journal does not know.
  EXPECT_EQ(summary.renamed, 0);
  EXPECT_EQ(summary.errors, 1);
  const Lines lines = captured.lines();
  // Counts the lines that begin this way, so the problem must be reported and must not be
  // repeated.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Could not record the rename journal: "); }),
            1);
  // The document counts as unchanged and the journal failure as an error, so the two add up to
  // more than the one document processed.
  EXPECT_THAT(*folder.progress(), HasSubstr("Finished with errors: 1 processed, 0 renamed, 1 unchanged, 1 errors"));
  EXPECT_THAT(folder.files(), ElementsAre("a.pdf"));
}

TEST(ModelUnload, StopsTheConfiguredModel) {
  testing::TempDir bin;
  const stdfs::path args_file = bin / "args.txt";
  testing::write_bytes(bin / "ollama", "#!/bin/sh\necho \"$@\" > '" + args_file.string() + "'\n");
  // The script has to be executable to be started; owner_all includes that permission.
  stdfs::permissions(bin / "ollama", stdfs::perms::owner_all);
  WorkerSettings s = settings();
  s.OLLAMA_EXECUTABLE = (bin / "ollama").string();
  s.OLLAMA_MODEL = "qwen-test:4b";
  {
    CapturedLines captured;
    unload_ollama_model(s);
    // Two arguments, "stop" and the configured model name; the line break comes from echo.
    EXPECT_EQ(fs::read_file(args_file), "stop qwen-test:4b\n");
    EXPECT_THAT(captured.lines(), IsEmpty());
  }
  s.OLLAMA_EXECUTABLE = (bin / "missing-ollama").string();
  CapturedLines captured;
  // A program that cannot be started leads to one message line and no exception, so a failed
  // unload cannot spoil a batch that is already finished.
  unload_ollama_model(s);
  ASSERT_EQ(captured.lines().size(), 1u);
  EXPECT_THAT(captured.lines()[0], HasSubstr("Could not unload Ollama model: "));
  EXPECT_THAT(captured.lines()[0], HasSubstr("missing-ollama"));
}

// --- The worker as a program -----------------------------------------------------------------------

// A temporary home and user-data folder with health and release checks off,
// and a folder of documents the worker is started in.
class WorkerRun : public testing::WorkerProgram {
 public:
  // The fakes cannot reach into a separate process, so the two checks are switched off through the
  // configuration file instead.
  WorkerRun() : WorkerProgram(MARLOX_CLI_PATH, "[renamer]\nhealth_check = false\nupdate_check = false\n") {}
};

// The worker has to turn these forms into those of the file name: "CITIZEN, Jane" becomes "Jane
// Citizen" and 15/03/2024 becomes 15-03-24.
const testing::PageLines INVOICE = {
    "CITY RADIOLOGY",
    "TAX INVOICE",
    "Invoice date: 15/03/2024",
    "Patient Name: CITIZEN, Jane",
    "Thank you for choosing City Radiology for your imaging today.",
    "This invoice covers the ultrasound examination performed at our clinic",
    "and the report that was sent to your referring doctor. Payment is due",
    "within thirty days of the invoice date shown above.",
};
// Has no person's name; the property address serves as the subject.
const testing::PageLines RATES_NOTICE = {
    "RATES NOTICE",
    "Notice date: 02/04/2024",
    "Property: 12 Main Street",
};
// Plain prose with no date, title or labelled name, so it can be read well but stays unclear and
// keeps its name.
const testing::PageLines LETTER = {
    "Dear reader,",
    "thank you for your interest in our community garden project. We meet",
    "every second weekend and welcome anyone who likes to grow vegetables",
    "or simply enjoys spending an afternoon outdoors with friendly people.",
    "Bring gloves, a hat and something to share for morning tea.",
};

// Writes the text as a picture, so the worker has to recognise it from pixels; the PDFs made from
// the same kind of lines carry real text.
void write_scan(const stdfs::path& path, const testing::PageLines& lines) {
  testing::write_png(path, testing::render_page(lines, 225.0));
}

TEST(WorkerProgram, RenamesTheClearDocumentsByTheActiveFormat) {
  WorkerRun worker;
  testing::make_text_pdf(worker / "a.pdf", {INVOICE});
  write_scan(worker / "b.png", RATES_NOTICE);
  testing::make_text_pdf(worker / "c.pdf", {LETTER});

  const process::RunResult run = worker.run({"a.pdf", "b.png", "c.pdf"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // Built with the same function and not written out, so the test follows the active format
  // instead of fixing one order of fields.
  const std::string invoice =
      build_filename({.subject = "Jane Citizen", .document_type = "TAX INVOICE", .document_date = "15-03-24"}) +
      ".pdf";
  const std::string notice =
      build_filename({.subject = "12 Main Street", .document_type = "RATES NOTICE", .document_date = "02-04-24"}) +
      ".png";
  EXPECT_THAT(run.out, HasSubstr("a.pdf -> " + invoice + "\n"));
  EXPECT_THAT(run.out, HasSubstr("b.png -> " + notice + "\n"));
  // The letter is unclear. It prints no rename line, and it causes no error either, as the exit
  // code of 0 shows.
  EXPECT_THAT(run.out, Not(HasSubstr("c.pdf ->")));
  Lines expected = {invoice, notice, "c.pdf"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(worker.files(), expected);
  EXPECT_THAT(fs::read_file(worker.progress_file()),
              MatchesRegex(R"(3	3	Complete: 3 processed, 2 renamed, 1 unchanged, avg [0-9]+\.[0-9]s/file)"));
  // Two renames were recorded, one for each clear document; the letter adds no entry.
  EXPECT_EQ(rename_journal_status(worker.journal()).get("count").as_int(), 2);
}

TEST(WorkerProgram, ADocumentThatCannotBeReadIsOneErrorAndNothingIsLost) {
  WorkerRun worker;
  testing::make_text_pdf(worker / "a.pdf", {LETTER});
  write_scan(worker / "b.png", RATES_NOTICE);
  testing::make_corrupt_pdf(worker / "c.pdf");

  const process::RunResult run = worker.run({"a.pdf", "b.png", "c.pdf"});
  // The other two documents were handled, yet a single failed one is enough to make the exit code
  // 1.
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Failed to process c.pdf: No text could be extracted from the first, last, or "
                                 "fallback pages. Check document rendering, local OCR, and app permissions.\n"));
  // Splitting gives one piece more than there are matches, so two pieces mean that the words occur
  // exactly once.
  EXPECT_EQ(text::split(run.out, "Failed to process").size(), 2u) << run.out;
  // Every document is still there, under its old name or the one reported.
  const auto renames = renames_in(run.out);
  // The test does not fix which of the readable documents is renamed. It takes the new names from
  // the printed lines and expects the old name for the rest, so a lost or unreported file shows
  // up.
  Lines expected;
  for (const char* name : {"a.pdf", "b.png", "c.pdf"}) {
    expected.push_back(renames.count(name) ? renames.at(name) : name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(worker.files(), expected);
  const std::string last = fs::read_file(worker.progress_file());
  static const re::Regex final_line(
      R"(3	3	Finished with errors: 3 processed, ([0-9]) renamed, ([0-9]) unchanged, 1 errors, avg [0-9]+\.[0-9]s/file)");
  const auto match = final_line.fullmatch(last);
  ASSERT_TRUE(match) << last;
  // The corrupt document is an error and counts as neither renamed nor unchanged, so these two
  // numbers add up to 2.
  EXPECT_EQ(std::stoi(match->str(1)) + std::stoi(match->str(2)), 2) << last;
  EXPECT_EQ(std::stoi(match->str(1)), static_cast<int>(renames.size()));
}

TEST(WorkerProgram, UnclearDocumentsKeepTheirNames) {
  WorkerRun worker;
  testing::make_text_pdf(worker / "a.pdf", {LETTER});
  write_scan(worker / "b.png", LETTER);

  // Four arguments but two documents: the missing file is dropped, and the second mention of a.pdf
  // does not make it count twice.
  const process::RunResult run = worker.run({"a.pdf", "missing.pdf", "b.png", "a.pdf"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr(" -> ")));
  EXPECT_THAT(worker.files(), ElementsAre("a.pdf", "b.png"));
  EXPECT_THAT(fs::read_file(worker.progress_file()),
              MatchesRegex(R"(2	2	Complete: 2 processed, 0 renamed, 2 unchanged, avg [0-9]+\.[0-9]s/file)"));
  // The journal file is created with the first rename, so a run without renames leaves none
  // behind.
  EXPECT_FALSE(fs::lexists(worker.journal()));
}

TEST(WorkerProgram, ASecondWorkerIsBusyAtOnce) {
  WorkerRun worker;
  testing::make_text_pdf(worker / "a.pdf", {INVOICE});
  // The lock file lies next to the configuration file, so workers that share a user-data folder
  // share the lock.
  const stdfs::path lock_path = worker.config_path().parent_path() / "active-batch.lock";
  // Known content and the time noted below reveal whether the second worker empties or rewrites a
  // lock file that it fails to lock.
  testing::write_bytes(lock_path, "held by the first worker");
  const auto lock_time = stdfs::last_write_time(lock_path);
  // Another process holds the lock: this test process, for the first worker.
  ExclusiveFileLock first = exclusive_file_lock(lock_path, false);

  const auto started = std::chrono::steady_clock::now();
  const process::RunResult run = worker.run({"a.pdf"});
  // A generous limit: it allows for a slow start of the program but would catch a worker that
  // waits for the lock, which is held until the test ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the worker waited";
  // Differs from the 1 of a run with failed documents, so a caller can tell a busy worker from one
  // that had errors.
  EXPECT_EQ(run.exit_code, 75);
  EXPECT_EQ(run.err, std::string(BATCH_BUSY_MESSAGE) + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(fs::read_file(worker.progress_file()), "0\t0\t" + std::string(BATCH_BUSY_MESSAGE));
  EXPECT_THAT(worker.files(), ElementsAre("a.pdf"));
  EXPECT_EQ(fs::read_file(lock_path), "held by the first worker");
  EXPECT_EQ(stdfs::last_write_time(lock_path), lock_time);
}

}  // namespace
}  // namespace velmar
