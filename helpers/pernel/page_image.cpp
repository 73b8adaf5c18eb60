/*
 * Loads an image file into an owning Leptonica handle, flattening transparency on the way, and
 * answers size and resolution from it.
 */
#include "page_image.h"

#include <leptonica/allheaders.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pernel {

// pixDestroy() wants the address of a pointer and clears it; here that is the local copy.
void PageImage::PixDeleter::operator()(Pix* pix) const { pixDestroy(&pix); }

PageImage PageImage::read(const std::string& path) {
  // Checking with stat() first gives the system's reason for a missing file and turns folders away
  // before Leptonica opens them.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw ImageError("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw ImageError("cannot read " + path + ": not a regular file");

  PageImage image(pixRead(path.c_str()));
  if (!image.pix_) throw ImageError("cannot read " + path + ": not an image in a known format");

  if (pixGetSpp(image.pix()) == 4) {
    // Text on a transparent background must stay dark on light.
    PageImage flat(pixAlphaBlendUniform(image.pix(), 0xffffff00));
    if (!flat.pix_) throw ImageError("cannot read " + path + ": its transparency cannot be removed");
    return flat;
  }
  return image;
}

int PageImage::width() const { return pixGetWidth(pix()); }
int PageImage::height() const { return pixGetHeight(pix()); }

int PageImage::dpi() const {
  const int dpi = pixGetXRes(pix());
  // A stored 25 is below 70, so it yields 300.
  return dpi >= MIN_CREDIBLE_DPI && dpi <= MAX_CREDIBLE_DPI ? dpi : DEFAULT_DPI;
}

}  // namespace pernel
