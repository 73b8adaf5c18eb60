// The rename journal: the record of the renames the worker made, kept so the
// latest batch can be undone and the main application can list the history.
// Every operation takes the journal's lock for its whole read-modify-write
// cycle. Replies are JSON-ready tables; the command line prints them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar/foundation/models.h"
#include "velmar/support/value.h"

namespace velmar {

inline constexpr int RENAME_JOURNAL_SCHEMA_VERSION = 1;
inline constexpr size_t MAX_RENAME_BATCHES = 100;

// A journal file that does not hold a valid journal; what() is the message
// the replies quote ("The rename journal contains an invalid path.").
class RenameJournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// rename-journal.json beside the user's config.toml.
std::filesystem::path rename_journal_path();

// Every operation below uses `path`, or rename_journal_path() when none.
using JournalPath = std::optional<std::filesystem::path>;

// Appends one batch of the results that changed a file's name (the others
// drop out) and keeps the newest MAX_RENAME_BATCHES. Without such a result
// the journal file is not touched. A path that is not valid UTF-8 cannot be
// stored: that entry is left out and named in a message line. Reply:
// {recorded, count[, batch_id]}. Throws when the journal cannot be read,
// is invalid, or cannot be written.
Table record_rename_batch(const std::vector<RenameResult>& results, std::string_view source,
                          const JournalPath& path = std::nullopt);
Table record_rename_batch(const std::vector<std::shared_ptr<RenameResult>>& results, std::string_view source,
                          const JournalPath& path = std::nullopt);

// The journal could not take a rename that is about to happen (a journal
// that is not valid, a full disk, a data folder that cannot be written): the
// rename must not go ahead. what() is the journal's own error.
class RenameJournalUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One batch recorded while it runs, so that a batch that ends at any instant
// (stopped, killed, crashed) leaves every rename it made undoable. Each
// rename is written as an intent to a side log of the batch before it
// happens, and confirmed after; the log
// ("rename-journal.json.<batch id>.log", locked while the batch lives) is
// folded into the journal by record() or, after a kill, by the next
// operation that opens the journal. An intent that was never confirmed
// counts only when the files show the rename went through. Appending keeps
// the cost of a rename the same however long the batch. Thread-safe.
class RenameJournalBatch {
 public:
  struct NotedEntry {
    std::string original_path;
    std::string renamed_path;
  };

  explicit RenameJournalBatch(std::string source, JournalPath path = std::nullopt);
  // Folds a side log that record() did not (an early end) into the journal.
  ~RenameJournalBatch();
  RenameJournalBatch(const RenameJournalBatch&) = delete;
  RenameJournalBatch& operator=(const RenameJournalBatch&) = delete;

  // Before a rename: `original` is about to become `renamed`. Throws
  // RenameJournalUnavailable when that cannot be written down, and on every
  // call after any write of this batch failed.
  void intend(const std::filesystem::path& original, const std::filesystem::path& renamed);
  // After the rename went through. Never throws: a failure is kept (see
  // failure()) and stops the next intend().
  void confirm(const std::filesystem::path& original, const std::filesystem::path& renamed);
  // A rename made without intend() (a review's), written down after it.
  Table note(const RenameResult& result);
  // The batch's renames in batch order, written into the journal at once;
  // intents of renames that went through but are missing here are kept too.
  // Throws when the journal cannot be read, is invalid, or cannot be written.
  Table record(const std::vector<const RenameResult*>& results);
  // The first write of this batch that failed, if one did.
  std::optional<std::string> failure() const;

 private:
  struct Intent {
    NotedEntry entry;
    bool confirmed = false;
  };
  void open_log_locked();
  void append_locked(const Table& line, bool sync);
  void close_log_locked();

  mutable std::mutex mutex_;
  std::string source_;
  JournalPath path_;
  std::string batch_id_;
  std::string created_at_;
  std::filesystem::path log_path_;
  int log_fd_ = -1;
  std::vector<Intent> intents_;
  std::optional<std::string> failure_;
};

// Whether the newest batch can be undone (status "empty", "available",
// "error"). A batch whose undo was interrupted is offered with
// `interrupted` true: undoing again finishes it.
Table rename_journal_status(const JournalPath& path = std::nullopt);

// The retained entries, newest batch first, with file names only (status
// "available", "empty", "error").
Table rename_history(const JournalPath& path = std::nullopt);

// Replaces the journal with an empty one; an invalid journal counts as empty
// (status "cleared", "error"). No document is touched.
Table clear_rename_history(const JournalPath& path = std::nullopt);

// Restores the original names of the newest batch, checking every entry first
// and moving the restored ones back when a step fails; never replaces a file
// (status "empty", "blocked", "failed", "undone", "error"). The undo is
// written down (with the identity of each renamed file) before the first
// file moves, so an undo that was killed part-way completes when run again:
// an entry counts as restored only when its renamed name is gone and the
// original name holds that same file. The caller holds the batch lock.
Table undo_latest_rename_batch(const JournalPath& path = std::nullopt);

}  // namespace velmar
