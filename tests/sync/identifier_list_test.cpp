// The packed lists of a changes batch: every value comes back as it went in, in order, and
// two values are stored alike exactly when they are equal strings, so that the notes a batch
// announces are the same as with a list of strings.
#include <gtest/gtest.h>

#include <QSet>

#include "sync/CloudChangesBatch.h"

using namespace brimwald;

namespace {

const QString kLatin = QStringLiteral("AB");
const QString kLatinAccent = QStringLiteral("Note-\u00e9t\u00e9");  // fits one byte per character
const QString kHan = QStringLiteral("Note-\u4e00");
const QString kHanNext = QStringLiteral("Note-\u4e01");
// Its UTF-16 code unit is the two bytes of "AB" on a little-endian machine.
const QString kBytesOfAB = QString(QChar(0x4241));
const QString kLoneSurrogate = QStringLiteral("Note-") + QChar(0xd800);
const QString kEmoji = QStringLiteral("Note-\U0001F600");

TEST(IdentifierList, KeepsEveryValueInOrderAndStoresAlikeOnlyEqualStrings) {
  const QStringList values{kLatin, kLatinAccent, kHan, kHanNext, kBytesOfAB, kLoneSurrogate, kEmoji, QString(),
                           kLatin, kHan};
  IdentifierList list;
  EXPECT_TRUE(list.isEmpty());
  for (const QString& value : values) list.append(value);

  ASSERT_EQ(list.size(), values.size());
  EXPECT_EQ(list.toList(), values);
  for (qsizetype i = 0; i < values.size(); ++i) {
    EXPECT_EQ(list.at(i), values[i]) << i;
    EXPECT_EQ(list.at(i).size(), values[i].size()) << i;
    for (qsizetype j = 0; j < values.size(); ++j) {
      EXPECT_EQ(list.encodedAt(i) == list.encodedAt(j), values[i] == values[j]) << i << " " << j;
    }
  }
}

class Store : public NotePresence {
 public:
  QSet<QString> notes;
  bool noteExists(const QString& id) const override { return notes.contains(id); }
  bool contentExistsForNote(const QString&) const override { return false; }
};

TEST(IdentifierList, ABatchOfNonLatinIdentifiersAnnouncesTheSameNotes) {
  CloudChangesBatch batch;
  // A new note with its content: added. A content whose note is not new and not stored:
  // silent, even though its identifier differs from the new note's in one character only.
  batch.recordSaved(RecordType::note, true, kHan);
  batch.recordSaved(RecordType::content, true, kHan);
  batch.recordSaved(RecordType::content, true, kHanNext);
  // An attachment of a stored note that is not new: an update of that note, though its
  // characters' bytes are those of the new note "AB".
  batch.recordSaved(RecordType::note, true, kLatin);
  batch.recordSaved(RecordType::attachment, true, kBytesOfAB);
  batch.recordDeleted(RecordType::note, kEmoji);

  Store store;
  store.notes = {kHan, kLatin, kBytesOfAB};
  const NotificationBatch result = batch.notificationBatch(&store);
  EXPECT_EQ(result.addedNoteIdentifiers, QSet<QString>{kHan});
  EXPECT_EQ(result.updatedNoteIdentifiers, QSet<QString>{kBytesOfAB});
  EXPECT_EQ(result.deletedNoteIdentifiers, QSet<QString>{kEmoji});
  EXPECT_EQ(batch.newContentNoteIdentifiers(), (QStringList{kHan, kHanNext}));
  EXPECT_EQ(batch.count(), 6);
}

}  // namespace
