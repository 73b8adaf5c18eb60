/*
 * Turns the worker's argument list into one operation and an exit status. launch reads the
 * settings, answers the self-test variable, then walks a fixed table whose rows pair a test over
 * the whole argument list with an action; a list that no row accepts goes to the automatic batch.
 * Query and management actions build a Table and write it to standard output as JSON, while
 * rejected requests go to standard error with their own status. Undoing and clearing the history
 * take the batch lock first, and batches and diagnoses install their stop handlers before they
 * begin.
 */
#include "app_launcher/app_launcher.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "app_launcher/replies.h"
#include "velmar/batch/app.h"
#include "velmar/batch/batch_control.h"
#include "velmar/foundation/config.h"
#include "velmar/batch/diagnostics.h"
#include "velmar/document/document_sources.h"
#include "velmar/batch/rename_journal.h"
#include "velmar/batch/review.h"
#include "velmar/commands/app_data.h"
#include "velmar/commands/model_management.h"
#include "velmar/commands/settings.h"
#include "velmar/learning/learned_rules_management.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

using Args = std::vector<std::string>;

// Shared by the --self-test row and the environment variable in launch, so both ways of asking
// give the same bytes.
constexpr std::string_view SELF_TEST_LINE = "OK: Talvesh app launcher is working.";

// These become the keys of "features" in the capabilities reply. Their order here does not show
// there, because that reply is written with sorted keys.
constexpr std::string_view FEATURES[] = {
    "rename",   "manual_review",  "learning_management", "app_data_transfer",       "progress_files",
    "structured_ocr", "settings", "model_management",    "diagnose_pdf",            "diagnose_document",
    "rename_journal", "rename_history_management",       "undo_last_rename_batch",
};

// --- Matching -------------------------------------------------------------------

using Matcher = std::function<bool(const Args&)>;

// The words are copied into strings the matcher owns, since the initializer list is gone once the
// row is built. Count and order both matter: "--settings-json a.pdf" does not match
// "--settings-json", and an empty list matches only an empty command line.
Matcher exactly(std::initializer_list<std::string_view> expected) {
  const Args wanted(expected.begin(), expected.end());
  return [wanted](const Args& args) { return args == wanted; };
}

// A match guarantees exactly one argument, taken from the choices, so the action can branch on
// args[0] without handling an unknown option.
Matcher exactly_one_of(std::initializer_list<std::string_view> options) {
  const Args choices(options.begin(), options.end());
  return [choices](const Args& args) {
    return args.size() == 1 && std::find(choices.begin(), choices.end(), args[0]) != choices.end();
  };
}

// The exact count of two is what lets the row's action read args[1] unchecked. With the path left
// out, the option falls through to the batch as a document name.
Matcher option_and_one_argument(std::string_view option) {
  return [option = std::string(option)](const Args& args) { return args.size() == 2 && args[0] == option; };
}

// Guarantees that the range after args[0] is not empty, so a deletion never runs with no ids.
Matcher option_and_at_least_one_argument(std::string_view option) {
  return [option = std::string(option)](const Args& args) { return args.size() >= 2 && args[0] == option; };
}

// Also matches the option on its own, in which case the action gets an empty remainder.
Matcher first_argument(std::string_view option) {
  return [option = std::string(option)](const Args& args) { return !args.empty() && args[0] == option; };
}

// --- Row actions ----------------------------------------------------------------------

using Action = std::function<int(const Args&)>;

// Keys are sorted and letters outside ASCII stay as they are. The result of the write becomes the
// exit status, so an operation that answers "busy" or "blocked" still ends as a successful reply.
int reply_sorted(const Table& reply) { return write_reply(reply, json::SORTED_RAW, std::cout); }

int reply_plain(const Table& reply) { return write_reply(reply, json::PLAIN_ESCAPED, std::cout); }

// Standard output stays empty on a rejection; the caller finds the message as an error object on
// standard error and the reason class in the status, 2.
int reject(std::string_view text) {
  write_error(text, std::cerr);
  return REQUEST_REJECTED_EXIT_CODE;
}

// The query runs without the batch lock, so it can answer while a batch is under way.
Action sorted_query(Table (*query)(const JournalPath&)) {
  return [query](const Args&) { return reply_sorted(query(std::nullopt)); };
}

// Runs the operation inside the batch lock, or answers `busy` at once.
Action under_batch_lock(Table (*operation)(const JournalPath&), Table busy) {
  // The busy Table is held by value in the closure, so the row does not depend on the lifetime of
  // the argument it was built from.
  return [operation, busy](const Args&) {
    // Declared outside the try block so that the lock is still held while the operation runs and
    // its reply is written; a lock local to the block would be released before the work began.
    std::unique_ptr<ExclusiveFileLock> lock;
    try {
      lock.reset(new ExclusiveFileLock(active_batch_lock()));
    } catch (const FileLockUnavailable&) {
      // Busy is an answer here, with "success" false in the reply and the status of the write,
      // whereas a batch or a model change that is refused ends with BATCH_BUSY_EXIT_CODE.
      return reply_sorted(busy);
    }
    // An undo that has begun finishes before a signal can end it, so the
    // journal always tells where the files are.
    install_batch_stop_handlers();
    return reply_sorted(operation(std::nullopt));
  };
}

// Reading and saving share one try block because either can refuse the body: the size and encoding
// checks throw RequestRejected, the settings checks SettingsRejected, and both end with status 2.
int save_settings(const Args&) {
  Table reply;
  try {
    reply = save_settings_payload(
        read_request_body(std::cin, "Settings payload is too large", "Settings payload is not valid UTF-8"));
  } catch (const RequestRejected& rejected) {
    return reject(rejected.what());
  } catch (const SettingsRejected& rejected) {
    return reject(rejected.what());
  }
  return reply_sorted(reply);
}

// The "model" member as text, trimmed; absent, null, false, 0 and "" name no model.
std::string model_tag(const Value& member) {
  if (!member.truthy()) return "";
  // A string of blanks is truthy and gets this far; trimming makes it empty, and change_model then
  // answers "Choose a model".
  return text::strip(member.is_string() ? member.as_string() : member.text_form());
}

// The body is read and checked completely before the model setup is looked up, so a malformed
// request ends before any model operation begins.
int change_model(const Args& args) {
  std::string tag;
  try {
    const Value payload = read_request_body(std::cin, "Model settings payload is too large",
                                            "Model settings payload is not valid UTF-8");
    if (!payload.is_table()) throw RequestRejected("Model settings payload must be an object");
    tag = model_tag(payload.as_table().get("model"));
    if (tag.empty()) throw RequestRejected("Choose a model");
  } catch (const RequestRejected& rejected) {
    return reject(rejected.what());
  }
  const ModelManagementSetup setup = model_management_setup();
  Table reply;
  try {
    // The row admits only three options, so the last branch can be nothing but
    // --remove-model-json. A new option added to that row needs a branch here, or it would remove
    // the model.
    if (args[0] == "--install-model-json") {
      reply = install_model(tag, setup);
    } else if (args[0] == "--select-model-json") {
      reply = select_model(tag, setup);
    } else {
      reply = remove_model(tag, setup);
    }
  } catch (const ModelManagementBusyError& busy) {
    // Busy has a status of its own so that a caller can tell "try again later" from a request that
    // was refused.
    write_error(busy.what(), std::cerr);
    return BATCH_BUSY_EXIT_CODE;
  } catch (const ModelManagementError& rejected) {
    return reject(rejected.what());
  }
  return reply_sorted(reply);
}

// --- Learning and app-data rows: failures leave through the unhandled path (status 1).

Action list_items(bool aliases) {
  return [aliases](const Args& args) {
    // The row accepts one or two words, and the second can only be --include-exact-matches, so a
    // size of 2 means the flag was given. Aliases have no such flag.
    const std::vector<LearnedItem> items = aliases ? alias_items() : learned_rule_items({}, args.size() == 2);
    List rules;
    for (const LearnedItem& item : items) rules.push_back(learned_item_table(item));
    return reply_plain(Table{{"rules", std::move(rules)}});
  };
}

Action delete_items(int (*deletion)(const std::vector<std::string>&, const LearningScope&)) {
  // "requested" counts the ids as given, unknown and blank ones included. One known and one
  // unknown id give deleted 1, requested 2 and status 0; when nothing was deleted the reply is
  // still written but the status is 1.
  return [deletion](const Args& args) {
    const Args ids(args.begin() + 1, args.end());
    const int deleted = deletion(ids, {});
    const int written = reply_plain(Table{{"deleted", deleted}, {"requested", ids.size()}});
    return written != 0 || deleted == 0 ? 1 : 0;
  };
}

Action count_reply(std::string_view key, int (*operation)(const LearningScope&)) {
  // The key is kept as an owned string because the closure outlives the view it was made from. The
  // empty braces pass a default LearningScope.
  return [key = std::string(key), operation](const Args&) { return reply_plain(Table{{key, operation({})}}); };
}

int export_templates(const Args& args) {
  return reply_plain(Table{{"exported", export_local_learning(args[1])}});
}

int import_templates(const Args& args) {
  return reply_plain(Table{{"imported", import_local_learning(args[1])}});
}

int export_backup(const Args& args) { return reply_plain(app_data_export_reply(export_app_data(args[1]))); }

int import_backup(const Args& args) { return reply_plain(app_data_import_reply(import_app_data(args[1]))); }

// While a diagnosis runs, everything it would print goes to standard error,
// so standard output carries the reply alone.
class OutputToStandardError {
 public:
  // The sink takes the report lines, and swapping the stream buffer takes whatever is written
  // straight to std::cout. The old buffer is kept for the destructor.
  OutputToStandardError()
      : sink_([](std::string_view line) { std::cerr << line << '\n' << std::flush; }),
        previous_(std::cout.rdbuf(std::cerr.rdbuf())) {}
  // Has to run before the reply is written, or the reply would land on standard error too. Being a
  // destructor, it also runs when the diagnosis throws.
  ~OutputToStandardError() { std::cout.rdbuf(previous_); }
  // A copy would restore the buffer a second time, possibly while another redirection is in place.
  OutputToStandardError(const OutputToStandardError&) = delete;
  OutputToStandardError& operator=(const OutputToStandardError&) = delete;

 private:
  report::ScopedSink sink_;
  // Borrowed from std::cout, not owned.
  std::streambuf* previous_;
};

Action diagnose(Table (*diagnosis)(const stdfs::path&)) {
  return [diagnosis](const Args& args) {
    // A diagnosis asked to stop ends its OCR helper and Poppler runs at once;
    // unwinding then removes the page images it wrote.
    install_immediate_stop_handlers();
    // Stays empty when the diagnosis throws, which is how the code after the block tells a
    // rejection from a reply.
    std::optional<Table> reply;
    std::string rejection;
    try {
      // Its scope ends with the try block, so std::cout is back in place before a catch handler or
      // the reply is reached.
      OutputToStandardError quiet;
      reply = diagnosis(args[1]);
    } catch (const std::runtime_error& error) {  // file-system errors are runtime errors
      rejection = error.what();
    } catch (const std::invalid_argument& error) {
      rejection = error.what();
    }
    // Checked before the outcome is looked at: stopping the helpers can make the diagnosis fail
    // with an ordinary exception, and that has to end as a signal, not as a rejected request with
    // status 2.
    if (const int signal_number = received_stop_signal()) end_by_stop_signal(signal_number);
    if (!reply) return reject(rejection);
    return reply_sorted(*reply);
  };
}

// Busy is looked at first because it has its own status. After that, one failed document or a stop
// request is enough for 1, even if other documents were renamed.
int automatic_batch(const Args& args) {
  install_batch_stop_handlers();
  const BatchSummary summary = main(args);
  if (summary.busy) return BATCH_BUSY_EXIT_CODE;
  return summary.errors > 0 || summary.stopped ? 1 : 0;
}

// The --review word is dropped before the rest is handed on. The checks run from busy to cancelled
// to errors, so a cancelled review reports 76 even when it also had errors.
int manual_review_batch(const Args& args) {
  install_batch_stop_handlers();
  const BatchSummary summary = review_main(Args(args.begin() + 1, args.end()), batch_options_from_settings());
  if (summary.busy) return BATCH_BUSY_EXIT_CODE;
  if (summary.cancelled) return REVIEW_CANCELLED_EXIT_CODE;
  return summary.errors > 0 ? 1 : 0;
}

// The zero counts sit beside the status so that a reader of the reply finds cleared_batches and
// cleared_entries here just as after a real clearing.
const Table& clear_busy_reply() {
  static const Table reply{
      {"success", false},
      {"cleared_batches", 0},
      {"cleared_entries", 0},
      {"status", "busy"},
      {"message", "Talvesh is processing another batch. Wait for it to finish before clearing rename history."},
  };
  return reply;
}

// Has "count" like the other undo replies, with 0 because no file was touched.
const Table& undo_busy_reply() {
  static const Table reply{
      {"success", false},
      {"count", 0},
      {"status", "busy"},
      {"message", "Talvesh is processing another batch. Wait for it to finish before undoing."},
  };
  return reply;
}

// Both halves get the complete argument list, option word included, and the action may rely on the
// shape its matcher checked.
struct Row {
  Matcher matches;
  Action run;
};

// The first row that matches wins; what matches none is a list of documents.
const std::vector<Row>& rows() {
  // Built on the first call and shared from then on. An option's row fixes its argument count, so
  // a known option with surplus words is not an error but goes on to later rows and finally to the
  // batch.
  static const std::vector<Row> table = {
      {exactly({"--self-test"}),
       [](const Args&) {
         std::cout << SELF_TEST_LINE << std::endl;
         return 0;
       }},
      {exactly({"--capabilities"}),
       [](const Args&) { return write_reply(worker_capabilities(), json::SORTED_ESCAPED, std::cout); }},
      {exactly({"--settings-json"}), [](const Args&) { return reply_sorted(settings_payload()); }},
      {exactly({"--models-json"}), [](const Args&) { return reply_sorted(models_payload(model_management_setup())); }},
      {exactly({"--rename-journal-status"}), sorted_query(rename_journal_status)},
      {exactly({"--rename-history-json"}), sorted_query(rename_history)},
      {exactly({"--clear-rename-history"}), under_batch_lock(clear_rename_history, clear_busy_reply())},
      {exactly({"--undo-last-rename-batch"}), under_batch_lock(undo_latest_rename_batch, undo_busy_reply())},
      {exactly({"--save-settings-json"}), save_settings},
      {exactly_one_of({"--install-model-json", "--select-model-json", "--remove-model-json"}), change_model},
      {option_and_one_argument("--diagnose-pdf-json"), diagnose(diagnose_pdf)},
      {option_and_one_argument("--diagnose-document-json"), diagnose(diagnose_document)},
      {[](const Args& args) {
         // The flag counts only in second place and only alone; any other combination is left to
         // the batch.
         return exactly({"--learned-rules"})(args) || exactly({"--learned-rules", "--include-exact-matches"})(args);
       },
       list_items(false)},
      {exactly({"--aliases"}), list_items(true)},
      {option_and_at_least_one_argument("--delete-learned-rule"), delete_items(delete_learned_rules)},
      {option_and_at_least_one_argument("--delete-alias"), delete_items(delete_aliases)},
      {exactly({"--reset-app-data"}), count_reply("reset_records", reset_app_learning_data)},
      {exactly({"--reset-aliases"}), count_reply("reset_records", reset_alias_data)},
      {exactly({"--erase-all-learning"}), count_reply("erased_records", erase_all_learning_data)},
      {option_and_one_argument("--export-learning"), export_templates},
      {option_and_one_argument("--import-learning"), import_templates},
      {option_and_one_argument("--export-app-data"), export_backup},
      {option_and_one_argument("--import-app-data"), import_backup},
      {first_argument("--review"), manual_review_batch},
      {exactly({}), [](const Args&) { return 0; }},
  };
  return table;
}

}  // namespace

Table worker_capabilities(std::string_view platform_name) {
  // Linux has its own OCR helper (pernel on Tesseract), as macOS and Windows have theirs.
  const bool structured_ocr = platform_name == "darwin" || platform_name == "win32" || platform_name == "linux";
  Table features;
  // Each name is true unless it is structured_ocr on a platform outside the three above: "freebsd"
  // gets rename true and structured_ocr false.
  for (std::string_view feature : FEATURES) features.set(feature, feature != "structured_ocr" || structured_ocr);
  List extensions(SUPPORTED_DOCUMENT_EXTENSIONS.begin(), SUPPORTED_DOCUMENT_EXTENSIONS.end());
  return Table{
      {"protocol_version", WORKER_PROTOCOL_VERSION},
      {"platform", platform_name},
      {"supported_document_extensions", std::move(extensions)},
      {"features", std::move(features)},
  };
}

int launch(const std::vector<std::string>& args) {
  // Read once, before anything else, so problems with the files are reported for every option.
  settings();
  // Tested before the table, so the variable wins over documents and over other options. Only the
  // exact text "1" counts; "true" leaves the command line in charge.
  const char* self_test = std::getenv("MARLOX_SELF_TEST");
  if (self_test != nullptr && std::string_view(self_test) == "1") {
    std::cout << SELF_TEST_LINE << std::endl;
    return 0;
  }
  for (const Row& row : rows()) {
    if (row.matches(args)) return row.run(args);
  }
  // A misspelt option also arrives here and is treated as the name of a document.
  return automatic_batch(args);
}

}  // namespace velmar
