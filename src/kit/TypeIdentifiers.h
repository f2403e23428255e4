#pragma once
// One table of file types: file-name extension, MIME type and type identifier, with the
// conformance between identifiers ("public.jpeg" conforms to "public.image", which conforms to
// "public.data").
//
// The identifiers are the strings other installations store in Attachment.type and send through
// the cloud ("public.jpeg", "public.png", "public.mpeg-4", "com.adobe.pdf", ...): keep every
// existing row as it is; add rows for new types.
//
//   TypeIdentifiers::forExtension("JPG")                 -> "public.jpeg"
//   TypeIdentifiers::conformsTo("public.jpeg", TypeIdentifiers::image)  -> true
//   TypeIdentifiers::forFile("/path/Report.rtfd")        -> "com.apple.rtfd"
//
// Threads: any (the table is constant).

#include <QString>
#include <QStringList>

namespace brimwald::TypeIdentifiers {

// The abstract types callers test against.
inline const QString data = QStringLiteral("public.data");
inline const QString item = QStringLiteral("public.item");
inline const QString content = QStringLiteral("public.content");
inline const QString text = QStringLiteral("public.text");
inline const QString plainText = QStringLiteral("public.plain-text");
inline const QString image = QStringLiteral("public.image");
inline const QString audiovisualContent = QStringLiteral("public.audiovisual-content");
inline const QString movie = QStringLiteral("public.movie");
inline const QString audio = QStringLiteral("public.audio");
inline const QString pdf = QStringLiteral("com.adobe.pdf");
inline const QString folder = QStringLiteral("public.folder");
inline const QString rtf = QStringLiteral("public.rtf");
inline const QString rtfd = QStringLiteral("com.apple.rtfd");
inline const QString jpeg = QStringLiteral("public.jpeg");
inline const QString png = QStringLiteral("public.png");
inline const QString mpeg4 = QStringLiteral("public.mpeg-4");
inline const QString quickTimeMovie = QStringLiteral("com.apple.quicktime-movie");

// The identifier of an extension (with or without the dot, any case); "" when the table does
// not know it.
QString forExtension(const QString& extension);
// The identifier of a MIME type; "" when unknown.
QString forMimeType(const QString& mimeType);
// The preferred extension (no dot) and MIME type of an identifier; "" when unknown.
QString preferredExtension(const QString& typeIdentifier);
QString mimeType(const QString& typeIdentifier);
// Every extension the table gives for an identifier, preferred first.
QStringList extensions(const QString& typeIdentifier);

// Whether typeIdentifier is conformsToType or, through the table, conforms to it. Unknown
// identifiers conform to themselves and, unless they name a folder, to public.data and
// public.item.
bool conformsTo(const QString& typeIdentifier, const QString& conformsToType);

// The identifier of a file on disk: a "*.rtfd" folder is com.apple.rtfd, another folder
// public.folder, a file by its extension; public.data when the file does not exist or its
// extension is unknown.
QString forFile(const QString& path);
// The identifier of a file name by its extension, public.data when unknown.
QString forFileName(const QString& fileName);

}  // namespace brimwald::TypeIdentifiers
