#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

#include "EditorTestSupport.h"
#include "editor/AttachmentStrip.h"
#include "foundation/NotificationCenter.h"
#include "kit/PdfRendering.h"
#include "support/ChildProcessProbe.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class NoteEditorLoadTest : public EditorFixture {
 protected:
  std::shared_ptr<Paperclips> onePaperclip() {
    auto clips = std::make_shared<Paperclips>();
    clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), "a.jpg", "public.jpeg",
                            QByteArray("picture bytes"), QByteArray("small"), QByteArray("large"), PaperclipStatus::new_));
    return clips;
  }
  QString addTag(const QString& name) {
    const QString id = newIdentifier(IdentifierPrefixes::tag);
    SaveRequest request({SaveTransaction(SaveTransactionType::addTag, Tag(id, name))});
    EXPECT_TRUE(store_->saveRequest(request));
    return id;
  }
  void assignTag(const QString& note, const QString& tag) {
    auto n = store_->noteWithIdentifier(note);
    auto content = store_->contentDataForNote(note);
    auto log = std::make_shared<TagAssignmentLog>();
    log->assignTag(tag, note);
    auto package = std::make_shared<NotePackage>(*n, content->contentIdentifier, content->data,
                                                 std::make_shared<Paperclips>(), log);
    SaveRequest request({SaveTransaction(SaveTransactionType::updateNotePackage, package)});
    EXPECT_TRUE(store_->saveRequest(request));
  }
  void damageContent(const QString& note) {
    const QString path = *store_->contentFilePath(store_->contentForNote(note)->identifier);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not a sealed file at all");
  }
  // Another writer (no context) rewrites the note's body.
  void rewriteElsewhere(const QString& note, const QString& text) {
    auto n = store_->noteWithIdentifier(note);
    auto content = store_->contentForNote(note);
    auto package = std::make_shared<NotePackage>(*n, content->identifier, rtfdData(AttributedString(text, plain())),
                                                 std::make_shared<Paperclips>(), std::make_shared<TagAssignmentLog>());
    SaveRequest request({SaveTransaction(SaveTransactionType::updateNotePackage, package)});
    ASSERT_TRUE(store_->saveRequest(request));
  }
  void trashAndEmpty(const QString& note) {
    SaveRequest move({SaveTransaction(SaveTransactionType::moveNotes, QStringList{note},
                                      QString(HardcodedFolderIdentifiers::trash))});
    ASSERT_TRUE(store_->saveRequest(move));
    SaveRequest empty({SaveTransaction(SaveTransactionType::emptyTrash)});
    ASSERT_TRUE(store_->saveRequest(empty));
  }
};

TEST_F(NoteEditorLoadTest, LoadsEveryFieldAndReadsAttachmentBytesOnlyOnDemand) {
  auto clips = onePaperclip();
  const QString note = storeNote(AttributedString("Hello\nworld", plain()), HardcodedFolderIdentifiers::unfiled, clips);
  const QString tag = addTag("Work");
  assignTag(note, tag);
  NoteViewController& editor = makeEditor();
  EXPECT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  finishThumbnailReads();
  EXPECT_EQ(editor.representedNoteIdentifier(), note);
  EXPECT_EQ(editor.contentTextView()->textStorage().string(), "Hello\nworld");
  EXPECT_EQ(editor.dateCreated(), 700'000'000);
  EXPECT_EQ(editor.dateEdited(), 700'000'100);
  EXPECT_EQ(editor.windowTitleForDate(700'000'100), "March 8, 2023");
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  const Paperclip& clip = editor.paperclips()->_items[0];
  EXPECT_EQ(clip.status, PaperclipStatus::existing);
  EXPECT_EQ(clip.thumbnailData, QByteArray("small"));
  EXPECT_FALSE(clip.data.has_value());
  EXPECT_FALSE(clip.thumbnailLargeData.has_value());
  ASSERT_EQ(editor.tagAssignmentLog()->_entries.size(), 1u);
  EXPECT_EQ(editor.tagAssignmentLog()->_entries[0].status, TagAssignmentStatus::alreadyAssigned);
  EXPECT_FALSE(editor.dirty());

  // A missing large thumbnail takes the small one; a missing small one leaves the attachment out.
  QFile::remove(*store_->attachmentFilePath(clip.identifier, "thumbLarge"));
  editor.specifyRepresentedNoteIdentifier(note);
  finishThumbnailReads();
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  EXPECT_EQ(editor.paperclips()->_items[0].thumbnailLargeData, QByteArray("small"));
  QFile::remove(*store_->attachmentFilePath(editor.paperclips()->_items[0].identifier, "thumb"));
  editor.specifyRepresentedNoteIdentifier(note);
  finishThumbnailReads();
  EXPECT_TRUE(editor.paperclips()->_items.empty());

  // An update keeps the attachment rows the editor did not read.
  type(editor, "!");
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(store_->attachmentIdentifiersForNote(note).size(), 1);
}

// Each small thumbnail is a sealed file of its own, with two key derivations to open it: read
// on the main thread, a note of a few thousand attachments held the window for seconds.
TEST_F(NoteEditorLoadTest, ANoteWithThousandsOfAttachmentsOpensAtOnceAndEachThumbnailComesIn) {
  constexpr int kAttachments = 2000;
  auto clips = std::make_shared<Paperclips>();
  for (int i = 0; i < kAttachments; ++i) {
    clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("%1.png").arg(i),
                            "public.png", QByteArray("bytes"), QStringLiteral("small %1").arg(i).toUtf8(),
                            QByteArray("large"), PaperclipStatus::new_));
  }
  const QString note = storeNote(AttributedString("Many", plain()), HardcodedFolderIdentifiers::unfiled, clips);
  const QString other = storeNote(AttributedString("Few", plain()), HardcodedFolderIdentifiers::unfiled, onePaperclip());
  NoteViewController& editor = makeEditor();
  const auto* strip = editor.findChild<AttachmentStrip*>();
  ASSERT_NE(strip, nullptr);

  const double before = threadCpuSeconds();
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  const double opening = threadCpuSeconds() - before;
  EXPECT_LT(opening, cpuBoundSeconds(1.0));  // reading the thumbnails here took seconds
  // Every attachment is listed at once, in the store's order, waiting for its thumbnail.
  const std::vector<Paperclip>& items = editor.paperclips()->_items;
  ASSERT_EQ(items.size(), std::size_t(kAttachments));
  const QStringList stored = store_->attachmentIdentifiersForNote(note);
  for (int i = 0; i < kAttachments; ++i) EXPECT_EQ(items[std::size_t(i)].identifier, stored[i]);
  ASSERT_EQ(strip->slides().size(), std::size_t(kAttachments));
  EXPECT_TRUE(strip->slides().front().waiting);

  const double handing = threadCpuSeconds();
  finishThumbnailReads();
  EXPECT_LT(threadCpuSeconds() - handing, cpuBoundSeconds(1.0));
  ASSERT_EQ(items.size(), std::size_t(kAttachments));
  QSet<QByteArray> thumbnails;
  for (const Paperclip& item : items) {
    ASSERT_TRUE(item.thumbnailData.has_value()) << item.identifier.toStdString();
    thumbnails.insert(*item.thumbnailData);
  }
  EXPECT_EQ(thumbnails.size(), kAttachments);  // each its own
  ASSERT_EQ(strip->slides().size(), std::size_t(kAttachments));
  EXPECT_TRUE(std::none_of(strip->slides().begin(), strip->slides().end(), [](const Slide& s) { return s.waiting; }));

  // A note chosen while the reads of the one before still run shows only its own.
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(other), LoadOutcome::loaded);
  finishThumbnailReads();
  ASSERT_EQ(editor.paperclips()->_items.size(), 1u);
  EXPECT_EQ(editor.paperclips()->_items[0].thumbnailData, QByteArray("small"));
  ASSERT_EQ(strip->slides().size(), 1u);
  EXPECT_FALSE(strip->slides().front().waiting);
}

TEST_F(NoteEditorLoadTest, AFailedLoadLeavesNothingOfThePreviousNote) {
  const QString first = storeNote(AttributedString("Secret first note", plain()), HardcodedFolderIdentifiers::unfiled,
                                  onePaperclip());
  assignTag(first, addTag("Private"));
  const QString damaged = storeNote(AttributedString("Second", plain()));
  damageContent(damaged);
  NoteViewController& editor = makeEditor();
  editor.specifyRepresentedNoteIdentifier(first);
  EXPECT_EQ(editor.specifyRepresentedNoteIdentifier(damaged), LoadOutcome::unreadable);
  EXPECT_TRUE(editor.contentTextView()->textStorage().isEmpty());
  EXPECT_TRUE(editor.paperclips()->_items.empty());
  EXPECT_TRUE(editor.tagAssignmentLog()->_entries.empty());
  EXPECT_FALSE(editor.representedNoteIdentifier());
  EXPECT_TRUE(editor.contentTextView()->isReadOnly());
  EXPECT_TRUE(editor.findChild<QWidget*>("editorNotice")->isVisibleTo(&editor));
  // Nothing can be typed or saved over it.
  type(editor, "lost?");
  EXPECT_FALSE(editor.dirty());
  EXPECT_EQ(store_->allObjects<Note>().size(), 2u);

  // Once the note is written again it shows.
  rewriteElsewhere(damaged, "Repaired");
  EXPECT_EQ(editor.representedNoteIdentifier(), damaged);
  EXPECT_EQ(editor.contentTextView()->textStorage().string(), "Repaired");
  EXPECT_FALSE(editor.contentTextView()->isReadOnly());
  EXPECT_FALSE(editor.findChild<QWidget*>("editorNotice")->isVisibleTo(&editor));

  // A note that is not there clears the editor.
  EXPECT_EQ(editor.specifyRepresentedNoteIdentifier("Note-MISSING"), LoadOutcome::missing);
  EXPECT_FALSE(editor.representedNoteIdentifier());
  EXPECT_TRUE(editor.contentTextView()->textStorage().isEmpty());
}

TEST_F(NoteEditorLoadTest, TwoEditorsOfOneNote) {
  const QString note = storeNote(AttributedString("Shared", plain()));
  NoteViewController& a = makeEditor();
  NoteViewController& b = makeEditor();
  a.specifyRepresentedNoteIdentifier(note);
  b.specifyRepresentedNoteIdentifier(note);

  // A's save reloads the clean B, not A itself.
  a.contentTextView()->setSelectedRange({6, 0});
  type(a, " by A");
  const quint64 revisionOfA = a.contentTextView()->textRevision();
  ASSERT_EQ(a.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(a.contentTextView()->textRevision(), revisionOfA);
  EXPECT_EQ(b.contentTextView()->textStorage().string(), "Shared by A");
  EXPECT_FALSE(b.dirty());

  // A dirty B keeps its text and saves it over A's.
  b.contentTextView()->setSelectedRange({0, 0});
  type(b, "B: ");
  a.contentTextView()->setSelectedRange({11, 0});
  type(a, "!");
  ASSERT_EQ(a.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(b.contentTextView()->textStorage().string(), "B: Shared by A");
  EXPECT_TRUE(b.dirty());
  ASSERT_EQ(b.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(storedText(note)->string(), "B: Shared by A");
  EXPECT_EQ(a.contentTextView()->textStorage().string(), "B: Shared by A");
  EXPECT_EQ(store_->allObjects<Content>().size(), 1u);
}

TEST_F(NoteEditorLoadTest, TheNoteEmptiedFromTheTrash) {
  const QString note = storeNote(AttributedString("Going", plain()), HardcodedFolderIdentifiers::unfiled, onePaperclip());
  const QString tag = addTag("Kept");
  assignTag(note, tag);
  RecordingDelegate cleanOwner, dirtyOwner;
  NoteViewController& clean = makeEditor(&cleanOwner);
  NoteViewController& dirty = makeEditor(&dirtyOwner);
  clean.specifyRepresentedNoteIdentifier(note);
  dirty.specifyRepresentedNoteIdentifier(note);
  const QString oldTagEntry = dirty.tagAssignmentLog()->_entries.at(0).identifier;
  dirty.contentTextView()->setSelectedRange({5, 0});
  type(dirty, " but kept");
  trashAndEmpty(note);
  EXPECT_EQ(cleanOwner.deletions, 1);
  EXPECT_FALSE(clean.representedNoteIdentifier());
  EXPECT_TRUE(clean.contentTextView()->textStorage().isEmpty());
  EXPECT_EQ(dirtyOwner.deletions, 0);
  EXPECT_FALSE(dirty.representedNoteIdentifier());
  // The attachment's bytes were never read: they left with the note, and the user is told.
  EXPECT_TRUE(dirty.paperclips()->_items.empty());
  EXPECT_TRUE(dirty.findChild<QWidget*>("editorNotice")->isVisibleTo(&dirty));

  ASSERT_EQ(dirty.saveNote().outcome, SaveOutcome::saved);
  const QString kept = *dirty.representedNoteIdentifier();
  EXPECT_NE(kept, note);
  EXPECT_EQ(storedText(kept)->string(), "Going but kept");
  const auto assignments = store_->tagAssignmentsForNote(kept);
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_NE(assignments[0].identifier, oldTagEntry);
  EXPECT_EQ(assignments[0].tagIdentifier, tag);
  EXPECT_EQ(assignments[0].noteIdentifier, kept);
}

TEST_F(NoteEditorLoadTest, ADirtyEditorSavesOverADamagedOrMissingBody) {
  const QString note = storeNote(AttributedString("Body", plain()));
  NoteViewController& editor = makeEditor();
  editor.specifyRepresentedNoteIdentifier(note);
  type(editor, "New ");
  damageContent(note);
  // Another writer touches the note (a move): the dirty editor keeps its text.
  SaveRequest move({SaveTransaction(SaveTransactionType::moveNotes, QStringList{note}, QString("Folder-ELSEWHERE"))});
  ASSERT_TRUE(store_->saveRequest(move));
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  EXPECT_EQ(storedText(note)->string(), "New Body");

  // A note whose Content row is gone gets a new one.
  ASSERT_TRUE(store_->write([&](db::Connection& c) {
    return objects::remove<Content>(c, db::Predicate::equal(RealmContentKeys::noteIdentifier, note)).has_value();
  }));
  NoteViewController& other = makeEditor();
  type(editor, "Newer ");
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  ASSERT_TRUE(store_->contentForNote(note));
  EXPECT_EQ(other.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  EXPECT_EQ(other.contentTextView()->textStorage().string(), "New Newer Body");
}

TEST_F(NoteEditorLoadTest, ANoteGoneWithoutNoticeIsStoredAnew) {
  const QString note = storeNote(AttributedString("Vanishing", plain()));
  NoteViewController& editor = makeEditor();
  editor.specifyRepresentedNoteIdentifier(note);
  type(editor, "Kept: ");
  // Another installation's deletion reached the store, its announcement not yet this editor.
  ASSERT_TRUE(store_->write([&](db::Connection& c) {
    return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, note)).has_value();
  }));
  ASSERT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  EXPECT_NE(*editor.representedNoteIdentifier(), note);
  EXPECT_EQ(storedText(*editor.representedNoteIdentifier())->string(), "Kept: Vanishing");
}

TEST_F(NoteEditorLoadTest, ReloadingTheSameTextKeepsTheSelectionAndTheFirstLineFlag) {
  const QString oneLine = storeNote(AttributedString("Only line", plain()));
  NoteViewController& editor = makeEditor();
  editor.specifyRepresentedNoteIdentifier(oneLine);
  editor.contentTextView()->setSelectedRange({2, 3});
  const quint64 revision = editor.contentTextView()->textRevision();
  editor.specifyRepresentedNoteIdentifier(oneLine);
  EXPECT_EQ(editor.contentTextView()->textRevision(), revision);
  EXPECT_EQ(editor.contentTextView()->selectedRange(), (TextRange{2, 3}));
}

// The lines Qt has laid out in the document, over all its blocks.
int linesLaidOut(const QTextDocument& document) {
  int lines = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) lines += block.layout()->lineCount();
  return lines;
}

// A note opened in an editor that is not shown yet (a note window filled before it opens) has
// no width to be laid out at: nothing is laid out, also when it is typed in, until the editor is
// shown; then it is laid out at the view's width, with the scroll range of its text. Laid out at
// the size of the hidden widget, the text would be laid out again when shown, and every edit
// meanwhile would lay out its paragraph in a column a few words wide.
TEST_F(NoteEditorLoadTest, ANoteOpenedBeforeTheEditorIsShownIsLaidOutWhenShownAtItsWidth) {
  struct Case {
    const char* name;
    int lines;
  };
  const Case cases[] = {
      {"a note shown whole at once", 40},
      {"a long note shown in parts", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList lines;
    for (int line = 0; line < c.lines; ++line) lines << QStringLiteral("Line %1 of a few words").arg(line);
    const QString text = lines.join(u'\n');
    NoteViewController& editor = makeEditor();
    editor.specifyRepresentedNoteIdentifier(storeNote(AttributedString(text, plain())));
    ContentTextView& view = *editor.contentTextView();
    ASSERT_EQ(view.textStorage().string(), text);
    EXPECT_EQ(view.parts().holdsAll(), c.lines < 100);
    type(editor, "Typed ");
    EXPECT_EQ(view.textStorage().string(), QStringLiteral("Typed ") + text);
    EXPECT_EQ(linesLaidOut(*view.document()), 0);

    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.showsPartsPending(); }, 60'000));
    const QTextDocument& document = *view.document();
    EXPECT_EQ(document.pageSize().width(), view.viewport()->width());
    EXPECT_GT(view.viewport()->width(), 400);
    // The top of the text laid out, one line a paragraph at this width, and taller than the view.
    ASSERT_GT(document.blockCount(), 30);
    EXPECT_EQ(document.firstBlock().layout()->lineCount(), 1);
    EXPECT_GT(view.verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(document.toPlainText().startsWith(QStringLiteral("Typed Line 0 of a few words\nLine 1 ")));
    EXPECT_EQ(view.textStorage().string(), QStringLiteral("Typed ") + text);
    editor.setDirty(false);
  }
}

TEST_F(NoteEditorLoadTest, ClearingWithoutForceLeavesANewNoteAlone) {
  NoteViewController& editor = makeEditor();
  type(editor, "draft");
  editor.clearRepresentedNote(false);
  EXPECT_TRUE(editor.dirty());
  EXPECT_EQ(editor.contentTextView()->textStorage().string(), "draft");
  editor.clearRepresentedNote(true);
  EXPECT_FALSE(editor.dirty());
  EXPECT_TRUE(editor.contentTextView()->textStorage().isEmpty());
}

}  // namespace
