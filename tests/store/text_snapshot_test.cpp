// Cutting note text by UTF-8 bytes, the preview without blank lines, the text snapshot, and
// the edit state of a note's attachments and tags.
#include <gtest/gtest.h>

#include "richtext/Rtfd.h"
#include "store/NoteTextSnapshot.h"
#include "store/Paperclips.h"
#include "store/StoreTestSupport.h"
#include "store/TagAssignmentLog.h"

using namespace brimwald;

namespace {

// One row of the table for stringPrefix. The limit counts UTF-8 bytes while the text holds UTF-16
// units, so "é" takes one unit but two bytes. The limit itself is out of reach: the expected text
// encodes to at most limit - 1 bytes.
struct PrefixCase {
  const char* name;
  QString text;
  qint64 limit;
  QString expected;
};

// The result must end between whole characters as a reader sees them, not merely between code
// points, so a prefix may stop several bytes short of what would fit.
TEST(StringPrefix, KeepsWholeCharactersBelowTheLimit) {
  const QString twoByte = QString::fromUtf8("\xC3\xA9");          // é
  const QString fourByte = QString::fromUtf8("\xF0\x9F\x98\x80");  // 😀, a surrogate pair
  const QString combined = QString::fromUtf8("e\xCC\x81");         // e + combining acute: one character
  // Eight bytes. In the two-flag row the first flag ends at byte 1024 and the second at 1032. Half
  // of the second would end at 1028, below the limit of 1030, but half a flag is another
  // character, so the cut falls at 1024.
  const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");  // two regional indicators: one flag
  // Eleven bytes: 4 + 3 + 4. After 1010 letters it ends at byte 1021, which leaves room for two
  // more letters below 1024.
  const QString joined = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB");  // woman, ZWJ, laptop
  // For "ab\r\n" with limit 4, "ab\r" would fit in three bytes, yet the result is "ab", because a
  // CRLF is kept or dropped as one.
  const std::vector<PrefixCase> cases{
      {"exactly the limit: one byte less", QString(716800, 'a'), 716800, QString(716799, 'a')},
      {"one below the limit: unchanged", QString(716799, 'a'), 716800, QString(716799, 'a')},
      {"two-byte character reaching the limit", QString(1022, 'a') + twoByte, 1024, QString(1022, 'a')},
      {"two-byte character below the limit", QString(1021, 'a') + twoByte, 1024, QString(1021, 'a') + twoByte},
      {"four-byte character crossing the limit", QString(1021, 'a') + fourByte, 1024, QString(1021, 'a')},
      {"four-byte character below the limit", QString(1019, 'a') + fourByte + "b", 1024, QString(1019, 'a') + fourByte},
      {"CRLF is one character", "ab\r\n", 4, "ab"},
      {"CRLF below the limit", "ab\r\nc", 5, "ab\r\n"},
      {"CRLF across the limit in a long text", QString(1021, 'a') + "\r\n" + QString(3000, 'b'), 1023,
       QString(1021, 'a')},
      {"CRLF just below the limit in a long text", QString(1020, 'a') + twoByte + "\r\n" + QString(3000, 'b'), 1025,
       QString(1020, 'a') + twoByte + "\r\n"},
      {"combining mark stays with its letter", "ab" + combined, 5, "ab"},
      // A long text with a character across the limit.
      {"combining mark across the limit", QString(1022, 'a') + combined + QString(3000, 'b'), 1024, QString(1022, 'a')},
      {"two flags, the second across the limit", QString(1016, 'a') + flag + flag + QString(3000, 'b'), 1030,
       QString(1016, 'a') + flag},
      {"joined emoji across the limit", QString(1020, 'a') + joined + QString(3000, 'c'), 1024, QString(1020, 'a')},
      {"joined emoji just below the limit", QString(1010, 'a') + joined + QString(3000, 'c'), 1024,
       QString(1010, 'a') + joined + QString(2, 'c')},
      {"empty text", "", 10, ""},
      {"no budget", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    const QString cut = stringPrefix(c.text, c.limit);
    EXPECT_EQ(cut, c.expected) << c.name;
    // With a limit of 0 even the empty result is not below the limit (0 < 0 fails), so that row is
    // checked by its expected text alone.
    if (!c.text.isEmpty() && c.limit > 0) { EXPECT_LT(cut.toUtf8().size(), c.limit) << c.name; }
  }
}

TEST(CompactLines, DropsBlankLinesLeadingSpaceAndAttachments) {
  // Only the space before a line's first word goes; the two spaces after "word" stay. Lines of
  // nothing but spaces vanish, and so does the final newline.
  EXPECT_EQ(compactLines("\n\n  word  \n \n other\n"), "word  \nother");
  EXPECT_EQ(compactLines(QString(2, QChar(0xFFFC)) + "\n"), "");
  // U+FFFC is the placeholder for an attachment in the text. It goes without leaving a gap, CRLF
  // becomes a single newline, and the em space U+2003 counts as leading space just as the tab
  // does.
  EXPECT_EQ(compactLines(QString("a") + QChar(0xFFFC) + "b\r\n\t" + QChar(0x2003) + "c"), "ab\nc");
  EXPECT_EQ(compactLines(QString("a") + QChar(0x2028) + "b"), "a\nb");
}

TEST(NoteTextSnapshot, MakesBodySearchTextAndPreview) {
  const auto empty = noteTextSnapshot(AttributedString());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(isRtfdData(empty->rtfdData));
  EXPECT_EQ(empty->searchable, "");
  EXPECT_EQ(empty->summary, "");

  AttributedString onlyAttachments = AttributedString::fromAttachment(std::make_shared<TextAttachment>());
  onlyAttachments.append(AttributedString::fromAttachment(std::make_shared<TextAttachment>()));
  const auto attachments = noteTextSnapshot(onlyAttachments);
  ASSERT_TRUE(attachments);
  // The search text keeps one placeholder per attachment; only the preview drops them.
  EXPECT_EQ(attachments->searchable, QString(2, QChar(0xFFFC)));
  EXPECT_EQ(attachments->summary, "");

  // A long note: the search text stops below 716800 bytes, the preview is made from its first
  // 4095 bytes and stops below 1024.
  QString text = "\n  Title\n\n";
  while (text.size() < 800000) text += QString::fromUtf8("line with \xC3\xA9 and more words\n");
  const auto snapshot = noteTextSnapshot(AttributedString(text));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->searchable, stringPrefix(text, 716800));
  EXPECT_LT(snapshot->searchable.toUtf8().size(), 716800);
  // The cut gives up at most part of one character, so the search text nearly fills its budget; 40
  // bytes is a little more than one of the 28-byte lines.
  EXPECT_GT(snapshot->searchable.toUtf8().size(), 716800 - 40);
  EXPECT_TRUE(snapshot->summary.startsWith("Title\nline with"));
  EXPECT_LT(snapshot->summary.toUtf8().size(), 1024);
  // The order matters: the text is cut to 4096 first and compacted afterwards, so blank lines use
  // up that first budget. A note that begins with more than 4095 bytes of blank lines gets an
  // empty preview.
  EXPECT_EQ(snapshot->summary, stringPrefix(compactLines(stringPrefix(snapshot->searchable, 4096)), 1024));
  // The body is not cut: the whole text comes back, including what lies past the end of the search
  // text.
  const auto back = attributedStringFromRtfdData(snapshot->rtfdData);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->string(), text);
}

Paperclip clip(const QString& id, PaperclipStatus status) { return Paperclip(id, "f", "public.data", {}, {}, {}, status); }

TEST(Paperclips, VisibleItemsSkipDeletedOnesAndSavesTidyUp) {
  Paperclips clips;
  clips.append(clip("Attachment-1", PaperclipStatus::deleted));
  clips.append(clip("Attachment-2", PaperclipStatus::new_));
  clips.append(clip("Attachment-3", PaperclipStatus::existing));
  EXPECT_EQ(clips.visibleCount(), 2);
  // The index counts visible items only: visible item 0 is _items[1], as the deleted one before it
  // is skipped. An index out of range, negative or too large, gives null.
  EXPECT_EQ(clips.visibleItemAtIndex(0)->identifier, "Attachment-2");
  EXPECT_EQ(clips.visibleItemAtIndex(1)->identifier, "Attachment-3");
  EXPECT_EQ(clips.visibleItemAtIndex(2), nullptr);
  EXPECT_EQ(clips.visibleItemAtIndex(-1), nullptr);

  // A deleted item keeps its status here; it takes purgeDeleted to remove it, after which
  // Attachment-2 moves up to _items[0].
  clips.markNewAsExisting();
  EXPECT_EQ(clips._items[0].status, PaperclipStatus::deleted);
  EXPECT_EQ(clips._items[1].status, PaperclipStatus::existing);
  clips.purgeDeleted();
  ASSERT_EQ(clips._items.size(), 2u);
  EXPECT_EQ(clips._items[0].identifier, "Attachment-2");

  EXPECT_TRUE(clips.markDeleted("Attachment-3"));
  EXPECT_TRUE(clips.markDeleted("Attachment-2"));
  EXPECT_EQ(clips.visibleCount(), 0);
  EXPECT_EQ(clips.visibleItemAtIndex(0), nullptr);
}

TEST(TagAssignmentLog, KeepsOneEntryPerTagWithTheEditorsRules) {
  TagAssignmentLog log;
  EXPECT_FALSE(log.hasAssignedTags());
  log.assignTag("Tag-1", "Note-1");
  // Assigning a tag that is already in the log adds no second entry.
  log.assignTag("Tag-1", "Note-1");
  ASSERT_EQ(log._entries.size(), 1u);
  EXPECT_TRUE(log._entries[0].identifier.startsWith("TagAssignment-"));
  EXPECT_EQ(log._entries[0].status, TagAssignmentStatus::newlyAssigned);

  log.unassignTag("Tag-1");  // never stored: the entry goes
  EXPECT_TRUE(log._entries.empty());

  // Put in directly, because assignTag gives a fresh tag the status newlyAssigned; this entry
  // stands for an assignment that is already stored.
  log._entries.push_back({"TagAssignment-2", "Tag-2", "Note-1", TagAssignmentStatus::alreadyAssigned});
  // Unlike a new entry, a stored one stays in the log, marked as unassigned, and no longer counts
  // as assigned.
  log.unassignTag("Tag-2");
  EXPECT_EQ(log._entries[0].status, TagAssignmentStatus::unassigned);
  EXPECT_FALSE(log.hasAssignedTags());
  // Assigning it again revives the same entry with its old identifier and status, so it does not
  // turn into a new assignment.
  log.assignTag("Tag-2", "Note-1");
  EXPECT_EQ(log._entries[0].status, TagAssignmentStatus::alreadyAssigned);
  EXPECT_EQ(log._entries[0].identifier, "TagAssignment-2");

  log.assignTag("Tag-3", "Note-1");
  log.unassignTag("Tag-2");
  EXPECT_EQ(log.assignedTagIdentifiers(), QStringList{"Tag-3"});
  // Tag-3 is new and Tag-2 unassigned at this point: the first call turns Tag-3 into a stored
  // assignment, the second drops Tag-2, and one entry is left.
  log.markNewlyAssignedAsAlreadyAssigned();
  log.removeUnassigned();
  ASSERT_EQ(log._entries.size(), 1u);
  EXPECT_EQ(log._entries[0].tagIdentifier, "Tag-3");
  EXPECT_EQ(log._entries[0].status, TagAssignmentStatus::alreadyAssigned);
}

}  // namespace
