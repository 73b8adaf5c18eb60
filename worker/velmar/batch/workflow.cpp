/*
 * Turns one document into a rename plan and then carries that plan out. Text is read first, and
 * rules plus learned corrections draw the details from it. A thorough run then closes the gaps
 * step by step with learned crops, recovery pages, the Ollama model and label crops, and merges
 * what each step finds before deciding on the next. The steps of one preparation share an OCR
 * cache and a working state, and they reach their tools through a table of replaceable stages that
 * must not be swapped while a batch runs. The final details yield the file name and the reasons
 * for a human review, after which the commit renames the file unless it is a dry run.
 */
#include "velmar/batch/workflow.h"

#include "velmar/batch/review.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "velmar/foundation/config.h"
#include "velmar/batch/applescript.h"
#include "velmar/batch/health.h"
#include "velmar/batch/diagnostics.h"
#include "velmar/batch/update_check.h"
#include "velmar/document/extraction_vision.h"
#include "velmar/learning/corrections.h"
#include "velmar/learning/learned_rules.h"
#include "velmar/model/extraction.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/rules/extraction_dates.h"
#include "velmar/rules/extraction_names.h"
#include "velmar/rules/extraction_types.h"
#include "velmar/rules/naming.h"
#include "velmar/foundation/performance.h"
#include "velmar/support/json.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// Field key -> key of its value in the model's JSON answer.
const std::map<std::string, std::string, std::less<>>& model_value_keys() {
  // The transparent comparator lets model_supplied_field look up a string_view without building a
  // string first. Name, type and date go by other keys in the answer than here; the remaining
  // fields keep theirs.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"name", "person_subject"}, {"sender", "sender"},     {"recipient", "recipient"},
      {"type", "document_type"},  {"date", "document_date"}, {"reference", "reference"},
      {"amount", "amount"},       {"location", "location"}, {"status", "status"},
  };
  return keys;
}

// The value is trimmed and lower-cased before the comparison, so this relies on UNKNOWN itself
// being lower case. Callers that compare with UNKNOWN directly are stricter about blanks and case.
bool is_unknown_text(std::string_view value) { return text::lower(text::strip(value)) == UNKNOWN; }

// A ledger or payload value as text: strings as they are, nothing for null.
std::string value_text(const Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_null()) return "";
  return value.text_form();
}

// A score as a number; missing, zero or not a number count 0.0.
double value_number(const Value& value) {
  // A boolean is turned away even where the value type would count it as a number, so a stray true
  // cannot act as a score.
  if (value.is_number() && !value.is_bool()) return value.as_number();
  return 0.0;
}

// Lower-cased, every run of characters outside a-z and 0-9 removed.
std::string compact_key(std::string_view value) {
  // "INV-0042 / A" becomes "inv0042a". Used to compare a model value with the final one when
  // punctuation and spacing may differ.
  static const re::Regex non_alnum(R"([^a-z0-9]+)");
  return non_alnum.sub("", text::lower(value));
}

// Lower-cased, every run of characters outside a-z and 0-9 one blank, trimmed.
std::string spaced_key(std::string_view value) {
  // "X-Ray  Report." becomes "x ray report", so word boundaries survive, unlike in compact_key.
  static const re::Regex non_alnum(R"([^a-z0-9]+)");
  return text::strip(non_alnum.sub(" ", text::lower(value)));
}

// The reply without the "LEARNED " blocks that learning puts in front of it.
std::string model_reply_after_learning_blocks(const DocumentDetails& details) {
  // Each block ends at its first blank line, and several may be stacked. A block with no blank
  // line after it stops the loop, and the text returned then still starts with "LEARNED ";
  // model_extraction_was_used relies on that to tell that no model answer follows.
  std::string reply = text::strip(details.raw_model_response);
  while (text::starts_with(reply, "LEARNED ")) {
    const size_t blank = reply.find("\n\n");
    if (blank == std::string::npos) break;
    reply = text::strip(std::string_view(reply).substr(blank + 2));
  }
  return reply;
}

// --- Default stages ------------------------------------------------------------

std::optional<stdfs::path> document_path(const stdfs::path& document) {
  // An empty path stands for "no document", which the extraction and learning calls expect as an
  // absent optional.
  return document.empty() ? std::nullopt : std::optional<stdfs::path>(document);
}

DocumentDetails model_answer_for(const std::string& text, const std::set<std::string>& required_fields,
                                 const stdfs::path& document, const std::vector<std::string>& visual_cells,
                                 const DocumentDetails& precomputed) {
  ModelExtractionOptions options;
  options.required_fields = required_fields;
  options.pdf_path = document_path(document);
  options.visual_cells = visual_cells;
  // The learning events are already on the local record, which the merge keeps.
  options.precomputed_details = precomputed;
  // This clears the copy held by the options; the caller's record keeps its events, and
  // merge_model_details starts its event list from them.
  options.precomputed_details->learning_diagnostics.clear();
  return extract_document_details_with_ollama(text, options);
}

// Returns a reference to the pointer itself so that ScopedPipelineStages can both read and replace
// it. Null means that no replacement is active and the defaults apply.
const PipelineStages*& current_stages() {
  static const PipelineStages* stages = nullptr;
  return stages;
}

}  // namespace

// Failing to unload is reported and not passed on, so a caller that is winding down does not fail
// because of it.
void unload_ollama_model(const WorkerSettings& config) {
  try {
    // A hung runtime must not hold the batch lock for ever.
    model::runtime_stop(config.OLLAMA_EXECUTABLE, config.OLLAMA_MODEL, 60.0);
  } catch (const std::exception& error) {
    report::line("Could not unload Ollama model: " + std::string(error.what()));
  }
}

namespace {

// What the learning store knows for the crop OCR: the learned boxes of the
// fields (looked up by type, or by the text for an unknown type) when they
// are asked for, and the label texts that reviews confirmed when labels are
// searched.
LearnedCropKnowledge learned_crop_knowledge(const std::set<std::string>& fields, const std::string& document_type,
                                            const std::string& text, const TargetedOCROptions& options) {
  LearnedCropKnowledge knowledge;
  // The two options choose the kinds of knowledge independently. The first crop pass of
  // prepare_rename_document sets both flags and gets boxes without labels; its last pass clears
  // both and gets labels without boxes.
  if (options.include_learned_layouts) {
    for (const LearnedLayoutBox& box : learned_layout_boxes_for_fields(fields, document_type, text)) {
      knowledge.layout_boxes.push_back(
          LearnedCropBox{box.field, box.label, box.page, box.x, box.y, box.width, box.height, box.support_score});
    }
  }
  if (!options.learned_layouts_only) knowledge.label_keys = learned_label_keys_for_fields(fields);
  return knowledge;
}

}  // namespace

// Wraps the real functions in the signatures the table needs, passing the cache on by address and
// fitting optional arguments. Start from this table to replace a single stage and keep the others
// working.
PipelineStages default_pipeline_stages() {
  PipelineStages stages;
  stages.extract_document_text = [](const stdfs::path& document, DocumentOCRCache& cache) {
    return extract_document_text(document, &cache);
  };
  stages.document_profile_visual_cells_from_image = [](const RGBImage& image) {
    return document_profile_visual_cells_from_image(image);
  };
  stages.deterministic_document_details = [](std::string_view text) {
    return deterministic_document_details(text);
  };
  stages.apply_local_extraction_learning = [](const std::string& text, DocumentDetails details,
                                              const std::set<std::string>& required_fields,
                                              const stdfs::path& document, const std::vector<std::string>& cells) {
    return apply_local_extraction_learning(text, std::move(details), required_fields, document_path(document), cells);
  };
  // The learning function changes its argument in place, while the stage hands the details back by
  // value; the copy taken as parameter bridges the two.
  stages.apply_learned_not_required_fields = [](DocumentDetails details, const std::set<std::string>& required) {
    apply_learned_not_required_fields(details, required);
    return details;
  };
  stages.enhance_text_with_targeted_field_ocr =
      [](const stdfs::path& document, const std::string& text, const std::set<std::string>& target_fields,
         const std::string& document_type, bool learned_layouts_only, bool include_learned_layouts,
         DocumentOCRCache& cache) {
        TargetedOCROptions options;
        options.document_type = document_type;
        options.learned_layouts_only = learned_layouts_only;
        options.include_learned_layouts = include_learned_layouts;
        // Must come after the other options are set, because learned_crop_knowledge reads both
        // layout flags to decide what to look up.
        options.learned = learned_crop_knowledge(target_fields, document_type, text, options);
        return enhance_text_with_targeted_field_ocr(document, text, target_fields, options, &cache);
      };
  stages.enhance_text_with_recovery_pages = [](const stdfs::path& document, const std::string& text,
                                               const std::set<std::string>& target_fields, DocumentOCRCache& cache) {
    return enhance_text_with_recovery_pages(document, text, target_fields, &cache);
  };
  stages.extract_document_details_with_ollama = model_answer_for;
  stages.add_learning_diagnostic = [](DocumentDetails& details, const LearningDiagnostic& event) {
    add_learning_diagnostic(details, event);
  };
  stages.canonical_document_type = [](std::string_view document_type) {
    return canonical_document_type(document_type);
  };
  stages.document_type_is_generic = [](std::string_view value) { return document_type_is_generic(value); };
  stages.write_debug_report = write_debug_report;

  stages.github_update_checks_enabled = [] { return update_check::github_update_checks_enabled(); };
  stages.check_for_updates = [] { update_check::check_for_updates(); };
  stages.check_dependencies = [](bool auto_setup, bool require_pdf_tools) {
    return health::check_dependencies(auto_setup, require_pdf_tools);
  };
  stages.format_dependency_report = health::format_dependency_report;
  stages.show_dialog = [](const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons, const std::string& default_button) {
    return applescript::show_dialog(title, message, buttons, default_button);
  };
  stages.review_unknowns = [](BatchSummary& summary, bool dry_run, const RenameOptions& options) {
    return review_unknowns(summary, dry_run, options);
  };
  // The settings are read when the stage is called, not when the table is built, so the model
  // named in the settings at that moment is the one stopped.
  stages.unload_model = [] { unload_ollama_model(settings()); };
  return stages;
}

// A replacement is looked for on every call, while the defaults are built once, on the first call
// that needs them. The reference to a replaced table is valid as long as its ScopedPipelineStages
// lives, so callers must not keep it beyond that.
const PipelineStages& pipeline_stages() {
  if (const PipelineStages* replaced = current_stages()) return *replaced;
  static const PipelineStages defaults = default_pipeline_stages();
  return defaults;
}

// Installs a replacement table for the lifetime of the object and remembers the one before it, so
// scopes can be nested. The object owns its table on the heap, which keeps the published pointer
// stable.
ScopedPipelineStages::ScopedPipelineStages(PipelineStages replacement)
    : current_(std::make_unique<PipelineStages>(std::move(replacement))), previous_(current_stages()) {
  // The batch's threads call the stages until it ends.
  if (SettingsInUse::any()) throw std::logic_error("The pipeline stages cannot be replaced while a batch runs.");
  // Done after the check, since a constructor that throws gets no destructor call and nothing
  // would put the earlier table back.
  current_stages() = current_.get();
}

// Nested scopes must end in reverse order, or an outer table would be put back too early. The body
// runs before the members are destroyed, so the shared pointer has left this table by the time it
// is freed.
ScopedPipelineStages::~ScopedPipelineStages() { current_stages() = previous_; }

// --- Fields -------------------------------------------------------------------------

std::set<std::string> enabled_fields(const FieldFlags& flags) {
  // The result is a sorted set, so later loops over the required fields run in key order and not
  // in the order of the specs.
  std::set<std::string> keys;
  for (const FieldSpec& spec : enabled_field_specs(flags)) keys.insert(std::string(spec.key));
  return keys;
}

// True for an empty set of required fields as well. A not-applicable value counts as resolved,
// since it differs from UNKNOWN.
bool no_required_fields_resolved(const DocumentDetails& details, const std::set<std::string>& required_fields) {
  return std::all_of(required_fields.begin(), required_fields.end(), [&](const std::string& field) {
    return is_unknown_text(field_value(details, field));
  });
}

std::set<std::string> fields_for_learned_layout_recovery(const DocumentDetails& details,
                                                         const std::set<std::string>& required_fields,
                                                         const std::set<std::string>& unresolved_fields) {
  // A date that was found but whose evidence has a negative context is looked at again although it
  // is not unresolved. Since it stays in the targeted set, record_resolved_layout_learning can
  // also credit a learned box that shows the same date.
  std::set<std::string> fields = unresolved_fields;
  if (required_fields.count("date") && !unresolved_fields.count("date") && details.document_date != UNKNOWN &&
      has_negative_date_context(details.date_evidence)) {
    fields.insert("date");
  }
  return fields;
}

// Reduces text to lower-case letters and digits of any script with single blanks between them, so
// crop text and values compare despite punctuation: "Ref: AB-12/7" becomes "ref ab 12 7".
std::string normalized_layout_attribution_text(std::string_view value) {
  std::u32string out;
  for (char32_t c : text::to_u32(value)) {
    if (text::is_alnum(c)) {
      out += text::to_u32(text::lower(text::to_utf8(c)));
    } else {
      out += U' ';
    }
  }
  return text::collapse_whitespace(text::to_utf8(out));
}

// Tells whether the text read from a learned box explains the value that was finally chosen. Empty
// or unknown values and empty crops explain nothing.
bool layout_hit_matches_resolved_value(std::string_view field, std::string_view value, std::string_view evidence,
                                       std::string_view crop_text) {
  if (text::strip(crop_text).empty() || text::strip(value).empty() || is_unknown_text(value)) return false;
  // Dates are compared as parsed dates first, so a crop in another notation still matches. Both
  // sides failing to parse must not count as equal, hence the test against UNKNOWN. When this
  // gives no match, the text comparison below still gets its turn.
  if (field == "date") {
    const std::string value_date = parse_date_value(value);
    if (value_date != UNKNOWN && value_date == parse_date_value(crop_text)) return true;
  }
  const std::string crop = normalized_layout_attribution_text(crop_text);
  if (crop.empty()) return false;
  for (std::string_view candidate : {value, evidence}) {
    const std::string normalized = normalized_layout_attribution_text(candidate);
    // The first candidate with any letter or digit left decides. The evidence is consulted when
    // the value normalizes to nothing.
    if (!normalized.empty()) return crop.find(normalized) != std::string::npos;
  }
  return false;
}

// --- Merges ------------------------------------------------------------------------------

DocumentDetails merge_model_details(const DocumentDetails& local, DocumentDetails model) {
  // A known local value, with its evidence, overwrites the model's; the model fills what the local
  // details left unknown.
  for (const FieldSpec& spec : FIELD_SPECS) {
    const std::string local_value = field_value(local, spec.key);
    if (local_value == UNKNOWN) continue;
    // The exception for types: when the local type is in conflict and the model's is not, the
    // model's type and evidence stand.
    if (spec.key == "type" && local.type_conflict && !model.type_conflict) continue;
    *field_value_ref(model, spec.key) = local_value;
    *field_evidence_ref(model, spec.key) = field_evidence(local, spec.key);
  }
  // The marks are joined because the review checks read them: model_supplied_field and
  // model_document_type_was_used do not attribute a marked field to the model.
  model.authoritative_fields.insert(local.authoritative_fields.begin(), local.authoritative_fields.end());
  // An event the model's record carried over from the local one is the same
  // event; it is kept once.
  std::vector<Table> events = local.learning_diagnostics;
  // Local events come first in their old order, then those of the model record that the local list
  // lacks.
  for (const Table& event : model.learning_diagnostics) {
    if (std::find(local.learning_diagnostics.begin(), local.learning_diagnostics.end(), event) ==
        local.learning_diagnostics.end()) {
      events.push_back(event);
    }
  }
  model.learning_diagnostics = std::move(events);
  // From here on the local record fills gaps: a type or candidate list that the model record
  // already has is left alone.
  if (model.visible_document_type == UNKNOWN) model.visible_document_type = local.visible_document_type;
  if (model.workflow_document_type == UNKNOWN) model.workflow_document_type = local.workflow_document_type;
  if (model.type_candidates.empty()) model.type_candidates = local.type_candidates;
  return model;
}

// Adds what a second reading found without disturbing what is known. Fields other than the type
// are filled if they were unknown and otherwise stay; the type is decided anew when both readings
// have one.
DocumentDetails merge_recovered_details(const DocumentDetails& original, const DocumentDetails& recovered) {
  DocumentDetails merged = original;
  for (const FieldSpec& spec : FIELD_SPECS) {
    const std::string recovered_value = field_value(recovered, spec.key);
    if (field_value(merged, spec.key) != UNKNOWN || recovered_value == UNKNOWN) continue;
    *field_value_ref(merged, spec.key) = recovered_value;
    *field_evidence_ref(merged, spec.key) = field_evidence(recovered, spec.key);
  }
  // The higher confidence is kept, so a weak reading of a few extra lines does not lower that of
  // the first one.
  merged.confidence = std::max(original.confidence, recovered.confidence);

  // Candidates are the same when source and value agree after trimming and lower-casing the value.
  // "Invoice " and "invoice" from one source are one candidate; from two sources they are two.
  auto candidate_identity = [](const Table& candidate) {
    return std::make_pair(value_text(candidate.get("source")),
                          text::lower(text::strip(value_text(candidate.get("value")))));
  };
  std::set<std::pair<std::string, std::string>> seen;
  for (const Table& candidate : merged.type_candidates) seen.insert(candidate_identity(candidate));
  for (const Table& candidate : recovered.type_candidates) {
    // The insertion reports whether the identity was new. For a duplicate the original entry
    // stays, along with its score and evidence.
    if (seen.insert(candidate_identity(candidate)).second) merged.type_candidates.push_back(candidate);
  }

  // The field loop has already filled the type from the recovered record here, so the state that
  // belongs to it is copied too and no ranking is needed.
  if (original.document_type == UNKNOWN && recovered.document_type != UNKNOWN) {
    merged.visible_document_type = recovered.visible_document_type;
    merged.type_conflict = recovered.type_conflict;
    merged.type_resolution = recovered.type_resolution;
    return merged;
  }
  // With no recovered type there is nothing to weigh, and the original type with its conflict flag
  // stands.
  if (recovered.document_type == UNKNOWN) return merged;

  std::vector<const Table*> ranked;
  for (const Table& candidate : merged.type_candidates) {
    const Value& supported = candidate.get("supported");
    // A candidate that says nothing about support is ranked like a supported one; an explicit
    // false value leaves it out. The pointers refer into merged.type_candidates, so that list must
    // not grow from here on.
    if (supported.is_null() || supported.truthy()) ranked.push_back(&candidate);
  }
  // The sort is stable, so at equal scores an original candidate stays ahead of a recovered one,
  // which was appended after it.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Table* left, const Table* right) {
    return value_number(left->get("score")) > value_number(right->get("score"));
  });
  if (ranked.empty()) return merged;

  const Table& leader = *ranked.front();
  std::string selected = text::strip(value_text(leader.get("value")));
  if (selected.empty()) selected = UNKNOWN;
  merged.document_type = selected;
  merged.visible_document_type = selected;
  const std::string evidence = text::strip(value_text(leader.get("evidence")));
  // The type itself serves as evidence when the candidate carries none, so the merged type does
  // not end up without any.
  merged.type_evidence = evidence.empty() ? selected : evidence;
  const std::string selected_key = text::lower(selected);
  // Finds the best candidate with a different value. Entries that repeat the leader's value under
  // another source agree with it and are passed over.
  const Table* runner_up = nullptr;
  for (size_t i = 1; i < ranked.size(); ++i) {
    if (text::lower(text::strip(value_text(ranked[i]->get("value")))) != selected_key) {
      runner_up = ranked[i];
      break;
    }
  }
  // The conflict flag is recomputed from the merged ranking, so new text can settle a conflict or
  // raise one. Were the required lead 5, scores of 90 and 86 would conflict and 90 and 85 would
  // not, as the comparison is strict. With no rival there is no conflict.
  merged.type_conflict = runner_up != nullptr && value_number(leader.get("score")) -
                                                         value_number(runner_up->get("score")) <
                                                     TYPE_CONFLICT_LEAD;
  return merged;
}

// Records for each targeted field that is now resolved which learned box led to it. Call it after
// the crop text has been merged and the unresolved set refreshed, because both the final value and
// that set decide what is recorded.
void record_resolved_layout_learning(DocumentDetails& details, const std::set<std::string>& unresolved_fields,
                                     const std::set<std::string>& targeted_fields,
                                     const std::vector<LearnedLayoutHit>& layout_hits) {
  for (const std::string& field : targeted_fields) {
    if (unresolved_fields.count(field)) continue;
    const std::string value = text::strip(field_value(details, field));
    const std::string evidence = text::strip(field_evidence(details, field));
    // Boxes by page and geometry; a later crop of the same box replaces an earlier one.
    std::map<std::tuple<int, double, double, double, double>, const LearnedLayoutHit*> boxes;
    for (const LearnedLayoutHit& hit : layout_hits) {
      if (text::strip(hit.field) != field) continue;
      if (!layout_hit_matches_resolved_value(field, value, evidence, hit.crop_text)) continue;
      // Pages count from 1, and a box must lie within the page limits. The sizes are tested as
      // "not above zero" so that a NaN width or height is rejected too.
      if (hit.page < 1 || hit.x < 0.0 || hit.y < 0.0 || !(hit.width > 0.0) || !(hit.height > 0.0) ||
          hit.x + hit.width > LAYOUT_EDGE_LIMIT || hit.y + hit.height > LAYOUT_EDGE_LIMIT) {
        continue;
      }
      // Rounding to six places gives boxes that differ by floating-point noise one key: 0.1234561
      // and 0.1234562 both become 0.123456. The stored pointer refers into layout_hits, which
      // stays unchanged during the loop.
      boxes[{hit.page, numbers::round_half_even(hit.x, 6), numbers::round_half_even(hit.y, 6),
             numbers::round_half_even(hit.width, 6), numbers::round_half_even(hit.height, 6)}] = &hit;
    }
    // Two different boxes that both explain the value teach nothing.
    if (boxes.size() != 1) continue;
    const LearnedLayoutHit& hit = *boxes.begin()->second;
    const std::string label = text::strip(hit.label);
    LearningDiagnostic event;
    event.kind = "layout_box";
    event.field = field;
    event.strategy = "review_box";
    event.value = value;
    // A box without a label is recorded under the field's own key.
    event.evidence = label.empty() ? field : label;
    event.score = hit.support_score;
    event.applied = true;
    // The signature holds text with three decimals, coarser than the six used to tell boxes apart
    // above: an x of 0.12361 is written as "0.124".
    event.signature_values = {
        {"document_type", hit.document_type},
        {"page", std::to_string(hit.page)},
        {"x", numbers::format_fixed(numbers::round_half_even(hit.x, 3), 3)},
        {"y", numbers::format_fixed(numbers::round_half_even(hit.y, 3), 3)},
        {"width", numbers::format_fixed(numbers::round_half_even(hit.width, 3), 3)},
        {"height", numbers::format_fixed(numbers::round_half_even(hit.height, 3), 3)},
    };
    pipeline_stages().add_learning_diagnostic(details, event);
  }
}

// --- Preparation ---------------------------------------------------------------------------

namespace {

// The working state of one preparation.
struct ExtractionState {
  // The state is built with a braced list in prepare_rename_document, so the order of these
  // members is part of the contract; a member added in the middle shifts the values after it.
  const PipelineStages& stages;
  stdfs::path pdf_path;
  std::set<std::string> required_fields;
  // The full text read so far. merge_recovered_text compares new text with it to find the part
  // that was added.
  std::string text;
  DocumentDetails details;
  // Derived from the details and the required fields. It goes stale when the details change, so
  // each merge ends with refresh_unresolved.
  std::set<std::string> unresolved_fields;
  // What the rules alone found in the first text, before learning touched it; later merges leave
  // it as it is.
  std::optional<DocumentDetails> baseline_details;
  std::vector<std::string> visual_profile_cells;

  // Rebuilds the set from scratch. A required type in conflict counts as unresolved even though it
  // has a value, which keeps the later recovery steps going for it.
  void refresh_unresolved() {
    unresolved_fields.clear();
    for (const std::string& field : required_fields) {
      if (field_value(details, field) == UNKNOWN) unresolved_fields.insert(field);
    }
    if (required_fields.count("type") && details.type_conflict) unresolved_fields.insert("type");
  }

  // Runs after every change of the details and before the refresh, so that a field it settles is
  // no longer searched for.
  void apply_not_required_learning() {
    details = stages.apply_learned_not_required_fields(std::move(details), required_fields);
  }

  // First pass over the text: rules, then learned corrections, then the learned not-required
  // fields. The text must be set before this call.
  void extract_initial() {
    DocumentDetails baseline;
    {
      auto timer = timed("deterministic_extraction", pdf_path.filename().string());
      // The rules see a limited prefix of the text, while the learning step below gets all of it.
      baseline = stages.deterministic_document_details(text::prefix(text, RULE_TEXT_MAX_CHARACTERS));
    }
    // Copied before the next statement moves the baseline away.
    baseline_details = baseline;
    details = stages.apply_local_extraction_learning(text, std::move(baseline), required_fields, pdf_path,
                                                     visual_profile_cells);
    apply_not_required_learning();
    refresh_unresolved();
  }

  // Takes in text that grew through another OCR step. The rules run on the new part alone and
  // their finds fill the gaps; learning then sees the whole text.
  void merge_recovered_text(const std::string& enhanced_text) {
    // If the old text is a prefix, what follows it is the addition: "AB" grown to "ABCD" gives
    // "CD". Text that was rebuilt in another form is examined as a whole.
    const std::string_view added = text::starts_with(enhanced_text, text)
                                       ? std::string_view(enhanced_text).substr(text.size())
                                       : std::string_view(enhanced_text);
    const DocumentDetails recovered =
        stages.deterministic_document_details(text::prefix(added, RULE_TEXT_MAX_CHARACTERS));
    details = merge_recovered_details(details, recovered);
    details = stages.apply_local_extraction_learning(enhanced_text, std::move(details), required_fields,
                                                     pdf_path, visual_profile_cells);
    apply_not_required_learning();
    // The old text is replaced only now, since the added part was measured against it.
    text = enhanced_text;
    refresh_unresolved();
  }

  // Asks the model for the unresolved fields, or for all required ones when nothing is open, and
  // passes the current details along as precomputed.
  void merge_model_answer() {
    // This is a reference to a member set, not a copy. It must be used before refresh_unresolved
    // clears that set at the end.
    const std::set<std::string>& asked = unresolved_fields.empty() ? required_fields : unresolved_fields;
    DocumentDetails model =
        stages.extract_document_details_with_ollama(text, asked, pdf_path, visual_profile_cells, details);
    details = merge_model_details(details, std::move(model));
    apply_not_required_learning();
    refresh_unresolved();
  }
};

}  // namespace

// Builds the plan without touching the file. The steps run from cheap to costly, and the later
// ones are tried while something is still unresolved. Without thorough the work ends after rules
// and learning, and an empty text gives a plan with missing fields instead of an error.
RenamePlan prepare_rename_document(const stdfs::path& pdf_path, const RenameOptions& options, bool thorough) {
  const PipelineStages& stages = pipeline_stages();
  DocumentOCRCache cache;
  ExtractionState state{stages, pdf_path, enabled_fields(options.flags), "", {}, {}, {}, {}};

  state.text = stages.extract_document_text(pdf_path, cache);
  // The page image rendered for OCR serves the visual profile too; no page
  // is rendered for the profile alone.
  const auto page_one = cache.rendered_pages.find({1, settings().VISION_DPI});
  // The cache may hold an entry for the page without an image, so the pointer is tested too.
  // Without an image the cells stay empty.
  if (page_one != cache.rendered_pages.end() && page_one->second) {
    state.visual_profile_cells = stages.document_profile_visual_cells_from_image(*page_one->second);
  }
  // The recovery pages get a second chance when the first reading gave nothing but blanks; if they
  // yield nothing either, the next line gives up on the document.
  if (thorough && text::strip(state.text).empty()) {
    state.text = stages.enhance_text_with_recovery_pages(pdf_path, "", state.required_fields, cache);
  }
  if (thorough && text::strip(state.text).empty()) throw std::runtime_error(std::string(NO_TEXT_ERROR));

  state.extract_initial();
  if (thorough) {
    const std::set<std::string> layout_fields =
        fields_for_learned_layout_recovery(state.details, state.required_fields, state.unresolved_fields);
    if (!layout_fields.empty()) {
      // The cache collects hits across calls, so the count before the call marks where this call's
      // hits begin.
      const size_t hits_before = cache.learned_layout_hits.size();
      const std::string enhanced = stages.enhance_text_with_targeted_field_ocr(
          pdf_path, state.text, layout_fields, state.details.document_type, true, true, cache);
      // Unchanged text means the crops added nothing, so neither a merge nor a learning event is
      // due.
      if (enhanced != state.text) {
        state.merge_recovered_text(enhanced);
        // The start is capped at the current size so that the range stays valid even if the hit
        // list became shorter during the call.
        const std::vector<LearnedLayoutHit> new_hits(
            cache.learned_layout_hits.begin() +
                static_cast<std::ptrdiff_t>(std::min(hits_before, cache.learned_layout_hits.size())),
            cache.learned_layout_hits.end());
        // Runs after the merge, whose refresh decides which of the targeted fields now count as
        // resolved.
        record_resolved_layout_learning(state.details, state.unresolved_fields, layout_fields, new_hits);
      }
    }
    // Fields still open after the learned boxes, including a type in conflict, send further pages
    // through OCR before the model is asked.
    if (!state.unresolved_fields.empty()) {
      const std::string enhanced =
          stages.enhance_text_with_recovery_pages(pdf_path, state.text, state.unresolved_fields, cache);
      if (enhanced != state.text) state.merge_recovered_text(enhanced);
    }
    // The model is the costly step, so it is skipped when the readings above have settled
    // everything.
    if (!state.unresolved_fields.empty()) state.merge_model_answer();

    // When the model answered and still no required field has a value, crops are not worth their
    // cost. An open date cancels the skip. With name and sender required and both unknown the
    // crops are skipped; with the date required and unknown too, they run.
    const bool skip_expensive_unknown_recovery = model_extraction_was_used(state.details) &&
                                                 no_required_fields_resolved(state.details, state.required_fields) &&
                                                 !state.unresolved_fields.count("date");
    const auto& unresolved = state.unresolved_fields;
    // A type or a date that is the single open field does not justify label crops. An open date
    // alone is skipped, but a date together with an amount is searched for, as is an amount alone.
    const bool only_type_or_date =
        unresolved.size() == 1 && (unresolved.count("type") || unresolved.count("date"));
    if (!unresolved.empty() && !only_type_or_date && !skip_expensive_unknown_recovery) {
      // Last attempt, this time by searching labels and without learned boxes. The model is not
      // asked again after it.
      const std::string enhanced = stages.enhance_text_with_targeted_field_ocr(
          pdf_path, state.text, unresolved, state.details.document_type, false, false, cache);
      if (enhanced != state.text) state.merge_recovered_text(enhanced);
    }
  }

  // Must precede the file name and the review reasons, so that both are based on the canonical
  // type that the plan carries.
  state.details.document_type = stages.canonical_document_type(state.details.document_type);

  RenamePlan plan;
  plan.pdf_path = pdf_path;
  FilenameOptions filename_options;
  filename_options.flags = options.flags;
  filename_options.field_order = options.field_order;
  plan.base_name = build_filename(filename_values(state.details), filename_options);
  plan.review_reasons = field_review_reasons(state.details, state.required_fields);
  // The moves start here, after the file name and the review reasons have read the details and the
  // required fields.
  plan.details = std::move(state.details);
  plan.ocr_text = std::move(state.text);
  plan.required_fields = std::move(state.required_fields);
  plan.baseline_details = std::move(state.baseline_details);
  plan.visual_profile_cells = std::move(state.visual_profile_cells);
  return plan;
}

// The light preparation used for reviews: first reading, rules and learning, with no recovery OCR
// and no model call.
RenamePlan prepare_review_document(const stdfs::path& pdf_path, const RenameOptions& options) {
  return prepare_rename_document(pdf_path, options, false);
}

// Copies what the caller needs out of the plan, which stays usable. The two paths are supplied by
// the caller because a plan does not know whether or where the file was moved.
RenameResult plan_result(const RenamePlan& plan, bool renamed, const stdfs::path& original_path,
                         const stdfs::path& final_path) {
  RenameResult result;
  result.renamed = renamed;
  result.needs_review = plan.needs_review();
  result.original_path = original_path;
  result.final_path = final_path;
  result.details = plan.details;
  result.ocr_text = plan.ocr_text;
  result.review_reasons = plan.review_reasons;
  result.baseline_details = plan.baseline_details;
  result.visual_profile_cells = plan.visual_profile_cells;
  return result;
}

// Applies a prepared plan. In a dry run the result reports the path and the renamed flag that the
// prediction gives, and the file stays where it is.
RenameResult commit_rename_plan(const RenamePlan& plan, bool dry_run, std::string_view debug_mode) {
  const stdfs::path& document = plan.pdf_path;
  stdfs::path new_path = unique_path(document.parent_path(), plan.base_name, document);
  bool renamed = !paths_equal(document, new_path);
  if (renamed && !dry_run) {
    // The path found above was a prediction. The rename returns the name really used, so both the
    // path and the flag are taken again from it.
    new_path = rename_to_unique_path(document, plan.base_name);
    renamed = !paths_equal(document, new_path);
  }
  // Two mode words lead to a report: "all" for every document and "failures" for plans that need
  // review. Other values write none. A dry run can write a report as well.
  if (debug_mode == "all" || (debug_mode == "failures" && plan.needs_review())) {
    // The rename has happened: a report that cannot be written must not turn
    // it into a failure, or the batch would leave it out of the journal.
    try {
      pipeline_stages().write_debug_report(plan, document, new_path);
    } catch (const std::exception& error) {
      report::line("Could not write the debug report for " + text::repair_utf8(new_path.filename().string()) +
                   ": " + error.what());
    }
  }
  report::line(document.filename().string() + " -> " + new_path.filename().string());

  return plan_result(plan, renamed, document, new_path);
}

// Preparation finishes before the commit starts, so an error while reading or extracting leaves
// the file under its old name.
RenameResult rename_document(const stdfs::path& pdf_path, bool dry_run, std::string_view debug_mode,
                             const RenameOptions& options) {
  return commit_rename_plan(prepare_rename_document(pdf_path, options), dry_run, debug_mode);
}

// --- Review reasons --------------------------------------------------------------------------

bool model_extraction_was_used(const DocumentDetails& details) {
  // An empty reply, one starting with "SKIPPED:" and a learning block with nothing after it mean
  // that no model answer was used. Any other text counts, even if it is not valid JSON.
  const std::string reply = model_reply_after_learning_blocks(details);
  if (text::starts_with(reply, "LEARNED ")) return false;
  return !reply.empty() && !text::starts_with(reply, "SKIPPED:");
}

Table model_response_payload(const DocumentDetails& details) {
  // A reply that is not JSON, or is JSON but not an object, gives an empty table, so callers find
  // no value for any field instead of having to handle an error.
  const std::string reply = model_reply_after_learning_blocks(details);
  try {
    Value parsed = json::parse(reply);
    if (parsed.is_table()) return std::move(parsed.as_table());
  } catch (const json::ParseError&) {
  }
  return {};
}

// Decides whether the final value came from the model by comparing it with the raw answer, since
// the details keep no such mark per field. The comparison allows for the clean-up between answer
// and final value. Authoritative fields are not credited to the model.
bool model_supplied_field(const DocumentDetails& details, std::string_view field, std::string_view final_value) {
  if (details.authoritative_fields.count(std::string(field))) return false;
  const auto key = model_value_keys().find(field);
  if (key == model_value_keys().end()) return false;
  const std::string raw_value = text::strip(value_text(model_response_payload(details).get(key->second)));
  if (raw_value.empty() || text::lower(raw_value) == UNKNOWN) return false;
  if (is_not_applicable(raw_value) && is_not_applicable(final_value)) return true;
  // The raw date may be written in any form parse_date_value reads; the final value must already
  // be in the form it returns.
  if (field == "date") return parse_date_value(raw_value) == final_value;
  if (field == "type") {
    return normalized_document_type_identity(raw_value) == normalized_document_type_identity(final_value);
  }
  // "INV-0042" in the answer and "inv 0042" as the final value count as the same, both reducing to
  // "inv0042".
  return compact_key(raw_value) == compact_key(final_value);
}

// Finds labels and identifiers that were swept into the subject along with the name. A hit makes
// field_review_reasons ask for a review; the value itself is not changed.
bool subject_contains_unresolved_metadata(std::string_view value) {
  static const re::Regex label_pattern(
      R"(\b(?:accession\s*(?:number|no\.?|#|id|identifier)|patient\s*(?:number|no\.?|#|id|identifier)|)"
      R"(medical\s+record\s*(?:number|no\.?|#|id|identifier)|mrn\s*(?:number|no\.?|#|id|identifier)?|)"
      R"(ur\s*(?:number|no\.?|#|id|identifier|\d)|date\s+of\s+birth|dob|requested\s+dates?|report\s+status|)"
      R"(referring\s+physician)\b)",
      re::IGNORECASE);
  // Catches a label with one word after it at the end of the value, such as "Sex: F" or "Clinic
  // North".
  static const re::Regex trailing_metadata(R"(\b(?:clinic|gender|sex)\s*(?::|=)?\s+[A-Za-z][A-Za-z0-9&.'-]*\s*$)",
                                           re::IGNORECASE);
  // At least seven digits, with single dots, hyphens, slashes or underscores allowed between them:
  // "12-345-67" qualifies. A run attached to letters, as in "AB1234567", does not.
  static const re::Regex identifier(R"((?<![A-Za-z0-9])\d(?:[.\-_/]?\d){6,}(?![A-Za-z0-9]))");
  static const re::Regex identifier_prefix(
      R"(\b(?:account|case|claim|project|property|order|matter|asset|reference|invoice|policy|serial|contract)\s*)"
      R"((?:number|no\.?|#|id|identifier)?\s*$)",
      re::IGNORECASE);
  if (label_pattern.contains_match(value) || trailing_metadata.contains_match(value)) return true;
  // Two kinds of long number are accepted: one that reads as a date, and one right after a word
  // that explains it. "Claim no. 1234567" passes, while "Blue River 1234567" is reported.
  for (const re::Match& match : identifier.find_all(value)) {
    if (parse_date_value(match.group()) != UNKNOWN) continue;
    if (identifier_prefix.contains_match(value.substr(0, match.start()))) continue;
    return true;
  }
  return false;
}

bool date_evidence_has_conflicting_context(std::string_view evidence, std::string_view value) {
  // "dob" counts only as a word of its own, so "Adobe" is no birth date.
  static const re::Regex negative(
      R"(date\s+of\s+birth|birth\s*date|birthdate|\bd\.?\s*o\.?\s*b\b\.?|date\s+born|\bborn\b|print(?:ed)?\s+date|)"
      R"(\bprinted\b|report\s+date|\breported\b|\bgenerated\b|\bcreated\b|\bmodified\b|\bdownloaded\b|)"
      R"(\bexported\b|\bdictated\b|\btranscribed\b|\bverified\b|finali[sz]ed|\buploaded\b|last\s+updated|)"
      R"(update\s+date|\bversion\b|\brevision\b|\brevised\b)",
      re::IGNORECASE);
  // The label patterns are built once. Words are escaped and joined by a whitespace pattern, so a
  // label still matches when OCR put a line break or several blanks inside it.
  static const std::vector<re::Regex> positive_labels = [] {
    std::vector<re::Regex> patterns;
    for (std::string_view label : POSITIVE_DATE_LABELS) {
      std::vector<std::string> words;
      for (const std::string& word : text::split_whitespace(label)) words.push_back(re::escape(word));
      patterns.emplace_back("\\b" + text::join(words, "\\s+") + "\\b", re::IGNORECASE);
    }
    return patterns;
  }();
  // Without a negative term there is no conflict, whatever labels the evidence has or lacks.
  const auto negative_match = negative.search(evidence);
  if (!negative_match) return false;
  std::optional<size_t> earliest_positive;
  // All labels are searched for the smallest start, so the order of POSITIVE_DATE_LABELS makes no
  // difference.
  for (const re::Regex& label : positive_labels) {
    if (const auto found = label.search(evidence)) {
      if (!earliest_positive || found->start() < *earliest_positive) earliest_positive = found->start();
    }
  }
  // The negative term is forgiven if a positive label stands before it and the evidence parses to
  // exactly this value. A positive label at offset 0 with "printed" at 20 can pass; the reverse
  // order remains a conflict.
  const bool confirmed = earliest_positive && *earliest_positive < negative_match->start() &&
                         parse_date_value(evidence) == value;
  return !confirmed;
}

namespace {

// Recognizes running prose by a study or report word followed within 45 characters by a verb, by
// clauses such as ", showing", or by "no evidence of". "CT chest was performed" matches, "CT Chest
// Report" does not.
const re::Regex& finite_clause_pattern() {
  static const re::Regex pattern(
      R"(\b(?:the\s+)?(?:study|test|imaging|scan|report|referral|letter|assessment|ct|mri|x[ -]?ray|ultrasound|)"
      R"(bone\s+scan)\b.{0,45}\b(?:was|were|is|are|showed|shows|demonstrat(?:e[sd]?|ed|ing)|reveal(?:s|ed)?|)"
      R"(indicat(?:e[sd]?|ed|ing)|discuss(?:ed|es)|request(?:ed|s)|sent|include[sd]?|found|noted|appears?|)"
      R"(likely)\b|[,;]\s*(?:no|without|showing|demonstrating|revealing)\b|\bno\s+evidence\s+of\b)",
      re::IGNORECASE);
  return pattern;
}

// Short titles that name a document well enough by themselves, such as "ECG" or "Op Stickers".
const re::Regex& compact_quality_pattern() {
  static const re::Regex pattern(
      R"(\b(?:bone\s+scan|op\s+stickers?|reg(?:istration)?\s+form|ecg|ekg|eeg|emg|spect|pathology|)"
      R"(histopathology|histology|cytology|laboratory\s+results?|investigation\s+results?|biopsy|culture|)"
      R"(biochemistry|ha?ematology|microbiology|medical\s+history|medication\s+list|radiotherapy|)"
      R"(treatment\s+record|electrocardiogram|echocardiogram|audiogram|spirometry|holter\s+monitor|scan|study|)"
      R"(test|imaging|notes?|stickers?)\b)",
      re::IGNORECASE);
  return pattern;
}

// Either test is enough, so a short clinical title passes without a general purpose word.
bool has_title_quality(std::string_view value) {
  return document_type_has_purpose_signal(value) || compact_quality_pattern().contains_match(value);
}

}  // namespace

// True when the type should face the stricter checks for model wording. The listed resolutions
// mean the type was settled from learning or visible candidates, which exempts it even though the
// model was asked.
bool model_document_type_was_used(const DocumentDetails& details) {
  static const std::set<std::string, std::less<>> learned_resolutions = {
      "exact_review_workflow", "learned_dynamic_visible", "learned_fixed_workflow", "visible_candidate"};
  return model_extraction_was_used(details) && !details.authoritative_fields.count("type") &&
         !learned_resolutions.count(details.type_resolution);
}

// Lets a long but well-formed imaging title through the length check. It must name a modality,
// carry a purpose signal, stay within its own length limit and not read like a sentence.
bool document_type_is_structured_study_title(std::string_view value) {
  static const re::Regex modality(R"(\b(?:MRI|MRA|MRV|CT|CTA|X[ -]?RAY|US|ULTRASOUND|PET|SPECT|DEXA)\b)",
                                  re::IGNORECASE);
  return text::length(value) <= STUDY_TITLE_MAX_CHARACTERS && !finite_clause_pattern().contains_match(value) &&
         modality.contains_match(value) && document_type_has_purpose_signal(value);
}

// Tells a list of titles from prose with semicolons. "ECG; Pathology" passes as two titles. "ECG;"
// has one segment once the empty piece is dropped, so it fails and is treated as narrative.
bool document_type_segments_are_titles(std::string_view value) {
  std::vector<std::string> segments;
  for (const std::string& piece : text::split(value, ";")) {
    std::string segment = text::strip(piece);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  return segments.size() >= 2 && std::all_of(segments.begin(), segments.end(), [](const std::string& segment) {
           return has_title_quality(segment);
         });
}

// Rescues types whose wording shares no token with the evidence but means the same kind of
// document: "ECG" against "electrocardiogram". Both texts must match the same family.
bool document_types_share_semantic_family(std::string_view value, std::string_view evidence) {
  static const std::vector<re::Regex> families = [] {
    std::vector<re::Regex> patterns;
    for (const char* pattern : {
             R"(\b(?:ecg|electrocardiogram)\b)",
             R"(\b(?:mibi|myocardial\s+perfusion|spect|nuclear\s+medicine)\b)",
             R"(\b(?:colonoscopy|endoscopy)\b)",
             R"(\b(?:x[ -]?ray|radiograph(?:y|ic)?)\b)",
             R"(\b(?:ultrasound|sonogram|sonography)\b)",
             R"(\b(?:pathology|histopathology|histology|cytology|biopsy)\b)",
             R"(\b(?:reg|registration)\s+form\b)",
         }) {
      patterns.emplace_back(pattern, re::IGNORECASE);
    }
    return patterns;
  }();
  return std::any_of(families.begin(), families.end(), [&](const re::Regex& family) {
    return family.contains_match(value) && family.contains_match(evidence);
  });
}

// Tokens of one character are dropped because they would match by chance: "X-Ray of T2" gives
// "ray", "of" and "t2". The sorted set is also what std::includes needs in the subject check.
std::set<std::string> normalized_document_type_tokens(std::string_view value) {
  static const re::Regex token(R"([a-z0-9]+)");
  std::set<std::string> tokens;
  for (std::string& match : token.find_all_strings(text::lower(value))) {
    if (match.size() >= 2) tokens.insert(std::move(match));
  }
  return tokens;
}

// Judges the wording of a type that came from the model. The checks run from narrative to
// truncated, mismatched and unclear, and the first hit is returned; an empty string means the type
// is accepted.
std::string model_document_type_review_reason(std::string_view value, std::string_view evidence) {
  static const re::Regex word(R"([A-Za-z][A-Za-z'-]*)");
  static const re::Regex conjunction_start(
      R"(^(?:and|or|but|together\s+with|including|along\s+with|as\s+well\s+as|which|that|because|while|where|)"
      R"(when)\b)",
      re::IGNORECASE);
  static const re::Regex pronoun_start(R"(^(?:we|these|those|there|it|please)\b)", re::IGNORECASE);
  static const re::Regex abbreviation(R"(\b(?:dr|mr|mrs|ms|prof|w|vs|no)\.)", re::IGNORECASE);
  // Case-sensitive on purpose of the pattern: a full stop followed by a capital marks a new
  // sentence. Abbreviations are removed beforehand, so the stop in "Letter from Dr. Green Clinic"
  // does not count.
  static const re::Regex sentence_break(R"(\.\s+[A-Z])");
  // Matches known heading words cut off at the very end. "Radiology Findin" is truncated; a
  // complete "Conclusion" does not match, because its last letter stands before the end anchor.
  static const re::Regex truncated(
      R"(\b(?:findin(?:a[ac]?|[cq])?|impress(?:i(?:o)?)?|conclu(?:s(?:i(?:o)?)?)?|)"
      R"(recommen(?:d(?:a(?:t(?:i(?:o)?)?)?)?)?|techni(?:q(?:u)?)?|resul)$)",
      re::IGNORECASE);

  // The word count keeps short titles clear of two of the tests: a pronoun at the start and a
  // sentence break matter from four words on.
  const size_t words = word.find_all(value).size();
  const bool narrative =
      conjunction_start.contains_match(value) || (pronoun_start.contains_match(value) && words >= 4) ||
      finite_clause_pattern().contains_match(value) || text::contains(value, "!") || text::contains(value, "?") ||
      (text::contains(value, ";") && !document_type_segments_are_titles(value)) ||
      (words >= 4 && sentence_break.contains_match(abbreviation.sub("", value)));
  if (narrative) return "Narrative document type";
  if (truncated.contains_match(value)) return "Truncated document type";
  const std::set<std::string> value_tokens = normalized_document_type_tokens(value);
  const std::set<std::string> evidence_tokens = normalized_document_type_tokens(evidence);
  // One shared token is enough to pass, and a type or evidence without tokens is not judged here.
  // Missing evidence is handled later in field_review_reasons as weak evidence.
  if (!value_tokens.empty() && !evidence_tokens.empty() &&
      std::none_of(value_tokens.begin(), value_tokens.end(),
                   [&](const std::string& token) { return evidence_tokens.count(token) > 0; }) &&
      !document_types_share_semantic_family(value, evidence)) {
    return "Document type evidence mismatch";
  }
  if (!has_title_quality(value)) return "Unclear document type";
  return "";
}

// Gives each required field at most one reason, the first that applies; a field without a reason
// has no entry, so an empty table means nothing was found to review. The order of the checks
// therefore decides what the reviewer reads.
Table field_review_reasons(const DocumentDetails& details, const std::set<std::string>& required_fields) {
  const bool model_used = model_extraction_was_used(details);
  Table reasons;
  auto reason_for = [&](const std::string& field) -> std::string {
    const std::string value = text::strip(field_value(details, field));
    const std::string normalized = text::lower(value);
    const std::string evidence = text::strip(field_evidence(details, field));
    if (value.empty() || normalized == UNKNOWN) return "Missing";
    // Settled before the field checks below, which would otherwise judge the placeholder as a date
    // or a type.
    if (normalized == NOT_APPLICABLE || is_not_applicable(value)) {
      // A not-applicable value from rules, learning or review is accepted.
      return model_supplied_field(details, field, value) ? "Missing" : "";
    }
    if (field == "name" && subject_contains_unresolved_metadata(value)) return "Contains document metadata";
    if (field == "date") {
      // The value must already be in the form parse_date_value returns. A value it cannot read
      // gives UNKNOWN, which differs too and gets the same reason.
      if (parse_date_value(value) != value) return "Unusual date format";
      if (date_evidence_has_conflicting_context(evidence, value)) return "Conflicting date context";
    }
    if (field == "type") {
      if (details.type_conflict) return "Conflicting document type evidence";
      if (document_type_looks_like_address(value)) return "Address-like document type";
      // The value is brought to lower-case words with single blanks first, so punctuation does not
      // hide a generic type.
      if (pipeline_stages().document_type_is_generic(spaced_key(value))) return "Generic document type";
      if (text::length(value) > LONG_DOCUMENT_TYPE_CHARACTERS && !document_type_is_structured_study_title(value)) {
        return "Long filename component";
      }
      if (model_document_type_was_used(details)) {
        std::string reason = model_document_type_review_reason(value, evidence);
        if (!reason.empty()) return reason;
      }
    }
    // The remaining checks apply to values traced to the model, which have to be backed by the
    // evidence quoted for them.
    if (model_used && model_supplied_field(details, field, value)) {
      if (evidence.empty()) return "Weak evidence";
      if (field == "name") {
        const std::set<std::string> value_tokens = normalized_document_type_tokens(value);
        const std::set<std::string> evidence_tokens = normalized_document_type_tokens(evidence);
        // Every token of the name must occur in the evidence, in any order: "Blue River" is
        // covered by "Subject: River, Blue", but "Blue River North" is not.
        if (!value_tokens.empty() && !std::includes(evidence_tokens.begin(), evidence_tokens.end(),
                                                    value_tokens.begin(), value_tokens.end())) {
          return "Subject evidence mismatch";
        }
      }
      if (field == "date") {
        const std::string evidence_date = parse_date_value(evidence);
        // Evidence without a readable date is let through here; a readable date that differs from
        // the value is reported.
        if (evidence_date != UNKNOWN && evidence_date != value) return "Date evidence mismatch";
      }
    }
    return "";
  };
  for (const std::string& field : required_fields) {
    std::string reason = reason_for(field);
    if (!reason.empty()) reasons.set(field, std::move(reason));
  }
  return reasons;
}

}  // namespace velmar
