/*
 * Builds the new rich text of one earlier note from its row and its body bytes. noteBody picks the
 * way by note kind: text bodies go through up to three readings until one succeeds, kinds 3 to 9
 * get a notice made from the row alone, and a form goes through parseForm and then formText. The
 * title goes in front last, whichever way was taken. A text or form body that cannot be read sets
 * the unreadable flag instead of stopping the conversion.
 */
#include "migration/NoteBodyConversion.h"

#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace brimwald::migration {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Attachment characters whose file could not be had are taken out; answers how many.
int removeEmptyAttachments(AttributedString& text) {
  int removed = 0;
  const auto attachments = text.attachments();
  // Taken from the end backwards, because a deletion moves every later position: with attachments
  // at 2 and 5, deleting 5 first leaves 2 valid.
  for (auto it = attachments.rbegin(); it != attachments.rend(); ++it) {
    if (!it->attachment || it->attachment->contents.isEmpty()) {
      text.deleteCharacters({it->position, 1});
      ++removed;
    }
  }
  return removed;
}

// The XPath string value of a node.
QString stringValue(const QDomNode& node) {
  if (node.isElement()) return node.toElement().text();
  if (node.isDocument()) return node.toDocument().documentElement().text();
  return node.nodeValue();
}

// The node after this one in document order (its first child, else the next sibling of it or
// of the nearest ancestor that has one); null at the end.
QDomNode nextInDocumentOrder(const QDomNode& node) {
  if (!node.firstChild().isNull()) return node.firstChild();
  for (QDomNode n = node; !n.isNull(); n = n.parentNode()) {
    if (!n.nextSibling().isNull()) return n.nextSibling();
  }
  return {};
}

// Reads a form body; absent when it is too large, declares a document type or does not parse.
std::optional<QDomDocument> parseForm(const QByteArray& bytes) {
  if (bytes.size() > kMaxFormXmlSize) return std::nullopt;
  // A first pass that stops at a document type declaration, whatever the encoding: no DTD is
  // read and no entity it declares is ever expanded.
  QXmlStreamReader scan(bytes);
  // atEnd is also true after an error, so a malformed or cut off document leaves the loop and is
  // caught by hasError below.
  while (!scan.atEnd()) {
    if (scan.readNext() == QXmlStreamReader::DTD) return std::nullopt;
  }
  if (scan.hasError()) return std::nullopt;
  QDomDocument document;
  if (!document.setContent(bytes)) return std::nullopt;
  return document;
}

}  // namespace

Attributes boldAttributes() {
  Attributes attributes;
  Font font;
  font.weight = 700;
  attributes.font = font;
  return attributes;
}

// The order shows in text escaped twice: "&amp;lt;" ends as "&lt;", because the pass for "&lt;" is
// already over, while "&amp;quot;" goes on to a plain quote.
QString unescapedXMLEntities(const QString& text) {
  QString result = text;
  result.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  result.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  result.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  result.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
  result.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
  return result;
}

std::optional<QString> strictlyPercentDecoded(const QString& text) {
  // Works on UTF-8 bytes, since one character may be spread over several escapes: "%C3%A9" gives
  // the bytes C3 A9, which only together decode to "é".
  const QByteArray in = text.toUtf8();
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '%') {
      out.append(c);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    if (!isHexDigit(in[i + 1]) || !isHexDigit(in[i + 2])) return std::nullopt;
    out.append(char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
    i += 2;
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion runs when the result is assigned to a QString, so this has to come before
  // hasError. Stateless makes a sequence cut off at the end an error instead of something kept for
  // a later call.
  QString decoded = decoder.decode(out);
  if (decoder.hasError()) return std::nullopt;
  return decoded;
}

std::optional<QByteArray> embeddedRtf(const QByteArray& bytes) {
  const qsizetype start = bytes.indexOf("{\\rtf");
  if (start < 0) return std::nullopt;
  // The scan starts on the opening brace, so depth is 1 after the first step; in "{\rtf1 a{b}}" it
  // goes 1, 2, 1, 0 and the last brace ends the result.
  int depth = 0;
  for (qsizetype i = start; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\\') {
      if (i + 1 >= bytes.size()) return std::nullopt;
      const char next = bytes[i + 1];
      if (next == '\\' || next == '{' || next == '}') {
        ++i;
        continue;
      }
      // \binN: N bytes of data follow the control word (and its one delimiting space).
      if (bytes.mid(i + 1, 3) == "bin") {
        qsizetype j = i + 4;
        qint64 count = 0;
        bool digits = false;
        // The bound on count keeps the multiplication from overflowing on a long row of digits; a
        // count that large then fails the size check below.
        while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9' && count < (qint64(1) << 40)) {
          count = count * 10 + (bytes[j] - '0');
          digits = true;
          ++j;
        }
        if (digits) {
          if (j < bytes.size() && bytes[j] == ' ') ++j;
          if (count > bytes.size() - j) return std::nullopt;
          // Stops on the last data byte, as the loop's own step moves past it. In "\bin3 }}}x"
          // with the backslash at 0, j is 6 and i becomes 8, so the three braces are not counted.
          i = j + count - 1;
          continue;
        }
      }
      continue;
    }
    if (c == '{') ++depth;
    else if (c == '}') {
      --depth;
      if (depth == 0) return bytes.mid(start, i - start + 1);
    }
  }
  return std::nullopt;
}

QString conversionNotice(const ManagedNote& note, bool linked) {
  QString kind;
  switch (note.windowType) {
    case HVPDFWindowType: kind = QStringLiteral("pdf"); break;
    case HVImageWindowType: kind = QStringLiteral("image"); break;
    case HVMovieWindowType: kind = QStringLiteral("movie"); break;
    case HVWebArchiveWindowType: kind = QStringLiteral("web archive"); break;
    case HVAudioWindowType: kind = QStringLiteral("audio"); break;
    case HVBookmarkWindowType: kind = QStringLiteral("bookmark"); break;
    case HVFileWindowType: kind = QStringLiteral("file"); break;
    default: break;
  }
  QString address = QString::fromLatin1(kNoUrlAvailable);
  if (auto decoded = strictlyPercentDecoded(note.url)) {
    decoded->remove(QString::fromLatin1(kFilePrefix));
    if (!decoded->isEmpty()) address = *decoded;
  }
  if (note.windowType == HVBookmarkWindowType) {
    return QStringLiteral(
               "This note was originally a \"bookmark\" type of note in Zorv Notes. Brimwald doesn't have different "
               "types of notes (all notes are regular text notes with unlimited attachments). Since a bookmark note "
               "doesn't have anything to attach, the URL for this bookmark is provided below for your "
               "convenience:\n\n%1")
        .arg(address);
  }
  if (linked) {
    // One arg call fills all five places, here and in the last notice: a decoded address may hold
    // "%2", and in a single pass that is not taken for a place to fill.
    return QStringLiteral(
               "This note was originally a \"%1\" type of note in Zorv Notes where the %2 was LINKED to the note "
               "instead of being copied into the note. Unfortunately, Brimwald cannot access the linked %3 because "
               "it is a sandboxed app (sandboxed apps aren't allowed to access files outside their special "
               "container for security purposes). For your convenience, the URL of the originally linked %4 is "
               "provided below.\n\n%5")
        .arg(kind, kind, kind, kind, address);
  }
  return QStringLiteral(
             "This note was originally a \"%1\" type of note in Zorv Notes. Since Brimwald doesn't have different "
             "types of notes, the original %2 has simply been attached to the new migrated note in Brimwald.\n\n"
             "If you click on the attachment, the Attachment Viewer will open so you can view the attachment. If "
             "you're not able to view the attachment, then it's because Brimwald wasn't able to get the file "
             "extension for the %3 from Zorv Notes. When this happens, you can click the Save button at the bottom "
             "of the Attachment Viewer to save the attachment to your Desktop. You can then add the correct file "
             "extension in the Finder and re-attach it to the note.\n\n"
             "When this note was originally created in Zorv Notes, a filename or URL for the %4 was captured and "
             "saved in the database. It is displayed below in case you find it helpful.\n\n%5")
      .arg(kind, kind, kind, kind, address);
}

AttributedString formText(const QDomDocument& document) {
  AttributedString result;
  const QDomElement root = document.documentElement();
  if (root.isNull()) return result;
  const QDomNodeList fields = root.elementsByTagName(QStringLiteral("field"));
  for (int i = 0; i < fields.count(); ++i) {
    const QDomNode node = fields.item(i);
    if (!node.isElement()) continue;
    const QDomElement field = node.toElement();
    // The attribute wins even when it is empty; only without one is the following node used, which
    // for a field element that holds text is that text.
    std::optional<QString> value;
    if (field.hasAttribute(QStringLiteral("value"))) {
      // The XML parser has already resolved entities once; this second pass serves values escaped
      // twice, as when the file holds "&amp;lt;" for "<".
      value = unescapedXMLEntities(field.attribute(QStringLiteral("value")));
    } else if (const QDomNode next = nextInDocumentOrder(field); !next.isNull()) {
      value = stringValue(next);
    }
    if (!result.isEmpty()) result.append(QStringLiteral("\n\n"), Attributes());
    if (field.hasAttribute(QStringLiteral("label"))) {
      result.append(QStringLiteral("%1:").arg(field.attribute(QStringLiteral("label"))), boldAttributes());
      if (value) result.append(QStringLiteral(" ") + value->trimmed(), Attributes());
    }
  }
  return result;
}

NoteBody noteBody(const ManagedNote& note, const std::optional<QByteArray>& contents, bool linked) {
  NoteBody body;
  // Empty bytes count as no body: they leave just the title and do not set unreadable.
  const bool hasBytes = contents && !contents->isEmpty();
  switch (note.windowType) {
    case HVWrapToWindowType:
    case HVWrapToPageType:
    case HVStickyWindowType:
      if (!hasBytes) break;
      // Each reading is tried only when the one before gave nothing. The last one assigns to the
      // text declared here, which is still in scope in the later branches.
      if (auto text = attributedStringFromRtf(*contents)) {
        body.text = *text;
      } else if (auto rtfd = attributedStringFromRtfdData(*contents)) {
        body.text = *rtfd;
      } else if (auto rtf = embeddedRtf(*contents); rtf && (text = attributedStringFromRtf(*rtf))) {
        // An RTFD layout we cannot read: its text is kept, its attachment files are not.
        body.text = *text;
        body.attachmentsNotImported = removeEmptyAttachments(body.text);
      } else {
        body.unreadable = true;
      }
      break;
    case HVPDFWindowType:
    case HVImageWindowType:
    case HVMovieWindowType:
    case HVWebArchiveWindowType:
    case HVAudioWindowType:
    case HVBookmarkWindowType:
    case HVFileWindowType:
      body.text = AttributedString(conversionNotice(note, linked));
      break;
    case HVFormWindowType:
      if (!hasBytes) break;
      if (auto document = parseForm(*contents)) body.text = formText(*document);
      else body.unreadable = true;
      break;
    default:
      body.unreadable = hasBytes;
      break;
  }
  // Done after the switch, so that the title also heads notices and bodies that could not be read.
  if (!note.title.isEmpty()) {
    body.text.insert(0, AttributedString(note.title + QStringLiteral("\n\n"), boldAttributes()));
  }
  return body;
}

}  // namespace brimwald::migration
