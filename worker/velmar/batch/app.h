// The automatic batch ("Rename Automatically"): under the batch lock it keeps
// the supported documents, runs the release and dependency checks, prepares
// the documents on a pool of at most two threads while committing their
// renames strictly in input order, reviews the unclear ones on the calling
// thread while the scan goes on, keeps the progress file fresh, and records
// the renamed files as one journal batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/models.h"
#include "velmar/support/value.h"
#include "velmar/batch/workflow.h"

namespace velmar {

namespace stdfs = std::filesystem;

// The batch's options; the command line cannot change them.
struct BatchOptions {
  bool dry_run = false;
  std::string debug_mode = "failures";  // "all", "failures" or "off"
  bool health_check = true;
  bool update_check = true;
  FieldFlags flags{};
  Value parallelism = Value("auto");  // the batch_parallelism setting
};
// The options as the configuration gives them.
BatchOptions batch_options_from_settings(const WorkerSettings& config);
BatchOptions batch_options_from_settings();  // the process's settings

// The automatic batch over the arguments (anything that is not an existing
// supported document is dropped). Runs inside single_active_batch; a failure
// while reviewing ends the run after the closing steps.
BatchSummary main(const std::vector<std::string>& args, const BatchOptions& options = batch_options_from_settings());

// Runs `function` holding the batch lock. When another process holds it:
// BATCH_BUSY_MESSAGE on standard error, the progress line (0, 0, message),
// and a busy summary with one error, without calling `function`.
BatchSummary single_active_batch(const std::function<BatchSummary()>& function);

// The switches and the field order for every preparation (the active
// format's order when none or empty is given).
RenameOptions prepare_options(const FieldFlags& flags = {},
                              const std::optional<std::vector<std::string>>& field_order = std::nullopt);

// Documents prepared at once, whatever the setting says.
inline constexpr int MAX_BATCH_WORKERS = 2;

// 1 or 2 pool threads for `total` documents and the batch_parallelism setting.
int batch_worker_count(int total, const Value& setting);

// The ticker's time: where elapsed seconds come from and how long the
// background thread waits between writes. A test sets both.
struct TickerClock {
  std::function<double()> now;  // monotonic seconds; none: the system's monotonic clock
  std::chrono::milliseconds interval{1000};
};

// The progress line "{message} ({elapsed} elapsed)" with the 1-based number
// of the document in hand, rewritten once a second by a background thread
// and at every update. Writes happen under the ticker's lock, so the scan
// thread and the ticker thread never interleave.
class BatchProgressTicker {
 public:
  using Writer = std::function<void(int64_t completed, int64_t total, std::string_view message)>;

  // `writer` defaults to write_progress.
  explicit BatchProgressTicker(int total, Writer writer = {}, TickerClock clock = {});
  ~BatchProgressTicker();  // stops the thread
  BatchProgressTicker(const BatchProgressTicker&) = delete;
  BatchProgressTicker& operator=(const BatchProgressTicker&) = delete;

  void start();
  // Sets both and writes at once, unless the line would be the one last written.
  void update(int completed, std::string message);
  void write();
  // Signals the thread and joins it; no write happens afterwards.
  void stop();
  double elapsed_seconds() const;

 private:
  void run();
  // Writes the current line (the lock held); with `unless_unchanged`, not
  // when it is the line the last successful write wrote.
  void write_locked(bool unless_unchanged = false);

  int total_;
  TickerClock clock_;
  double started_;
  Writer writer_;
  std::mutex mutex_;
  int completed_ = 0;
  std::string message_ = "Starting";
  std::optional<std::pair<int, std::string>> last_written_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Whole seconds, rounded to nearest with halves to even, never below 0: "4s".
std::string format_seconds(double seconds);
double average_seconds_per_pdf(const BatchSummary& summary);
// "Complete: 2 processed, 2 renamed, 0 unchanged, avg 4.3s/file", or
// "Finished with errors: ..." with "{errors} errors" after the counts.
std::string batch_summary_message(const BatchSummary& summary, bool dry_run = false);

class RenameJournalBatch;

// While it lives, the batch's renames are journaled in `journal` as they
// happen (null: not journaled, as in a dry run). One batch per process.
class RunningJournalScope {
 public:
  explicit RunningJournalScope(RenameJournalBatch* journal);
  ~RunningJournalScope();
  RunningJournalScope(const RunningJournalScope&) = delete;
  RunningJournalScope& operator=(const RunningJournalScope&) = delete;
};
// What tells the running batch's journal of a rename (its intent before,
// its confirmation after); empty when no batch journal is running.
RenameWatch running_batch_journal_watch();

using ResultPtr = std::shared_ptr<RenameResult>;

void record_batch_result(BatchSummary& summary, const ResultPtr& result);
// The result of a plan kept for review: nothing renamed, no debug report.
RenameResult stage_automatic_review_plan(const RenamePlan& plan);
// `watch` is told of the rename (the batch's journal).
RenameResult commit_automatic_plan(const RenamePlan& plan, bool dry_run, std::string_view debug_mode,
                                   const RenameWatch& watch = {});
// Marks as renamed exactly the results whose file now sits under a new name
// (also those a review renamed) and recounts renamed and unchanged.
void reconcile_batch_rename_results(BatchSummary& summary);

// Called on the scan thread with every result that needs review.
using ReviewHandOff = std::function<void(const ResultPtr& item)>;

// A failure of one document is counted in `summary.errors`, printed as
// "Failed to process {file_name}: {error}", and the batch goes on.
void process_batch_sequentially(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                                BatchProgressTicker& ticker, bool dry_run, std::string_view debug_mode,
                                const RenameOptions& options, const ReviewHandOff& on_review_item = {});
// Prepares on `workers` threads (at most MAX_BATCH_WORKERS) at once; commits,
// counts, hand-offs and the ticker follow input order.
void process_batch_in_parallel(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                               BatchProgressTicker& ticker, bool dry_run, std::string_view debug_mode,
                               const RenameOptions& options, int workers, const ReviewHandOff& on_review_item = {});

// First-in-first-out hand-over of review items from the scan thread.
class ReviewQueue {
 public:
  void put(ResultPtr item);
  // The next item, waiting at most `timeout`; none on time-out.
  std::optional<ResultPtr> get(std::chrono::milliseconds timeout);
  bool empty();
  // Nothing more will come: a waiting get() returns at once.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ResultPtr> items_;
  bool closed_ = false;
};

// Scans on a background thread while the calling thread reviews each item
// alone; returns the number of documents corrected in review.
int process_batch_with_streaming_review(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                                        BatchProgressTicker& ticker, bool dry_run, std::string_view debug_mode,
                                        const RenameOptions& options, int workers);
// The quick preparation of a manual review on 1 or 2 threads: every
// document that could be read joins the review items, nothing is renamed.
void prepare_manual_review_batch(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                                 BatchProgressTicker& ticker, const RenameOptions& options, int workers);

// The dependency check before a batch: on errors, the report line, the
// dialog and one error per problem in the summary.
bool dependency_check_passed(const std::vector<stdfs::path>& pdf_paths, BatchSummary& summary);

// Reviews items until the scan is done and the queue is empty.
int review_streamed_items(ReviewQueue& review_queue, const std::atomic<bool>& scan_done, bool dry_run,
                          const RenameOptions& options);

}  // namespace velmar
