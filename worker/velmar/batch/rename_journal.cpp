#include "velmar/batch/rename_journal.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "velmar/foundation/config.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/clock.h"
#include "velmar/support/digest.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace stdfs = std::filesystem;

namespace {

const std::string INVALID_JOURNAL = "The rename journal is invalid.";
const std::string UNSUPPORTED_FORMAT = "The rename journal uses an unsupported format.";
const std::string INVALID_BATCH = "The rename journal contains an invalid batch.";
const std::string INVALID_ENTRY = "The rename journal contains an invalid entry.";
const std::string INVALID_PATH = "The rename journal contains an invalid path.";
const std::string NOTHING_TO_UNDO = "There is no rename batch to undo.";
const std::string UNDO_BLOCKED =
    "Undo was not started because one or more filenames are no longer safe to restore. No filenames were "
    "changed. Move or rename the conflicting file, then try again.";

stdfs::path journal_file(const JournalPath& path) { return path ? *path : rename_journal_path(); }

stdfs::path lock_file(const stdfs::path& journal) {
  stdfs::path lock = journal;
  lock += ".lock";
  return lock;
}

std::string counted(int64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

Table empty_journal() { return Table{{"schema_version", RENAME_JOURNAL_SCHEMA_VERSION}, {"batches", List{}}}; }

stdfs::path absolute_path(const stdfs::path& path) { return fs::absolute(fs::expand_user(path.string())); }

bool is_absolute_text(const Value& value) { return value.is_string() && stdfs::path(value.as_string()).is_absolute(); }

void validate_journal(const Value& data) {
  if (!data.is_table()) throw RenameJournalError(INVALID_JOURNAL);
  const Table& journal = data.as_table();
  if (journal.get("schema_version") != Value(RENAME_JOURNAL_SCHEMA_VERSION))
    throw RenameJournalError(UNSUPPORTED_FORMAT);
  const Value& batches = journal.get("batches");
  if (!batches.is_list()) throw RenameJournalError(INVALID_JOURNAL);
  for (const Value& batch : batches.as_list()) {
    if (!batch.is_table() || !batch.as_table().get("entries").is_list()) throw RenameJournalError(INVALID_BATCH);
    for (const Value& entry : batch.as_table().get("entries").as_list()) {
      if (!entry.is_table()) throw RenameJournalError(INVALID_ENTRY);
      if (!is_absolute_text(entry.as_table().get("original_path")) ||
          !is_absolute_text(entry.as_table().get("renamed_path")))
        throw RenameJournalError(INVALID_PATH);
    }
  }
}

// The file's bytes; none when there is no file. Other failures are passed on.
std::optional<std::string> read_journal_bytes(const stdfs::path& path) {
  try {
    return fs::read_file(path);
  } catch (const stdfs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

Table parse_journal(std::string_view bytes) {
  Value data = json::parse(bytes);
  validate_journal(data);
  return std::move(data.as_table());
}

Table load_journal(const stdfs::path& path) {
  std::optional<std::string> bytes = read_journal_bytes(path);
  if (!bytes) return empty_journal();
  return parse_journal(*bytes);
}

void write_journal(const stdfs::path& path, const Table& journal) {
  json::WriteOptions options{.sort_keys = false, .ensure_ascii = false, .compact = false, .indent = 2};
  atomic_write_file(path, json::dump(journal, options) + "\n", /*sync_folder=*/true);
}

List& batches_of(Table& journal) { return journal["batches"].as_list(); }

// The newest batch when it can still be undone.
Table* latest_available_batch(Table& journal) {
  List& batches = batches_of(journal);
  if (batches.empty()) return nullptr;
  Table& batch = batches.back().as_table();
  if (batch.get("undone_at").truthy()) return nullptr;
  if (batch.get("entries").as_list().empty()) return nullptr;
  return &batch;
}

struct Entry {
  std::string original_path;
  std::string renamed_path;
};

std::vector<Entry> entries_of(const Table& batch) {
  std::vector<Entry> entries;
  for (const Value& entry : batch.get("entries").as_list())
    entries.push_back({entry.as_table().get("original_path").as_string(),
                       entry.as_table().get("renamed_path").as_string()});
  return entries;
}

std::string file_name_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return stdfs::path(trimmed).filename().string();
}

// ---- recording --------------------------------------------------------------

// The entry a result stands for: both paths absolute, or none when the name
// did not change. A path that is not valid UTF-8 cannot be stored.
std::optional<RenameJournalBatch::NotedEntry> entry_of(const RenameResult& result) {
  if (!result.original_path || !result.final_path) return std::nullopt;
  std::string original = absolute_path(*result.original_path).string();
  std::string renamed = absolute_path(*result.final_path).string();
  if (original == renamed) return std::nullopt;
  if (!text::is_valid_utf8(original) || !text::is_valid_utf8(renamed)) {
    // The journal is UTF-8 JSON; a repaired path would undo to the wrong name.
    report::line("Could not record the rename of " + text::repair_utf8(original) +
                 " in the rename journal: the path is not valid UTF-8.");
    return std::nullopt;
  }
  return RenameJournalBatch::NotedEntry{std::move(original), std::move(renamed)};
}

// ---- undo ---------------------------------------------------------------------

std::vector<std::string> preflight_undo(const std::vector<Entry>& entries) {
  std::vector<std::string> problems;
  for (const Entry& entry : entries) {
    if (!fs::is_regular_file(entry.renamed_path)) problems.push_back("Renamed file is missing: " + entry.renamed_path);
    if (fs::lexists(entry.original_path))
      problems.push_back("Original filename is already in use: " + entry.original_path);
  }
  return problems;
}

Table undo_reply(bool success, int64_t count, std::string_view status, std::string message) {
  return Table{{"success", success}, {"count", count}, {"status", status}, {"message", std::move(message)}};
}

Table journal_read_error(const std::string& error) {
  return undo_reply(false, 0, "error", "The rename journal could not be read: " + error);
}

}  // namespace

stdfs::path rename_journal_path() { return settings().USER_CONFIG_PATH.parent_path() / "rename-journal.json"; }

RenameJournalBatch::RenameJournalBatch(std::string source, JournalPath path)
    : source_(std::move(source)), path_(std::move(path)) {}

Table RenameJournalBatch::note(const RenameResult& result) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::optional<NotedEntry> entry = entry_of(result);
  auto found = std::find_if(noted_.begin(), noted_.end(), [&](const auto& item) { return item.first == &result; });
  if (found != noted_.end()) {
    found->second = std::move(entry);
  } else {
    noted_.emplace_back(&result, std::move(entry));
  }
  return write_locked();
}

Table RenameJournalBatch::record(const std::vector<const RenameResult*>& results) {
  std::lock_guard<std::mutex> guard(mutex_);
  noted_.clear();
  for (const RenameResult* result : results) {
    if (result) noted_.emplace_back(result, entry_of(*result));
  }
  return write_locked();
}

Table RenameJournalBatch::write_locked() {
  List entries;
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& [result, entry] : noted_) {
    if (!entry || !taken.insert({entry->original_path, entry->renamed_path}).second) continue;
    entries.push_back(Table{{"original_path", entry->original_path}, {"renamed_path", entry->renamed_path}});
  }
  // Without an entry the journal is not touched, unless this batch is in it already.
  if (entries.empty() && batch_id_.empty()) return Table{{"recorded", false}, {"count", 0}};

  const int64_t count = static_cast<int64_t>(entries.size());
  const stdfs::path journal_path = journal_file(path_);
  ExclusiveFileLock lock(lock_file(journal_path));
  Table journal = load_journal(journal_path);
  List& batches = batches_of(journal);
  Table* batch = nullptr;
  if (!batch_id_.empty()) {
    for (Value& value : batches) {
      if (value.as_table().get("id") == Value(batch_id_)) batch = &value.as_table();
    }
  }
  if (batch != nullptr) {
    batch->set("entries", std::move(entries));
  } else {
    if (batch_id_.empty()) {
      batch_id_ = digest::uuid4();
      created_at_ = clock::utc_now_iso(true);
    }
    batches.push_back(Table{{"id", batch_id_},
                            {"created_at", created_at_},
                            {"source", source_},
                            {"undone_at", nullptr},
                            {"entries", std::move(entries)}});
    if (batches.size() > MAX_RENAME_BATCHES)
      batches.erase(batches.begin(), batches.end() - static_cast<std::ptrdiff_t>(MAX_RENAME_BATCHES));
  }
  write_journal(journal_path, journal);
  if (count == 0) return Table{{"recorded", false}, {"count", 0}};
  return Table{{"recorded", true}, {"count", count}, {"batch_id", batch_id_}};
}

Table record_rename_batch(const std::vector<RenameResult>& results, std::string_view source, const JournalPath& path) {
  std::vector<const RenameResult*> pointers;
  for (const RenameResult& result : results) pointers.push_back(&result);
  return RenameJournalBatch(std::string(source), path).record(pointers);
}

Table record_rename_batch(const std::vector<std::shared_ptr<RenameResult>>& results, std::string_view source,
                          const JournalPath& path) {
  std::vector<const RenameResult*> pointers;
  for (const auto& result : results) pointers.push_back(result.get());
  return RenameJournalBatch(std::string(source), path).record(pointers);
}

Table rename_journal_status(const JournalPath& path) {
  try {
    const stdfs::path journal_path = journal_file(path);
    ExclusiveFileLock lock(lock_file(journal_path));
    Table journal = load_journal(journal_path);
    const Table* batch = latest_available_batch(journal);
    if (!batch)
      return Table{{"available", false}, {"count", 0}, {"status", "empty"}, {"message", NOTHING_TO_UNDO}};
    const int64_t count = static_cast<int64_t>(batch->get("entries").as_list().size());
    return Table{{"available", true},
                 {"count", count},
                 {"batch_id", batch->get("id")},
                 {"created_at", batch->get("created_at")},
                 {"source", batch->get("source").string_or("rename")},
                 {"status", "available"},
                 {"message", "Undo the latest rename batch (" + counted(count, "file", "files") + ")."}};
  } catch (const std::exception& e) {
    return Table{{"available", false},
                 {"count", 0},
                 {"status", "error"},
                 {"message", std::string("The rename journal could not be read: ") + e.what()}};
  }
}

Table rename_history(const JournalPath& path) {
  const stdfs::path journal_path = journal_file(path);
  try {
    ExclusiveFileLock lock(lock_file(journal_path));
    Table journal = load_journal(journal_path);
    List entries;
    const List& batches = batches_of(journal);
    for (auto batch_value = batches.rbegin(); batch_value != batches.rend(); ++batch_value) {
      const Table& batch = batch_value->as_table();
      const std::string batch_id = batch.get("id").string_or("");
      size_t index = 0;
      for (const Entry& entry : entries_of(batch)) {
        entries.push_back(Table{{"id", batch_id + ":" + std::to_string(index++)},
                                {"batch_id", batch.get("id")},
                                {"renamed_at", batch.get("created_at").string_or("")},
                                {"source", batch.get("source").string_or("rename")},
                                {"original_filename", file_name_of(entry.original_path)},
                                {"new_filename", file_name_of(entry.renamed_path)},
                                {"undone_at", batch.get("undone_at")}});
      }
    }
    const int64_t count = static_cast<int64_t>(entries.size());
    std::string message = count > 0 ? "Showing " + counted(count, "retained rename", "retained renames") + "."
                                     : "No renamed files have been recorded yet.";
    return Table{{"schema_version", RENAME_JOURNAL_SCHEMA_VERSION},
                 {"can_clear", count > 0},
                 {"entries", std::move(entries)},
                 {"status", count > 0 ? "available" : "empty"},
                 {"message", std::move(message)}};
  } catch (const std::exception& e) {
    return Table{{"schema_version", RENAME_JOURNAL_SCHEMA_VERSION},
                 {"can_clear", fs::lexists(journal_path)},
                 {"entries", List{}},
                 {"status", "error"},
                 {"message", std::string("The rename history could not be read: ") + e.what()}};
  }
}

Table clear_rename_history(const JournalPath& path) {
  try {
    const stdfs::path journal_path = journal_file(path);
    ExclusiveFileLock lock(lock_file(journal_path));
    int64_t cleared_batches = 0;
    int64_t cleared_entries = 0;
    if (std::optional<std::string> bytes = read_journal_bytes(journal_path)) {
      try {
        Table journal = parse_journal(*bytes);
        for (const Value& batch : batches_of(journal)) {
          ++cleared_batches;
          cleared_entries += static_cast<int64_t>(batch.as_table().get("entries").as_list().size());
        }
      } catch (const json::ParseError&) {
        // Unreadable content is what clearing is for: it counts as nothing.
      } catch (const RenameJournalError&) {
      }
    }
    write_journal(journal_path, empty_journal());
    return Table{{"success", true},
                 {"cleared_batches", cleared_batches},
                 {"cleared_entries", cleared_entries},
                 {"status", "cleared"},
                 {"message", "Cleared " + counted(cleared_entries, "retained rename", "retained renames") + "."}};
  } catch (const std::exception& e) {
    return Table{{"success", false},
                 {"cleared_batches", 0},
                 {"cleared_entries", 0},
                 {"status", "error"},
                 {"message", std::string("The rename history could not be cleared: ") + e.what()}};
  }
}

Table undo_latest_rename_batch(const JournalPath& path) {
  const stdfs::path journal_path = journal_file(path);
  std::optional<ExclusiveFileLock> lock;
  Table journal;
  try {
    lock.emplace(lock_file(journal_path));
    journal = load_journal(journal_path);
  } catch (const std::exception& e) {
    return journal_read_error(e.what());
  }

  Table* batch = latest_available_batch(journal);
  if (!batch) return undo_reply(false, 0, "empty", NOTHING_TO_UNDO);
  const std::vector<Entry> entries = entries_of(*batch);

  std::vector<std::string> problems = preflight_undo(entries);
  if (!problems.empty()) {
    Table reply = undo_reply(false, 0, "blocked", UNDO_BLOCKED);
    List problem_list(problems.begin(), problems.end());
    reply.set("problems", std::move(problem_list));
    return reply;
  }

  std::vector<const Entry*> restored;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    try {
      rename_file_no_replace(entry->renamed_path, entry->original_path);
      restored.push_back(&*entry);
    } catch (const std::exception& e) {
      std::vector<std::string> rollback_errors;
      for (auto done = restored.rbegin(); done != restored.rend(); ++done) {
        try {
          rename_file_no_replace((*done)->original_path, (*done)->renamed_path);
        } catch (const std::exception& rollback_error) {
          rollback_errors.emplace_back(rollback_error.what());
        }
      }
      std::string message = rollback_errors.empty()
                                ? std::string("Undo failed and Talvesh restored the renamed batch: ") + e.what()
                                : std::string("Undo failed and Talvesh could not fully restore the renamed batch: ") +
                                      e.what();
      Table reply = undo_reply(false, 0, "failed", std::move(message));
      reply.set("rollback_errors", List(rollback_errors.begin(), rollback_errors.end()));
      return reply;
    }
  }

  const int64_t count = static_cast<int64_t>(entries.size());
  const Value batch_id = batch->get("id");
  batch->set("undone_at", clock::utc_now_iso(true));
  try {
    write_journal(journal_path, journal);
  } catch (const std::exception& e) {
    // The files stay restored; a later undo finds them missing and is blocked.
    return journal_read_error(e.what());
  }
  Table reply{{"success", true},
              {"count", count},
              {"batch_id", batch_id},
              {"status", "undone"},
              {"message", "Restored " + counted(count, "filename", "filenames") + "."}};
  return reply;
}

}  // namespace velmar
