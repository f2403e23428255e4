/*
 * Draws the editor with the welcome notes in it and checks that text is really painted, and that
 * neither loading a note nor rescaling it marks it as edited.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "EditorTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class NoteEditorViewTest : public EditorFixture {
 protected:
  bool withWelcomeNotes() const override { return true; }
};

TEST_F(NoteEditorViewTest, ShowsTheWelcomeNote) {
  RecordingDelegate owner(true);
  NoteViewController& editor = makeEditor(&owner);
  editor.resize(760, 620);
  editor.show();
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(HardcodedNoteIdentifiers::welcome), LoadOutcome::loaded);
  const AttributedString& text = editor.contentTextView()->textStorage();
  EXPECT_FALSE(text.isEmpty());
  EXPECT_TRUE(text.containsAttachments());
  EXPECT_FALSE(editor.dirty());
  const QImage picture = editor.grab().toImage();
  // Something besides the white page is drawn in the text area.
  const QImage body = picture.copy(0, 60, picture.width(), picture.height() - 100);
  // The copy leaves out the top 60 rows and the bottom 40. Every third pixel each way is sampled,
  // about 44,000 in a picture of 760 by 620, and more than 200 of them must be darker than
  // lightness 200 of 255.
  int inked = 0;
  for (int y = 0; y < body.height(); y += 3) {
    for (int x = 0; x < body.width(); x += 3) {
      if (body.pixelColor(x, y).lightness() < 200) ++inked;
    }
  }
  EXPECT_GT(inked, 200);
  saveScreenshot(editor, "editor-welcome");

  editor.clearRepresentedNote(true);
  saveScreenshot(editor, "editor-empty");
  defaults_->set("EntryFontSizeConstant", 9);
  editor.specifyRepresentedNoteIdentifier(HardcodedNoteIdentifiers::welcomeBenefits);
  NotificationCenter::defaultCenter().post(kEntryTextScaleChangedNotification);
  EXPECT_FALSE(editor.dirty());
  saveScreenshot(editor, "editor-benefits-large");
}

}  // namespace
