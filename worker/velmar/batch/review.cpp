/*
 * Lets a person check the field values found in a document, renames the file from the answer and
 * stores what the edits teach. prompt_for_correction builds a request from a result,
 * prompt_review_values hands it as JSON to an external dialog program, and the JSON reply becomes
 * a ReviewCorrection. review_unknowns applies one such correction at once, while
 * review_before_renaming stages a batch, plans the new names, asks for a single approval and then
 * renames. In both flows the rename comes before the learning is saved, and a failed save triggers
 * an attempt to move the files back. The result's own details are overwritten last, because
 * learning reads them as the detected values.
 */
#include "velmar/batch/review.h"

#include <stdlib.h>

#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "velmar/batch/app.h"
#include "velmar/batch/progress.h"
#include "velmar/batch/rename_journal.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/document/document_sources.h"
#include "velmar/foundation/config.h"
#include "velmar/learning/corrections.h"
#include "velmar/learning/learned_rules.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/rules/extraction_dates.h"
#include "velmar/rules/naming.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr std::string_view REVIEW_TITLE = "Review document filename";
constexpr std::string_view REVIEW_UNAVAILABLE = "Review dialog helper is unavailable; skipping editable review prompt.";
constexpr std::string_view REVIEW_INSTRUCTIONS =
    "Edit the enabled filename fields below. Use N/A when a field is not needed for this document. Saving "
    "confirms correct learned results and teaches reusable patterns from your edits. A type alias is only taught "
    "when you explicitly add one.";
// A drawn box may pass the page's right or bottom edge by this much.
constexpr double DRAWN_BOX_EDGE_LIMIT = 1.02;

// Only the input is trimmed and lowered, so a match relies on UNKNOWN itself being lower case.
bool is_unknown_text(std::string_view value) { return text::lower(text::strip(value)) == UNKNOWN; }

// A number, or a text holding one; none for anything else.
std::optional<double> number_from(const Value& value) {
  if (value.is_number()) return value.as_number();
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_string()) return numbers::parse_float(text::strip(value.as_string()));
  return std::nullopt;
}

// The dialog may answer with a number or another plain value; its text form is used, so the entry
// still fills its position in the value list.
std::string text_of(const Value& value) { return value.is_string() ? value.as_string() : value.text_form(); }

// Reads one box object; none when it does not describe a box on a page.
std::optional<LayoutBox> layout_box_from(const Value& item, double edge_limit) {
  if (!item.is_table()) return std::nullopt;
  const Table& box = item.as_table();
  const Value& field_value = box.get("field");
  if (!field_value.is_string() || text::strip(field_value.as_string()).empty()) return std::nullopt;

  // The page comes from "page", then "pageNumber", then the zero-based "pageIndex", and is 1 when
  // none of them is usable. A page or pageNumber that is present but not a number rejects the box,
  // whereas an unreadable pageIndex falls through to page 1. A pageIndex of 2 gives page 3.
  std::optional<double> page;
  if (box.contains("page") && !box.get("page").is_null()) {
    page = number_from(box.get("page"));
    if (!page) return std::nullopt;
  } else if (box.contains("pageNumber") && !box.get("pageNumber").is_null()) {
    page = number_from(box.get("pageNumber"));
    if (!page) return std::nullopt;
  } else if (std::optional<double> index = box.contains("pageIndex") ? number_from(box.get("pageIndex")) : std::nullopt) {
    page = std::trunc(*index) + 1;
  } else {
    page = 1;
  }
  // An absent or null key takes the default, while a present value that is no number gives none
  // and rejects the box. The defaults are picked to fail the tests below: -1 for x and y, 0 for
  // width and height. A box lacking any of the four is therefore refused.
  auto read = [&](std::string_view key, double missing) -> std::optional<double> {
    if (!box.contains(key) || box.get(key).is_null()) return missing;
    return number_from(box.get(key));
  };
  std::optional<double> x = read("x", -1), y = read("y", -1), width = read("width", 0), height = read("height", 0);
  if (!x || !y || !width || !height || !std::isfinite(*page)) return std::nullopt;
  // The fraction is dropped before the range test, so 2.9 counts as page 2, while 0.5 becomes 0
  // and is refused. The range of 1 to 100000 also keeps the later cast to int within bounds.
  const double whole_page = std::trunc(*page);
  // Written as positive tests so that NaN fails every one of them.
  const bool inside = whole_page >= 1 && whole_page <= 100000 && *width > 0 && *height > 0 && *x >= 0 && *x < 1 &&
                      *y >= 0 && *y < 1 && *x + *width <= edge_limit && *y + *height <= edge_limit;
  if (!inside) return std::nullopt;

  LayoutBox result;
  result.field = text::strip(field_value.as_string());
  std::string label = box.get("label").is_string() ? text::strip(box.get("label").as_string()) : "";
  result.label = label.empty() ? result.field : label;
  result.page = static_cast<int>(whole_page);
  // x and y are already in range here, so the clamp matters for width and height. With the drawn
  // limit, x 0 and width 1.02 pass the test and the width is stored as 1. Each number is clamped
  // by itself, so x + width can still end slightly above 1.
  auto clamp = [](double v) { return std::min(1.0, std::max(0.0, v)); };
  result.x = clamp(*x);
  result.y = clamp(*y);
  result.width = clamp(*width);
  result.height = clamp(*height);
  return result;
}

// A key without a spec is returned as its own label.
std::string field_label(std::string_view key) {
  const FieldSpec* spec = field_spec(key);
  return spec ? std::string(spec->label) : std::string(key);
}

// Keeps the aliases that agree with the corrected type, in input order and with both sides
// cleaned. Comparisons use normalized keys, while the stored text keeps its cleaned spelling. For
// a corrected type of Invoice, an alias from Bill to Invoice passes the key tests, but one from
// Invoice to Bill does not.
std::vector<TypeAlias> filter_review_aliases(const std::vector<TypeAlias>& aliases, const DocumentDetails& corrected) {
  const std::string corrected_type = clean_document_type(std::string_view(corrected.document_type));
  const std::string corrected_key = normalized_review_type(corrected_type);
  const bool corrected_meaningful = meaningful_value(corrected_type);
  std::set<std::pair<std::string, std::string>> kept_pairs;
  std::vector<TypeAlias> kept;
  for (const TypeAlias& alias : aliases) {
    const std::string source = clean_document_type(std::string_view(alias.source));
    const std::string target = clean_document_type(std::string_view(alias.target));
    if (!meaningful_value(source) || !meaningful_value(target)) continue;
    // A generic source could match many documents, so it needs type_alias_is_safe to accept the
    // pair. A source that is not generic skips that test.
    if (document_type_is_generic(source) && !type_alias_is_safe(source, target)) continue;
    const std::string source_key = normalized_review_type(source);
    const std::string target_key = normalized_review_type(target);
    // An alias between two spellings of one key teaches nothing, and one that starts from the
    // corrected type would map the type just confirmed to something else.
    if (source_key == target_key || source_key == corrected_key) continue;
    // With a meaningful corrected type the alias must lead to exactly that type. Without one, the
    // target is not restricted.
    if (corrected_meaningful && target_key != corrected_key) continue;
    // The insert doubles as the duplicate test: a pair whose keys were seen before is dropped,
    // even if its case or punctuation differs, and the first spelling stays.
    if (!kept_pairs.emplace(source_key, target_key).second) continue;
    kept.push_back({source, target});
  }
  return kept;
}

}  // namespace

// The key names are the ones layout_box_from reads, so a box written here can be parsed again, as
// lindqua_payload does.
Table layout_box_table(const LayoutBox& box) {
  return Table{{"field", box.field}, {"label", box.label}, {"page", box.page}, {"x", box.x},
               {"y", box.y},         {"width", box.width}, {"height", box.height}};
}

// The fixed field "type" is what the table overload of review_aliases_for_save looks for when it
// reads aliases.
Table type_alias_table(const TypeAlias& alias) {
  return Table{{"field", "type"}, {"source", alias.source}, {"target", alias.target}};
}

// --- Fields and values ---------------------------------------------------------------------------

std::vector<FieldSpec> enabled_review_field_specs(const FieldFlags& flags) { return enabled_field_specs(flags); }

// The order is that of the enabled specs. review_field_keys and correction_from_values walk the
// same list, so an index means the same field in all three as long as they get the same flags.
std::vector<ReviewField> review_field_pairs(const DocumentDetails& details, const FieldFlags& flags) {
  std::vector<ReviewField> fields;
  for (const FieldSpec& spec : enabled_review_field_specs(flags)) {
    fields.push_back({std::string(spec.label), review_display_value(field_value(details, spec.key))});
  }
  return fields;
}

// The keys depend on the flags alone. They must come from the same flags as review_field_pairs, or
// reasons and answers would land on the wrong fields.
std::vector<std::string> review_field_keys(const DocumentDetails&, const FieldFlags& flags) {
  std::vector<std::string> keys;
  for (const FieldSpec& spec : enabled_review_field_specs(flags)) keys.emplace_back(spec.key);
  return keys;
}

// Shows an unknown value as an empty box. correction_from_values does the reverse, so a box left
// empty turns back into UNKNOWN.
std::string review_display_value(std::string_view value) {
  std::string trimmed = text::strip(value);
  return text::lower(trimmed) == UNKNOWN ? "" : trimmed;
}

// Expects values that went through review_display_value: there an unknown field is already empty,
// while the raw unknown text would not count as missing here.
std::vector<std::string> missing_field_labels(const std::vector<ReviewField>& fields) {
  std::vector<std::string> labels;
  for (const ReviewField& field : fields) {
    if (field.value.empty()) labels.push_back(field.label);
  }
  return labels;
}

// Matches fields to keys by index and stops at the shorter list. A reason that is absent, blank or
// not a string gives no entry.
std::vector<std::string> review_reason_labels(const std::vector<ReviewField>& fields,
                                              const std::vector<std::string>& field_keys, const Table& reasons) {
  std::vector<std::string> labels;
  for (size_t i = 0; i < fields.size() && i < field_keys.size(); ++i) {
    const Value& reason = reasons.get(field_keys[i]);
    std::string reason_text = reason.is_string() ? text::strip(reason.as_string()) : "";
    if (!reason_text.empty()) labels.push_back(fields[i].label + ": " + reason_text);
  }
  return labels;
}

// An UNKNOWN from labeled_person_name means it drew no name from the text, so what was typed is
// returned unchanged.
std::string clean_review_subject_value(std::string_view value, std::string_view name_order) {
  std::string labelled = labeled_person_name(value, name_order);
  return labelled != UNKNOWN ? labelled : std::string(value);
}

// Starts from a copy of the original details, so disabled fields and fields beyond the end of the
// value list keep their old values. The answers carry no keys and are matched to the enabled specs
// by position.
DocumentDetails correction_from_values(const DocumentDetails& original, const std::vector<std::string>& values,
                                       const FieldFlags& flags, std::string_view name_order) {
  DocumentDetails corrected = original;
  const std::vector<FieldSpec> specs = enabled_review_field_specs(flags);
  for (size_t i = 0; i < specs.size() && i < values.size(); ++i) {
    std::string value = text::strip(values[i]);
    // An emptied box means the value is unknown. Storing the marker keeps it recognisable to the
    // code that tests for UNKNOWN.
    if (value.empty()) value = UNKNOWN;
    if (specs[i].key == "date" && !is_unknown_text(value)) {
      std::string parsed = parse_date_value(std::string_view(value));
      // A date that cannot be parsed stays as typed, so the reviewer's text is not lost.
      if (parsed != UNKNOWN) value = parsed;
    } else if (specs[i].key == "name") {
      value = clean_review_subject_value(value, name_order);
    }
    // The details may have no slot for a key; such a value is skipped.
    if (std::string* slot = field_value_ref(corrected, specs[i].key)) *slot = value;
  }
  return corrected;
}

// Compares the answers with the values as displayed, so leaving an unknown field's box empty is no
// change, and neither are added spaces at the ends. A different number of values counts as a
// change at once, which also keeps the index valid in the loop.
bool values_changed(const std::vector<ReviewField>& fields, const std::vector<std::string>& values) {
  if (fields.size() != values.size()) return true;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (text::strip(values[i]) != text::strip(fields[i].value)) return true;
  }
  return false;
}

// Drawn boxes and aliases count on their own, so a reviewer can teach a position without touching
// a value.
bool review_has_changes(const std::vector<ReviewField>& fields, const std::vector<std::string>& values,
                        const std::vector<LayoutBox>& layout_boxes, const std::vector<TypeAlias>& aliases) {
  return values_changed(fields, values) || !layout_boxes.empty() || !aliases.empty();
}

// --- Boxes and aliases ---------------------------------------------------------------------------

std::vector<LayoutBox> normalized_review_layout_boxes(const List& layout_boxes) {
  // An entry that does not describe a usable box is dropped by itself, and the rest of the answer
  // stays valid. The drawn limit leaves room for a box pulled slightly over the page edge.
  std::vector<LayoutBox> boxes;
  for (const Value& item : layout_boxes) {
    if (std::optional<LayoutBox> box = layout_box_from(item, DRAWN_BOX_EDGE_LIMIT)) boxes.push_back(*box);
  }
  return boxes;
}

// Finds the learned boxes that explain the values now shown, so the dialog can mark them on the
// page. It reads the layout_box events in the details and uses only those that were applied and
// whose value still agrees with the field. The result follows the order of the keys, and an empty
// key list stands for the keys in FIELD_SPECS.
std::vector<LayoutBox> review_source_boxes(const DocumentDetails& details, const std::vector<std::string>& field_keys) {
  std::vector<std::string> keys = field_keys;
  if (keys.empty()) {
    for (const FieldSpec& spec : FIELD_SPECS) keys.emplace_back(spec.key);
  }
  const std::set<std::string> wanted(keys.begin(), keys.end());
  using Geometry = std::tuple<int, double, double, double, double>;
  // The inner map is keyed by page and rounded position, so one box reported twice counts once.
  // For example, x values 0.1234561 and 0.1234564 both round to 0.123456.
  std::map<std::string, std::map<Geometry, LayoutBox>> by_field;
  for (const Table& event : details.learning_diagnostics) {
    if (event.get("kind").string_or("") != "layout_box") continue;
    const Value& applied = event.get("applied");
    if (!applied.is_bool() || !applied.as_bool()) continue;
    const std::string field = text::strip(event.get("field").string_or(""));
    if (!wanted.count(field)) continue;
    const std::string current = field_value_for_learning(details, field);
    const std::string learned = text::strip(event.get("value").string_or(""));
    // An unknown field has no value for a box to explain, and an event without a value cannot be
    // compared.
    if (current.empty() || text::lower(current) == UNKNOWN || learned.empty()) continue;
    // The field may have been changed by a later step or by an earlier review; a box that yielded
    // another value would point at the wrong place.
    if (values_differ_for_learning(current, learned)) continue;
    // Works on a copy, so the diagnostics stay as recorded. The trimmed field and the spec's label
    // replace those of the event before parsing.
    Table as_box = event;
    as_box.set("field", field);
    as_box.set("label", field_label(field));
    std::optional<LayoutBox> box = layout_box_from(Value(as_box), LAYOUT_EDGE_LIMIT);
    if (!box) continue;
    const Geometry geometry{box->page, numbers::round_half_even(box->x, 6), numbers::round_half_even(box->y, 6),
                            numbers::round_half_even(box->width, 6), numbers::round_half_even(box->height, 6)};
    by_field[field].insert_or_assign(geometry, *box);
  }
  std::vector<LayoutBox> boxes;
  for (const std::string& key : keys) {
    auto found = by_field.find(key);
    // Two different positions for one field are ambiguous, so that field gets no box at all.
    if (found != by_field.end() && found->second.size() == 1) boxes.push_back(found->second.begin()->second);
  }
  return boxes;
}

// Builds the comparison key for document types: lower case, with everything but letters and digits
// turned into spaces and runs of spaces merged. "Tax-Return" and "tax return" share one key. It
// goes through code points, so a letter of several UTF-8 bytes is tested whole.
std::string normalized_review_type(std::string_view value) {
  std::u32string out;
  for (char32_t c : text::to_u32(text::lower(value))) {
    out.push_back(text::is_alnum(c) ? c : U' ');
  }
  return text::collapse_whitespace(text::to_utf8(out));
}

std::vector<TypeAlias> review_aliases_for_save(const std::vector<TypeAlias>& aliases, const DocumentDetails&,
                                               const DocumentDetails& corrected) {
  return filter_review_aliases(aliases, corrected);
}

// Turns the dialog's raw tables into typed aliases for the other overload. An entry without a
// field, or with one other than "type", is dropped.
std::vector<TypeAlias> review_aliases_for_save(const std::vector<Table>& aliases, const DocumentDetails& detected,
                                               const DocumentDetails& corrected) {
  std::vector<TypeAlias> typed;
  for (const Table& alias : aliases) {
    if (text::strip(alias.get("field").string_or("")) != "type") continue;
    typed.push_back({clean_document_type(alias.get("source")), clean_document_type(alias.get("target"))});
  }
  return review_aliases_for_save(typed, detected, corrected);
}

// Meant to run after the corrected type has got its canonical form. An alias target that differs
// only in case or punctuation takes the exact spelling of that type, so "tax-return" becomes "Tax
// Return" when that is the corrected type. The filter then runs once more, because the type may
// have changed since prompt_for_correction applied it.
std::vector<TypeAlias> canonical_review_aliases(std::vector<TypeAlias> aliases, const DocumentDetails& detected,
                                                const DocumentDetails& corrected) {
  const std::string corrected_type = clean_document_type(std::string_view(corrected.document_type));
  const std::string corrected_key = normalized_review_type(corrected_type);
  for (TypeAlias& alias : aliases) {
    if (normalized_review_type(alias.target) == corrected_key) alias.target = corrected_type;
  }
  return review_aliases_for_save(aliases, detected, corrected);
}

// --- Names and paths -----------------------------------------------------------------------------

std::string corrected_filename_base(const DocumentDetails& corrected, const RenameOptions& options) {
  // Both review flows get their base name here, so the same details, flags and field order lead to
  // the same base in either. The extension and the handling of taken names are left to the
  // callers.
  FilenameOptions filename_options;
  filename_options.flags = options.flags;
  filename_options.field_order = options.field_order;
  return build_filename(filename_values(corrected), filename_options);
}

// Renames the file at once and returns its new path, or none when the item has no final path. The
// item is not updated, so its final_path keeps naming the old location until apply_saved_review
// runs.
std::optional<stdfs::path> apply_corrected_details(const RenameResult& item, const DocumentDetails& corrected,
                                                   const RenameOptions& options) {
  if (!item.final_path) return std::nullopt;
  return rename_to_unique_path(*item.final_path, corrected_filename_base(corrected, options));
}

// Prefers the current location and falls back to the original one. None means that neither path is
// a regular file now.
std::optional<stdfs::path> existing_review_path(const RenameResult& item) {
  for (const std::optional<stdfs::path>& candidate : {item.final_path, item.original_path}) {
    if (candidate && fs::is_regular_file(*candidate)) return candidate;
  }
  return std::nullopt;
}

// --- The dialog ----------------------------------------------------------------------------------

std::optional<stdfs::path> resolved_lindqua_executable(const WorkerSettings& worker_settings) {
  // There is no build from source here: the bundle carries the dialog.
  const std::string& configured = worker_settings.LINDQUA_EXECUTABLE;
  if (!configured.empty() && fs::is_regular_file(configured)) return stdfs::path(configured);
  return std::nullopt;
}

// A PDF is shown directly and needs no folder, so the destructor then deletes nothing. Other
// documents are turned into a PDF inside a fresh temporary folder. A failure is only logged and
// leaves the path empty, so the review can go on without a preview.
ReviewPreview::ReviewPreview(const std::optional<stdfs::path>& document_path) {
  if (!document_path) return;
  if (text::lower(document_path->extension().string()) == ".pdf") {
    path_ = document_path;
    return;
  }
  try {
    std::string pattern = (stdfs::temp_directory_path() / "marlox-review-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so it needs a writable buffer, and the
    // pattern holds the folder's path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    }
    // The folder is stored before the preview is written. If writing throws, the handler below
    // catches it, the object is still complete and its destructor removes the folder.
    folder_ = stdfs::path(pattern);
    path_ = write_document_preview_pdf(*document_path, *folder_ / "document-preview.pdf");
  } catch (const std::exception& error) {
    std::cerr << "Could not prepare a PDF preview for " << document_path->filename().string() << ": "
              << error.what() << std::endl;
    path_.reset();
  }
}

ReviewPreview::~ReviewPreview() {
  if (!folder_) return;
  std::error_code ignored;
  // The error code overload reports a failed cleanup without throwing a filesystem error, which
  // would end the program if it left a destructor.
  stdfs::remove_all(*folder_, ignored);
}

// Builds the JSON object the dialog reads. Fields are paired with keys by index, and a field
// without a key can carry no reason, since reasons are looked up by key.
Value lindqua_payload(const ReviewRequest& request) {
  List fields;
  for (size_t i = 0; i < request.fields.size(); ++i) {
    Table field{{"label", request.fields[i].label}, {"value", request.fields[i].value}};
    if (i < request.field_keys.size() && !request.field_keys[i].empty()) {
      const std::string& key = request.field_keys[i];
      field.set("key", key);
      const Value& reason = request.field_reasons.get(key);
      if (reason.is_string() && !text::strip(reason.as_string()).empty()) field.set("reason", reason.as_string());
    }
    fields.emplace_back(std::move(field));
  }
  // prompt_review_values sets document_path to the real document and pdf_path to the preview. When
  // the preview failed, previewPath and pdfPath are null but documentPath still names the
  // document.
  const std::optional<stdfs::path>& document = request.document_path ? request.document_path : request.pdf_path;
  auto path_value = [](const std::optional<stdfs::path>& path) { return path ? Value(path->string()) : Value(); };
  List boxes;
  for (const LayoutBox& box : request.source_boxes) {
    // Each box is checked and clamped again on its way out, and one that fails is left out of the
    // payload.
    if (std::optional<LayoutBox> normalized = layout_box_from(Value(layout_box_table(box)), DRAWN_BOX_EDGE_LIMIT)) {
      boxes.emplace_back(layout_box_table(*normalized));
    }
  }
  return Table{{"title", request.title},
               {"message", request.message},
               {"fields", std::move(fields)},
               {"documentPath", path_value(document)},
               {"previewPath", path_value(request.pdf_path)},
               {"pdfPath", path_value(request.pdf_path)},
               {"sourceBoxes", std::move(boxes)},
               {"canGoBack", request.can_go_back}};
}

// Runs the dialog for one document and waits for its result. An empty state covers a dialog that
// is missing, fails to start or exits with an error, and an answer that cannot be used. A signal
// is Exit, or Back without values; otherwise the result holds the typed values. The request is
// taken by value because its paths are rewritten here.
ReviewPrompt prompt_review_values(ReviewRequest request, const WorkerSettings& worker_settings) {
  std::optional<stdfs::path> program = resolved_lindqua_executable(worker_settings);
  if (!program) {
    std::cerr << REVIEW_UNAVAILABLE << std::endl;
    return std::monostate{};
  }
  // Must live until process::run has returned: its destructor deletes the temporary folder that
  // holds the PDF on display.
  ReviewPreview preview(request.pdf_path);
  // The original path is saved first, since the next line replaces pdf_path with the preview,
  // which can be empty.
  request.document_path = request.pdf_path;
  request.pdf_path = preview.path();

  process::RunOptions run_options;
  run_options.input = json::dump(lindqua_payload(request), json::PLAIN_ESCAPED);
  process::RunResult result;
  try {
    result = process::run({program->string()}, run_options);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl << REVIEW_UNAVAILABLE << std::endl;
    return std::monostate{};
  }
  if (result.exit_code != 0) {
    std::string detail = text::strip(result.err);
    if (!detail.empty()) std::cerr << detail << std::endl;
    std::cerr << REVIEW_UNAVAILABLE << std::endl;
    return std::monostate{};
  }

  Table answer;
  try {
    Value parsed = json::parse(result.out);
    if (parsed.is_table()) answer = parsed.as_table();
  } catch (const std::exception&) {
    // Output that is not JSON is an answer without an action.
  }
  const std::string action = answer.get("action").string_or("");
  if (action == "exit") return ReviewSignal::Exit;
  if (action != "back" && action != "save") return std::monostate{};
  const Value& values = answer.get("values");
  // Back without a value list has no edits to keep and is passed on as a plain signal. Save
  // without one gives nothing to apply, so it counts as no answer.
  if (!values.is_list()) {
    if (action == "back") return ReviewSignal::Back;
    return std::monostate{};
  }
  ReviewPromptResult prompt;
  prompt.action = action;
  // Empty values stay in the list, because position is the only link between a value and its
  // field.
  for (const Value& value : values.as_list()) prompt.values.push_back(text::strip(text_of(value)));
  if (const Value& boxes = answer.get("layoutBoxes"); boxes.is_list()) {
    prompt.layout_boxes = normalized_review_layout_boxes(boxes.as_list());
  }
  if (const Value& aliases = answer.get("aliases"); aliases.is_list()) {
    for (const Value& alias : aliases.as_list()) {
      if (alias.is_table()) prompt.aliases.push_back(alias.as_table());
    }
  }
  return prompt;
}

std::string review_prompt_message(const RenameResult& item, const std::vector<ReviewField>& fields,
                                  const std::vector<std::string>& field_keys, const ReviewPosition& position) {
  const std::string filename = item.final_path ? item.final_path->filename().string() : "Unknown.pdf";
  const std::vector<std::string> missing = missing_field_labels(fields);
  const std::vector<std::string> reasons = review_reason_labels(fields, field_keys, item.review_reasons);
  // Recorded reasons take priority. Without them, "Manual review" tells a review the user asked
  // for from one where there is nothing to report.
  std::string reason_text = reasons.empty() ? (position.manual_review ? "Manual review" : "None")
                                            : text::join(reasons, "; ");
  std::vector<std::string> detected;
  // Lists the fields of FIELD_SPECS whether enabled or not, with their raw values, so the reviewer
  // also sees values that have no box to edit.
  for (const FieldSpec& spec : FIELD_SPECS) {
    detected.push_back(std::string(spec.label) + ": " + field_value(item.details, spec.key));
  }
  return "Review " + std::to_string(position.position) + " of " + std::to_string(position.total) + "\n\n" +
         "Current filename: " + filename + "\n" +
         "Missing fields: " + (missing.empty() ? "None" : text::join(missing, ", ")) + "\n\n" +
         "Review reasons: " + reason_text + "\n\n" + std::string(REVIEW_INSTRUCTIONS) + "\n\n" +
         "Detected fields:\n" + text::join(detected, "\n");
}

// Does one round of the dialog for one document and turns the answer into corrected details. It
// changes neither the item nor any file. With no enabled field there is nothing to edit, and the
// dialog is not opened.
ReviewCorrection prompt_for_correction(const RenameResult& item, const ReviewPosition& position,
                                       const RenameOptions& options, const WorkerSettings& worker_settings) {
  const std::vector<ReviewField> fields = review_field_pairs(item.details, options.flags);
  if (fields.empty()) return std::monostate{};
  const std::vector<std::string> field_keys = review_field_keys(item.details, options.flags);

  ReviewRequest request;
  request.title = std::string(REVIEW_TITLE);
  request.message = review_prompt_message(item, fields, field_keys, position);
  request.fields = fields;
  request.field_keys = field_keys;
  request.field_reasons = item.review_reasons;
  request.pdf_path = review_preview_path(item);
  request.source_boxes = review_source_boxes(item.details, field_keys);
  // The first document has no predecessor, so Back is offered from position 2 on.
  request.can_go_back = position.position > 1;

  ReviewPrompt prompt = prompt_review_values(std::move(request), worker_settings);
  if (std::holds_alternative<std::monostate>(prompt)) return std::monostate{};
  if (const ReviewSignal* signal = std::get_if<ReviewSignal>(&prompt)) return *signal;
  const ReviewPromptResult& answer = std::get<ReviewPromptResult>(prompt);
  // With another number of values the positions no longer identify fields, so the values are
  // discarded. A wish to go back is still honoured.
  if (answer.values.size() != fields.size()) {
    if (answer.action == "back") return ReviewSignal::Back;
    return std::monostate{};
  }

  ReviewCorrectionResult correction;
  correction.corrected = correction_from_values(item.details, answer.values, options.flags,
                                                worker_settings.ACTIVE_NAME_ORDER);
  correction.layout_boxes = answer.layout_boxes;
  correction.aliases = review_aliases_for_save(answer.aliases, item.details, correction.corrected);
  // Saving without changes still returns a correction, so the caller treats the values as
  // confirmed. Going back without changes returns only the signal, so nothing is staged for this
  // document.
  if (!review_has_changes(fields, answer.values, correction.layout_boxes, correction.aliases)) {
    if (answer.action == "back") return ReviewSignal::Back;
    correction.layout_boxes.clear();
    correction.aliases.clear();
    return correction;
  }
  // Edits made before pressing Back travel with the correction; the batch loop stages them first
  // and then moves to the earlier document.
  correction.go_back = answer.action == "back";
  return correction;
}

// --- Learning from a review ----------------------------------------------------------------------

namespace {

// Compares resolved paths, so two spellings of one location count as the same file.
bool same_file_path(const stdfs::path& left, const stdfs::path& right) {
  return fs::resolved(left) == fs::resolved(right);
}

std::set<std::string> enabled_review_keys(const FieldFlags& flags) {
  std::set<std::string> keys;
  for (const FieldSpec& spec : enabled_review_field_specs(flags)) keys.emplace(spec.key);
  return keys;
}

// Brings the result in line with the reviewed document. The reasons are worked out again from the
// corrected values, so needs_review stays set if a required field still has one. Call it only
// after learning is saved, since it overwrites the details that learning reads as detected.
void apply_saved_review(RenameResult& item, const DocumentDetails& corrected, const stdfs::path& final_path,
                        const std::set<std::string>& required_fields) {
  item.final_path = final_path;
  item.details = corrected;
  item.review_reasons = field_review_reasons(corrected, required_fields);
  item.needs_review = !item.review_reasons.empty();
}

}  // namespace

// Gathers everything a review teaches into one CorrectionSave. The evidence is computed by
// comparing detected with corrected details, so both must be passed unmerged. save_correction
// comes last, so an exception while collecting means it is never called. Exceptions go to the
// caller, which uses them to undo the rename.
void save_review_learning(const ReviewLearning& learning, const std::optional<stdfs::path>& corrections_path) {
  List layouts;
  // Becomes true once a box for the type field is found and stays true. The profile step is told
  // of it separately from the boxes.
  bool type_layout_selected = false;
  for (const LayoutBox& box : learning.layout_boxes) {
    layouts.emplace_back(layout_box_table(box));
    type_layout_selected |= box.field == "type";
  }
  List aliases;
  for (const TypeAlias& alias : learning.aliases) aliases.emplace_back(type_alias_table(alias));
  List not_required;
  for (const std::string& field : not_required_fields_from_details(learning.corrected)) not_required.emplace_back(field);

  CorrectionSave save;
  save.original_path = learning.original_path;
  save.reviewed_path = learning.reviewed_path;
  save.corrected_path = learning.corrected_path;
  save.ocr_text = learning.ocr_text;
  save.detected = learning.detected;
  save.corrected = learning.corrected;
  save.learned_fields = learned_field_evidence(learning.ocr_text, learning.detected, learning.corrected);
  save.learned_layouts = std::move(layouts);
  save.learned_aliases = std::move(aliases);
  ProfileReview profile;
  profile.pdf_path = learning.profile_path;
  // An empty cell list is not copied, so the profile keeps its default for this member.
  if (!learning.visual_cells.empty()) profile.visual_cells = learning.visual_cells;
  profile.allow_confirmation = true;
  profile.type_layout_selected = type_layout_selected;
  save.learned_profiles = document_profiles_from_review(learning.ocr_text, learning.detected, learning.corrected, profile);
  save.negative_learning = negative_learning_from_review(learning.detected, learning.corrected);
  save.positive_learning = positive_learning_from_review(learning.detected, learning.corrected);
  save.not_required_fields = std::move(not_required);
  save.path = corrections_path;
  save_correction(save);
}

// --- One streamed document -----------------------------------------------------------------------

int review_unknowns(BatchSummary& summary, bool dry_run, const RenameOptions& options, bool manual_review,
                    const std::optional<stdfs::path>& corrections_path, const WorkerSettings& worker_settings) {
  // Returns 1 when a document was corrected and its learning saved, otherwise 0. Only the first
  // review item is handled, and a dry run opens no dialog because saving would rename the file.
  if (dry_run || summary.review_items.empty()) return 0;
  RenameResult& item = *summary.review_items.front();
  const std::set<std::string> required_fields = enabled_review_keys(options.flags);
  write_main_status("Loading review 1 of 1...");

  ReviewCorrection answer = prompt_for_correction(item, ReviewPosition{1, 1, manual_review}, options, worker_settings);
  // There is no earlier document to go back to: Back shows this one again.
  while (std::holds_alternative<ReviewSignal>(answer) && std::get<ReviewSignal>(answer) == ReviewSignal::Back) {
    answer = prompt_for_correction(item, ReviewPosition{1, 1, manual_review}, options, worker_settings);
  }
  ReviewCorrectionResult* correction = std::get_if<ReviewCorrectionResult>(&answer);
  if (correction == nullptr) return 0;  // exit, skip, closed window or no dialog

  // The type gets its canonical form first, because the alias targets and the new filename are
  // both derived from it.
  correction->corrected.document_type = canonical_document_type(correction->corrected.document_type, corrections_path);
  correction->aliases = canonical_review_aliases(correction->aliases, item.details, correction->corrected);
  if (!item.final_path) return 0;
  // Kept before the rename, as it is both the reviewed path in the learning record and the place
  // to move the file back to.
  const stdfs::path remembered = *item.final_path;
  const std::optional<stdfs::path> corrected_path = apply_corrected_details(item, correction->corrected, options);
  if (!corrected_path) return 0;

  try {
    ReviewLearning learning;
    learning.original_path = item.original_path.value_or(remembered);
    learning.reviewed_path = remembered;
    learning.corrected_path = *corrected_path;
    // The profile should be read from a file that exists. The new path is tried first, then the
    // item's known paths, and the new path is the last resort when none of them is a regular file.
    learning.profile_path = fs::is_regular_file(*corrected_path)
                                ? *corrected_path
                                : existing_review_path(item).value_or(*corrected_path);
    learning.ocr_text = item.ocr_text;
    learning.detected = item.details;
    learning.corrected = correction->corrected;
    learning.layout_boxes = correction->layout_boxes;
    learning.aliases = correction->aliases;
    learning.visual_cells = item.visual_profile_cells;
    save_review_learning(learning, corrections_path);
  } catch (...) {
    // Never leave a document renamed without its learning record.
    if (!same_file_path(*corrected_path, remembered) && fs::lexists(*corrected_path) && !fs::lexists(remembered)) {
      try {
        rename_file_no_replace(*corrected_path, remembered);
      } catch (const std::exception& error) {
        std::cerr << "Could not move " << corrected_path->filename().string() << " back to "
                  << remembered.filename().string() << ": " << error.what() << std::endl;
      }
    }
    // Passes on the learning failure. A failed move back was only logged above and does not hide
    // it.
    throw;
  }
  apply_saved_review(item, correction->corrected, *corrected_path, required_fields);
  return 1;
}

// --- The manual review batch ----------------------------------------------------------------------

namespace {

constexpr std::string_view APPROVAL_TITLE = "Review rename preview";
constexpr std::string_view APPROVAL_SUMMARY =
    "No files have changed yet. Check the complete batch below, then approve it to rename everything together.";

// Without a planned target the document stays where it is, so its source path is used.
stdfs::path changed_or_source(const StagedReviewChange& change) {
  return change.target_path.value_or(change.source_path);
}

// A target equal to the source means the document already has the right name and needs no rename.
bool target_differs(const StagedReviewChange& change) {
  return change.target_path && *change.target_path != change.source_path;
}

std::runtime_error document_gone(const stdfs::path& path) {
  return std::runtime_error("The document is no longer available: " + path.string());
}

// Runs after the rename step, so corrected_path is where the document now lies and also serves as
// the profile path. The item's details must still be the detected ones here.
void save_staged_review_learning(const StagedReviewChange& change, const stdfs::path& corrected_path,
                                 const std::optional<stdfs::path>& corrections_path) {
  ReviewLearning learning;
  learning.original_path = change.item->original_path.value_or(change.source_path);
  learning.reviewed_path = change.source_path;
  learning.corrected_path = corrected_path;
  learning.profile_path = corrected_path;
  learning.ocr_text = change.item->ocr_text;
  learning.detected = change.item->details;
  learning.corrected = change.corrected;
  learning.layout_boxes = change.layout_boxes;
  learning.aliases = change.aliases;
  learning.visual_cells = change.item->visual_profile_cells;
  save_review_learning(learning, corrections_path);
}

}  // namespace

// Makes documents of one batch agree on the spelling of a type. If the first yields "Tax Return"
// and a later one "tax-return", both end up as "Tax Return", because their normalized keys are
// equal.
std::vector<StagedReviewChange> canonicalize_staged_review_types(std::vector<StagedReviewChange> changes,
                                                                 const std::optional<stdfs::path>& corrections_path) {
  std::map<std::string, std::string> first_form;
  for (StagedReviewChange& change : changes) {
    std::string type = canonical_document_type(change.corrected.document_type, corrections_path);
    const std::string key = normalized_review_type(type);
    // emplace adds nothing when the key exists and returns the stored entry, so the first spelling
    // wins. A type with an empty key keeps its own form.
    if (!key.empty()) type = first_form.emplace(key, type).first->second;
    change.corrected.document_type = type;
    // Aliases are redone after the type is settled, since their targets must match its final
    // spelling.
    change.aliases = canonical_review_aliases(change.aliases, change.item->details, change.corrected);
  }
  return changes;
}

// Leads the reviewer through the items, forwards and backwards, without changing a file. Each item
// has one slot, so a second answer for a document replaces the first. No value means the reviewer
// chose Exit and the batch is abandoned; an empty list means no document got a correction.
std::optional<std::vector<StagedReviewChange>> stage_manual_review_changes(
    BatchSummary& summary, const RenameOptions& options, const std::optional<stdfs::path>& corrections_path,
    const WorkerSettings& worker_settings) {
  const std::vector<ResultPtr>& items = summary.review_items;
  std::vector<std::optional<StagedReviewChange>> staged(items.size());
  size_t index = 0;
  while (index < items.size()) {
    // A copy is shown, so a document visited again displays the earlier edits while the item
    // itself keeps the detected values that learning needs.
    RenameResult shown = *items[index];
    if (staged[index]) shown.details = staged[index]->corrected;
    write_main_status("Reviewing " + std::to_string(index + 1) + " of " + std::to_string(items.size()) + "\u2026");
    ReviewCorrection answer = prompt_for_correction(
        shown, ReviewPosition{static_cast<int>(index) + 1, static_cast<int>(items.size()), true}, options,
        worker_settings);
    if (const ReviewSignal* signal = std::get_if<ReviewSignal>(&answer)) {
      if (*signal == ReviewSignal::Exit) return std::nullopt;
      // Going back from the first document shows it again; from index 2 the loop moves to 1. The
      // slot is not touched, so a correction staged earlier remains.
      index = index > 0 ? index - 1 : 0;
      continue;
    }
    ReviewCorrectionResult* correction = std::get_if<ReviewCorrectionResult>(&answer);
    if (correction == nullptr) {
      // A skipped document also loses a correction staged on an earlier visit.
      staged[index].reset();
      index += 1;
      continue;
    }
    correction->corrected.document_type =
        canonical_document_type(correction->corrected.document_type, corrections_path);
    StagedReviewChange change;
    change.item = items[index];
    change.corrected = correction->corrected;
    change.layout_boxes = correction->layout_boxes;
    change.aliases = canonical_review_aliases(correction->aliases, items[index]->details, change.corrected);
    std::optional<stdfs::path> source = existing_review_path(*items[index]);
    // A document that has vanished ends the staging with an exception, before any file of the
    // batch has been renamed.
    if (!source) throw document_gone(items[index]->final_path.value_or(items[index]->original_path.value_or("")));
    change.source_path = *source;
    staged[index] = std::move(change);
    if (correction->go_back) {
      index = index > 0 ? index - 1 : 0;
    } else {
      index += 1;
    }
  }
  std::vector<StagedReviewChange> changes;
  for (std::optional<StagedReviewChange>& change : staged) {
    if (change) changes.push_back(std::move(*change));
  }
  // Types are unified only after the last answer, because going back can still change the type of
  // an earlier document.
  return canonicalize_staged_review_types(std::move(changes), corrections_path);
}

// Chooses a target for every change before the first rename. The sources are reserved up front, so
// a target does not depend on another document of the batch moving away first. Each chosen target
// is reserved too, which keeps two documents with the same corrected fields apart.
void plan_staged_review_paths(std::vector<StagedReviewChange>& changes, const RenameOptions& options) {
  UniquePathOptions unique;
  for (const StagedReviewChange& change : changes) unique.reserved_paths.push_back(change.source_path);
  for (StagedReviewChange& change : changes) {
    unique.extension = change.source_path.extension().string();
    change.target_path = unique_path(change.source_path.parent_path(),
                                     corrected_filename_base(change.corrected, options), change.source_path, unique);
    unique.reserved_paths.push_back(*change.target_path);
  }
}

// Shows old and new names together and takes one decision for the batch. The reply is compared
// with the button's own text, such as "Rename 1 File" or "Rename 3 Files", so any other reply
// counts as a refusal.
bool confirm_staged_review_changes(const std::vector<StagedReviewChange>& changes) {
  if (changes.empty()) return false;
  const std::string button =
      "Rename " + std::to_string(changes.size()) + (changes.size() == 1 ? " File" : " Files");
  std::vector<std::string> blocks;
  for (const StagedReviewChange& change : changes) {
    blocks.push_back(change.source_path.filename().string() + "\n\u2192 " +
                     changed_or_source(change).filename().string());
  }
  const std::string message = std::string(APPROVAL_SUMMARY) + "\n\n" + text::join(blocks, "\n\n");
  return pipeline_stages().show_dialog(std::string(APPROVAL_TITLE), message, {"Cancel", button}, "Cancel") == button;
}

// Stages, plans, confirms, renames and learns, in that order, for a batch that should succeed or
// fail as a whole. Exit, an empty staging and a refusal return a default outcome before any file
// is touched.
ManualReviewOutcome review_before_renaming(BatchSummary& summary, const RenameOptions& options,
                                           const std::optional<stdfs::path>& corrections_path,
                                           const WorkerSettings& worker_settings) {
  std::optional<std::vector<StagedReviewChange>> staged =
      stage_manual_review_changes(summary, options, corrections_path, worker_settings);
  if (!staged || staged->empty()) return {};
  std::vector<StagedReviewChange>& changes = *staged;
  plan_staged_review_paths(changes, options);
  write_main_status("Waiting for final rename approval\u2026");
  if (!confirm_staged_review_changes(changes)) return {};

  // Files can change while the approval dialog is open. Checking the full batch before the first
  // rename means a problem found here leaves every document in place.
  for (const StagedReviewChange& change : changes) {
    if (!fs::is_regular_file(change.source_path)) throw document_gone(change.source_path);
    if (target_differs(change) && fs::lexists(*change.target_path)) {
      throw std::runtime_error("The previewed filename is now in use: " + change.target_path->string());
    }
  }

  write_main_status("Renaming the approved batch\u2026");
  std::vector<std::pair<stdfs::path, stdfs::path>> done;
  try {
    for (const StagedReviewChange& change : changes) {
      if (!target_differs(change)) continue;
      rename_file_no_replace(change.source_path, *change.target_path);
      // Recorded only after the rename succeeded, so the undo below touches just the files that
      // were moved.
      done.emplace_back(change.source_path, *change.target_path);
    }
    // Learning starts once all renames are through, so a rename that fails teaches nothing.
    for (const StagedReviewChange& change : changes) {
      save_staged_review_learning(change, changed_or_source(change), corrections_path);
    }
  } catch (const std::exception&) {
    std::vector<std::string> restore_failures;
    // The newest rename is undone first. A file whose target is gone or whose old name is taken
    // stays where it is, so the undo replaces nothing. One failed move is noted and the others are
    // still tried.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const auto& [source, target] = *it;
      if (!fs::is_regular_file(target) || fs::lexists(source)) continue;
      try {
        rename_file_no_replace(target, source);
      } catch (const std::exception& error) {
        restore_failures.emplace_back(error.what());
      }
    }
    if (!restore_failures.empty()) {
      // The rename's own failure stays attached as the cause.
      std::throw_with_nested(std::runtime_error(
          "The approved rename failed and Talvesh could not fully restore the original batch: " +
          text::join(restore_failures, "; ")));
    }
    throw;
  }

  const std::set<std::string> required_fields = enabled_review_keys(options.flags);
  ManualReviewOutcome outcome;
  outcome.approved = true;
  outcome.reviewed = static_cast<int>(changes.size());
  // The items are updated outside the try block, after the steps that can trigger an undo, so a
  // failed batch leaves the results as they were.
  for (StagedReviewChange& change : changes) {
    apply_saved_review(*change.item, change.corrected, changed_or_source(change), required_fields);
    change.item->renamed = target_differs(change);
    if (change.item->renamed) outcome.renamed += 1;
  }
  return outcome;
}

// Runs a complete manual review inside single_active_batch: it prepares the documents, lets the
// reviewer correct and approve them, adjusts the counters and writes the journal.
BatchSummary review_main(const std::vector<std::string>& args, const BatchOptions& batch) {
  return single_active_batch([&] {
    BatchSummary summary;
    // The destructor unloads the model on each way out of the lambda, be it an early return, the
    // normal end or an exception.
    struct UnloadAtEnd {
      ~UnloadAtEnd() { pipeline_stages().unload_model(); }
    } unload_at_end;
    const std::vector<stdfs::path> pdf_paths =
        supported_document_paths(std::vector<stdfs::path>(args.begin(), args.end()));
    if (batch.health_check && !dependency_check_passed(pdf_paths, summary)) return summary;

    const int total = static_cast<int>(pdf_paths.size());
    BatchProgressTicker ticker(total);
    ticker.start();
    ticker.update(0, "Preparing review");
    const RenameOptions options = prepare_options(batch.flags);
    prepare_manual_review_batch(pdf_paths, summary, ticker, options, batch_worker_count(total, batch.parallelism));
    // Read before the dialogs open, so the elapsed time covers preparation and not the time the
    // reviewer takes.
    summary.elapsed_seconds = ticker.elapsed_seconds();
    ticker.stop();

    if (summary.review_items.empty()) return summary;
    RenameOptions review_options = options;
    // The copy differs only in its field order, which is taken from the active settings for the
    // names built during review.
    review_options.field_order = settings().ACTIVE_FIELD_ORDER;
    const ManualReviewOutcome outcome = review_before_renaming(summary, review_options);
    summary.renamed += outcome.renamed;
    // With 5 documents reviewed and 3 renamed, renamed grows by 3, unchanged by 2 and needs_review
    // drops by 5. The lower bound of 0 keeps a counter from going negative.
    summary.unchanged += std::max(0, outcome.reviewed - outcome.renamed);
    summary.needs_review = std::max(0, summary.needs_review - outcome.reviewed);
    summary.cancelled = !outcome.approved;
    if (outcome.renamed > 0) {
      std::vector<const RenameResult*> renamed;
      for (const ResultPtr& result : summary.rename_results) {
        if (result->renamed) renamed.push_back(result.get());
      }
      try {
        RenameJournalBatch journal("review");
        journal.record(renamed);
      } catch (const std::exception& error) {
        // The files are already renamed and the learning is saved, so a journal failure is counted
        // and reported without undoing the batch.
        summary.errors += 1;
        report::line("Could not record the rename journal: " + std::string(error.what()));
      }
    }
    return summary;
  });
}

}  // namespace velmar
