/*
 * Builds a one-page PDF in memory from five hand-written objects, then writes it to disk in one
 * call. The displayed text position is first turned into a text matrix in user space. The objects
 * refer to one another by fixed numbers, and the cross-reference table is made from byte offsets
 * noted while they are appended.
 */
#include "placed_text_pdf.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSizeF>

#include <stdexcept>

namespace lindqua::testing {

namespace {

// Fixed notation matters because PDF numbers have no exponent form.
QByteArray number(double v) { return QByteArray::number(v, 'f', 3); }

QByteArray box(const QRectF &r) {
  return "[" + number(r.left()) + " " + number(r.top()) + " " + number(r.right()) + " " + number(r.bottom()) + "]";
}

}  // namespace

QSizeF displayedPageSize(const PlacedTextPage &page) {
  const QSizeF size = page.cropBox.value_or(page.mediaBox).size();
  // A quarter turn swaps the sides: 595 x 842 is displayed as 842 x 595.
  return page.rotate % 180 == 0 ? size : size.transposed();
}

void writePlacedTextPdf(const QString &path, const PlacedTextPage &page) {
  // QRectF here holds (x0, y0) as its top-left and (x1, y1) as bottom-right:
  // plain PDF box numbers, y upwards.
  const QRectF visible = page.cropBox.value_or(page.mediaBox);
  const double x0 = visible.left(), y0 = visible.top(), x1 = visible.right(), y1 = visible.bottom();
  const double bx = page.displayedBaseline.x(), by = page.displayedBaseline.y();
  // The text matrix that turns the displayed position back into user space.
  QByteArray matrix;
  // The matrix turns the text against the page's clockwise rotation. With a visible box of 0 0 600
  // 800 and a displayed baseline at (100, 50), the text starts at (100, 750) for 0, (50, 100) for
  // 90, (500, 50) for 180 and (550, 700) for 270.
  switch (page.rotate) {
    case 0: matrix = "1 0 0 1 " + number(x0 + bx) + " " + number(y1 - by); break;
    case 90: matrix = "0 1 -1 0 " + number(x0 + by) + " " + number(y0 + bx); break;
    case 180: matrix = "-1 0 0 -1 " + number(x1 - bx) + " " + number(y0 + by); break;
    case 270: matrix = "0 -1 1 0 " + number(x1 - by) + " " + number(y1 - bx); break;
    default: throw std::invalid_argument("rotate must be 0, 90, 180 or 270");
  }
  const QByteArray content = "BT /F1 " + number(page.fontSize) + " Tf " + matrix + " Tm (" + page.text.toLatin1() + ") Tj ET\n";

  QByteArray pageObject = "<< /Type /Page /Parent 2 0 R /MediaBox " + box(page.mediaBox);
  if (page.cropBox) pageObject += " /CropBox " + box(*page.cropBox);
  pageObject += " /Rotate " + QByteArray::number(page.rotate) +
                " /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>";
  // The position in this list sets the object number, counted from 1, so reordering entries breaks
  // references such as "5 0 R".
  const QList<QByteArray> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      pageObject,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  for (qsizetype i = 0; i < objects.size(); ++i) {
    // The offset must be taken before the object is appended, as it points at the object's first
    // byte.
    offsets.append(pdf.size());
    pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
  // Cross-reference entries must be exactly 20 bytes, hence the zero padding and the blank before
  // the line break.
  for (const qsizetype offset : offsets) pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";

  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
    throw std::runtime_error("cannot write " + path.toStdString());
}

}  // namespace lindqua::testing
