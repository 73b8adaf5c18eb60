// Which paths are documents, and one interface over PDFs and scanned images:
// page count, the text layer of a page, and a page as an 8-bit RGB image.
// PDFs go through the Poppler utilities as child processes; images are
// decoded in process. Also writes the PDF preview of an image document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/platform_io.h"

namespace velmar {

namespace stdfs = std::filesystem;

inline const std::vector<std::string> PDF_EXTENSIONS = {".pdf"};
inline const std::vector<std::string> RASTER_IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png", ".tif", ".tiff"};
inline const std::vector<std::string> SUPPORTED_DOCUMENT_EXTENSIONS = {".pdf", ".jpg", ".jpeg",
                                                                       ".png", ".tif", ".tiff"};

// Images with more pixels than this are refused before their pixels are
// decoded: a small file can unpack to gigabytes.
inline constexpr int64_t MAX_IMAGE_PIXELS = 178'956'970;

inline constexpr double PAGE_COUNT_TIMEOUT_SECONDS = 10;
inline constexpr double TEXT_LAYER_TIMEOUT_SECONDS = 20;
inline constexpr double RENDER_TIMEOUT_SECONDS = 120;
inline constexpr int PREVIEW_DPI = 150;

// A page image: 8-bit RGB, row-major, 3 bytes a pixel.
struct RGBImage {
  int width = 0;
  int height = 0;
  double dpi = 0.0;  // the resolution the pixels stand for; 0 when unknown
  std::vector<uint8_t> pixels;

  const uint8_t* pixel(int x, int y) const { return &pixels[(size_t(y) * width + x) * 3]; }
  bool operator==(const RGBImage&) const = default;
};

// Reading a page failed: the page does not exist, the file cannot be
// decoded, a program failed. The text says which document and why.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The last suffix of the file name, lower-cased: ".pdf" for scan.PDF, ".png"
// for a.tar.png, "" for a name without one.
std::string document_extension(const stdfs::path& path);
bool is_supported_document(const stdfs::path& path, bool require_file = false);

// The arguments that are existing regular files of a supported kind, each
// document once (by resolved path, case-insensitively on "win32", and by
// device and inode), in argument order and as given.
std::vector<stdfs::path> supported_document_paths(const std::vector<stdfs::path>& arguments,
                                                  std::string_view platform_name = current_platform_name());

class DocumentSource {
 public:
  explicit DocumentSource(stdfs::path path) : path_(std::move(path)) {}
  virtual ~DocumentSource() = default;
  const stdfs::path& path() const { return path_; }

  // At least 1.
  virtual int page_count() const = 0;
  // Trimmed; "" when the page has none or it cannot be read.
  virtual std::string embedded_text(int page_number) const = 0;
  // Nothing when the page does not exist (PDF); throws DocumentError otherwise.
  virtual std::optional<RGBImage> render_page(int page_number, int dpi) const = 0;

 private:
  stdfs::path path_;
};

// pdfinfo, pdftotext and pdftoppm from the configured programs. Page count
// and text layer never fail (1 page, ""); rendering throws DocumentError.
class PDFDocumentSource : public DocumentSource {
 public:
  using DocumentSource::DocumentSource;
  int page_count() const override;
  std::string embedded_text(int page_number) const override;
  std::optional<RGBImage> render_page(int page_number, int dpi) const override;
};

// JPEG, PNG and TIFF. The page count is the number of frames; rendering uses
// the image's own pixels whatever the dpi, upright by its EXIF orientation,
// transparency on white. Throws DocumentError for an unreadable image.
class RasterDocumentSource : public DocumentSource {
 public:
  using DocumentSource::DocumentSource;
  int page_count() const override;
  std::string embedded_text(int page_number) const override;
  std::optional<RGBImage> render_page(int page_number, int dpi) const override;
};

// Throws DocumentError "Unsupported document type .gif; expected .pdf, ..."
// for an extension that is not supported.
std::unique_ptr<DocumentSource> open_document_source(const stdfs::path& path);
int document_page_count(const stdfs::path& path);
std::string extract_embedded_document_text(const stdfs::path& path, int page_number = 1);
std::optional<RGBImage> render_document_page(const stdfs::path& path, int page_number = 1, int dpi = 225);

// Every page at 150 dpi as one PDF of images; returns `destination`. Throws
// DocumentError when no page gave an image, and passes rendering errors on.
stdfs::path write_document_preview_pdf(const stdfs::path& source_path, const stdfs::path& destination);

// The image as PNG bytes, with its resolution when known.
std::string encode_png(const RGBImage& image);

// A rectangle of pixels, origin top-left; right and bottom are exclusive.
struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
// The rectangle of the image (clipped to it) enlarged `scale` times in each
// direction with bicubic interpolation, its resolution scaled alike; none when
// the clipped rectangle is empty. Throws DocumentError when the image library fails.
std::optional<RGBImage> enlarged_crop(const RGBImage& image, const PixelRect& rect, int scale);

// The Poppler programs used for rendering: from the folder of the configured
// pdftoppm when that is an existing file ("pdfinfo.exe" on "win32"), else the
// plain names looked up on PATH.
struct PopplerPrograms {
  std::optional<stdfs::path> folder;
  std::string pdfinfo;
  std::string pdftoppm;
};
PopplerPrograms poppler_programs(const std::string& configured_pdftoppm,
                                 std::string_view platform_name = current_platform_name());
// LD_LIBRARY_PATH for a child with the Poppler folder in front of the old
// value; no empty entry when the old value is empty or unset.
std::string library_path_with(const stdfs::path& folder, const std::optional<std::string>& old_value);

}  // namespace velmar
