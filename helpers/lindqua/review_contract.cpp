/*
 * Decodes the review request from JSON into a ReviewPayload and encodes the answer as one compact
 * JSON object. The decoding helpers check one value each and carry the key path along for the
 * message; they throw Invalid at the first fault, and so does Writer when a value has no JSON
 * form. The two public functions at the end catch it and return a ContractError, so callers see no
 * exception of this kind. Keys the decoder does not look up are ignored.
 */
#include "review_contract.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <limits>

namespace lindqua {

// The first path that is present wins, previewPath before pdfPath before documentPath. Whether the
// file exists is not checked here.
std::optional<QString> ReviewPayload::resolvedPreviewPath() const {
  if (previewPath) return previewPath;
  if (pdfPath) return pdfPath;
  return documentPath;
}

namespace {

// Decoding failures end the whole decode; the message names the key path.
struct Invalid {
  QString description;
};

const char *typeName(const QJsonValue &value) {
  switch (value.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "true/false";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "text";
    case QJsonValue::Array: return "a list";
    case QJsonValue::Object: return "an object";
    default: return "nothing";
  }
}

// Null counts as missing, as an absent key does. Otherwise the message names both types: a label
// of 5 in the second field gives "fields[1].label" should be text, not a number. Since this does
// not return, callers may use the value right after their check.
[[noreturn]] void wrongType(const QString &path, const char *expected, const QJsonValue &value) {
  if (value.isUndefined() || value.isNull())
    throw Invalid{QStringLiteral("required key \"%1\" is missing").arg(path)};
  throw Invalid{QStringLiteral("\"%1\" should be %2, not %3").arg(path, QLatin1String(expected),
                                                                   QLatin1String(typeName(value)))};
}

QString requiredText(const QJsonObject &object, const QString &key, const QString &path) {
  const QJsonValue value = object.value(key);
  if (!value.isString()) wrongType(path + key, "text", value);
  return value.toString();
}

// Null and an absent key both give no value, but a wrong type is still an error and is not taken
// as absent.
std::optional<QString> optionalText(const QJsonObject &object, const QString &key, const QString &path) {
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (!value.isString()) wrongType(path + key, "text", value);
  return value.toString();
}

double requiredNumber(const QJsonObject &object, const QString &key, const QString &path) {
  const QJsonValue value = object.value(key);
  if (!value.isDouble()) wrongType(path + key, "a number", value);
  return value.toDouble();
}

// Qt's JSON keeps every number as a double, so 2 and 2.0 cannot be told
// apart: any integral value in range is an integer.
int requiredInteger(const QJsonObject &object, const QString &key, const QString &path) {
  const double number = requiredNumber(object, key, path);
  // The range is checked before the cast, because converting a double that does not fit into an
  // int is undefined behaviour. 2.5 fails the trunc test and 3000000000 the range test.
  if (!std::isfinite(number) || std::trunc(number) != number
      || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
    throw Invalid{QStringLiteral("\"%1\" should be an integer, not %2").arg(path + key).arg(number)};
  return static_cast<int>(number);
}

// Takes the value itself and not a key, because it serves list elements, whose path already holds
// their index.
QJsonObject requiredObject(const QJsonValue &value, const QString &path) {
  if (!value.isObject()) wrongType(path, "an object", value);
  return value.toObject();
}

ReviewField decodeField(const QJsonValue &value, const QString &path) {
  const QJsonObject object = requiredObject(value, path);
  // Turns "fields[0]" into "fields[0]." so that the helpers can append the key and report
  // "fields[0].label".
  const QString prefix = path + QLatin1Char('.');
  ReviewField field;
  field.key = optionalText(object, QStringLiteral("key"), prefix);
  field.label = requiredText(object, QStringLiteral("label"), prefix);
  field.value = requiredText(object, QStringLiteral("value"), prefix);
  field.reason = optionalText(object, QStringLiteral("reason"), prefix);
  return field;
}

// Every key is required. Only types are checked, and page for being an integer; positions and
// sizes pass through as given.
ReviewLayoutBox decodeBox(const QJsonValue &value, const QString &path) {
  const QJsonObject object = requiredObject(value, path);
  const QString prefix = path + QLatin1Char('.');
  ReviewLayoutBox box;
  box.field = requiredText(object, QStringLiteral("field"), prefix);
  box.label = requiredText(object, QStringLiteral("label"), prefix);
  box.page = requiredInteger(object, QStringLiteral("page"), prefix);
  box.x = requiredNumber(object, QStringLiteral("x"), prefix);
  box.y = requiredNumber(object, QStringLiteral("y"), prefix);
  box.width = requiredNumber(object, QStringLiteral("width"), prefix);
  box.height = requiredNumber(object, QStringLiteral("height"), prefix);
  return box;
}

ReviewPayload decodePayloadObject(const QJsonObject &object) {
  ReviewPayload payload;
  payload.title = requiredText(object, QStringLiteral("title"), {});
  payload.message = requiredText(object, QStringLiteral("message"), {});
  const QJsonValue fields = object.value(QStringLiteral("fields"));
  // The list must be there even when it is empty; a missing one is an error.
  if (!fields.isArray()) wrongType(QStringLiteral("fields"), "a list", fields);
  const QJsonArray fieldList = fields.toArray();
  for (qsizetype i = 0; i < fieldList.size(); ++i)
    payload.fields.append(decodeField(fieldList.at(i), QStringLiteral("fields[%1]").arg(i)));
  payload.documentPath = optionalText(object, QStringLiteral("documentPath"), {});
  payload.previewPath = optionalText(object, QStringLiteral("previewPath"), {});
  payload.pdfPath = optionalText(object, QStringLiteral("pdfPath"), {});
  const QJsonValue canGoBack = object.value(QStringLiteral("canGoBack"));
  // Absent or null leaves the default of ReviewPayload in place.
  if (!canGoBack.isUndefined() && !canGoBack.isNull()) {
    if (!canGoBack.isBool()) wrongType(QStringLiteral("canGoBack"), "true/false", canGoBack);
    payload.canGoBack = canGoBack.toBool();
  }
  const QJsonValue boxes = object.value(QStringLiteral("sourceBoxes"));
  if (!boxes.isUndefined() && !boxes.isNull()) {
    if (!boxes.isArray()) wrongType(QStringLiteral("sourceBoxes"), "a list", boxes);
    // Filled apart and assigned at the end, so sourceBoxes is touched only when the request has
    // the list.
    QList<ReviewLayoutBox> decoded;
    const QJsonArray boxList = boxes.toArray();
    for (qsizetype i = 0; i < boxList.size(); ++i)
      decoded.append(decodeBox(boxList.at(i), QStringLiteral("sourceBoxes[%1]").arg(i)));
    payload.sourceBoxes = decoded;
  }
  return payload;
}

// The result writer: keys in the contract's order, compact, UTF-8 kept.
class Writer {
 public:
  // Writes a quoted string but no comma, so list elements need element() first. The first loop
  // looks for broken surrogates before a byte is added: toUcs4() would silently replace them with
  // U+FFFD and change the user's text.
  void text(const QString &value) {
    for (qsizetype i = 0; i < value.size(); ++i) {
      if (value.at(i).isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
        // Steps over the low half of a proper pair, which the next turn would otherwise take for a
        // lone one.
        ++i;
      } else if (value.at(i).isSurrogate()) {
        throw Invalid{QStringLiteral("a text holds a lone surrogate (U+%1)")
                          .arg(value.at(i).unicode(), 4, 16, QLatin1Char('0'))};
      }
    }
    bytes_ += '"';
    // Whole code points are needed so that a surrogate pair becomes one four-byte UTF-8 sequence
    // and not two broken ones.
    const QList<uint> codePoints = value.toUcs4();
    for (const uint code : codePoints) {
      switch (code) {
        case '"': bytes_ += "\\\""; break;
        case '\\': bytes_ += "\\\\"; break;
        case '\b': bytes_ += "\\b"; break;
        case '\f': bytes_ += "\\f"; break;
        case '\n': bytes_ += "\\n"; break;
        case '\r': bytes_ += "\\r"; break;
        case '\t': bytes_ += "\\t"; break;
        default:
          if (code < 0x20) {
            bytes_ += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0')).toLatin1();
          } else {
            const char32_t one = code;
            bytes_ += QString::fromUcs4(&one, 1).toUtf8();
          }
      }
    }
    bytes_ += '"';
    first_ = false;
  }

  void number(double value) {
    // NaN and the infinities cannot be written in JSON, so they fail the whole encoding.
    if (!std::isfinite(value)) throw Invalid{QStringLiteral("the number %1 has no JSON form").arg(value)};
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // whatever the locale: 0.1 stays 0.1 and 1.0 becomes 1. The 64 bytes are ample for that form.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    bytes_.append(buffer, end - buffer);
    first_ = false;
  }

  void integer(int value) {
    bytes_ += QByteArray::number(value);
    first_ = false;
  }
  // The name is written without escaping, so it must be a plain literal.
  void key(const char *name) {
    separate();
    bytes_ += '"';
    bytes_ += name;
    bytes_ += "\":";
    first_ = true;  // the value that follows needs no comma
  }
  // Asks for its own comma, so an object or list inside a list needs no element() call. Straight
  // after key() it gets none.
  void open(char bracket) {
    separate();
    bytes_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    bytes_ += bracket;
    // Whatever follows a closed bracket is a sibling and needs a comma, even when the list just
    // closed was empty.
    first_ = false;
  }
  // Called before each list element or key: a comma unless first.
  void separate() {
    if (!first_) bytes_ += ',';
    first_ = false;
  }
  void element() { separate(); }
  QByteArray bytes() const { return bytes_; }

 private:
  QByteArray bytes_;
  bool first_ = true;
};

void writeBox(Writer &w, const ReviewLayoutBox &box) {
  w.open('{');
  w.key("field"), w.text(box.field);
  w.key("label"), w.text(box.label);
  w.key("page"), w.integer(box.page);
  w.key("x"), w.number(box.x);
  w.key("y"), w.number(box.y);
  w.key("width"), w.number(box.width);
  w.key("height"), w.number(box.height);
  w.close('}');
}

}  // namespace

std::variant<ReviewPayload, ContractError> decodeReviewPayload(const QByteArray &bytes) {
  // Checked first, so that an oversized payload is turned away without the cost of parsing it.
  if (bytes.size() > MAX_PAYLOAD_BYTES)
    return ContractError{QStringLiteral("the payload is larger than %1 bytes").arg(MAX_PAYLOAD_BYTES)};
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
  if (parseError.error != QJsonParseError::NoError)
    return ContractError{QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)};
  // A list at the top is valid JSON too, and object() would turn it into an empty object with
  // misleading errors about missing keys.
  if (!document.isObject()) return ContractError{QStringLiteral("the payload is not a JSON object")};
  try {
    return decodePayloadObject(document.object());
  } catch (const Invalid &invalid) {
    return ContractError{invalid.description};
  }
}

std::variant<QByteArray, ContractError> encodeReviewResult(const ReviewResult &result) {
  Writer w;
  try {
    w.open('{');
    w.key("action"), w.text(result.action);
    w.key("values"), w.open('[');
    // For the values "a" and "b", the first element() writes nothing and the second writes the
    // comma. Boxes and aliases get theirs from open().
    for (const QString &value : result.values) w.element(), w.text(value);
    w.close(']');
    w.key("layoutBoxes"), w.open('[');
    for (const ReviewLayoutBox &box : result.layoutBoxes) writeBox(w, box);
    w.close(']');
    w.key("aliases"), w.open('[');
    for (const ReviewAlias &alias : result.aliases) {
      w.open('{');
      w.key("field"), w.text(alias.field);
      w.key("source"), w.text(alias.source);
      w.key("target"), w.text(alias.target);
      w.close('}');
    }
    w.close(']');
    w.close('}');
  } catch (const Invalid &invalid) {
    // The bytes written so far are dropped with the writer, so a caller gets a complete object or
    // an error.
    return ContractError{invalid.description};
  }
  // No newline is added here; outcomeForResult() appends it.
  return w.bytes();
}

}  // namespace lindqua
