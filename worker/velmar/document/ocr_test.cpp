/*
 * Checks the OCR code in two halves: the functions on text and values, called directly, and full
 * helper runs. The runs use small shell scripts in place of the OCR program, written into a
 * temporary folder by the OcrHelperRunTest fixture, which also captures report lines through a
 * scoped sink. Most tests of failures look at both the empty result and the exact wording of the
 * message. The time-out is simulated by swapping in a process runner, so no test waits for it.
 */
#include "velmar/document/ocr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fixtures.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

OCRLine line(std::string text, double y = 0.5, double height = 0.02) {
  return OCRLine{std::move(text), 0.9, 0.1, y, 0.3, height};
}

// Compares whole strings because the bytes matter, not just the values. 0.98765 rounds to 0.988,
// the exact tie 0.0625 goes to the even 0.062, whole numbers keep their ".0" and negative zero
// keeps its sign.
TEST(StructuredSummary, NumberFormsAndKeyOrder) {
  std::vector<OCRLine> lines = {
      OCRLine{"Zoë \"Q\"", 0.98765, 0.5, 1.0, 0.25, 0.0625},
      OCRLine{"no confidence", std::nullopt, 0.0, -0.0, 1.0, 0.03},
  };
  EXPECT_EQ(structured_vision_summary(lines),
            "[{\"text\":\"Zoë \\\"Q\\\"\",\"confidence\":0.988,\"x\":0.5,\"y\":1.0,\"width\":0.25,\"height\":0.062},"
            "{\"text\":\"no confidence\",\"confidence\":null,\"x\":0.0,\"y\":-0.0,\"width\":1.0,\"height\":0.03}]");
  EXPECT_EQ(structured_vision_summary({}), "");
}

TEST(StructuredSummary, KeepsFortyBestInPageOrder) {
  std::vector<OCRLine> lines;
  // One line more than the limit, all with the same score, so the tie rule alone decides which is
  // dropped.
  for (int i = 1; i <= 41; ++i) lines.push_back(line("line " + std::to_string(i)));
  List kept = json::parse(structured_vision_summary(lines)).as_list();
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept.front().as_table().get("text"), Value("line 2"));  // ties favour later lines
  EXPECT_EQ(kept.back().as_table().get("text"), Value("line 41"));

  // A capitals line outranks plain ones; "123" has no cased letter.
  lines[0] = line("INVOICE");
  lines[1] = line("123");
  kept = json::parse(structured_vision_summary(lines)).as_list();
  EXPECT_EQ(kept.front().as_table().get("text"), Value("INVOICE"));
  EXPECT_EQ(kept[1].as_table().get("text"), Value("line 3"));
}

// The sample has a section before the primary one and another after the structured one, so each
// reader has to find both its start and its end.
TEST(OcrReaders, SplitTheMarkedText) {
  const std::string text =
      "===== EMBEDDED PDF TEXT =====\n\nthin\n\n===== LOCAL OCR (PRIMARY) =====\n\nINVOICE\nNo 17\n\n"
      "===== STRUCTURED OCR LINES =====\n\n[{\"text\":\"INVOICE\"}]\n\n===== RECOVERY PAGE OCR =====\n\nmore";
  EXPECT_EQ(readable_ocr_text(text),
            "===== EMBEDDED PDF TEXT =====\n\nthin\n\n===== LOCAL OCR (PRIMARY) =====\n\nINVOICE\nNo 17\n\n");
  // The embedded PDF text in front is skipped and the surrounding blank lines are stripped.
  EXPECT_EQ(primary_ocr_text(text), "INVOICE\nNo 17");
  List lines = structured_ocr_lines(text);
  // Parsing succeeds only if the body was cut before the recovery section; with that text attached
  // it would not be valid JSON.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].as_table().get("text"), Value("INVOICE"));

  const std::string legacy = "===== MACOS VISION OCR (PRIMARY) =====\n\nA\n\n===== STRUCTURED VISION OCR LINES =====\n\n{}";
  EXPECT_EQ(primary_ocr_text(legacy), "A");
  EXPECT_TRUE(structured_ocr_lines(legacy).empty());  // not a list
  // Without any marker the text comes back untouched, trailing space included.
  EXPECT_EQ(primary_ocr_text("plain text "), "plain text ");
  EXPECT_TRUE(structured_ocr_lines("===== STRUCTURED OCR LINES =====\n\n[broken").empty());
  // A labelled marker is not the unlabelled one.
  EXPECT_EQ(readable_ocr_text("a\n===== STRUCTURED OCR LINES (LAST PAGE) =====\n[]"),
            "a\n===== STRUCTURED OCR LINES (LAST PAGE) =====\n[]");
}

TEST(OcrReaders, LabeledNameValues) {
  EXPECT_EQ(normalize_labeled_name_value("_J0HN5ON."), "JOHNSON");
  // Neither token has a letter, so the digits stay.
  EXPECT_EQ(normalize_labeled_name_value("5 1"), "5 1");
  // The edge pattern removes spaces and hyphens together, and the three inner spaces become one.
  // The replacement letters are capitals, hence the "I" in the middle of "CItizen".
  EXPECT_EQ(normalize_labeled_name_value(" -Jane   C1tizen- "), "Jane CItizen");
}

// --- The helper ------------------------------------------------------------------

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fx = velmar::testing;

// Each line covers a different leniency: padded text is stripped, blank text is dropped, numeric
// strings are read as numbers, true counts as 1, absent box values are 0, and a confidence of
// "abc" or null becomes none.
TEST(OcrHelperOutput, ReadsLinesAsTheHelperContractSays) {
  StructuredOCR ocr = parse_ocr_helper_output(R"({"lines": [
      {"text": " INVOICE ", "confidence": 0.97, "x": 0.1, "y": 0.9, "width": 0.2, "height": 0.03},
      {"text": "   ", "confidence": 0.9, "x": 0.1, "y": 0.8, "width": 0.2, "height": 0.03},
      {"text": "No 17", "confidence": "abc", "x": "0.25", "y": 0.5},
      {"text": "Total", "confidence": null, "x": 1, "y": 0, "width": true, "height": 0.02},
      {"text": "end", "confidence": "0.5"}
  ], "extra": "ignored"})");
  EXPECT_EQ(ocr.text, "INVOICE\nNo 17\nTotal\nend");
  EXPECT_THAT(ocr.lines, ElementsAre(OCRLine{"INVOICE", 0.97, 0.1, 0.9, 0.2, 0.03},
                                     OCRLine{"No 17", std::nullopt, 0.25, 0.5, 0.0, 0.0},
                                     OCRLine{"Total", std::nullopt, 1.0, 0.0, 1.0, 0.02},
                                     OCRLine{"end", 0.5, 0.0, 0.0, 0.0, 0.0}));
  // An empty list is a valid answer for a page without text, not an error.
  EXPECT_EQ(parse_ocr_helper_output(R"({"lines": []})"), StructuredOCR{});
}

TEST(OcrHelperOutput, OutputOutsideTheContractIsAnError) {
  struct Row {
    const char* name;
    const char* output;
    const char* error;
  };
  for (const Row& row : std::vector<Row>{
           {"a box value that is not a number", R"({"lines": [{"text": "A"}, {"text": "B", "x": "abc"}]})",
            "the \"x\" of line 2 is not a number: \"abc\""},
           {"a null box value", R"({"lines": [{"text": "A", "height": null}]})",
            "the \"height\" of line 1 is not a number: null"},
           {"not JSON", "Segmentation fault", "the output is not JSON: "},
           {"nothing at all", "", "the output is not JSON: "},
           {"not an object", "[1, 2]", "the output is not a JSON object"},
           {"no lines", R"({"words": []})", "the output has no list of \"lines\""},
           {"a line that is not an object", R"({"lines": ["INVOICE"]})", "line 1 is not a JSON object"},
       }) {
    SCOPED_TRACE(row.name);
    try {
      parse_ocr_helper_output(row.output);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Only the beginning is compared, because for broken JSON the parser's own message follows.
      EXPECT_THAT(e.what(), StartsWith(row.error));
    }
  }
}

TEST(OcrHelperCommand, EachPlatformRunsItsOwnHelper) {
  fx::TempDir dir;
  // Empty files are enough: the lookup checks only that a regular file exists, and nothing is run
  // here.
  fx::write_bytes(dir / "pernel", "");
  fx::write_bytes(dir / "pernel.swift", "");
  fx::write_bytes(dir / "sarrow.exe", "");
  const std::string pernel = (dir / "pernel").string();
  struct Row {
    const char* name;
    std::string platform;
    std::string pernel_executable;
    stdfs::path pernel_source;
    std::string helper_name;
    std::optional<std::vector<std::string>> command;
  };
  const std::string missing = (dir / "missing").string();
  // The rows also fix the order of choice: on macOS a built program wins over the source, and on
  // Linux an existing source file is ignored. The bare name "pernel" finds nothing because it is
  // checked as a path, not searched for in PATH.
  for (const Row& row : std::vector<Row>{
           {"linux, built helper", "linux", pernel, {}, "Local OCR", std::vector<std::string>{pernel}},
           {"linux never builds from source", "linux", missing, dir / "pernel.swift", "Local OCR", std::nullopt},
           {"linux, the plain name of a missing helper", "linux", "pernel", {}, "Local OCR", std::nullopt},
           {"macOS, built helper", "darwin", pernel, dir / "pernel.swift", "macOS Vision OCR",
            std::vector<std::string>{pernel}},
           {"macOS, source only", "darwin", missing, dir / "pernel.swift", "macOS Vision OCR",
            std::vector<std::string>{"/usr/bin/xcrun", "swift", (dir / "pernel.swift").string()}},
           {"macOS, neither", "darwin", missing, dir / "missing.swift", "macOS Vision OCR", std::nullopt},
           {"Windows", "win32", pernel, {}, "Windows OCR", std::vector<std::string>{(dir / "sarrow.exe").string()}},
       }) {
    SCOPED_TRACE(row.name);
    WorkerSettings settings;
    settings.PERNEL_EXECUTABLE = row.pernel_executable;
    settings.PERNEL_SOURCE = row.pernel_source;
    // Set for each row, so a platform that wrongly picked this program would show up in the
    // comparison.
    settings.SARROW_EXECUTABLE = (dir / "sarrow.exe").string();
    OCRHelperCommand helper = ocr_helper_command(row.platform, settings);
    EXPECT_EQ(helper.name, row.helper_name);
    EXPECT_EQ(helper.command, row.command);
  }
  WorkerSettings no_sarrow;
  no_sarrow.SARROW_EXECUTABLE = missing;
  EXPECT_FALSE(ocr_helper_command("win32", no_sarrow).command.has_value());
}

// The option goes between the command and the image path, which stays last. For a whole page, or a
// helper without the option, the path is the only thing added.
TEST(OcrHelperCommand, OnlyOurHelperIsToldWhatACropHolds) {
  const OCRHelperCommand pernel{"Local OCR", std::vector<std::string>{"/x/pernel"}, true};
  const OCRHelperCommand vision{"macOS Vision OCR", std::vector<std::string>{"/usr/bin/xcrun", "swift", "p.swift"}};
  struct Row {
    const char* name;
    // A reference, so the helpers above have to outlive the rows; both are locals of the same
    // test.
    const OCRHelperCommand& helper;
    PageSegmentation segmentation;
    std::vector<std::string> argv;
  };
  for (const Row& row : std::vector<Row>{
           {"a page", pernel, PageSegmentation::automatic, {"/x/pernel", "/t/page.png"}},
           {"a block", pernel, PageSegmentation::single_block,
            {"/x/pernel", "--page-segmentation", "single-block", "/t/page.png"}},
           {"a line", pernel, PageSegmentation::single_line,
            {"/x/pernel", "--page-segmentation", "single-line", "/t/page.png"}},
           {"sparse text", pernel, PageSegmentation::sparse_text,
            {"/x/pernel", "--page-segmentation", "sparse", "/t/page.png"}},
           {"a helper with the one-argument contract", vision, PageSegmentation::single_block,
            {"/usr/bin/xcrun", "swift", "p.swift", "/t/page.png"}},
       }) {
    EXPECT_EQ(ocr_helper_arguments(row.helper, "/t/page.png", row.segmentation), row.argv) << row.name;
  }
  // No such file exists, which shows that the flag follows from the platform and not from finding
  // the program.
  WorkerSettings settings;
  settings.PERNEL_EXECUTABLE = "/nonexistent/pernel";
  EXPECT_TRUE(ocr_helper_command("linux", settings).takes_page_segmentation);
  EXPECT_FALSE(ocr_helper_command("darwin", settings).takes_page_segmentation);
  EXPECT_FALSE(ocr_helper_command("win32", settings).takes_page_segmentation);
}

// Runs extract_structured_ocr against a stand-in helper script and collects
// the message lines it writes.
class OcrHelperRunTest : public ::testing::Test {
 protected:
  // The same page is kept in memory and written as scan.png, so a test can hand over the image or
  // have the document rendered and expect the same pixels.
  void SetUp() override {
    page = fx::render_page({{"INVOICE"}}, 30);
    image = RGBImage{page.width, page.height, page.dpi, page.pixels};
    fx::write_png(dir / "scan.png", page);
  }

  // The script is started directly through its #! line, so it needs the execute permission set
  // below. A second call overwrites the first script, which lets one test go through several.
  void use_helper(const std::string& body) {
    const stdfs::path script = dir / "helper.sh";
    fx::write_bytes(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    helper_settings.PERNEL_EXECUTABLE = script.string();
  }

  // "darwin" reads the same PERNEL_EXECUTABLE setting, so the script serves both platforms and
  // only the name in the messages changes.
  StructuredOCR read(std::string_view platform = "linux") {
    return extract_structured_ocr(dir / "scan.png", image, ocr_helper_command(platform, helper_settings));
  }

  fx::TempDir dir;
  fx::Image page;
  RGBImage image;
  WorkerSettings helper_settings;
  std::vector<std::string> messages;
  // Declared last and therefore destroyed first, so the callback is gone before the messages it
  // appends to.
  report::ScopedSink sink{[this](std::string_view line) { messages.emplace_back(line); }};
};

TEST_F(OcrHelperRunTest, HandsTheHelperOnePngInAPrivateFolderThatIsRemovedAfterwards) {
  // The script must save what it sees, since the folder is deleted before read returns. It records
  // the argument count, the path and the thread limit, copies the image and notes the folder's
  // mode. The "-unset" default keeps call.txt at three words even if the variable were absent.
  use_helper("echo \"$# $1 ${OMP_THREAD_LIMIT-unset}\" > '" + (dir / "call.txt").string() + "'\n" +
             "cp \"$1\" '" + (dir / "seen.png").string() + "'\n" +
             "ls -ld \"$(dirname \"$1\")\" | cut -c1-10 > '" + (dir / "mode.txt").string() + "'\n" +
             "echo '{\"lines\": [{\"text\": \"INVOICE\", \"confidence\": 0.91, \"x\": 0.1, "
             "\"y\": 0.8, \"width\": 0.3, \"height\": 0.05}]}'\n");
  const StructuredOCR ocr = read();
  EXPECT_EQ(ocr, (StructuredOCR{"INVOICE", {OCRLine{"INVOICE", 0.91, 0.1, 0.8, 0.3, 0.05}}}));
  EXPECT_THAT(messages, ::testing::IsEmpty());

  const std::vector<std::string> call = velmar::text::split_whitespace(fs::read_file(dir / "call.txt"));
  // Fatal on a mismatch, because the entries are indexed below.
  ASSERT_EQ(call.size(), 3u);
  EXPECT_EQ(call[0], "1");
  const stdfs::path handed(call[1]);
  EXPECT_EQ(handed.filename(), "page.png");
  EXPECT_THAT(handed.parent_path().filename().string(), StartsWith("marlox-"));
  // The folder was there while the script ran, as the copied image proves, and is gone once the
  // call has returned.
  EXPECT_FALSE(fs::lexists(handed.parent_path()));
  EXPECT_EQ(call[2], "1");  // OMP_THREAD_LIMIT
  // The first ten characters of the ls output: a directory that only its owner can list, enter or
  // change.
  EXPECT_EQ(velmar::text::strip(fs::read_file(dir / "mode.txt")), "drwx------");
  // Decoding the copy gives back the image handed in, so nothing is lost on the way through the
  // PNG.
  EXPECT_EQ(*render_document_page(dir / "seen.png"), image);
}

TEST_F(OcrHelperRunTest, WithoutAnImagePageOneOfTheDocumentIsRead) {
  use_helper("cp \"$1\" '" + (dir / "seen.png").string() + "'\necho '{\"lines\": []}'\n");
  const OCRHelperCommand helper = ocr_helper_command("linux", helper_settings);
  EXPECT_EQ(extract_structured_ocr(dir / "scan.png", helper), StructuredOCR{});
  EXPECT_EQ(render_document_page(dir / "seen.png")->pixels, image.pixels);

  // Fails while page 1 is being rendered, before any helper starts. The single expected message
  // also shows that the successful read above reported nothing.
  fx::write_bytes(dir / "words.png", "no picture");
  EXPECT_EQ(extract_structured_ocr(dir / "words.png", helper), StructuredOCR{});
  EXPECT_THAT(messages, ElementsAre(StartsWith("Local OCR failed for words.png: Cannot read image words.png")));
}

// Two message forms are covered. A non-zero exit quotes the helper's error output after "failed:
// ", while an exception, such as one for unusable output, also names the document.
TEST_F(OcrHelperRunTest, EveryFailureIsOneLineAndTheEmptyResult) {
  struct Row {
    const char* name;
    std::string helper;
    std::string platform;
    std::string message;
  };
  // In the row with several lines, the pieces are trimmed, the blank one is dropped and the rest
  // are joined with "; ". The killed script writes no error output, so nothing is expected after
  // the colon.
  for (const Row& row : std::vector<Row>{
           {"exit 1", "echo '  boom ' >&2\nexit 1\n", "linux", "Local OCR failed: boom"},
           {"exit 1 on macOS", "echo boom >&2\nexit 1\n", "darwin", "macOS Vision OCR failed: boom"},
           {"error output over several lines", "printf 'Error opening data file\\n\\n  eng.traineddata \\n' >&2\nexit 1\n",
            "linux", "Local OCR failed: Error opening data file; eng.traineddata"},
           {"killed", "kill -9 $$\n", "linux", "Local OCR failed: "},
           {"bad JSON", "echo '{\"lines\": [' \n", "linux", "Local OCR failed for scan.png: the output is not JSON: "},
           {"a box value that is not a number", "echo '{\"lines\": [{\"text\": \"A\", \"x\": \"abc\"}]}'\n", "linux",
            "Local OCR failed for scan.png: the \"x\" of line 1 is not a number: \"abc\""},
       }) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so lines left from the previous row would break the count below.
    messages.clear();
    use_helper(row.helper);
    EXPECT_EQ(read(row.platform), StructuredOCR{});
    // Has to be fatal: the checks after it read the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], StartsWith(row.message));
    EXPECT_EQ(messages[0].find('\n'), std::string::npos) << messages[0];
  }
}

// Two calls give two messages, so a missing helper is neither remembered nor reported just once.
TEST_F(OcrHelperRunTest, AMissingHelperIsReportedOnEveryCall) {
  helper_settings.PERNEL_EXECUTABLE = (dir / "no-pernel").string();
  EXPECT_EQ(read(), StructuredOCR{});
  EXPECT_EQ(read(), StructuredOCR{});
  EXPECT_THAT(messages, ElementsAre("Local OCR helper is missing", "Local OCR helper is missing"));
}

// Answers every run as a helper killed after its time-out.
class TimingOutRunner : public process::Runner {
 public:
  process::RunResult run(const std::vector<std::string>&, const process::RunOptions& options) override {
    // Kept so that the test can check which limit was requested.
    timeout = options.timeout_seconds;
    process::RunResult result;
    result.timed_out = true;
    // Non-zero on purpose: if the exit code were looked at before timed_out, the message would be
    // the one for an ordinary failure.
    result.exit_code = 137;
    return result;
  }
  // Stays empty if no run was requested, which sets that case apart from a limit of zero.
  std::optional<double> timeout;
};

TEST_F(OcrHelperRunTest, AHelperPastItsTimeLimitIsAFailure) {
  // The script is never executed, but the file has to exist or the read would stop at the
  // missing-helper message.
  use_helper("echo never\n");
  TimingOutRunner runner;
  // Declared after the runner it refers to, so it is destroyed first.
  process::ScopedRunner use(runner);
  EXPECT_EQ(read(), StructuredOCR{});
  EXPECT_EQ(runner.timeout, 60.0);
  // The limit is a double, and the cast to int in the message is what makes it read "60" instead
  // of "60.000000".
  EXPECT_THAT(messages, ElementsAre("Local OCR failed for scan.png: no answer within 60 seconds"));
}

}  // namespace
}  // namespace velmar
