// The payload lindqua reads on standard input and the result it writes on
// standard output.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace lindqua {

// The one not-applicable sentinel; compared case-insensitively after trimming.
inline const QString NOT_APPLICABLE_VALUE = QStringLiteral("n/a");

struct ReviewField {
  std::optional<QString> key;
  QString label;
  QString value;
  std::optional<QString> reason;

  // What boxes, aliases and results refer to: the key, else the label.
  QString effectiveKey() const { return key ? *key : label; }
};

// A rectangle on a document page in fractions of the page's crop box, origin
// at the top-left corner, y downwards; page counted from 1.
struct ReviewLayoutBox {
  QString field;
  QString label;
  int page = 1;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ReviewLayoutBox &) const = default;
};

struct ReviewPayload {
  QString title;
  QString message;
  QList<ReviewField> fields;
  std::optional<QString> documentPath;
  std::optional<QString> previewPath;
  std::optional<QString> pdfPath;
  bool canGoBack = false;
  std::optional<QList<ReviewLayoutBox>> sourceBoxes;

  // The file the preview opens: previewPath, else pdfPath, else documentPath.
  std::optional<QString> resolvedPreviewPath() const;
  // Whether the window with a preview is built (any path present, even "").
  bool namesDocument() const { return documentPath || previewPath || pdfPath; }
};

struct ReviewAlias {
  QString field = QStringLiteral("type");
  QString source;
  QString target;
  bool operator==(const ReviewAlias &) const = default;
};

struct ReviewResult {
  QString action = QStringLiteral("skip");
  QList<QString> values;
  QList<ReviewLayoutBox> layoutBoxes;
  QList<ReviewAlias> aliases;
  bool operator==(const ReviewResult &) const = default;
};

// Standard input larger than this is refused as an invalid payload.
constexpr qsizetype MAX_PAYLOAD_BYTES = 16 * 1024 * 1024;

// Why a payload could not be decoded or a result encoded.
struct ContractError {
  QString description;
};

// Strict: required keys present with their JSON type, optional ones absent,
// null or of their type; unknown keys ignored.
std::variant<ReviewPayload, ContractError> decodeReviewPayload(const QByteArray &bytes);

// Compact JSON in the contract's key order, without the final line feed.
// Fails only on text that is not valid Unicode (a lone surrogate).
std::variant<QByteArray, ContractError> encodeReviewResult(const ReviewResult &result);

}  // namespace lindqua
