/*
 * Checks the review steps from small to large: reading boxes, values and aliases, building the
 * request, running the dialog, then renaming and learning for one document, for a manual batch and
 * through the real worker program. Where a dialog is needed, a shell script takes its place, so
 * requests and answers pass through a real child process and real files. ReviewFolder keeps the
 * documents and the learning store in separate temporary folders, and ApprovalDialog replaces the
 * final approval of a batch. Answers, approval and hooks must be set before the review call,
 * because that call runs through to its result without returning to the test.
 */
#include "velmar/batch/review.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "testing/worker_program.h"
#include "velmar/batch/app.h"
#include "velmar/batch/rename_journal.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A review dialog of our own: keeps the request it was sent, notes whether
// the preview it was given exists while it runs, and answers what the test set.
class StandInDialog {
 public:
  // Writes the script and gives it a first, empty answer. The script finds its files next to
  // itself through `$0`, so each instance keeps its own requests and count. One run saves the
  // request from its input, raises the count, copies the request under that number, and prints
  // `answer.N` if there is one, else `answer`.
  StandInDialog() {
    script_ = folder_ / "lindqua";
    // The `sed` line matches a quoted previewPath only. A null preview has no quotes, so `p` stays
    // empty and `preview-seen` is not written. The count is raised before the answer is chosen,
    // which makes the first dialog number 1.
    fs::write_new_file(script_,
                       "#!/bin/sh\n"
                       "d=\"$(dirname \"$0\")\"\n"
                       "cat > \"$d/request.json\"\n"
                       "p=$(sed -n 's/.*\"previewPath\": \"\\([^\"]*\\)\".*/\\1/p' \"$d/request.json\")\n"
                       "if [ -n \"$p\" ] && [ -f \"$p\" ]; then echo \"$p\" > \"$d/preview-seen\"; fi\n"
                       "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                       "echo $n > \"$d/count\"\n"
                       "cp \"$d/request.json\" \"$d/request.$n.json\"\n"
                       "if [ -f \"$d/answer.$n\" ]; then cat \"$d/answer.$n\"; else cat \"$d/answer\"; fi\n"
                       "cat \"$d/error\" >&2\n"
                       "exit $(cat \"$d/status\")\n");
    ::chmod(script_.c_str(), 0755);
    // The script reads `answer`, `error` and `status` on its way out, so all three must exist
    // before the first run, even in a test that sets only numbered answers.
    answer("");
  }

  // Sets what the script prints, its exit code and its error text for the runs that follow. A
  // numbered answer left by answers() still goes first for its own run, while the status and error
  // text apply to every run until the next call.
  void answer(const std::string& out, int status = 0, const std::string& err = "") {
    replace(folder_ / "answer", out);
    replace(folder_ / "status", std::to_string(status));
    replace(folder_ / "error", err);
  }
  // Answers in turn, one per dialog shown; the last one after that.
  void answers(const std::vector<std::string>& outs) {
    // File numbers start at 1 to match the script's count, so `outs[0]` goes to `answer.1` and
    // serves the first dialog. The count is not reset, so call this before any dialog has run.
    for (size_t i = 0; i < outs.size(); ++i) replace(folder_ / ("answer." + std::to_string(i + 1)), outs[i]);
    // The list must not be empty, since back() on an empty vector is undefined. Repeating the last
    // answer keeps an unexpected extra dialog from failing inside the script; shown() then reveals
    // the extra run.
    replace(folder_ / "answer", outs.back());
  }
  // The n-th request sent, counted from 1, as the script copied it. Tests with several dialogs use
  // this, because `request.json` holds only the latest one.
  Table request(int n) const {
    return json::parse(fs::read_file(folder_ / ("request." + std::to_string(n) + ".json"))).as_table();
  }
  // The count file first appears when the script runs, so its absence means no dialog was shown.
  // The newline after the number does no harm, as stoi stops at the first character that is not a
  // digit.
  int shown() const {
    auto count = fs::try_read_file(folder_ / "count");
    return count ? std::stoi(*count) : 0;
  }
  Table request() const { return json::parse(fs::read_file(folder_ / "request.json")).as_table(); }
  std::string raw_request() const { return fs::read_file(folder_ / "request.json"); }
  // The script writes the request as its first act, so this file tells whether the dialog was
  // started at all, whatever it answered.
  bool ran() const { return stdfs::exists(folder_ / "request.json"); }
  // The preview path with the newline that `echo` added. The file is not cleared between runs, so
  // it tells of the last run whose preview existed, which need not be the latest run.
  std::optional<std::string> preview_seen() const { return fs::try_read_file(folder_ / "preview-seen"); }

  // Only the executable is replaced in the test settings, so making an image preview still goes
  // through the ordinary tools.
  WorkerSettings settings() const {
    WorkerSettings s = testing::poppler_settings();
    s.LINDQUA_EXECUTABLE = script_.string();
    return s;
  }

 private:
  static void replace(const stdfs::path& path, const std::string& bytes) {
    // The old file goes first because the helper writes new files. Removing a path that does not
    // exist is no error for std::filesystem, so the first call works the same way as later ones.
    stdfs::remove(path);
    fs::write_new_file(path, bytes);
  }

  testing::TempDir folder_;
  stdfs::path script_;
};

// --- Drawn boxes ---------------------------------------------------------------------------------

struct BoxCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its table. The same holds for the other case tables below.
  const char* name;
  const char* box;  // JSON object
  // None means the box must be dropped from the list, not returned with altered numbers.
  std::optional<LayoutBox> expected;
};

// Without this, GoogleTest would describe a failing case by the raw bytes of the struct. The other
// case types have one for the same reason.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class DrawnBoxes : public ::testing::TestWithParam<BoxCase> {};

TEST_P(DrawnBoxes, AreReadAsTheDialogDrewThem) {
  const BoxCase& c = GetParam();
  List input{json::parse(c.box)};
  std::vector<LayoutBox> boxes = normalized_review_layout_boxes(input);
  if (!c.expected) {
    EXPECT_THAT(boxes, IsEmpty());
  } else {
    // An assertion that ends the test here, since reading `boxes[0]` from an empty list would be
    // undefined.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], *c.expected);
  }
}

// The rows fix the tolerance at the page edge. 0.9 + 0.12 = 1.02 is kept with its width unchanged,
// while 0.9 + 0.13 = 1.03 is dropped. A box that starts at x = 1 is dropped although it ends at
// 1.01, within that tolerance. `pageIndex` counts from 0 and is raised by one; `page` and
// `pageNumber` count from 1, so page 0 is dropped. Numbers may come as text, and a box without a
// label takes its field key as label.
INSTANTIATE_TEST_SUITE_P(
    Review, DrawnBoxes,
    ::testing::Values(
        BoxCase{"plain", R"({"field": "date", "label": " Date ", "page": 2, "x": 0.1, "y": 0.2, "width": 0.3, "height": 0.1})",
                LayoutBox{"date", "Date", 2, 0.1, 0.2, 0.3, 0.1}},
        BoxCase{"edge_a_little_beyond_the_page_kept",
                R"({"field": "amount", "page": 1, "x": 0.9, "y": 0.95, "width": 0.12, "height": 0.07})",
                LayoutBox{"amount", "amount", 1, 0.9, 0.95, 0.12, 0.07}},
        BoxCase{"edge_far_beyond_the_page_dropped",
                R"({"field": "amount", "page": 1, "x": 0.9, "y": 0.5, "width": 0.13, "height": 0.1})", std::nullopt},
        BoxCase{"starting_at_the_right_edge_dropped",
                R"({"field": "amount", "page": 1, "x": 1, "y": 0.5, "width": 0.01, "height": 0.1})", std::nullopt},
        BoxCase{"page_index_zero_is_page_one",
                R"({"field": "reference", "pageIndex": 0, "x": 0.5, "y": 0.5, "width": 0.1, "height": 0.1})",
                LayoutBox{"reference", "reference", 1, 0.5, 0.5, 0.1, 0.1}},
        BoxCase{"page_number_and_text_numbers",
                R"({"field": "sender", "pageNumber": "3", "x": "0.25", "y": 0, "width": 0.5, "height": "0.125"})",
                LayoutBox{"sender", "sender", 3, 0.25, 0.0, 0.5, 0.125}},
        BoxCase{"page_zero_dropped", R"({"field": "date", "page": 0, "x": 0.1, "y": 0.1, "width": 0.1, "height": 0.1})",
                std::nullopt},
        BoxCase{"no_size_dropped", R"({"field": "date", "page": 1, "x": 0.1, "y": 0.1})", std::nullopt},
        BoxCase{"not_a_number_dropped",
                R"({"field": "date", "page": 1, "x": "NaN", "y": 0.1, "width": 0.1, "height": 0.1})", std::nullopt},
        BoxCase{"words_for_numbers_dropped",
                R"({"field": "date", "page": 1, "x": "left", "y": 0.1, "width": 0.1, "height": 0.1})", std::nullopt},
        BoxCase{"blank_field_dropped", R"({"field": "  ", "page": 1, "x": 0.1, "y": 0.1, "width": 0.1, "height": 0.1})",
                std::nullopt},
        BoxCase{"not_an_object_dropped", R"([1, 2, 3])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Values and aliases --------------------------------------------------------------------------

TEST(ReviewCorrection, AnsweredValuesReplaceTheEnabledFields) {
  DocumentDetails detected;
  detected.document_type = "Invoice";
  detected.sender = "City Clinic";
  // The default flags show three fields, so each answer below holds three values in that order.
  FieldFlags flags;  // date, name, type
  // The date is brought to the form used in filenames, so "14 March 2024" becomes "14-03-24". The
  // labelled name is taken apart and joined again in the given order, so "family-given" yields
  // "Citizen, Jane". An emptied field is stored as "unknown", not as empty text.
  DocumentDetails corrected = correction_from_values(detected, {" 14 March 2024 ", "Surname: CITIZEN First Name: JANE", ""},
                                                     flags, "family-given");
  EXPECT_EQ(corrected.document_date, "14-03-24");
  EXPECT_EQ(corrected.subject, "Citizen, Jane");
  EXPECT_EQ(corrected.document_type, "unknown");
  EXPECT_EQ(corrected.sender, "City Clinic");  // not shown, not changed

  // Text that cannot be read as a date or a labelled name is kept as typed. "N/A" must survive
  // unchanged too, because it is the reviewer's way of saying that a field is not needed, which
  // differs from "unknown".
  DocumentDetails typed = correction_from_values(detected, {"sometime", "N/A", "Tax Invoice"}, flags, "given-family");
  EXPECT_EQ(typed.document_date, "sometime");
  EXPECT_EQ(typed.subject, "N/A");
  EXPECT_EQ(typed.document_type, "Tax Invoice");
}

TEST(ReviewCorrection, FieldPairsShowUnknownAsEmpty) {
  DocumentDetails details;
  details.subject = "Jane Citizen";
  details.document_date = "UNKNOWN";
  FieldFlags flags;
  // Amount is off by default. Switching it on adds a fourth field after the standard three, which
  // shows that the list follows the flags and keeps its order.
  flags.include_amount = true;
  EXPECT_THAT(review_field_pairs(details, flags),
              ElementsAre(ReviewField{"Date", ""}, ReviewField{"Subject", "Jane Citizen"},
                          ReviewField{"Document type", ""}, ReviewField{"Amount", ""}));
  // Keys and pairs must run in parallel, because the request joins them by position. The key of
  // the field labelled "Subject" is "name", so a key cannot be derived from its label.
  EXPECT_THAT(review_field_keys(details, flags), ElementsAre("date", "name", "type", "amount"));
}

struct AliasCase {
  const char* name;
  // The type as saved after the review. The aliases of the case are judged against it.
  const char* corrected_type;
  std::vector<TypeAlias> aliases;
  std::vector<TypeAlias> kept;
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class ReviewAliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(ReviewAliases, KeepOnlyAliasesForTheSavedType) {
  const AliasCase& c = GetParam();
  // Left at its defaults, so the result of each case rests on the saved type and the aliases
  // alone.
  DocumentDetails detected;
  DocumentDetails corrected;
  corrected.document_type = c.corrected_type;
  EXPECT_EQ(review_aliases_for_save(c.aliases, detected, corrected), c.kept);
}

// Types are compared in normalized form, lower-cased and with punctuation turned to blanks.
// "invoice!" therefore equals "Invoice" and would teach nothing as its source. {"bill", "invoice"}
// repeats {"Bill", "Invoice"}, so only the first spelling is kept. When the saved type is unknown
// there is nothing to hold the target against, and an alias to any other known type stays.
INSTANTIATE_TEST_SUITE_P(
    Review, ReviewAliases,
    ::testing::Values(
        AliasCase{"kept", "Invoice", {{"Bill", "Invoice"}}, {{"Bill", "Invoice"}}},
        AliasCase{"target_other_than_saved_type", "Invoice", {{"Bill", "Receipt"}}, {}},
        AliasCase{"source_like_saved_type", "Invoice", {{"invoice!", "Invoice"}}, {}},
        AliasCase{"source_like_target", "Receipt", {{"Receipt", "receipt"}}, {}},
        AliasCase{"unknown_source", "Invoice", {{"unknown", "Invoice"}}, {}},
        AliasCase{"the_same_pair_twice", "Invoice", {{"Bill", "Invoice"}, {"bill", "invoice"}}, {{"Bill", "Invoice"}}},
        AliasCase{"any_target_when_the_saved_type_is_unknown", "unknown", {{"Bill", "Receipt"}},
                  {{"Bill", "Receipt"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReviewAliases, DialogObjectsOtherThanTypeAliasesAreIgnored) {
  DocumentDetails detected;
  DocumentDetails corrected;
  corrected.document_type = "Invoice";
  // Three raw objects, of which one survives. The first passes because its field name is trimmed
  // before the comparison, the second concerns another field, and the third has a number where
  // text is needed.
  std::vector<Table> answer{Table{{"field", " type "}, {"source", "Bill"}, {"target", "Invoice"}},
                            Table{{"field", "sender"}, {"source", "A"}, {"target", "B"}},
                            Table{{"field", "type"}, {"source", 3}, {"target", "Invoice"}}};
  EXPECT_THAT(review_aliases_for_save(answer, detected, corrected), ElementsAre(TypeAlias{"Bill", "Invoice"}));
  // An alias naming the saved type in another spelling is pointed at the saved form.
  EXPECT_THAT(canonical_review_aliases({{"Bill", "INVOICE"}}, detected, corrected),
              ElementsAre(TypeAlias{"Bill", "Invoice"}));
}

// --- Learned boxes shown -------------------------------------------------------------------------

Table layout_event(const char* field, const char* value, const char* x, bool applied = true) {
  // One learned-box event in the form the details carry it, with the page and all coordinates as
  // text. Only the field, value, left edge and applied flag vary, so two events for one field can
  // disagree on geometry through `x` alone.
  return Table{{"kind", "layout_box"}, {"field", field}, {"strategy", "review_box"}, {"value", value},
               {"evidence", "Total"},  {"source", ""},   {"applied", applied},       {"document_type", "invoice"},
               {"page", "1"},          {"x", x},         {"y", "0.500"},             {"width", "0.200"},
               {"height", "0.050"}};
}

TEST(ReviewSourceBoxes, OneAgreedBoxPerFieldWhoseValueStands) {
  DocumentDetails details;
  details.amount = "$10.00";
  details.reference = "INV-1";
  details.document_date = "2024-01-02";
  // Of the four fields asked for, only amount passes. Its two events agree and their value still
  // equals the one in the details. The reference has two different left edges, 0.100 and 0.300, so
  // neither can be trusted. The sender event is not marked as applied, and the details hold no
  // such sender either.
  details.learning_diagnostics = {
      layout_event("amount", "$10.00", "0.700"),
      layout_event("amount", "$10.00", "0.700"),   // the same geometry again
      layout_event("reference", "INV-1", "0.100"),
      layout_event("reference", "INV-1", "0.300"),  // two places: shown nowhere
      layout_event("date", "2023-01-01", "0.100"),  // the value was changed since
      layout_event("sender", "Clinic", "0.100", false),
  };
  std::vector<LayoutBox> boxes = review_source_boxes(details, {"date", "reference", "amount", "sender"});
  // The text "0.700" has become the number 0.7. The events carry no label, so "Amount" is derived
  // from the field key.
  EXPECT_THAT(boxes, ElementsAre(LayoutBox{"amount", "Amount", 1, 0.7, 0.5, 0.2, 0.05}));
}

// --- The request ---------------------------------------------------------------------------------

TEST(LindquaPayload, HoldsTheFieldsKeysReasonsAndPaths) {
  ReviewRequest request;
  request.title = "Review document filename";
  request.message = "Review 1 of 1";
  request.fields = {{"Date", ""}, {"Subject", "Zoë"}};
  request.field_keys = {"date", "name"};
  // A reason of blanks counts as none, so the date gets no `reason` entry in the expected text
  // while the name does.
  request.field_reasons = Table{{"date", "  "}, {"name", "low confidence"}};
  request.document_path = "/docs/scan.png";
  request.pdf_path = "/tmp/preview.pdf";
  request.source_boxes = {LayoutBox{"date", "Date", 1, 0.1, 0.1, 0.2, 0.05}};
  Value payload = lindqua_payload(request);
  EXPECT_EQ(json::dump(payload, json::PLAIN_ESCAPED),
            R"({"title": "Review document filename", "message": "Review 1 of 1", "fields": [{"label": "Date", )"
            R"("value": "", "key": "date"}, {"label": "Subject", "value": "Zo\u00eb", "key": "name", "reason": )"
            R"("low confidence"}], "documentPath": "/docs/scan.png", "previewPath": "/tmp/preview.pdf", )"
            R"("pdfPath": "/tmp/preview.pdf", "sourceBoxes": [{"field": "date", "label": "Date", "page": 1, "x": )"
            R"(0.1, "y": 0.1, "width": 0.2, "height": 0.05}], "canGoBack": false})");

  // A request with neither keys nor paths. The paths read as null, while `key` is left out of the
  // field altogether, so the dialog can tell that no keys were sent.
  ReviewRequest bare;
  bare.fields = {{"Date", "x"}};
  Table table = lindqua_payload(bare).as_table();
  EXPECT_TRUE(table.get("documentPath").is_null());
  EXPECT_TRUE(table.get("pdfPath").is_null());
  EXPECT_FALSE(table.get("fields").as_list()[0].as_table().contains("key"));
}

// --- Running the dialog --------------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  const char* out;
  int status;
  // `None` covers a skipped document as well as a failed or unreadable dialog; callers treat these
  // alike.
  enum { None, Exit, Back, Answer } expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DialogAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DialogAnswers, AreReadByTheirAction) {
  const AnswerCase& c = GetParam();
  StandInDialog dialog;
  // Every case writes to the error output, including the successful ones, so the cases also show
  // that such text alone does not spoil an answer.
  dialog.answer(c.out, c.status, "dialog trouble\n");
  ReviewRequest request;
  request.fields = {{"Date", ""}};
  // The request shows one field, yet the saved answer below holds two values and is accepted. The
  // number of values is not checked at this level; prompt_for_correction() does that.
  ReviewPrompt prompt = prompt_review_values(request, dialog.settings());
  switch (c.expected) {
    case AnswerCase::None:
      EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt));
      break;
    case AnswerCase::Exit:
      EXPECT_EQ(std::get<ReviewSignal>(prompt), ReviewSignal::Exit);
      break;
    case AnswerCase::Back:
      EXPECT_EQ(std::get<ReviewSignal>(prompt), ReviewSignal::Back);
      break;
    case AnswerCase::Answer: {
      const ReviewPromptResult& answer = std::get<ReviewPromptResult>(prompt);
      // The answer held " 2024-01-02 " and the number 7, so values are trimmed and numbers turned
      // into text. The box with an empty field and the alias entry 3, which is no object, were
      // dropped without losing the rest of the answer.
      EXPECT_THAT(answer.values, ElementsAre("2024-01-02", "7"));
      EXPECT_THAT(answer.layout_boxes, ElementsAre(LayoutBox{"date", "Date", 1, 0.1, 0.1, 0.2, 0.05}));
      ASSERT_EQ(answer.aliases.size(), 1u);
      EXPECT_EQ(answer.aliases[0].get("target").as_string(), "Invoice");
      break;
    }
  }
}

// Exit and Back need no values, while a save without them is no answer. The last case holds a
// complete save but exits with status 1: the exit code is decisive, and the output of a failed
// dialog is not used.
INSTANTIATE_TEST_SUITE_P(
    Review, DialogAnswers,
    ::testing::Values(
        AnswerCase{"exit", R"({"action": "exit", "values": ["a"]})", 0, AnswerCase::Exit},
        AnswerCase{"back_without_values", R"({"action": "back"})", 0, AnswerCase::Back},
        AnswerCase{"save",
                   R"({"action": "save", "values": [" 2024-01-02 ", 7], "layoutBoxes": [{"field": "date", "label": "Date", )"
                   R"("page": 1, "x": 0.1, "y": 0.1, "width": 0.2, "height": 0.05}, {"field": ""}], "aliases": [3, )"
                   R"({"field": "type", "source": "Bill", "target": "Invoice"}]})",
                   0, AnswerCase::Answer},
        AnswerCase{"save_without_values", R"({"action": "save"})", 0, AnswerCase::None},
        AnswerCase{"skip", R"({"action": "skip", "values": ["a"]})", 0, AnswerCase::None},
        AnswerCase{"not_json", "Segmentation fault", 0, AnswerCase::None},
        AnswerCase{"a_list", R"(["save"])", 0, AnswerCase::None},
        AnswerCase{"failed", R"({"action": "save", "values": ["a"]})", 1, AnswerCase::None}),
    [](const auto& info) { return std::string(info.param.name); });

// Two ways to have no dialog. A dialog that fails has its own error text printed first, trimmed,
// and then the general notice.
TEST(ReviewDialog, AFailedDialogIsReportedAndSkipped) {
  StandInDialog dialog;
  dialog.answer("", 1, "  cannot read payload  \n");
  ::testing::internal::CaptureStderr();
  ReviewPrompt prompt = prompt_review_values(ReviewRequest{}, dialog.settings());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt));
  EXPECT_EQ(err, "cannot read payload\nReview dialog helper is unavailable; skipping editable review prompt.\n");

  // Here nothing can be started, so there is no error text to pass on and the notice stands alone.
  // In both cases the caller gets an empty result and no exception.
  WorkerSettings missing = dialog.settings();
  missing.LINDQUA_EXECUTABLE = "/nonexistent/lindqua";
  ::testing::internal::CaptureStderr();
  prompt = prompt_review_values(ReviewRequest{}, missing);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Review dialog helper is unavailable; skipping editable review prompt.\n");
}

TEST(ReviewDialog, AnImageIsPreviewedThroughAPdfRemovedAfterTheDialog) {
  testing::TempDir docs;
  testing::write_png(docs / "scan.png", testing::render_page({"Invoice"}, 72));
  StandInDialog dialog;
  dialog.answer(R"({"action": "skip"})");
  ReviewRequest request;
  // On the way in `pdf_path` names the document itself, here an image. The request as sent has the
  // image as `documentPath` and the newly made PDF as `previewPath`.
  request.pdf_path = docs / "scan.png";
  prompt_review_values(request, dialog.settings());

  Table sent = dialog.request();
  EXPECT_EQ(sent.get("documentPath").as_string(), (docs / "scan.png").string());
  const std::string preview = sent.get("previewPath").as_string();
  EXPECT_EQ(stdfs::path(preview).filename(), "document-preview.pdf");
  EXPECT_THAT(stdfs::path(preview).parent_path().filename().string(), ::testing::StartsWith("marlox-review-"));
  EXPECT_EQ(dialog.preview_seen(), preview + "\n");  // there while the dialog ran
  // The whole private folder must be gone by the time the call returns, not just the PDF in it.
  // ReviewPreview removes it when it goes out of scope.
  EXPECT_FALSE(stdfs::exists(stdfs::path(preview).parent_path()));

  // A PDF is its own preview.
  testing::make_text_pdf(docs / "letter.pdf", {{"Letter"}});
  // The request can be used again because prompt_review_values() takes it by value, so the paths
  // filled in for the first run did not reach this copy.
  request.pdf_path = docs / "letter.pdf";
  prompt_review_values(request, dialog.settings());
  EXPECT_EQ(dialog.request().get("previewPath").as_string(), (docs / "letter.pdf").string());
  // The clean-up after the dialog must touch only a folder made for the preview. Here the preview
  // is the user's own document, and deleting it would lose it.
  EXPECT_TRUE(stdfs::exists(docs / "letter.pdf"));
}

TEST(ReviewDialog, AnUnreadableImageOpensTheDialogWithoutPreview) {
  testing::TempDir docs;
  // The ending says picture but the content does not, so the failure comes while making the PDF.
  // That costs the reviewer only the preview: the dialog still opens, with a null preview path and
  // the document's own path.
  testing::write_bytes(docs / "broken.png", "not a picture");
  StandInDialog dialog;
  dialog.answer(R"({"action": "skip"})");
  ReviewRequest request;
  request.pdf_path = docs / "broken.png";
  ::testing::internal::CaptureStderr();
  prompt_review_values(request, dialog.settings());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Could not prepare a PDF preview for broken.png: "));
  EXPECT_TRUE(dialog.request().get("previewPath").is_null());
  EXPECT_EQ(dialog.request().get("documentPath").as_string(), (docs / "broken.png").string());
}

// --- One document --------------------------------------------------------------------------------

RenameResult review_item(const stdfs::path& path) {
  // A document that waits for review under its present name, so both paths are equal. The date is
  // left unset and is the one enabled field without a value, which fits the reason given for it.
  RenameResult item;
  item.needs_review = true;
  item.original_path = path;
  item.final_path = path;
  item.details.subject = "Jane Citizen";
  item.details.document_type = "Invoice";
  item.review_reasons = Table{{"date", "missing"}};
  return item;
}

TEST(PromptForCorrection, TheMessageTellsWhatIsMissingAndWhy) {
  testing::TempDir docs;
  testing::make_text_pdf(docs / "scan.pdf", {{"Invoice"}});
  StandInDialog dialog;
  dialog.answer(R"({"action": "skip"})");
  RenameResult item = review_item(docs / "scan.pdf");
  // The second of three documents in a review that is not a manual batch, which is enough for
  // going back to be offered.
  prompt_for_correction(item, ReviewPosition{2, 3, false}, RenameOptions{}, dialog.settings());
  Table sent = dialog.request();
  EXPECT_EQ(sent.get("title").as_string(), "Review document filename");
  // "Missing fields" names only the date, although the sender and others are unknown too, because
  // it covers just the enabled fields. The list of detected fields at the end shows all nine,
  // enabled or not, and writes "unknown" where the edit boxes would be empty.
  EXPECT_EQ(sent.get("message").as_string(),
            "Review 2 of 3\n\nCurrent filename: scan.pdf\nMissing fields: Date\n\nReview reasons: Date: missing\n\n"
            "Edit the enabled filename fields below. Use N/A when a field is not needed for this document. Saving "
            "confirms correct learned results and teaches reusable patterns from your edits. A type alias is only "
            "taught when you explicitly add one.\n\nDetected fields:\nDate: unknown\nSender: unknown\nRecipient: "
            "unknown\nSubject: Jane Citizen\nReference: unknown\nDocument type: Invoice\nAmount: unknown\nLocation: "
            "unknown\nStatus: unknown");
  EXPECT_TRUE(sent.get("canGoBack").as_bool());
}

TEST(PromptForCorrection, AnswersThatDoNotFitAreNotUsed) {
  testing::TempDir docs;
  testing::make_text_pdf(docs / "scan.pdf", {{"Invoice"}});
  StandInDialog dialog;
  RenameResult item = review_item(docs / "scan.pdf");

  // Three fields are shown by default, so two values cannot be matched to them by position and the
  // answer is discarded whole. With Back, the same mismatch loses only the values and the signal
  // still counts.
  dialog.answer(R"({"action": "save", "values": ["2024-01-02", "Jane"]})");  // one too few
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt_for_correction(item, {}, {}, dialog.settings())));
  dialog.answer(R"({"action": "back", "values": ["2024-01-02"]})");
  EXPECT_EQ(std::get<ReviewSignal>(prompt_for_correction(item, {}, {}, dialog.settings())), ReviewSignal::Back);

  // Saving what was shown is an acceptance; Back without edits is only Back.
  dialog.answer(R"({"action": "save", "values": ["", "Jane Citizen", "Invoice"]})");
  // Saving unchanged values must still yield a correction, as it confirms the detected details and
  // lets the caller rename and learn. The empty date matches the way an unknown date was shown, so
  // it is no edit.
  auto accepted = std::get<ReviewCorrectionResult>(prompt_for_correction(item, {}, {}, dialog.settings()));
  EXPECT_EQ(accepted.corrected.subject, "Jane Citizen");
  EXPECT_FALSE(accepted.go_back);
  dialog.answer(R"({"action": "back", "values": ["", "Jane Citizen", "Invoice"]})");
  EXPECT_EQ(std::get<ReviewSignal>(prompt_for_correction(item, {}, {}, dialog.settings())), ReviewSignal::Back);

  // Back with an edited date returns a correction with `go_back` set instead of the bare signal,
  // so the caller can keep the edit before it moves to the previous document.
  dialog.answer(R"({"action": "back", "values": ["2 Jan 2024", "Jane Citizen", "Invoice"]})");
  auto edited = std::get<ReviewCorrectionResult>(prompt_for_correction(item, {}, {}, dialog.settings()));
  EXPECT_EQ(edited.corrected.document_date, "02-01-24");
  EXPECT_TRUE(edited.go_back);
}

TEST(PromptForCorrection, NoEnabledFieldShowsNoDialog) {
  StandInDialog dialog;
  RenameOptions options;
  // With these flags no field is enabled. The check comes before any work on the document, so the
  // path, which names no file, does no harm.
  options.flags = FieldFlags{false, false, false, false};
  RenameResult item = review_item("/nonexistent/scan.pdf");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prompt_for_correction(item, {}, options, dialog.settings())));
  EXPECT_FALSE(dialog.ran());
}

// --- Saving a review -----------------------------------------------------------------------------

// A folder with documents to review and a learning store of its own.
class ReviewFolder {
 public:
  // Each document carries its own file name in its invoice number, and `ocr_text` repeats the text
  // of the PDF, so the text and the file agree. The result is shared because the batch holds
  // pointers: a test can read the changes a review made through its summary.
  std::shared_ptr<RenameResult> item(const std::string& name, const std::string& subject = "unknown") {
    testing::make_text_pdf(docs_ / name, {{"INVOICE"}, {"Invoice number INV-" + name}});
    auto result = std::make_shared<RenameResult>(review_item(docs_ / name));
    result->details.subject = subject;
    result->ocr_text = "INVOICE\nInvoice number INV-" + name;
    return result;
  }
  // Kept outside the documents folder, so that files() lists documents only.
  stdfs::path store() const { return data_ / "corrections.jsonl"; }
  std::vector<Table> records() const {
    std::vector<Table> out;
    // The store holds one JSON object per line. A store that was never written reads as empty text
    // and gives no records, which is how tests show that nothing was learned.
    for (const std::string& line : text::split_lines(fs::try_read_file(store()).value_or(""))) {
      if (!line.empty()) out.push_back(json::parse(line).as_table());
    }
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(docs_.path())) names.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted to make exact comparisons possible.
    std::sort(names.begin(), names.end());
    return names;
  }
  const stdfs::path& docs() const { return docs_.path(); }

 private:
  testing::TempDir docs_;
  testing::TempDir data_;
};

// Builds the text of a save answer for the three default fields. The values are inserted without
// escaping, so they must not hold quotes or backslashes. `extra` goes in before the closing brace
// and must begin with a comma.
std::string saved(const std::string& date, const std::string& subject, const std::string& type,
                  const std::string& extra = "") {
  return R"({"action": "save", "values": [")" + date + R"(", ")" + subject + R"(", ")" + type + R"("])" + extra +
         "}";
}

TEST(ReviewUnknowns, ASavedReviewRenamesTheDocumentAndStoresOneRecord) {
  ReviewFolder folder;
  StandInDialog dialog;
  dialog.answer(saved("14 March 2024", "Jane Citizen", "Invoice",
                      R"(, "layoutBoxes": [{"field": "date", "label": "Date", "page": 1, "x": 0.1, "y": 0.1, )"
                      R"("width": 0.2, "height": 0.05}])"));
  BatchSummary summary;
  summary.review_items = {folder.item("scan.pdf")};
  EXPECT_EQ(review_unknowns(summary, false, RenameOptions{}, false, folder.store(), dialog.settings()), 1);

  const RenameResult& item = *summary.review_items[0];
  EXPECT_EQ(item.final_path->filename(), "14-03-24 - Jane Citizen - Invoice.pdf");
  // A saved review settles the document. The flag must be cleared, or it would still count as
  // waiting for review.
  EXPECT_FALSE(item.needs_review);
  EXPECT_THAT(folder.files(), ElementsAre("14-03-24 - Jane Citizen - Invoice.pdf"));
  const std::vector<Table> records = folder.records();
  ASSERT_EQ(records.size(), 1u);
  // The one box drawn in the answer becomes one learned layout, and the record stores the date in
  // its filename form, not as it was typed.
  EXPECT_EQ(records[0].get("learned_layouts").as_list().size(), 1u);
  EXPECT_EQ(records[0].get("corrected").as_table().get("date").as_string(), "14-03-24");
}

TEST(ReviewUnknowns, ExitSkipAndDryRunLeaveTheDocumentAlone) {
  // Leaving the review, skipping the document and giving an unreadable answer must all end alike:
  // the file keeps its name, nothing is learned and the item still waits for review.
  for (const char* answer : {R"({"action": "exit"})", R"({"action": "skip"})", "not json"}) {
    ReviewFolder folder;
    StandInDialog dialog;
    dialog.answer(answer);
    BatchSummary summary;
    summary.review_items = {folder.item("scan.pdf")};
    EXPECT_EQ(review_unknowns(summary, false, RenameOptions{}, false, folder.store(), dialog.settings()), 0) << answer;
    EXPECT_THAT(folder.files(), ElementsAre("scan.pdf")) << answer;
    EXPECT_TRUE(folder.records().empty()) << answer;
    EXPECT_TRUE(summary.review_items[0]->needs_review);
  }
  ReviewFolder folder;
  StandInDialog dialog;
  dialog.answer(saved("14 March 2024", "Jane Citizen", "Invoice"));
  BatchSummary summary;
  summary.review_items = {folder.item("scan.pdf")};
  // A dry run returns before the dialog is started. The answer set above would rename the file, so
  // the result does not depend on what the reviewer would say.
  EXPECT_EQ(review_unknowns(summary, true, RenameOptions{}, false, folder.store(), dialog.settings()), 0);
  EXPECT_FALSE(dialog.ran());
}

TEST(ReviewUnknowns, BackOnTheOnlyDocumentShowsItAgain) {
  ReviewFolder folder;
  StandInDialog dialog;
  // There is no earlier document to go back to, so the same one is shown again and the second
  // answer counts. Its empty date is simply left out of the new name, which therefore starts with
  // the subject.
  dialog.answers({R"({"action": "back"})", saved("", "Jane Citizen", "Invoice")});
  BatchSummary summary;
  summary.review_items = {folder.item("scan.pdf")};
  EXPECT_EQ(review_unknowns(summary, false, RenameOptions{}, false, folder.store(), dialog.settings()), 1);
  EXPECT_EQ(dialog.shown(), 2);
  EXPECT_THAT(folder.files(), ElementsAre("Jane Citizen - Invoice.pdf"));
}

TEST(ReviewUnknowns, AStoreThatCannotBeWrittenMovesTheFileBack) {
  ReviewFolder folder;
  StandInDialog dialog;
  dialog.answer(saved("14 March 2024", "Jane Citizen", "Invoice"));
  stdfs::create_directory(folder.store());  // a folder where the store should be
  BatchSummary summary;
  summary.review_items = {folder.item("scan.pdf")};
  // The rename comes before the learning record, so the failure strikes when the file already has
  // its new name. Both the file and the item's final path must return to the old one, or the
  // summary would point at a file that is not there.
  EXPECT_ANY_THROW(review_unknowns(summary, false, RenameOptions{}, false, folder.store(), dialog.settings()));
  EXPECT_THAT(folder.files(), ElementsAre("scan.pdf"));
  EXPECT_EQ(summary.review_items[0]->final_path->filename(), "scan.pdf");
}

// --- The manual review batch ---------------------------------------------------------------------

// Answers the final approval as the test says and records what it showed.
struct ApprovalDialog {
  // The label of the button pressed. To approve, it must equal the rename button's label, which
  // includes the number of files.
  std::string answer;
  // Runs while the approval is on screen, after its message was noted and before any file is
  // renamed. Tests use it to change the disk between the preview and the renames.
  std::function<void()> before_answer = [] {};
  std::vector<std::string> messages;

  // Puts this dialog in place of the real one for as long as the returned object lives. The stage
  // keeps a pointer to this object, so declare the approval before the scope: locals are destroyed
  // in reverse order, and the stage is then restored first.
  ScopedPipelineStages install() {
    PipelineStages stages = default_pipeline_stages();
    stages.show_dialog = [this](const std::string& title, const std::string& message,
                                const std::vector<std::string>& buttons, const std::string& default_button) {
      EXPECT_EQ(title, "Review rename preview");
      EXPECT_EQ(buttons.front(), "Cancel");
      EXPECT_EQ(default_button, "Cancel");
      // The label of the last button is added to the message, so one comparison checks both the
      // text and the number of files offered.
      messages.push_back(message + "\n[" + buttons.back() + "]");
      before_answer();
      return answer;
    };
    return ScopedPipelineStages(stages);
  }
};

TEST(ManualReview, BackSkipAndOneApprovalRenameTheBatchTogether) {
  ReviewFolder folder;
  StandInDialog dialog;
  // The five answers walk a, b, a, b, c. Back from b.pdf carries edits and so stages a change, but
  // skipping b.pdf later withdraws it. That leaves a.pdf and c.pdf, which is why the approval
  // speaks of two files.
  dialog.answers({
      saved("1 Feb 2024", "Jane Citizen", "Invoice"),                  // a.pdf
      R"({"action": "back", "values": ["", "Sam Li", "Receipt"]})",  // b.pdf, staged, back to a.pdf
      saved("1 Feb 2024", "Jane Citizen", "Invoice"),                  // a.pdf again
      R"({"action": "skip"})",                                         // b.pdf: its change dropped
      saved("1 Feb 2024", "Jane Citizen", "Invoice"),                  // c.pdf, the same name as a.pdf
  });
  ApprovalDialog approval{"Rename 2 Files"};
  auto scoped = approval.install();
  BatchSummary summary;
  summary.review_items = {folder.item("a.pdf"), folder.item("b.pdf"), folder.item("c.pdf")};
  // Both lists point to the same items, so a rename shows in either one.
  summary.rename_results = summary.review_items;

  const ManualReviewOutcome outcome = review_before_renaming(summary, RenameOptions{}, folder.store(), dialog.settings());
  EXPECT_TRUE(outcome.approved);
  EXPECT_EQ(outcome.reviewed, 2);
  EXPECT_EQ(outcome.renamed, 2);
  EXPECT_EQ(dialog.shown(), 5);
  // Back showed a.pdf with the values staged for it, and no way back from the first document.
  EXPECT_EQ(dialog.request(3).get("fields").as_list()[1].as_table().get("value").as_string(), "Jane Citizen");
  EXPECT_FALSE(dialog.request(3).get("canGoBack").as_bool());
  EXPECT_TRUE(dialog.request(2).get("canGoBack").as_bool());
  // Both documents want the same name. The first in batch order gets it plain and c.pdf gets "
  // (1)". The numbered name is listed first here only because a blank sorts before a dot.
  EXPECT_THAT(folder.files(),
              ElementsAre("01-02-24 - Jane Citizen - Invoice (1).pdf", "01-02-24 - Jane Citizen - Invoice.pdf", "b.pdf"));
  ASSERT_EQ(approval.messages.size(), 1u);
  EXPECT_EQ(approval.messages[0],
            "No files have changed yet. Check the complete batch below, then approve it to rename everything "
            "together.\n\na.pdf\n\u2192 01-02-24 - Jane Citizen - Invoice.pdf\n\nc.pdf\n\u2192 01-02-24 - Jane "
            "Citizen - Invoice (1).pdf\n[Rename 2 Files]");
  // Learning follows the approved renames: one record each for a.pdf and c.pdf, none for the
  // skipped b.pdf or for the first round of a.pdf.
  EXPECT_EQ(folder.records().size(), 2u);
  EXPECT_TRUE(summary.review_items[0]->renamed);
  EXPECT_FALSE(summary.review_items[1]->renamed);
}

TEST(ManualReview, EachApprovedRenameIsJournaledAsItHappens) {
  ReviewFolder folder;
  StandInDialog dialog;
  dialog.answers({saved("1 Feb 2024", "Jane Citizen", "Invoice"), saved("2 Feb 2024", "Jane Citizen", "Letter")});
  ApprovalDialog approval{"Rename 2 Files"};
  const stdfs::path journal_path = folder.store().parent_path() / "rename-journal.json";
  std::vector<Table> seen;  // what a status query saw just before each rename
  // The hook runs once for the batch, at the approval, so `seen` gets a single entry. It must read
  // "empty", because planned renames do not belong in the journal until they happen.
  approval.before_answer = [&] { seen.push_back(rename_journal_status(journal_path)); };
  auto scoped = approval.install();
  BatchSummary summary;
  summary.review_items = {folder.item("a.pdf"), folder.item("b.pdf")};
  summary.rename_results = summary.review_items;
  RenameJournalBatch journal("review", journal_path);
  {
    // Makes this journal the running one for the length of the block, so the renames inside find
    // it without it being passed as an argument.
    RunningJournalScope running(&journal);
    EXPECT_EQ(review_before_renaming(summary, RenameOptions{}, folder.store(), dialog.settings()).renamed, 2);
  }
  // Not yet recorded, yet both renames are there: a kill now would lose neither.
  const Table status = rename_journal_status(journal_path);
  EXPECT_EQ(status.get("count"), Value(2)) << json::dump(status);
  EXPECT_EQ(status.get("source"), Value("review"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get("status"), Value("empty"));
}

TEST(ManualReview, NothingChangesWithoutApproval) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string approval;
  };
  // The first two cases stage a change and then get no approval, from Cancel or from an empty
  // reply. The last two would be approved if asked, but have nothing staged: leaving the review or
  // skipping every document must end without a rename all the same.
  const Case cases[] = {
      {"declined", {saved("1 Feb 2024", "Jane Citizen", "Invoice")}, "Cancel"},
      {"timed_out", {saved("1 Feb 2024", "Jane Citizen", "Invoice")}, ""},
      {"exit", {R"({"action": "exit"})"}, "Rename 1 File"},
      {"every_document_skipped", {R"({"action": "skip"})"}, "Rename 1 File"},
  };
  for (const Case& c : cases) {
    ReviewFolder folder;
    StandInDialog dialog;
    dialog.answers(c.answers);
    ApprovalDialog approval{c.approval};
    auto scoped = approval.install();
    BatchSummary summary;
    summary.review_items = {folder.item("a.pdf")};
    const ManualReviewOutcome outcome =
        review_before_renaming(summary, RenameOptions{}, folder.store(), dialog.settings());
    EXPECT_FALSE(outcome.approved) << c.name;
    EXPECT_THAT(folder.files(), ElementsAre("a.pdf")) << c.name;
    EXPECT_TRUE(folder.records().empty()) << c.name;
  }
}

TEST(ManualReview, ADocumentGoneBeforeTheRenamesStopsTheWholeBatch) {
  ReviewFolder folder;
  StandInDialog dialog;
  dialog.answers({saved("1 Feb 2024", "Jane Citizen", "Invoice"), saved("2 Feb 2024", "Sam Li", "Receipt")});
  ApprovalDialog approval{"Rename 2 Files"};
  // Moves b.pdf away after its rename was planned and shown. a.pdf could still be renamed, but
  // every source is checked before the first rename, so a.pdf must keep its name as well.
  approval.before_answer = [&] { stdfs::rename(folder.docs() / "b.pdf", folder.docs() / "moved.pdf"); };
  auto scoped = approval.install();
  BatchSummary summary;
  summary.review_items = {folder.item("a.pdf"), folder.item("b.pdf")};
  // Caught by hand instead of with EXPECT_THROW, so that the message can be compared. It must name
  // the document that is gone.
  try {
    review_before_renaming(summary, RenameOptions{}, folder.store(), dialog.settings());
    ADD_FAILURE() << "the preflight let the batch go on";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "The document is no longer available: " + (folder.docs() / "b.pdf").string());
  }
  EXPECT_THAT(folder.files(), ElementsAre("a.pdf", "moved.pdf"));
  EXPECT_TRUE(folder.records().empty());
}

TEST(ManualReview, ALearningFailureMovesEveryRenamedFileBack) {
  ReviewFolder folder;
  StandInDialog dialog;
  dialog.answers({saved("1 Feb 2024", "Jane Citizen", "Invoice"), saved("2 Feb 2024", "Sam Li", "Receipt")});
  ApprovalDialog approval{"Rename 2 Files"};
  // The store path becomes a directory only at the approval, so both reviews run with an ordinary
  // store and the failure falls in the step that applies the batch. Both files must then have
  // their old names again, not just the one whose record failed.
  approval.before_answer = [&] { stdfs::create_directory(folder.store()); };
  auto scoped = approval.install();
  BatchSummary summary;
  summary.review_items = {folder.item("a.pdf"), folder.item("b.pdf")};
  EXPECT_ANY_THROW(review_before_renaming(summary, RenameOptions{}, folder.store(), dialog.settings()));
  EXPECT_THAT(folder.files(), ElementsAre("a.pdf", "b.pdf"));
}

// --- Through the worker --------------------------------------------------------------------------

const testing::PageLines PLUMBING_INVOICE(const std::string& customer, const std::string& date) {
  // Only the customer and the date differ between two invoices. The supplier, the wording and the
  // layout stay the same, which is what lets the second one profit from the review of the first.
  return {"ACME PLUMBING PTY LTD", "INVOICE", "Issued " + date, "Work done for", customer,
          "Replaced the hot water valve and tested the pressure.", "Total due $120.00"};
}

TEST(ReviewThroughTheWorker, AnUnclearInvoiceIsReviewedRenamedJournaledAndLearned) {
  // Runs the built program with its own configuration and folders. The health and update checks
  // are switched off so that only the renaming is exercised.
  testing::WorkerProgram worker(MARLOX_CLI_PATH, "[renamer]\nhealth_check = false\nupdate_check = false\n");
  testing::make_text_pdf(worker / "a.pdf", {PLUMBING_INVOICE("Sam Li", "15/03/2024")});
  StandInDialog dialog;
  dialog.answer(saved("15-03-24", "Sam Li", "Invoice"));
  const process::RunResult run =
      worker.run({"a.pdf"}, std::nullopt, {{"MARLOX_LINDQUA_EXECUTABLE", dialog.settings().LINDQUA_EXECUTABLE}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(dialog.shown(), 1);
  EXPECT_EQ(dialog.request().get("documentPath").as_string(), "a.pdf");  // as the worker was given it
  EXPECT_THAT(worker.files(), ElementsAre("15-03-24 - Sam Li - Invoice.pdf"));
  EXPECT_THAT(fs::read_file(worker.progress_file()), HasSubstr("1 processed, 1 renamed, 0 unchanged"));
  EXPECT_EQ(rename_journal_status(worker.journal()).get("count").as_int(), 1);
  const std::string store = fs::read_file(worker.config_path().parent_path() / "corrections.jsonl");
  EXPECT_EQ(text::split_lines(text::strip(store)).size(), 1u);

  // The next invoice of that supplier is renamed by what the review taught, with no dialog at all.
  testing::make_text_pdf(worker / "b.pdf", {PLUMBING_INVOICE("Kim Ng", "16/03/2024")});
  // With no dialog set, a document in need of review would bring the "unavailable" notice. Its
  // absence, together with the new name, shows that the learned record alone settled this invoice.
  const process::RunResult next = worker.run({"b.pdf"});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_THAT(next.out, HasSubstr("b.pdf -> 16-03-24 - Kim Ng - Invoice.pdf\n"));
  EXPECT_THAT(next.err, Not(HasSubstr("Review dialog helper is unavailable")));

  // An unclear document with no review dialog keeps its name, and the batch still ends well.
  testing::make_text_pdf(worker / "c.pdf", {{"Minutes of the garden club", "We met on a sunny day."}});
  // The opposite case: nothing learned fits this text, so a review is wanted and the notice does
  // appear. That is no error for the batch, so the exit code stays 0.
  const process::RunResult unattended = worker.run({"c.pdf"});
  EXPECT_EQ(unattended.exit_code, 0) << unattended.out << unattended.err;
  EXPECT_THAT(unattended.err, HasSubstr("Review dialog helper is unavailable; skipping editable review prompt."));
  EXPECT_TRUE(stdfs::exists(worker / "c.pdf"));
}

}  // namespace
}  // namespace velmar
