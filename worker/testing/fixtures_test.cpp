/*
 * Checks the fixture writers by reading their files back with other programs: poppler's pdfinfo
 * and pdftotext for PDFs, libvips for images. The poppler tools must therefore be installed where
 * the tests run. Each test writes into its own temporary folder, then compares page counts, text,
 * sizes or single pixels with what it asked for. Tolerances allow for rounding to whole pixels,
 * font metrics and JPEG loss.
 */
#include "testing/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vips/vips8>

#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Leaves judging the exit code to the caller, since one test wants pdfinfo to fail.
process::RunResult run_tool(const std::vector<std::string>& argv) {
  process::RunOptions options;
  options.timeout_seconds = 30.0;
  return process::run(argv, options);
}

int pdf_pages(const stdfs::path& pdf) {
  process::RunResult info = run_tool({"pdfinfo", pdf.string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // MULTILINE lets ^ match at the start of any output line, as the page count is not on the first.
  // Without a match the result is -1, which fails the caller's comparison instead of throwing.
  auto match = re::Regex(R"(^Pages:\s*(\d+))", re::MULTILINE).search(info.out);
  return match ? std::stoi(match->str(1)) : -1;
}

std::vector<std::string> pdf_text_lines(const stdfs::path& pdf, int page) {
  // The same number as first and last page limits the output to that page; the final "-" sends it
  // to standard output.
  process::RunResult text = run_tool({"pdftotext", "-f", std::to_string(page), "-l",
                                      std::to_string(page), "-layout", pdf.string(), "-"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  std::vector<std::string> lines;
  for (const std::string& line : velmar::text::split(text.out, "\n")) {
    // pdftotext ends a page with a form feed and -layout fills gaps with blank lines. Stripping
    // both leaves just the printed lines, and an empty list for a page without text.
    std::string kept = velmar::text::rstrip(line, " \f");
    if (!kept.empty()) lines.push_back(kept);
  }
  return lines;
}

// libvips may read pixels only when they are asked for, so the file has to outlive the image.
// Images local to a test meet this, because `dir` goes after the test body ends.
vips::VImage load(const stdfs::path& path, vips::VOption* options = nullptr) {
  return vips::VImage::new_from_file(path.c_str(), options);
}

class FixturesTest : public ::testing::Test {
 protected:
  // Tests call libvips directly as well as through the writers, so it is started before the first
  // of them; starting it again inside the fixtures does no harm.
  static void SetUpTestSuite() { VIPS_INIT("fixtures_test"); }
  // GoogleTest builds a new fixture object for each test, so file names cannot clash between
  // tests.
  TempDir dir;
};

TEST_F(FixturesTest, TextPdfReadsBackExactlyPageByPage) {
  const stdfs::path pdf = dir / "letter.pdf";
  make_text_pdf(pdf, {{"INVOICE", "Date: 12 March 2024", "Total: 1,234.56"},
                      {"Page two", "Straße café Ærø"}});

  EXPECT_EQ(pdf_pages(pdf), 2);
  EXPECT_THAT(pdf_text_lines(pdf, 1), ElementsAre("INVOICE", "Date: 12 March 2024", "Total: 1,234.56"));
  EXPECT_THAT(pdf_text_lines(pdf, 2), ElementsAre("Page two", "Straße café Ærø"));
}

TEST_F(FixturesTest, TextPdfPlacesPositionedLinesWhereAsked) {
  const stdfs::path pdf = dir / "placed.pdf";
  // A line placed low on the page comes after a flowing line, whatever the order given.
  make_text_pdf(pdf, {{TextLine("Footer note", 72, 780), TextLine("Reference 77", 72, 100)}});

  // The footer was passed first but sits at y 780, below the reference at y 100; the extracted
  // order follows the position on the page.
  EXPECT_THAT(pdf_text_lines(pdf, 1), ElementsAre("Reference 77", "Footer note"));
  process::RunResult bbox = run_tool({"pdftotext", "-bbox", pdf.string(), "-"});
  // The -bbox output wraps each word in its own element with its coordinates, so the pattern looks
  // for "Footer" alone.
  auto footer = re::Regex(R"re(yMin="([\d.]+)"[^>]*>Footer<)re").search(bbox.out);
  ASSERT_TRUE(footer) << bbox.out;
  EXPECT_NEAR(std::stod(footer->str(1)), 780 - 14, 4.0);  // top of the 14 pt glyphs
}

TEST_F(FixturesTest, ImagePdfHasPagesButNoText) {
  const stdfs::path pdf = dir / "scan.pdf";
  Image page = render_page({"Scanned text"}, 150);
  make_image_pdf(pdf, {page, page});

  EXPECT_EQ(pdf_pages(pdf), 2);
  // ElementsAre with no arguments matches only an empty list.
  EXPECT_THAT(pdf_text_lines(pdf, 1), ElementsAre());
  process::RunResult info = run_tool({"pdfinfo", pdf.string()});
  auto size = re::Regex(R"(Page size:\s*([\d.]+) x ([\d.]+) pts)").search(info.out);
  ASSERT_TRUE(size) << info.out;
  // The scan is rounded up to 1240 x 1755 pixels, which at 150 dpi comes back as 595.2 x 842.4
  // points, hence the tolerance of one point.
  EXPECT_NEAR(std::stod(size->str(1)), A4_WIDTH_POINTS, 1.0);
  EXPECT_NEAR(std::stod(size->str(2)), A4_HEIGHT_POINTS, 1.0);
}

TEST_F(FixturesTest, CorruptPdfIsRejectedByPoppler) {
  const stdfs::path pdf = dir / "broken.pdf";
  make_corrupt_pdf(pdf);
  EXPECT_NE(run_tool({"pdfinfo", pdf.string()}).exit_code, 0);
}

TEST_F(FixturesTest, RenderedPageIsBlackTextOnWhiteAtTheResolution) {
  Image page = render_page({"INVOICE"}, 225, {.font_size = 24});
  EXPECT_EQ(page.width, 1860);
  EXPECT_EQ(page.height, 2632);
  EXPECT_EQ(page.bands, 3);
  EXPECT_EQ(page.dpi, 225);

  // Counts pixels with red below 64 in a rectangle whose right and bottom edges are excluded.
  // Lighter anti-aliased edge pixels do not count.
  auto dark = [&](int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) count += page.pixel(x, y)[0] < 64;
    return count;
  };
  // The line sits at the left margin (72 pt = 225 px), baseline at 96 pt (300 px).
  EXPECT_GT(dark(225, 230, 700, 300), 1000);
  // At 24 pt the letters are at most about 75 pixels tall, so they begin below row 200. Capitals
  // have no descenders, so 20 rows under the baseline are margin enough.
  EXPECT_EQ(dark(0, 0, page.width, 200), 0);
  EXPECT_EQ(dark(0, 320, page.width, page.height), 0);
}

TEST_F(FixturesTest, FailuresNameTheFile) {
  const stdfs::path missing = dir / "no-such-folder" / "x.pdf";
  try {
    make_text_pdf(missing, {{"text"}});
    // Reached only when nothing was thrown; without it a missing error would pass unnoticed. The
    // try block is used because the message itself is checked.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(missing.string()));
  }
  EXPECT_THROW(write_png(dir / "no-such-folder" / "x.png", render_page({}, 10)), std::runtime_error);
  EXPECT_THROW(make_text_pdf(dir / "empty.pdf", {}), std::invalid_argument);
  // At 10 dpi a page is 83 x 117 pixels and at 20 dpi 166 x 234, so the sizes differ and the
  // request is refused before anything is written.
  EXPECT_THROW(write_tiff(dir / "mixed.tiff", {render_page({}, 10), render_page({}, 20)}),
               std::invalid_argument);
}

// A 60 x 40 image that no flip or turn maps onto itself: a black top-left
// quadrant and a grey top-right one on white.
Image marker_image() {
  Image image{.width = 60, .height = 40, .bands = 3, .dpi = 72};
  image.pixels.assign(60 * 40 * 3, 255);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) {
      // Fills only rows 0-19, black left of column 30 and grey from there on; rows 20-39 keep the
      // white of the assign.
      uint8_t value = x < 30 ? 0 : 128;
      for (int b = 0; b < 3; ++b) image.pixels[(y * 60 + x) * 3 + b] = value;
    }
  return image;
}

TEST_F(FixturesTest, JpegOrientationTagMakesTheStoredPixelsUpright) {
  const Image upright = marker_image();
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const stdfs::path jpeg = dir / ("turned-" + std::to_string(orientation) + ".jpg");
    write_jpeg(jpeg, upright, {.exif_orientation = orientation});

    vips::VImage stored = load(jpeg);
    EXPECT_EQ(stored.get_int("orientation"), orientation);
    // Orientations 5-8 swap the axes, so the stored picture is 40 wide while the upright one is
    // 60.
    const bool sideways = orientation >= 5;
    EXPECT_EQ(stored.width(), sideways ? 40 : 60);

    // Autorotate makes the loader apply the tag, as a viewer would; the plain load above shows the
    // pixels as stored.
    vips::VImage shown = load(jpeg, vips::VImage::option()->set("autorotate", true));
    // Fatal checks, because the points probed below only make sense, or exist at all, at this
    // size.
    ASSERT_EQ(shown.width(), 60);
    ASSERT_EQ(shown.height(), 40);
    auto at = [&](int x, int y) { return shown.getpoint(x, y)[0]; };
    // One point from each quadrant. A left-right flip would swap black and grey, and an
    // upside-down picture would show white at the top; the wide limits absorb compression loss.
    EXPECT_LT(at(10, 10), 40);
    EXPECT_NEAR(at(50, 10), 128, 30);
    EXPECT_GT(at(10, 30), 220);
    EXPECT_GT(at(50, 30), 220);
  }
}

TEST_F(FixturesTest, TransparentPngIsReadableOnlyOnWhite) {
  const stdfs::path png = dir / "clear.png";
  write_png(png, with_transparent_background(render_page({"INVOICE"}, 100, {.font_size = 24})));

  vips::VImage image = load(png);
  EXPECT_EQ(image.bands(), 4);
  EXPECT_TRUE(image.has_alpha());
  // PNG stores whole pixels per metre, so 100 dpi is kept as 3937 and comes back very slightly
  // off.
  EXPECT_NEAR(image.xres() * 25.4, 100, 0.5);

  vips::VImage on_white =
      image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
  // Without a background option flatten uses black, so black text with any alpha stays 0
  // everywhere.
  vips::VImage on_black = image.flatten();
  EXPECT_EQ(on_white.max(), 255);
  EXPECT_LT(on_white.min(), 20);  // the text
  EXPECT_EQ(on_black.max(), 0);   // nothing to read
}

TEST_F(FixturesTest, PngWithoutKnownResolutionSaysSo) {
  const stdfs::path png = dir / "plain.png";
  Image page = render_page({"x"}, 50);
  // Clears the 50 dpi that render_page recorded, so to_vips passes on a resolution of 0.
  page.dpi = 0;
  write_png(png, page);
  vips::VImage image = load(png);
  EXPECT_EQ(image.bands(), 3);
  EXPECT_EQ(image.xres(), 0);
}

TEST_F(FixturesTest, TiffKeepsEveryPage) {
  const stdfs::path tiff = dir / "pages.tiff";
  write_tiff(tiff, {render_page({"one"}, 50), render_page({"two"}, 50), render_page({"three"}, 50)});

  vips::VImage first = load(tiff);
  EXPECT_EQ(first.get_int("n-pages"), 3);
  // Page numbers start at 0 here, so 2 is the third page. Its height equals the first's only if
  // the joined strip was cut at the page boundaries.
  vips::VImage third = load(tiff, vips::VImage::option()->set("page", 2));
  EXPECT_EQ(third.width(), first.width());
  EXPECT_EQ(third.height(), first.height());
}

TEST(TempDirTest, IsPrivateUniqueAndRemovedWithItsContents) {
  stdfs::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(stdfs::is_directory(a.path()));
    // Masked to the permission bits and compared for equality, so a single group or other bit
    // would fail the test.
    EXPECT_EQ(stdfs::status(a.path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    stdfs::create_directories(a / "inner" / "deeper");
    write_bytes(a / "inner" / "deeper" / "file.txt", "data");
    // Copied, since path() returns a reference into an object that is gone after the block.
    kept = a.path();
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

}  // namespace
}  // namespace velmar::testing
