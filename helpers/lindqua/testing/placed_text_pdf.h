// One-page PDFs written by hand for page-geometry tests: a media box, an
// optional crop box, a /Rotate value, and one line of Helvetica placed so
// that it reads upright, left to right, on the page as displayed.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

namespace lindqua::testing {

struct PlacedTextPage {
  QRectF mediaBox;                 // PDF user space, y upwards
  std::optional<QRectF> cropBox;   // the same space
  int rotate = 0;                  // 0, 90, 180 or 270
  QString text;                    // ASCII
  double fontSize = 24;
  QPointF displayedBaseline;       // where the text starts on the displayed page, top-left origin
};

// Writes the page; throws std::runtime_error when the file cannot be written.
void writePlacedTextPdf(const QString &path, const PlacedTextPage &page);

// The displayed page's size: the crop box (or media box), turned by /Rotate.
QSizeF displayedPageSize(const PlacedTextPage &page);

}  // namespace lindqua::testing
