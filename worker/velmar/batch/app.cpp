#include "velmar/batch/app.h"

#include <algorithm>
#include <exception>
#include <future>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "velmar/batch/batch_control.h"
#include "velmar/foundation/config.h"
#include "velmar/document/document_sources.h"
#include "velmar/rules/naming.h"
#include "velmar/batch/progress.h"
#include "velmar/batch/rename_journal.h"
#include "velmar/support/clock.h"
#include "velmar/support/fs.h"
#include "velmar/support/numbers.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr auto REVIEW_POLL_INTERVAL = std::chrono::milliseconds(100);

std::string error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// A file name fit for a message line, also when the name is not valid UTF-8.
std::string display_name(const stdfs::path& path) { return text::repair_utf8(path.filename().string()); }

// The journal and the replies are UTF-8 JSON: a document whose path cannot be
// written there is left untouched.
void require_utf8_path(const stdfs::path& document) {
  if (!text::is_valid_utf8(fs::absolute(document).string())) {
    throw std::runtime_error("The document's path is not valid UTF-8, so its rename could not be recorded; "
                             "rename the file or its folder and try again.");
  }
}

RenamePlan prepare_batch_document(const stdfs::path& document, const RenameOptions& options) {
  require_utf8_path(document);
  return prepare_rename_pdf(document, options);
}

int workers_for_number(int64_t setting, int total) {
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({setting, total, MAX_BATCH_WORKERS})));
}

// The journal batch of the running automatic batch: every rename is written
// down before it happens and confirmed after, so not even a kill loses one;
// null in a dry run or outside a batch. Set before the batch's threads start,
// cleared after.
RenameJournalBatch* running_journal_batch = nullptr;

}  // namespace

RunningJournalScope::RunningJournalScope(RenameJournalBatch* journal) { running_journal_batch = journal; }
RunningJournalScope::~RunningJournalScope() { running_journal_batch = nullptr; }

RenameWatch running_batch_journal_watch() {
  if (running_journal_batch == nullptr) return {};
  RenameJournalBatch* journal = running_journal_batch;
  return RenameWatch{
      [journal](const stdfs::path& from, const stdfs::path& to) { journal->intend(from, to); },
      [journal](const stdfs::path& from, const stdfs::path& to) { journal->confirm(from, to); },
  };
}

namespace {

// A rename made without the watch, written down after it. A failure
// here is kept by the journal batch and reported by the closing steps.
void journal_as_it_happens(const RenameResult& result) {
  if (running_journal_batch == nullptr) return;
  try {
    running_journal_batch->note(result);
  } catch (const std::exception&) {
  }
}

// No further document is renamed once the batch was asked to stop or its
// journal can no longer take a rename.
bool batch_should_stop() {
  return batch_stop_requested() || (running_journal_batch != nullptr && running_journal_batch->failure());
}

// A preparation the pool never started because the batch ended first.
class PreparationAbandoned : public std::runtime_error {
 public:
  PreparationAbandoned() : std::runtime_error("The batch ended early.") {}
};

// One document of a scan once its plan is known (or its preparation failed).
// False when a stop request came first: the document is left as it is and
// does not count as processed.
bool finish_document(const stdfs::path& document, const std::function<RenamePlan()>& plan_source,
                     BatchSummary& summary, bool dry_run, std::string_view debug_mode,
                     const ReviewHandOff& on_review_item) {
  bool counted = false;
  try {
    RenamePlan plan = plan_source();
    // Nothing is renamed once the batch was asked to stop, even a document already read.
    if (batch_should_stop()) return false;
    summary.processed += 1;
    counted = true;
    ResultPtr result;
    try {
      result = std::make_shared<RenameResult>(commit_automatic_plan(plan, dry_run, debug_mode, running_batch_journal_watch()));
    } catch (const RenameJournalUnavailable&) {
      // Nothing can be renamed that the journal cannot record: the document
      // keeps its name and the batch ends here.
      record_batch_result(summary, std::make_shared<RenameResult>(plan_result(plan, false, plan.pdf_path, plan.pdf_path)));
      return false;
    }
    record_batch_result(summary, result);
    if (result->needs_review && on_review_item) on_review_item(result);
  } catch (const PreparationAbandoned&) {
    return false;
  } catch (...) {
    // A rename that fails comes after the document was counted as read.
    if (!counted) summary.processed += 1;
    summary.errors += 1;
    report::line("Failed to process " + display_name(document) + ": " + error_text(std::current_exception()));
  }
  return true;
}

}  // namespace

BatchOptions batch_options_from_settings() { return batch_options_from_settings(settings()); }

BatchOptions batch_options_from_settings(const WorkerSettings& config) {
  BatchOptions options;
  options.dry_run = config.DRY_RUN;
  options.debug_mode = config.DEBUG_MODE;
  options.health_check = config.HEALTH_CHECK;
  options.update_check = config.UPDATE_CHECK;
  options.flags = FieldFlags{config.INCLUDE_DATE,      config.INCLUDE_SENDER,    config.INCLUDE_NAME,
                             config.INCLUDE_TYPE,      config.INCLUDE_RECIPIENT, config.INCLUDE_REFERENCE,
                             config.INCLUDE_AMOUNT,    config.INCLUDE_LOCATION,  config.INCLUDE_STATUS};
  options.parallelism = config.BATCH_PARALLELISM;
  return options;
}

RenameOptions prepare_options(const FieldFlags& flags, const std::optional<std::vector<std::string>>& field_order) {
  RenameOptions options;
  options.flags = flags;
  if (field_order && !field_order->empty()) {
    options.field_order = field_order;
  } else {
    options.field_order = settings().ACTIVE_FIELD_ORDER;
  }
  return options;
}

int batch_worker_count(int total, const Value& setting) {
  const int automatic = std::min(MAX_BATCH_WORKERS, total);
  if (total < 2) return 1;
  if (setting.is_bool()) return setting.as_bool() ? automatic : 1;
  if (setting.is_int()) return workers_for_number(setting.as_int(), total);
  const std::string word = text::lower(text::strip(setting.is_string() ? setting.as_string() : setting.text_form()));
  if (word.empty() || word == "auto") return automatic;
  if (word == "false" || word == "no" || word == "none" || word == "off" || word == "sequential") return 1;
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits beyond 64 bits still mean "many".
    return workers_for_number(numbers::parse_int(word).value_or(std::numeric_limits<int64_t>::max()), total);
  }
  // Text in quotes, a number as it is.
  report::line("Invalid batch_parallelism " + setting.literal_form() + "; using auto");
  return automatic;
}

// --- Ticker ------------------------------------------------------------------------

BatchProgressTicker::BatchProgressTicker(int total, Writer writer, TickerClock ticker_clock)
    : total_(total),
      clock_(ticker_clock.now ? std::move(ticker_clock) : TickerClock{clock::monotonic_seconds, ticker_clock.interval}),
      started_(clock_.now()),
      writer_(std::move(writer)) {
  if (!writer_) {
    writer_ = [](int64_t completed, int64_t all, std::string_view message) {
      write_progress(completed, all, message);
    };
  }
}

BatchProgressTicker::~BatchProgressTicker() { stop(); }

void BatchProgressTicker::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void BatchProgressTicker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, clock_.interval, [this] { return stopping_; })) write_locked();
}

void BatchProgressTicker::write_locked(bool unless_unchanged) {
  std::string message = message_ + " (" + format_seconds(elapsed_seconds()) + " elapsed)";
  // Writing the very line the file already holds changes nothing for its
  // reader, and costs a new file and a sync.
  if (unless_unchanged && last_written_ && last_written_->first == completed_ && last_written_->second == message)
    return;
  last_written_.reset();
  try {
    writer_(completed_, total_, message);
    last_written_.emplace(completed_, std::move(message));
  } catch (...) {
    // The progress file is a courtesy; the batch never fails on it.
  }
}

void BatchProgressTicker::update(int completed, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  completed_ = completed;
  message_ = std::move(message);
  write_locked(true);
}

void BatchProgressTicker::write() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  write_locked();
}

void BatchProgressTicker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

double BatchProgressTicker::elapsed_seconds() const { return clock_.now() - started_; }

// --- Summary texts ---------------------------------------------------------------------

std::string format_seconds(double seconds) {
  const double rounded = numbers::round_half_even(seconds, 0);
  return std::to_string(static_cast<int64_t>(std::max(0.0, rounded))) + "s";
}

double average_seconds_per_pdf(const BatchSummary& summary) {
  if (summary.processed <= 0) return 0.0;
  return summary.elapsed_seconds / summary.processed;
}

std::string batch_summary_message(const BatchSummary& summary, bool dry_run) {
  const std::string rename_label = dry_run ? "would rename" : "renamed";
  std::vector<std::string> parts = {
      std::to_string(summary.processed) + " processed",
      std::to_string(summary.renamed) + " " + rename_label,
      std::to_string(summary.unchanged) + " unchanged",
  };
  if (summary.errors > 0) parts.push_back(std::to_string(summary.errors) + " errors");
  if (summary.elapsed_seconds > 0 && summary.processed > 0) {
    parts.push_back("avg " + numbers::format_fixed(average_seconds_per_pdf(summary), 1) + "s/file");
  }
  const std::string prefix = summary.errors > 0 ? "Finished with errors" : "Complete";
  return prefix + ": " + text::join(parts, ", ");
}

// --- Results -------------------------------------------------------------------------------

void record_batch_result(BatchSummary& summary, const ResultPtr& result) {
  summary.rename_results.push_back(result);
  if (result->renamed) {
    summary.renamed += 1;
  } else {
    summary.unchanged += 1;
  }
  if (result->needs_review) {
    summary.needs_review += 1;
    summary.review_items.push_back(result);
  }
}

RenameResult stage_automatic_review_plan(const RenamePlan& plan) {
  RenameResult result = plan_result(plan, false, plan.pdf_path, plan.pdf_path);
  result.needs_review = true;
  return result;
}

RenameResult commit_automatic_plan(const RenamePlan& plan, bool dry_run, std::string_view debug_mode,
                                   const RenameWatch& watch) {
  if (!dry_run && plan.needs_review()) return stage_automatic_review_plan(plan);
  return commit_rename_plan(plan, dry_run, debug_mode, watch);
}

void reconcile_batch_rename_results(BatchSummary& summary) {
  summary.renamed = 0;
  summary.unchanged = 0;
  for (const ResultPtr& result : summary.rename_results) {
    std::error_code missing;
    result->renamed = result->original_path && result->final_path &&
                      fs::absolute(*result->original_path) != fs::absolute(*result->final_path) &&
                      stdfs::exists(*result->final_path, missing);
    if (result->renamed) {
      summary.renamed += 1;
    } else {
      summary.unchanged += 1;
    }
  }
}

// --- Scanning --------------------------------------------------------------------------------

void process_batch_sequentially(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                                BatchProgressTicker& ticker, bool dry_run, std::string_view debug_mode,
                                const RenameOptions& options, const ReviewHandOff& on_review_item) {
  for (size_t i = 0; i < paths.size() && !batch_should_stop(); ++i) {
    const stdfs::path& document = paths[i];
    const int index = static_cast<int>(i) + 1;
    ticker.update(index, display_name(document));
    if (!finish_document(
            document, [&] { return prepare_batch_document(document, options); }, summary, dry_run, debug_mode,
            on_review_item)) {
      break;
    }
    ticker.update(index, display_name(document));
  }
}

namespace {

// A fixed pool that prepares every document of a batch, each once, in input
// order of submission. Joined on destruction; remaining work is abandoned
// when the walk ends early.
class PreparationPool {
 public:
  using Preparer = std::function<RenamePlan(const stdfs::path& document, const RenameOptions& options)>;

  PreparationPool(const std::vector<stdfs::path>& paths, const RenameOptions& options, int workers,
                  Preparer prepare = prepare_batch_document)
      : paths_(paths), options_(options), prepare_(std::move(prepare)), promises_(paths.size()) {
    for (auto& promise : promises_) futures_.push_back(promise.get_future());
    const int count = std::max(1, std::min({workers, MAX_BATCH_WORKERS, static_cast<int>(paths.size())}));
    try {
      for (int i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      shut_down();
      throw;
    }
  }
  ~PreparationPool() { shut_down(); }
  PreparationPool(const PreparationPool&) = delete;
  PreparationPool& operator=(const PreparationPool&) = delete;

  // The plan of document `index`, waiting for it; its failure is thrown here.
  RenamePlan take(size_t index) { return futures_[index].get(); }

 private:
  void work() {
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= paths_.size()) return;
      if (abandoned_ || batch_should_stop()) {
        promises_[index].set_exception(std::make_exception_ptr(PreparationAbandoned()));
        continue;
      }
      try {
        promises_[index].set_value(prepare_(paths_[index], options_));
      } catch (...) {
        promises_[index].set_exception(std::current_exception());
      }
    }
  }

  void shut_down() {
    abandoned_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  const std::vector<stdfs::path>& paths_;
  const RenameOptions& options_;
  Preparer prepare_;
  std::vector<std::promise<RenamePlan>> promises_;
  std::vector<std::future<RenamePlan>> futures_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> abandoned_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

void process_batch_in_parallel(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                               BatchProgressTicker& ticker, bool dry_run, std::string_view debug_mode,
                               const RenameOptions& options, int workers, const ReviewHandOff& on_review_item) {
  ticker.update(0, std::to_string(paths.size()) + " files with " + std::to_string(workers) + " workers");
  if (paths.empty()) return;
  PreparationPool pool(paths, options, workers);
  for (size_t i = 0; i < paths.size() && !batch_should_stop(); ++i) {
    const stdfs::path& document = paths[i];
    const int index = static_cast<int>(i) + 1;
    ticker.update(index, display_name(document));
    if (!finish_document(
            document, [&] { return pool.take(i); }, summary, dry_run, debug_mode, on_review_item)) {
      break;
    }
    ticker.update(index, display_name(document));
  }
  // Leaving the walk early, the pool lets running preparations finish and starts no more.
}

void prepare_manual_review_batch(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                                 BatchProgressTicker& ticker, const RenameOptions& options, int workers) {
  if (paths.empty()) return;
  PreparationPool pool(paths, options, workers, prepare_review_pdf);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string name = display_name(paths[i]);
    const int index = static_cast<int>(i) + 1;
    ticker.update(index - 1, "Reading " + name);
    summary.processed += 1;
    try {
      RenameResult result = commit_rename_plan(pool.take(i), true, "off");
      result.renamed = false;
      result.needs_review = true;
      result.final_path = paths[i];
      auto item = std::make_shared<RenameResult>(std::move(result));
      summary.needs_review += 1;
      summary.review_items.push_back(item);
      summary.rename_results.push_back(item);
    } catch (const std::exception& error) {
      summary.errors += 1;
      report::line("Failed to prepare review for " + name + ": " + error.what());
    }
    ticker.update(index, "Ready " + name);
  }
}

// --- Streaming review ----------------------------------------------------------------------------

void ReviewQueue::put(ResultPtr item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

std::optional<ResultPtr> ReviewQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  ResultPtr item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool ReviewQueue::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.empty();
}

void ReviewQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

int review_streamed_items(ReviewQueue& review_queue, const std::atomic<bool>& scan_done, bool dry_run,
                          const RenameOptions& options) {
  int corrected = 0;
  RenameOptions review_options = options;
  review_options.field_order = settings().ACTIVE_FIELD_ORDER;
  // The scan puts an item before it signals that it is done, so a set signal
  // with an empty queue means nothing more will come. After a stop request
  // no further review is shown; waiting items keep their names.
  while (!batch_should_stop() && !(scan_done.load() && review_queue.empty())) {
    std::optional<ResultPtr> item = review_queue.get(REVIEW_POLL_INTERVAL);
    if (!item) continue;
    BatchSummary one;
    one.processed = 1;
    one.needs_review = 1;
    one.review_items = {*item};
    const int reviewed = pipeline_stages().review_unknowns(one, dry_run, review_options);
    if (reviewed > 0 && !dry_run) journal_as_it_happens(**item);
    corrected += reviewed;
  }
  return corrected;
}

int process_batch_with_streaming_review(const std::vector<stdfs::path>& paths, BatchSummary& summary,
                                        BatchProgressTicker& ticker, bool dry_run, std::string_view debug_mode,
                                        const RenameOptions& options, int workers) {
  ReviewQueue review_queue;
  std::atomic<bool> scan_done{false};
  std::exception_ptr scan_failure;
  const ReviewHandOff hand_off = [&](const ResultPtr& item) { review_queue.put(item); };

  std::thread scan([&] {
    try {
      if (workers > 1) {
        process_batch_in_parallel(paths, summary, ticker, dry_run, debug_mode, options, workers, hand_off);
      } else {
        process_batch_sequentially(paths, summary, ticker, dry_run, debug_mode, options, hand_off);
      }
    } catch (...) {
      scan_failure = std::current_exception();
    }
    scan_done.store(true);
    review_queue.close();
  });

  int corrected = 0;
  std::exception_ptr review_failure;
  try {
    corrected = review_streamed_items(review_queue, scan_done, dry_run, options);
  } catch (...) {
    // The scan still finishes: clear documents are renamed, further review
    // items stay as they are.
    review_failure = std::current_exception();
  }
  scan.join();
  // Renames made in review are counted (and reach the journal) on every path.
  if (!dry_run) reconcile_batch_rename_results(summary);
  if (review_failure) std::rethrow_exception(review_failure);
  if (scan_failure) std::rethrow_exception(scan_failure);
  return corrected;
}

// --- The batch --------------------------------------------------------------------------------

BatchSummary single_active_batch(const std::function<BatchSummary()>& function) {
  std::unique_ptr<ExclusiveFileLock> lock;
  try {
    lock.reset(new ExclusiveFileLock(active_batch_lock()));
  } catch (const FileLockUnavailable&) {
    std::cerr << BATCH_BUSY_MESSAGE << std::endl;
    write_progress(0, 0, BATCH_BUSY_MESSAGE);
    BatchSummary busy;
    busy.errors = 1;
    busy.busy = true;
    return busy;
  }
  return function();
}

namespace {

bool has_pdf_suffix(const stdfs::path& path) { return text::lower(path.extension().string()) == ".pdf"; }

}  // namespace

bool dependency_check_passed(const std::vector<stdfs::path>& pdf_paths, BatchSummary& summary) {
  if (pdf_paths.empty()) return true;
  const PipelineStages& stages = pipeline_stages();
  const bool require_pdf_tools = std::any_of(pdf_paths.begin(), pdf_paths.end(), has_pdf_suffix);
  const std::vector<std::string> health_errors = stages.check_dependencies(true, require_pdf_tools);
  if (health_errors.empty()) return true;
  summary.errors = static_cast<int>(health_errors.size());
  const std::string message = stages.format_dependency_report(health_errors);
  report::line("Talvesh dependency check failed: " + message);
  stages.show_dialog("Talvesh cannot start", message, {"OK"}, "OK");
  return false;
}

namespace {

BatchSummary run_batch(const std::vector<std::string>& args, const BatchOptions& batch) {
  // The batch's threads read the settings until it ends: no test may swap them meanwhile.
  const SettingsInUse settings_in_use;
  const PipelineStages& stages = pipeline_stages();
  BatchSummary summary;
  const std::vector<stdfs::path> pdf_paths =
      supported_document_paths(std::vector<stdfs::path>(args.begin(), args.end()));

  if (batch.update_check && !pdf_paths.empty() && stages.github_update_checks_enabled()) {
    stages.check_for_updates();
  }
  if (batch.health_check && !dependency_check_passed(pdf_paths, summary)) return summary;

  const RenameOptions options = prepare_options(batch.flags);
  RenameJournalBatch journal("automatic");
  RunningJournalScope running(batch.dry_run ? nullptr : &journal);
  const int total = static_cast<int>(pdf_paths.size());
  BatchProgressTicker ticker(total);
  ticker.start();
  ticker.update(0, "Starting");
  const int workers = batch_worker_count(total, batch.parallelism);

  int corrected = 0;
  std::exception_ptr failure;
  try {
    if (!batch.dry_run) {
      corrected = process_batch_with_streaming_review(pdf_paths, summary, ticker, batch.dry_run, batch.debug_mode,
                                                      options, workers);
    } else if (workers > 1) {
      process_batch_in_parallel(pdf_paths, summary, ticker, batch.dry_run, batch.debug_mode, options, workers);
    } else {
      process_batch_sequentially(pdf_paths, summary, ticker, batch.dry_run, batch.debug_mode, options);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A stop that came after the last document was handled ends a complete batch.
  if (batch_stop_requested() && summary.processed < total) {
    summary.stopped = true;
    report::line("Stopped on request: " + std::to_string(total - summary.processed) + " of " +
                 std::to_string(total) + " documents were left as they were.");
  }

  // A journal that stopped the batch is its error, reported once, and the final line says so.
  const std::optional<std::string> journal_failure = batch.dry_run ? std::nullopt : journal.failure();
  if (journal_failure) {
    summary.errors += 1;
    report::line("Could not record the rename journal: " + *journal_failure);
  }

  summary.elapsed_seconds = ticker.elapsed_seconds();
  ticker.stop();
  stages.unload_model();
  if (summary.processed > 0) {
    write_progress(summary.processed, summary.processed, batch_summary_message(summary, batch.dry_run));
  }
  if (corrected > 0) {
    summary.needs_review = std::max(0, summary.needs_review - corrected);
    write_progress(summary.processed, summary.processed, batch_summary_message(summary, batch.dry_run));
  }
  if (!batch.dry_run) {
    std::vector<const RenameResult*> renamed;
    for (const ResultPtr& result : summary.rename_results) {
      if (result->renamed) renamed.push_back(result.get());
    }
    try {
      // The final list in batch order; the side log of the renames as they happened goes with it.
      journal.record(renamed);
    } catch (const std::exception& error) {
      if (!journal_failure) {
        summary.errors += 1;
        report::line("Could not record the rename journal: " + std::string(error.what()));
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  return summary;
}

}  // namespace

BatchSummary main(const std::vector<std::string>& args, const BatchOptions& options) {
  return single_active_batch([&] { return run_batch(args, options); });
}

}  // namespace velmar
