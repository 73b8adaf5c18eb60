// Documents that tests make at test time: text PDFs that pdftotext reads back
// exactly, rendered page scans big enough for OCR, images in the formats the
// worker accepts, and a temporary folder to put them in.
//
// Page geometry is in PDF points (1/72 inch) from the page's top-left corner,
// so one page description gives both a text PDF and a scan of the same page.
// Every writer replaces an existing file; it throws std::runtime_error naming
// the file when it cannot write it, std::invalid_argument for a request that
// makes no sense (no pages, malformed image).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmar::testing {

namespace stdfs = std::filesystem;

inline constexpr double A4_WIDTH_POINTS = 595.0;
inline constexpr double A4_HEIGHT_POINTS = 842.0;

// One line of text in DejaVu Sans. Without an x it starts at the left margin;
// without a y it goes one line below the previous line (the first line at the
// top margin).
struct TextLine {
  TextLine(const char* text) : text(text) {}
  TextLine(std::string text) : text(std::move(text)) {}
  // (x, y): the start of the baseline, in points from the top-left corner.
  TextLine(std::string text, double x, double y, std::optional<double> font_size = std::nullopt)
      : text(std::move(text)), x(x), y(y), font_size(font_size) {}

  std::string text;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> font_size;  // points; the page's size when none
};

using PageLines = std::vector<TextLine>;

struct PageOptions {
  double width = A4_WIDTH_POINTS;
  double height = A4_HEIGHT_POINTS;
  double font_size = 14.0;     // points
  double left_margin = 72.0;   // points from the left edge
  double top_margin = 96.0;    // points from the top edge to the first baseline
  double line_spacing = 1.6;   // baseline distance as a multiple of the font size
  bool bold = false;
};

// An 8-bit raster image, row-major, bands interleaved (3: RGB, 4: RGBA with
// straight, not premultiplied, alpha).
struct Image {
  int width = 0;
  int height = 0;
  int bands = 3;
  double dpi = 0.0;  // 0: resolution unknown
  std::vector<uint8_t> pixels{};

  const uint8_t* pixel(int x, int y) const { return &pixels[(size_t(y) * width + x) * bands]; }
};

// --- PDFs ------------------------------------------------------------------

// A PDF with a text layer: one page per entry, each a list of lines.
void make_text_pdf(const stdfs::path& path, const std::vector<PageLines>& pages,
                   const PageOptions& options = {});

// A scanned PDF: each page is one image and there is no text layer. A page's
// size in points is its pixel size at the image's dpi (150 when unknown).
void make_image_pdf(const stdfs::path& path, const std::vector<Image>& pages);

// Bytes that are not a PDF, under the given (.pdf) name.
void make_corrupt_pdf(const stdfs::path& path);

// Any bytes under any name (e.g. a text file named x.png).
void write_bytes(const stdfs::path& path, const std::string& bytes);

// --- Rendered pages and images ---------------------------------------------

// The page as a scan: black anti-aliased text on white, RGB, at the given
// resolution (an A4 page at 225 dpi is 1860 x 2632 pixels).
Image render_page(const PageLines& lines, double dpi = 225.0, const PageOptions& options = {});

// The same image with a transparent background: every pixel black, its alpha
// the pixel's darkness. On white it reads like the original, on black it is
// black all over.
Image with_transparent_background(const Image& image);

// PNG with an alpha band when the image has one. The resolution chunk holds
// the image's dpi, or 0 when it is unknown.
void write_png(const stdfs::path& path, const Image& image);

struct JpegOptions {
  int quality = 92;
  // EXIF orientation 1-8. The pixels are stored transformed so that a reader
  // that applies the tag sees the image upright (6: stored turned a quarter
  // turn counter-clockwise, tagged "rotate 90 clockwise").
  int exif_orientation = 1;
};
void write_jpeg(const stdfs::path& path, const Image& image, const JpegOptions& options = {});

// A multi-page TIFF; every page must have the same size and bands.
void write_tiff(const stdfs::path& path, const std::vector<Image>& pages);

// --- Temporary folders -----------------------------------------------------

// A new private folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const stdfs::path& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

// --- Processes and environment -------------------------------------------------

// A shell script at `path` (mode 0755) running `body` under /bin/sh: the
// stand-in for an outside program.
void write_script(const stdfs::path& path, const std::string& body);

// Sets (or, with none, removes) one environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velmar::testing
