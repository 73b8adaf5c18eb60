/*
 * Decides which paths count as documents and gives PDFs and raster images one way to be counted,
 * read and rendered. The short path-based helpers open a source chosen by extension, make one call
 * on it and drop it, so nothing is kept between calls. PDF sources start Poppler programs and
 * parse what they print; raster sources hand the work to the image library. Counting and text
 * extraction turn a failed PDF program into a fallback value, while rendering turns it into a
 * DocumentError. The preview writer keeps one source open and supplies its pages through a
 * callback.
 */
#include "velmar/document/document_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "velmar/document/image_library.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// --- Child processes -----------------------------------------------------------

std::string absolute_argument(const stdfs::path& path) {
  // Absolute, so that a document named "-x.pdf" is never read as an option.
  return fs::absolute(path).string();
}

// An empty result means the program could not be started. A time-out or a non-zero exit still
// comes back as a result, so callers must test for both.
std::optional<process::RunResult> run_or_none(const std::vector<std::string>& argv,
                                              const process::RunOptions& options) {
  try {
    return process::run(argv, options);
  } catch (const process::StartError&) {
    return std::nullopt;
  }
}

// Drops one carriage return at the end of a line, so "Pages: 3\r\n" gives "Pages: 3" and the
// parsers do not meet the \r.
std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines = text::split(output, "\n");
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

std::string file_name(const stdfs::path& path) { return path.filename().string(); }

// The strict counterpart of run_or_none: a failed start or a time-out becomes a DocumentError. The
// exit code is not judged here; render_page goes by what the program printed.
process::RunResult run_renderer(const std::vector<std::string>& argv, const process::RunOptions& options,
                                const std::string& program, const stdfs::path& path) {
  process::RunResult result;
  try {
    result = process::run(argv, options);
  } catch (const process::StartError& e) {
    throw DocumentError("Cannot start " + program + " for " + file_name(path) + ": " + e.what());
  }
  if (result.timed_out)
    throw DocumentError(program + " did not finish within " +
                        std::to_string(int(RENDER_TIMEOUT_SECONDS)) + " seconds for " + file_name(path));
  return result;
}

}  // namespace

// --- Which paths are documents ---------------------------------------------------

std::string document_extension(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // No dot, a last dot at the very start and a dot at the very end all mean no extension, so
  // ".pdf" and "letter." both give "".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::lower(name.substr(dot));
}

// Without require_file the name alone decides, so a path that does not exist can be supported.
bool is_supported_document(const stdfs::path& path, bool require_file) {
  const std::string extension = document_extension(path);
  if (std::find(SUPPORTED_DOCUMENT_EXTENSIONS.begin(), SUPPORTED_DOCUMENT_EXTENSIONS.end(), extension) ==
      SUPPORTED_DOCUMENT_EXTENSIONS.end())
    return false;
  return !require_file || fs::is_regular_file(path);
}

std::vector<stdfs::path> supported_document_paths(const std::vector<stdfs::path>& arguments,
                                                  std::string_view platform_name) {
  std::vector<stdfs::path> documents;
  std::set<std::string> seen_paths;
  std::set<std::pair<dev_t, ino_t>> seen_files;
  for (const stdfs::path& argument : arguments) {
    if (!is_supported_document(argument, true)) continue;
    // The resolved path serves as a comparison key; the list returned holds the argument as the
    // caller wrote it.
    std::string identity = fs::resolved(argument).string();
    if (platform_name == "win32") identity = text::casefold(identity);
    // The same file under another name (a hard link, a link the resolver
    // could not follow, another letter case on a folding disk) counts once.
    struct stat info {};
    std::optional<std::pair<dev_t, ino_t>> file_id;
    // stat follows symbolic links, so a link and its target give the same pair. When it fails, the
    // path key decides alone.
    if (::stat(argument.c_str(), &info) == 0) file_id = std::make_pair(info.st_dev, info.st_ino);
    // One match is enough to drop the argument: a hard link has a path key of its own but shares
    // the device and inode.
    if (seen_paths.count(identity) || (file_id && seen_files.count(*file_id))) continue;
    seen_paths.insert(identity);
    if (file_id) seen_files.insert(*file_id);
    documents.push_back(argument);
  }
  return documents;
}

// --- PDFs ------------------------------------------------------------------------

PopplerPrograms poppler_programs(const std::string& configured_pdftoppm, std::string_view platform_name) {
  PopplerPrograms programs;
  const stdfs::path configured(configured_pdftoppm);
  // Only a real absolute path names a folder: a bare name would make the
  // working folder a program and library folder.
  if (configured.is_absolute() && fs::is_regular_file(configured)) {
    // Only the folder of the configured file is used; the program names in it are fixed.
    programs.folder = configured.parent_path();
    const std::string suffix = platform_name == "win32" ? ".exe" : "";
    programs.pdfinfo = (*programs.folder / ("pdfinfo" + suffix)).string();
    programs.pdftoppm = (*programs.folder / ("pdftoppm" + suffix)).string();
  } else {
    // The folder stays empty here, which tells render_page to leave LD_LIBRARY_PATH as it is.
    programs.pdfinfo = "pdfinfo";
    programs.pdftoppm = "pdftoppm";
  }
  return programs;
}

// The dynamic loader reads an empty entry as the working folder, so "/opt/p:" would add a search
// place; hence the early return.
std::string library_path_with(const stdfs::path& folder, const std::optional<std::string>& old_value) {
  if (!old_value || old_value->empty()) return folder.string();
  return folder.string() + ":" + *old_value;
}

int PDFDocumentSource::page_count() const {
  static const re::Regex pages_line(R"(^Pages:\s*(\d+))");
  process::RunOptions options;
  options.timeout_seconds = PAGE_COUNT_TIMEOUT_SECONDS;
  auto result = run_or_none({settings().PDFINFO_EXECUTABLE, absolute_argument(path())}, options);
  // A program that cannot start, runs too long or fails leaves the document with one page, so page
  // 1 can still be asked for and rendering reports the reason.
  if (!result || result->timed_out || result->exit_code != 0) return 1;
  for (const std::string& line : output_lines(result->out)) {
    auto match = pages_line.match(line);
    if (!match) continue;
    auto count = numbers::parse_int(match->group(1));
    // Clamped to keep the promise of at least 1 and to fit an int: "Pages: 0" gives 1, and a count
    // above INT_MAX gives INT_MAX.
    return count ? int(std::clamp<int64_t>(*count, 1, INT_MAX)) : 1;
  }
  return 1;
}

std::string PDFDocumentSource::embedded_text(int page_number) const {
  // pdftotext reads "-f 0 -l 0" as the whole document.
  if (page_number < 1) return "";
  const std::string page = std::to_string(page_number);
  process::RunOptions options;
  options.timeout_seconds = TEXT_LAYER_TIMEOUT_SECONDS;
  // Equal -f and -l limit the output to one page, and the final "-" sends it to standard output,
  // where it is collected.
  auto result = run_or_none({settings().PDFTOTEXT_EXECUTABLE, "-f", page, "-l", page, "-layout",
                             absolute_argument(path()), "-"},
                            options);
  if (!result || result->timed_out || result->exit_code != 0) return "";
  return text::strip(text::repair_utf8(result->out));
}

std::optional<RGBImage> PDFDocumentSource::render_page(int page_number, int dpi) const {
  if (page_number < 1) throw DocumentError("Document page numbers start at 1");
  if (dpi < 1) throw DocumentError("Rendering needs a positive resolution, not " + std::to_string(dpi));
  // The pdfinfo used here comes with pdftoppm, not from PDFINFO_EXECUTABLE as in page_count, so
  // the two methods may run different programs.
  const PopplerPrograms programs = poppler_programs(settings().PDFTOPPM_EXECUTABLE);
  process::RunOptions options;
  options.timeout_seconds = RENDER_TIMEOUT_SECONDS;
  if (programs.folder) {
    const char* old_value = std::getenv("LD_LIBRARY_PATH");
    options.env_set["LD_LIBRARY_PATH"] =
        library_path_with(*programs.folder, old_value ? std::optional<std::string>(old_value) : std::nullopt);
  }
  const std::string document = absolute_argument(path());

  // The count is needed first, to tell a page that does not exist (empty result) from one that
  // fails to render (error).
  const process::RunResult info = run_renderer({programs.pdfinfo, document}, options, "pdfinfo", path());
  std::optional<int64_t> total_pages;
  for (const std::string& line : output_lines(info.out)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || text::strip(line.substr(0, colon)) != "Pages") continue;
    // Not clamped as in page_count: a reported 0 stays 0, and the check below then gives nothing
    // even for page 1, without starting pdftoppm.
    total_pages = numbers::parse_int(line.substr(colon + 1));
    if (!total_pages)
      throw DocumentError("pdfinfo gave an unreadable page count for " + file_name(path()) + ": " +
                          text::strip(text::repair_utf8(line.substr(colon + 1))));
    break;
  }
  if (!total_pages) {
    std::string reason = text::strip(text::repair_utf8(info.err));
    throw DocumentError("pdfinfo gave no page count for " + file_name(path()) +
                        (reason.empty() ? "" : ": " + reason));
  }
  if (page_number > *total_pages) return std::nullopt;

  const std::string page = std::to_string(page_number);
  // The crop box, as a viewer shows the page: boxes drawn in review are
  // fractions of it, and crops must cut the same area.
  const process::RunResult rendered =
      run_renderer({programs.pdftoppm, "-cropbox", "-r", std::to_string(dpi), document, "-f", page, "-l", page},
                   options, "pdftoppm", path());
  const std::string what = "Cannot decode page " + page + " of " + file_name(path());
  // Missing output marks the failure; the exit status only goes into the message. Output that came
  // with a non-zero status is still passed to the decoder.
  if (rendered.out.empty()) {
    std::string reason = text::strip(text::repair_utf8(rendered.err));
    throw DocumentError("pdftoppm gave no image for page " + page + " of " + file_name(path()) + " (exit status " +
                        std::to_string(rendered.exit_code) + (reason.empty() ? ")" : "): " + reason));
  }
  // A PPM header has no field for resolution, so the dpi asked for is handed over with the bytes.
  return image_library().decode_ppm(rendered.out, dpi, what);
}

// --- Images ----------------------------------------------------------------------

int RasterDocumentSource::page_count() const { return image_library().raster_page_count(path()); }

// There is no text layer to look for, so the page number is ignored and even 0 gives "".
std::string RasterDocumentSource::embedded_text(int) const { return ""; }

// Only the lower bound is checked here, with the same message as for PDFs; the upper bound is left
// to raster_page.
std::optional<RGBImage> RasterDocumentSource::render_page(int page_number, int) const {
  if (page_number < 1) throw DocumentError("Document page numbers start at 1");
  return image_library().raster_page(path(), page_number);
}

// --- Opening documents -------------------------------------------------------------

std::unique_ptr<DocumentSource> open_document_source(const stdfs::path& path) {
  // The name alone picks the class and the file is not touched, so a missing or broken file shows
  // up at the first call on the source.
  const std::string extension = document_extension(path);
  if (std::find(PDF_EXTENSIONS.begin(), PDF_EXTENSIONS.end(), extension) != PDF_EXTENSIONS.end())
    return std::make_unique<PDFDocumentSource>(path);
  if (std::find(RASTER_IMAGE_EXTENSIONS.begin(), RASTER_IMAGE_EXTENSIONS.end(), extension) !=
      RASTER_IMAGE_EXTENSIONS.end())
    return std::make_unique<RasterDocumentSource>(path);
  throw DocumentError("Unsupported document type " + (extension.empty() ? std::string("(none)") : extension) +
                      "; expected " + text::join(SUPPORTED_DOCUMENT_EXTENSIONS, ", "));
}

// The temporary source lives until the end of the statement, long enough for the call on it.
int document_page_count(const stdfs::path& path) { return open_document_source(path)->page_count(); }

std::string extract_embedded_document_text(const stdfs::path& path, int page_number) {
  return open_document_source(path)->embedded_text(page_number);
}

std::optional<RGBImage> render_document_page(const stdfs::path& path, int page_number, int dpi) {
  return open_document_source(path)->render_page(page_number, dpi);
}

// --- Output ------------------------------------------------------------------------

std::string encode_png(const RGBImage& image) { return image_library().encode_png(image); }

std::optional<RGBImage> enlarged_crop(const RGBImage& image, const PixelRect& rect, int scale) {
  return image_library().enlarged_crop(image, rect, scale);
}

stdfs::path write_document_preview_pdf(const stdfs::path& source_path, const stdfs::path& destination) {
  const auto source = open_document_source(source_path);
  const int total_pages = source->page_count();
  // The callback borrows the source by reference, so it is valid only while this function runs.
  // PREVIEW_DPI sets the pixel size of PDF pages; raster pages ignore it and keep their own
  // pixels.
  image_library().write_pages_pdf(
      destination, total_pages, [&](int page) { return source->render_page(page, PREVIEW_DPI); },
      file_name(source_path));
  return destination;
}

}  // namespace velmar
