// The learning store: corrections.jsonl beside the user's config.toml, one
// learning record (a JSON object, keys sorted) per line, oldest first. This
// module owns the file, its lock, the record keys, the savers used by review
// and model learning, the transaction used by management and import, the
// compaction that bounds the file, and the exact-review lookup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/models.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

inline constexpr int CORRECTION_RECORD_SCHEMA_VERSION = 2;
inline constexpr size_t MAX_CORRECTIONS = 2000;
inline constexpr size_t MAX_CORRECTIONS_PER_PRESET = 600;
inline constexpr std::string_view PRIMARY_TEXT_MARKERS[] = {"===== RECOVERY PAGE OCR =====",
                                                            "===== TARGETED FIELD OCR ====="};
inline constexpr std::string_view MODEL_LEARNING_FILENAME = "model-learning.pdf";
inline constexpr std::string_view EXACT_REVIEW_RESPONSE = "SKIPPED: exact local review correction";
// The seven lists that hold a record's learning.
inline constexpr std::string_view LEARNING_LIST_KEYS[] = {
    "learned_fields",   "learned_layouts",   "learned_aliases",     "learned_profiles",
    "negative_learning", "positive_learning", "not_required_fields"};

// A learning record: one line of the store.
using LearningRecord = Table;
using LearningRecords = std::vector<LearningRecord>;

// The store as parsed once and shared read-only by every reader.
using SharedLearningRecords = std::shared_ptr<const LearningRecords>;

// What identifies one state of a file on disk: two saves in one clock tick
// still differ in inode, size or change time.
struct FileIdentity {
  std::string path;  // absolute path
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

// The filename format that learning is kept for.
struct PresetRef {
  std::string name;
  std::string id;
};
// The active format of this process (Part of the configuration).
PresetRef active_preset();

// --- Text helpers -------------------------------------------------------------
std::string ocr_hash(std::string_view ocr_text);
// SHA-256 of the file's bytes in 1 MiB chunks; "" when it cannot be read.
std::string file_hash(const stdfs::path& path);
// `primary_ocr_text` of the store (the OCR module has its own): the text
// before the first recovery marker, then before the first targeted-OCR marker, trimmed.
std::string correction_primary_text(std::string_view ocr_text);
// Unicode letters and digits lower-cased, everything else a blank, collapsed, trimmed.
std::string normalized_text(std::string_view value);
std::string value_or_unknown(std::string_view value);
// A stored value as text: strings as they are, "" for null or absent,
// other kinds in their text form.
std::string stored_text(const Value& value);
std::string stored_text_trimmed(const Value& value);
// The items of a stored list as trimmed texts, empty ones left out; none for a non-list.
std::vector<std::string> stored_item_texts(const Value& list);

// --- Store text -------------------------------------------------------------------
// The store's lines as its reader splits them: at line feeds only (values may
// hold U+2028, U+0085 and the like as they are), a trailing CR dropped. Every
// line is there, blank ones included, so positions count from 1 in order.
std::vector<std::string_view> store_text_lines(std::string_view bytes);
bool store_line_is_blank(std::string_view line);

// --- Details conversion ----------------------------------------------------------
Table details_payload(const DocumentDetails& details);
DocumentDetails details_from_payload(const Table& payload);
std::optional<DocumentDetails> details_from_review_record(const LearningRecord& record);

// --- Record predicates ------------------------------------------------------------
std::string record_kind(const LearningRecord& record);
bool record_has_reusable_learning(const LearningRecord& record);
bool exact_rule_disabled(const LearningRecord& record);
bool record_matches_active_preset(const LearningRecord& record, const PresetRef& active);
bool record_matches_preset_name(const LearningRecord& record, std::string_view preset, std::string_view preset_id);
bool same_document_record(const LearningRecord& record, std::string_view source_hash, std::string_view document_hash);
std::string correction_record_id(std::string_view preset_id, std::string_view kind, std::string_view source_hash,
                                 std::string_view document_hash);

// --- Store access -----------------------------------------------------------------
// The default store path (CORRECTIONS_PATH of the settings).
stdfs::path default_corrections_path();

// The parsed store together with the file state it was read from. A missing
// store (or one whose metadata cannot be read) is empty with a zero identity.
struct CorrectionStoreSnapshot {
  FileIdentity identity;
  SharedLearningRecords records;
};
// The state of a regular file (stat, following links); none otherwise.
std::optional<FileIdentity> regular_file_identity(const stdfs::path& path);
// Throws when the store exists but is not a regular file or cannot be read.
CorrectionStoreSnapshot load_correction_snapshot(const stdfs::path& path);
// The shared cached records (never change them).
SharedLearningRecords load_corrections(const stdfs::path& path);
// A deep copy the caller may change.
LearningRecords load_corrections_mutable(const stdfs::path& path);
void clear_correction_cache();

// The store's locks: this process's re-entrant lock, then flock on
// "<store>.lock" at the outermost level. Every writer holds it.
class CorrectionStoreLock {
 public:
  explicit CorrectionStoreLock(const stdfs::path& path);

 private:
  ExclusiveFileLock lock_;
};
stdfs::path correction_store_lock_path(const stdfs::path& path);

// Under the store's locks, hands `body` the records as on disk (read afresh)
// to edit in place and writes them back (compacted) when it returns; when it
// throws nothing is written and the error passes on. Writes even when nothing
// changed.
void correction_store_transaction(const stdfs::path& path, const std::function<void(LearningRecords&)>& body);

LearningRecords compact_correction_records(const LearningRecords& records);
// The store's bytes for these records (already compacted): one sorted line
// each, LF-joined, a final LF; "" for none.
std::string serialize_correction_records(const LearningRecords& records);
// Compacts and atomically replaces the store; the caller holds the lock.
void write_correction_records(const stdfs::path& path, const LearningRecords& records);

// --- Savers ---------------------------------------------------------------------------
struct CorrectionSave {
  stdfs::path original_path;
  stdfs::path reviewed_path;
  stdfs::path corrected_path;
  std::string ocr_text;
  DocumentDetails detected;
  DocumentDetails corrected;
  // Absent lists are stored empty.
  std::optional<List> learned_fields;
  std::optional<List> learned_layouts;
  std::optional<List> learned_aliases;
  std::optional<List> learned_profiles;
  std::optional<List> negative_learning;
  std::optional<List> positive_learning;
  std::optional<List> not_required_fields;
  std::optional<stdfs::path> path;    // the store; default_corrections_path() when none
  std::optional<PresetRef> preset;    // the active format when none
};
// Stores one review record, replacing the earlier review or model record of
// the same document and format.
void save_correction(const CorrectionSave& save);

struct ModelLearningSave {
  std::string ocr_text;
  DocumentDetails detected;
  DocumentDetails model_details;
  List learned_fields;
  std::optional<stdfs::path> pdf_path;
  std::optional<stdfs::path> path;
  std::optional<PresetRef> preset;
};
// Nothing when there are no rules; otherwise one model record, replacing the
// earlier model record of the same document and format.
void save_model_learning(const ModelLearningSave& save);

// --- Exact lookup ------------------------------------------------------------------------
// The reviewed details of the newest eligible review of this document.
std::optional<DocumentDetails> reviewed_details_for_ocr_text(std::string_view ocr_text,
                                                             const std::optional<stdfs::path>& pdf_path = {},
                                                             const std::optional<stdfs::path>& path = {},
                                                             const std::optional<PresetRef>& preset = {});

}  // namespace velmar
