// Learning templates: the record lists made generic (no evidence, no text,
// no values), exported per record and imported as records of kind "template".
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/learning/learned_rules_management.h"
#include "velmar/support/clock.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/numbers.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr size_t MAX_CONTEXT_TOKENS = 32;
constexpr size_t MAX_CONTEXT_PHRASES = 12;
// Applied after repeats are removed, so twelve stored cells with one duplicate count as eleven and
// the profile is dropped.
constexpr size_t MIN_PROFILE_CELLS = 12;
// The visual grid has 12 by 16 cells; a profile never holds more.
constexpr size_t MAX_PROFILE_CELLS = 12 * 16;
// all_empty and the id computation in import_local_learning walk these keys. A key added here must
// also be filled by sanitised_lists, because all_empty calls as_list on the value it finds there.
constexpr std::string_view LIST_KEYS[] = {"learned_fields", "learned_layouts", "learned_aliases", "learned_profiles",
                                          "not_required_fields"};
const json::WriteOptions TEMPLATE_FILE_FORM{true, false, false, 2};

// Trimmed text, cut to the template limit.
std::string capped(const Value& value) {
  return text::prefix(stored_text_trimmed(value), MAX_TEMPLATE_TEXT_LENGTH);
}

bool is_catalogue_field(std::string_view key) { return FIELD_BY_KEY.find(key) != FIELD_BY_KEY.end(); }

// The result is a reference, so the empty list is static to stay valid after the return. A value
// that is not a list reads as no items, which lets the sanitisers loop without a check of their
// own.
const List& list_of(const Table& table, std::string_view key) {
  static const List empty;
  const Value& value = table.get(key);
  return value.is_list() ? value.as_list() : empty;
}

List capped_items(const Value& list, size_t limit) {
  List items;
  for (const std::string& item : stored_item_texts(list)) {
    if (items.size() >= limit) break;
    items.push_back(text::prefix(item, MAX_TEMPLATE_TEXT_LENGTH));
  }
  return items;
}

// Gives nullopt instead of a default, so that sanitised_layouts can drop a box with an unreadable
// size or position. Both forms need the finite check, since strtod also accepts the words "inf"
// and "nan".
std::optional<double> as_number(const Value& value) {
  if (value.is_number()) {
    const double number = value.as_number();
    if (std::isfinite(number)) return number;
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string trimmed = text::strip(value.as_string());
    if (trimmed.empty()) return std::nullopt;
    char* end = nullptr;
    const double number = std::strtod(trimmed.c_str(), &end);
    // strtod stops at the first character it cannot use, so the whole trimmed text must have been
    // consumed: "0.25" is accepted, "0.25cm" is refused.
    if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(number)) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// Only the form is judged here, not the range: "-3" comes back as -3, and sanitised_layouts then
// refuses it with its test for pages below 1.
std::optional<int64_t> as_page(const Value& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_float()) {
    // The bound keeps the cast inside int64_t, as converting an out-of-range double is undefined.
    // The cast drops the fraction, so 2.9 becomes page 2.
    if (!std::isfinite(value.as_float()) || std::fabs(value.as_float()) > 1e9) return std::nullopt;
    return static_cast<int64_t>(value.as_float());
  }
  if (value.is_string()) {
    const std::string trimmed = text::strip(value.as_string());
    // Nine characters, a sign included, reach 999999999 at most, so the stoll below cannot
    // overflow.
    if (trimmed.empty() || trimmed.size() > 9) return std::nullopt;
    size_t start = trimmed[0] == '+' || trimmed[0] == '-' ? 1 : 0;
    // A lone "+" or "-" needs its own test: all_of over an empty range is true, and stoll would
    // then throw for want of digits.
    if (start == trimmed.size() || !std::all_of(trimmed.begin() + start, trimmed.end(), ::isdigit)) return std::nullopt;
    return std::stoll(trimmed);
  }
  return std::nullopt;
}

// Clamps to 0..1 and rounds to five decimals: 0.1234567 becomes 12345.67, then 12346, then
// 0.12346, while 1.7 becomes 1. The input must be finite, because clamp lets NaN through.
double fraction(double value) {
  const double clamped = std::clamp(value, 0.0, 1.0);
  return std::round(clamped * 100000.0) / 100000.0;
}

// Pushes while the list is under the item limit.
void push_capped(List& list, Value item) {
  // Items past the limit are dropped without an error. The sanitisers call this after their
  // checks, so refused items use up no places.
  if (list.size() < MAX_TEMPLATE_LIST_ITEMS) list.push_back(std::move(item));
}

// Builds a new table from a fixed set of keys instead of copying the rule, which keeps evidence
// and other stored keys out of the template. Rules for the field "type" are refused here; that
// field travels through the aliases.
List sanitised_field_rules(const Table& source) {
  List rules;
  for (const Value& value : list_of(source, "learned_fields")) {
    if (!value.is_table()) continue;
    const Table& rule = value.as_table();
    const std::string field = stored_text_trimmed(rule.get("field"));
    const std::string label = capped(rule.get("label"));
    const std::string strategy = capped(rule.get("strategy"));
    if (!is_catalogue_field(field) || field == "type" || label.empty() || strategy.empty()) continue;
    // A rule without a label_key gets one made from its label. Either way the text passes through
    // normalized_text, so a key edited by hand ends up in the same form.
    std::string label_key = capped(rule.get("label_key"));
    push_capped(rules, Table{{"field", field},
                             {"label", label},
                             {"label_key", normalized_text(label_key.empty() ? label : label_key)},
                             {"strategy", strategy},
                             {"context_tokens", capped_items(rule.get("context_tokens"), MAX_CONTEXT_TOKENS)},
                             {"context_phrases", capped_items(rule.get("context_phrases"), MAX_CONTEXT_PHRASES)}});
  }
  return rules;
}

// A box needs a catalogue field, a page from 1 up and a positive width and height. Too large a
// size is not a reason to drop it: a width of 1.4 is stored as 1 by fraction().
List sanitised_layouts(const Table& source) {
  List boxes;
  for (const Value& value : list_of(source, "learned_layouts")) {
    if (!value.is_table()) continue;
    const Table& box = value.as_table();
    const std::string field = stored_text_trimmed(box.get("field"));
    if (!is_catalogue_field(field)) continue;
    const std::optional<int64_t> page = as_page(box.get("page"));
    const std::optional<double> width = as_number(box.get("width"));
    const std::optional<double> height = as_number(box.get("height"));
    const Value& x_value = box.get("x");
    const Value& y_value = box.get("y");
    // A null coordinate passes as -1, which fraction() later turns into 0. A coordinate that is
    // present but not numeric gives nullopt and drops the box.
    const std::optional<double> x = x_value.is_null() ? std::optional<double>(-1.0) : as_number(x_value);
    const std::optional<double> y = y_value.is_null() ? std::optional<double>(-1.0) : as_number(y_value);
    if (!page || *page < 1 || !width || *width <= 0 || !height || *height <= 0 || !x || !y) continue;
    std::string label = capped(box.get("label"));
    // The result of find can be dereferenced without a check because is_catalogue_field accepted
    // this key above.
    if (label.empty()) label = std::string(FIELD_BY_KEY.find(field)->second->label);
    push_capped(boxes, Table{{"field", field},
                             {"label", label},
                             {"page", *page},
                             {"x", fraction(*x)},
                             {"y", fraction(*y)},
                             {"width", fraction(*width)},
                             {"height", fraction(*height)}});
  }
  return boxes;
}

// An alias that names a field other than "type", or lacks its source or target, is dropped.
List sanitised_aliases(const Table& source) {
  List aliases;
  for (const Value& value : list_of(source, "learned_aliases")) {
    if (!value.is_table()) continue;
    const Table& alias = value.as_table();
    const std::string source_text = capped(alias.get("source"));
    const std::string target = capped(alias.get("target"));
    if (stored_text_trimmed(alias.get("field")) != "type" || source_text.empty() || target.empty()) continue;
    push_capped(aliases, Table{{"field", "type"}, {"source", source_text}, {"target", target}});
  }
  return aliases;
}

// Export passes the record's own corrected type as the fallback, which may be empty, and import
// passes UNKNOWN. A profile with no type anywhere is therefore dropped on export but kept under
// UNKNOWN on import.
List sanitised_profiles(const Table& source, const std::string& fallback_type) {
  List profiles;
  for (const Value& value : list_of(source, "learned_profiles")) {
    if (!value.is_table()) continue;
    const Table& profile = value.as_table();
    std::string type = capped(profile.get("document_type"));
    if (type.empty()) type = fallback_type;
    std::vector<std::string> cells = stored_item_texts(profile.get("visual_cells"));
    // unique only removes neighbours, so the cells must be sorted first: "b, a, b" becomes "a, b".
    // The order also feeds the derived id below, which would otherwise depend on how the cells
    // were stored.
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    if (type.empty() || cells.size() < MIN_PROFILE_CELLS || cells.size() > MAX_PROFILE_CELLS) continue;
    for (std::string& cell : cells) cell = text::prefix(cell, MAX_TEMPLATE_TEXT_LENGTH);
    const List cell_list(cells.begin(), cells.end());
    std::string profile_id = capped(profile.get("profile_id"));
    // The kind, tokens and phrases are constants here, so a derived id depends on the type and the
    // sorted cells alone.
    if (profile_id.empty())
      profile_id = stable_rule_id(Table{{"kind", "document_profile"},
                                        {"document_type", type},
                                        {"tokens", List{}},
                                        {"phrases", List{}},
                                        {"visual_cells", cell_list}});
    const Value& lines = profile.get("line_count");
    const int64_t line_count = lines.is_int() ? lines.as_int()
                               : lines.is_float() && std::isfinite(lines.as_float())
                                   ? static_cast<int64_t>(lines.as_float())
                                   : 0;
    push_capped(profiles, Table{{"profile_id", profile_id},
                                {"document_type", type},
                                {"visual_cells", cell_list},
                                {"line_count", line_count},
                                {"strategy", "layout_visual_profile"}});
  }
  return profiles;
}

// The set removes repeats and sorts the keys. No item limit is needed, since only catalogue keys
// enter and the list cannot outgrow the catalogue.
List sanitised_not_required(const Table& source) {
  std::set<std::string> fields;
  for (const std::string& key : stored_item_texts(source.get("not_required_fields")))
    if (is_catalogue_field(key)) fields.insert(key);
  return List(fields.begin(), fields.end());
}

// The five lists in template form, `fallback_type` standing for a profile without a type.
Table sanitised_lists(const Table& source, const std::string& fallback_type) {
  return Table{{"learned_fields", sanitised_field_rules(source)},
               {"learned_layouts", sanitised_layouts(source)},
               {"learned_aliases", sanitised_aliases(source)},
               {"learned_profiles", sanitised_profiles(source, fallback_type)},
               {"not_required_fields", sanitised_not_required(source)}};
}

// Tells export to leave a record out and import to skip an entry. The table must hold a list under
// each of the five keys, as the result of sanitised_lists does.
bool all_empty(const Table& lists) {
  for (std::string_view key : LIST_KEYS)
    if (!lists.get(key).as_list().empty()) return false;
  return true;
}

std::string record_corrected_type(const LearningRecord& record) {
  const Value& corrected = record.get("corrected");
  std::string type = corrected.is_table() ? stored_text_trimmed(corrected.as_table().get("document_type")) : "";
  return type.empty() ? std::string(UNKNOWN) : type;
}

stdfs::path store_of(const TemplateFiles& files) { return files.path ? *files.path : default_corrections_path(); }
stdfs::path config_of(const TemplateFiles& files) {
  return files.config_path ? *files.config_path : settings().USER_CONFIG_PATH;
}

// Wraps the lists in a full store record although there is no source document: both detail
// payloads are blank apart from the corrected document_type. The id, prefixed with "template-",
// serves as source_hash and record_id. Import finds earlier copies by that source_hash, so
// changing the prefix would leave them in the store beside the new ones.
LearningRecord template_record(const Table& template_object, const std::string& preset, const std::string& id,
                               const std::string& document_type, Table lists) {
  std::string preset_id = capped(template_object.get("preset_id"));
  if (preset_id.empty()) preset_id = stable_preset_id(preset);
  Table corrected = details_payload(DocumentDetails{});
  corrected.set("document_type", document_type);
  const std::string source_hash = "template-" + id;
  LearningRecord record{{"schema_version", CORRECTION_RECORD_SCHEMA_VERSION},
                        {"record_kind", "template"},
                        {"created_at", clock::utc_now_iso()},
                        {"app_version", settings().APP_VERSION},
                        {"source_hash", source_hash},
                        {"record_id", source_hash},
                        {"preset", preset},
                        {"preset_id", preset_id},
                        {"original_filename", TEMPLATE_FILENAME},
                        {"reviewed_filename", TEMPLATE_FILENAME},
                        {"corrected_filename", TEMPLATE_FILENAME},
                        {"detected", details_payload(DocumentDetails{})},
                        {"corrected", std::move(corrected)}};
  for (auto& [key, list] : lists) record.set(key, std::move(list));
  record.set("negative_learning", List{});
  record.set("imported_template", true);
  return record;
}

}  // namespace

// Export opens its target with trunc, which would empty the store, its lock file or the
// configuration. Both sides are resolved before the comparison, so that another spelling of the
// same path is recognised.
void refuse_export_over_app_files(const stdfs::path& export_path, const stdfs::path& corrections_path,
                                  const stdfs::path& config_path) {
  const stdfs::path target = fs::resolved(export_path);
  for (const stdfs::path& own : {corrections_path, correction_store_lock_path(corrections_path), config_path}) {
    if (target == fs::resolved(own))
      throw ExportPathRefused("Cannot export over Talvesh's own file: " + export_path.string());
  }
}

// Returns the number of entries written. Records whose lists are all empty after sanitising are
// left out, so this can be less than the number of stored records.
size_t export_local_learning(const stdfs::path& export_path, const TemplateFiles& files) {
  const stdfs::path store = store_of(files);
  refuse_export_over_app_files(export_path, store, config_of(files));
  const SharedLearningRecords records = load_corrections(store);
  List templates;
  for (const LearningRecord& record : *records) {
    const std::string type = record_corrected_type(record);
    const Value& corrected = record.get("corrected");
    Table lists = sanitised_lists(
        record, corrected.is_table() ? capped(corrected.as_table().get("document_type")) : std::string());
    if (all_empty(lists)) continue;
    const std::string preset = stored_text_trimmed(record.get("preset"));
    std::string preset_id = stored_text_trimmed(record.get("preset_id"));
    if (preset_id.empty()) preset_id = stable_preset_id(preset);
    Table entry{{"preset", preset}, {"preset_id", preset_id}, {"document_type", type}};
    for (auto& [key, list] : lists) entry.set(key, std::move(list));
    templates.push_back(std::move(entry));
  }
  // Read before templates is moved into the document below; afterwards its size can no longer be
  // relied on.
  const size_t count = templates.size();
  const Table document{{"format", LEARNING_EXPORT_FORMAT},
                       {"version", LEARNING_EXPORT_VERSION},
                       {"exported_at", clock::utc_now_iso()},
                       {"templates", std::move(templates)}};
  if (export_path.has_parent_path()) stdfs::create_directories(export_path.parent_path());
  std::ofstream out(export_path, std::ios::binary | std::ios::trunc);
  out << json::dump(Value(document), TEMPLATE_FILE_FORM) << '\n';
  // The stream buffers, so a full disk may show up only at the flush. Testing the stream after it
  // turns a partial file into an exception instead of a normal count.
  out.flush();
  if (!out) throw stdfs::filesystem_error("cannot write learning templates", export_path,
                                          std::make_error_code(std::errc::io_error));
  return count;
}

// Size, format, version and template count are checked before the store transaction starts, so a
// file refused for one of these does not reach the store.
size_t import_local_learning(const stdfs::path& import_path, const TemplateFiles& files) {
  const fs::LimitedRead read = fs::read_regular_file_limited(import_path, MAX_LEARNING_IMPORT_BYTES);
  if (read.too_large) throw LearningImportRejected("Learning template import is too large");
  const Value document = json::parse(read.bytes, json::IMPORT_MAX_DEPTH);
  if (!document.is_table()) throw LearningImportRejected("Learning template import must be an object");
  const Table& root = document.as_table();
  const Value& format = root.get("format");
  const bool known_format =
      format.is_string() && (format.as_string() == LEARNING_EXPORT_FORMAT ||
                             std::find(std::begin(LEGACY_LEARNING_EXPORT_FORMATS),
                                       std::end(LEGACY_LEARNING_EXPORT_FORMATS),
                                       format.as_string()) != std::end(LEGACY_LEARNING_EXPORT_FORMATS));
  if (!known_format) throw LearningImportRejected("Unsupported learning export format");
  // A missing version reads as 1, and missing templates as an empty list. A key that is present
  // with the wrong kind of value is refused.
  const Value version = root.contains("version") ? root.get("version") : Value(1);
  if (!version.is_number() || (version != Value(1) && version != Value(2)))
    throw LearningImportRejected("Unsupported learning export version");
  const Value templates = root.contains("templates") ? root.get("templates") : Value(List{});
  if (!templates.is_list()) throw LearningImportRejected("Rules export templates must be a list");
  if (templates.as_list().size() > MAX_LEARNING_TEMPLATES)
    throw LearningImportRejected("Learning template import has too many templates");

  size_t count = 0;
  // A bad entry throws from inside this callback. The callback changes records only after the loop
  // over the templates has ended, so a fault in the fifth entry does not leave the first four
  // added to the list.
  correction_store_transaction(store_of(files), [&](LearningRecords& records) {
    // A template replaces every record of its id, an earlier copy in this file included.
    LearningRecords imported;
    // Maps a source_hash to the position of its latest copy in imported.
    std::map<std::string, size_t> imported_at;
    for (const Value& value : templates.as_list()) {
      if (!value.is_table()) throw LearningImportRejected("Every learning template must be an object");
      const Table& entry = value.as_table();
      const std::string preset = capped(entry.get("preset"));
      if (preset.empty()) throw LearningImportRejected("Every learning template must name a preset");
      std::string document_type = capped(entry.get("document_type"));
      if (document_type.empty()) document_type = std::string(UNKNOWN);
      Table id_parts{{"preset", preset},
                     {"preset_id", stored_text_trimmed(entry.get("preset_id"))},
                     {"document_type", document_type}};
      // The id covers the lists as they stand in the file, before sanitising. A missing list
      // enters as an empty one, so leaving a key out and writing an empty list give the same id.
      for (std::string_view key : LIST_KEYS) id_parts.set(key, entry.contains(key) ? entry.get(key) : Value(List{}));
      Table lists = sanitised_lists(entry, std::string(UNKNOWN));
      if (all_empty(lists)) continue;
      LearningRecord record = template_record(entry, preset, stable_rule_id(id_parts), document_type, std::move(lists));
      const std::string source_hash = record.get("source_hash").as_string();
      // The earlier copy is blanked and not erased, because erasing would shift the positions held
      // in imported_at. With copies at 0 and 2, slot 0 becomes empty, the map points to 2, and the
      // loop at the end skips the blank.
      if (auto earlier = imported_at.find(source_hash); earlier != imported_at.end())
        imported[earlier->second] = LearningRecord();
      imported_at[source_hash] = imported.size();
      imported.push_back(std::move(record));
      ++count;
    }
    // Removing the stored copies first makes a repeated import replace them. The other records
    // keep their order, and the imported ones follow at the end.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const LearningRecord& existing) {
                                   return imported_at.count(stored_text_trimmed(existing.get("source_hash"))) > 0;
                                 }),
                  records.end());
    for (LearningRecord& record : imported)
      if (!record.empty()) records.push_back(std::move(record));
  });
  return count;
}

}  // namespace velmar
