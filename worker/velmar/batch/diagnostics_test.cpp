/*
 * Pins the debug report's text and the way it is written to disk, then the diagnosis and its input
 * checks. The report tests share one filled-in plan and either format it directly, write it into a
 * temporary folder, or commit it as a rename whose report must fail. The diagnosis tests swap
 * pipeline stages for ones that return text set by the test, so the files on disk can hold
 * placeholder bytes.
 */
#include "velmar/batch/diagnostics.h"
#include "velmar/batch/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// --- Debug reports -----------------------------------------------------------------------

RenamePlan reported_plan() {
  // Sender, recipient, reference, location and status stay at their defaults, so the report test
  // also covers fields that were not found.
  RenamePlan plan;
  // The report takes its file names from the arguments of debug_report_text, not from this path.
  plan.pdf_path = "/docs/scan 7.pdf";
  plan.base_name = "15-03-24 - Zoë Citizen - Tax Invoice";
  // Holds a heading line of its own, which must pass into the report unchanged.
  plan.ocr_text = "===== EMBEDDED PDF TEXT =====\n\nTAX INVOICE\nPatient: Zoë Citizen";
  DocumentDetails& details = plan.details;
  details.raw_model_response = "{\"document_type\": \"Tax Invoice\"}";
  details.subject = "Zoë Citizen";
  details.name_evidence = "Patient: Zoë Citizen";
  details.document_type = "Tax Invoice";
  details.visible_document_type = "Tax Invoice";
  details.type_evidence = "TAX INVOICE";
  details.document_date = "15-03-24";
  details.date_evidence = "Invoice date: 15/03/2024";
  details.amount = "$80.00";
  // Binary floating point holds 0.8125 exactly, so it lies halfway between 0.812 and 0.813; the
  // expected text fixes the result as 0.812.
  details.confidence = 0.8125;
  details.type_resolution = "visible_candidate";
  details.type_candidates = {Table{{"value", "Tax Invoice"}, {"score", 0.9}}};
  return plan;
}

TEST(DebugReport, TextShowsEveryFieldInCatalogueOrder) {
  // A field without a value prints "unknown", while missing evidence prints nothing: the two
  // newlines after the heading then meet the two of the separator, hence four in a row. Value
  // headings come from each field's debug label and evidence headings from its key in capitals,
  // which is why "PARSED SUBJECT" pairs with "NAME EVIDENCE".
  const std::string expected =
      "===== ORIGINAL FILE =====\n\nscan 7.pdf\n\n"
      "===== FINAL FILE =====\n\n15-03-24 - Zoë Citizen - Tax Invoice.pdf\n\n"
      "===== LABELLED OCR TEXT =====\n\n===== EMBEDDED PDF TEXT =====\n\nTAX INVOICE\nPatient: Zoë Citizen\n\n"
      "===== RAW MODEL RESPONSE =====\n\n{\"document_type\": \"Tax Invoice\"}\n\n"
      "===== DOCUMENT DATE =====\n\n15-03-24\n\n"
      "===== SENDER =====\n\nunknown\n\n"
      "===== RECIPIENT =====\n\nunknown\n\n"
      "===== PARSED SUBJECT =====\n\nZoë Citizen\n\n"
      "===== REFERENCE =====\n\nunknown\n\n"
      "===== DOCUMENT TYPE =====\n\nTax Invoice\n\n"
      "===== AMOUNT =====\n\n$80.00\n\n"
      "===== LOCATION =====\n\nunknown\n\n"
      "===== STATUS =====\n\nunknown\n\n"
      "===== DATE EVIDENCE =====\n\nInvoice date: 15/03/2024\n\n"
      "===== SENDER EVIDENCE =====\n\n\n\n"
      "===== RECIPIENT EVIDENCE =====\n\n\n\n"
      "===== NAME EVIDENCE =====\n\nPatient: Zoë Citizen\n\n"
      "===== REFERENCE EVIDENCE =====\n\n\n\n"
      "===== TYPE EVIDENCE =====\n\nTAX INVOICE\n\n"
      "===== AMOUNT EVIDENCE =====\n\n\n\n"
      "===== LOCATION EVIDENCE =====\n\n\n\n"
      "===== STATUS EVIDENCE =====\n\n\n\n"
      "===== MODEL CONFIDENCE =====\n\n0.812\n\n\n"
      "===== DOCUMENT TYPE RESOLUTION =====\n\n"
      "{\n"
      "  \"visible_document_type\": \"Tax Invoice\",\n"
      "  \"workflow_document_type\": \"unknown\",\n"
      "  \"final_document_type\": \"Tax Invoice\",\n"
      "  \"type_conflict\": false,\n"
      "  \"type_resolution\": \"visible_candidate\",\n"
      "  \"candidates\": [\n"
      "    {\n"
      "      \"value\": \"Tax Invoice\",\n"
      "      \"score\": 0.9\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(debug_report_text(reported_plan(), "/docs/scan 7.pdf", "/docs/15-03-24 - Zoë Citizen - Tax Invoice.pdf"),
            expected);
}

TEST(DebugReport, WithoutCandidatesTheListIsEmpty) {
  RenamePlan plan = reported_plan();
  plan.details.type_candidates.clear();
  const std::string text = debug_report_text(plan, "/docs/a.pdf", "/docs/b.pdf");
  // An empty list stays on one line as [] even in indented output, and the report ends at the
  // closing brace without a newline.
  EXPECT_TRUE(text::ends_with(text, "  \"type_resolution\": \"visible_candidate\",\n  \"candidates\": []\n}")) << text;
}

TEST(DebugReport, IsANewFileBesideTheFinalName) {
  testing::TempDir folder;
  EXPECT_EQ(debug_report_path(folder / "Invoice.pdf"), folder / "Invoice.pdf.debug.txt");
  // No scan.pdf exists in the folder: the report uses the original path for its name alone.
  write_debug_report(reported_plan(), folder / "scan.pdf", folder / "Invoice.pdf");
  EXPECT_EQ(fs::read_file(folder / "Invoice.pdf.debug.txt"),
            debug_report_text(reported_plan(), folder / "scan.pdf", folder / "Invoice.pdf"));
}

// Each case puts something different under the report's name and expects the same end state: a
// regular file with the new text and nothing else changed.
TEST(DebugReport, ReplacesAnEarlierReportWithoutFollowingALink) {
  struct Case {
    const char* name;
    // Receives the folder as well as the report path, because the link cases need a target inside
    // it.
    std::function<void(const stdfs::path& folder, const stdfs::path& report)> put;
  };
  const Case cases[] = {
      {"an earlier report", [](const stdfs::path&, const stdfs::path& report) {
         testing::write_bytes(report, "an older report");
       }},
      {"a link to another file", [](const stdfs::path& folder, const stdfs::path& report) {
         stdfs::create_symlink(folder / "target.txt", report);
       }},
      {"a dangling link", [](const stdfs::path& folder, const stdfs::path& report) {
         stdfs::create_symlink(folder / "nowhere.txt", report);
       }},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps leftovers of one from hiding a failure in the next.
    testing::TempDir folder;
    // Present in all cases, so the checks below can be the same whether or not a link points to
    // it.
    testing::write_bytes(folder / "target.txt", "kept");
    const stdfs::path report = folder / "Invoice.pdf.debug.txt";
    c.put(folder.path(), report);
    write_debug_report(reported_plan(), folder / "scan.pdf", folder / "Invoice.pdf");
    // The link itself must be gone. Reading through a surviving link could still show the right
    // text, so the content check alone would not prove it.
    EXPECT_FALSE(stdfs::is_symlink(report)) << c.name;
    EXPECT_EQ(fs::read_file(report), debug_report_text(reported_plan(), folder / "scan.pdf", folder / "Invoice.pdf"))
        << c.name;
    // Writing through the link would have overwritten this file.
    EXPECT_EQ(fs::read_file(folder / "target.txt"), "kept") << c.name;
    // Opening the dangling link for writing could have created its target.
    EXPECT_FALSE(fs::lexists(folder / "nowhere.txt")) << c.name;
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    // Capitals sort before small letters, which puts "Invoice" ahead of "target".
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("Invoice.pdf.debug.txt", "target.txt")) << c.name << ": a temporary file was left";
  }
}

TEST(DebugReport, AReportThatCannotBeWrittenKeepsTheRenameAndSaysSo) {
  testing::TempDir folder;
  testing::write_bytes(folder / "scan.pdf", "x");
  RenamePlan plan = reported_plan();
  plan.pdf_path = folder / "scan.pdf";
  plan.base_name = "Invoice";
  // Something that is not a report sits under the report's name.
  stdfs::create_directory(folder / "Invoice.pdf.debug.txt");
  // The file inside makes it possible to see that the folder was neither emptied nor replaced.
  testing::write_bytes(folder / "Invoice.pdf.debug.txt" / "notes.txt", "mine");
  Lines lines;
  // Collects the reported lines for as long as the sink lives, so it has to exist before the
  // commit.
  report::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const RenameResult result = commit_rename_plan(plan, false, "all");
  EXPECT_TRUE(result.renamed);
  EXPECT_EQ(result.final_path, folder / "Invoice.pdf");
  // The content "x" under the new name shows that the document itself was moved although its
  // report failed.
  EXPECT_EQ(fs::read_file(folder / "Invoice.pdf"), "x");
  EXPECT_EQ(fs::read_file(folder / "Invoice.pdf.debug.txt" / "notes.txt"), "mine");
  // ElementsAre also checks the order: the report's failure is announced first, then the rename.
  // The system's reason after the colon is left open.
  EXPECT_THAT(lines, ElementsAre(StartsWith("Could not write the debug report for Invoice.pdf: "),
                                 "scan.pdf -> Invoice.pdf"));
}

TEST(DebugReport, ANameTooLongForTheReportKeepsTheRename) {
  testing::TempDir folder;
  testing::write_bytes(folder / "scan.pdf", "x");
  // 250 characters and ".pdf" fit a file name; with ".debug.txt" they do not.
  RenamePlan plan = reported_plan();
  plan.pdf_path = folder / "scan.pdf";
  // With ".pdf" the name is 254 bytes long, within the usual limit of 255; the ten characters of
  // ".debug.txt" make it 264.
  plan.base_name = std::string(250, 'a');
  Lines lines;
  report::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const RenameResult result = commit_rename_plan(plan, false, "all");
  EXPECT_TRUE(result.renamed);
  EXPECT_EQ(result.final_path, folder / (plan.base_name + ".pdf"));
  EXPECT_TRUE(fs::lexists(folder / (plan.base_name + ".pdf")));
  // An assertion rather than an expectation, because the lines below index into the list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Could not write the debug report for " + plan.base_name + ".pdf: "));
  // This is the system's own message for a name over the limit, so the failure is known to be the
  // intended one.
  EXPECT_THAT(lines[0], HasSubstr("File name too long"));
  EXPECT_EQ(lines[1], "scan.pdf -> " + plan.base_name + ".pdf");
}

// --- Diagnosis -----------------------------------------------------------------------------

// Rules that read "key=value" lines of the document text.
DocumentDetails line_rules(std::string_view text) {
  // A document whose type was not found gets an empty resolution; otherwise the type counts as
  // read from the visible text.
  DocumentDetails details = testing::key_value_details(text);
  details.type_resolution = details.document_type == UNKNOWN ? "" : "visible_candidate";
  return details;
}

// Runs the real preparation with two stages replaced: text extraction returns document_text, and
// the rules read it through line_rules. The replacements last as long as the fixture object.
class Diagnosis : public ::testing::Test {
 protected:
  Diagnosis() : scoped_(stages()) {}

  PipelineStages stages() {
    PipelineStages s = default_pipeline_stages();
    // Captures the fixture and reads document_text when called, so a test can set the text after
    // construction. Path and cache are ignored, which is why the content of the test files does
    // not matter.
    s.extract_document_text = [this](const stdfs::path&, DocumentOCRCache&) { return document_text; };
    s.deterministic_document_details = line_rules;
    return s;
  }

  std::string document_text;
  testing::TempDir folder;

 private:
  // Declared last, so it is destroyed first: the stages that refer to document_text are taken out
  // before that string goes away.
  ScopedPipelineStages scoped_;
};

TEST_F(Diagnosis, DescribesThePlanWithEveryField) {
  testing::write_bytes(folder / "scan.pdf", "%PDF stand-in");
  // Leaves out the name on purpose. The diagnosis requires it, so the plan below needs review.
  document_text = "date=15-03-24\nsender=City Clinic\ntype=Invoice\namount=$80.00";
  // The active format asks for the sender, in its own order; the diagnosis keeps to its defaults.
  WorkerSettings changed = settings();
  changed.INCLUDE_SENDER = true;
  changed.ACTIVE_FIELD_ORDER = {"type", "sender", "date"};
  // Would change the proposed name if the diagnosis followed the active settings: sender and type
  // would then come into play in another order.
  ScopedSettings scoped(changed);

  const Table reply = diagnose_document(folder / "scan.pdf");
  // Sorted keys make the text independent of the order in which the table was filled. The missing
  // name shows up three times: as "unknown" in the base name, as the reason "Missing" and as
  // needs_review. Sender and amount were found and are described, yet stay out of the name, which
  // is built from date, name and type.
  EXPECT_EQ(json::dump(reply, json::SORTED_RAW),
            "{\"details\": {\"amount\": \"$80.00\", \"date\": \"15-03-24\", \"location\": \"unknown\", \"name\": "
            "\"unknown\", \"recipient\": \"unknown\", \"reference\": \"unknown\", \"sender\": \"City Clinic\", "
            "\"status\": \"unknown\", \"type\": \"Invoice\"}, \"evidence\": {\"amount\": \"amount=$80.00\", \"date\": "
            "\"date=15-03-24\", \"location\": \"\", \"name\": \"\", \"recipient\": \"\", \"reference\": \"\", "
            "\"sender\": \"sender=City Clinic\", \"status\": \"\", \"type\": \"type=Invoice\"}, \"needs_review\": "
            "true, \"path\": \"" +
                (folder / "scan.pdf").string() +
                "\", \"proposed_base_name\": \"15-03-24 - unknown - Invoice\", \"review_reasons\": "
                "{\"name\": \"Missing\"}, \"type_resolution\": \"visible_candidate\"}");
  // The document is still under its old name with its old content, so the diagnosis renamed
  // nothing.
  EXPECT_EQ(fs::read_file(folder / "scan.pdf"), "%PDF stand-in");
}

TEST_F(Diagnosis, InputMustBeAnExistingDocumentOfItsKind) {
  testing::write_bytes(folder / "notes.txt", "date=15-03-24");
  testing::write_bytes(folder / "photo.jpg", "jpeg stand-in");
  testing::write_bytes(folder / "SCAN.PDF", "%PDF stand-in");
  // A folder with a document's extension shows that the extension alone is not enough.
  stdfs::create_directory(folder / "folder.pdf");
  // Supplies all three required fields, so the accepted cases need no review and any refusal must
  // come from the input check.
  document_text = "date=15-03-24\nname=Jane Citizen\ntype=Invoice";
  struct Case {
    const char* name;
    // A plain function pointer lets both entry points share one table of cases.
    Table (*diagnosis)(const stdfs::path&);
    stdfs::path input;
    std::string_view error;  // empty: diagnosed
  };
  const Case cases[] = {
      {"folder", diagnose_document, folder / "folder.pdf", NOT_A_SUPPORTED_DOCUMENT},
      {"missing", diagnose_document, folder / "missing.pdf", NOT_A_SUPPORTED_DOCUMENT},
      {"text file", diagnose_document, folder / "notes.txt", NOT_A_SUPPORTED_DOCUMENT},
      {"image as a PDF", diagnose_pdf, folder / "photo.jpg", NOT_A_PDF},
      {"folder as a PDF", diagnose_pdf, folder / "folder.pdf", NOT_A_PDF},
      {"image", diagnose_document, folder / "photo.jpg", ""},
      {"PDF in capitals", diagnose_pdf, folder / "SCAN.PDF", ""},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      const Table reply = c.diagnosis(c.input);
      // Both accepted files give the same name, since the replaced extraction returns the same
      // text for each.
      EXPECT_EQ(reply.get("proposed_base_name"), Value("15-03-24 - Jane Citizen - Invoice")) << c.name;
      EXPECT_EQ(reply.get("needs_review"), Value(false)) << c.name;
      continue;
    }
    try {
      c.diagnosis(c.input);
      // Reached only when the call did not throw, which is the failure here.
      ADD_FAILURE() << c.name << " was diagnosed";
    } catch (const std::invalid_argument& error) {
      // The expected side is a string_view, so the characters are compared and not the pointers.
      EXPECT_EQ(error.what(), c.error) << c.name;
    }
  }
}

TEST_F(Diagnosis, PreparationFailuresPassThrough) {
  testing::write_bytes(folder / "blank.pdf", "%PDF stand-in");
  document_text = "";
  // The inner catch checks the message and rethrows, so that the macro can still check the type.
  // Refused input throws std::invalid_argument, which is not a runtime_error, so it could not be
  // mistaken for this failure.
  EXPECT_THROW(
      {
        try {
          diagnose_pdf(folder / "blank.pdf");
        } catch (const std::runtime_error& error) {
          EXPECT_EQ(error.what(), NO_TEXT_ERROR);
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace velmar
