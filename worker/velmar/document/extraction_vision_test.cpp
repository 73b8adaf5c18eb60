/*
 * Runs the extraction code on pages drawn for each test and checks which text it adds and what
 * that costs. The first tests need no programs: they check which boxes are proposed beside or
 * below a printed label and in what order further pages are read. The fixture tests run the real
 * pdftoppm and pernel, usually from the text of page 1 through recovery pages to targeted crops,
 * with one DocumentOCRCache carrying pages and crops from step to step. A RecordingRunner counts
 * the programs started, and the fixture collects reported messages, so skipped work and failures
 * can be checked too.
 */
#include "velmar/document/extraction_vision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fx = velmar::testing;

// NaN compares false with everything, so a plain range check such as x < 0 or x > 1 lets it
// through. The tests use it to prove that such coordinates are rejected explicitly.
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// --- Crop candidates next to printed labels ------------------------------------------------

struct CandidateCase {
  std::string name;
  std::vector<OCRLine> lines;
  std::set<std::string> fields;
  // Limits the boxes, not the labels: one label can use up two of them.
  int max_candidates;
  // Extra label texts by field. They count for that field alone, so a text learned for "amount"
  // proposes nothing for "reference".
  std::map<std::string, std::set<std::string>> learned_label_keys;
  // The expected "field near Label" texts in order. A label with room on both sides appears twice,
  // first for the box to its right and then for the box below.
  std::vector<std::string> labels;
};
// GoogleTest finds this overload through the type's namespace and prints the case name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const CandidateCase& c, std::ostream* out) { *out << c.name; }

class FieldCropCandidatesTest : public ::testing::TestWithParam<CandidateCase> {};

// Compares only the labels and their order; the coordinates of the boxes are checked by the
// FieldCropCandidates tests below.
TEST_P(FieldCropCandidatesTest, LabelsGiveBoxesRightOfAndBelowThem) {
  const CandidateCase& c = GetParam();
  std::vector<std::string> labels;
  for (const auto& [label, box] : field_crop_candidates(c.lines, c.fields, c.max_candidates, c.learned_label_keys))
    labels.push_back(label);
  EXPECT_EQ(labels, c.labels);
}

OCRLine line(std::string text, double x = 0.1, double y = 0.8, double width = 0.1, double height = 0.015) {
  return OCRLine{std::move(text), 0.9, x, y, width, height};
}

// The limit can fall in the middle of a label: with a maximum of 3, "Date" gives both boxes and
// "Service Date" only its first. Duplicates are judged by field and place, so "Date:" and "Date"
// at the same spot give one pair. At the right edge, the box would start at 0.9 + 0.05 + 0.006 =
// 0.956 and end at 0.98, which is too narrow to keep.
INSTANTIATE_TEST_SUITE_P(
    Candidates, FieldCropCandidatesTest,
    ::testing::Values(
        CandidateCase{"ALabelGivesTwoBoxes", {line("Date:")}, {"date"}, 6, {}, {"date near Date", "date near Date"}},
        CandidateCase{"ALineWithItsValueIsNoLabel", {line("Date: 12 March 2024")}, {"date"}, 6, {}, {}},
        CandidateCase{"OnlyTargetFieldsCount", {line("Date:"), line("Status", 0.1, 0.7)}, {"status"}, 6, {},
                      {"status near Status", "status near Status"}},
        // "Property" labels both the subject and the location; the subject comes first.
        CandidateCase{"PriorityOrderWithinALine",
                      {line("PROPERTY.")},
                      {"location", "name"},
                      6,
                      {},
                      {"name near Property", "name near Property", "location near Property", "location near Property"}},
        CandidateCase{"AtMostTheMaximum",
                      {line("Date:", 0.1, 0.8), line("Service date", 0.1, 0.7)},
                      {"date"},
                      3,
                      {},
                      {"date near Date", "date near Date", "date near Service Date"}},
        CandidateCase{"TheSameBoxOnce", {line("Date:"), line("Date")}, {"date"}, 6, {}, {"date near Date", "date near Date"}},
        // Right of a label at the right edge there is no room: only the box below is left.
        CandidateCase{"NoRoomRightOfTheLabel", {line("Date:", 0.9, 0.8, 0.05)}, {"date"}, 6, {}, {"date near Date"}},
        CandidateCase{"ALearnedLabelText",
                      {line("Invoice number:")},
                      {"reference"},
                      6,
                      {{"reference", {"invoice number"}}},
                      {"reference near Invoice Number", "reference near Invoice Number"}},
        CandidateCase{"WithoutTheLearnedLabelText", {line("Invoice number:")}, {"reference"}, 6, {}, {}},
        CandidateCase{"ALearnedTextOfAnotherField",
                      {line("Invoice number:")},
                      {"reference"},
                      6,
                      {{"amount", {"invoice number"}}},
                      {}},
        CandidateCase{"BlankAndUnreadableLinesAreSkipped",
                      {line("  "), line("Date:", NAN_VALUE)},
                      {"date"},
                      6,
                      {},
                      {}}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return info.param.name; });

// The edges are sums and products of decimal fractions that doubles can't hold exactly, so they
// are compared with a tolerance far below one pixel.
void expect_box(const CropBox& got, const CropBox& expected) {
  EXPECT_NEAR(got.left, expected.left, 1e-9);
  EXPECT_NEAR(got.top, expected.top, 1e-9);
  EXPECT_NEAR(got.right, expected.right, 1e-9);
  EXPECT_NEAR(got.bottom, expected.bottom, 1e-9);
}

// The label's top is 1 - 0.05 - 0.015 = 0.935. The right box starts 0.006 after the label's end at
// 0.11 and reaches from 0.6 heights above that top (0.926) to 2.2 heights below it (0.968). The
// lower box starts 0.015 left of the label and reaches from 0.8 heights (0.947) to 4.2 heights
// (0.998) below the same top.
TEST(FieldCropCandidates, ADateLabelAtTheLowerLeft) {
  // 0.06 wide and 0.015 tall, its top 0.935 below the top edge.
  const auto candidates = field_crop_candidates({line("Date:", 0.05, 0.05, 0.06, 0.015)}, {"date"});
  ASSERT_EQ(candidates.size(), 2u);
  // Right of the label: just after its end, to near the right edge.
  expect_box(candidates[0].second, {0.116, 0.926, 0.98, 0.968});
  // Below it: from a little left of it, at least 0.55 of the page wide.
  expect_box(candidates[1].second, {0.035, 0.947, 0.6, 0.998});
  EXPECT_GE(candidates[1].second.right - candidates[1].second.left, 0.55);
}

TEST(FieldCropCandidates, HeightsAreClampedBeforeTheBoxesAreMade) {
  // A 0.5 tall label counts as 0.12 tall; a 0.001 tall one as 0.012.
  const auto tall = field_crop_candidates({line("Date", 0.1, 0.3, 0.1, 0.5)}, {"date"});
  ASSERT_EQ(tall.size(), 2u);
  // With the height taken as 0.12 the top is 1 - 0.3 - 0.12 = 0.58, and the margins are 0.6 * 0.12
  // = 0.072 and 2.2 * 0.12 = 0.264. The unclamped 0.5 would put the top at 0.2.
  expect_box(tall[0].second, {0.206, 0.58 - 0.072, 0.98, 0.58 + 0.264});
  const auto flat = field_crop_candidates({line("Date", 0.1, 0.5, 0.1, 0.001)}, {"date"});
  ASSERT_EQ(flat.size(), 2u);
  // Here the top is 1 - 0.5 - 0.012 = 0.488, and the lower box runs from 0.8 * 0.012 = 0.0096 to
  // 4.2 * 0.012 = 0.0504 below it. Without the lower limit the box would be about 0.003 tall.
  expect_box(flat[1].second, {0.085, 0.488 + 0.0096, 0.65, 0.488 + 0.0504});
}

TEST(LineMatchesFieldLabel, CatalogueAndLearnedLabels) {
  struct Row {
    const char* text;
    const char* field;
    std::map<std::string, std::set<std::string>> learned;
    bool matches;
  };
  // A text this long is refused as a label even when it has been learned. The string must outlive
  // the rows, which hold only a pointer to its characters.
  const std::string long_label(46, 'a');
  // Case, repeated blanks and punctuation don't matter, so "Invoice-Number" equals the learned
  // "invoice number". A text with nothing left after that, such as "--", matches no field, and
  // neither does any text for an unknown field.
  for (const Row& row : std::vector<Row>{
           {"Date", "date", {}, true},
           {"  SERVICE   DATE ", "date", {}, true},
           {"Bill to", "recipient", {}, true},
           {"Reference No", "reference", {}, true},
           {"Invoice number", "reference", {}, false},
           {"Invoice number", "reference", {{"reference", {"invoice number"}}}, true},
           {"Invoice-Number", "reference", {{"reference", {"invoice number"}}}, true},
           {"", "date", {}, false},
           {"--", "date", {}, false},
           {long_label.c_str(), "date", {{"date", {long_label}}}, false},
           {"Date", "colour", {}, false},
       }) {
    EXPECT_EQ(line_matches_field_label(row.text, row.field, row.learned), row.matches) << row.text << " " << row.field;
  }
}

TEST(RecoveryPageNumbers, FirstThenLastThenSecond) {
  // With two pages the last is also the second and is listed once. With five, pages 3 and 4 are
  // left out.
  for (const auto& [count, expected] : std::vector<std::pair<int, std::vector<int>>>{
           {1, {1}}, {2, {1, 2}}, {3, {1, 3, 2}}, {5, {1, 5, 2}}}) {
    DocumentOCRCache cache;
    // The page count is set in advance, so the order can be worked out without opening the PDF,
    // which doesn't exist.
    cache.page_count = count;
    EXPECT_EQ(recovery_page_numbers("never-read.pdf", &cache), expected) << count;
  }
}

// --- Real pages, pdftoppm and pernel -------------------------------------------------------

WorkerSettings real_tools() { return fx::ocr_settings(TALVESH_PERNEL_PATH, 150); }

using fx::RecordingRunner;
// The two command keys tell crop runs from page runs. Although one begins with the other, the
// runner's count() keeps them apart: a test below expects no page run beside at least one crop
// run.
const std::string CROP_OCR = "pernel --page-segmentation single-block";
const std::string PAGE_OCR = "pernel";

RGBImage rgb(const fx::Image& image) { return RGBImage{image.width, image.height, image.dpi, image.pixels}; }

// A learned box around an area given in points of an A4 page.
LearnedCropBox box_in_points(std::string field, std::string label, double left, double top, double width,
                               double height, std::optional<double> support = 0.9) {
  // Learned boxes count y downwards from the top of the page, so the points are only divided by
  // the page size and not flipped as for an OCRLine. The page number keeps its default, and the
  // tests find such boxes on page 1.
  LearnedCropBox box;
  box.field = std::move(field);
  box.label = std::move(label);
  box.x = left / fx::A4_WIDTH_POINTS;
  box.y = top / fx::A4_HEIGHT_POINTS;
  box.width = width / fx::A4_WIDTH_POINTS;
  box.height = height / fx::A4_HEIGHT_POINTS;
  box.support_score = support;
  return box;
}

// An invoice form: a title, labels in 14 pt with values far right of them in
// smaller type, a date under its label, and a name on its own.
fx::PageLines invoice_form(const std::string& number, const std::string& patient) {
  // The wide gap between label and value matters: a line that already holds its value, like "Date:
  // 12 March 2024", is not taken as a label and would give no crop.
  return {fx::TextLine("INVOICE", 72, 110, 28),
          fx::TextLine("Invoice number:", 72, 155, 14),
          fx::TextLine(number, 400, 155, 8.4),
          fx::TextLine("Customer:", 72, 200, 14),
          fx::TextLine("Acme Holdings", 400, 200, 8.4),
          fx::TextLine("Date:", 72, 260, 14),
          fx::TextLine("12 March 2024", 72, 282, 14),
          fx::TextLine(patient, 380, 500, 14)};
}

class ExtractionVisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing pernel shows up as
    // this one message instead of many failed text comparisons.
    ASSERT_TRUE(fs::is_regular_file(TALVESH_PERNEL_PATH)) << "build pernel first: " << TALVESH_PERNEL_PATH;
  }

  // The pages are stored as pictures without a text layer, so their words can only come from OCR.
  // They are drawn at 150 dpi, the resolution set in real_tools(), which is also the second half
  // of the cache keys such as {2, 150}.
  stdfs::path scan_pdf(const std::string& name, const std::vector<fx::PageLines>& pages) {
    std::vector<fx::Image> images;
    for (const auto& page : pages) images.push_back(fx::render_page(page, 150));
    fx::make_image_pdf(dir / name, images);
    return dir / name;
  }

  // The order of these members matters: the sink writes into messages, so it is declared after it
  // and is destroyed first.
  fx::TempDir dir;
  ScopedSettings tools{real_tools()};
  std::vector<std::string> messages;
  report::ScopedSink sink{[this](std::string_view message) { messages.emplace_back(message); }};
};

TEST_F(ExtractionVisionTest, ADateOnlyOnTheLastPageIsRecovered) {
  const stdfs::path pdf = scan_pdf("two.pdf", {{"INVOICE", "Acme Holdings"}, {"Payment terms", "Date: 12 March 2024"}});
  DocumentOCRCache cache;
  const std::string text = extract_document_text(pdf, &cache);
  // Shows that the first pass reads page 1 alone; otherwise the date would already be there and
  // the recovery below would prove nothing.
  ASSERT_THAT(text, Not(HasSubstr("March")));
  const std::string enhanced = enhance_text_with_recovery_pages(pdf, text, {"date"}, &cache);
  // The key is page and resolution. at() throws if the last page was never read, and its lines are
  // then used to build the expected summary.
  const StructuredOCR& last = cache.page_vision.at({2, 150});
  EXPECT_EQ(enhanced, text + "\n\n===== RECOVERY PAGE OCR =====\n\n===== LOCAL OCR (LAST PAGE) =====\n\n" +
                          "Payment terms\nDate: 12 March 2024\n\n===== STRUCTURED OCR LINES (LAST PAGE) =====\n\n" +
                          structured_vision_summary(last.lines));
  // The readers of page 1 still see page 1 alone.
  EXPECT_EQ(structured_ocr_lines(enhanced).size(), 2u);
  EXPECT_THAT(messages, IsEmpty());
}

// Page 2 gives the same text as page 1, so its section is dropped and the text comes back
// unchanged, without even an empty heading.
TEST_F(ExtractionVisionTest, ARepeatedCoverPageAddsNothing) {
  const fx::PageLines cover = {"INVOICE", "Acme Holdings"};
  const stdfs::path pdf = scan_pdf("repeated.pdf", {cover, cover});
  DocumentOCRCache cache;
  const std::string text = extract_document_text(pdf, &cache);
  EXPECT_EQ(enhance_text_with_recovery_pages(pdf, text, {"date"}, &cache), text);
  EXPECT_EQ(cache.page_vision.count({2, 150}), 1u);  // it was read, and judged by its contents
}

TEST_F(ExtractionVisionTest, FivePagesGiveTheLastPageThenPageTwo) {
  std::vector<fx::PageLines> pages;
  for (int page = 1; page <= 5; ++page) pages.push_back({"Section " + std::to_string(page) + " of the report"});
  const stdfs::path pdf = scan_pdf("five.pdf", pages);
  DocumentOCRCache cache;
  // Starting from an empty text means page 1 is neither read nor rendered, which is why it is
  // absent from the rendered pages below.
  const std::string enhanced = enhance_text_with_recovery_pages(pdf, "", {"date", "name"}, &cache);
  const size_t last = enhanced.find("===== LOCAL OCR (LAST PAGE) =====\n\nSection 5 of the report");
  const size_t second = enhanced.find("===== LOCAL OCR (PAGE 2) =====\n\nSection 2 of the report");
  ASSERT_NE(last, std::string::npos) << enhanced;
  ASSERT_NE(second, std::string::npos) << enhanced;
  EXPECT_LT(last, second);
  EXPECT_THAT(enhanced, StartsWith("\n\n===== RECOVERY PAGE OCR =====\n\n"));
  EXPECT_THAT(enhanced, Not(HasSubstr("Section 3")));
  std::vector<int> rendered;
  for (const auto& [key, image] : cache.rendered_pages) rendered.push_back(key.first);
  // Page 5 stands first in the text but comes second here, so this checks which pages were
  // rendered and not in what order.
  EXPECT_THAT(rendered, ElementsAre(2, 5));
}

// With no fields to look for, both steps return the text as it is before any program is started,
// and they accept a null cache.
TEST_F(ExtractionVisionTest, WithoutTargetFieldsNothingIsRead) {
  const stdfs::path pdf = scan_pdf("two.pdf", {{"INVOICE"}, {"Date: 12 March 2024"}});
  RecordingRunner runner;
  process::ScopedRunner use(runner);
  EXPECT_EQ(enhance_text_with_recovery_pages(pdf, "page one", {}, nullptr), "page one");
  EXPECT_EQ(enhance_text_with_targeted_field_ocr(pdf, "page one", {}, {}, nullptr), "page one");
  EXPECT_THAT(runner.calls, IsEmpty());
}

TEST_F(ExtractionVisionTest, TextPagesKeepTheirLayerAndOcrAndTheSectionIsCut) {
  std::vector<fx::PageLines> pages;
  for (int page = 1; page <= 3; ++page) {
    fx::PageLines lines;
    for (int i = 0; i < 40; ++i)
      lines.emplace_back("Page " + std::to_string(page) + " line " + std::to_string(i) +
                         " consulting services for the quarter");
    pages.push_back(lines);
  }
  fx::make_text_pdf(dir / "long.pdf", pages, {.font_size = 9.0});
  DocumentOCRCache cache;
  const std::string enhanced = enhance_text_with_recovery_pages(dir / "long.pdf", "page one", {"date"}, &cache);
  const std::string prefix = "page one\n\n===== RECOVERY PAGE OCR =====\n\n";
  // A page with its own text layer gives two parts, the embedded text first and the OCR of the
  // same page after it.
  ASSERT_THAT(enhanced, StartsWith(prefix + "===== EMBEDDED PDF TEXT (LAST PAGE) =====\n\nPage 3 line 0"));
  EXPECT_THAT(enhanced, HasSubstr("\n\n===== LOCAL OCR (LAST PAGE) =====\n\nPage 3 line 0"));
  // The limit covers what follows the section heading, not the text that was passed in. The check
  // needs more text than the limit, hence the 40 lines on each page.
  EXPECT_EQ(text::length(enhanced) - text::length(prefix), RECOVERY_TEXT_LIMIT);
}

TEST_F(ExtractionVisionTest, AFieldNextToALearnedLabelTextIsReadFromACrop) {
  // At 225 dpi the page's OCR reads the label and the small value far right
  // of it as two lines.
  WorkerSettings settings = real_tools();
  // The page is drawn at 225 dpi as well, so it is rendered at the resolution of the scan. The
  // nested settings give way to the fixture's again when the test ends.
  settings.VISION_DPI = 225;
  ScopedSettings at_225(settings);
  fx::make_image_pdf(dir / "form.pdf", {fx::render_page(invoice_form("INV-2024-0117", "Dr Amelia Stone"), 225)});
  const stdfs::path pdf = dir / "form.pdf";
  DocumentOCRCache cache;
  const std::string text = extract_document_text(pdf, &cache);
  TargetedOCROptions options;
  options.include_learned_layouts = false;
  options.learned.label_keys = {{"reference", {"invoice number"}}};
  RecordingRunner runner;
  // Installed only after page 1 has been read, so the counts below cover the targeted step alone.
  // The runner still lets the real programs run.
  process::ScopedRunner use(runner);
  const std::string enhanced = enhance_text_with_targeted_field_ocr(pdf, text, {"reference"}, options, &cache);
  EXPECT_THAT(enhanced, StartsWith(text + "\n\n===== TARGETED FIELD OCR =====\n\n"));
  EXPECT_THAT(enhanced, HasSubstr("page 1 reference near Invoice Number: INV-2024-0117"));
  // Page 1 came from the cache; only the crops were read.
  EXPECT_EQ(runner.count(PAGE_OCR), 0);
  EXPECT_GE(runner.count(CROP_OCR), 1);

  // Without the learned label text there is no label to crop next to.
  DocumentOCRCache fresh;
  // A fresh cache keeps the crops read above from supplying the answer. With the label text gone
  // no box is proposed, and the text returns without a heading.
  options.learned.label_keys.clear();
  EXPECT_EQ(enhance_text_with_targeted_field_ocr(pdf, "t", {"reference"}, options, &fresh), "t");
}

TEST_F(ExtractionVisionTest, LabelsAreSearchedOnPageOneAndTheLastPage) {
  const fx::PageLines status = {"Payment", fx::TextLine("Status:", 72, 200, 14), fx::TextLine("Overdue", 72, 222, 14)};
  const stdfs::path two = scan_pdf("two.pdf", {{"INVOICE"}, status});
  // The pages to search can be given explicitly, and the result then comes without the section
  // heading that the enhance function adds.
  EXPECT_EQ(extract_targeted_field_text(two, {"status"}, {.page_numbers = std::vector<int>{1, 2}}, nullptr),
            "page 2 status near Status: Overdue");
  EXPECT_EQ(enhance_text_with_targeted_field_ocr(two, "t", {"status"}, {}, nullptr),
            "t\n\n===== TARGETED FIELD OCR =====\n\npage 2 status near Status: Overdue");
  // Of 1, last and 2, only the first two pages are searched.
  const stdfs::path three = scan_pdf("three.pdf", {{"INVOICE"}, status, {"Appendix"}});
  // The recovery order for three pages is 1, 3, 2, and the search stops after 1 and 3. The status
  // on page 2 is therefore not found, although the same page was searched when it was the last of
  // two.
  EXPECT_EQ(enhance_text_with_targeted_field_ocr(three, "t", {"status"}, {}, nullptr), "t");
}

TEST_F(ExtractionVisionTest, ALearnedBoxReadsTheFieldOnANewDocumentOfTheSameLayout) {
  // Learned on a form for one patient, read on a form for another.
  const stdfs::path pdf = scan_pdf("new.pdf", {invoice_form("INV-2024-0999", "Mr Oliver Grant")});
  DocumentOCRCache cache;
  TargetedOCROptions options;
  options.document_type = "Invoice";
  // Turns off the search for printed labels, so "date" gives nothing although the form has a
  // "Date:" label with a value below it.
  options.learned_layouts_only = true;
  // The box spans 370 to 570 points across and 480 to 510 down, which encloses the name drawn at
  // 380, 500. The blanks around the label are trimmed in both the text and the hit.
  options.learned.layout_boxes = {box_in_points("name", " Patient ", 370, 480, 200, 30, 0.9)};
  const std::string enhanced = enhance_text_with_targeted_field_ocr(pdf, "", {"name", "date"}, options, &cache);
  EXPECT_EQ(enhanced,
            "\n\n===== TARGETED FIELD OCR =====\n\npage 1 learned name near Patient support=0.90: Mr Oliver Grant");
  ASSERT_EQ(cache.learned_layout_hits.size(), 1u);
  const LearnedLayoutHit& hit = cache.learned_layout_hits[0];
  EXPECT_EQ(hit.field, "name");
  EXPECT_EQ(hit.label, "Patient");
  EXPECT_EQ(hit.document_type, "Invoice");
  EXPECT_EQ(hit.page, 1);
  EXPECT_NEAR(hit.x, 370 / fx::A4_WIDTH_POINTS, 1e-12);
  EXPECT_DOUBLE_EQ(hit.support_score, 0.9);
  EXPECT_EQ(hit.crop_text, "page 1 learned name near Patient support=0.90: Mr Oliver Grant");
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(ExtractionVisionTest, LearnedBoxesOfTypeAndRepeatsAndUnusableValues) {
  const stdfs::path pdf = scan_pdf("form.pdf", {invoice_form("INV-2024-0117", "Dr Amelia Stone")});
  // Four boxes that must be dropped before any crop is made: a height that is not a number, a left
  // edge beyond the page, page 0 (pages count from 1), and a field nobody asked for.
  LearnedCropBox not_finite = box_in_points("date", "Date", 60, 265, 200, 25);
  not_finite.height = NAN_VALUE;
  LearnedCropBox off_the_page = box_in_points("date", "Date", 60, 265, 200, 25);
  off_the_page.x = 1.2;
  LearnedCropBox page_zero = box_in_points("date", "Date", 60, 265, 200, 25);
  page_zero.page = 0;
  LearnedCropBox other_field = box_in_points("amount", "Total", 60, 265, 200, 25);
  TargetedOCROptions options;
  options.learned_layouts_only = true;
  options.learned.layout_boxes = {
      not_finite, off_the_page, page_zero, other_field,
      box_in_points("type", "Title", 60, 80, 250, 45),
      // Two boxes around the same date: its text is collected once.
      box_in_points("date", "Date", 60, 265, 200, 25, std::nullopt),
      box_in_points("date", "Date", 62, 266, 196, 24, std::nullopt),
  };
  RecordingRunner runner;
  process::ScopedRunner use(runner);
  DocumentOCRCache cache;
  const std::string targeted = extract_targeted_field_text(pdf, {"type", "date"}, options, &cache);
  // The type box gets a line of its own form, while its recorded hit keeps the usual "page 1
  // learned ..." form. Without a support score the "support=" part is left out.
  EXPECT_EQ(targeted, "MARLOX_TYPE_BOX: INVOICE\npage 1 learned date near Date: 12 March 2024");
  // One crop for the title and two for the date. The second date crop is read before its text is
  // recognised as a repeat, so it costs a run but adds neither a line nor a hit.
  EXPECT_EQ(runner.count(CROP_OCR), 3);  // the unusable boxes cost nothing
  EXPECT_EQ(cache.learned_layout_hits.size(), 2u);
  EXPECT_EQ(cache.learned_layout_hits[0].crop_text, "page 1 learned type near Title support=0.90: INVOICE");
}

// A page with four date labels and two status and name labels each.
fx::PageLines many_labels() {
  // The labels stand 70 points apart, starting at 100, so the learned boxes at 80 + 70 * i with
  // height 30 each enclose one date label: 80 to 110 holds the one at 100.
  fx::PageLines lines;
  double y = 100;
  for (const char* label : {"Date:", "Service date:", "Document date:", "Effective date:", "Status:", "Outcome:",
                            "Name:", "Surname:"}) {
    lines.emplace_back(label, 72, y, 14);
    y += 70;
  }
  return lines;
}

TEST_F(ExtractionVisionTest, CropAttemptsFollowTheBudget) {
  fx::write_png(dir / "labels.png", fx::render_page(many_labels(), 100));
  std::vector<LearnedCropBox> four_dates;
  for (int i = 0; i < 4; ++i) four_dates.push_back(box_in_points("date", "Date", 60, 80.0 + 70 * i, 300, 30));
  std::vector<LearnedCropBox> eight_dates = four_dates;
  for (int i = 0; i < 4; ++i) eight_dates.push_back(box_in_points("date", "Date", 300, 80.0 + 70 * i, 200, 30));
  struct Row {
    const char* name;
    std::set<std::string> fields;
    std::vector<LearnedCropBox> learned;
    bool learned_only;
    int crops;
  };
  // The labels offer more boxes than may be read: "date" alone has four labels and so up to eight
  // boxes, of which three are read. Learned crops come first and may exceed that budget, as with
  // four against three, but then no label crop follows. Their own limit is six, so two of the
  // eight learned boxes stay unread.
  for (const Row& row : std::vector<Row>{
           {"one field", {"date"}, {}, false, 3},
           {"two fields", {"date", "status"}, {}, false, 4},
           {"three fields", {"date", "status", "name"}, {}, false, 6},
           {"four learned crops use up a budget of three", {"date"}, four_dates, false, 4},
           {"learned crops stop at six", {"date"}, eight_dates, true, 6},
       }) {
    SCOPED_TRACE(row.name);
    RecordingRunner runner;
    process::ScopedRunner use(runner);
    // A new cache for each row, because a page or crop kept from the row before would not start a
    // program and would lower the counts.
    DocumentOCRCache cache;
    TargetedOCROptions options;
    options.learned.layout_boxes = row.learned;
    options.learned_layouts_only = row.learned_only;
    extract_targeted_field_text(dir / "labels.png", row.fields, options, &cache);
    EXPECT_EQ(runner.count(CROP_OCR), row.crops);
    // The page's OCR serves only to find labels, so learned boxes alone do without it.
    EXPECT_EQ(runner.count(PAGE_OCR), row.learned_only ? 0 : 1);
  }
}

TEST_F(ExtractionVisionTest, EveryPageAndCropIsReadOncePerDocument) {
  const stdfs::path pdf = scan_pdf("two.pdf", {many_labels(), {"Payment terms", "Status:"}});
  RecordingRunner runner;
  process::ScopedRunner use(runner);
  DocumentOCRCache cache;
  const std::string text = extract_document_text(pdf, &cache);
  const std::string recovered = enhance_text_with_recovery_pages(pdf, text, {"date", "status"}, &cache);
  const std::string first = enhance_text_with_targeted_field_ocr(pdf, recovered, {"date", "status"}, {}, &cache);
  const std::string again = enhance_text_with_targeted_field_ocr(pdf, recovered, {"date", "status"}, {}, &cache);
  EXPECT_EQ(again, first);
  // One rendering for each of the two pages: page 1 by the first pass and page 2 by the recovery.
  // The targeted step takes both from the cache.
  EXPECT_EQ(runner.count_starting("pdftoppm -cropbox -r 150 "), 2);
  EXPECT_EQ(runner.count(PAGE_OCR), 2);
  // Two fields allow four crops for the whole document, not for each page, and the repeated call
  // takes all four from the cache.
  EXPECT_EQ(runner.count(CROP_OCR), 4);
  EXPECT_EQ(cache.crop_text.size(), 4u);
}

TEST_F(ExtractionVisionTest, TheTargetedSectionIsCut) {
  fx::PageLines dense;
  for (int i = 0; i < 50; ++i)
    dense.emplace_back("Line " + std::to_string(i) + " of the schedule lists consulting services, travel and fees");
  fx::write_png(dir / "dense.png",
                fx::render_page(dense, 100, {.font_size = 9.0, .top_margin = 60.0, .line_spacing = 1.5}));
  TargetedOCROptions options;
  options.learned_layouts_only = true;
  // The two boxes are the upper and lower half of the page, so together they give more text than
  // the section may hold.
  options.learned.layout_boxes = {box_in_points("name", "Top", 0, 0, 595, 421),
                                  box_in_points("name", "Bottom", 0, 421, 595, 421)};
  DocumentOCRCache cache;
  const std::string enhanced = enhance_text_with_targeted_field_ocr(dir / "dense.png", "", {"name"}, options, &cache);
  const std::string prefix = "\n\n===== TARGETED FIELD OCR =====\n\n";
  ASSERT_THAT(enhanced, StartsWith(prefix + "page 1 learned name near Top support=0.90: Line 0 of the schedule"));
  EXPECT_EQ(text::length(enhanced) - text::length(prefix), TARGETED_TEXT_LIMIT);
}

TEST_F(ExtractionVisionTest, RenderingFailuresAreReportedAndSkipped) {
  fx::make_text_pdf(dir / "thin.pdf", {{"Stamp"}, {"Second"}});
  stdfs::create_directory(dir / "poppler");
  // The real pdfinfo is linked beside the failing pdftoppm, so the PDF's pages can still be
  // counted and only rendering fails.
  stdfs::create_symlink(fx::program_on_path("pdfinfo"), dir / "poppler" / "pdfinfo");
  fx::write_bytes(dir / "poppler" / "pdftoppm", "#!/bin/sh\necho 'cannot render' >&2\nexit 1\n");
  ::chmod((dir / "poppler" / "pdftoppm").c_str(), 0755);
  WorkerSettings settings = real_tools();
  settings.PDFTOPPM_EXECUTABLE = (dir / "poppler" / "pdftoppm").string();
  ScopedSettings broken(settings);
  const std::string failure = "pdftoppm gave no image for page 2 of thin.pdf (exit status 1): cannot render";

  DocumentOCRCache cache;
  // The embedded text of page 2 needs no rendering, so it is still added while the OCR part is
  // left out.
  EXPECT_EQ(enhance_text_with_recovery_pages(dir / "thin.pdf", "Stamp", {"date"}, &cache),
            "Stamp\n\n===== RECOVERY PAGE OCR =====\n\n===== EMBEDDED PDF TEXT (LAST PAGE) =====\n\nSecond");
  TargetedOCROptions options;
  options.learned.layout_boxes = {box_in_points("date", "Date", 60, 265, 200, 25)};
  options.learned.layout_boxes[0].page = 2;
  EXPECT_EQ(enhance_text_with_targeted_field_ocr(dir / "thin.pdf", "Stamp", {"date"}, options, &cache), "Stamp");
  // Each step reports its own failure and goes on: the recovery, then the learned box on page 2,
  // then the label search on pages 1 and 2.
  EXPECT_THAT(messages, ElementsAre("Document rendering failed for thin.pdf page 2: " + failure,
                                    "Learned layout OCR rendering failed for thin.pdf page 2: " + failure,
                                    "Targeted OCR rendering failed for thin.pdf page 1: " +
                                        text::replace_all(failure, "page 2", "page 1"),
                                    "Targeted OCR rendering failed for thin.pdf page 2: " + failure));
}

TEST_F(ExtractionVisionTest, ReadingOneCrop) {
  const fx::Image scan = fx::render_page({"Date:", "12 March 2024"}, 150);
  const RGBImage page = rgb(scan);
  RecordingRunner runner;
  process::ScopedRunner use(runner);
  // Nothing to read: a box of no pixels, a box off the page, a blank area.
  EXPECT_EQ(ocr_crop_text("scan.png", page, "date", {0.5, 0.5, 0.5, 0.9}), "");
  EXPECT_EQ(ocr_crop_text("scan.png", page, "date", {1.2, 0.1, 1.5, 0.2}), "");
  EXPECT_THAT(runner.calls, IsEmpty());
  // A blank area can only be recognised by reading it, so it costs a run, the first of the two
  // counted below. An empty result carries no "date: " in front.
  EXPECT_EQ(ocr_crop_text("scan.png", page, "date", {0.5, 0.8, 0.9, 0.9}), "");
  // Both lines of the area, joined by a blank.
  EXPECT_EQ(ocr_crop_text("scan.png", page, "page 1 date near Date", {0.08, 0.08, 0.6, 0.2}),
            "page 1 date near Date: Date: 12 March 2024");
  EXPECT_EQ(runner.count(CROP_OCR), 2);
}

}  // namespace
}  // namespace velmar
