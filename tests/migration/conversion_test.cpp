// Note bodies and attachments made from earlier notes: text kinds, notices, forms, unreadable
// bytes, file names and the four attachment makers.
#include "kit/KitFixtures.h"
#include "kit/TypeIdentifiers.h"
#include "migration/AttachmentConversion.h"
#include "migration/MigrationTestSupport.h"
#include "migration/NoteBodyConversion.h"
#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include <QDir>
#include <QDomDocument>
#include <QTemporaryFile>
#include <gtest/gtest.h>

namespace brimwald::migration {
namespace {

// Sets just the kind, title and address; the other fields keep ManagedNote's defaults. The default
// title "Title" is why most expected bodies below begin with "Title" and two newlines.
ManagedNote note(int kind, const QString& title = QStringLiteral("Title"), const QString& url = {}) {
  ManagedNote n;
  n.windowType = kind;
  n.title = title;
  n.url = url;
  return n;
}

// Text with no font at all counts as not bold, the same as a font of another weight, so a false
// result alone does not prove that a font is set.
bool isBoldAt(const AttributedString& text, qsizetype index) {
  const auto& font = text.attributesAt(index).font;
  return font && font->weight == 700;
}

QByteArray rtf(const QString& text) { return rtfData(AttributedString(text)); }

// ---- bodies

TEST(NoteBodyTest, RtfBodyKeepsItsTextUnderTheBoldTitle) {
  AttributedString source(QStringLiteral("Hello world"));
  const NoteBody body = noteBody(note(HVWrapToWindowType), rtfData(source), false);
  EXPECT_EQ(body.text.string(), "Title\n\nHello world");
  // The heading is five title characters plus two newlines, so indexes 0 to 6 belong to it and 7
  // is the H of "Hello". Checking 6 and 7 pins the place where bold stops: the blank line is still
  // bold, the body is not.
  EXPECT_TRUE(isBoldAt(body.text, 0));
  EXPECT_TRUE(isBoldAt(body.text, 6));
  EXPECT_FALSE(isBoldAt(body.text, 7));
  EXPECT_FALSE(body.unreadable);
}

TEST(NoteBodyTest, OurRtfdIsReadWhenRtfFails) {
  const QByteArray data = rtfdData(AttributedString(QStringLiteral("rtfd text")));
  // A guard on the fixture: if the plain RTF reader took these bytes, the test would pass without
  // touching the RTFD fallback.
  ASSERT_FALSE(attributedStringFromRtf(data).has_value());
  const NoteBody body = noteBody(note(HVWrapToPageType), data, false);
  EXPECT_EQ(body.text.string(), "Title\n\nrtfd text");
  EXPECT_FALSE(body.unreadable);
}

TEST(NoteBodyTest, RtfInsideUnknownFramingKeepsItsTextAndCountsItsAttachments) {
  // A text with one picture, written as a package's TXT.rtf would name it (a file reference).
  AttributedString text(QStringLiteral("kept } text \\ here "));
  // The picture bytes need not decode, since the writer is asked for a file reference, and the
  // body is expected to count the attachment, not to import it.
  auto attachment = std::make_shared<TextAttachment>();
  attachment->fileName = QStringLiteral("pic.png");
  attachment->contents = QByteArray("not really a png");
  text.append(AttributedString::fromAttachment(attachment));
  QByteArray document = rtf_detail::writeRtf(text, rtf_detail::AttachmentForm::NeXTGraphic, {"pic.png"});
  // A \bin run holding a closing brace, inside an ignorable group.
  document.insert(document.lastIndexOf('}'), QByteArray("{\\*\\bwjunk \\bin3 a}b}"));
  // The explicit size is needed because the literal holds a zero byte, at which a length taken
  // from the C string would stop after "rtfd".
  QByteArray framed("rtfd\x00\x02\xff\xfe", 8);
  const quint32 length = quint32(document.size());
  framed.append(reinterpret_cast<const char*>(&length), 4);
  framed.append(document);
  // Two zero bytes, four braces, eight letters and a final byte make 15. The braces after the
  // document mean that its end has to be found by matching braces; searching back for the last one
  // would take in part of this tail.
  framed.append(QByteArray("\x00\x00}}{{trailing\x01", 15));
  // Both regular readers have to refuse the framed bytes, otherwise the body would not come from
  // the scan for embedded RTF.
  ASSERT_FALSE(attributedStringFromRtf(framed).has_value());
  ASSERT_FALSE(attributedStringFromRtfdData(framed).has_value());

  const NoteBody body = noteBody(note(HVStickyWindowType), framed, false);
  // The escaped brace and backslash come back as plain characters, and no placeholder character
  // stands where the picture was; it shows up only in the count below.
  EXPECT_EQ(body.text.string(), "Title\n\nkept } text \\ here ");
  EXPECT_FALSE(body.unreadable);
  EXPECT_EQ(body.attachmentsNotImported, 1);
}

TEST(NoteBodyTest, EmbeddedRtfScanHonoursEscapesAndBinaryRuns) {
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<QByteArray> expected;
  };
  const std::vector<Case> cases = {
      {"plain", "xx{\\rtf1 a}yy", QByteArray("{\\rtf1 a}")},
      {"escaped braces", "{\\rtf1 \\} \\{ \\\\}z", QByteArray("{\\rtf1 \\} \\{ \\\\}")},
      {"bin run", "{\\rtf1 \\bin2 }}x}z", QByteArray("{\\rtf1 \\bin2 }}x}")},
      {"bin past the end", "{\\rtf1 \\bin99 }", std::nullopt},
      {"never closes", "{\\rtf1 {a}", std::nullopt},
      {"no rtf", "hello", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(embeddedRtf(c.bytes), c.expected);
  }
}

TEST(NoteBodyTest, HeadersAndEmptyBodies) {
  struct Case {
    const char* name;
    ManagedNote note;
    std::optional<QByteArray> contents;
    QString expected;
    bool unreadable;
  };
  const QByteArray form = "<form><field label=\"A\" value=\"1\"/></form>";
  const QString doctype = "<!DOCTYPE f [<!ENTITY x \"y\">]><f><field label=\"A\" value=\"&x;\"/></f>";
  // The same document type in UTF-16: a little-endian byte order mark, then two bytes per code
  // unit in the machine's own order, so mark and text agree on a little-endian machine. A byte
  // search for "<!DOCTYPE" would not find it here, because a zero byte follows each ASCII
  // character.
  const QByteArray utf16Doctype = QByteArray("\xff\xfe", 2) +
                                  QByteArray(reinterpret_cast<const char*>(doctype.utf16()), doctype.size() * 2);
  // Absent contents are not unreadable, whether for text, a form or kind -1; the flag is for bytes
  // that are there but give no text. An empty title drops the whole heading, blank line included.
  // Kind 11 is reported unreadable although its bytes are good RTF.
  const std::vector<Case> cases = {
      {"no contents", note(HVWrapToWindowType), std::nullopt, "Title\n\n", false},
      {"empty title", note(HVWrapToWindowType, ""), rtf("body"), "body", false},
      {"unreadable bytes", note(HVWrapToWindowType), QByteArray("\x01\x02 no text here", 15), "Title\n\n", true},
      {"bad xml", note(HVFormWindowType), QByteArray("<form><field"), "Title\n\n", true},
      {"xml with a document type", note(HVFormWindowType),
       QByteArray("<!DOCTYPE form [<!ENTITY x \"y\">]>") + form, "Title\n\n", true},
      {"utf-16 with a document type", note(HVFormWindowType), utf16Doctype, "Title\n\n", true},
      {"form without contents", note(HVFormWindowType), std::nullopt, "Title\n\n", false},
      {"kind 11", note(11), rtf("body"), "Title\n\n", true},
      {"negative kind", note(-1), std::nullopt, "Title\n\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NoteBody body = noteBody(c.note, c.contents, false);
    EXPECT_EQ(body.text.string(), c.expected);
    EXPECT_EQ(body.unreadable, c.unreadable);
  }
}

TEST(NoteBodyTest, NoticesNameTheKindAndTheAddress) {
  const NoteBody attached = noteBody(note(HVImageWindowType, "Pic", "x-halvanefile:///Users/me/My%20Pic.png"), {}, false);
  EXPECT_TRUE(attached.text.string().startsWith(
      "Pic\n\nThis note was originally a \"image\" type of note in Zorv Notes. Since Brimwald doesn't have different "
      "types of notes, the original image has simply been attached"));
  EXPECT_TRUE(attached.text.string().endsWith("displayed below in case you find it helpful.\n\n/Users/me/My Pic.png"));
  // Counted over the whole text, so the title and address used here must not contain the word
  // "image" themselves.
  EXPECT_EQ(attached.text.string().count("image"), 4);
  // The last character belongs to the address; having no font there shows that the heading's bold
  // does not run on into the notice.
  EXPECT_FALSE(attached.text.attributesAt(attached.text.length() - 1).font.has_value());

  const QString linked = conversionNotice(note(HVImageWindowType, "Pic", "/tmp/a.png"), true);
  EXPECT_EQ(linked,
            "This note was originally a \"image\" type of note in Zorv Notes where the image was LINKED to the note "
            "instead of being copied into the note. Unfortunately, Brimwald cannot access the linked image because it "
            "is a sandboxed app (sandboxed apps aren't allowed to access files outside their special container for "
            "security purposes). For your convenience, the URL of the originally linked image is provided "
            "below.\n\n/tmp/a.png");

  struct Case {
    const char* name;
    QString url;
    QString address;
  };
  // The prefix is removed as often as it occurs, and what is left is percent-decoded as a whole:
  // one bad escape, or bytes that are not UTF-8 such as %ff, loses the entire address and gives
  // the fallback sentence. %C3%A9 is the two-byte UTF-8 form of one letter.
  const std::vector<Case> cases = {
      {"plain", "https://example.org/a?b=1", "https://example.org/a?b=1"},
      {"empty", "", "No url available."},
      {"only the prefix", "x-halvanefile://", "No url available."},
      {"prefix twice", "x-halvanefile://x-halvanefile://a", "a"},
      {"invalid escape", "http://a/%zz", "No url available."},
      {"cut escape", "http://a/%4", "No url available."},
      {"not utf-8", "http://a/%ff", "No url available."},
      {"utf-8", "caf%C3%A9", QString::fromUtf8("caf\u00e9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString bookmark = conversionNotice(note(HVBookmarkWindowType, "B", c.url), false);
    EXPECT_TRUE(bookmark.startsWith("This note was originally a \"bookmark\" type of note"));
    // Matching from the blank line on makes sure that nothing, such as a leftover prefix, stands
    // before the address.
    EXPECT_TRUE(bookmark.endsWith("for your convenience:\n\n" + c.address)) << bookmark.toStdString();
  }
}

TEST(NoteBodyTest, FormFieldsBecomeLabelledText) {
  struct Case {
    const char* name;
    QByteArray xml;
    QString expected;
  };
  // A value is looked for in the attribute, then in the field's own text, then in the next node,
  // and is trimmed. An unlabelled field still takes an empty place, so two separators meet and
  // give four newlines between A and C. In "doubly escaped" the XML parser removes one level,
  // leaving &amp;quot; and &amp;lt;, and formText turns these into a quote and &lt;.
  const std::vector<Case> cases = {
      {"two labelled", "<form><field label=\"One\" value=\" 1 \"/><field label=\"Two\" value=\"2\"/></form>",
       "One: 1\n\nTwo: 2"},
      {"unlabelled between", "<f><field label=\"A\" value=\"1\"/><field value=\"x\"/><field label=\"C\" value=\"3\"/></f>",
       "A: 1\n\n\n\nC: 3"},
      {"value from the text", "<f><g><field label=\"Name\">\n  Ann  \n</field></g></f>", "Name: Ann"},
      {"value from the next node", "<f><field label=\"E\"/><x>next</x></f>", "E: next"},
      {"no value at all", "<f><x/><field label=\"Last\"/></f>", "Last:"},
      {"doubly escaped", "<f><field label=\"Q\" value=\"&amp;amp;quot;a&amp;amp;lt;\"/></f>", "Q: \"a&lt;"},
      {"root is no field", "<field label=\"Root\" value=\"r\"/>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDomDocument document;
    ASSERT_TRUE(document.setContent(c.xml));
    const AttributedString text = formText(document);
    EXPECT_EQ(text.string(), c.expected);
  }
  QDomDocument document;
  ASSERT_TRUE(document.setContent(QByteArray("<f><field label=\"One\" value=\"1\"/></f>")));
  const AttributedString text = formText(document);
  EXPECT_TRUE(isBoldAt(text, 0));
  EXPECT_TRUE(isBoldAt(text, 3));   // the colon
  EXPECT_FALSE(isBoldAt(text, 5));  // the value
  // The order of replacements shows here: an ampersand freed from &amp; still completes &apos;,
  // but no longer &gt;, which therefore stays escaped.
  EXPECT_EQ(unescapedXMLEntities("&amp;apos;&amp;gt;&lt;"), "'&gt;<");
}

// ---- attachments

class AttachmentTest : public ::testing::Test {
 protected:
  // Runs after the test body, whose local files are gone by then, and before tmp_ is destroyed, so
  // the folder can still be listed. Hidden files count as well.
  void TearDown() override { EXPECT_EQ(tmp_.entries(), QStringList()) << "a temporary file was left behind"; }
  // Built with the fixture, before the test body, so QDir::tempPath() already points into this
  // folder when a test or the code it calls asks for it.
  test::ScopedTemporaryFolder tmp_;
};

TEST_F(AttachmentTest, FileNames) {
  struct Case {
    const char* name;
    ManagedNote note;
    QString expected;
  };
  // Web archives are named from the title and ignore the address. The last path component is taken
  // and its extension dropped before characters are removed: "a/b/My page.html" becomes "My page",
  // then "Mypage". Removing characters first would give "abMypagehtml". A name with nothing left
  // becomes "Untitled".
  const std::vector<Case> cases = {
      {"picture without extension", note(HVImageWindowType, "", "x-halvanefile:///a/photo"), "photo.jpeg"},
      {"picture with extension", note(HVImageWindowType, "", "/a/x.png"), "x.png"},
      {"percent-encoded", note(HVPDFWindowType, "", "file:///a/My%20Report.pdf"), "My Report.pdf"},
      {"trailing slash", note(HVFileWindowType, "", "/a/b/"), "b"},
      {"bad encoding", note(HVFileWindowType, "", "/a/%zz"), "Untitled"},
      {"web archive", note(HVWebArchiveWindowType, "a/b/My page.html", "/ignored.pdf"), "Mypage.webarchive"},
      {"web archive, empty title", note(HVWebArchiveWindowType, ""), "Untitled.webarchive"},
      {"web archive, only listed characters", note(HVWebArchiveWindowType, "?* |"), "Untitled.webarchive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachmentFilename(c.note), c.expected);
  }
  EXPECT_EQ(sanitizedWithFilename("My file.v2"), "Myfilev2");
  EXPECT_EQ(sanitizedWithFilename(".\"'\\/* <>?%|"), "");
  // The colon is not among the removed characters, and letters outside ASCII are kept.
  EXPECT_EQ(sanitizedWithFilename(QString::fromUtf8("Café: ok")), QString::fromUtf8("Café:ok"));
}

TEST_F(AttachmentTest, PicturesGetTheirNameTypeAndThumbnails) {
  const QByteArray png = test::encodedPicture(test::orientationPicture(QSize(64, 32)), "png");
  struct Case {
    const char* name;
    QString url;
    QString filename;
    QString type;
  };
  // Both cases pass the same PNG bytes, so the first shows that the type follows the file name,
  // not the content: a name without extension becomes .jpeg and is typed as JPEG, while the data
  // stays as it was.
  const std::vector<Case> cases = {
      {"no extension", "/a/photo", "photo.jpeg", TypeIdentifiers::jpeg},
      {"png", "/a/x.png", "x.png", TypeIdentifiers::png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = imagePaperclip(note(HVImageWindowType, "", c.url), png);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->filename, c.filename);
    EXPECT_EQ(clip->type, c.type);
    EXPECT_EQ(clip->data, png);
    EXPECT_TRUE(clip->identifier.startsWith("Attachment-"));
    EXPECT_EQ(clip->status, PaperclipStatus::new_);
    QImage small, large;
    ASSERT_TRUE(small.loadFromData(*clip->thumbnailData, "JPEG"));
    ASSERT_TRUE(large.loadFromData(*clip->thumbnailLargeData, "JPEG"));
    // The source is only 64 pixels wide, so thumbnails are scaled up to their fixed widths as well
    // as down.
    EXPECT_EQ(small.width(), 512);
    EXPECT_EQ(large.width(), 1536);
  }
  // Bytes that do not decode, absent contents and empty contents all give no attachment.
  EXPECT_FALSE(imagePaperclip(note(HVImageWindowType, "", "/a/x.png"), QByteArray("garbage, no picture")));
  EXPECT_FALSE(imagePaperclip(note(HVImageWindowType, "", "/a/x.png"), std::nullopt));
  EXPECT_FALSE(imagePaperclip(note(HVImageWindowType, "", "/a/x.png"), QByteArray()));
}

TEST_F(AttachmentTest, MoviesPdfsAndFilesKeepTheirBytes) {
  // Opened only so that the file gets its unique name, then closed for writeMovie to fill it by
  // that name.
  QTemporaryFile movieFile(QDir::tempPath() + "/movie-XXXXXX.mp4");
  ASSERT_TRUE(movieFile.open());
  movieFile.close();
  ASSERT_TRUE(test::writeMovie(movieFile.fileName(), QSize(64, 48)));
  QFile read(movieFile.fileName());
  ASSERT_TRUE(read.open(QIODevice::ReadOnly));
  const QByteArray movie = read.readAll();
  read.close();
  // Gone before the conversion starts, so moviePaperclip has only the bytes in memory to work
  // from.
  movieFile.remove();

  const auto clip = moviePaperclip(note(HVMovieWindowType, "", "/m/clip.mp4"), movie);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->data, movie);
  EXPECT_EQ(clip->filename, "clip.mp4");
  EXPECT_EQ(clip->type, TypeIdentifiers::mpeg4);
  EXPECT_FALSE(clip->thumbnailData->isEmpty());
  EXPECT_FALSE(moviePaperclip(note(HVMovieWindowType, "", "/m/clip.mp4"), QByteArray("no movie")));

  const QByteArray pdf = test::pdfDocument(1);
  // paperclipForNote picks the maker from the note's kind, so from here on the same call covers
  // PDFs, files and web archives.
  const auto pdfClip = paperclipForNote(note(HVPDFWindowType, "", "/d/Report.pdf"), pdf);
  ASSERT_TRUE(pdfClip.has_value());
  EXPECT_EQ(pdfClip->type, TypeIdentifiers::pdf);
  EXPECT_EQ(pdfClip->data, pdf);

  // Plain text is enough for both kinds below: unlike pictures and movies, files and web archives
  // are not checked for their format.
  const QByteArray bytes("any file bytes, kept as stored");
  const auto fileClip = paperclipForNote(note(HVFileWindowType, "", "/d/notes.txt"), bytes);
  ASSERT_TRUE(fileClip.has_value());
  EXPECT_EQ(fileClip->data, bytes);
  EXPECT_EQ(fileClip->filename, "notes.txt");
  const auto archive = paperclipForNote(note(HVWebArchiveWindowType, "Page.html"), bytes);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->filename, "Page.webarchive");
  // A bookmark gives no attachment even with bytes and a usable file name; the kind alone decides.
  EXPECT_FALSE(paperclipForNote(note(HVBookmarkWindowType, "", "/d/notes.txt"), bytes));
  EXPECT_FALSE(paperclipForNote(note(HVFileWindowType, "", "/d/notes.txt"), std::nullopt));
}

}  // namespace
}  // namespace brimwald::migration
