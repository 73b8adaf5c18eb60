// The image module: libvips for decoding, encoding and scaling, cairo for
// PDFs of page images. It stands alone (only header-defined types of the
// worker are used), so nothing of the worker's own state is duplicated in it.

#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vips/vips8>

#include "velmar/document/image_library.h"

namespace velmar {

namespace {

// The library's messages on one line, as the worker's other tool errors.
std::string one_line(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const size_t first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1);
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

bool regular_file(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string file_name(const stdfs::path& path) { return path.filename().string(); }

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
  const std::string joined = one_line(message);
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
    if (loader.substr(0, 15 + kind.size()) == std::string("VipsForeignLoad") + std::string(kind)) return true;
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
  const std::string what = "Cannot read image " + file_name(path);
  if (!regular_file(path)) throw DocumentError(what + ": no such file");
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

int raster_page_count(const stdfs::path& path) { return frame_count(open_image_frame(path, 0)); }

RGBImage raster_page(const stdfs::path& path, int page_number) {
  vips::VImage frame = open_image_frame(path, 0);
  const int total_pages = frame_count(frame);
  if (page_number > total_pages)
    throw DocumentError("Page " + std::to_string(page_number) + " is outside this " + std::to_string(total_pages) +
                        "-page image");
  if (page_number > 1) frame = open_image_frame(path, page_number - 1);
  return to_rgb(frame, file_dpi(frame), "Cannot read image " + file_name(path));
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

void write_pages_pdf(const stdfs::path& destination, int total,
                     const std::function<std::optional<RGBImage>(int)>& page, const std::string& source_name) {
  const std::string what = "Cannot write the preview " + destination.string();
  Surface pdf;
  Context cr;
  auto points = [](int pixels) { return pixels * 72.0 / PREVIEW_DPI; };
  try {
    for (int number = 1; number <= total; ++number) {
      const std::optional<RGBImage> image = page(number);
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
    if (!pdf) throw DocumentError("No preview pages could be read from " + source_name);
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
}

const ImageLibrary LIBRARY = {raster_page_count, raster_page, decode_ppm, encode_png, enlarged_crop, write_pages_pdf};

}  // namespace

}  // namespace velmar

extern "C" __attribute__((visibility("default"))) const velmar::ImageLibrary* velmar_image_library_v1() {
  return &velmar::LIBRARY;
}
