/*
 * Checks the rules that tie an identifier's text to a record type, to the built-in records and to
 * file names. Three of the tests run a table of inputs through the functions and print the
 * offending input when a row fails; the fourth generates identifiers and checks their shape. The
 * tests call static functions of NoteManager and free functions on plain strings, so no store is
 * opened and they can run in any order.
 */
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QRegularExpression>

#include "store/Identifiers.h"
#include "store/NoteManager.h"

using namespace brimwald;

namespace {

// A kind of nullopt means the name must be recognised as no record type at all, which is different
// from a wrong type.
struct KindCase {
  const char* name;
  std::optional<RecordType> kind;
};

// The hyphen is part of the prefix: "Tag" alone gives nothing, and "TagAssignment-..." is not
// taken for a tag. What follows the hyphen is not examined, so "Note-" with nothing after it is
// still a note. Case matters, as "note-..." is rejected.
TEST(Identifiers, RecordTypeForRecordNameReadsThePrefixOnly) {
  const KindCase cases[] = {
      {"Attachment-6F9619FF-8B86-D011-B42D-00C04FC964FF", RecordType::attachment},
      {"Content-6F9619FF-8B86-D011-B42D-00C04FC964FF", RecordType::content},
      {"Folder-6F9619FF-8B86-D011-B42D-00C04FC964FF", RecordType::folder},
      {"Note-6F9619FF-8B86-D011-B42D-00C04FC964FF", RecordType::note},
      {"Purse-BlobPassword", RecordType::purse},
      {"Tag-6F9619FF-8B86-D011-B42D-00C04FC964FF", RecordType::tag},
      {"TagAssignment-6F9619FF-8B86-D011-B42D-00C04FC964FF", RecordType::tagAssignment},
      {"Note-Welcome-A94C-423F-AE56-16552475B1C3", RecordType::note},
      {"Content-WelcomeBenefits-A94C-423F-AE56-16552475B1C3", RecordType::content},
      {"Note-", RecordType::note},
      {"ALL-840D1DFE-A94C-423F-AE56-16552475B1C3", std::nullopt},
      {"UNFILED-840D1DFE-A94C-423F-AE56-16552475B1C3", std::nullopt},
      {"TRASH-840D1DFE-A94C-423F-AE56-16552475B1C3", std::nullopt},
      {"", std::nullopt},
      {"note-6F9619FF-8B86-D011-B42D-00C04FC964FF", std::nullopt},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", std::nullopt},
      {"Tag", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoteManager::recordTypeForRecordName(QString::fromUtf8(c.name)), c.kind) << c.name;
  }
}

// Each row goes through all three checks, so an identifier accepted by one set must also be
// refused by the other two. The last four rows belong to none: a lower-case copy, a known
// identifier with one letter added, a freshly generated folder and the purse. That rules out
// matching by prefix or without regard to case.
TEST(Identifiers, FixedIdentifierChecksMatchExactlyTheirOwnSet) {
  struct Case {
    QString id;
    bool note, folder, content;
  };
  const Case cases[] = {
      {HardcodedNoteIdentifiers::welcome, true, false, false},
      {HardcodedNoteIdentifiers::welcomeBenefits, true, false, false},
      {HardcodedFolderIdentifiers::all, false, true, false},
      {HardcodedFolderIdentifiers::unfiled, false, true, false},
      {HardcodedFolderIdentifiers::trash, false, true, false},
      {HardcodedContentIdentifiers::welcome, false, false, true},
      {HardcodedContentIdentifiers::welcomeBenefits, false, false, true},
      {QString(HardcodedFolderIdentifiers::trash).toLower(), false, false, false},
      {QString(HardcodedNoteIdentifiers::welcome) + "X", false, false, false},
      {newIdentifier(IdentifierPrefixes::folder), false, false, false},
      {HardcodedPurseIdentifiers::blobPassword, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoteManager::isHardcodedNoteIdentifier(c.id), c.note) << qPrintable(c.id);
    EXPECT_EQ(NoteManager::isHardcodedFolderIdentifier(c.id), c.folder) << qPrintable(c.id);
    EXPECT_EQ(NoteManager::isHardcodedContentIdentifier(c.id), c.content) << qPrintable(c.id);
  }
}

TEST(Identifiers, NewIdentifiersArePrefixAndUpperCaseUuid) {
  // The anchors make the whole remainder after the prefix match, so braces, lower-case digits or
  // trailing text would fail.
  const QRegularExpression uuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
  for (const char* prefix : {IdentifierPrefixes::note, IdentifierPrefixes::tagAssignment, IdentifierPrefixes::content}) {
    // Two calls with the same prefix must differ; the random part alone has to keep records apart.
    const QString a = newIdentifier(prefix);
    const QString b = newIdentifier(prefix);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), qsizetype(strlen(prefix)) + 36);
    EXPECT_TRUE(a.startsWith(QLatin1String(prefix)));
    EXPECT_TRUE(uuid.match(a.mid(qsizetype(strlen(prefix)))).hasMatch()) << qPrintable(a);
  }
  // The sizes follow from 36 characters of UUID, hyphens included: "Note-" adds 5 to give 41, and
  // "TagAssignment-" adds 14 to give 50.
  EXPECT_EQ(newIdentifier(IdentifierPrefixes::note).size(), 41);
  EXPECT_EQ(newIdentifier(IdentifierPrefixes::tagAssignment).size(), 50);
}

// An identifier passes only if its prefix fits the given kind, something follows the prefix, and
// the remaining characters are harmless in a path; even a dot is refused, as "Content-a.thumb"
// shows. The length rows fix the limit on the whole string: "Content-" is 8 characters, so 120
// more make 128 and pass, while 121 make 129 and fail.
TEST(Identifiers, SafeIdentifiersAreTheOnlyOnesThatMayBecomeFileNames) {
  struct Case {
    RecordType kind;
    QString id;
    bool safe;
  };
  const Case cases[] = {
      {RecordType::content, newIdentifier(IdentifierPrefixes::content), true},
      {RecordType::attachment, newIdentifier(IdentifierPrefixes::attachment), true},
      {RecordType::content, HardcodedContentIdentifiers::welcome, true},
      {RecordType::folder, HardcodedFolderIdentifiers::trash, true},
      {RecordType::purse, HardcodedPurseIdentifiers::blobPassword, true},
      {RecordType::tagAssignment, newIdentifier(IdentifierPrefixes::tagAssignment), true},
      // wrong kind
      {RecordType::attachment, newIdentifier(IdentifierPrefixes::content), false},
      {RecordType::tag, newIdentifier(IdentifierPrefixes::tagAssignment), false},
      {RecordType::tagAssignment, newIdentifier(IdentifierPrefixes::tag), false},
      {RecordType::note, HardcodedFolderIdentifiers::all, false},
      {RecordType::setting, QStringLiteral("Setting-X"), false},
      // characters that could leave the folder or confuse a path
      {RecordType::content, QStringLiteral("Content-../../etc/passwd"), false},
      {RecordType::content, QStringLiteral("Content-a/b"), false},
      {RecordType::content, QStringLiteral("Content-a\\b"), false},
      {RecordType::content, QStringLiteral("Content-.."), false},
      {RecordType::content, QStringLiteral("Content-a b"), false},
      {RecordType::content, QStringLiteral("Content-a\nb"), false},
      {RecordType::content, QString::fromUtf8("Content-\xC3\xA9"), false},
      {RecordType::content, QStringLiteral("Content-a.thumb"), false},
      {RecordType::content, QStringLiteral("Content-"), false},
      {RecordType::content, QString(), false},
      // length
      {RecordType::content, QStringLiteral("Content-") + QString(120, QLatin1Char('A')), true},
      {RecordType::content, QStringLiteral("Content-") + QString(121, QLatin1Char('A')), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeIdentifier(c.kind, c.id), c.safe) << qPrintable(c.id);
  }
}

}  // namespace
