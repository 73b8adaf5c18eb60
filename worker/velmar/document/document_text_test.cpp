/*
 * Checks the document text at two levels. The first tests call the marker, threshold and assembly
 * functions with made-up input and compare whole strings, naming the platform so that both marker
 * sets are covered on one machine. The fixture tests then write real PDFs and images, run the
 * actual tools on them, and watch three things: the text returned, the messages reported and the
 * programs started. The cache is inspected directly to see which steps ran and what they stored.
 */
#include "velmar/document/document_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/document/ocr.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fx = velmar::testing;

// The second confidence has five decimals so that the rounding in the summary shows: 0.98765 must
// come out as 0.988.
const std::vector<OCRLine> INVOICE_LINES = {
    OCRLine{"INVOICE", 0.99, 0.1, 0.9, 0.2, 0.03},
    OCRLine{"No 17", 0.98765, 0.1, 0.85, 0.1, 0.02},
};
// Built from INVOICE_LINES, so it must stay below it: constants in one source file are initialised
// from top to bottom.
const StructuredOCR INVOICE_OCR{"INVOICE\nNo 17", INVOICE_LINES};
// The exact bytes expected of the summary, including key order and the lack of spaces. It is
// written out by hand, so a change in the JSON writer fails here and cannot alter both sides of a
// comparison.
const std::string INVOICE_SUMMARY =
    R"([{"text":"INVOICE","confidence":0.99,"x":0.1,"y":0.9,"width":0.2,"height":0.03},)"
    R"({"text":"No 17","confidence":0.988,"x":0.1,"y":0.85,"width":0.1,"height":0.02}])";

// "ab ab ab ..." cut to n characters.
std::string words(size_t n) {
  std::string out;
  while (out.size() < n) out += "ab ";
  // The cut may fall inside a word, which sets the word count: 72 characters hold 24 whole words,
  // while 74 end in a further "ab" and hold 25.
  out.resize(n);
  return out;
}

// --- Markers and the assembled text --------------------------------------------------

TEST(DocumentTextMarkers, OtherPlatformsAndMacOS) {
  struct Row {
    std::string got;
    std::string expected;
  };
  // Each row pairs a call with the full marker, so a shift of one space or bar is caught.
  for (const Row& row : std::vector<Row>{
           {local_ocr_section_marker("PRIMARY", "linux"), "===== LOCAL OCR (PRIMARY) ====="},
           {local_ocr_section_marker("PAGE 2", "linux"), "===== LOCAL OCR (PAGE 2) ====="},
           {local_ocr_section_marker("LAST PAGE", "darwin"), "===== MACOS VISION OCR (LAST PAGE) ====="},
           {structured_ocr_section_marker(std::nullopt, "linux"), "===== STRUCTURED OCR LINES ====="},
           {structured_ocr_section_marker("LAST PAGE", "linux"), "===== STRUCTURED OCR LINES (LAST PAGE) ====="},
           {structured_ocr_section_marker(std::nullopt, "darwin"), "===== STRUCTURED VISION OCR LINES ====="},
           {structured_ocr_section_marker("PAGE 2", "darwin"), "===== STRUCTURED VISION OCR LINES (PAGE 2) ====="},
           {embedded_text_section_marker(), "===== EMBEDDED PDF TEXT ====="},
           {embedded_text_section_marker("LAST PAGE"), "===== EMBEDDED PDF TEXT (LAST PAGE) ====="},
           // What the readers look for is what the writer writes.
           {local_ocr_section_marker("PRIMARY", "linux"), std::string(PRIMARY_OCR_MARKER)},
           {local_ocr_section_marker("PRIMARY", "darwin"), std::string(LEGACY_PRIMARY_OCR_MARKER)},
       }) {
    EXPECT_EQ(row.got, row.expected);
  }
  // The platform argument is left to its default here, so this line holds only where the platform
  // name is not "darwin".
  EXPECT_EQ(local_ocr_section_marker("PRIMARY"), "===== LOCAL OCR (PRIMARY) =====");  // this platform
}

TEST(DocumentTextRules, UsefulTextLayer) {
  const std::string digits(300, '7');
  struct Row {
    const char* name;
    std::string text;
    bool useful;
  };
  // The rows sit on both sides of each limit while the other limit is met. The 24 and 25 word rows
  // are filled with dots to 200 characters: 72 + 128 and 74 + 126. In the last row 190 + 9
  // characters make 199, although they take 208 bytes.
  for (const Row& row : std::vector<Row>{
           {"199 characters of words", words(199), false},
           {"200 characters of words", words(200), true},
           {"300 characters of digits and punctuation", text::join({digits, ".,;: 12/03"}, " "), false},
           {"200 characters with 24 words", words(72) + std::string(128, '.'), false},
           {"200 characters with 25 words", words(74) + std::string(126, '.'), true},
           {"single letters are not words", text::replace_all(words(300), "ab", "a b"), false},
           // 199 code points in more than 200 bytes.
           {"characters, not bytes", words(190) + "ééééééééé", false},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has_useful_pdf_text(row.text), row.useful);
  }
}

TEST(DocumentTextRules, AssembledTextByteForByte) {
  const std::string thin = "Stamp: PAID";
  // Each long input passes its own limit: 12,500 characters against 12,000 here, then 8,000 digits
  // against 7,000 and 6,000 letters of OCR against 5,000. The digits hold no words, so that layer
  // stays thin however long it is and takes the shorter cut.
  const std::string long_words = words(12'500);
  const std::string long_digits(8'000, '4');
  const std::string long_ocr_text(6'000, 'x');
  const StructuredOCR long_ocr{long_ocr_text, INVOICE_LINES};
  struct Row {
    const char* name;
    std::string layer;
    std::optional<StructuredOCR> ocr;
    std::string platform;
    std::string expected;
  };
  // Layer, OCR and platform vary from row to row, and the whole result is compared, so the order
  // of the sections and the blank lines between them are fixed as well. The last two rows differ
  // in whether OCR ran at all, yet both must give "".
  for (const Row& row : std::vector<Row>{
           {"a scan on macOS", "", INVOICE_OCR, "darwin",
            "===== MACOS VISION OCR (PRIMARY) =====\n\nINVOICE\nNo 17\n\n"
            "===== STRUCTURED VISION OCR LINES =====\n\n" + INVOICE_SUMMARY},
           {"a scan elsewhere", "", INVOICE_OCR, "linux",
            "===== LOCAL OCR (PRIMARY) =====\n\nINVOICE\nNo 17\n\n===== STRUCTURED OCR LINES =====\n\n" + INVOICE_SUMMARY},
           {"a thin layer comes first", thin, INVOICE_OCR, "linux",
            "===== EMBEDDED PDF TEXT =====\n\nStamp: PAID\n\n===== LOCAL OCR (PRIMARY) =====\n\nINVOICE\nNo 17\n\n"
            "===== STRUCTURED OCR LINES =====\n\n" + INVOICE_SUMMARY},
           {"a useful layer is all, cut at 12,000", long_words, INVOICE_OCR, "linux",
            "===== EMBEDDED PDF TEXT =====\n\n" + long_words.substr(0, 12'000)},
           {"a long thin layer is cut at 7,000", long_digits, INVOICE_OCR, "linux",
            "===== EMBEDDED PDF TEXT =====\n\n" + long_digits.substr(0, 7'000) + "\n\n===== LOCAL OCR (PRIMARY) =====\n\n"
            "INVOICE\nNo 17\n\n===== STRUCTURED OCR LINES =====\n\n" + INVOICE_SUMMARY},
           {"OCR text is cut at 5,000, the summary never", "", long_ocr, "linux",
            "===== LOCAL OCR (PRIMARY) =====\n\n" + long_ocr_text.substr(0, 5'000) +
                "\n\n===== STRUCTURED OCR LINES =====\n\n" + INVOICE_SUMMARY},
           {"no image and a thin layer", thin, std::nullopt, "linux", "===== EMBEDDED PDF TEXT =====\n\nStamp: PAID"},
           {"no image and a long thin layer", long_digits, std::nullopt, "linux",
            "===== EMBEDDED PDF TEXT =====\n\n" + long_digits.substr(0, 7'000)},
           {"no image and no layer", "", std::nullopt, "linux", ""},
           {"OCR found nothing and no layer", "", StructuredOCR{}, "linux", ""},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(assemble_document_text(row.layer, row.ocr, row.platform), row.expected);
  }
}

TEST(DocumentTextRules, CutsCountCharacters) {
  // Each group "abé " has 4 characters in 5 bytes, so the cut at 12,000 characters keeps 3,000
  // groups, or 15,000 bytes. A cut counted in bytes would keep only 9,600 characters and fail the
  // length check below.
  const std::string accented = text::replace_all(words(12'100), "ab", "abé");  // a two-byte character a word
  const std::string text = assemble_document_text(accented, std::nullopt, "linux");
  EXPECT_EQ(text::length(text), text::length("===== EMBEDDED PDF TEXT =====\n\n") + 12'000);
  // A cut through the middle of a two-byte character would leave invalid UTF-8.
  EXPECT_TRUE(text::is_valid_utf8(text));
}

TEST(DocumentTextRules, MacOSAndLinuxDifferOnlyInTheOcrMarkers) {
  const std::string mac = assemble_document_text("Stamp", INVOICE_OCR, "darwin");
  std::string linux_text = assemble_document_text("Stamp", INVOICE_OCR, "linux");
  // Swapping the two OCR markers must turn one text into the other, which shows that the layer
  // section, the OCR text and the JSON do not depend on the platform.
  linux_text = text::replace_all(linux_text, PRIMARY_OCR_MARKER, LEGACY_PRIMARY_OCR_MARKER);
  linux_text = text::replace_all(linux_text, STRUCTURED_OCR_MARKER, LEGACY_STRUCTURED_OCR_MARKER);
  EXPECT_EQ(linux_text, mac);
}

// --- Real documents --------------------------------------------------------------------

WorkerSettings real_tools() { return fx::ocr_settings(TALVESH_PERNEL_PATH, 225); }

// Passes runs on to the real runner and notes which programs ran.
using CountingRunner = fx::RecordingRunner;

const fx::PageLines INVOICE_PAGE = {"INVOICE", "Date: 12 March 2024", "Total: 1,234.56"};

// Shared ground for the tests that run real tools: a temporary directory, settings that point at
// the OCR helper, and a sink that collects the reported messages. Members are built in the order
// they are declared and destroyed in reverse.
class DocumentTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a helper that was not built
    // gives this one hint and not a row of puzzling OCR mismatches.
    ASSERT_TRUE(fs::is_regular_file(TALVESH_PERNEL_PATH)) << "build pernel first: " << TALVESH_PERNEL_PATH;
  }

  // A text PDF whose page 1 layer is exactly `length` characters: a large
  // heading that OCR reads, and lines of words whose last line is adjusted.
  stdfs::path pdf_with_layer_of(size_t length) {
    const stdfs::path pdf = dir / ("layer-" + std::to_string(length) + ".pdf");
    // Writes the PDF with a last line of the given length and returns how many characters the
    // extractor finds. The file is overwritten on each call, so the final call decides what the
    // test reads.
    auto make = [&](size_t last) {
      fx::make_text_pdf(pdf, {{fx::TextLine("INVOICE", 72, 120, 36), fx::TextLine(words(60), 72, 200, 7),
                               fx::TextLine(words(60), 72, 212, 7), fx::TextLine(words(last), 72, 224, 7)}});
      return text::length(extract_embedded_document_text(pdf));
    };
    // The first try measures what the extractor makes of the layout, and the second corrects the
    // last line by the difference. If the first try measured 170, a target of 199 would give a
    // last line of 40 + 199 - 170 = 69 characters.
    const size_t measured = make(40);
    const size_t got = make(40 + length - measured);
    // The tests on either side of the threshold depend on the exact length, so the correction
    // itself is checked.
    EXPECT_EQ(got, length);
    return pdf;
  }

  fx::TempDir dir;
  ScopedSettings tools{real_tools()};
  std::vector<std::string> messages;
  // The sink writes into messages and so must be declared after it; being destroyed first, it is
  // gone before the vector is.
  report::ScopedSink sink{[this](std::string_view line) { messages.emplace_back(line); }};
};

TEST_F(DocumentTextTest, ATextPdfGivesItsLayerWithoutRenderingOrOcr) {
  const stdfs::path pdf = dir / "letter.pdf";
  std::vector<fx::TextLine> lines{"INVOICE"};
  // Twelve lines of at least 38 characters, each with seven words of two or more letters, lie well
  // above both limits of a useful layer.
  for (int i = 0; i < 12; ++i) lines.emplace_back("Line " + std::to_string(i) + " of the letter about the invoice");
  // The second page must leave no trace in the result, as only page 1 is read.
  fx::make_text_pdf(pdf, {lines, {"Second page"}});
  CountingRunner runner;
  // From here to the end of the test every program run is recorded, including those of the
  // expectations themselves.
  process::ScopedRunner use(runner);
  DocumentOCRCache cache;
  const std::string text = extract_document_text(pdf, &cache);
  EXPECT_EQ(text, "===== EMBEDDED PDF TEXT =====\n\n" + extract_embedded_document_text(pdf));
  EXPECT_THAT(text, HasSubstr("Line 11 of the letter"));
  EXPECT_THAT(runner.programs, ElementsAre("pdftotext", "pdftotext"));  // ours, then the check above
  EXPECT_TRUE(cache.rendered_pages.empty());
  EXPECT_TRUE(cache.page_vision.empty());
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(DocumentTextTest, ScansGiveTheOcrTextAndTheStructuredLines) {
  const fx::Image scan = fx::render_page(INVOICE_PAGE, 225);
  struct Row {
    const char* file;
    std::function<void(const stdfs::path&)> write;
  };
  // The same picture goes through four file formats, and all must give the same OCR text. Each
  // format gets a new cache, because the cache would not notice that the path has changed.
  for (const Row& row : std::vector<Row>{
           {"scan.png", [&](const stdfs::path& p) { fx::write_png(p, scan); }},
           {"scan.jpg", [&](const stdfs::path& p) { fx::write_jpeg(p, scan); }},
           {"scan.tif", [&](const stdfs::path& p) { fx::write_tiff(p, {scan}); }},
           {"scan.pdf", [&](const stdfs::path& p) { fx::make_image_pdf(p, {scan}); }},
       }) {
    SCOPED_TRACE(row.file);
    row.write(dir / row.file);
    DocumentOCRCache cache;
    const std::string text = extract_document_text(dir / row.file, &cache);
    // Asserted before the call to at() below, which would throw if OCR had not been stored under
    // page 1 and 225 dpi.
    ASSERT_EQ(cache.page_vision.count({1, 225}), 1u);
    const StructuredOCR& ocr = cache.page_vision.at({1, 225});
    EXPECT_EQ(ocr.text, "INVOICE\nDate: 12 March 2024\nTotal: 1,234.56");
    EXPECT_EQ(text, "===== LOCAL OCR (PRIMARY) =====\n\nINVOICE\nDate: 12 March 2024\nTotal: 1,234.56\n\n"
                    "===== STRUCTURED OCR LINES =====\n\n" +
                        structured_vision_summary(ocr.lines));
    // Reads the lines back out of the finished text with the reader function, so writer and reader
    // are tested against each other.
    const List structured = structured_ocr_lines(text);
    ASSERT_EQ(structured.size(), 3u);
    EXPECT_EQ(structured[2].as_table().get("text"), Value("Total: 1,234.56"));
    // Boxes from the bottom-left: the heading is near the top of the page.
    EXPECT_NEAR(ocr.lines[0].y, 1.0 - 96.0 / 842.0, 0.01);
    // With y growing upwards, the heading at about 0.886 must lie above the third line.
    EXPECT_GT(ocr.lines[0].y, ocr.lines[2].y);
    EXPECT_EQ(primary_ocr_text(text), ocr.text);
  }
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(DocumentTextTest, TheTextLayerThresholdDecidesWhetherOcrRuns) {
  // At 199 characters the layer is one short of useful, so the text must hold both the layer and
  // the OCR sections.
  const stdfs::path thin = pdf_with_layer_of(199);
  const std::string layer = extract_embedded_document_text(thin);
  ASSERT_FALSE(has_useful_pdf_text(layer));
  const std::string with_ocr = extract_document_text(thin);
  // Only the heading of the OCR text is fixed here; what OCR makes of the small print below it is
  // left open.
  EXPECT_THAT(with_ocr, StartsWith("===== EMBEDDED PDF TEXT =====\n\n" + layer +
                                   "\n\n===== LOCAL OCR (PRIMARY) =====\n\nINVOICE"));
  EXPECT_THAT(with_ocr, HasSubstr("\n\n===== STRUCTURED OCR LINES =====\n\n[{\"text\":\"INVOICE\""));

  const stdfs::path useful = pdf_with_layer_of(200);
  // One character more and the layer is the whole result, although the page still shows a heading
  // that OCR could read.
  EXPECT_EQ(extract_document_text(useful), "===== EMBEDDED PDF TEXT =====\n\n" + extract_embedded_document_text(useful));
  EXPECT_THAT(messages, IsEmpty());
}

TEST_F(DocumentTextTest, PagesAreRenderedAtTheConfiguredResolution) {
  fx::make_image_pdf(dir / "scan.pdf", {fx::render_page(INVOICE_PAGE, 150)});
  WorkerSettings settings = real_tools();
  settings.VISION_DPI = 150;
  // Replaces the fixture's settings until the end of this test, so both the rendering and the
  // cache key should use 150.
  ScopedSettings at_150(settings);
  DocumentOCRCache cache;
  EXPECT_THAT(extract_document_text(dir / "scan.pdf", &cache), HasSubstr("Date: 12 March 2024"));
  ASSERT_EQ(cache.rendered_pages.count({1, 150}), 1u);
  // The exact width is 595 * 150 / 72 = 1239.58 pixels.
  EXPECT_EQ(cache.rendered_pages.at({1, 150})->width, 1240);  // 595 points at 150 dpi, rounded up
}

TEST_F(DocumentTextTest, TheCacheDoesEveryStepOncePerDocument) {
  fx::make_image_pdf(dir / "scan.pdf", {fx::render_page(INVOICE_PAGE, 225)});
  CountingRunner runner;
  process::ScopedRunner use(runner);
  DocumentOCRCache cache;
  const std::string first = extract_document_text(dir / "scan.pdf", &cache);
  // The order shows the path of a scan: text layer, page count, rendering, OCR.
  EXPECT_THAT(runner.programs, ElementsAre("pdftotext", "pdfinfo", "pdftoppm", "pernel"));
  EXPECT_EQ(extract_document_text(dir / "scan.pdf", &cache), first);
  // The second call was served wholly from the cache, so the count has not moved.
  EXPECT_EQ(runner.programs.size(), 4u);

  // Rendering has run pdfinfo but does not fill cache.page_count, so the first of these two calls
  // runs it once more and the second does not.
  EXPECT_EQ(cached_page_count(dir / "scan.pdf", &cache), 1);
  EXPECT_EQ(cached_page_count(dir / "scan.pdf", &cache), 1);
  // This compares pointers, so the cache must hand out the very same image and not an equal copy.
  EXPECT_EQ(cached_render_page(dir / "scan.pdf", 1, 225, &cache), cache.rendered_pages.at({1, 225}));
  EXPECT_EQ(cached_render_page(dir / "scan.pdf", 2, 225, &cache), nullptr);  // no such page, stored as none
  EXPECT_EQ(cached_render_page(dir / "scan.pdf", 2, 225, &cache), nullptr);
  // Two runs were added: one for the page count and one for the first request for page 2. pdftoppm
  // was not started for the page that does not exist.
  EXPECT_THAT(runner.programs, ElementsAre("pdftotext", "pdfinfo", "pdftoppm", "pernel", "pdfinfo", "pdfinfo"));

  // Without a cache every step runs again.
  runner.programs.clear();
  EXPECT_EQ(extract_document_text(dir / "scan.pdf"), first);
  EXPECT_EQ(runner.programs.size(), 4u);
}

TEST_F(DocumentTextTest, ARenderingFailureIsReportedAndNotCached) {
  const stdfs::path scan = dir / "scan.png";
  // The name says PNG but the bytes are no image, so the text layer step passes and rendering
  // fails.
  fx::write_bytes(scan, "not yet a picture");
  DocumentOCRCache cache;
  EXPECT_EQ(extract_document_text(scan, &cache), "");
  EXPECT_THAT(messages, ElementsAre(StartsWith("Document rendering failed for scan.png: Cannot read image scan.png")));
  EXPECT_TRUE(cache.rendered_pages.empty());

  // The file is repaired under the same path and the same cache is used again. A stored failure
  // would make the next call return "" once more.
  fx::write_png(scan, fx::render_page(INVOICE_PAGE, 225));
  EXPECT_THAT(extract_document_text(scan, &cache), StartsWith("===== LOCAL OCR (PRIMARY) =====\n\nINVOICE\n"));
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(DocumentTextTest, AThinLayerThatCannotBeRenderedStandsAlone) {
  fx::make_text_pdf(dir / "thin.pdf", {{"Stamp: PAID"}});
  stdfs::create_directory(dir / "poppler");
  stdfs::create_symlink(fx::program_on_path("pdfinfo"), dir / "poppler" / "pdfinfo");
  // Two lines go to the error output on purpose: the report has to hold both in a single line,
  // joined by "; ".
  fx::write_bytes(dir / "poppler" / "pdftoppm", "#!/bin/sh\nprintf 'cannot render\\npage 1 is damaged\\n' >&2\nexit 1\n");
  ::chmod((dir / "poppler" / "pdftoppm").c_str(), 0755);
  WorkerSettings settings = real_tools();
  settings.PDFTOPPM_EXECUTABLE = (dir / "poppler" / "pdftoppm").string();
  ScopedSettings broken(settings);
  EXPECT_EQ(extract_document_text(dir / "thin.pdf"), "===== EMBEDDED PDF TEXT =====\n\nStamp: PAID");
  EXPECT_THAT(messages, ElementsAre("Document rendering failed for thin.pdf: pdftoppm gave no image for page 1 of "
                                    "thin.pdf (exit status 1): cannot render; page 1 is damaged"));
}

TEST_F(DocumentTextTest, NothingReadableGivesAnEmptyText) {
  // A blank page is rendered and passed to OCR without error, but there is no text, so no section
  // is written and nothing is reported.
  fx::write_png(dir / "blank.png", fx::render_page({}, 225));
  EXPECT_EQ(extract_document_text(dir / "blank.png"), "");
  EXPECT_THAT(messages, IsEmpty());

  WorkerSettings settings = real_tools();
  // The path names a file that was never created. The page still renders, and only the OCR step
  // comes back empty, with its own message.
  settings.PERNEL_EXECUTABLE = (dir / "no-pernel").string();
  ScopedSettings without_helper(settings);
  fx::write_png(dir / "scan.png", fx::render_page(INVOICE_PAGE, 225));
  EXPECT_EQ(extract_document_text(dir / "scan.png"), "");
  EXPECT_THAT(messages, ElementsAre("Local OCR helper is missing"));

  // Cleared so that the next check sees only the message of the last case.
  messages.clear();
  // The file does not exist, but its kind is rejected first, as the message shows.
  EXPECT_EQ(extract_document_text(dir / "notes.txt"), "");
  EXPECT_THAT(messages, ElementsAre(StartsWith("Document text could not be read for notes.txt: Unsupported")));
}

TEST_F(DocumentTextTest, TwoDocumentsAtOnceReadAsTheyDoOneAfterTheOther) {
  fx::write_png(dir / "scan.png", fx::render_page(INVOICE_PAGE, 225));
  fx::make_image_pdf(dir / "scan.pdf", {fx::render_page({"RECEIPT", "Paid: 12/03/2024"}, 225)});
  // These runs without a cache give the texts that the threads must reproduce.
  const std::string png_alone = extract_document_text(dir / "scan.png");
  const std::string pdf_alone = extract_document_text(dir / "scan.pdf");
  std::string png_together, pdf_together;
  // Each thread owns its cache and writes to its own string, and the strings are compared only
  // after both joins.
  std::thread png_thread([&] {
    DocumentOCRCache cache;
    png_together = extract_document_text(dir / "scan.png", &cache);
  });
  std::thread pdf_thread([&] {
    DocumentOCRCache cache;
    pdf_together = extract_document_text(dir / "scan.pdf", &cache);
  });
  png_thread.join();
  pdf_thread.join();
  EXPECT_EQ(png_together, png_alone);
  EXPECT_EQ(pdf_together, pdf_alone);
  EXPECT_THAT(pdf_alone, HasSubstr("RECEIPT\nPaid: 12/03/2024"));
}

TEST(DocumentTextCache, CropKeysRoundTheBoxToFourDecimals) {
  // The last values differ by 0.00000000001 and must still give the same key, while 0.99996 has to
  // match 1.0.
  EXPECT_EQ(crop_key(2, "date", {0.123449, 0.5, 0.99996, 0.12345}),
            crop_key(2, "date", {0.1234, 0.5, 1.0, 0.12345000001}));
  // The label counts too: two fields cropped from the same box need separate entries.
  EXPECT_NE(crop_key(2, "date", {0.1, 0.2, 0.3, 0.4}), crop_key(2, "name", {0.1, 0.2, 0.3, 0.4}));
}

}  // namespace
}  // namespace velmar
