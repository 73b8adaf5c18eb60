/*
 * Gets the text of one page by handing its image to an external OCR program, and keeps or reads
 * back the results as marked sections of a document's text. The extract_structured_ocr overloads
 * funnel into run_ocr_helper, which takes the given image or renders page 1, runs the command in a
 * temporary folder and passes standard output to the parser. Exceptions from those steps end there
 * as one message and an empty result. Separately, structured_vision_summary shrinks the parsed
 * lines to compact JSON, and the marker readers cut such sections out of the text again. Helper
 * choice and output parsing are plain functions of their arguments, so they can be used without
 * starting a process.
 */
#include "velmar/document/ocr.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <system_error>

#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr size_t MAX_SUMMARY_LINES = 40;
// Compared with a line's y, a fraction of the page; only the part above this value earns a bonus.
constexpr double SUMMARY_UPPER_PAGE = 0.55;
constexpr size_t SUMMARY_CAPITALS_MAX_LENGTH = 80;

const re::Regex& summary_keyword_re() {
  // The word boundaries make "Total:" match but not "subtotal", which is why "surname" is listed
  // beside "name". Being a function static, the pattern is compiled on first use and then reused.
  static const re::Regex re(
      R"(\b(name|subject|surname|given|date|reference|number|title|type|total|amount|status|address)\b)",
      re::IGNORECASE);
  return re;
}

const re::Regex& summary_slash_date_re() {
  // Unanchored, so it also matches inside longer text: "2024/01/02" counts through its "24/01/02".
  // Dates written with dots or hyphens do not.
  static const re::Regex re(R"(\d{1,2}/\d{1,2}/\d{2,4})");
  return re;
}

// Adds up independent hints that a line matters. "TOTAL" with height 0.03 at y 0.9 gets 0.24 for
// height, 2 * 0.35 = 0.7 for position, 1.5 for the keyword and 0.5 for capitals, 2.94 in all.
// Changing a weight changes which lines survive on pages with more than 40.
double summary_score(const OCRLine& line) {
  double score = 8 * line.height;
  if (line.y > SUMMARY_UPPER_PAGE) score += 2 * (line.y - SUMMARY_UPPER_PAGE);
  if (summary_keyword_re().contains_match(line.text)) score += 1.5;
  if (summary_slash_date_re().contains_match(line.text)) score += 0.5;
  if (text::is_upper(line.text) && text::length(line.text) <= SUMMARY_CAPITALS_MAX_LENGTH) score += 0.5;
  return score;
}

// Three decimals, with exact ties going to the even digit: 0.0625 becomes 0.062. Summary bytes
// depend on this rule.
Value rounded(double value) { return Value(numbers::round_half_even(value, 3)); }

// Offset of the earliest of the markers, or npos.
std::pair<size_t, size_t> earliest_marker(std::string_view text, std::initializer_list<std::string_view> markers) {
  // npos is the largest size_t, so a marker that is absent never passes the strict comparison
  // below, and the first one found does.
  size_t best = std::string_view::npos;
  size_t length = 0;
  for (auto marker : markers) {
    size_t found = text.find(marker);
    if (found < best) {
      best = found;
      // The markers differ in length, so the caller needs the length of the one that won to skip
      // past it.
      length = marker.size();
    }
  }
  return {best, length};
}

// float() of a helper value: numbers, booleans and numeric texts.
std::optional<double> helper_number(const Value& value) {
  // Null, lists and tables give no number. The callers differ in what they make of that: a
  // confidence becomes none, a box value is an error.
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_number()) return value.as_number();
  if (value.is_string()) return numbers::parse_float(value.as_string());
  return std::nullopt;
}

// An absent key counts as 0, but a key that is present must convert, so an explicit null throws.
// The index is zero-based and counts blank lines too; the message shows it plus one.
double box_value(const Table& item, std::string_view key, size_t index) {
  const Value* value = item.find(key);
  if (!value) return 0.0;
  if (auto number = helper_number(*value)) return *number;
  throw std::runtime_error("the \"" + std::string(key) + "\" of line " + std::to_string(index + 1) +
                           " is not a number: " + json::dump(*value, json::COMPACT_RAW));
}

// A private folder for the page image, removed with its contents when the
// run is over, whatever happened.
class HelperFolder {
 public:
  HelperFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marlox-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path only
    // after this call. The folder is created with access for its owner only.
    if (!::mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
    path_ = pattern;
  }
  ~HelperFolder() {
    std::error_code ignored;
    // The error_code overload reports failures without throwing, which matters because this
    // destructor may run while another exception is unwinding.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would be a second owner, and the first one destroyed would delete the folder under the
  // other.
  HelperFolder(const HelperFolder&) = delete;
  HelperFolder& operator=(const HelperFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Shared path behind the public overloads. A null given_page means that page 1 of the document has
// to be rendered first.
StructuredOCR run_ocr_helper(const std::filesystem::path& document_path, const RGBImage* given_page,
                             const OCRHelperCommand& helper,
                             PageSegmentation segmentation = PageSegmentation::automatic) {
  if (!helper.command) {
    report::line(helper.name + " helper is missing");
    return {};
  }
  try {
    // Declared outside the if because given_page may point into it until the PNG has been encoded.
    std::optional<RGBImage> rendered;
    if (!given_page) {
      rendered = render_document_page(document_path, 1, OCR_DEFAULT_DPI);
      if (!rendered) return {};
      given_page = &*rendered;
    }
    // Lives to the end of the try block, so the image stays in place while the helper runs and is
    // removed on return as well as on a throw.
    HelperFolder folder;
    const std::filesystem::path image_path = folder.path() / "page.png";
    fs::write_new_file(image_path, encode_png(*given_page));

    const std::vector<std::string> argv = ocr_helper_arguments(helper, image_path.string(), segmentation);
    process::RunOptions options;
    options.timeout_seconds = OCR_HELPER_TIMEOUT_SECONDS;
    // Tesseract's OpenMP reads this once at start: two helpers at once then
    // share the cores instead of oversubscribing them.
    options.env_set["OMP_THREAD_LIMIT"] = "1";
    const process::RunResult result = process::run(argv, options);
    // Tested before the exit code, since a run that was stopped can carry a non-zero code too and
    // would then be reported as an ordinary failure.
    if (result.timed_out)
      throw std::runtime_error("no answer within " + std::to_string(int(OCR_HELPER_TIMEOUT_SECONDS)) + " seconds");
    if (result.exit_code != 0) {
      // The helper's error output may be any bytes over several lines, so it is made valid UTF-8
      // and folded into one message line.
      report::line(helper.name + " failed: " + text::one_line(text::repair_utf8(result.err)));
      return {};
    }
    // Parsed inside the try, so malformed output becomes a message naming the document instead of
    // reaching the caller.
    return parse_ocr_helper_output(result.out);
  } catch (const std::exception& e) {
    report::line(helper.name + " failed for " + document_path.filename().string() + ": " + text::one_line(e.what()));
    return {};
  }
}

}  // namespace

// The name is filled in even when no file is found; a missing command is how run_ocr_helper learns
// that there is nothing to run.
OCRHelperCommand ocr_helper_command(std::string_view platform_name, const WorkerSettings& settings) {
  // Tests the setting as a file path, without a PATH search, so a bare program name counts only if
  // such a file exists in the working directory.
  auto existing_file = [](const std::string& path) { return !path.empty() && fs::is_regular_file(path); };
  if (platform_name == "darwin") {
    OCRHelperCommand helper{"macOS Vision OCR", std::nullopt};
    if (existing_file(settings.PERNEL_EXECUTABLE)) {
      helper.command = std::vector<std::string>{settings.PERNEL_EXECUTABLE};
    } else if (!settings.PERNEL_SOURCE.empty() && fs::is_regular_file(settings.PERNEL_SOURCE)) {
      // The developer tools compile and run the helper's source directly.
      helper.command = std::vector<std::string>{"/usr/bin/xcrun", "swift", settings.PERNEL_SOURCE.string()};
    }
    return helper;
  }
  if (platform_name == "win32") {
    OCRHelperCommand helper{"Windows OCR", std::nullopt};
    if (existing_file(settings.SARROW_EXECUTABLE))
      helper.command = std::vector<std::string>{settings.SARROW_EXECUTABLE};
    return helper;
  }
  // Elsewhere the build makes pernel; there is no building from source.
  OCRHelperCommand helper{"Local OCR", std::nullopt, true};
  if (existing_file(settings.PERNEL_EXECUTABLE))
    helper.command = std::vector<std::string>{settings.PERNEL_EXECUTABLE};
  return helper;
}

std::vector<std::string> ocr_helper_arguments(const OCRHelperCommand& helper, const std::string& image_path,
                                              PageSegmentation segmentation) {
  // A helper without a command yields a list with no program in it, so callers check the command
  // before running the result.
  std::vector<std::string> argv = helper.command.value_or(std::vector<std::string>{});
  if (helper.takes_page_segmentation && segmentation != PageSegmentation::automatic) {
    argv.push_back("--page-segmentation");
    switch (segmentation) {
      case PageSegmentation::single_block:
        argv.push_back("single-block");
        break;
      case PageSegmentation::single_line:
        argv.push_back("single-line");
        break;
      case PageSegmentation::sparse_text:
        argv.push_back("sparse");
        break;
      // Excluded by the condition above; listed so that the switch names every enumerator.
      case PageSegmentation::automatic:
        break;
    }
  }
  argv.push_back(image_path);
  return argv;
}

// All or nothing: one bad line throws and discards those already read, so a caller never gets part
// of a page.
StructuredOCR parse_ocr_helper_output(std::string_view output) {
  Value answer;
  try {
    answer = json::parse(output);
  } catch (const json::ParseError& e) {
    throw std::runtime_error(std::string("the output is not JSON: ") + e.what());
  }
  if (!answer.is_table()) throw std::runtime_error("the output is not a JSON object");
  const Value* lines = answer.as_table().find("lines");
  if (!lines || !lines->is_list()) throw std::runtime_error("the output has no list of \"lines\"");

  StructuredOCR result;
  std::vector<std::string> texts;
  const List& items = lines->as_list();
  for (size_t index = 0; index < items.size(); ++index) {
    if (!items[index].is_table())
      throw std::runtime_error("line " + std::to_string(index + 1) + " is not a JSON object");
    const Table& item = items[index].as_table();
    const Value& raw_text = item.get("text");
    // A null text counts as blank, and a value of another kind, such as a number, is taken in its
    // text form.
    std::string line_text = text::strip(raw_text.is_null() ? "" : raw_text.is_string() ? raw_text.as_string()
                                                                                          : raw_text.text_form());
    // Skipped before the box is read, so a bad coordinate on a blank line raises no error.
    if (line_text.empty()) continue;
    const Value& raw_confidence = item.get("confidence");
    std::optional<double> confidence = raw_confidence.is_null() ? std::nullopt : helper_number(raw_confidence);
    // Braced initialisers run left to right, so with several bad box values the message names x
    // first, then y, width and height.
    OCRLine line{line_text, confidence, box_value(item, "x", index), box_value(item, "y", index),
                 box_value(item, "width", index), box_value(item, "height", index)};
    // Copied before the move below empties the line.
    texts.push_back(line.text);
    result.lines.push_back(std::move(line));
  }
  result.text = text::join(texts, "\n");
  return result;
}

StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const OCRHelperCommand& helper) {
  return run_ocr_helper(document_path, nullptr, helper);
}

StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const RGBImage& page,
                                     const OCRHelperCommand& helper) {
  return run_ocr_helper(document_path, &page, helper);
}

// Looks the helper up afresh on each call, so a changed setting or a newly built program takes
// effect without a restart.
StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, std::string_view platform_name) {
  return run_ocr_helper(document_path, nullptr, ocr_helper_command(platform_name, settings()));
}

StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const RGBImage& page,
                                     std::string_view platform_name) {
  return run_ocr_helper(document_path, &page, ocr_helper_command(platform_name, settings()));
}

StructuredOCR extract_structured_ocr(const std::filesystem::path& document_path, const RGBImage& image,
                                     PageSegmentation segmentation, std::string_view platform_name) {
  return run_ocr_helper(document_path, &image, ocr_helper_command(platform_name, settings()), segmentation);
}

std::string structured_vision_summary(const std::vector<OCRLine>& lines) {
  if (lines.empty()) return "";
  // Holds indexes rather than lines, so that page order can be restored after ranking.
  std::vector<size_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> scores;
  scores.reserve(lines.size());
  for (const auto& line : lines) scores.push_back(summary_score(line));
  // Highest score first; a tie goes to the later line.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return a > b;
  });
  if (order.size() > MAX_SUMMARY_LINES) order.resize(MAX_SUMMARY_LINES);
  std::sort(order.begin(), order.end());
  List items;
  for (size_t index : order) {
    const OCRLine& line = lines[index];
    items.push_back(Table{
        {"text", line.text},
        {"confidence", line.confidence ? rounded(*line.confidence) : Value()},
        {"x", rounded(line.x)},
        {"y", rounded(line.y)},
        {"width", rounded(line.width)},
        {"height", rounded(line.height)},
    });
  }
  return json::dump(Value(std::move(items)), json::COMPACT_RAW);
}

std::string readable_ocr_text(std::string_view text) {
  auto [at, length] = earliest_marker(text, {STRUCTURED_OCR_MARKER, LEGACY_STRUCTURED_OCR_MARKER});
  (void)length;
  // Cut exactly at the marker without trimming, so blank lines before it stay.
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

std::string primary_ocr_text(std::string_view text) {
  auto [at, length] = earliest_marker(text, {PRIMARY_OCR_MARKER, LEGACY_PRIMARY_OCR_MARKER});
  if (at == std::string_view::npos) return readable_ocr_text(text);
  // The structured marker is searched for only after the primary one, so an earlier structured
  // section does not cut this text short. Unlike the fallback above, the result is stripped.
  return text::strip(readable_ocr_text(text.substr(at + length)));
}

List structured_ocr_lines(std::string_view text) {
  auto [at, length] = earliest_marker(text, {STRUCTURED_OCR_MARKER, LEGACY_STRUCTURED_OCR_MARKER});
  if (at == std::string_view::npos) return {};
  std::string body = text::strip(text.substr(at + length));
  // Another section begins with a blank line and a row of equals signs. A JSON string cannot hold
  // a raw line break, so this never matches inside a recognised text.
  size_t next_section = body.find("\n\n=====");
  if (next_section != std::string::npos) body = text::strip(body.substr(0, next_section));
  try {
    Value parsed = json::parse(body);
    // Valid JSON that is not a list falls through to the same empty result as broken JSON.
    if (parsed.is_list()) return std::move(parsed.as_list());
  } catch (const json::ParseError&) {
  }
  return {};
}

std::string normalize_labeled_name_value(std::string_view value) {
  static const re::Regex edges(R"(^[\s._-]+|[\s._-]+$)");
  static const re::Regex ascii_letter("[A-Za-z]");
  std::string trimmed = edges.sub("", value);
  std::vector<std::string> tokens = text::split_whitespace(trimmed);
  for (auto& token : tokens) {
    // Purely numeric tokens keep their digits, so "5 1" is unchanged, while "J0HN5ON" becomes
    // "JOHNSON". Only ASCII letters mark a token as a word.
    if (!ascii_letter.contains_match(token)) continue;
    for (char& c : token) {
      if (c == '0') c = 'O';
      else if (c == '1') c = 'I';
      else if (c == '5') c = 'S';
    }
  }
  // Joining with single spaces also collapses runs of whitespace inside the value.
  return text::join(tokens, " ");
}

}  // namespace velmar
