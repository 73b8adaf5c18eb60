/*
 * Tests the choice of documents, PDF reading through Poppler, image reading, PNG output, crops and
 * the preview PDF. Many cases write small files into a temporary folder, call the public functions
 * and compare the result or the text of the DocumentError. Where the real programs would hide what
 * is asked of them, shell scripts that log their calls or a runner object that starts nothing take
 * their place. Settings are swapped through scoped objects, and a test may lay its own over those
 * of the fixture. The working folder and LD_LIBRARY_PATH belong to the whole process, so tests
 * that change them put them back.
 */
#include "velmar/document/document_sources.h"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fx = velmar::testing;

using fx::poppler_settings;

// The execute bit is set after writing, since without it the script could not be started as a
// program.
void write_script(const stdfs::path& path, const std::string& body) {
  fx::write_bytes(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Gives "(no error)" when the step ends normally, so a missing throw shows up as a plain text
// mismatch. Exceptions of other types are not caught and fail the test.
std::string error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const DocumentError& e) {
    return e.what();
  }
  return "(no error)";
}

// The 3 matches the three bytes a pixel of RGBImage. The conversion lets rendered pages be
// compared with fixture images by mean_difference.
fx::Image to_fixture(const RGBImage& image) {
  return fx::Image{image.width, image.height, 3, image.dpi, image.pixels};
}

// Mean absolute difference of two images of the same size, 0..255.
double mean_difference(const fx::Image& a, const fx::Image& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // EXPECT_EQ records a mismatch but goes on, so this return keeps the loop from reading past the
  // end of b. The 255 is above every tolerance used in these tests.
  if (a.width != b.width || a.height != b.height) return 255.0;
  double total = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return total / double(a.pixels.size());
}

// A pixel counts as ink only when all three channels are below 128, so light grey edges and strong
// single colours are left out.
size_t dark_pixels(const RGBImage& image) {
  size_t dark = 0;
  for (size_t i = 0; i < image.pixels.size(); i += 3)
    if (image.pixels[i] < 128 && image.pixels[i + 1] < 128 && image.pixels[i + 2] < 128) ++dark;
  return dark;
}

// A PNG whose header claims the given size; its pixel data is a stub, so
// only a reader that stops at the header gets anywhere with it.
std::string png_header_only(uint32_t width, uint32_t height) {
  // PNG stores numbers with the most significant byte first: 12470 is 0x30B6 and becomes 00 00 30
  // B6.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // A PNG chunk is length, type, data and checksum. The length counts the data alone while the
  // checksum covers type and data, which is why those two are joined first.
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(uint32_t(data.size())) + body + be32(uint32_t(crc));
  };
  std::string ihdr = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};  // 8-bit grey
  Bytef packed[64];
  uLongf packed_size = sizeof packed;
  const Bytef row[4] = {0, 0, 0, 0};
  // compress reads packed_size as the room available and sets it to the length written, which the
  // IDAT chunk below relies on. Four bytes make a valid zlib stream but are far too few for the
  // sizes claimed.
  compress(packed, &packed_size, row, sizeof row);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string(reinterpret_cast<char*>(packed), packed_size)) + chunk("IEND", "");
}

class DocumentSourcesTest : public ::testing::Test {
 protected:
  fx::TempDir dir;
  // Puts the Poppler settings for tests in force before each test body. Tests that need other
  // programs declare a further ScopedSettings of their own.
  ScopedSettings tools{poppler_settings()};
};

// --- Which paths are documents ------------------------------------------------------

TEST(DocumentKinds, ExtensionIsTheLastSuffixLowerCased) {
  struct Row {
    const char* path;
    const char* extension;
    bool supported;
  };
  for (const Row& row : std::vector<Row>{
           {"scan.PDF", ".pdf", true},
           {"a.tar.png", ".png", true},
           {"/x/photo.JPeG", ".jpeg", true},
           {"page.TIF", ".tif", true},
           {"picture.gif", ".gif", false},
           {"README", "", false},
           {".pdf", "", false},   // a hidden file without a suffix
           {"letter.", "", false},
           {"folder.pdf/notes", "", false},
       }) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(document_extension(row.path), row.extension);
    // Asked without require_file, so none of these names has to exist on disk.
    EXPECT_EQ(is_supported_document(row.path), row.supported);
  }
}

TEST(DocumentKinds, UnsupportedTypesAreRefusedByName) {
  // Opening goes by the name alone, so the files named here need not exist and the error can only
  // be about the extension.
  EXPECT_EQ(error_of([] { open_document_source("picture.gif"); }),
            "Unsupported document type .gif; expected .pdf, .jpg, .jpeg, .png, .tif, .tiff");
  EXPECT_EQ(error_of([] { open_document_source("README"); }),
            "Unsupported document type (none); expected .pdf, .jpg, .jpeg, .png, .tif, .tiff");
  // dynamic_cast gives null for the wrong class, so this checks which source was chosen. Upper
  // case must not matter, as document_extension lower-cases first.
  EXPECT_NE(dynamic_cast<PDFDocumentSource*>(open_document_source("x.PDF").get()), nullptr);
  EXPECT_NE(dynamic_cast<RasterDocumentSource*>(open_document_source("x.tiff").get()), nullptr);
}

TEST_F(DocumentSourcesTest, ArgumentsGiveEachExistingDocumentOnce) {
  // The contents do not matter: selection looks at the name, the kind of file and its identity,
  // and does not read it.
  fx::write_bytes(dir / "a.pdf", "%PDF-1.4 a");
  fx::write_bytes(dir / "c.png", "png");
  fx::write_bytes(dir / "notes.txt", "text");
  stdfs::create_directory(dir / "x.pdf");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "a.pdf", dir / "link-to-a.pdf");
  // A symbolic link resolves to its target's path, while a hard link keeps a path of its own. Only
  // the device and inode check can recognise this one.
  stdfs::create_hard_link(dir / "a.pdf", dir / "hard-a.pdf");
  // A supported name with no regular file behind it, so require_file has to drop it.
  stdfs::create_symlink(dir / "missing.pdf", dir / "dangling.pdf");

  struct Row {
    const char* name;
    std::vector<stdfs::path> arguments;
    std::vector<stdfs::path> expected;
  };
  // Results are compared as paths in order, so each row also checks that the spelling of the first
  // argument is returned rather than the resolved path.
  for (const Row& row : std::vector<Row>{
           {"a folder named x.pdf is not a document", {dir / "x.pdf", dir / "c.png"}, {dir / "c.png"}},
           {"a symbolic link after its target counts once", {dir / "a.pdf", dir / "link-to-a.pdf"}, {dir / "a.pdf"}},
           {"the first spelling is kept", {dir / "link-to-a.pdf", dir / "a.pdf"}, {dir / "link-to-a.pdf"}},
           {"a hard link is the same document", {dir / "a.pdf", dir / "hard-a.pdf"}, {dir / "a.pdf"}},
           {"a path through .. is the same document", {dir / "sub" / ".." / "a.pdf", dir / "a.pdf"},
            {dir / "sub" / ".." / "a.pdf"}},
           {"repeats, missing files, dangling links and other kinds are dropped",
            {dir / "c.png", dir / "missing.pdf", dir / "dangling.pdf", dir / "notes.txt", dir / "c.png",
             dir / "a.pdf"},
            {dir / "c.png", dir / "a.pdf"}},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(supported_document_paths(row.arguments, "linux"), row.expected);
  }
}

TEST_F(DocumentSourcesTest, OnWindowsNamesDifferingInLetterCaseAreOneDocument) {
  fx::write_bytes(dir / "a.pdf", "one");
  fx::write_bytes(dir / "A.pdf", "two");  // a second file here; one name on a folding disk
  // The folded path keys are equal, so the second file is dropped although its inode differs. On
  // "linux" neither key matches and both stay.
  EXPECT_EQ(supported_document_paths({dir / "a.pdf", dir / "A.pdf"}, "win32"), std::vector<stdfs::path>{dir / "a.pdf"});
  EXPECT_EQ(supported_document_paths({dir / "a.pdf", dir / "A.pdf"}, "linux"),
            (std::vector<stdfs::path>{dir / "a.pdf", dir / "A.pdf"}));
}

// --- PDFs ------------------------------------------------------------------------------

TEST_F(DocumentSourcesTest, PdfPagesAndTextLayersComeFromPoppler) {
  const stdfs::path pdf = dir / "letter.pdf";
  // Each inner list is one page, so this document has three pages and the first holds two lines.
  fx::make_text_pdf(pdf, {{"INVOICE", "Date: 12 March 2024"}, {"Page two"}, {"Total: 1,234.56"}});
  EXPECT_EQ(document_page_count(pdf), 3);
  // The pattern allows blank lines between the two texts, as -layout keeps vertical gaps.
  // MatchesRegex covers the whole string, so leftover white space at either end would fail.
  EXPECT_THAT(extract_embedded_document_text(pdf), ::testing::MatchesRegex("INVOICE\n+Date: 12 March 2024"));
  EXPECT_EQ(extract_embedded_document_text(pdf, 3), "Total: 1,234.56");

  struct Row {
    const char* name;
    int page;
  };
  for (const Row& row : std::vector<Row>{{"page 0 (pdftotext would read the whole file)", 0},
                                         {"a negative page", -2},
                                         {"a page past the end", 4}}) {
    // Pages 0 and -2 return before a program starts; page 4 reaches pdftotext. Callers see "" in
    // both cases.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extract_embedded_document_text(pdf, row.page), "");
  }
}

TEST_F(DocumentSourcesTest, PdfReadingFallsBackWhenPopplerCannot) {
  const stdfs::path corrupt = dir / "broken.pdf";
  fx::make_corrupt_pdf(corrupt);
  EXPECT_EQ(document_page_count(corrupt), 1);
  EXPECT_EQ(extract_embedded_document_text(corrupt), "");
  // The same file that counts as one page is refused by rendering, because pdfinfo prints no Pages
  // line for it.
  EXPECT_THAT(error_of([&] { render_document_page(corrupt); }), HasSubstr("pdfinfo gave no page count for broken.pdf"));

  const stdfs::path pdf = dir / "letter.pdf";
  fx::make_text_pdf(pdf, {{"INVOICE"}, {"two"}});
  // Paths to programs that do not exist make the start itself fail, the case in which run_or_none
  // gives an empty result. The PDF is a good one with two pages, so an answer of 1 can only be the
  // fallback.
  WorkerSettings missing = poppler_settings();
  missing.PDFINFO_EXECUTABLE = (dir / "no-such-pdfinfo").string();
  missing.PDFTOTEXT_EXECUTABLE = (dir / "no-such-pdftotext").string();
  ScopedSettings without_programs(missing);
  EXPECT_EQ(document_page_count(pdf), 1);
  EXPECT_EQ(extract_embedded_document_text(pdf), "");
}

TEST_F(DocumentSourcesTest, ADocumentNamedLikeAnOptionIsReadAsADocument) {
  const stdfs::path pdf = dir / "-f.pdf";
  fx::make_text_pdf(pdf, {{"INVOICE"}, {"Second page"}});
  const stdfs::path previous = stdfs::current_path();
  // The bare name "-f.pdf" works only from inside its folder. Results are collected first and
  // checked after the old folder is back, so the checks do not run in the changed one.
  stdfs::current_path(dir.path());
  const int pages = document_page_count("-f.pdf");
  const std::string text = extract_embedded_document_text("-f.pdf", 2);
  const std::optional<RGBImage> image = render_document_page("-f.pdf", 1, 30);
  stdfs::current_path(previous);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(text, "Second page");
  EXPECT_TRUE(image.has_value());
}

TEST_F(DocumentSourcesTest, PdfPagesRenderAtTheRequestedResolution) {
  const stdfs::path pdf = dir / "letter.pdf";
  fx::make_text_pdf(pdf, {{"INVOICE"}, {"Second page"}});
  // A PDF point is 1/72 inch, so a width of 595 points gives 595 / 72 * 100 = 826.4 pixels before
  // rounding.
  const std::optional<RGBImage> page = render_document_page(pdf, 2, 100);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->width, 827);  // 595 points at 100 dpi, rounded up
  EXPECT_EQ(page->height, 1170);
  EXPECT_EQ(page->dpi, 100);
  // Guards against a blank page of the right size.
  EXPECT_GT(dark_pixels(*page), 200u);
  // A page past the end is an empty result, while page 0 is a wrong call and throws.
  EXPECT_FALSE(render_document_page(pdf, 3, 100).has_value());
  EXPECT_EQ(error_of([&] { render_document_page(pdf, 0, 100); }), "Document page numbers start at 1");
}

// Poppler stand-ins in one folder: pdfinfo prints the given output, both
// record that they ran and with which LD_LIBRARY_PATH.
// A one-page PDF whose crop box is a part of its media box.
std::string cropped_page_pdf() {
  // The crop box is 300 by 400 points inside a media box of 600 by 800, so the size of the image
  // tells which of the two was rendered.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /CropBox [100 200 400 600] >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(objects); ++i) {
    // Taken before the object is appended, because a cross-reference entry holds the byte position
    // at which its object begins.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so three objects make four entries; /Size in the trailer
  // has to agree.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes long: ten digits, a space, five digits, a space, the
    // letter n and a two-byte line end, here a space and a line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST_F(DocumentSourcesTest, APageImageShowsTheCropBoxAsAViewerDoes) {
  // Boxes drawn in review are fractions of the crop box: the page image must cover exactly it.
  const stdfs::path pdf = dir / "cropped.pdf";
  testing::write_bytes(pdf, cropped_page_pdf());
  // At 72 dpi one point is one pixel, so the crop box gives 400 - 100 = 300 by 600 - 200 = 400.
  const std::optional<RGBImage> page = render_document_page(pdf, 1, 72);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->width, 300);
  EXPECT_EQ(page->height, 400);
}

// Puts logging scripts in place of pdfinfo and pdftoppm, so a test can see which of them ran, in
// which order and with which library path. Call install before rendering; until then the settings
// of the base fixture apply.
class FakePopplerTest : public DocumentSourcesTest {
 protected:
  void install(const std::string& pdfinfo_output) {
    stdfs::create_directory(dir / "poppler");
    // Without a colon, ${LD_LIBRARY_PATH-(unset)} prints "(unset)" for a missing variable but
    // nothing for an empty one, so the log tells them apart. The output text is a printf format in
    // single quotes: "\\n" in a test becomes a line feed here, and the text must hold no quote or
    // percent sign.
    write_script(dir / "poppler" / "pdfinfo",
                 "echo \"pdfinfo ${LD_LIBRARY_PATH-(unset)}\" >> '" + log().string() + "'\nprintf '" + pdfinfo_output +
                     "'\n");
    // Prints no image and fails, so a rendering that gets this far ends in the "gave no image"
    // error.
    write_script(dir / "poppler" / "pdftoppm", "echo pdftoppm >> '" + log().string() + "'\nexit 1\n");
    WorkerSettings settings = poppler_settings();
    // Setting pdftoppm alone is enough for rendering, as render_page takes pdfinfo from the same
    // folder.
    settings.PDFTOPPM_EXECUTABLE = (dir / "poppler" / "pdftoppm").string();
    fake.emplace(settings);
    fx::write_bytes(dir / "doc.pdf", "%PDF-1.4");
  }
  stdfs::path log() const { return dir / "calls.log"; }
  // The log is created by the first script that runs, so a missing file reads as "" and means that
  // none did.
  std::string calls() const { return fs::try_read_file(log()).value_or(""); }
  // Optional because the settings are made in install, after the folder exists. As a member of the
  // derived class it is destroyed before the settings of the base fixture.
  std::optional<ScopedSettings> fake;
};

TEST_F(FakePopplerTest, APdfReportingNoPagesHasOnePageButNoImage) {
  install("Title: x\\nPages: 0\\n");
  WorkerSettings settings = poppler_settings();
  // page_count uses PDFINFO_EXECUTABLE, which install leaves alone, so counting is pointed at the
  // script here too.
  settings.PDFINFO_EXECUTABLE = (dir / "poppler" / "pdfinfo").string();
  settings.PDFTOPPM_EXECUTABLE = (dir / "poppler" / "pdftoppm").string();
  ScopedSettings both(settings);
  // One output, two readings: page_count raises the reported 0 to 1, while render_page keeps the 0
  // and returns no image for page 1.
  EXPECT_EQ(document_page_count(dir / "doc.pdf"), 1);
  EXPECT_FALSE(render_document_page(dir / "doc.pdf", 1, 100).has_value());
  EXPECT_THAT(calls(), Not(HasSubstr("pdftoppm")));
  // The single counted page yields no image, so the preview has nothing to hold and must fail
  // without leaving a file behind.
  EXPECT_EQ(error_of([&] { write_document_preview_pdf(dir / "doc.pdf", dir / "preview.pdf"); }),
            "No preview pages could be read from doc.pdf");
  EXPECT_FALSE(fs::lexists(dir / "preview.pdf"));
}

TEST_F(FakePopplerTest, PageZeroIsRefusedBeforeAnyProgramRuns) {
  install("Pages: 3\\n");
  // The page number is checked before pdfinfo is started, so the log has to stay empty.
  EXPECT_EQ(error_of([&] { render_document_page(dir / "doc.pdf", 0, 100); }), "Document page numbers start at 1");
  EXPECT_EQ(calls(), "");
}

TEST_F(FakePopplerTest, PopplerFolderGoesInFrontOfTheLibraryPathWithoutAnEmptyEntry) {
  install("Pages: 3\\n");
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::string folder = (dir / "poppler").string();
  struct Row {
    const char* name;
    std::optional<std::string> old_value;
    std::string expected;
  };
  for (const Row& row : std::vector<Row>{{"unset", std::nullopt, folder},
                                         {"empty", "", folder},
                                         {"set", "/opt/lib", folder + ":/opt/lib"}}) {
    SCOPED_TRACE(row.name);
    if (row.old_value) ::setenv("LD_LIBRARY_PATH", row.old_value->c_str(), 1);
    else ::unsetenv("LD_LIBRARY_PATH");
    // Clears the lines of the previous row. In the first round there is no log yet, and remove
    // simply returns false.
    stdfs::remove(log());
    // The error is expected, as the script gives no image; it also proves that rendering got past
    // pdfinfo to the second program.
    EXPECT_THAT(error_of([&] { render_document_page(dir / "doc.pdf", 1, 100); }),
                HasSubstr("pdftoppm gave no image for page 1 of doc.pdf (exit status 1)"));
    // Only the pdfinfo script logs the library path. Both programs are run with the same options,
    // so one check serves for both.
    EXPECT_EQ(calls(), "pdfinfo " + row.expected + "\npdftoppm\n");
  }
  if (restore) ::setenv("LD_LIBRARY_PATH", restore->c_str(), 1);
  else ::unsetenv("LD_LIBRARY_PATH");
}

TEST(PopplerPrograms, TakenFromTheConfiguredFolderOnlyForAnExistingAbsolutePath) {
  fx::TempDir dir;
  // An empty file will do: poppler_programs tests that the path is a regular file but does not run
  // it, nor does it look for pdfinfo beside it.
  fx::write_bytes(dir / "pdftoppm", "");
  const std::string configured = (dir / "pdftoppm").string();
  PopplerPrograms found = poppler_programs(configured, "linux");
  EXPECT_EQ(found.folder, dir.path());
  EXPECT_EQ(found.pdfinfo, (dir / "pdfinfo").string());
  EXPECT_EQ(found.pdftoppm, configured);
  // The platform name only changes the suffix of the names that are built; pdfinfo.exe does not
  // have to exist.
  EXPECT_EQ(poppler_programs(configured, "win32").pdfinfo, (dir / "pdfinfo.exe").string());

  const stdfs::path previous = stdfs::current_path();
  stdfs::current_path(dir.path());
  // The file exists relative to the working folder, so only the test for an absolute path keeps
  // that folder from being used.
  PopplerPrograms bare = poppler_programs("pdftoppm", "linux");  // a file of that name is here
  stdfs::current_path(previous);
  EXPECT_FALSE(bare.folder.has_value());
  EXPECT_EQ(bare.pdfinfo, "pdfinfo");
  EXPECT_EQ(bare.pdftoppm, "pdftoppm");
  EXPECT_FALSE(poppler_programs((dir / "missing").string(), "linux").folder.has_value());
}

// Records what rendering asks of its children and answers like a program
// that was killed after its time-out.
class TimingOutRunner : public process::Runner {
 public:
  process::RunResult run(const std::vector<std::string>& argv, const process::RunOptions& options) override {
    // Just the file name is kept, so the expectations do not depend on where Poppler is installed.
    programs.push_back(stdfs::path(argv.at(0)).filename().string());
    timeouts.push_back(options.timeout_seconds);
    process::RunResult result;
    result.timed_out = true;
    // 128 + 9, the status a shell reports for a process ended by SIGKILL. The code under test
    // looks at timed_out first.
    result.exit_code = 137;
    return result;
  }
  std::vector<std::string> programs;
  // Optional like the value in the options, so a run started without a time-out would show as
  // empty instead of as a number.
  std::vector<std::optional<double>> timeouts;
};

TEST_F(DocumentSourcesTest, RenderingRunsHaveATimeOutAndATimedOutRunIsAnError) {
  TimingOutRunner runner;
  process::ScopedRunner use(runner);
  // doc.pdf is not created in this test; the runner answers without looking at a file.
  EXPECT_EQ(error_of([&] { render_document_page(dir / "doc.pdf", 1, 100); }),
            "pdfinfo did not finish within 120 seconds for doc.pdf");
  EXPECT_EQ(document_page_count(dir / "doc.pdf"), 1);
  EXPECT_EQ(extract_embedded_document_text(dir / "doc.pdf"), "");
  // The first pdfinfo belongs to rendering, which stops there, so pdftoppm is missing from the
  // list. The second comes from page_count and pdftotext from the text layer, each with its own
  // time-out.
  EXPECT_THAT(runner.programs, ElementsAre("pdfinfo", "pdfinfo", "pdftotext"));
  EXPECT_THAT(runner.timeouts, ElementsAre(120.0, 10.0, 20.0));
}

// --- Images ----------------------------------------------------------------------------

fx::Image sample_page(double dpi = 60) {
  // The text starts away from the page edges, which leaves the top-left corner white for the
  // corner check further down.
  return fx::render_page({{"INVOICE", 72, 96, 40}, {"Total: 1,234.56", 72, 700}}, dpi);
}

TEST_F(DocumentSourcesTest, ImagePagesAreFramesAndOutOfRangePagesAreErrors) {
  const fx::Image page = sample_page();
  fx::write_png(dir / "page.png", page);
  // The frames differ in their text, so a reader that returned the first frame for each page would
  // fail the comparisons below.
  fx::Image other = fx::render_page({{"Second", 300, 500, 30}}, 60);
  fx::Image third = fx::render_page({{"Third", 100, 300, 30}}, 60);
  fx::write_tiff(dir / "pages.tif", {page, other, third});

  EXPECT_EQ(document_page_count(dir / "page.png"), 1);
  EXPECT_EQ(document_page_count(dir / "pages.tif"), 3);
  EXPECT_EQ(extract_embedded_document_text(dir / "page.png"), "");
  EXPECT_LT(mean_difference(to_fixture(*render_document_page(dir / "pages.tif", 2)), other), 0.5);
  EXPECT_LT(mean_difference(to_fixture(*render_document_page(dir / "pages.tif", 3)), third), 0.5);

  struct Row {
    const char* file;
    int page;
    const char* error;
  };
  // Unlike a PDF, an image throws for a page past the end instead of giving an empty result, and
  // the message states how many pages it has.
  for (const Row& row : std::vector<Row>{
           {"page.png", 3, "Page 3 is outside this 1-page image"},
           {"pages.tif", 4, "Page 4 is outside this 3-page image"},
           {"page.png", 0, "Document page numbers start at 1"},
       }) {
    SCOPED_TRACE(std::string(row.file) + " page " + std::to_string(row.page));
    EXPECT_EQ(error_of([&] { render_document_page(dir / row.file, row.page); }), row.error);
  }
}

TEST_F(DocumentSourcesTest, ImagesComeOutUprightOpaqueAndAtTheirOwnSize) {
  const fx::Image page = sample_page();
  struct Row {
    const char* name;
    std::function<void(const stdfs::path&)> write;
    double tolerance;  // JPEG is lossy
  };
  // All rows are compared with the same upright page, so ignoring the orientation of a turned or
  // mirrored file would give another size or a large difference. The lossless rows allow no
  // difference at all.
  for (const Row& row : std::vector<Row>{
           {"page.png", [&](const stdfs::path& p) { fx::write_png(p, page); }, 0.0},
           {"transparent.png", [&](const stdfs::path& p) { fx::write_png(p, fx::with_transparent_background(page)); },
            1.0},
           {"upright.jpg", [&](const stdfs::path& p) { fx::write_jpeg(p, page); }, 3.0},
           {"turned-90.jpg", [&](const stdfs::path& p) { fx::write_jpeg(p, page, {92, 6}); }, 3.0},
           {"turned-180.jpeg", [&](const stdfs::path& p) { fx::write_jpeg(p, page, {92, 3}); }, 3.0},
           {"turned-270.jpg", [&](const stdfs::path& p) { fx::write_jpeg(p, page, {92, 8}); }, 3.0},
           {"mirrored.jpg", [&](const stdfs::path& p) { fx::write_jpeg(p, page, {92, 2}); }, 3.0},
           {"page.tiff", [&](const stdfs::path& p) { fx::write_tiff(p, {page}); }, 0.0},
       }) {
    SCOPED_TRACE(row.name);
    row.write(dir / row.name);
    // The requested resolution does not matter: the image's own pixels are used.
    const std::optional<RGBImage> rendered = render_document_page(dir / row.name, 1, 300);
    ASSERT_TRUE(rendered.has_value());
    const fx::Image got = to_fixture(*rendered);
    EXPECT_LE(mean_difference(got, page), row.tolerance);
    // If transparency were dropped instead of laid on white, the hidden colour of the pixel could
    // show here.
    const uint8_t* corner = got.pixel(0, 0);  // white, never black
    EXPECT_GE(std::min({corner[0], corner[1], corner[2]}), 250);
  }
  // The first line is at the top-left: after turning, the dark ink must be there.
  const RGBImage turned = *render_document_page(dir / "turned-90.jpg");
  // The page is taller than it is wide, so a quarter turn left undone would show as a landscape
  // size.
  EXPECT_LT(turned.width, turned.height);
}

TEST_F(DocumentSourcesTest, UnreadableImagesAreErrorsNamingTheFile) {
  fx::write_bytes(dir / "text.png", "only words, no picture");
  // The extension sends this file to the image reader although it holds a PDF; the reader goes by
  // the content and must refuse it.
  fx::make_text_pdf(dir / "pdf-inside.png", {{"INVOICE"}});
  fx::write_png(dir / "good.png", sample_page());
  const std::string good = fs::read_file(dir / "good.png");
  // Half of the file still begins like a PNG, so it is recognised and fails later, while being
  // read. Only the start of the message is compared, as the rest is left open.
  fx::write_bytes(dir / "cut.png", good.substr(0, good.size() / 2));

  struct Row {
    const char* file;
    const char* error;
  };
  for (const Row& row : std::vector<Row>{
           {"text.png", "Cannot read image text.png: not a JPEG, PNG or TIFF image"},
           {"pdf-inside.png", "Cannot read image pdf-inside.png: not a JPEG, PNG or TIFF image"},
           {"missing.png", "Cannot read image missing.png: no such file"},
           {"cut.png", "Cannot read image cut.png: "},
       }) {
    SCOPED_TRACE(row.file);
    EXPECT_THAT(error_of([&] { render_document_page(dir / row.file); }), ::testing::StartsWith(row.error));
  }
  // Counting throws for an unreadable image, whereas a broken PDF counts as one page.
  EXPECT_THAT(error_of([&] { document_page_count(dir / "text.png"); }), HasSubstr("text.png"));
}

TEST_F(DocumentSourcesTest, ImagesBeyondThePixelLimitAreRefusedBeforeDecoding) {
  // 14351 x 12470 is exactly the limit; one more row is over it.
  fx::write_bytes(dir / "at-limit.png", png_header_only(14351, 12470));
  // One more row adds 14351 pixels: 178956970 + 14351 = 178971321, the number in the message.
  fx::write_bytes(dir / "bomb.png", png_header_only(14351, 12471));
  // The pixel data is a stub, so this count can succeed only when it is taken without decoding the
  // pixels.
  EXPECT_EQ(document_page_count(dir / "at-limit.png"), 1);
  const std::string refused =
      "Image size (178971321 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack.";
  EXPECT_EQ(error_of([&] { document_page_count(dir / "bomb.png"); }), refused);
  EXPECT_EQ(error_of([&] { render_document_page(dir / "bomb.png"); }), refused);
}

TEST_F(DocumentSourcesTest, PngBytesKeepPixelsAndResolution) {
  // 3 x 2 pixels take 18 bytes. Their values differ enough to reveal swapped channels, rows or
  // columns.
  RGBImage image{3, 2, 225.0, {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90}};
  fx::write_bytes(dir / "round.png", encode_png(image));
  // Equality includes the dpi. PNG stores whole pixels per metre: 225 / 0.0254 = 8858.3 is kept as
  // 8858, which is 224.99 dpi, so the reader has to round back to 225.
  EXPECT_EQ(*render_document_page(dir / "round.png"), image);
  image.dpi = 0;
  fx::write_bytes(dir / "unknown.png", encode_png(image));
  EXPECT_EQ(render_document_page(dir / "unknown.png")->dpi, 0.0);
  // A 2 x 2 image needs 12 bytes, but only 3 are given; the mismatch has to throw rather than be
  // written out.
  EXPECT_THROW(encode_png(RGBImage{2, 2, 0, {1, 2, 3}}), DocumentError);
}

TEST_F(DocumentSourcesTest, CropsAreCutClippedAndEnlarged) {
  // Four white pixels around a black one, on a 3 x 3 image at 100 dpi.
  RGBImage image{3, 3, 100.0, std::vector<uint8_t>(27, 255)};
  // The middle pixel (1, 1) begins at byte (1 * 3 + 1) * 3 = 12 and ends at byte 14.
  for (int i = 12; i < 15; ++i) image.pixels[i] = 0;
  const std::optional<RGBImage> whole = enlarged_crop(image, {0, 0, 3, 3}, 4);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 12);
  EXPECT_EQ(whole->height, 12);
  EXPECT_EQ(whole->dpi, 400.0);
  int darkest = 255;  // the middle stays dark
  // Enlarged four times, the middle pixel covers 4 to 7 in both directions. Bicubic interpolation
  // blurs its rim, so the darkest value is checked and not each pixel.
  for (int y = 4; y < 8; ++y)
    for (int x = 4; x < 8; ++x) darkest = std::min<int>(darkest, whole->pixel(x, y)[0]);
  EXPECT_LT(darkest, 64);
  // The edges repeat the image's own pixels: no dark border.
  for (int at = 0; at < 12; ++at) {
    for (auto [x, y] : {std::pair{at, 0}, std::pair{at, 11}, std::pair{0, at}, std::pair{11, at}})
      EXPECT_GT(whole->pixel(x, y)[0], 200) << x << "," << y;
  }

  // Clipped to the 3 x 3 image, this leaves columns 2 to 3 and rows 0 to 1 with exclusive ends:
  // one pixel, which becomes 4 x 4.
  const std::optional<RGBImage> clipped = enlarged_crop(image, {2, -5, 9, 1}, 4);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->width, 4);
  EXPECT_EQ(clipped->height, 4);
  // Zero width, right before left, and a rectangle wholly to the right of the image: each is empty
  // after clipping and gives no crop instead of an error.
  for (const PixelRect& empty : {PixelRect{1, 1, 1, 3}, PixelRect{2, 2, 1, 3}, PixelRect{5, 0, 9, 3}})
    EXPECT_FALSE(enlarged_crop(image, empty, 4).has_value());
  EXPECT_THROW(enlarged_crop(RGBImage{2, 2, 0, {1, 2, 3}}, {0, 0, 1, 1}, 4), DocumentError);
}

// --- Preview --------------------------------------------------------------------------

std::string pdfinfo_of(const stdfs::path& pdf) {
  process::RunOptions options;
  options.timeout_seconds = 30;
  // With a page range pdfinfo prints a size line for each page, such as "Page    2 size:", which
  // the preview test looks for.
  return process::run({fx::program_on_path("pdfinfo"), "-f", "1", "-l", "9", pdf.string()}, options).out;
}

TEST_F(DocumentSourcesTest, PreviewHoldsEveryPageAt150Dpi) {
  const fx::Image first = fx::render_page({{"First"}}, 75);
  const fx::Image second = fx::render_page({{"Second"}}, 75);
  fx::write_tiff(dir / "scan.tif", {first, second});
  EXPECT_EQ(write_document_preview_pdf(dir / "scan.tif", dir / "preview.pdf"), dir / "preview.pdf");
  const std::string info = pdfinfo_of(dir / "preview.pdf");
  EXPECT_THAT(info, HasSubstr("Pages:           2"));
  // 620 x 878 pixels placed at 150 dpi.
  EXPECT_THAT(info, HasSubstr("Page    2 size:  297.6 x 421.44 pts"));

  // The preview shows the page: rendered back at 150 dpi it is the image.
  const std::optional<RGBImage> back = render_document_page(dir / "preview.pdf", 2, 150);
  ASSERT_TRUE(back.has_value());
  // The tolerance leaves room for small changes on the way into the PDF and back, yet a wrong or
  // shifted page would exceed it.
  EXPECT_LT(mean_difference(to_fixture(*back), second), 2.0);

  fx::write_bytes(dir / "text.png", "no picture");
  // Counting the pages already throws for this file, before the PDF writer is called, so no
  // destination file may appear.
  EXPECT_THAT(error_of([&] { write_document_preview_pdf(dir / "text.png", dir / "none.pdf"); }),
              HasSubstr("text.png"));
  EXPECT_FALSE(fs::lexists(dir / "none.pdf"));
}

}  // namespace
}  // namespace velmar
