/*
 * Turns a document's text into detail fields, calling the local model only when rules and stored
 * learning leave a required field open. The main path builds a baseline, tests whether the call
 * can be skipped, asks the model, and asks again with a fallback prompt when the first answer
 * lacks the expected schema. Answers are constrained against the baseline, run through the learned
 * type aliases, and may be saved as new learning. Both calls share one process-wide lock. A
 * std::exception from a call is not passed on but recorded as "ERROR: " text in
 * raw_model_response.
 */
#include "velmar/model/extraction.h"

#include <iostream>
#include <mutex>

#include "velmar/foundation/fields.h"
#include "velmar/foundation/performance.h"
#include "velmar/learning/corrections.h"
#include "velmar/learning/learned_rules.h"
#include "velmar/rules/extraction_cleaning.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// One model call at a time across the process. Held for the exchange with
// the runtime only: never around parsing, checks or any store's lock.
std::mutex model_call_lock;

bool is_unknown_text(std::string_view value) { return text::lower(text::strip(value)) == UNKNOWN; }

const WorkerSettings& settings_of(const ModelCallSettings& call) {
  return call.settings != nullptr ? *call.settings : settings();
}

// An empty set stands for name and type, so the code after this call has at least one field to ask
// for.
std::set<std::string> asked_fields(const std::set<std::string>& required_fields) {
  return required_fields.empty() ? std::set<std::string>{"name", "type"} : required_fields;
}

// An entry without a "supported" key counts as supported. An empty ledger gives false, which is
// why the caller tests for emptiness first.
bool any_supported(const std::vector<Table>& ledger) {
  for (const Table& entry : ledger) {
    const Value* supported = entry.find("supported");
    if (supported == nullptr || supported->truthy()) return true;
  }
  return false;
}

// The model's answer; the lock covers the exchange and its timing line.
std::string ask_model(const std::string& prompt, int num_predict, const std::string& timing_label,
                      const std::string& timing_subject, const ModelCallSettings& call) {
  // Taken before the timer is created, so that waiting for another call stays out of the timing.
  // The mutex is not recursive: call.post must not lead back into ask_model on the same thread.
  std::lock_guard lock(model_call_lock);
  auto timer = timed(timing_label, timing_subject);
  return model::generate_with_local_model(prompt, num_predict, settings_of(call), call.post);
}

}  // namespace

// A type conflict matters only if "type" is required. An empty set is satisfied at once, so
// callers wanting the default fields must pass the set through asked_fields first.
bool details_satisfy_required_fields(const DocumentDetails& details, const std::set<std::string>& required_fields) {
  for (const std::string& field : required_fields) {
    if (is_unknown_text(field_value(details, field))) return false;
  }
  return required_fields.count("type") == 0 || !details.type_conflict;
}

// The steps build on one another: reviewed details go in first, then learned corrections, the
// document profile and the type aliases, each working on what the earlier ones left in details.
// The parameter is a copy, so the caller's object stays as it was.
DocumentDetails apply_local_extraction_learning(const std::string& text, DocumentDetails details,
                                                const std::set<std::string>& required_fields,
                                                const std::optional<std::filesystem::path>& pdf_path,
                                                const std::vector<std::string>& visual_cells,
                                                const std::optional<std::filesystem::path>& learning_store) {
  if (std::optional<DocumentDetails> reviewed = reviewed_details_for_ocr_text(text, pdf_path, learning_store)) {
    apply_reviewed_details(details, *reviewed);
  }
  const std::string learning = learning_text(text);
  LearningContext context;
  context.pdf_path = pdf_path;
  context.path = learning_store;
  apply_learned_corrections(learning, details, required_fields, context);
  // No cells (no page image was rendered) means not yet known: a profile with
  // cells may still render page 1 for them.
  std::optional<std::vector<std::string>> cells;
  if (!visual_cells.empty()) cells = visual_cells;
  apply_learned_document_profile(details, learning, cells, context);
  apply_learned_type_aliases(details, learning, learning_store);
  return details;
}

// True means the value is not good enough to learn from. A date must consist of three two-digit
// groups, so "01-02-24" passes and "2024-01-02" does not. A type must survive clean_document_type.
bool model_field_needs_review(const DocumentDetails& details, std::string_view field) {
  if (field_spec(field) == nullptr) return true;
  std::string value = text::strip(field_value(details, field));
  if (is_unknown_text(value)) return true;
  static const re::Regex DATE_FORM(R"(\A\d{2}-\d{2}-\d{2}\Z)");
  if (field == "date" && !DATE_FORM.contains_match(value)) return true;
  return field == "type" && clean_document_type(std::string_view(value)) == UNKNOWN;
}

// Saves nothing if the confidence is below the minimum or no rule is left. Rules are filtered one
// by one, so a doubtful date does not stop a sound name from being learned.
void save_supported_model_learning(const std::string& text, const DocumentDetails& deterministic,
                                   const DocumentDetails& details, const std::optional<std::filesystem::path>& pdf_path,
                                   const std::optional<std::filesystem::path>& learning_store) {
  if (details.confidence < MODEL_LEARNING_MIN_CONFIDENCE) return;
  List rules = learned_field_evidence(text, deterministic, details, false, true);
  List kept;
  for (Value& rule : rules) {
    std::string field = rule.is_table() ? rule.as_table().get("field").string_or("") : "";
    if (!model_field_needs_review(details, field)) kept.push_back(std::move(rule));
  }
  if (kept.empty()) return;
  ModelLearningSave save;
  save.ocr_text = text;
  save.detected = deterministic;
  save.model_details = details;
  save.learned_fields = std::move(kept);
  save.pdf_path = pdf_path;
  save.path = learning_store;
  save_model_learning(save);
}

DocumentDetails extract_details_with_ollama_fallback(const std::string& text,
                                                     const std::set<std::string>& required_fields,
                                                     const std::vector<Table>& type_candidates,
                                                     const ModelCallSettings& call) {
  if (text::strip(text).empty()) return DocumentDetails{};
  std::string context = build_model_context(text, MODEL_FALLBACK_CONTEXT_CHARS);
  auto [prompt, num_predict] = build_model_extraction_prompt(context, asked_fields(required_fields), type_candidates);
  std::string answer;
  try {
    answer = ask_model(prompt, num_predict, "model_fallback_call", "", call);
  } catch (const std::exception& error) {
    std::cout << "Ollama fallback failed: " << error.what() << std::endl;
    DocumentDetails failed;
    failed.raw_model_response = std::string("ERROR: ") + error.what();
    return failed;
  }
  DocumentDetails details = parse_model_response(answer);
  // The subject is checked against the shortened context, the text the model was given, and not
  // against the full input.
  if (!is_unknown_text(details.subject) && !subject_is_supported(details.subject, context)) {
    details.subject = UNKNOWN;
  }
  return details;
}

DocumentDetails extract_document_details_with_ollama(const std::string& text, const ModelExtractionOptions& options) {
  if (text::strip(text).empty()) return DocumentDetails{};
  const std::set<std::string> required = asked_fields(options.required_fields);
  const std::string rule_text = text::prefix(text, RULE_TEXT_CHARS);

  DocumentDetails baseline;
  // Precomputed details are used as they are; local learning is not applied to them again here.
  if (options.precomputed_details) {
    baseline = *options.precomputed_details;
  } else {
    baseline = apply_local_extraction_learning(text, deterministic_document_details(rule_text), required,
                                               options.pdf_path, options.visual_cells, options.call.learning_store);
  }

  // Writes the reason into the captured baseline and returns a copy of it, so a skipped call still
  // hands back the values found locally.
  auto skipped = [&](std::string_view reason) {
    baseline.raw_model_response = std::string(reason);
    return baseline;
  };
  // This test comes before use_model, so a complete baseline reports SKIPPED_DETERMINISTIC even
  // with the model switched off.
  if (details_satisfy_required_fields(baseline, required)) return skipped(SKIPPED_DETERMINISTIC);
  if (!options.use_model) return skipped(SKIPPED_AFTER_RECOVERY);
  // With type as the sole open question and each candidate marked unsupported, for example two
  // entries with "supported" false, the model is not asked.
  if (required == std::set<std::string>{"type"} && !baseline.type_candidates.empty() &&
      !any_supported(baseline.type_candidates)) {
    return skipped(SKIPPED_TYPES_REJECTED);
  }

  const std::string context = build_model_context(text);
  auto [prompt, num_predict] = build_model_extraction_prompt(context, required, baseline.type_candidates);
  std::string answer;
  try {
    std::string subject = options.pdf_path ? options.pdf_path->filename().string() : "";
    answer = ask_model(prompt, num_predict, "model_call", subject, options.call);
  } catch (const std::exception& error) {
    std::cout << "Ollama failed: " << error.what() << std::endl;
    // The locally found values survive a failed call, and no fallback call is made after it.
    baseline.raw_model_response = std::string("ERROR: ") + error.what();
    return baseline;
  }

  // Built before the schema check because it is needed either way: as the result if the schema
  // fits, or to fill gaps in the fallback below.
  DocumentDetails first = constrain_model_details(parse_model_response(answer), context, baseline);
  apply_learned_type_aliases(first, rule_text, options.call.learning_store);
  if (response_has_expected_schema(answer, required)) {
    save_supported_model_learning(rule_text, baseline, first, options.pdf_path, options.call.learning_store);
    return first;
  }

  DocumentDetails fallback =
      extract_details_with_ollama_fallback(context, required, baseline.type_candidates, options.call);
  // Joins both raw answers while fallback still holds its own; the next statement moves it away.
  fallback.raw_model_response =
      "PRIMARY RESPONSE:\n" + answer + "\n\nFALLBACK RESPONSE:\n" + fallback.raw_model_response;
  DocumentDetails merged = constrain_model_details(std::move(fallback), context, baseline);
  apply_learned_type_aliases(merged, rule_text, options.call.learning_store);
  for (std::string_view field : DETAIL_FIELD_KEYS) {
    std::string& value = *field_value_ref(merged, field);
    const std::string& first_value = field_value(first, field);
    // A known fallback value stays. If the fallback left the name unknown and the first answer had
    // one, the value is taken over together with its evidence, so that the two keep belonging
    // together.
    if (is_unknown_text(value) && !is_unknown_text(first_value)) {
      value = text::strip(first_value);
      *field_evidence_ref(merged, field) = field_evidence(first, field);
    }
  }
  save_supported_model_learning(rule_text, baseline, merged, options.pdf_path, options.call.learning_store);
  return merged;
}

}  // namespace velmar
