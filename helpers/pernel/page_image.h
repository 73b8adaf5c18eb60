// The page image the worker hands over, read with Leptonica and made ready
// for the engine.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

struct Pix;

namespace pernel {

// Resolutions outside this range are treated as unknown (the engine's own
// limits); image writers often store 72 dpi, or 25.4 dpi when they know none.
inline constexpr int MIN_CREDIBLE_DPI = 70;
inline constexpr int MAX_CREDIBLE_DPI = 2400;
// What a page is taken to be scanned at when the file does not say.
inline constexpr int DEFAULT_DPI = 300;

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PageImage {
 public:
  // Reads the file; throws ImageError naming the path when it cannot.
  // Transparent parts are composited onto white.
  static PageImage read(const std::string& path);

  Pix* pix() const { return pix_.get(); }
  int width() const;
  int height() const;
  // The file's resolution when credible, else DEFAULT_DPI.
  int dpi() const;

 private:
  struct PixDeleter {
    void operator()(Pix* pix) const;
  };
  explicit PageImage(Pix* pix) : pix_(pix) {}
  std::unique_ptr<Pix, PixDeleter> pix_;
};

}  // namespace pernel
