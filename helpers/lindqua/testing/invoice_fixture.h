// A scanned invoice the review tests show: one A4 page image without a text
// layer, with the printed lines at known places.
#pragma once

#include <QByteArray>
#include <QRectF>
#include <QString>

namespace lindqua::testing {

// Where a printed line lies, in fractions of the page (origin top-left).
struct PrintedLine {
  QString text;
  QRectF fractions;
};

PrintedLine invoiceSenderLine();
PrintedLine invoiceDateLine();
PrintedLine invoiceAmountLine();

// Writes the scanned invoice PDF; throws std::runtime_error when it cannot.
void writeScannedInvoice(const QString &path);

// A payload for that invoice: date, sender, subject, type and amount, the
// sender with a detected source box.
QByteArray invoicePayload(const QString &pdfPath);

}  // namespace lindqua::testing
