/*
 * Draws page descriptions with cairo and encodes the results with libvips. draw_lines lays text
 * out in points, so make_text_pdf and render_page share one layout: the first draws straight onto
 * a PDF surface, the second onto a scaled RGB24 surface that from_rgb_surface turns into an Image.
 * An Image then goes back through to_rgb_surface into a scanned PDF, or through to_vips into a
 * PNG, JPEG or TIFF. Cairo objects remember their first error, so the status is read after
 * creation and again after drawing or finishing, while libvips exceptions are rethrown with the
 * file's name. Temporary folders, scripts and environment variables are handled with plain file
 * and process calls.
 */
#include "testing/fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vips/vips8>

#include "velmar/support/fs.h"

namespace velmar::testing {
namespace {

constexpr const char* FONT_FAMILY = "DejaVu Sans";
constexpr double UNKNOWN_SCAN_DPI = 150.0;

// The unique_ptr owns one cairo reference and this drops it; the surface itself lives on while a
// context or pattern still holds another.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Cairo's create functions return an object in an error state rather than null, so the status has
// to be read to notice a failure.
void check_surface(cairo_surface_t* surface, const std::string& what) {
  cairo_status_t status = cairo_surface_status(surface);
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(what + ": " + cairo_status_to_string(status));
}

void check_context(cairo_t* cr, const std::string& what) {
  cairo_status_t status = cairo_status(cr);
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(what + ": " + cairo_status_to_string(status));
}

Context new_context(cairo_surface_t* surface, const std::string& what) {
  Context cr(cairo_create(surface));
  check_context(cr.get(), what);
  return cr;
}

// Works in points with y growing downwards; a caller drawing on pixels must scale the context
// first. Errors stay in the context for the caller's check_context.
void draw_lines(cairo_t* cr, const PageLines& lines, const PageOptions& options) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, FONT_FAMILY, CAIRO_FONT_SLANT_NORMAL,
                         options.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  std::optional<double> previous_baseline;
  for (const TextLine& line : lines) {
    const double size = line.font_size.value_or(options.font_size);
    const double x = line.x.value_or(options.left_margin);
    // An explicit y also becomes the base for the line after it. With the default options the
    // first baseline is 96 and the second 96 + 14 * 1.6 = 118.4; the step uses the size of the
    // line being placed, not of the one above it.
    const double baseline = line.y.value_or(
        previous_baseline ? *previous_baseline + size * options.line_spacing : options.top_margin);
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, baseline);
    cairo_show_text(cr, line.text.c_str());
    previous_baseline = baseline;
  }
}

void check_image(const Image& image, const std::string& what) {
  // The positive sizes are tested first, so the casts to size_t never see a negative number. The
  // product is taken in size_t because width * height * bands could overflow an int; a 60 x 40 RGB
  // image needs exactly 7200 bytes.
  if (image.width <= 0 || image.height <= 0 || (image.bands != 3 && image.bands != 4) ||
      image.pixels.size() != size_t(image.width) * image.height * image.bands)
    throw std::invalid_argument(what + ": malformed image");
}

// An opaque RGB24 surface of the image, alpha composited onto white.
Surface to_rgb_surface(const Image& image) {
  check_image(image, "image surface");
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height));
  check_surface(surface.get(), "image surface");
  // Cairo requires a flush before its pixel memory is touched directly, and the mark_dirty below
  // afterwards, or it may work from stale content.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < image.height; ++y) {
    // Rows lie stride bytes apart, a distance cairo chooses, so the row start is computed from it
    // and not from the width.
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixel(x, y);
      uint32_t rgb[3] = {p[0], p[1], p[2]};
      if (image.bands == 4) {
        const uint32_t a = p[3];
        // Straight alpha over white, with 127 added to round to the nearest value. Black at alpha
        // 128 gives (0 + 255 * 127 + 127) / 255 = 127; alpha 0 gives 255 whatever the colour, and
        // alpha 255 leaves the colour unchanged.
        for (uint32_t& c : rgb) c = (c * a + 255 * (255 - a) + 127) / 255;
      }
      // An RGB24 pixel is one native-endian 32-bit word with red in bits 16-23, so shifting works
      // on either byte order; the top byte is unused.
      row[x] = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// Undoes the packing of to_rgb_surface. The surface must be an RGB24 image surface, since the
// format is not checked; the dpi is passed in because the surface is not asked for one.
Image from_rgb_surface(cairo_surface_t* surface, double dpi) {
  cairo_surface_flush(surface);
  Image image;
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  image.bands = 3;
  image.dpi = dpi;
  image.pixels.resize(size_t(image.width) * image.height * 3);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  uint8_t* out = image.pixels.data();
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      *out++ = uint8_t(row[x] >> 16);
      *out++ = uint8_t(row[x] >> 8);
      *out++ = uint8_t(row[x]);
    }
  }
  return image;
}

void ensure_vips() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next caller tries again; after a success
  // later calls do nothing.
  std::call_once(once, [] {
    if (VIPS_INIT("velmar-testing") != 0) throw std::runtime_error("libvips failed to start");
  });
}

vips::VImage to_vips(const Image& image) {
  // Must come before the copy below, which relies on the buffer length matching the dimensions.
  check_image(image, "vips image");
  ensure_vips();
  // A copy, so the result does not depend on the caller's pixels staying alive.
  VipsImage* copy = vips_image_new_from_memory_copy(image.pixels.data(), image.pixels.size(),
                                                    image.width, image.height, image.bands,
                                                    VIPS_FORMAT_UCHAR);
  if (!copy) throw vips::VError();
  vips::VImage v(copy);
  // Resolution travels in pixels per millimetre; 0 writes "unknown".
  const double per_mm = image.dpi > 0 ? image.dpi / 25.4 : 0.0;
  // Makes a new image header with these fields changed; the pixels stay as they are. At 225 dpi
  // the resolution is 225 / 25.4, about 8.86 pixels per millimetre.
  return v.copy(vips::VImage::option()
                    ->set("interpretation", VIPS_INTERPRETATION_sRGB)
                    ->set("xres", per_mm)
                    ->set("yres", per_mm));
}

// The stored pixels for an EXIF orientation: the inverse of what a reader
// applies, so the reader's result is the upright image.
vips::VImage stored_for_orientation(const vips::VImage& upright, int orientation) {
  // Flips, the half turn and both transpositions undo themselves, so only 6 and 8 need the
  // opposite turn. For 6, a 60 x 40 image is stored as 40 x 60 with its top-left pixel at the
  // bottom left; the reader's clockwise turn brings that pixel back to the top left.
  switch (orientation) {
    case 1: return upright;
    case 2: return upright.fliphor();
    case 3: return upright.rot180();
    case 4: return upright.flipver();
    case 5: return upright.rot90().fliphor();   // transposed; its own inverse
    case 6: return upright.rot270();            // reader turns it a quarter turn clockwise
    case 7: return upright.rot270().fliphor();  // transposed across the other diagonal
    case 8: return upright.rot90();             // reader turns it a quarter turn counter-clockwise
    default: throw std::invalid_argument("EXIF orientation must be 1-8");
  }
}

// libvips computes lazily, so a failure may surface only while saving; the whole chain from
// to_vips to the save call therefore belongs inside `write`. Other exceptions, such as
// std::invalid_argument for a malformed image, pass through unchanged.
void with_vips_errors(const std::string& what, const std::function<void()>& write) {
  try {
    write();
  } catch (const vips::VError& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
}

}  // namespace

void make_text_pdf(const stdfs::path& path, const std::vector<PageLines>& pages,
                   const PageOptions& options) {
  if (pages.empty()) throw std::invalid_argument("a PDF needs at least one page");
  const std::string what = "text PDF " + path.string();
  Surface surface(cairo_pdf_surface_create(path.c_str(), options.width, options.height));
  check_surface(surface.get(), what);
  {
    // The inner block releases the context before the surface is finished. An error on one page
    // sticks to the context, so a single check after the loop covers them all.
    Context cr = new_context(surface.get(), what);
    for (const PageLines& lines : pages) {
      draw_lines(cr.get(), lines, options);
      cairo_show_page(cr.get());
    }
    check_context(cr.get(), what);
  }
  // Finishing writes out the rest of the PDF and closes it. It returns nothing, so a failed write
  // shows only in the status read afterwards.
  cairo_surface_finish(surface.get());
  check_surface(surface.get(), what);
}

void make_image_pdf(const stdfs::path& path, const std::vector<Image>& pages) {
  if (pages.empty()) throw std::invalid_argument("a PDF needs at least one page");
  const std::string what = "image PDF " + path.string();
  // A page 1240 pixels wide at 150 dpi becomes 1240 * 72 / 150 = 595.2 points.
  auto points = [](const Image& image, int pixels) {
    return pixels * 72.0 / (image.dpi > 0 ? image.dpi : UNKNOWN_SCAN_DPI);
  };
  Surface surface(cairo_pdf_surface_create(path.c_str(), points(pages[0], pages[0].width),
                                           points(pages[0], pages[0].height)));
  check_surface(surface.get(), what);
  {
    Context cr = new_context(surface.get(), what);
    for (const Image& page : pages) {
      // A page's size must be set before anything is drawn on it.
      cairo_pdf_surface_set_size(surface.get(), points(page, page.width), points(page, page.height));
      Surface picture = to_rgb_surface(page);
      // Without the save and restore the scales would multiply from page to page: 0.48 for the
      // first page at 150 dpi, 0.48 * 0.48 for the second.
      cairo_save(cr.get());
      // The size of one pixel in points, so the picture, drawn at one unit per pixel, exactly
      // fills the page.
      const double scale = points(page, 1);
      cairo_scale(cr.get(), scale, scale);
      cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
      cairo_paint(cr.get());
      cairo_restore(cr.get());
      cairo_show_page(cr.get());
    }
    check_context(cr.get(), what);
  }
  cairo_surface_finish(surface.get());
  check_surface(surface.get(), what);
}

void make_corrupt_pdf(const stdfs::path& path) {
  write_bytes(path, "This is not a PDF document, only a few words of plain text.\n");
}

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Closed before the check because buffered bytes may fail only when flushed. The one test also
  // covers a failed open, which leaves the stream in error through the write.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Image render_page(const PageLines& lines, double dpi, const PageOptions& options) {
  // Written as a negation so that NaN is refused too.
  if (!(dpi > 0)) throw std::invalid_argument("render_page needs a positive dpi");
  const double scale = dpi / 72.0;
  // Rounded up, as pdftoppm sizes a page, so a scan matches a rendered PDF.
  const int width = int(std::ceil(options.width * scale));
  const int height = int(std::ceil(options.height * scale));
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  check_surface(surface.get(), "page image");
  {
    Context cr = new_context(surface.get(), "page image");
    // A new image surface starts out all zero, which is black in RGB24, so black text would vanish
    // without this white ground.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    // From here one unit is a point, which is what draw_lines expects; at 225 dpi a point is 3.125
    // pixels.
    cairo_scale(cr.get(), scale, scale);
    draw_lines(cr.get(), lines, options);
    check_context(cr.get(), "page image");
  }
  return from_rgb_surface(surface.get(), dpi);
}

Image with_transparent_background(const Image& image) {
  check_image(image, "transparent background");
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.bands = 4;
  out.dpi = image.dpi;
  // The zero fill makes the colour bands black; the loop then writes alpha alone.
  out.pixels.assign(size_t(image.width) * image.height * 4, 0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixel(x, y);
      // The weights add up to 1000, so pure white stays exactly 255 and ends with alpha 0, while
      // black gets 255. An opaque grey of 128 gets alpha 127, and existing transparency scales the
      // result down.
      const int luminance = (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000;
      const int coverage = image.bands == 4 ? p[3] : 255;
      out.pixels[(size_t(y) * image.width + x) * 4 + 3] =
          uint8_t(((255 - luminance) * coverage + 127) / 255);
    }
  }
  return out;
}

void write_png(const stdfs::path& path, const Image& image) {
  with_vips_errors("PNG " + path.string(), [&] { to_vips(image).pngsave(path.c_str()); });
}

void write_jpeg(const stdfs::path& path, const Image& image, const JpegOptions& options) {
  // Refused up front, as JPEG has no alpha band.
  if (image.bands != 3) throw std::invalid_argument("a JPEG is written from an RGB image");
  with_vips_errors("JPEG " + path.string(), [&] {
    vips::VImage stored = stored_for_orientation(to_vips(image), options.exif_orientation);
    // The saver writes the orientation field into the EXIF block it makes.
    stored = stored.copy();
    // Set on a copy because libvips images can be shared, and for orientation 1 the helper returns
    // the image it was given. The tag must match the transformation above, or readers would show
    // the picture turned.
    stored.set("orientation", options.exif_orientation);
    stored.jpegsave(path.c_str(), vips::VImage::option()->set("Q", options.quality));
  });
}

void write_tiff(const stdfs::path& path, const std::vector<Image>& pages) {
  if (pages.empty()) throw std::invalid_argument("a TIFF needs at least one page");
  // The joined strip is cut at a single height, so differing pages could not be separated again.
  // The dpi is not compared.
  for (const Image& page : pages) {
    if (page.width != pages[0].width || page.height != pages[0].height ||
        page.bands != pages[0].bands)
      throw std::invalid_argument("every TIFF page must have the same size and bands");
  }
  with_vips_errors("TIFF " + path.string(), [&] {
    // libvips writes a tall image cut at "page-height" as one page per cut.
    std::vector<vips::VImage> strips;
    for (const Image& page : pages) strips.push_back(to_vips(page));
    // One column: three pages of 585 rows give a strip 1755 rows tall, which page-height 585
    // divides back into three.
    vips::VImage joined = vips::VImage::arrayjoin(strips, vips::VImage::option()->set("across", 1));
    joined = joined.copy();
    joined.set("page-height", pages[0].height);
    joined.tiffsave(path.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
  });
}

TempDir::TempDir() {
  const stdfs::path base = stdfs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    stdfs::path candidate = base / ("velmar-test-" + velmar::fs::random_hex(12));
    // mkdir tests and creates in one step, so two processes cannot both take the same name. A
    // taken name leads to another try; other errors end the search at once.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      path_ = candidate;
      return;
    }
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + candidate.string());
  }
  throw std::runtime_error("cannot find a free temporary folder name under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  stdfs::remove_all(path_, ignored);
}

// --- Processes and environment -------------------------------------------------

void write_script(const stdfs::path& path, const std::string& body) {
  stdfs::create_directories(path.parent_path());
  // Written beside and renamed in, so a test never runs a half-written script
  // (and never hits "text file busy" on one another thread still has open).
  const stdfs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // Done before the rename, so the script is already executable when it appears under its final
  // name.
  if (::chmod(temporary.c_str(), 0755) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot chmod " + temporary.string());
  stdfs::rename(temporary, path);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied into a string at once, because the setenv or unsetenv below may invalidate the pointer.
  // A variable that was unset leaves old_ empty, which differs from one set to an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Restores the saved value, or removes a variable that did not exist before. Nested objects for
// the same name unwind correctly only when destroyed in reverse order, as locals are.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace velmar::testing
