/*
 * Produces a scanned invoice as an image PDF, and the JSON payload that goes with it. The three
 * line functions hold the printed text together with its place on the page, and the PDF writer
 * takes its text from them. The payload takes the sender's rectangle from the same source, so a
 * shared baseline moves the print and the box together.
 */
#include "invoice_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "testing/fixtures.h"

namespace lindqua::testing {

namespace {

namespace fixtures = velmar::testing;

constexpr double FONT = 16;
constexpr double LEFT = 72;

// Baselines in points from the top of the page.
constexpr double SENDER_BASELINE = 110;
constexpr double DATE_BASELINE = 200;
constexpr double AMOUNT_BASELINE = 330;

// The rectangle is the printed line plus a margin. For the sender, baseline 110 gives a top of 110
// - 17.6 = 92.4 and a height of 24, so 6.4 points remain below the baseline for descenders. It
// runs from x = 66 for 212 points. The width is passed in, not measured, so a new text or FONT
// needs a new width.
PrintedLine line(const QString &text, double baseline, double widthPoints) {
  const double top = baseline - FONT * 1.1, height = FONT * 1.5;
  return {text, QRectF((LEFT - 6) / fixtures::A4_WIDTH_POINTS, top / fixtures::A4_HEIGHT_POINTS,
                       (widthPoints + 12) / fixtures::A4_WIDTH_POINTS, height / fixtures::A4_HEIGHT_POINTS)};
}

}  // namespace

PrintedLine invoiceSenderLine() { return line(QStringLiteral("Northwind Lettings Ltd"), SENDER_BASELINE, 200); }
PrintedLine invoiceDateLine() { return line(QStringLiteral("1 March 2024"), DATE_BASELINE, 110); }
PrintedLine invoiceAmountLine() { return line(QStringLiteral("1,250.00 GBP"), AMOUNT_BASELINE, 115); }

void writeScannedInvoice(const QString &path) {
  const fixtures::PageLines lines = {
      {invoiceSenderLine().text.toStdString(), LEFT, SENDER_BASELINE, FONT},
      {"14 Harbour View Road, Porthleven", LEFT, SENDER_BASELINE + 24, 12},
      {"INVOICE", 420, SENDER_BASELINE, 22},
      {invoiceDateLine().text.toStdString(), LEFT, DATE_BASELINE, FONT},
      {"Bill to: Alex Morgan", LEFT, 250, FONT},
      {"Invoice number: INV-2047", LEFT, 280, FONT},
      {invoiceAmountLine().text.toStdString(), LEFT, AMOUNT_BASELINE, FONT},
  };
  fixtures::make_image_pdf(path.toStdString(), {fixtures::render_page(lines, 150)});
}

// Date is empty and amount is "unknown", both with a reason, although the page prints a date and
// an amount.
QByteArray invoicePayload(const QString &pdfPath) {
  const auto field = [](const char *key, const char *label, const char *value, const char *reason) {
    QJsonObject object{{"key", key}, {"label", label}, {"value", value}};
    // Without a reason the key is left out altogether, not written as null.
    if (reason) object.insert("reason", reason);
    return object;
  };
  const QRectF sender = invoiceSenderLine().fractions;
  const QJsonObject payload{
      {"title", "Review document filename"},
      {"message", "Review 1 of 1\n\nCurrent filename: scan-0042.pdf\nMissing fields: Date"},
      {"fields", QJsonArray{field("date", "Date", "", "Missing"),
                            field("sender", "Sender", "Northwind Lettings Ltd", nullptr),
                            field("name", "Subject", "Alex Morgan", nullptr),
                            field("type", "Document type", "Invoice", nullptr),
                            field("amount", "Amount", "unknown", "Missing")}},
      {"documentPath", pdfPath},
      {"previewPath", pdfPath},
      {"pdfPath", pdfPath},
      {"canGoBack", false},
      {"sourceBoxes", QJsonArray{QJsonObject{{"field", "sender"}, {"label", "Sender"}, {"page", 1},
                                             {"x", sender.x()}, {"y", sender.y()},
                                             {"width", sender.width()}, {"height", sender.height()}}}},
  };
  return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}

}  // namespace lindqua::testing
