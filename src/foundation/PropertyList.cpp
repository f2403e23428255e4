/*
 * Parses an XML property list by recursive descent over a QXmlStreamReader and returns it as
 * nested QVariants. The document step checks what surrounds the single value; the value step
 * converts a simple element itself or hands over to the dict or array loop, which calls it again
 * one level deeper. The state they share is the stream position: a value is entered on its start
 * element and left on its matching end element, and the container loops rely on that. A failure
 * passes up through each level as an empty optional, with the first recorded reason kept.
 */
#include "foundation/PropertyList.h"

#include <QDateTime>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

namespace brimwald {

namespace {

class Reader {
 public:
  explicit Reader(const QByteArray& data) : xml_(data) {}

  std::optional<QVariant> document() {
    if (!nextElement() || !xml_.isStartElement()) return fail(QStringLiteral("no element"));
    std::optional<QVariant> value;
    if (xml_.name() == QLatin1String("plist")) {
      if (!nextElement()) return fail(QStringLiteral("unfinished plist"));
      if (!xml_.isStartElement()) return fail(QStringLiteral("empty plist"));
      value = readValue(1);
      if (!value) return std::nullopt;
      // The value has consumed its own end element, so the next one must close the plist; a start
      // element here would be a second value.
      if (!nextElement() || !xml_.isEndElement()) return fail(QStringLiteral("more than one value in plist"));
    } else {
      value = readValue(1);
      if (!value) return std::nullopt;
    }
    // Nothing but comments, whitespace and processing instructions may follow.
    while (!xml_.atEnd()) {
      xml_.readNext();
      if (xml_.isStartElement() || (xml_.isCharacters() && !xml_.isWhitespace())) {
        return fail(QStringLiteral("content after the value"));
      }
    }
    // atEnd is also true after an XML error, so the loop above can stop early on broken or cut-off
    // input; only this check tells that from a proper end.
    if (xml_.hasError()) return fail(xml_.errorString());
    return value;
  }

  QString error;

 private:
  // Moves to the next start or end element, skipping whitespace, comments and the like.
  // False at the end of the document, on an XML error or on text between elements.
  bool nextElement() {
    while (!xml_.atEnd()) {
      switch (xml_.readNext()) {
        case QXmlStreamReader::StartElement:
        case QXmlStreamReader::EndElement:
          return true;
        case QXmlStreamReader::Characters:
          if (!xml_.isWhitespace()) return false;
          break;
        case QXmlStreamReader::DTD:
          // Only the plain declaration that property lists begin with: one that declares
          // anything (entities, notations, an internal subset) ends the reading here, before
          // anything it declares could be used.
          if (!xml_.entityDeclarations().isEmpty() || !xml_.notationDeclarations().isEmpty() ||
              xml_.text().contains(u'[')) {
            if (error.isEmpty()) error = QStringLiteral("a document type declaration that declares something");
            return false;
          }
          break;
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::Invalid:
          return false;
        default:
          break;
      }
    }
    return false;
  }

  std::optional<QVariant> fail(const QString& why) {
    // The first reason wins, so a caller that fails in turn does not hide the cause. The XML
    // parser's own message goes before `why`, which may only be a consequence of it.
    if (error.isEmpty()) error = xml_.hasError() ? xml_.errorString() : why;
    return std::nullopt;
  }

  // The text of the current simple element; nothing when it holds elements.
  std::optional<QString> text() {
    // Leaves the reader on the element's end tag, as readValue promises. A child element raises an
    // XML error, which also stops later reading.
    const QString value = xml_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    if (xml_.hasError()) return std::nullopt;
    return value;
  }

  // Reads the value whose start element is current; afterwards its end element is current.
  std::optional<QVariant> readValue(int depth) {
    // Bounds the recursion, and with it the stack that a document can use. The outermost value has
    // depth 1, so 256 nested levels pass and the 257th fails.
    if (depth > PropertyList::kMaximumDepth) return fail(QStringLiteral("nested too deeply"));
    const auto name = xml_.name();
    if (name == QLatin1String("dict")) return readDict(depth);
    if (name == QLatin1String("array")) return readArray(depth);
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
      // Worked out before text() moves the reader on, because name is only a view of the reader's
      // current token.
      const bool value = name == QLatin1String("true");
      const auto content = text();
      if (!content || !content->trimmed().isEmpty()) return fail(QStringLiteral("text in a boolean"));
      return QVariant(value);
    }
    if (name == QLatin1String("string")) {
      const auto content = text();
      if (!content) return fail(QStringLiteral("element in a string"));
      return QVariant(*content);
    }
    if (name == QLatin1String("integer")) {
      const auto content = text();
      if (!content) return fail(QStringLiteral("element in an integer"));
      QString digits = content->trimmed();
      bool ok = false;
      qlonglong value = 0;
      const bool negative = digits.startsWith(QLatin1Char('-'));
      // The sign is taken off so that a hexadecimal prefix can be seen behind it: "-0x1F" becomes
      // "0x1F", then "1F", which is 31 and is negated to -31.
      QString unsignedDigits = (negative || digits.startsWith(QLatin1Char('+'))) ? digits.mid(1) : digits;
      if (unsignedDigits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        value = unsignedDigits.mid(2).toLongLong(&ok, 16);
        if (negative) value = -value;
      } else {
        // Parsed with its sign, so the lowest value, -9223372036854775808, fits although its
        // magnitude alone would not.
        value = digits.toLongLong(&ok, 10);
      }
      if (!ok || unsignedDigits.isEmpty()) return fail(QStringLiteral("malformed integer"));
      return QVariant(value);
    }
    if (name == QLatin1String("real")) {
      const auto content = text();
      if (!content) return fail(QStringLiteral("element in a real"));
      bool ok = false;
      const double value = content->trimmed().toDouble(&ok);
      if (!ok) return fail(QStringLiteral("malformed real"));
      return QVariant(value);
    }
    if (name == QLatin1String("date")) {
      const auto content = text();
      if (!content) return fail(QStringLiteral("element in a date"));
      const QString stamp = content->trimmed();
      // Without the Z, Qt would read the stamp as local time, and the result would depend on the
      // machine's time zone.
      if (!stamp.endsWith(QLatin1Char('Z'))) return fail(QStringLiteral("date without Z"));
      QDateTime date = QDateTime::fromString(stamp, Qt::ISODate);
      if (!date.isValid()) return fail(QStringLiteral("malformed date"));
      return QVariant(date.toUTC());
    }
    if (name == QLatin1String("data")) {
      const auto content = text();
      if (!content) return fail(QStringLiteral("element in data"));
      // A character outside Latin-1 becomes '?', which is not in the base64 alphabet, so the
      // decoder rejects it.
      QByteArray encoded = content->toLatin1();
      // The strict decoding below stops at any character outside the alphabet, line breaks and
      // indentation included, so they are taken out first.
      encoded.replace(' ', QByteArray()).replace('\n', QByteArray()).replace('\t', QByteArray()).replace('\r', QByteArray());
      const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
      if (!decoded) return fail(QStringLiteral("malformed data"));
      return QVariant(decoded.decoded);
    }
    return fail(QStringLiteral("unknown element ") + name.toString());
  }

  std::optional<QVariant> readDict(int depth) {
    QVariantMap map;
    while (true) {
      if (!nextElement()) return fail(QStringLiteral("unfinished dict"));
      // Each value has consumed its own end tag, so an end element seen here is the dict's own. An
      // empty dict gives an empty map.
      if (xml_.isEndElement()) return QVariant(map);
      if (xml_.name() != QLatin1String("key")) return fail(QStringLiteral("dict entry without key"));
      const auto key = text();
      if (!key) return fail(QStringLiteral("element in a key"));
      // An end element here means the dict closed right after a key.
      if (!nextElement() || !xml_.isStartElement()) return fail(QStringLiteral("key without value"));
      auto value = readValue(depth + 1);
      // readValue has already recorded the reason, so nothing is added here.
      if (!value) return std::nullopt;
      map.insert(*key, std::move(*value));
    }
  }

  std::optional<QVariant> readArray(int depth) {
    QVariantList list;
    while (true) {
      if (!nextElement()) return fail(QStringLiteral("unfinished array"));
      if (xml_.isEndElement()) return QVariant(list);
      auto value = readValue(depth + 1);
      if (!value) return std::nullopt;
      list.append(std::move(*value));
    }
  }

  QXmlStreamReader xml_;
};

}  // namespace

std::optional<QVariant> PropertyList::read(const QByteArray& data, QString* error) {
  Reader reader(data);
  auto value = reader.document();
  // The caller's string is written only on failure; after a success it keeps whatever it held.
  if (!value && error) *error = reader.error;
  return value;
}

}  // namespace brimwald
