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

// One batch recorded while it runs, so that a batch that ends early (stopped,
// killed or crashed) leaves every rename made so far in the journal. The
// batch joins the journal with its first entry; every later write replaces
// its entries. Thread-safe.
class RenameJournalBatch {
 public:
  struct NotedEntry {
    std::string original_path;
    std::string renamed_path;
  };

  explicit RenameJournalBatch(std::string source, JournalPath path = std::nullopt);

  // Notes the result's paths as they are now (again, for a result noted
  // before) and writes the batch. Call it on the thread that owns the result.
  Table note(const RenameResult& result);
  // Replaces the noted results by these, in this order, and writes the batch.
  Table record(const std::vector<const RenameResult*>& results);

 private:
  Table write_locked();

  std::mutex mutex_;
  std::string source_;
  JournalPath path_;
  std::string batch_id_;
  std::string created_at_;
  std::vector<std::pair<const RenameResult*, std::optional<NotedEntry>>> noted_;
};

// Whether the newest batch can be undone (status "empty", "available", "error").
Table rename_journal_status(const JournalPath& path = std::nullopt);

// The retained entries, newest batch first, with file names only (status
// "available", "empty", "error").
Table rename_history(const JournalPath& path = std::nullopt);

// Replaces the journal with an empty one; an invalid journal counts as empty
// (status "cleared", "error"). No document is touched.
Table clear_rename_history(const JournalPath& path = std::nullopt);

// Restores the original names of the newest batch, checking every entry first
// and moving the restored ones back when a step fails; never replaces a file
// (status "empty", "blocked", "failed", "undone", "error"). The caller holds
// the batch lock.
Table undo_latest_rename_batch(const JournalPath& path = std::nullopt);

}  // namespace velmar
