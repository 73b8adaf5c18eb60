/*
 * Keeps corrections to document details in a store with one JSON object per line, and finds the
 * stored details again when the same document comes back. Loading takes the file's identity from
 * the open descriptor and reuses parsed records while that identity stays the same. The savers
 * build a record, then under the store lock reread the file, drop what the new record supersedes,
 * append it and write everything back through compaction. Position in the file stands for age, so
 * the exact lookup and the compaction both prefer records nearer the end. Hashes of the OCR text
 * and of the file tie a record to its document.
 */
#include "velmar/learning/corrections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/support/clock.h"
#include "velmar/support/digest.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/lru_cache.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// Counts file states rather than paths: a store changed by another process gets a new key while
// its former entry still takes up a place.
constexpr size_t PARSED_CACHE_LIMIT = 16;
constexpr size_t HASH_CHUNK_BYTES = 1'048'576;

std::error_code errno_code(int error) { return {error, std::system_category()}; }

// The cast comes before the multiplication so that the product is computed in 64 bits. For
// example, 2 seconds and 5 nanoseconds give 2'000'000'005.
int64_t nanoseconds(const struct timespec& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

// One open descriptor, closed on every exit.
struct Descriptor {
  // Minus one means nothing is open; zero is a valid descriptor, so the destructor tests for >= 0.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the store without blocking on a FIFO or a device, and only when it
// is a regular file. Returns false when it does not exist.
bool open_store(const stdfs::path& path, Descriptor& file, struct stat& info) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by another thread during the
  // read.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the store cannot exist. Other
    // errors, such as a denied permission, must throw: if they passed for an empty store, the next
    // save would write back only its own record.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw stdfs::filesystem_error("cannot open learning store", path, errno_code(errno));
  }
  if (::fstat(file.fd, &info) != 0)
    throw stdfs::filesystem_error("cannot read learning store metadata", path, errno_code(errno));
  // The type is checked on the descriptor, so the file tested is the very one that is read
  // afterwards.
  if (!S_ISREG(info.st_mode))
    throw stdfs::filesystem_error("learning store is not a regular file", path,
                                  std::make_error_code(std::errc::invalid_argument));
  return true;
}

std::string read_descriptor(int fd, const stdfs::path& path, size_t size_hint) {
  std::string bytes;
  // The hint only saves reallocations. The loop reads until end of file, so a size that has
  // changed since fstat does no harm to the result.
  bytes.reserve(size_hint);
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      // A signal arrived before any byte was read, so the same read is simply repeated.
      if (errno == EINTR) continue;
      throw stdfs::filesystem_error("cannot read learning store", path, errno_code(errno));
    }
    if (count == 0) break;
    bytes.append(buffer, size_t(count));
  }
  return bytes;
}

// Blank lines, invalid JSON (invalid UTF-8 included) and non-objects are skipped.
LearningRecords parse_store_text(std::string_view bytes) {
  LearningRecords records;
  for (std::string_view line : store_text_lines(bytes)) {
    if (store_line_is_blank(line)) continue;
    try {
      // A line that fails here or is not an object is absent from the result, so the next rewrite
      // of the store leaves it out.
      Value parsed = json::parse(line);
      if (parsed.is_table()) records.push_back(std::move(parsed.as_table()));
    } catch (const json::ParseError&) {
    }
  }
  return records;
}

// The mutex guards the entries, not the record lists. Those are shared and constant, so a caller
// can go on using its list after the entry has been dropped.
struct ParsedCache {
  std::mutex mutex;
  LruCache<FileIdentity, SharedLearningRecords> entries{PARSED_CACHE_LIMIT};
};

// Built on first use; the language guarantees that concurrent first calls construct it once.
ParsedCache& parsed_cache() {
  static ParsedCache cache;
  return cache;
}

// Gives a missing store a non-null list, so callers can dereference the records without a test.
const SharedLearningRecords& empty_records() {
  static const SharedLearningRecords empty = std::make_shared<const LearningRecords>();
  return empty;
}

// A replaced file shows in the inode, an edit in place in the size or the times. The change time
// also moves when a tool sets the modification time back.
FileIdentity identity_of(std::string path, const struct stat& info) {
  return {std::move(path),        info.st_dev,
          info.st_ino,            int64_t(info.st_size),
          nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// Opens the store and parses it, unless `cached` already holds the records
// of this very file state (the key comes from the descriptor that is read).
CorrectionStoreSnapshot read_store(const stdfs::path& path,
                                   const std::function<SharedLearningRecords(const FileIdentity&)>& cached = {}) {
  Descriptor file;
  struct stat info {};
  // The device and inode name the file; resolving links on every read (one
  // system call per folder of the path, several times per document) adds nothing.
  const std::string absolute = fs::absolute(path).string();
  // For a missing store only the path is filled in. The caller that caches looks at the inode to
  // leave this case out.
  if (!open_store(path, file, info)) return {FileIdentity{absolute}, empty_records()};
  FileIdentity identity = identity_of(absolute, info);
  // A null result from the callback means a miss and falls through to reading. Without a callback
  // the file is always read, which the writers rely on.
  if (cached)
    if (SharedLearningRecords records = cached(identity)) return {identity, records};
  std::string bytes = read_descriptor(file.fd, path, size_t(info.st_size));
  return {identity, std::make_shared<const LearningRecords>(parse_store_text(bytes))};
}

bool is_list_with_items(const Value& value) { return value.is_list() && !value.as_list().empty(); }

std::string last_component(const stdfs::path& path) { return path.filename().string(); }

PresetRef preset_or_active(const std::optional<PresetRef>& preset) { return preset ? *preset : active_preset(); }

stdfs::path store_or_default(const std::optional<stdfs::path>& path) {
  return path ? *path : default_corrections_path();
}

List list_or_empty(const std::optional<List>& list) { return list ? *list : List{}; }

// The common part of a review or model record.
LearningRecord base_record(std::string_view kind, const PresetRef& preset, const std::string& source_hash,
                           const std::string& ocr_text, const std::string& document_hash) {
  // The fields set here are the ones that later matching depends on: preset, kind and the three
  // hashes. An empty document hash is stored as it is and means that no file digest was available.
  LearningRecord record;
  record.set("schema_version", CORRECTION_RECORD_SCHEMA_VERSION);
  record.set("record_kind", kind);
  record.set("record_id", correction_record_id(preset.id, kind, source_hash, document_hash));
  record.set("created_at", clock::utc_now_iso());
  record.set("app_version", settings().APP_VERSION);
  record.set("preset", preset.name);
  record.set("preset_id", preset.id);
  record.set("source_hash", source_hash);
  // Hashes only the text before the first marker, so that the second lookup pass can still match
  // when the text after it differs.
  record.set("primary_source_hash", ocr_hash(correction_primary_text(ocr_text)));
  record.set("document_hash", document_hash);
  return record;
}

// Replaces the earlier records of the same document and format (of the given
// kinds) with `record`, reading the store afresh under its locks.
void store_replacing(const stdfs::path& path, LearningRecord record, const PresetRef& preset,
                     const std::set<std::string>& replaced_kinds) {
  // Both hashes are copied out now because the record is moved into the list before the function
  // ends.
  const std::string source_hash = stored_text_trimmed(record.get("source_hash"));
  const std::string document_hash = stored_text_trimmed(record.get("document_hash"));
  // Held until the write is done. If it were released after the read, two savers could start from
  // the same list and the later write would lose the earlier one's record.
  CorrectionStoreLock lock(path);
  // Read from disk, not the cache: another process may have saved in the same clock tick.
  CorrectionStoreSnapshot current = read_store(path);
  LearningRecords kept;
  kept.reserve(current.records->size() + 1);
  for (const LearningRecord& existing : *current.records) {
    // Preset, kind and document must all match. A record for the same file under another preset
    // therefore stays.
    const bool replaced = record_matches_preset_name(existing, preset.name, preset.id) &&
                          replaced_kinds.count(record_kind(existing)) > 0 &&
                          same_document_record(existing, source_hash, document_hash);
    if (!replaced) kept.push_back(existing);
  }
  // Appending marks the record as the newest, which is what compaction and the reverse lookups go
  // by.
  kept.push_back(std::move(record));
  write_correction_records(path, kept);
}

}  // namespace

PresetRef active_preset() { return {active_preset_name(), active_preset_id()}; }

// --- Text helpers -------------------------------------------------------------

std::string ocr_hash(std::string_view ocr_text) { return digest::sha256_hex(ocr_text); }

// Every failure gives an empty string, which callers take as "no digest". An empty regular file is
// not a failure: it gives the digest of zero bytes.
std::string file_hash(const stdfs::path& path) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return "";
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return "";
  digest::Sha256 hasher;
  // One buffer per thread: a fresh megabyte for every document would be
  // mapped, zeroed and unmapped each time.
  thread_local const std::unique_ptr<char[]> buffer(new char[HASH_CHUNK_BYTES]);
  while (true) {
    ssize_t count = ::read(file.fd, buffer.get(), HASH_CHUNK_BYTES);
    if (count < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (count == 0) break;
    hasher.update(std::string_view(buffer.get(), size_t(count)));
  }
  return hasher.hex_digest();
}

// Each marker is searched only in what the previous cuts left, so the list order hardly matters.
// With markers at 40 and 25 the text shrinks to 40 and then 25 bytes; in the other order it is cut
// to 25 at once and the second marker is no longer found.
std::string correction_primary_text(std::string_view ocr_text) {
  std::string_view text = ocr_text;
  for (std::string_view marker : PRIMARY_TEXT_MARKERS) {
    const size_t at = text.find(marker);
    if (at != std::string_view::npos) text = text.substr(0, at);
  }
  return text::strip(text);
}

// Makes names comparable despite case and punctuation: "Tax-Form, B2" becomes "tax form b2". It
// works on code points, so a letter of several bytes is judged as a whole.
std::string normalized_text(std::string_view value) {
  std::string spaced;
  spaced.reserve(value.size());
  for (char32_t c : text::to_u32(value)) {
    if (text::is_alnum(c))
      spaced += text::lower(text::to_utf8(c));
    else
      spaced.push_back(' ');
  }
  return text::collapse_whitespace(spaced);
}

std::string value_or_unknown(std::string_view value) {
  std::string trimmed = text::strip(value);
  return trimmed.empty() ? UNKNOWN : trimmed;
}

// Null becomes empty text and other non-string values their text form, so the predicates can
// compare fields without checking types first.
std::string stored_text(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_null()) return "";
  return value.text_form();
}

std::string stored_text_trimmed(const Value& value) { return text::strip(stored_text(value)); }

// --- Details conversion --------------------------------------------------------

Table details_payload(const DocumentDetails& details) {
  Table payload;
  // Each spec carries two names, one for the member in the details and one for the key in the
  // store; details_from_payload uses the same pair in reverse.
  for (const FieldSpec& spec : FIELD_SPECS) payload.set(spec.correction_key, field_value(details, spec.key));
  payload.set("subject", details.subject);
  return payload;
}

DocumentDetails details_from_payload(const Table& payload) {
  DocumentDetails details;
  for (const FieldSpec& spec : FIELD_SPECS) {
    std::string value = stored_text_trimmed(payload.get(spec.correction_key));
    // A payload with a blank name takes it from the subject. Whatever is still blank after that
    // becomes UNKNOWN rather than empty.
    if (spec.key == "name" && value.empty()) value = stored_text_trimmed(payload.get("subject"));
    *field_value_ref(details, spec.key) = value.empty() ? UNKNOWN : value;
  }
  // The fixed response text and full confidence mark the details as coming from a stored
  // correction instead of a fresh extraction.
  details.raw_model_response = std::string(EXACT_REVIEW_RESPONSE);
  details.confidence = 1.0;
  return details;
}

// Gives nothing when "corrected" is not an object; the lookup then moves on to the next older
// record.
std::optional<DocumentDetails> details_from_review_record(const LearningRecord& record) {
  const Value& corrected = record.get("corrected");
  if (!corrected.is_table()) return std::nullopt;
  return details_from_payload(corrected.as_table());
}

// --- Store text ---------------------------------------------------------------------

std::vector<std::string_view> store_text_lines(std::string_view bytes) {
  // The views point into the input, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The <= lets the text after the last newline count as a line too: "a\nb\n" gives "a", "b" and
  // an empty line, and empty input gives one empty line. The parser skips these as blank.
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    // Takes off one carriage return, so files with Windows line endings split the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool store_line_is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

// --- Record predicates -------------------------------------------------------------

std::string record_kind(const LearningRecord& record) {
  // An explicit kind wins. Records without one are classed by their "source" and
  // "imported_template" fields, and anything left counts as a review, so the result is never
  // empty.
  std::string kind = stored_text_trimmed(record.get("record_kind"));
  if (!kind.empty()) return kind;
  const Value& source = record.get("source");
  if (source.is_string() && source.as_string() == "model") return "model";
  const Value& imported = record.get("imported_template");
  if (imported.is_bool() && imported.as_bool()) return "template";
  return "review";
}

bool record_has_reusable_learning(const LearningRecord& record) {
  for (std::string_view key : LEARNING_LIST_KEYS)
    if (is_list_with_items(record.get(key))) return true;
  return false;
}

// The flag alone does not switch off a record that still carries learning lists; that also takes a
// non-blank reason. With all lists empty, the flag is enough.
bool exact_rule_disabled(const LearningRecord& record) {
  const Value& disabled = record.get("exact_disabled");
  if (!disabled.is_bool() || !disabled.as_bool()) return false;
  return !record_has_reusable_learning(record) || !stored_text_trimmed(record.get("exact_disabled_reason")).empty();
}

// A stored id decides alone, even when the names agree. Names are compared only for records
// without an id, and a blank stored name matches no preset.
bool record_matches_active_preset(const LearningRecord& record, const PresetRef& active) {
  const std::string preset_id = stored_text_trimmed(record.get("preset_id"));
  if (!preset_id.empty()) return preset_id == active.id;
  const std::string preset = stored_text(record.get("preset"));
  if (text::strip(preset).empty()) return false;
  return normalized_text(preset) == normalized_text(active.name);
}

// Differs from the active-preset test: ids decide only when both sides have one, and two empty
// names count as equal.
bool record_matches_preset_name(const LearningRecord& record, std::string_view preset, std::string_view preset_id) {
  const std::string record_id = stored_text_trimmed(record.get("preset_id"));
  const std::string given_id = text::strip(preset_id);
  if (!record_id.empty() && !given_id.empty()) return record_id == given_id;
  return normalized_text(stored_text(record.get("preset"))) == normalized_text(preset);
}

// The file digest decides when both sides have one, so the same file with different OCR text is
// still one document. If either digest is missing, the OCR text hash decides.
bool same_document_record(const LearningRecord& record, std::string_view source_hash, std::string_view document_hash) {
  const std::string record_document_hash = stored_text_trimmed(record.get("document_hash"));
  if (!document_hash.empty() && !record_document_hash.empty()) return record_document_hash == document_hash;
  return stored_text_trimmed(record.get("source_hash")) == source_hash;
}

// The id depends only on preset, kind and document, so saving the same document again yields the
// same id. The first 24 hex digits keep 96 bits of the digest.
std::string correction_record_id(std::string_view preset_id, std::string_view kind, std::string_view source_hash,
                                 std::string_view document_hash) {
  const std::string joined = std::string(preset_id) + "|" + std::string(kind) + "|" +
                             std::string(document_hash.empty() ? source_hash : document_hash);
  return "record-" + digest::sha256_hex(joined).substr(0, 24);
}

// --- Store access ---------------------------------------------------------------------

stdfs::path default_corrections_path() { return settings().CORRECTIONS_PATH; }

CorrectionStoreSnapshot load_correction_snapshot(const stdfs::path& path) {
  ParsedCache& cache = parsed_cache();
  // Held through the read and the parse, so a second thread waits and then finds the entry instead
  // of parsing again. The callback below runs under this lock and must not take it again.
  std::lock_guard<std::mutex> guard(cache.mutex);
  bool hit = false;
  CorrectionStoreSnapshot snapshot = read_store(path, [&](const FileIdentity& identity) -> SharedLearningRecords {
    std::optional<SharedLearningRecords> cached = cache.entries.find(identity);
    hit = cached.has_value();
    return cached.value_or(nullptr);
  });
  // A hit needs no second insert, and a missing store is not cached, so its later creation is
  // noticed on the next load.
  if (!hit && snapshot.identity.inode != 0) cache.entries.put(snapshot.identity, snapshot.records);
  return snapshot;
}

// Looks at the file without opening it. Missing paths and anything but a regular file give no
// identity.
std::optional<FileIdentity> regular_file_identity(const stdfs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return identity_of(path.string(), info);
}

// Anything but a list counts as empty, and blank items are dropped.
std::vector<std::string> stored_item_texts(const Value& list) {
  std::vector<std::string> items;
  if (!list.is_list()) return items;
  for (const Value& item : list.as_list()) {
    std::string text_value = stored_text_trimmed(item);
    if (!text_value.empty()) items.push_back(std::move(text_value));
  }
  return items;
}

SharedLearningRecords load_corrections(const stdfs::path& path) { return load_correction_snapshot(path).records; }

// Returns a copy, so edits reach neither the cached list nor the file.
LearningRecords load_corrections_mutable(const stdfs::path& path) { return *load_corrections(path); }

void clear_correction_cache() {
  ParsedCache& cache = parsed_cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  cache.entries.clear();
}

stdfs::path correction_store_lock_path(const stdfs::path& path) {
  stdfs::path lock = path;
  // Appends to the whole file name instead of replacing the extension: "a.jsonl" becomes
  // "a.jsonl.lock".
  lock += ".lock";
  return lock;
}

CorrectionStoreLock::CorrectionStoreLock(const stdfs::path& path) : lock_(correction_store_lock_path(path)) {}

void correction_store_transaction(const stdfs::path& path, const std::function<void(LearningRecords&)>& body) {
  CorrectionStoreLock lock(path);
  // A private copy read from disk under the lock. If the body throws, the write is skipped and the
  // store stays as it was.
  LearningRecords records = *read_store(path).records;
  body(records);
  write_correction_records(path, records);
}

LearningRecords compact_correction_records(const LearningRecords& records) {
  LearningRecords normalised;
  normalised.reserve(records.size());
  // The first pass brings the records to one shape: the derived kind is written out, a missing
  // list is filled in and the raw OCR text is dropped, as matching needs only the hashes.
  for (const LearningRecord& source : records) {
    LearningRecord record = source;
    record.set("schema_version", CORRECTION_RECORD_SCHEMA_VERSION);
    record.set("record_kind", record_kind(source));
    if (!record.contains("positive_learning")) record.set("positive_learning", List{});
    record.erase("ocr_text");
    normalised.push_back(std::move(record));
  }

  // Selection only marks positions, so the survivors keep their file order although templates and
  // other records are chosen in separate passes.
  std::vector<bool> selected(normalised.size(), false);
  std::vector<size_t> templates;
  for (size_t i = 0; i < normalised.size(); ++i)
    if (record_kind(normalised[i]) == "template") templates.push_back(i);
  // Keeps the newest templates. With a limit of 5 and 7 templates this is 2, so the two oldest are
  // left out.
  const size_t first_template = templates.size() > MAX_CORRECTIONS ? templates.size() - MAX_CORRECTIONS : 0;
  size_t total = 0;
  for (size_t t = first_template; t < templates.size(); ++t) {
    selected[templates[t]] = true;
    ++total;
  }
  std::map<std::string, size_t> per_bucket;
  // Walks from newest to oldest; i-- > 0 ends cleanly with an unsigned index, visiting 2, 1, 0 for
  // three records. Templates have already used up their part of the total.
  for (size_t i = normalised.size(); i-- > 0;) {
    if (record_kind(normalised[i]) == "template") continue;
    if (total >= MAX_CORRECTIONS) continue;
    std::string bucket = normalized_text(stored_text(normalised[i].get("preset")));
    // Records without a usable preset name share one bucket and so one limit.
    if (bucket.empty()) bucket = "legacy";
    size_t& count = per_bucket[bucket];
    // Checked before the total is raised, so a full bucket takes no room from the other presets.
    if (count >= MAX_CORRECTIONS_PER_PRESET) continue;
    ++count;
    ++total;
    selected[i] = true;
  }
  LearningRecords result;
  result.reserve(total);
  for (size_t i = 0; i < normalised.size(); ++i)
    if (selected[i]) result.push_back(std::move(normalised[i]));
  return result;
}

// The dump of a record must not contain raw line breaks, because parse_store_text takes each line
// as a complete object.
std::string serialize_correction_records(const LearningRecords& records) {
  std::string bytes;
  for (const LearningRecord& record : records) {
    bytes += json::dump(Value(record), json::SORTED_RAW);
    bytes.push_back('\n');
  }
  return bytes;
}

// Takes no lock itself. A caller that reads, changes and writes must hold the store lock across
// all three steps.
void write_correction_records(const stdfs::path& path, const LearningRecords& records) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  // Compaction runs on every write, so the limits hold whichever caller supplied the list.
  const std::string bytes = serialize_correction_records(compact_correction_records(records));
  atomic_write_file(path, bytes, /*sync_folder=*/true);
  // Needed even though keys carry the file times: a rewrite within one clock tick might otherwise
  // look like the state already cached.
  clear_correction_cache();
}

// --- Savers ------------------------------------------------------------------------------

void save_correction(const CorrectionSave& save) {
  const stdfs::path path = store_or_default(save.path);
  const PresetRef preset = preset_or_active(save.preset);
  const std::string source_hash = ocr_hash(save.ocr_text);
  // Empty when the file cannot be read; the record is then matched by its text hash.
  const std::string document_hash = file_hash(save.corrected_path);
  LearningRecord record = base_record("review", preset, source_hash, save.ocr_text, document_hash);
  record.set("original_filename", last_component(save.original_path));
  record.set("reviewed_filename", last_component(save.reviewed_path));
  record.set("corrected_filename", last_component(save.corrected_path));
  record.set("detected", details_payload(save.detected));
  record.set("corrected", details_payload(save.corrected));
  // Paired with LEARNING_LIST_KEYS by index, so both need the same length and order. A new key
  // needs its list at the same place here.
  const std::optional<List>* lists[] = {&save.learned_fields,    &save.learned_layouts,   &save.learned_aliases,
                                        &save.learned_profiles,  &save.negative_learning, &save.positive_learning,
                                        &save.not_required_fields};
  bool hidden = false;
  for (size_t i = 0; i < std::size(LEARNING_LIST_KEYS); ++i) {
    List list = list_or_empty(*lists[i]);
    hidden = hidden || !list.empty();
    record.set(LEARNING_LIST_KEYS[i], std::move(list));
  }
  // True as soon as one of the lists has an item.
  record.set("exact_hidden", hidden);
  record.set("exact_disabled", false);
  // A review supersedes earlier reviews and model records of the document, while templates stay.
  store_replacing(path, std::move(record), preset, {"review", "model"});
}

void save_model_learning(const ModelLearningSave& save) {
  // With nothing learned, the store is neither read nor rewritten.
  if (save.learned_fields.empty()) return;
  const stdfs::path path = store_or_default(save.path);
  const PresetRef preset = preset_or_active(save.preset);
  const std::string source_hash = ocr_hash(save.ocr_text);
  const std::string document_hash = save.pdf_path ? file_hash(*save.pdf_path) : "";
  LearningRecord record = base_record("model", preset, source_hash, save.ocr_text, document_hash);
  record.set("source", "model");
  for (const char* key : {"original_filename", "reviewed_filename", "corrected_filename"})
    record.set(key, MODEL_LEARNING_FILENAME);
  record.set("detected", details_payload(save.detected));
  record.set("corrected", details_payload(save.model_details));
  // The other lists are written empty so that model and review records have the same keys.
  for (std::string_view key : LEARNING_LIST_KEYS)
    record.set(key, key == "learned_fields" ? Value(save.learned_fields) : Value(List{}));
  // Replaces model records only, so a review of the same document survives a later model save.
  store_replacing(path, std::move(record), preset, {"model"});
}

// --- Exact lookup ---------------------------------------------------------------------------

std::optional<DocumentDetails> reviewed_details_for_ocr_text(std::string_view ocr_text,
                                                             const std::optional<stdfs::path>& pdf_path,
                                                             const std::optional<stdfs::path>& path,
                                                             const std::optional<PresetRef>& preset) {
  // Two passes follow. The first needs the full text hash and evidence that it is the same file;
  // the second accepts different text after the markers but insists on the file digest.
  const SharedLearningRecords records = load_corrections(store_or_default(path));
  if (records->empty()) return std::nullopt;
  const std::string full_hash = ocr_hash(ocr_text);
  const std::string primary_hash = ocr_hash(correction_primary_text(ocr_text));
  const std::string file_name = pdf_path ? text::strip(pdf_path->filename().string()) : "";
  const PresetRef active = preset_or_active(preset);
  // The file is read only once a stored review could need its digest.
  std::optional<std::string> document_hash_read;
  auto document_hash = [&]() -> const std::string& {
    // The optional tells "not read yet" from "read without a digest", so a file that cannot be
    // read is tried only once.
    if (!document_hash_read) document_hash_read = pdf_path ? file_hash(*pdf_path) : "";
    return *document_hash_read;
  };

  // Keeps model records out of the exact answers, along with disabled ones and those of other
  // presets.
  auto eligible = [&](const LearningRecord& record) {
    const Value& source = record.get("source");
    if (source.is_string() && source.as_string() == "model") return false;
    return !exact_rule_disabled(record) && record_matches_active_preset(record, active);
  };
  // Newest first, so the latest matching record wins.
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (!eligible(*it)) continue;
    if (stored_text_trimmed(it->get("source_hash")) != full_hash) continue;
    const std::string stored_document_hash = stored_text_trimmed(it->get("document_hash"));
    if (!stored_document_hash.empty()) {
      // Without a PDF path the digest is empty and cannot equal this non-empty one, so the record
      // is passed over.
      if (stored_document_hash != document_hash()) continue;
    } else {
      // An older record without a file digest: the file name must be one of its names.
      if (file_name.empty()) continue;
      bool named = false;
      for (const char* key : {"original_filename", "reviewed_filename", "corrected_filename"})
        named = named || stored_text_trimmed(it->get(key)) == file_name;
      if (!named) continue;
    }
    if (auto details = details_from_review_record(*it)) return details;
  }
  // Without this exit, an empty digest would equal the blank field of records that have none, and
  // the second pass would match on the primary text alone.
  if (document_hash().empty()) return std::nullopt;
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (!eligible(*it)) continue;
    if (stored_text_trimmed(it->get("document_hash")) != document_hash()) continue;
    if (stored_text_trimmed(it->get("primary_source_hash")) != primary_hash) continue;
    if (auto details = details_from_review_record(*it)) return details;
  }
  return std::nullopt;
}

}  // namespace velmar
