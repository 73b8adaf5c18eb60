// pernel run as the worker runs it: a real child process on real PNG files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ocr_lines.h"
#include "testing/fixtures.h"
#include "velmar/support/process.h"

namespace {

namespace fixtures = velmar::testing;
namespace process = velmar::process;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Starts the built program and waits for its result, so the tests cover argument parsing, exit
// status and both output streams. Variables in env are set for the child; the thread limit is
// written after them and therefore wins over a value passed by the caller.
process::RunResult run_pernel(const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{PERNEL_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process::RunOptions options;
  options.timeout_seconds = 120.0;
  options.env_set = env;
  options.env_set["OMP_THREAD_LIMIT"] = "1";  // as the worker starts it
  return process::run(argv, options);
}

// --- Recognition of a real page -------------------------------------------

const fixtures::PageLines INVOICE_PAGE = {"INVOICE", "Date: 12 March 2024", "Total: 1,234.56"};
// Also used below to work out the expected line heights, so the drawn size and the limits change
// together.
constexpr double FONT_SIZE = 20.0;

struct PageCase {
  std::string name;
  // Changes the stored resolution only; the pixels are rendered at 225 in each case.
  double stored_dpi;  // what the PNG's resolution chunk says
  bool transparent;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PageCase. Failure messages then show the case name instead of raw bytes.
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

class PernelPageTest : public ::testing::TestWithParam<PageCase> {
 protected:
  // GoogleTest builds a new fixture object for each case, so cases do not share a folder.
  fixtures::TempDir dir;
};

// Renders a known page, stores it with the case's resolution or transparency, and expects the same
// text and positions whichever case runs. Boxes are compared as fractions of an A4 page of 595 x
// 842 points.
TEST_P(PernelPageTest, ReadsTheLinesWithBottomLeftBoxes) {
  const PageCase& c = GetParam();
  fixtures::Image page = fixtures::render_page(INVOICE_PAGE, 225, {.font_size = FONT_SIZE});
  page.dpi = c.stored_dpi;
  // This step replaces the page, so it has to come before the PNG is written.
  if (c.transparent) page = fixtures::with_transparent_background(page);
  const auto png = dir / "page.png";
  fixtures::write_png(png, page);

  process::RunResult result = run_pernel({png.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());  // no engine chatter, not even about the resolution

  const nlohmann::json answer = nlohmann::json::parse(result.out);
  ASSERT_TRUE(answer.is_object());
  const nlohmann::json& lines = answer.at("lines");
  // A fatal assertion, because the loop below indexes INVOICE_PAGE by the position of the answer's
  // lines.
  ASSERT_EQ(lines.size(), 3u) << result.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["text"], INVOICE_PAGE[i].text);
    for (const char* key : {"confidence", "x", "y", "width", "height"}) {
      EXPECT_GE(lines[i][key].get<double>(), 0.0) << key;
      EXPECT_LE(lines[i][key].get<double>(), 1.0) << key;
    }
    EXPECT_GT(lines[i]["confidence"].get<double>(), 0.5);
    EXPECT_GT(lines[i]["width"].get<double>(), 0.05);
    // Every line starts at the 72 pt left margin of the 595 pt page.
    EXPECT_NEAR(lines[i]["x"].get<double>(), 72.0 / 595.0, 0.01);
    // A line about 0.7 of the font size tall (0.25 with descenders).
    EXPECT_GT(lines[i]["height"].get<double>(), 0.6 * FONT_SIZE / 842.0);
    // With a 20 pt font the limits are 12 / 842 = 0.0143 and 22 / 842 = 0.0261, which leaves room
    // for lines with and without descenders.
    EXPECT_LT(lines[i]["height"].get<double>(), 1.1 * FONT_SIZE / 842.0);
  }
  // Measured upwards: the first line, nearest the top, has the largest y,
  // and "INVOICE" (no descenders) sits on its baseline 96 pt below the top.
  EXPECT_GT(lines[0]["y"].get<double>(), lines[1]["y"].get<double>());
  EXPECT_GT(lines[1]["y"].get<double>(), lines[2]["y"].get<double>());
  // The expected value is about 0.886, and the tolerance of 0.004 is about 3.4 points on this
  // page. A box measured from the top would give a small y and fail.
  EXPECT_NEAR(lines[0]["y"].get<double>(), 1.0 - 96.0 / 842.0, 0.004);
}

// Both 0 and 25.4 lie outside the range that PageImage::dpi() accepts, so those pages are read at
// the default of 300, while 225 is taken as stated. The last argument names the tests after the
// cases; such names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Pages, PernelPageTest,
    ::testing::Values(PageCase{"ResolutionUnknown", 0.0, false},
                      // What libvips stores when it knows no resolution.
                      PageCase{"ResolutionImplausible", 25.4, false},
                      PageCase{"ResolutionStated", 225.0, false},
                      PageCase{"TransparentBackground", 225.0, true}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return info.param.name; });

// A page without text is a success with an empty list, not an error, so a caller can tell it from
// a failed run by the exit status.
TEST(PernelTest, BlankPageGivesNoLines) {
  fixtures::TempDir dir;
  const auto png = dir / "blank.png";
  fixtures::write_png(png, fixtures::render_page({}, 100));

  process::RunResult result = run_pernel({png.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out), nlohmann::json::parse(R"({"lines": []})"));
  EXPECT_THAT(result.err, IsEmpty());  // the engine's "Empty page!!" stays in its debug file
}

// A crop of two lines cut from a page, enlarged as the worker enlarges crops:
// a block reads both lines, a single line only one of them, and a page the
// same as before.
TEST(PernelTest, ThePageSegmentationSaysWhatTheImageHolds) {
  fixtures::TempDir dir;
  const auto png = dir / "crop.png";
  fixtures::write_png(png, fixtures::render_page({"Acme Holdings", "PO Box 77 Perth"}, 600,
                                                 {.width = 200, .height = 70, .font_size = 12, .left_margin = 10,
                                                  .top_margin = 24}));
  // Returns just the recognised texts, in the order printed. A wrong exit status is recorded
  // without stopping, since a fatal assertion cannot be used in a lambda that returns a value.
  auto texts = [&](const std::vector<std::string>& arguments) {
    process::RunResult result = run_pernel(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const nlohmann::json answer = nlohmann::json::parse(result.out);
    std::vector<std::string> lines;
    for (const auto& line : answer.at("lines")) lines.push_back(line.at("text"));
    return lines;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(texts({"--page-segmentation", "single-block", png.string()}),
              ElementsAre("Acme Holdings", "PO Box 77 Perth"));
  // The test fixes the number of lines and leaves open which text the engine returns for a
  // two-line crop.
  EXPECT_THAT(texts({"--page-segmentation", "single-line", png.string()}), ::testing::SizeIs(1));
  EXPECT_THAT(texts({"--page-segmentation", "auto", png.string()}), ElementsAre("Acme Holdings", "PO Box 77 Perth"));
  // Leaving the option out must mean the same as "auto", the default in Arguments.
  EXPECT_EQ(texts({png.string()}), texts({"--page-segmentation", "auto", png.string()}));
}

// --- Failures ------------------------------------------------------------

struct FailureCase {
  std::string name;
  std::vector<std::string> arguments;  // "{dir}" stands for the test's folder
  int exit_code;
  // Each part must occur somewhere in standard error; "{dir}" is replaced here too.
  std::vector<std::string> message_parts;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PernelFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The folder holds x.png, which exists but is not an image, so a case can reach the image reader
// or stop at the arguments. Standard output must stay empty on failure, which means that the usage
// text has to go to standard error here.
TEST_P(PernelFailureTest, ExitsNonZeroWithAMessage) {
  const FailureCase& c = GetParam();
  fixtures::TempDir dir;
  fixtures::write_bytes(dir / "x.png", "plain text, not an image\n");
  // Replaces the first "{dir}" only, so an argument or message part can name the folder once. The
  // 5 is the length of that placeholder.
  auto in_dir = [&](std::string text) {
    if (size_t at = text.find("{dir}"); at != std::string::npos)
      text.replace(at, 5, dir.path().string());
    return text;
  };
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) arguments.push_back(in_dir(argument));

  process::RunResult result = run_pernel(arguments);
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_THAT(result.out, IsEmpty());
  for (const std::string& part : c.message_parts) EXPECT_THAT(result.err, HasSubstr(in_dir(part)));
}

// Status 2 for an unknown mode shows that arguments are checked before the file is opened, since
// x.png itself would give 1. The option is accepted only before the image: with four entries in
// argv, the second must be "--page-segmentation". The last case gets past the parser with a valid
// mode and then fails on the image.
INSTANTIATE_TEST_SUITE_P(
    Failures, PernelFailureTest,
    ::testing::Values(
        FailureCase{"TextFileNamedPng", {"{dir}/x.png"}, 1, {"pernel: cannot read {dir}/x.png", "not an image"}},
        FailureCase{"MissingFile", {"{dir}/missing.png"}, 1, {"{dir}/missing.png", "No such file"}},
        FailureCase{"Folder", {"{dir}"}, 1, {"not a regular file"}},
        FailureCase{"NoArguments", {}, 2, {"usage: pernel [--page-segmentation MODE] IMAGE.png"}},
        FailureCase{"TwoArguments", {"{dir}/x.png", "{dir}/x.png"}, 2, {"usage: pernel"}},
        FailureCase{"UnknownSegmentation", {"--page-segmentation", "columns", "{dir}/x.png"}, 2, {"usage: pernel"}},
        FailureCase{"SegmentationWithoutImage", {"--page-segmentation", "single-line"}, 2, {"usage: pernel"}},
        FailureCase{"SegmentationAfterTheImage", {"{dir}/x.png", "--page-segmentation", "single-line"}, 2,
                    {"usage: pernel"}},
        FailureCase{"SegmentationOfAnUnreadableImage", {"--page-segmentation", "single-block", "{dir}/x.png"}, 1,
                    {"pernel: cannot read {dir}/x.png"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(PernelTest, MissingLanguageDataIsAnEngineFailure) {
  fixtures::TempDir dir;
  const auto png = dir / "page.png";
  fixtures::write_png(png, fixtures::render_page({"INVOICE"}, 100));

  // The new folder has no eng.traineddata, while the image is valid. The run therefore gets past
  // reading the page and fails when the engine is set up, which gives 3 and not 1.
  process::RunResult result = run_pernel({png.string()}, {{"TESSDATA_PREFIX", dir.path().string()}});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(result.err, AllOf(StartsWith("pernel: cannot load the OCR data"), HasSubstr(dir.path().string())));
}

// Help that was asked for is a success on standard output, whereas the same text after wrong
// arguments goes to standard error with status 2.
TEST(PernelTest, HelpGoesToStandardOutput) {
  process::RunResult result = run_pernel({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(result.out, StartsWith("usage: pernel [--page-segmentation MODE] IMAGE.png"));
  EXPECT_THAT(result.err, IsEmpty());
}

// --- Boxes and JSON ----------------------------------------------------------

struct BoxCase {
  std::string name;
  // Pixels from the top-left corner, in the parameter order of fraction_box().
  int left, top, right, bottom;
  pernel::LineBox expected;
};
void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

class FractionBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(FractionBoxTest, FlipsToBottomLeftAndClamps) {
  const BoxCase& c = GetParam();
  // A 200 x 100 pixel image.
  const pernel::LineBox box = pernel::fraction_box(c.left, c.top, c.right, c.bottom, 200, 100);
  EXPECT_DOUBLE_EQ(box.x, c.expected.x);
  EXPECT_DOUBLE_EQ(box.y, c.expected.y);
  EXPECT_DOUBLE_EQ(box.width, c.expected.width);
  EXPECT_DOUBLE_EQ(box.height, c.expected.height);
}

// NearTheTop works out as x = 20 / 200, y = (100 - 20) / 100, width = 100 / 200 and height = 10 /
// 100. In OutsideIsClamped the edges -10, -5, 250 and 130 become 0, 0, 200 and 100, which is the
// whole image.
INSTANTIATE_TEST_SUITE_P(
    Boxes, FractionBoxTest,
    ::testing::Values(BoxCase{"NearTheTop", 20, 10, 120, 20, {0.1, 0.8, 0.5, 0.1}},
                      BoxCase{"NearTheBottom", 0, 90, 200, 100, {0.0, 0.0, 1.0, 0.1}},
                      BoxCase{"WholeImage", 0, 0, 200, 100, {0.0, 0.0, 1.0, 1.0}},
                      BoxCase{"OutsideIsClamped", -10, -5, 250, 130, {0.0, 0.0, 1.0, 1.0}}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

TEST(LinesJsonTest, KeepsKeyOrderAndSurvivesAnyText) {
  // The first line needs JSON escapes and holds a multi-byte character. The second has a byte that
  // is not valid UTF-8 and an empty box.
  const std::vector<pernel::OcrLine> lines = {
      {"Say \"hi\" \\ café", 0.5, {0.1, 0.9, 0.25, 1.0}},
      {std::string("bad \xff byte"), 1.0, {}},
  };
  const std::string json = pernel::lines_json(lines);
  // Compares raw text, because key order and the compact form would be lost after parsing.
  EXPECT_THAT(json, StartsWith(R"({"lines":[{"text":"Say \"hi\" \\ café","confidence":0.5,"x":0.1,"y":0.9,"width":0.25,"height":1.0})"));
  const nlohmann::json back = nlohmann::json::parse(json);
  // These three bytes are U+FFFD in UTF-8, put in place of the invalid byte; the text around it
  // survives.
  EXPECT_EQ(back["lines"][1]["text"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(back["lines"][1]["x"], 0.0);
}

TEST(CleanLineTextTest, DropsTheLineBreakAndBlanks) {
  EXPECT_EQ(pernel::clean_line_text("Total: 1,234.56\n"), "Total: 1,234.56");
  // Blanks between words are kept, so the double space remains.
  EXPECT_EQ(pernel::clean_line_text("  two  words \r\n"), "two  words");
  EXPECT_EQ(pernel::clean_line_text(" \n"), "");
}

}  // namespace
