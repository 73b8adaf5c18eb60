// Writes the scanned invoice and its payload for a run by hand:
//   lindqua_make_fixtures FOLDER   (then: lindqua < FOLDER/payload.json)
#include <QDir>
#include <QFile>

#include <cstdio>

#include "invoice_fixture.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lindqua_make_fixtures FOLDER\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  if (!folder.mkpath(QStringLiteral("."))) return 1;
  const QString pdf = folder.absoluteFilePath(QStringLiteral("invoice-scan.pdf"));
  lindqua::testing::writeScannedInvoice(pdf);
  QFile payload(folder.filePath(QStringLiteral("payload.json")));
  if (!payload.open(QIODevice::WriteOnly)) return 1;
  payload.write(lindqua::testing::invoicePayload(pdf));
  std::printf("%s\n", qPrintable(payload.fileName()));
  return 0;
}
