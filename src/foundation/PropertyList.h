#pragma once
// A reader of XML property lists, the format of the update feed.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <plist version="1.0">
//   <dict>
//     <key>Brimwald</key>
//     <dict><key>2</key><dict><key>CurrentVersion</key><string>2.5</string>...</dict></dict>
//   </dict>
//   </plist>
//
// Elements and the values they become:
//   dict     QVariantMap (string keys; a later duplicate key replaces the earlier one)
//   array    QVariantList
//   string   QString
//   integer  qlonglong (decimal, optional sign; "0x" hexadecimal too)
//   real     double
//   true     bool true
//   false    bool false
//   date     QDateTime in UTC ("2018-03-07T12:00:00Z")
//   data     QByteArray (base64, whitespace allowed)
// The <plist> wrapper is optional; it holds exactly one value. Anything else (an unknown
// element, text between elements, a key without value, a malformed number or date, nesting
// deeper than kMaximumDepth) makes the whole document unreadable: the reader never returns a
// part of a document. The input is untrusted: external entities are never read, and a
// document type declaration may only name the document (as property lists do); one that declares
// entities, notations or anything else makes the document unreadable at once, before any of it
// is used.
//
// Any thread; no state.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace brimwald {

class PropertyList {
 public:
  static constexpr int kMaximumDepth = 256;

  // The document's value, or nothing when it is not a readable property list (error, when
  // given, then says why).
  static std::optional<QVariant> read(const QByteArray& data, QString* error = nullptr);
};

}  // namespace brimwald
