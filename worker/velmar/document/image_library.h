// Page images in and out: decoding raster documents and pdftoppm's output,
// PNG encoding, enlarged crops and PDFs made of page images. The image
// library behind them loads about a hundred shared libraries, so it lives in
// a module of its own (libvelmar_images.so, in the bundle's Frameworks
// folder) that is loaded the first time an image is touched: a batch of text
// PDFs or a quick query never pays for it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "velmar/document/document_sources.h"

namespace velmar {

// What the module offers. Failures are thrown as DocumentError.
struct ImageLibrary {
  // The frames of an image document (at least 1).
  int (*raster_page_count)(const stdfs::path& path);
  // One frame (1-based) upright as RGB, with the resolution the file names.
  RGBImage (*raster_page)(const stdfs::path& path, int page_number);
  // pdftoppm's output; `what` opens the error text.
  RGBImage (*decode_ppm)(const std::string& bytes, int dpi, const std::string& what);
  std::string (*encode_png)(const RGBImage& image);
  std::optional<RGBImage> (*enlarged_crop)(const RGBImage& image, const PixelRect& rect, int scale);
  // A PDF with one page per image `page(1..total)` gives (pages without an
  // image are left out), each at PREVIEW_DPI. Nothing is left at
  // `destination` when it fails.
  void (*write_pages_pdf)(const stdfs::path& destination, int total,
                          const std::function<std::optional<RGBImage>(int)>& page, const std::string& source_name);
};

// The module's functions, loaded on first use (thread-safe). Throws
// DocumentError when the module cannot be found or loaded.
const ImageLibrary& image_library();

}  // namespace velmar
