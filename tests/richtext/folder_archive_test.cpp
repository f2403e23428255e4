/*
 * Checks that a folder can be turned into one block of bytes and back, and that bad input is
 * refused in both directions. The tests do not rely on the archive code alone: rawArchive puts the
 * same format together by hand, and tree reads a folder into a map that can be compared. A refusal
 * is judged twice, by the missing result and by the disk, where neither the target nor a temporary
 * folder may remain. Each test works below a temporary root of its own.
 */
#include "richtext/FolderArchive.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {
namespace {

// Archive bytes made by hand, so that the tests can say exactly what is stored.
struct RawEntry {
  QByteArray name;
  QByteArray bytes;
  std::optional<quint64> statedLength;  // a lie about the length when set
};

// Writes 8 fixed bytes, a version and an entry count of 4 bytes each, then for each entry the
// length of its name in 4 bytes, the name, the length of its content in 8 bytes, and the content.
// Numbers are little-endian. One file "a" holding "xyz" takes 16 + 4 + 1 + 8 + 3 = 32 bytes. A
// name that ends in a slash stands for a folder. The stated count and lengths can differ from what
// is stored.
QByteArray rawArchive(const std::vector<RawEntry>& entries, std::optional<quint32> statedCount = std::nullopt) {
  QByteArray out("BWFOLD\r\n", 8);
  char b[8];
  qToLittleEndian<quint32>(1, b);
  out.append(b, 4);
  qToLittleEndian<quint32>(statedCount.value_or(quint32(entries.size())), b);
  out.append(b, 4);
  for (const RawEntry& e : entries) {
    qToLittleEndian<quint32>(quint32(e.name.size()), b);
    out.append(b, 4);
    out.append(e.name);
    qToLittleEndian<quint64>(e.statedLength.value_or(quint64(e.bytes.size())), b);
    out.append(b, 8);
    out.append(e.bytes);
  }
  return out;
}

// Every file and folder under root, relative, with the bytes of the files.
QMap<QString, QByteArray> tree(const QString& root) {
  QMap<QString, QByteArray> result;
  // Hidden and system entries are included, so a leftover or special file cannot go unnoticed in a
  // comparison.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString relative = QDir(root).relativeFilePath(path);
    const QFileInfo info(path);
    if (info.isDir()) {
      // Folders get an entry of their own, so a lost empty folder makes two trees differ. The
      // slash keeps a folder apart from a file of the same name.
      result.insert(relative + QLatin1Char('/'), QByteArray("<folder>"));
    } else {
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      result.insert(relative, file.readAll());
    }
  }
  return result;
}

class FolderArchiveTest : public ::testing::Test {
 protected:
  // An ASSERT returns from its function, which a constructor does not allow. A failure here keeps
  // the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(root_.isValid()); }

  QString path(const QString& relative) const { return root_.filePath(relative); }

  // A failed ASSERT leaves only this helper, not the test that called it. The file is closed on
  // return, so its bytes are on disk before the caller reads them.
  void writeFile(const QString& relative, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path(relative)).absolutePath());
    QFile file(path(relative));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  // Report.rtfd with a text, a picture with every byte value, an empty file, nested and empty folders.
  QString makePackage() {
    QByteArray binary;
    // 7 and 256 have no common factor, so any 256 steps in a row give each byte value once; 4096
    // bytes are 16 such rounds.
    for (int i = 0; i < 4096; ++i) binary.append(char(i * 7 % 256));
    writeFile(QStringLiteral("Report.rtfd/TXT.rtf"), "{\\rtf1 hello}");
    writeFile(QStringLiteral("Report.rtfd/picture.png"), binary);
    writeFile(QStringLiteral("Report.rtfd/empty"), {});
    writeFile(QStringLiteral("Report.rtfd/Resources/Deeper/notes \u00e9.txt"), "nested");
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(QDir().mkpath(path(QStringLiteral("Report.rtfd/Resources/Empty Folder"))));
    return path(QStringLiteral("Report.rtfd"));
  }

  // Nothing at target and nothing left beside it (the temporary folder).
  void expectNothingWritten(const QString& target) {
    EXPECT_FALSE(QFileInfo::exists(target));
    const QStringList left = QDir(QFileInfo(target).absolutePath())
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Only names with a leading dot count as leftovers, as other files of the test may lie in the
    // same folder.
    for (const QString& name : left) EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << name.toStdString();
  }

  QTemporaryDir root_;
};

TEST_F(FolderArchiveTest, FolderWithNestedFoldersComesBackIdentical) {
  const QString package = makePackage();
  const std::optional<QByteArray> data = folderArchiveData(package);
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(isFolderArchiveData(*data));

  const std::optional<std::vector<FolderArchiveEntry>> entries = folderArchiveEntries(*data);
  ASSERT_TRUE(entries.has_value());
  std::vector<QString> paths;
  for (const FolderArchiveEntry& e : *entries) paths.push_back(e.path);
  // Sorted by name within each folder, each folder before its contents.
  const std::vector<QString> expected = {QStringLiteral("Resources/"),
                                         QStringLiteral("Resources/Deeper/"),
                                         QStringLiteral("Resources/Deeper/notes \u00e9.txt"),
                                         QStringLiteral("Resources/Empty Folder/"),
                                         QStringLiteral("TXT.rtf"),
                                         QStringLiteral("empty"),
                                         QStringLiteral("picture.png")};
  // Capitals come before small letters (R, T, then e, p), so the order follows character codes and
  // not the rules of a language.
  EXPECT_EQ(paths, expected);

  // Only the parent is made: the target itself must not exist yet, as the refused second write
  // below shows.
  ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("out"))));
  const QString copy = path(QStringLiteral("out/Report.rtfd"));
  ASSERT_TRUE(writeFolderArchive(copy, *data));
  EXPECT_EQ(tree(copy), tree(package));
  // Written again from the copy, the bytes are the same.
  EXPECT_EQ(folderArchiveData(copy), data);
  // Never over something that is there.
  EXPECT_FALSE(writeFolderArchive(copy, *data));
  EXPECT_EQ(tree(copy), tree(package));
}

TEST_F(FolderArchiveTest, StoredLayoutIsTheDocumentedOne) {
  writeFile(QStringLiteral("P/a"), "xyz");
  const std::optional<QByteArray> data = folderArchiveData(path(QStringLiteral("P")));
  ASSERT_TRUE(data.has_value());
  // The entry is named "a" and not "P/a": paths are relative to the folder archived, whose own
  // name is not stored.
  EXPECT_EQ(*data, rawArchive({{"a", "xyz", std::nullopt}}));
  // An empty folder is an archive with no entries.
  ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Empty"))));
  EXPECT_EQ(folderArchiveData(path(QStringLiteral("Empty"))), rawArchive({}));
}

TEST_F(FolderArchiveTest, HostileArchivesAreRefusedWhole) {
  // This archive must be accepted first. Several cases are small changes to it, and their refusal
  // would prove nothing if it were bad itself.
  const QByteArray good = rawArchive({{"sub/", {}, std::nullopt}, {"sub/x", "abc", std::nullopt}});
  ASSERT_TRUE(folderArchiveEntries(good).has_value());
  struct Case {
    const char* what;
    QByteArray data;
  };
  // The header takes 16 bytes, so left(12) stops before the entry count and left(20) right after
  // the first name's length. The size ~0 is the largest 64-bit number: adding it to an offset
  // would wrap round, so it tests more than the size of 4 stated for 3 bytes.
  const std::vector<Case> cases = {
      {"truncated by one byte", good.chopped(1)},
      {"truncated inside the header", good.left(12)},
      {"truncated inside a name", good.left(20)},
      {"a parent step", rawArchive({{"../x", "a", std::nullopt}})},
      {"a parent step inside", rawArchive({{"sub/", {}, std::nullopt}, {"sub/../../x", "a", std::nullopt}})},
      {"an absolute path", rawArchive({{"/tmp/x", "a", std::nullopt}})},
      {"a dot component", rawArchive({{"./x", "a", std::nullopt}})},
      {"an empty component", rawArchive({{"sub/", {}, std::nullopt}, {"sub//x", "a", std::nullopt}})},
      {"a backslash", rawArchive({{"..\\x", "a", std::nullopt}})},
      {"a NUL", rawArchive({{QByteArray("a\0b", 3), "a", std::nullopt}})},
      {"a folder never declared", rawArchive({{"sub/x", "a", std::nullopt}})},
      {"a folder holding bytes", rawArchive({{"sub/", "a", std::nullopt}})},
      {"a file and a folder of one name", rawArchive({{"a", "1", std::nullopt}, {"a/", {}, std::nullopt}})},
      {"a name twice", rawArchive({{"a", "1", std::nullopt}, {"a", "2", std::nullopt}})},
      {"a size past the end", rawArchive({{"a", "abc", quint64(4)}})},
      {"a size past every cap", rawArchive({{"a", "abc", ~quint64(0)}})},
      {"more entries than stored", rawArchive({{"a", "abc", std::nullopt}}, 2)},
      {"bytes after the last entry", good + "x"},
      {"another version", [&] {
         // Works on a copy, since good is used by other cases. Byte 8 is the lowest byte of the
         // version, so this makes it 2.
         QByteArray d = good;
         d[8] = 2;
         return d;
       }()},
      {"not UTF-8", rawArchive({{"\xff\xfe", "a", std::nullopt}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(folderArchiveEntries(c.data).has_value());
    // The same target serves each case, which works only because a refusal leaves nothing there;
    // an existing target would be a reason of its own to refuse.
    const QString target = path(QStringLiteral("Out.rtfd"));
    EXPECT_FALSE(writeFolderArchive(target, c.data));
    expectNothingWritten(target);
  }
  // Looks one level above the root, a folder that expectNothingWritten does not list.
  EXPECT_FALSE(QFileInfo::exists(QDir(root_.path()).absoluteFilePath(QStringLiteral("../x"))));
}

TEST_F(FolderArchiveTest, FoldersWithLinksOrSpecialFilesAreNotArchived) {
  writeFile(QStringLiteral("outside.txt"), "secret");
  struct Case {
    const char* what;
    std::function<void(const QString& folder)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside",
       [&](const QString& folder) {
         ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("outside.txt"))).constData(),
                             QFile::encodeName(folder + QStringLiteral("/link")).constData()),
                   0);
       }},
      {"a nested link to a folder",
       [&](const QString& folder) {
         ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub")));
         // The link's target is resolved from sub, where it lies, so it leads back to the folder
         // being archived. Following it would go round through sub/up/sub/up.
         ASSERT_EQ(::symlink("..", QFile::encodeName(folder + QStringLiteral("/sub/up")).constData()), 0);
       }},
      {"a pipe",
       [&](const QString& folder) {
         // Opening a pipe to read normally waits until someone opens it to write, so the kind of
         // file has to be known before it is opened, or the test would hang.
         ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0600), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString folder = path(QStringLiteral("Case%1.rtfd").arg(++n));
    // An ordinary file comes first, so the entry added by make is the only reason left for a
    // refusal.
    writeFile(QStringLiteral("Case%1.rtfd/TXT.rtf").arg(n), "{\\rtf1 x}");
    c.make(folder);
    EXPECT_FALSE(folderArchiveData(folder).has_value());
  }
  // The folder itself given as a link.
  const QString package = makePackage();
  const QString link = path(QStringLiteral("Linked.rtfd"));
  ASSERT_EQ(::symlink(QFile::encodeName(package).constData(), QFile::encodeName(link).constData()), 0);
  EXPECT_FALSE(folderArchiveData(link).has_value());
  // A missing folder gives no value, unlike an empty one, which gives an archive without entries.
  EXPECT_FALSE(folderArchiveData(path(QStringLiteral("missing.rtfd"))).has_value());
}

}  // namespace
}  // namespace brimwald
