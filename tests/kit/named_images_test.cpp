// Named pictures from the kit's resources, tinting, and the file type table.
#include "kit/Localization.h"
#include "kit/NamedImages.h"
#include "kit/TypeIdentifiers.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Checks three kinds of lookup, each of which answers an unknown name with a fallback value
// instead of an error. An unknown picture gives a null image, an unknown extension an empty
// identifier, and a missing translation the English text or, failing that, the key. The tests
// share no fixture. The translation test does change the application object, so it has to take its
// translator off again.
TEST(NamedImages, PicturesTheWindowsNameExist) {
  const char* names[] = {"DefaultThumbnail", "NoSelectionIcon", "MultipleSelectionIcon", "TagFilterButton0",
                         "TagFilterButton1", "FavoritePopover", "FavoriteSlashPopover", "FavoriteTagRow",
                         "FavoriteTagView0", "FavoriteTagView1", "FavoriteTagView1Pressed", "EmptyTrash",
                         "PlusButton", "StatusMenuIcon", "PrivacyIcon", "PrivacyIconDisabled", "SourceAll14",
                         "SourceUnfiled18", "SourceFolder24", "SourceTrash14", "SourceTrash14x14",
                         "PhotoViewerBackArrow", "PhotoViewerForwardArrow", "PhotoViewerSave", "PhotoViewerTrash"};
  for (const char* name : names) {
    EXPECT_TRUE(hasNamedImage(name)) << name;
    EXPECT_FALSE(namedImage(name).isNull()) << name;
  }
  EXPECT_FALSE(hasNamedImage("NoSuchPicture"));
  EXPECT_TRUE(namedImage("NoSuchPicture").isNull());
  // PlusButton itself is found, so the null result comes from the path in front of it: a name
  // cannot step through folders.
  EXPECT_TRUE(namedPixmap("../images/PlusButton").isNull());
  EXPECT_EQ(namedImageSize("SourceFolder24"), QSize(24, 24));
  EXPECT_EQ(namedImageSize("DefaultThumbnail"), QSize(512, 512));
}

TEST(NamedImages, SizesAndPixelRatios) {
  const QImage one = namedImage("PlusButton");
  EXPECT_EQ(one.size(), QSize(16, 16));
  EXPECT_EQ(one.devicePixelRatio(), 1.0);
  // The ratio multiplies the pixels and not the logical size: 16 x 2 = 32 pixels, still shown as
  // 16 by 16.
  const QImage two = namedImage("PlusButton", 2.0);
  EXPECT_EQ(two.size(), QSize(32, 32));
  EXPECT_EQ(two.devicePixelRatio(), 2.0);
  // The size asked for is in logical units, so 32 at ratio 2.0 needs 64 pixels.
  const QPixmap large = namedPixmap("NoSelectionIcon", QSize(32, 32), 2.0);
  EXPECT_EQ(large.size(), QSize(64, 64));
  EXPECT_EQ(large.deviceIndependentSize(), QSizeF(32, 32));
}

TEST(NamedImages, TintKeepsTheShape) {
  const QImage plain = namedImage("PlusButton", 2.0);
  const QImage tinted = namedPixmap("PlusButton", {}, 2.0, QColor(237, 94, 27)).toImage();
  // The loops below use the same coordinates in both images, so unequal sizes must stop the test
  // here.
  ASSERT_EQ(plain.size(), tinted.size());
  int drawn = 0;
  for (int y = 0; y < plain.height(); ++y) {
    for (int x = 0; x < plain.width(); ++x) {
      const QColor before = plain.pixelColor(x, y);
      const QColor after = tinted.pixelColor(x, y);
      EXPECT_EQ(before.alpha(), after.alpha());
      // Colours with partial alpha can be rounded when they are premultiplied, so the exact
      // comparison is kept to fully opaque pixels.
      if (before.alpha() == 255) {
        ++drawn;
        EXPECT_EQ(after.rgb(), QColor(237, 94, 27).rgb());
      }
    }
  }
  // A blank picture would pass the loops without one colour being compared; this count rules that
  // out.
  EXPECT_GT(drawn, 20);
  // The centre of the plus is drawn, a corner is not.
  EXPECT_EQ(tinted.pixelColor(16, 16).alpha(), 255);
  EXPECT_EQ(tinted.pixelColor(0, 0).alpha(), 0);
}

TEST(TypeIdentifiers, TableOfExtensionsMimeTypesAndConformance) {
  // conformsTo names one type the identifier must lead up to, not its whole ancestry: the two JPEG
  // rows test public.image and public.data for the same identifier. An empty mime means the type
  // has none.
  struct Case {
    const char* extension;
    const char* identifier;
    const char* mime;
    const char* conformsTo;
  };
  // The .JPEG row shows that a leading dot and upper case make no difference.
  const Case cases[] = {
      {"jpg", "public.jpeg", "image/jpeg", "public.image"},
      {".JPEG", "public.jpeg", "image/jpeg", "public.data"},
      {"png", "public.png", "image/png", "public.image"},
      {"gif", "com.compuserve.gif", "image/gif", "public.image"},
      {"heic", "public.heic", "image/heic", "public.image"},
      {"mp4", "public.mpeg-4", "video/mp4", "public.movie"},
      {"mov", "com.apple.quicktime-movie", "video/quicktime", "public.movie"},
      {"m4v", "com.apple.m4v-video", "video/x-m4v", "public.audiovisual-content"},
      {"pdf", "com.adobe.pdf", "application/pdf", "public.data"},
      {"rtf", "public.rtf", "text/rtf", "public.text"},
      {"rtfd", "com.apple.rtfd", "", "public.data"},
      {"txt", "public.plain-text", "text/plain", "public.text"},
      {"mp3", "public.mp3", "audio/mpeg", "public.audio"},
      {"zip", "public.zip-archive", "application/zip", "public.data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const QString identifier = TypeIdentifiers::forExtension(c.extension);
    EXPECT_EQ(identifier, c.identifier);
    EXPECT_EQ(TypeIdentifiers::mimeType(identifier), c.mime);
    // The first character is zero for the empty string of rtfd, which skips the way back from MIME
    // type to identifier.
    if (*c.mime) { EXPECT_EQ(TypeIdentifiers::forMimeType(c.mime), identifier); }
    EXPECT_TRUE(TypeIdentifiers::conformsTo(identifier, c.conformsTo));
    EXPECT_TRUE(TypeIdentifiers::conformsTo(identifier, TypeIdentifiers::item));
  }
  // Several extensions share one identifier, so the round trip can change the spelling: jpg gives
  // public.jpeg, which gives jpeg.
  EXPECT_EQ(TypeIdentifiers::preferredExtension("public.jpeg"), "jpeg");
  EXPECT_EQ(TypeIdentifiers::forExtension("unknownext"), "");
  EXPECT_EQ(TypeIdentifiers::forExtension(""), "");
  EXPECT_FALSE(TypeIdentifiers::conformsTo("public.jpeg", TypeIdentifiers::movie));
  EXPECT_FALSE(TypeIdentifiers::conformsTo("com.adobe.pdf", TypeIdentifiers::image));
  // Conformance runs one way: public.jpeg is an image, but public.image is not a JPEG.
  EXPECT_FALSE(TypeIdentifiers::conformsTo("public.image", "public.jpeg"));
  // An identifier outside the table still counts as data, but as nothing more specific.
  EXPECT_TRUE(TypeIdentifiers::conformsTo("org.example.unknown", TypeIdentifiers::data));
  EXPECT_FALSE(TypeIdentifiers::conformsTo("org.example.unknown", TypeIdentifiers::image));
  EXPECT_FALSE(TypeIdentifiers::conformsTo(TypeIdentifiers::folder, TypeIdentifiers::data));
}

// Directories are judged by their extension first: Report.rtfd is a document type although it is a
// directory, and only the plain one is a folder.
TEST(TypeIdentifiers, FilesOnDisk) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("Report.rtfd");
  QDir(dir.path()).mkpath("Folder");
  // The file stays empty, so its type can only come from the name.
  QFile photo(dir.path() + "/photo.PNG");
  ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
  photo.close();
  EXPECT_EQ(TypeIdentifiers::forFile(dir.path() + "/Report.rtfd"), "com.apple.rtfd");
  EXPECT_EQ(TypeIdentifiers::forFile(dir.path() + "/Folder"), "public.folder");
  EXPECT_EQ(TypeIdentifiers::forFile(dir.path() + "/photo.PNG"), "public.png");
  // The name alone would give public.png; a path where nothing exists falls back to public.data.
  EXPECT_EQ(TypeIdentifiers::forFile(dir.path() + "/missing.png"), "public.data");
  EXPECT_EQ(TypeIdentifiers::forFileName("notes.weird"), "public.data");
}

// A translator that knows one key of one table.
class OneKeyTranslator : public QTranslator {
 public:
  // The table name arrives as the context and the key as the source text. The null string at the
  // end tells Qt that this translator has no answer.
  QString translate(const char* context, const char* sourceText, const char* disambiguation, int) const override {
    if (QByteArray(context) == "Application" && QByteArray(sourceText) == "generic.button.ok") return "Bien";
    if (QByteArray(context) == "Localizable" && QByteArray(sourceText) == "Save") return "Enregistrer";
    Q_UNUSED(disambiguation);
    return {};
  }
  // A QTranslator that has loaded no file reports itself empty, and Qt announces no language
  // change for an empty one. This one answers from code, so it has to say otherwise.
  bool isEmpty() const override { return false; }
};

TEST(Localization, TranslationsElseEnglishElseTheKey) {
  EXPECT_EQ(L("Application", "generic.button.ok", "OK", "OK button"), "OK");
  EXPECT_EQ(L("Application", "some.key", ""), "some.key");
  EXPECT_EQ(L({}, "Save", "Save"), "Save");
  OneKeyTranslator translator;
  QCoreApplication::installTranslator(&translator);
  EXPECT_EQ(L("Application", "generic.button.ok", "OK", "OK button"), "Bien");
  EXPECT_EQ(L("Encryption", "generic.button.ok", "OK"), "OK");  // another table
  // The empty table name is looked up as Localizable, the context under which the translator knows
  // Save.
  EXPECT_EQ(L({}, "Save", "Save"), "Enregistrer");
  // Taken off before the next check and before later tests, which expect the application without
  // it.
  QCoreApplication::removeTranslator(&translator);
  EXPECT_FALSE(installTranslations(QLocale(QLocale::French)));  // none shipped yet
}

}  // namespace
}  // namespace brimwald
