#include "velmar/document/document_sources.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vips/vips8>

#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/numbers.h"
#include "velmar/support/process.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// --- Images ------------------------------------------------------------------

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("marlox_cli") != 0) throw DocumentError("The image library failed to start");
    // Its warnings ("not enough data") repeat what our errors already say.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Pages are decoded once and kept by the OCR cache; the library's own
    // operation cache would only hold a second copy.
    vips_cache_set_max(0);
  });
}

// The library's pending error text, taken and cleared in one step so that
// messages of other threads do not pile up in it.
std::string vips_message() {
  char* raw = vips_error_buffer_copy();
  std::string message = raw ? raw : "";
  g_free(raw);
  const std::string joined = text::one_line(message);
  return joined.empty() ? "unknown image library error" : joined;
}

// Runs a step of the image library, turning its failures into DocumentError.
template <typename F>
auto with_image_library(const std::string& what, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const vips::VError&) {
    throw DocumentError(what + ": " + vips_message());
  }
}

// Loaders that may read a document: the image formats themselves, never the
// library's PDF, SVG or ImageMagick front ends, whatever the file's bytes say.
bool is_image_loader(std::string_view loader) {
  for (std::string_view kind : {"Jpeg", "Png", "Tiff", "Gif", "Webp"})
    if (text::starts_with(loader, std::string("VipsForeignLoad") + std::string(kind))) return true;
  return false;
}

void check_pixel_count(const vips::VImage& image) {
  const int64_t pixels = int64_t(image.width()) * int64_t(image.height());
  if (pixels > MAX_IMAGE_PIXELS)
    throw DocumentError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                        std::to_string(MAX_IMAGE_PIXELS) + " pixels, could be decompression bomb DOS attack.");
}

// Opens one frame of an image file; only its header is read here.
vips::VImage open_image_frame(const stdfs::path& path, int frame_index) {
  ensure_vips();
  const std::string what = "Cannot read image " + path.filename().string();
  if (!fs::is_regular_file(path)) throw DocumentError(what + ": no such file");
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader || !is_image_loader(loader)) {
    vips_error_clear();
    throw DocumentError(what + ": not a JPEG, PNG or TIFF image");
  }
  vips::VImage frame = with_image_library(what, [&] {
    vips::VOption* options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (frame_index > 0) options->set("page", frame_index);
    return vips::VImage::new_from_file(path.c_str(), options);
  });
  check_pixel_count(frame);
  return frame;
}

int frame_count(const vips::VImage& image) {
  if (!image.get_typeof("n-pages")) return 1;
  return std::max(1, image.get_int("n-pages"));
}

// Upright, transparency on white, 8-bit RGB; decodes the pixels.
RGBImage to_rgb(vips::VImage image, double dpi, const std::string& what) {
  return with_image_library(what, [&] {
    image = image.autorot();
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.has_alpha())
      image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255.0}));
    if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);

    if (image.bands() != 3) throw DocumentError(what + ": the image did not decode to RGB");
    RGBImage result;
    result.width = image.width();
    result.height = image.height();
    result.dpi = dpi;
    // Decoded straight into the page's own buffer: a page is about 15 MB,
    // and a second copy on each pool thread shows in the batch's memory.
    result.pixels.resize(size_t(result.width) * result.height * 3);
    vips::VImage target = vips::VImage::new_from_memory(result.pixels.data(), result.pixels.size(), result.width,
                                                        result.height, 3, VIPS_FORMAT_UCHAR);
    image.write(target);
    return result;
  });
}

double file_dpi(const vips::VImage& image) {
  // The library reports 1 pixel/mm when the file names no resolution. PNG
  // keeps pixels per metre, so 225 dpi comes back as 224.99.
  const double per_mm = image.xres();
  return per_mm > 1.0 ? std::round(per_mm * 25.4) : 0.0;
}

RGBImage decode_ppm(const std::string& bytes, int dpi, const std::string& what) {
  ensure_vips();
  return with_image_library(what, [&] {
    vips::VSource source = vips::VSource::new_from_memory(bytes.data(), bytes.size());
    vips::VImage image = vips::VImage::ppmload_source(source);
    check_pixel_count(image);
    return to_rgb(image, dpi, what);
  });
}

// --- Child processes -----------------------------------------------------------

std::string absolute_argument(const stdfs::path& path) {
  // Absolute, so that a document named "-x.pdf" is never read as an option.
  return fs::absolute(path).string();
}

std::optional<process::RunResult> run_or_none(const std::vector<std::string>& argv,
                                              const process::RunOptions& options) {
  try {
    return process::run(argv, options);
  } catch (const process::StartError&) {
    return std::nullopt;
  }
}

std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines = text::split(output, "\n");
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

std::string file_name(const stdfs::path& path) { return path.filename().string(); }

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

// --- Cairo ---------------------------------------------------------------------

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

void check_cairo(cairo_status_t status, const std::string& what) {
  if (status != CAIRO_STATUS_SUCCESS) throw DocumentError(what + ": " + cairo_status_to_string(status));
}

Surface image_surface(const RGBImage& image, const std::string& what) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height));
  check_cairo(cairo_surface_status(surface.get()), what);
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
    const uint8_t* in = image.pixel(0, y);
    for (int x = 0; x < image.width; ++x, in += 3) row[x] = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

// --- Which paths are documents ---------------------------------------------------

std::string document_extension(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return text::lower(name.substr(dot));
}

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
    std::string identity = fs::resolved(argument).string();
    if (platform_name == "win32") identity = text::casefold(identity);
    // The same file under another name (a hard link, a link the resolver
    // could not follow, another letter case on a folding disk) counts once.
    struct stat info {};
    std::optional<std::pair<dev_t, ino_t>> file_id;
    if (::stat(argument.c_str(), &info) == 0) file_id = std::make_pair(info.st_dev, info.st_ino);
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
    programs.folder = configured.parent_path();
    const std::string suffix = platform_name == "win32" ? ".exe" : "";
    programs.pdfinfo = (*programs.folder / ("pdfinfo" + suffix)).string();
    programs.pdftoppm = (*programs.folder / ("pdftoppm" + suffix)).string();
  } else {
    programs.pdfinfo = "pdfinfo";
    programs.pdftoppm = "pdftoppm";
  }
  return programs;
}

std::string library_path_with(const stdfs::path& folder, const std::optional<std::string>& old_value) {
  if (!old_value || old_value->empty()) return folder.string();
  return folder.string() + ":" + *old_value;
}

int PDFDocumentSource::page_count() const {
  static const re::Regex pages_line(R"(^Pages:\s*(\d+))");
  process::RunOptions options;
  options.timeout_seconds = PAGE_COUNT_TIMEOUT_SECONDS;
  auto result = run_or_none({settings().PDFINFO_EXECUTABLE, absolute_argument(path())}, options);
  if (!result || result->timed_out || result->exit_code != 0) return 1;
  for (const std::string& line : output_lines(result->out)) {
    auto match = pages_line.match(line);
    if (!match) continue;
    auto count = numbers::parse_int(match->group(1));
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
  auto result = run_or_none({settings().PDFTOTEXT_EXECUTABLE, "-f", page, "-l", page, "-layout",
                             absolute_argument(path()), "-"},
                            options);
  if (!result || result->timed_out || result->exit_code != 0) return "";
  return text::strip(text::repair_utf8(result->out));
}

std::optional<RGBImage> PDFDocumentSource::render_page(int page_number, int dpi) const {
  if (page_number < 1) throw DocumentError("Document page numbers start at 1");
  if (dpi < 1) throw DocumentError("Rendering needs a positive resolution, not " + std::to_string(dpi));
  const PopplerPrograms programs = poppler_programs(settings().PDFTOPPM_EXECUTABLE);
  process::RunOptions options;
  options.timeout_seconds = RENDER_TIMEOUT_SECONDS;
  if (programs.folder) {
    const char* old_value = std::getenv("LD_LIBRARY_PATH");
    options.env_set["LD_LIBRARY_PATH"] =
        library_path_with(*programs.folder, old_value ? std::optional<std::string>(old_value) : std::nullopt);
  }
  const std::string document = absolute_argument(path());

  const process::RunResult info = run_renderer({programs.pdfinfo, document}, options, "pdfinfo", path());
  std::optional<int64_t> total_pages;
  for (const std::string& line : output_lines(info.out)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || text::strip(line.substr(0, colon)) != "Pages") continue;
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
  if (rendered.out.empty()) {
    std::string reason = text::strip(text::repair_utf8(rendered.err));
    throw DocumentError("pdftoppm gave no image for page " + page + " of " + file_name(path()) + " (exit status " +
                        std::to_string(rendered.exit_code) + (reason.empty() ? ")" : "): " + reason));
  }
  return decode_ppm(rendered.out, dpi, what);
}

// --- Images ----------------------------------------------------------------------

int RasterDocumentSource::page_count() const { return frame_count(open_image_frame(path(), 0)); }

std::string RasterDocumentSource::embedded_text(int) const { return ""; }

std::optional<RGBImage> RasterDocumentSource::render_page(int page_number, int) const {
  if (page_number < 1) throw DocumentError("Document page numbers start at 1");
  vips::VImage frame = open_image_frame(path(), 0);
  const int total_pages = frame_count(frame);
  if (page_number > total_pages)
    throw DocumentError("Page " + std::to_string(page_number) + " is outside this " + std::to_string(total_pages) +
                        "-page image");
  if (page_number > 1) frame = open_image_frame(path(), page_number - 1);
  return to_rgb(frame, file_dpi(frame), "Cannot read image " + file_name(path()));
}

// --- Opening documents -------------------------------------------------------------

std::unique_ptr<DocumentSource> open_document_source(const stdfs::path& path) {
  const std::string extension = document_extension(path);
  if (std::find(PDF_EXTENSIONS.begin(), PDF_EXTENSIONS.end(), extension) != PDF_EXTENSIONS.end())
    return std::make_unique<PDFDocumentSource>(path);
  if (std::find(RASTER_IMAGE_EXTENSIONS.begin(), RASTER_IMAGE_EXTENSIONS.end(), extension) !=
      RASTER_IMAGE_EXTENSIONS.end())
    return std::make_unique<RasterDocumentSource>(path);
  throw DocumentError("Unsupported document type " + (extension.empty() ? std::string("(none)") : extension) +
                      "; expected " + text::join(SUPPORTED_DOCUMENT_EXTENSIONS, ", "));
}

int document_page_count(const stdfs::path& path) { return open_document_source(path)->page_count(); }

std::string extract_embedded_document_text(const stdfs::path& path, int page_number) {
  return open_document_source(path)->embedded_text(page_number);
}

std::optional<RGBImage> render_document_page(const stdfs::path& path, int page_number, int dpi) {
  return open_document_source(path)->render_page(page_number, dpi);
}

// --- Output ------------------------------------------------------------------------

std::string encode_png(const RGBImage& image) {
  ensure_vips();
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
    throw DocumentError("Cannot write a PNG of a malformed image");
  return with_image_library("Cannot write a PNG of the page", [&] {
    vips::VImage in = vips::VImage::new_from_memory(const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                                                    image.width, image.height, 3, VIPS_FORMAT_UCHAR);
    const double per_mm = image.dpi > 0 ? image.dpi / 25.4 : 0.0;
    in = in.copy(vips::VImage::option()
                     ->set("interpretation", VIPS_INTERPRETATION_sRGB)
                     ->set("xres", per_mm)
                     ->set("yres", per_mm));
    void* buffer = nullptr;
    size_t size = 0;
    // The file lives only for one helper run: speed over size.
    in.write_to_buffer(".png", &buffer, &size, vips::VImage::option()->set("compression", 1));
    std::string bytes(static_cast<char*>(buffer), size);
    g_free(buffer);
    return bytes;
  });
}

std::optional<RGBImage> enlarged_crop(const RGBImage& image, const PixelRect& rect, int scale) {
  ensure_vips();
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
    throw DocumentError("Cannot crop a malformed image");
  const int left = std::clamp(rect.left, 0, image.width);
  const int top = std::clamp(rect.top, 0, image.height);
  const int right = std::clamp(rect.right, 0, image.width);
  const int bottom = std::clamp(rect.bottom, 0, image.height);
  if (right <= left || bottom <= top || scale < 1) return std::nullopt;
  const double dpi = image.dpi > 0 ? image.dpi * scale : 0.0;
  return with_image_library("Cannot enlarge a crop of the page", [&] {
    vips::VImage in = vips::VImage::new_from_memory(const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                                                    image.width, image.height, 3, VIPS_FORMAT_UCHAR);
    vips::VImage crop = in.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                            .extract_area(left, top, right - left, bottom - top);
    // Edge pixels are repeated outwards: the default black border would
    // read as a rule line next to the text.
    vips::VImage enlarged =
        crop.affine({double(scale), 0.0, 0.0, double(scale)},
                    vips::VImage::option()
                        ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                        ->set("extend", VIPS_EXTEND_COPY));
    return to_rgb(enlarged, dpi, "Cannot enlarge a crop of the page");
  });
}

stdfs::path write_document_preview_pdf(const stdfs::path& source_path, const stdfs::path& destination) {
  const auto source = open_document_source(source_path);
  const int total_pages = source->page_count();
  const std::string what = "Cannot write the preview " + destination.string();
  Surface pdf;
  Context cr;
  auto points = [](int pixels) { return pixels * 72.0 / PREVIEW_DPI; };
  try {
    for (int page = 1; page <= total_pages; ++page) {
      const std::optional<RGBImage> image = source->render_page(page, PREVIEW_DPI);
      if (!image) continue;
      if (!pdf) {
        pdf.reset(cairo_pdf_surface_create(destination.c_str(), points(image->width), points(image->height)));
        check_cairo(cairo_surface_status(pdf.get()), what);
        cr.reset(cairo_create(pdf.get()));
        check_cairo(cairo_status(cr.get()), what);
      }
      // A page's size must be set before anything is drawn on it.
      cairo_pdf_surface_set_size(pdf.get(), points(image->width), points(image->height));
      Surface picture = image_surface(*image, what);
      cairo_save(cr.get());
      cairo_scale(cr.get(), 72.0 / PREVIEW_DPI, 72.0 / PREVIEW_DPI);
      cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
      cairo_paint(cr.get());
      cairo_restore(cr.get());
      cairo_show_page(cr.get());
      check_cairo(cairo_status(cr.get()), what);
    }
    if (!pdf) throw DocumentError("No preview pages could be read from " + file_name(source_path));
    cr.reset();
    cairo_surface_finish(pdf.get());
    check_cairo(cairo_surface_status(pdf.get()), what);
  } catch (...) {
    // No half-written preview is left behind.
    const bool started = bool(pdf);
    cr.reset();
    pdf.reset();
    std::error_code ignored;
    if (started) stdfs::remove(destination, ignored);
    throw;
  }
  return destination;
}

}  // namespace velmar
