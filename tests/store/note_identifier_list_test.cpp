#include "store/NoteIdentifierList.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace brimwald {
namespace {

// Identifiers of every form a list meets: the compact one under several prefixes, and others
// that must come back exactly as they went in.
const QStringList kForms = {
    QStringLiteral("Note-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8"),
    QStringLiteral("Note-FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
    QStringLiteral("Note-00000000-0000-0000-0000-000000000000"),
    QStringLiteral("Attachment-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8"),
    QStringLiteral("0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8"),                // no prefix
    QStringLiteral("Note-0c6f2a1b-93de-4f00-b1c2-d3e4f5a6b7c8"),           // lower case
    QStringLiteral("Note-0C6F2A1B93DE-4F00-B1C2-D3E4F5A6B7C8-"),           // dashes elsewhere
    QStringLiteral("Note-Welcome-A94C-423F-AE56-16552475B1C3"),            // a fixed note
    QStringLiteral("Nöte-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8"),           // a prefix in Latin-1
    QStringLiteral("\u7B14\u8BB0-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8"),  // a prefix beyond Latin-1
    QStringLiteral("Note-1"),
    QStringLiteral(""),
    QString(),
};

TEST(NoteIdentifierList, EveryFormComesBackAsItWentInAndIsFound) {
  NoteIdentifierList list;
  for (const QString& identifier : kForms) list.append(identifier);
  ASSERT_EQ(list.size(), kForms.size());
  for (qsizetype i = 0; i < kForms.size(); ++i) {
    SCOPED_TRACE(kForms[i].toStdString());
    EXPECT_EQ(list.at(i), kForms[i]);
    EXPECT_EQ(list.at(i).isNull(), kForms[i].isNull());
    EXPECT_EQ(list.indexOf(kForms[i]), i);
  }
  EXPECT_EQ(list.toStringList(), kForms);
  EXPECT_TRUE(list.containsNull());
  EXPECT_EQ(list.indexOf(QStringLiteral("Note-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C9")), -1);
  EXPECT_EQ(list.indexOf(QStringLiteral("Tag-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8")), -1);
  EXPECT_EQ(list.indexOf(QStringLiteral("Note-2")), -1);
  EXPECT_EQ(NoteIdentifierList(kForms), list);
}

// Edits of every kind, checked against a plain list of strings after each one.
TEST(NoteIdentifierList, EditsGiveWhatTheSameEditsGiveAListOfStrings) {
  QRandomGenerator random(49);
  auto anyIdentifier = [&] {
    const quint32 pick = random.bounded(10u);
    if (pick < 6) {
      // Few distinct values, so that the same identifier is often listed twice.
      return QStringLiteral("Note-%1-93DE-4F00-B1C2-D3E4F5A6B7C8")
          .arg(QString::number(random.bounded(8u) + 0xA0000000u, 16).toUpper());
    }
    if (pick < 9) return QStringLiteral("Note-Fixed-%1").arg(random.bounded(4u));
    return QString();
  };
  NoteIdentifierList list;
  QStringList expected;
  for (int step = 0; step < 3000; ++step) {
    const quint32 op = random.bounded(4u);
    if (op == 0 || expected.isEmpty()) {
      const qsizetype at = qsizetype(random.bounded(quint32(expected.size() + 1)));
      const QString identifier = anyIdentifier();
      list.insert(at, identifier);
      expected.insert(at, identifier);
    } else if (op == 1) {
      const qsizetype at = qsizetype(random.bounded(quint32(expected.size())));
      list.removeAt(at);
      expected.removeAt(at);
    } else if (op == 2) {
      const qsizetype at = qsizetype(random.bounded(quint32(expected.size())));
      const QString identifier = anyIdentifier();
      list.replace(at, identifier);
      expected.replace(at, identifier);
    } else {
      const QString identifier = anyIdentifier();
      list.append(identifier);
      expected.append(identifier);
    }
    ASSERT_EQ(list.toStringList(), expected) << "after step " << step;
    const QString probe = anyIdentifier();
    ASSERT_EQ(list.indexOf(probe), expected.indexOf(probe)) << probe.toStdString() << " after step " << step;
  }
  list.resize(5);
  expected.resize(5);
  EXPECT_EQ(list.toStringList(), expected);
  list.resize(8);
  expected.resize(8);
  EXPECT_EQ(list.toStringList(), expected);
  EXPECT_TRUE(list.containsNull());
}

TEST(NoteIdentifierList, ACopySharesItsEntriesUntilOneOfThemChanges) {
  NoteIdentifierList list(kForms);
  NoteIdentifierList copy = list;
  EXPECT_TRUE(copy.isSharedWith(list));
  copy.replace(0, QStringLiteral("Note-11111111-2222-3333-4444-555555555555"));
  copy.replace(7, QStringLiteral("Note-Else"));
  EXPECT_FALSE(copy.isSharedWith(list));
  EXPECT_EQ(list.toStringList(), kForms);
  EXPECT_EQ(copy.at(0), QStringLiteral("Note-11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(copy.at(7), QStringLiteral("Note-Else"));
  EXPECT_FALSE(copy == list);
}

// Entries taken over from another list, whose table numbers the prefixes otherwise.
TEST(NoteIdentifierList, EntriesTakenFromAnotherListComeBackTheSame) {
  const NoteIdentifierList from(kForms);
  NoteIdentifierList to;
  to.append(QStringLiteral("Tag-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8"));
  to.append(QStringLiteral("Attachment-11111111-93DE-4F00-B1C2-D3E4F5A6B7C8"));
  to.append(QStringLiteral("Fixed"));
  QStringList expected = to.toStringList();
  for (qsizetype i = from.size(); i-- > 0;) {
    to.append(from, i);
    expected.append(kForms[i]);
  }
  EXPECT_EQ(to.toStringList(), expected);
  for (qsizetype i = 0; i < kForms.size(); ++i) EXPECT_EQ(to.indexOf(kForms[i]), 3 + kForms.size() - 1 - i);
}

// A list picked from another by positions holds the identifiers at them, of every form, and
// each list edits its own entries and tables: edits of one never show in the other.
TEST(NoteIdentifierList, APickedListHoldsThePickedIdentifiersAndEditsApart) {
  NoteIdentifierList from(kForms);
  const std::vector<qsizetype> positions = {12, 10, 0, 7, 3, 11, 6};
  NoteIdentifierList picked = from.picked(positions);
  QStringList expected;
  for (qsizetype i : positions) expected << kForms[i];
  EXPECT_EQ(picked.toStringList(), expected);
  for (qsizetype i = 0; i < qsizetype(positions.size()); ++i) {
    if (!expected[i].isNull()) {
      EXPECT_EQ(picked.indexOf(expected[i]), i) << expected[i].toStdString();
    }
  }
  EXPECT_EQ(from.picked({}).size(), 0);

  // Removing and adding entries of the form held as it stands reuses places of the table.
  picked.removeAt(1);  // "Note-1"
  picked.removeAt(2);  // "Note-Welcome-…"
  picked.append(QStringLiteral("Note-Other"));
  picked.append(QStringLiteral("Note-22222222-2222-3333-4444-555555555555"));
  expected.removeAt(1);
  expected.removeAt(2);
  expected << QStringLiteral("Note-Other") << QStringLiteral("Note-22222222-2222-3333-4444-555555555555");
  EXPECT_EQ(picked.toStringList(), expected);
  EXPECT_EQ(from.toStringList(), kForms);
  from.removeAt(10);
  from.append(QStringLiteral("Note-Source"));
  EXPECT_EQ(picked.toStringList(), expected);
}

// Identifiers of more prefixes than the list's table takes are held as they stand.
TEST(NoteIdentifierList, ManyPrefixesStillComeBackAndAreFound) {
  QStringList identifiers;
  for (int i = 0; i < 600; ++i) identifiers << QStringLiteral("Kind%1-0C6F2A1B-93DE-4F00-B1C2-D3E4F5A6B7C8").arg(i);
  const NoteIdentifierList list(identifiers);
  EXPECT_EQ(list.toStringList(), identifiers);
  for (const int i : {0, 255, 256, 599}) EXPECT_EQ(list.indexOf(identifiers[i]), i);
  // Taken over in the other order: the table fills with the last ones.
  NoteIdentifierList reversed;
  for (qsizetype i = list.size(); i-- > 0;) reversed.append(list, i);
  for (const int i : {0, 255, 256, 599}) EXPECT_EQ(reversed.indexOf(identifiers[i]), 599 - i);
  EXPECT_EQ(reversed.at(0), identifiers[599]);
  EXPECT_EQ(reversed.at(599), identifiers[0]);
}

}  // namespace
}  // namespace brimwald
