/*
 * Keeps a JSON journal of rename batches so the newest can be undone. A running batch writes an
 * intent to its own side log before a rename and a confirmation after it; record then moves the
 * batch into the journal and drops the log. The batch keeps its log locked while it runs, so the
 * other operations can tell a live log from one left by a killed batch, whose renames they fold
 * in. Undo first stores which file each entry is, so an interrupted run can be resumed. The
 * journal is read and written under a lock file.
 */
#include "velmar/batch/rename_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "velmar/foundation/config.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/clock.h"
#include "velmar/support/digest.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/kill_point.h"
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

using NotedEntry = RenameJournalBatch::NotedEntry;

// Without an explicit path the journal beside the user configuration is used.
stdfs::path journal_file(const JournalPath& path) { return path ? *path : rename_journal_path(); }

// Appends to the file name instead of adding a path component: "rename-journal.json" gives
// "rename-journal.json.lock". A separate file can be locked even when there is no journal yet.
stdfs::path lock_file(const stdfs::path& journal) {
  stdfs::path lock = journal;
  lock += ".lock";
  return lock;
}

// Only a count of exactly 1 takes the singular: 1 gives "1 file", while 0 gives "0 files".
std::string counted(int64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

// Stands in for a journal file that does not exist and is also what clearing writes, so it has to
// pass validate_journal itself.
Table empty_journal() { return Table{{"schema_version", RENAME_JOURNAL_SCHEMA_VERSION}, {"batches", List{}}}; }

// Paths are stored absolute so that an undo started from another working directory still finds the
// files.
stdfs::path absolute_path(const stdfs::path& path) { return fs::absolute(fs::expand_user(path.string())); }

bool is_absolute_text(const Value& value) { return value.is_string() && stdfs::path(value.as_string()).is_absolute(); }

// Throws on the first part with the wrong shape. Code after it reads batches, entries and both
// paths without checking their types again, so a check removed here must be added there. The id,
// times and source are not checked, which is why they are read with defaults elsewhere.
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
      // A relative path would point to a different file depending on the working directory of the
      // process that runs the undo.
      if (!is_absolute_text(entry.as_table().get("original_path")) ||
          !is_absolute_text(entry.as_table().get("renamed_path")))
        throw RenameJournalError(INVALID_PATH);
    }
  }
}

// The file's bytes; none when there is no file. Anything but a regular file
// fails at once (a FIFO would hang the reader). Other failures are passed on.
std::optional<std::string> read_journal_bytes(const stdfs::path& path) { return read_regular_file(path); }

// Content that is not JSON and content with the wrong shape raise different exception types;
// clear_rename_history catches both to treat a broken journal as empty.
Table parse_journal(std::string_view bytes) {
  Value data = json::parse(bytes);
  validate_journal(data);
  return std::move(data.as_table());
}

Table load_journal(const stdfs::path& path) {
  std::optional<std::string> bytes = read_journal_bytes(path);
  // No file means that nothing has been recorded yet, not that something failed.
  if (!bytes) return empty_journal();
  return parse_journal(*bytes);
}

void write_journal(const stdfs::path& path, const Table& journal) {
  json::WriteOptions options{.sort_keys = false, .ensure_ascii = false, .compact = false, .indent = 2};
  // The folder is synced here, unlike for the progress files, because side logs are removed on the
  // strength of this write. A failure is thrown to the caller, which must then leave those logs in
  // place.
  atomic_write_file(path, json::dump(journal, options) + "\n", /*sync_folder=*/true);
}

// Expects a validated or empty journal. The list is returned by reference, so changes to it end up
// in the next write_journal of the same table.
List& batches_of(Table& journal) { return journal["batches"].as_list(); }

// The newest batch when it can still be undone.
Table* latest_available_batch(Table& journal) {
  List& batches = batches_of(journal);
  if (batches.empty()) return nullptr;
  Table& batch = batches.back().as_table();
  // Only the last batch is looked at. Once it has been undone, the older ones are not offered,
  // even if they were never undone themselves.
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

// A trailing slash would make filename() empty, so it is cut first: "/docs/scan/" becomes
// "/docs/scan" and gives "scan". The size check keeps a lone "/" from being cut down to nothing.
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
  // Compared after both are made absolute, so a relative and an absolute spelling of one path
  // count as no change.
  if (original == renamed) return std::nullopt;
  if (!text::is_valid_utf8(original) || !text::is_valid_utf8(renamed)) {
    // The journal is UTF-8 JSON; a repaired path would undo to the wrong name.
    report::line("Could not record the rename of " + text::repair_utf8(original) +
                 " in the rename journal: the path is not valid UTF-8.");
    return std::nullopt;
  }
  return RenameJournalBatch::NotedEntry{std::move(original), std::move(renamed)};
}

// ---- side logs -------------------------------------------------------------

// One line of a side log: compact JSON and a line feed, written in one call.
std::string log_line(const Table& line) { return json::dump(line, json::COMPACT_RAW) + "\n"; }

// The length is tested first, so the later index and offsets stay inside the string. For
// "rename-journal.json", 19 characters long, only names of 19 + 1 + 36 + 4 = 60 characters pass,
// which keeps out the journal itself and its ".lock" file.
bool is_side_log_of(const std::string& entry, const std::string& journal_name) {
  // "<journal name>.<36-character batch id>.log"
  return entry.size() == journal_name.size() + 1 + 36 + 4 && entry.compare(0, journal_name.size(), journal_name) == 0 &&
         entry[journal_name.size()] == '.' && entry.compare(entry.size() - 4, 4, ".log") == 0;
}

// The log lies in the journal's own folder, where open_side_logs looks for it, and its name must
// keep the form that is_side_log_of accepts.
stdfs::path side_log_path(const stdfs::path& journal, const std::string& batch_id) {
  return journal.parent_path() / (journal.filename().string() + "." + batch_id + ".log");
}

struct LoggedBatch {
  std::string id;
  std::string created_at;
  std::string source;
  // The position in this list is the number a confirmation line refers to.
  std::vector<std::pair<RenameJournalBatch::NotedEntry, bool>> intents;  // entry, confirmed
};

// What a side log says; none when not even its first line is whole. A line
// cut short (a kill or a full disk while it was written) ends the reading.
std::optional<LoggedBatch> parse_side_log(std::string_view bytes) {
  std::optional<LoggedBatch> logged;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    // A last line without its line feed was cut short or is still being written, so it is not used
    // even if it would parse.
    if (end == std::string_view::npos) break;
    Value line;
    try {
      line = json::parse(bytes.substr(start, end - start));
    } catch (const std::exception&) {
      break;
    }
    start = end + 1;
    if (!line.is_table()) break;
    const Table& fields = line.as_table();
    if (!logged) {
      // The first line must carry the batch's id; without it the intents could not be tied to a
      // batch, so nothing is returned.
      if (!fields.get("id").is_string()) break;
      logged = LoggedBatch{fields.get("id").as_string(), fields.get("created_at").string_or(""),
                           fields.get("source").string_or("rename"), {}};
    } else if (fields.get("intent").is_int()) {
      // Intents are numbered from 0 without gaps, so the number must equal the count read so far.
      // After intents 0 and 1 the next must be 2; anything else means a line is lost, and later
      // confirmations could mark the wrong rename.
      if (fields.get("intent").as_int() != static_cast<int64_t>(logged->intents.size()) ||
          !is_absolute_text(fields.get("original_path")) || !is_absolute_text(fields.get("renamed_path")))
        break;
      logged->intents.push_back(
          {{fields.get("original_path").as_string(), fields.get("renamed_path").as_string()}, false});
    } else if (fields.get("confirmed").is_int()) {
      const int64_t index = fields.get("confirmed").as_int();
      // A confirmation may refer only to an intent already read. Reading ends at a bad one, but
      // what was collected before it is kept.
      if (index < 0 || index >= static_cast<int64_t>(logged->intents.size())) break;
      logged->intents[static_cast<size_t>(index)].second = true;
    }
  }
  return logged;
}

// The renames among the intents that went through, in order, each once. A
// later attempt for the same document replaces an earlier one (a name taken
// meanwhile); an intent never confirmed counts when its file has left the
// original name for the new one.
std::vector<RenameJournalBatch::NotedEntry> renames_made(
    const std::vector<std::pair<RenameJournalBatch::NotedEntry, bool>>& intents) {
  std::map<std::string, size_t> last_attempt;
  // Later intents overwrite earlier ones, leaving the last index for each original. With A to B as
  // intent 0 and A to C as intent 1, A maps to 1, so only the rename to C is considered below.
  for (size_t i = 0; i < intents.size(); ++i) last_attempt[intents[i].first.original_path] = i;
  std::vector<RenameJournalBatch::NotedEntry> made;
  std::set<std::pair<std::string, std::string>> taken;
  for (size_t i = 0; i < intents.size(); ++i) {
    const auto& [entry, confirmed] = intents[i];
    if (last_attempt[entry.original_path] != i || entry.original_path == entry.renamed_path) continue;
    // The files decide when the confirmation is missing, as after a kill between the rename and
    // the confirm. If the original name is still there, the rename is taken as not done. lexists
    // also counts a symbolic link whose target is gone.
    const bool went_through = confirmed || (fs::lexists(entry.renamed_path) && !fs::lexists(entry.original_path));
    if (went_through && taken.insert({entry.original_path, entry.renamed_path}).second) made.push_back(entry);
  }
  return made;
}

List entry_list(const std::vector<RenameJournalBatch::NotedEntry>& entries) {
  List list;
  for (const auto& entry : entries)
    list.push_back(Table{{"original_path", entry.original_path}, {"renamed_path", entry.renamed_path}});
  return list;
}

// A null undone_at marks the batch as not undone. The undo fields undo_started_at and file_id are
// missing until an undo begins.
Table batch_table(const std::string& id, const std::string& created_at, const std::string& source, List entries) {
  return Table{{"id", id},
               {"created_at", created_at},
               {"source", source},
               {"undone_at", nullptr},
               {"entries", std::move(entries)}};
}

// New batches are appended, so the oldest are at the front and go first: with a limit of 3, a list
// of 5 loses its first 2. The size check is needed because end() minus the limit would otherwise
// lie before begin().
void keep_newest_batches(List& batches) {
  if (batches.size() > MAX_RENAME_BATCHES)
    batches.erase(batches.begin(), batches.end() - static_cast<std::ptrdiff_t>(MAX_RENAME_BATCHES));
}

// A side log opened to be read: one whose batch has ended is locked here and
// so ours to fold in and remove; one still locked by its batch is live.
struct SideLog {
  stdfs::path path;
  // Owns the descriptor, and with it the lock on the log if one was obtained; closing it gives up
  // both. -1 means there is none.
  int fd = -1;
  bool live = false;
  std::optional<LoggedBatch> logged;

  SideLog() = default;
  // The source gives up its descriptor, since a second close would hit a closed number or one that
  // has been reused for another file.
  SideLog(SideLog&& other) noexcept : path(std::move(other.path)), fd(other.fd), live(other.live),
                                      logged(std::move(other.logged)) { other.fd = -1; }
  SideLog& operator=(SideLog&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far is closed first, or it would leak together with its lock.
      if (fd >= 0) ::close(fd);
      path = std::move(other.path);
      fd = other.fd;
      live = other.live;
      logged = std::move(other.logged);
      other.fd = -1;
    }
    return *this;
  }
  ~SideLog() {
    if (fd >= 0) ::close(fd);
  }
};

// Finds the side logs beside the journal, tries to lock each one and reads it. The caller must
// hold the journal lock, because a batch creates and locks its log under that lock; otherwise a
// log just created but not yet locked would pass for an ended one.
std::vector<SideLog> open_side_logs(const stdfs::path& journal) {
  std::vector<SideLog> logs;
  const std::string journal_name = journal.filename().string();
  std::error_code error;
  const stdfs::path folder = journal.has_parent_path() ? journal.parent_path() : stdfs::path(".");
  // A folder that cannot be opened gives an empty iteration, so a missing folder simply has no
  // side logs.
  for (const auto& item : stdfs::directory_iterator(folder, error)) {
    const std::string name = item.path().filename().string();
    if (!is_side_log_of(name, journal_name)) continue;
    SideLog log;
    log.path = item.path();
    // O_NONBLOCK keeps the open from hanging on a FIFO with a matching name, and O_NOFOLLOW
    // refuses a symbolic link. What is not a regular file is dropped below.
    log.fd = ::open(log.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (log.fd < 0 || ::fstat(log.fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // The running batch holds this lock through its own descriptor, so failing to get it marks the
    // log as live. Getting it also keeps the log ours until the SideLog is destroyed.
    log.live = ::flock(log.fd, LOCK_EX | LOCK_NB) != 0;
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    // A read interrupted by a signal is repeated. Another read error ends the loop, and the bytes
    // read so far are parsed.
    while ((n = ::read(log.fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) bytes.append(buffer, static_cast<size_t>(n));
    }
    log.logged = parse_side_log(bytes);
    logs.push_back(std::move(log));
  }
  // Ended batches are appended to the journal in this order, and undo takes the last one, so the
  // order decides which batch is the newest. Logs without a readable first line compare as an
  // empty time and come first; equal times are ordered by path.
  std::sort(logs.begin(), logs.end(), [](const SideLog& a, const SideLog& b) {
    const std::string left = a.logged ? a.logged->created_at : "";
    const std::string right = b.logged ? b.logged->created_at : "";
    return left != right ? left < right : a.path < b.path;
  });
  return logs;
}

// The journal as stored plus the batches of side logs whose batch ended
// without folding them in (killed). `live` gets the batches still running.
struct JournalView {
  Table journal;
  bool folded_in = false;            // the journal gained a batch from a side log
  std::vector<SideLog> ended_logs;   // to remove once the journal is written
  // Built from logs that are still locked. They are shown by the queries but not stored, as their
  // batches will record themselves.
  std::vector<Table> live_batches;
};

// Reads the journal and folds in the ended side logs in memory; nothing is written or removed
// until store_folded_logs. The caller must hold the journal lock. skip_batch_id leaves out the
// caller's own log, whose content record already has in memory.
JournalView load_journal_view(const stdfs::path& path, const std::string& skip_batch_id = "") {
  JournalView view;
  view.journal = load_journal(path);
  std::set<std::string> known;
  // Ids already in the journal, so a log that outlived its own folding is not added a second time.
  for (const Value& batch : batches_of(view.journal)) known.insert(batch.as_table().get("id").string_or(""));
  for (SideLog& log : open_side_logs(path)) {
    if (log.logged && log.logged->id == skip_batch_id) continue;
    if (log.live) {
      // A live log whose first line is not whole yet has nothing to show.
      if (!log.logged) continue;
      std::vector<RenameJournalBatch::NotedEntry> made = renames_made(log.logged->intents);
      if (!made.empty())
        view.live_batches.push_back(
            batch_table(log.logged->id, log.logged->created_at, log.logged->source, entry_list(made)));
      // A live log is not put into ended_logs, so it is not removed while its batch still writes
      // to it.
      continue;
    }
    // Already in the journal when the kill came between writing it and removing the log.
    if (log.logged && !known.count(log.logged->id)) {
      std::vector<RenameJournalBatch::NotedEntry> made = renames_made(log.logged->intents);
      if (!made.empty()) {
        batches_of(view.journal)
            .push_back(batch_table(log.logged->id, log.logged->created_at, log.logged->source, entry_list(made)));
        known.insert(log.logged->id);
        view.folded_in = true;
      }
    }
    // Logs that added nothing are queued for removal too: those already in the journal, those
    // without a completed rename and those without a readable first line.
    view.ended_logs.push_back(std::move(log));
  }
  keep_newest_batches(batches_of(view.journal));
  return view;
}

// The files are removed while their locks are still held; clear() then closes the descriptors. A
// file that cannot be removed stays, and its id in the journal keeps it from being added twice.
void remove_ended_logs(std::vector<SideLog>& logs) {
  for (SideLog& log : logs) {
    std::error_code ignored;
    stdfs::remove(log.path, ignored);
  }
  logs.clear();
}

// Writes what the side logs added, then removes them.
void store_folded_logs(const stdfs::path& path, JournalView& view) {
  if (view.folded_in) {
    // If this throws, the removal below is not reached and the logs remain the record of their
    // batches.
    write_journal(path, view.journal);
    view.folded_in = false;
  }
  kill_point("journal-before-log-removal");
  remove_ended_logs(view.ended_logs);
}

// For the queries: fold what can be folded; when the journal cannot be
// written now, answer from what was read and keep the logs for later.
Table journal_for_reading(const stdfs::path& path) {
  JournalView view = load_journal_view(path);
  try {
    store_folded_logs(path, view);
  } catch (const std::exception&) {
  }
  Table journal = std::move(view.journal);
  // Added after the storing, so running batches appear in the answer but not in the file. They
  // come last and so count as the newest.
  for (Table& batch : view.live_batches) batches_of(journal).push_back(std::move(batch));
  return journal;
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

// Undo also answers with this when the journal cannot be written.
Table journal_read_error(const std::string& error) {
  return undo_reply(false, 0, "error", "The rename journal could not be read: " + error);
}

}  // namespace

stdfs::path rename_journal_path() { return settings().USER_CONFIG_PATH.parent_path() / "rename-journal.json"; }

// Touches no file; the log is made by the first intend, so a batch that renames nothing leaves no
// trace.
RenameJournalBatch::RenameJournalBatch(std::string source, JournalPath path)
    : source_(std::move(source)), path_(std::move(path)) {}

RenameJournalBatch::~RenameJournalBatch() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Either no intent was written or record has already stored the batch and closed the log, so
  // nothing is left to do.
  if (log_fd_ < 0) return;
  // Must come before the view is loaded: while this descriptor is open, the log would be seen as
  // live and its renames would not be folded in.
  close_log_locked();
  // Unlocked now, the log reads as one of an ended batch.
  try {
    const stdfs::path journal_path = journal_file(path_);
    ExclusiveFileLock lock(lock_file(journal_path));
    JournalView view = load_journal_view(journal_path);
    store_folded_logs(journal_path, view);
  } catch (const std::exception&) {
    // The next operation that opens the journal folds it in.
  }
}

// Closing the descriptor also releases the lock that marks the batch as running. A second call
// does nothing.
void RenameJournalBatch::close_log_locked() {
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

// The first intent: the journal must be readable and valid before anything
// is renamed; side logs of killed batches are folded in; then this batch's
// log is made, under the journal lock so no reader takes it for an ended one.
void RenameJournalBatch::open_log_locked() {
  const stdfs::path journal_path = journal_file(path_);
  ExclusiveFileLock lock(lock_file(journal_path));
  JournalView view = load_journal_view(journal_path);
  // Earlier ended batches are stored before this one begins. A journal that cannot be read or
  // written throws here, before the first rename.
  store_folded_logs(journal_path, view);
  batch_id_ = digest::uuid4();
  created_at_ = clock::utc_now_iso(true);
  log_path_ = side_log_path(journal_path, batch_id_);
  // O_EXCL makes the call fail rather than reuse an existing file, and O_APPEND puts each line at
  // the end. The mode gives access to the owner alone.
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw stdfs::filesystem_error("cannot create the journal's log", log_path_, std::error_code(errno, std::system_category()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() may change errno.
    const int error = errno;
    ::close(fd);
    throw stdfs::filesystem_error("cannot lock the journal's log", log_path_, std::error_code(error, std::system_category()));
  }
  // Set before the first line is written, because append_locked writes to log_fd_.
  log_fd_ = fd;
  try {
    // This line needs no sync of its own: the sync of the first intent covers the data of the same
    // file. The folder sync that follows makes the new file's name durable.
    append_locked(Table{{"id", batch_id_}, {"created_at", created_at_}, {"source", source_}}, /*sync=*/false);
    fsync_directory(log_path_.parent_path());
  } catch (...) {
    // Puts log_fd_ back to -1, so the destructor does not treat the failed log as a batch to fold
    // in.
    close_log_locked();
    std::error_code ignored;
    stdfs::remove(log_path_, ignored);
    throw;
  }
}

void RenameJournalBatch::append_locked(const Table& line, bool sync) {
  fs::write_all(log_fd_, log_line(line), log_path_);
  // Synced before the rename it announces, so not even a power cut can keep
  // the rename and lose its intent.
  if (sync && ::fdatasync(log_fd_) != 0)
    throw stdfs::filesystem_error("cannot sync the journal's log", log_path_, std::error_code(errno, std::system_category()));
}

void RenameJournalBatch::intend(const stdfs::path& original, const stdfs::path& renamed) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A failure is final for the batch. The log may end in half a line, and parse_side_log stops
  // there, so later intents would be lost on reading.
  if (failure_) throw RenameJournalUnavailable(*failure_);
  NotedEntry entry{absolute_path(original).string(), absolute_path(renamed).string()};
  kill_point("before-intent");
  try {
    if (log_fd_ < 0) open_log_locked();
    // The number is the index the intent gets in intents_ below, so the third intent is written as
    // 2. Nothing else may be put into that list, or confirmations would point to the wrong line.
    append_locked(Table{{"intent", static_cast<int64_t>(intents_.size())},
                        {"original_path", entry.original_path},
                        {"renamed_path", entry.renamed_path}},
                  /*sync=*/true);
  } catch (const std::exception& error) {
    failure_ = error.what();
    throw RenameJournalUnavailable(*failure_);
  }
  // Added only once the line is in the log, so the list and the log keep the same numbering.
  intents_.push_back({std::move(entry), false});
  kill_point("before-rename");
}

// Called after the rename has happened. It does not throw when the log cannot be written, as the
// rename stands anyway; the failure is kept and makes the next intend refuse.
void RenameJournalBatch::confirm(const stdfs::path& original, const stdfs::path& renamed) {
  std::lock_guard<std::mutex> guard(mutex_);
  kill_point("before-confirm");
  const std::string original_text = absolute_path(original).string();
  const std::string renamed_text = absolute_path(renamed).string();
  // Searched from the newest, so the latest attempt is confirmed when the same pair was announced
  // twice. With three intents the loop visits 2, 1 and 0.
  for (size_t i = intents_.size(); i-- > 0;) {
    Intent& intent = intents_[i];
    if (intent.entry.original_path != original_text || intent.entry.renamed_path != renamed_text) continue;
    intent.confirmed = true;
    if (log_fd_ >= 0 && !failure_) {
      try {
        // Not synced: if the line is lost, renames_made finds out from the files whether the
        // rename went through.
        append_locked(Table{{"confirmed", static_cast<int64_t>(i)}}, /*sync=*/false);
      } catch (const std::exception& error) {
        failure_ = error.what();
      }
    }
    break;
  }
  kill_point("after-confirm");
}

// For a rename that has already been made: announces and confirms it in one go. It must not take
// mutex_ itself, since intend and confirm both lock it and a std::mutex cannot be locked twice by
// one thread.
Table RenameJournalBatch::note(const RenameResult& result) {
  std::optional<NotedEntry> entry = entry_of(result);
  if (!entry) return Table{{"recorded", false}, {"count", 0}};
  try {
    intend(entry->original_path, entry->renamed_path);
  } catch (const RenameJournalUnavailable&) {
    // The caller learns only that nothing was recorded; the reason is kept for failure().
    return Table{{"recorded", false}, {"count", 0}};
  }
  confirm(entry->original_path, entry->renamed_path);
  return Table{{"recorded", true}, {"count", 1}};
}

std::optional<std::string> RenameJournalBatch::failure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failure_;
}

// Builds the batch from the results, adds renames known only from the intents, and stores it in
// place of the side log. If storing throws while a log is open, the log stays, and the destructor
// tries again to fold it in.
Table RenameJournalBatch::record(const std::vector<const RenameResult*>& results) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<NotedEntry> entries;
  std::set<std::pair<std::string, std::string>> taken;
  std::set<std::string> originals;
  for (const RenameResult* result : results) {
    if (!result) continue;
    std::optional<NotedEntry> entry = entry_of(*result);
    // Null results, unchanged names and repeated pairs are left out, so the returned count can be
    // smaller than the number of results.
    if (!entry || !taken.insert({entry->original_path, entry->renamed_path}).second) continue;
    originals.insert(entry->original_path);
    entries.push_back(std::move(*entry));
  }
  // A rename that went through after its intent but never reached a result
  // (its document failed afterwards) still belongs to the batch.
  std::vector<std::pair<NotedEntry, bool>> intents;
  for (const Intent& intent : intents_) intents.emplace_back(intent.entry, intent.confirmed);
  for (NotedEntry& made : renames_made(intents)) {
    // A result takes precedence over the intents for the same original, even when the two name
    // different targets.
    if (originals.count(made.original_path) || !taken.insert({made.original_path, made.renamed_path}).second)
      continue;
    entries.push_back(std::move(made));
  }
  // Without entries but with an open log the work goes on, because the log still has to be
  // removed.
  if (entries.empty() && log_fd_ < 0) return Table{{"recorded", false}, {"count", 0}};

  const int64_t count = static_cast<int64_t>(entries.size());
  const stdfs::path journal_path = journal_file(path_);
  ExclusiveFileLock lock(lock_file(journal_path));
  JournalView view = load_journal_view(journal_path, batch_id_);
  if (count > 0) {
    // The id is empty when no intent was made, as in record_rename_batch. Otherwise the log's id
    // is kept, so a log that survives the storing is recognised as already recorded.
    if (batch_id_.empty()) {
      batch_id_ = digest::uuid4();
      created_at_ = clock::utc_now_iso(true);
    }
    List& batches = batches_of(view.journal);
    // A batch stored earlier under this id is replaced, so recording twice does not produce two
    // batches.
    batches.erase(std::remove_if(batches.begin(), batches.end(),
                                 [&](const Value& batch) { return batch.as_table().get("id") == Value(batch_id_); }),
                  batches.end());
    batches.push_back(batch_table(batch_id_, created_at_, source_, entry_list(entries)));
    keep_newest_batches(batches);
    // Makes store_folded_logs write the journal even when no side log added a batch.
    view.folded_in = true;
  }
  kill_point("before-journal-write");
  store_folded_logs(journal_path, view);
  if (log_fd_ >= 0) {
    std::error_code ignored;
    // Reached only after the journal was written. The log is removed before its lock is released,
    // so no other process finds it as the log of an ended batch.
    stdfs::remove(log_path_, ignored);
    close_log_locked();
  }
  if (count == 0) return Table{{"recorded", false}, {"count", 0}};
  return Table{{"recorded", true}, {"count", count}, {"batch_id", batch_id_}};
}

// The pointers refer to the caller's results, which outlive this call. No intents are written, so
// these renames are protected only once the journal is stored.
Table record_rename_batch(const std::vector<RenameResult>& results, std::string_view source, const JournalPath& path) {
  std::vector<const RenameResult*> pointers;
  for (const RenameResult& result : results) pointers.push_back(&result);
  return RenameJournalBatch(std::string(source), path).record(pointers);
}

Table record_rename_batch(const std::vector<std::shared_ptr<RenameResult>>& results, std::string_view source,
                          const JournalPath& path) {
  std::vector<const RenameResult*> pointers;
  // Null pointers are passed on; record skips them.
  for (const auto& result : results) pointers.push_back(result.get());
  return RenameJournalBatch(std::string(source), path).record(pointers);
}

// A query that may also write, since it folds ended side logs into the journal. Failures come back
// as a reply with status "error" instead of an exception.
Table rename_journal_status(const JournalPath& path) {
  try {
    const stdfs::path journal_path = journal_file(path);
    ExclusiveFileLock lock(lock_file(journal_path));
    Table journal = journal_for_reading(journal_path);
    const Table* batch = latest_available_batch(journal);
    if (!batch)
      return Table{{"available", false}, {"count", 0}, {"status", "empty"}, {"message", NOTHING_TO_UNDO}};
    const int64_t count = static_cast<int64_t>(batch->get("entries").as_list().size());
    // The undo has begun, but undone_at is not set, so a further undo resumes it.
    const bool interrupted = batch->get("undo_started_at").truthy();
    Table reply{{"available", true},
                {"count", count},
                {"batch_id", batch->get("id")},
                {"created_at", batch->get("created_at")},
                {"source", batch->get("source").string_or("rename")},
                {"status", "available"},
                {"message", std::string(interrupted ? "Finish undoing" : "Undo") + " the latest rename batch (" +
                                counted(count, "file", "files") + ")."}};
    if (interrupted) reply.set("interrupted", true);
    return reply;
  } catch (const std::exception& e) {
    return Table{{"available", false},
                 {"count", 0},
                 {"status", "error"},
                 {"message", std::string("The rename journal could not be read: ") + e.what()}};
  }
}

Table rename_history(const JournalPath& path) {
  // Computed outside the try because the error reply below needs the path as well.
  const stdfs::path journal_path = journal_file(path);
  try {
    ExclusiveFileLock lock(lock_file(journal_path));
    Table journal = journal_for_reading(journal_path);
    List entries;
    const List& batches = batches_of(journal);
    // Walks the batches from the newest to the oldest, while the entries inside a batch keep their
    // stored order. Undone batches are listed too, with the time of the undo.
    for (auto batch_value = batches.rbegin(); batch_value != batches.rend(); ++batch_value) {
      const Table& batch = batch_value->as_table();
      const std::string batch_id = batch.get("id").string_or("");
      size_t index = 0;
      for (const Entry& entry : entries_of(batch)) {
        // Batch id and position together make the row's id: the second entry of batch "abc" gets
        // "abc:1".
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

// Replaces the journal with an empty one and removes the logs of ended batches. Batches already
// undone count towards the totals as well.
Table clear_rename_history(const JournalPath& path) {
  try {
    const stdfs::path journal_path = journal_file(path);
    ExclusiveFileLock lock(lock_file(journal_path));
    int64_t cleared_batches = 0;
    int64_t cleared_entries = 0;
    const auto count_batches = [&](const List& batches) {
      for (const Value& batch : batches) {
        ++cleared_batches;
        cleared_entries += static_cast<int64_t>(batch.as_table().get("entries").as_list().size());
      }
    };
    std::set<std::string> stored_ids;
    // Outside the inner try, so a failure to read the file ends in the error reply; only
    // unreadable content is passed over.
    if (std::optional<std::string> bytes = read_journal_bytes(journal_path)) {
      try {
        Table journal = parse_journal(*bytes);
        count_batches(batches_of(journal));
        for (const Value& batch : batches_of(journal)) stored_ids.insert(batch.as_table().get("id").string_or(""));
      } catch (const json::ParseError&) {
        // Unreadable content is what clearing is for: it counts as nothing.
      } catch (const RenameJournalError&) {
      }
    }
    // Side logs of killed batches are retained renames too.
    std::vector<SideLog> ended_logs;
    List logged_batches;
    for (SideLog& log : open_side_logs(journal_path)) {
      // A running batch keeps its log and can still record itself after the clearing.
      if (log.live) continue;
      // A batch that is in the journal as well was already counted there.
      if (log.logged && !stored_ids.count(log.logged->id)) {
        std::vector<NotedEntry> made = renames_made(log.logged->intents);
        // Time and source are left blank because this table is only counted, not stored.
        if (!made.empty()) logged_batches.push_back(batch_table(log.logged->id, "", "", entry_list(made)));
      }
      ended_logs.push_back(std::move(log));
    }
    count_batches(logged_batches);
    // Written before the logs are removed, so if the write fails, they are all still there.
    write_journal(journal_path, empty_journal());
    remove_ended_logs(ended_logs);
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

namespace {

// "<device>:<inode>" of the file at `path` (links followed), none when it is
// not a regular file.
std::optional<std::string> file_identity(const std::string& path) {
  // Device and inode stay the same when a file is renamed within its file system, so device 5 and
  // inode 120, written "5:120", identify the file under either name. A path cannot do that.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Pending still has to be moved back, Restored needs nothing more, and Problem blocks the undo.
enum class EntryState { Pending, Restored, Problem };

// Where one entry of a batch whose undo has begun stands, proven from the
// files: restored only when the renamed name is gone and the original name
// holds the very file that was renamed.
EntryState entry_state(const Entry& entry, const std::string& identity, std::vector<std::string>& problems) {
  const std::optional<std::string> renamed_id = file_identity(entry.renamed_path);
  const std::optional<std::string> original_id = file_identity(entry.original_path);
  const bool renamed_exists = fs::lexists(entry.renamed_path);
  const bool original_exists = fs::lexists(entry.original_path);
  // The original name alone is not enough: another file may have been put there since, and its
  // identity would differ.
  if (!renamed_exists && original_id && *original_id == identity) return EntryState::Restored;
  // Both names on the one file: a restore through a hard link was cut short
  // before it dropped the renamed name.
  if (renamed_id && original_id && *renamed_id == identity && *original_id == identity &&
      ::unlink(entry.renamed_path.c_str()) == 0)
    return EntryState::Restored;
  // The usual case for an entry not yet undone: the recorded file under its new name and the old
  // name free.
  if (renamed_id && *renamed_id == identity && !original_exists) return EntryState::Pending;
  // Another file under the renamed name is reported as missing too, because the one that was
  // renamed is no longer there. Both messages can apply to one entry.
  if (!renamed_id || *renamed_id != identity) problems.push_back("Renamed file is missing: " + entry.renamed_path);
  if (original_exists) problems.push_back("Original filename is already in use: " + entry.original_path);
  return EntryState::Problem;
}

Table blocked_reply(const std::vector<std::string>& problems) {
  Table reply = undo_reply(false, 0, "blocked", UNDO_BLOCKED);
  reply.set("problems", List(problems.begin(), problems.end()));
  return reply;
}

}  // namespace

Table undo_latest_rename_batch(const JournalPath& path) {
  const stdfs::path journal_path = journal_file(path);
  // Optional so that taking the lock can fail inside the try, while the lock itself is held until
  // the function returns.
  std::optional<ExclusiveFileLock> lock;
  JournalView view;
  try {
    lock.emplace(lock_file(journal_path));
    view = load_journal_view(journal_path);
    store_folded_logs(journal_path, view);
  } catch (const std::exception& e) {
    return journal_read_error(e.what());
  }
  // `batch` below points into this table, so what is set on it is part of the next write_journal.
  Table& journal = view.journal;

  Table* batch = latest_available_batch(journal);
  if (!batch) return undo_reply(false, 0, "empty", NOTHING_TO_UNDO);
  const std::vector<Entry> entries = entries_of(*batch);

  // The journal as it was, to put back when a first attempt is rolled back whole.
  std::optional<Table> before_undo;
  if (!batch->get("undo_started_at").truthy()) {
    // Taken before file_id and undo_started_at are set, so writing it back makes the undo look as
    // if it had not begun.
    before_undo = journal;
    std::vector<std::string> problems = preflight_undo(entries);
    if (!problems.empty()) return blocked_reply(problems);
    // Written down before anything moves: which file each entry is, so a
    // second run can tell a restored entry from one that was never touched.
    List& stored = (*batch)["entries"].as_list();
    for (size_t i = 0; i < entries.size(); ++i)
      stored[i].as_table().set("file_id", file_identity(entries[i].renamed_path).value_or(""));
    batch->set("undo_started_at", clock::utc_now_iso(true));
    try {
      // Must succeed before the first file is moved. If it fails, the undo ends here with the
      // files untouched.
      write_journal(journal_path, journal);
    } catch (const std::exception& e) {
      return journal_read_error(e.what());
    }
    kill_point("undo-started");
  }

  std::vector<std::string> problems;
  std::vector<const Entry*> pending;
  const List& stored = batch->get("entries").as_list();
  // Runs for a first attempt as well as a resumed one. After a kill with two of three entries
  // restored, those two are found Restored and only the third becomes pending.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string identity = stored[i].as_table().get("file_id").string_or("");
    if (entry_state(entries[i], identity, problems) == EntryState::Pending) pending.push_back(&entries[i]);
  }
  if (!problems.empty()) return blocked_reply(problems);

  std::vector<const Entry*> restored;
  // The last rename of the batch is taken back first. The pointers stay valid because `entries`
  // does not change after they are taken.
  for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry) {
    try {
      // Refuses to replace a file, so one that appeared under the original name after the checks
      // makes the undo fail rather than being overwritten.
      rename_file_no_replace((*entry)->renamed_path, (*entry)->original_path);
      restored.push_back(*entry);
      kill_point("undo-restored");
    } catch (const std::exception& e) {
      std::vector<std::string> rollback_errors;
      // Moves back only what this run restored, again the latest first. An error is collected and
      // the loop goes on, so as many files as possible return to their new names.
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
      // The old journal comes back only after a complete rollback of a first attempt. Otherwise
      // the start mark and the file identities stay, and the next undo works out from them where
      // each file stands.
      if (rollback_errors.empty() && before_undo) {
        try {
          write_journal(journal_path, *before_undo);
        } catch (const std::exception&) {
          // The files are back under their new names; a later undo starts again from them.
        }
      }
      Table reply = undo_reply(false, 0, "failed", std::move(message));
      reply.set("rollback_errors", List(rollback_errors.begin(), rollback_errors.end()));
      return reply;
    }
  }

  // The size of the whole batch, including entries that an earlier interrupted run had already
  // restored.
  const int64_t count = static_cast<int64_t>(entries.size());
  const Value batch_id = batch->get("id");
  // Set only after the files are back. Once written, it stops latest_available_batch from offering
  // this batch again.
  batch->set("undone_at", clock::utc_now_iso(true));
  kill_point("undo-before-finish");
  try {
    write_journal(journal_path, journal);
  } catch (const std::exception& e) {
    // The files stay restored; the next undo finds them so and finishes.
    return journal_read_error(e.what());
  }
  return Table{{"success", true},
               {"count", count},
               {"batch_id", batch_id},
               {"status", "undone"},
               {"message", "Restored " + counted(count, "filename", "filenames") + "."}};
}

}  // namespace velmar
