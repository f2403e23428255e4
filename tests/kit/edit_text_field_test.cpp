// EditTextField: delayed and immediate editing, cancellation, commands and teardown, on a
// manual main queue.
#include "kit/EditTextField.h"
#include "kit/KitWidgetSupport.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Drives EditTextField with synthetic mouse and key events, while the delay runs only as far as a
// test moves it with manual_.advance, in milliseconds. A single click leaves a pending edit that
// turns into editing after 800 of them unless something cancels it; a double click or startEditing
// begins at once. Return and Escape go to the owner's delegate first, if one is set, and otherwise
// end editing. Each TEST_F gets a new window with two fields, so that focus and the handover from
// one field to the other can be tested.
class EditTextFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    field_ = new EditTextField(QStringLiteral("Folder name"), window_.get());
    other_ = new EditTextField(QStringLiteral("Other"), window_.get());
    layout->addWidget(field_);
    layout->addWidget(other_);
    window_->resize(240, 90);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // Each click lands away from the one before, so that two clicks never make a double click.
  void click(QWidget* widget) {
    // Static, so it carries on across tests and across both fields: x runs through 10, 40, 70, 100
    // and 130, then starts over.
    static int next = 0;
    QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(10 + (next++ % 5) * 30, 8));
  }

  // Declared first and therefore destroyed last, after the window and its fields, which may still
  // have a start waiting on it.
  ScopedManualQueue manual_;
  std::unique_ptr<QWidget> window_;
  // Both fields belong to window_ through Qt's parent link. Deleting one by hand takes it off the
  // parent, so it isn't deleted twice.
  EditTextField* field_ = nullptr;
  EditTextField* other_ = nullptr;
};

}  // namespace

TEST_F(EditTextFieldTest, ASingleClickEditsAfterEightTenthsOfStillness) {
  click(field_);
  EXPECT_TRUE(field_->hasPendingEdit());
  // Stops one step short of the limit, then takes the last one: 799 + 1 = 800.
  manual_.advance(799);
  EXPECT_FALSE(field_->isEditing());
  manual_.advance(1);
  EXPECT_TRUE(field_->isEditing());
  EXPECT_FALSE(field_->isReadOnly());
  EXPECT_TRUE(field_->hasFocus());
  EXPECT_EQ(field_->originalStringValue(), "Folder name");
  saveScreenshot(*window_, "edit_text_field_editing");
}

TEST_F(EditTextFieldTest, MovementOrLeavingCancelsButReleaseDoesNot) {
  // x = 180 lies beyond the places click() uses, so the later click(field_) doesn't land on the
  // same spot.
  QTest::mousePress(field_, Qt::LeftButton, {}, QPoint(180, 8));
  QTest::mouseRelease(field_, Qt::LeftButton, {}, QPoint(180, 8));
  EXPECT_TRUE(field_->hasPendingEdit());
  // The pointer moves a little over the field.
  QMouseEvent move(QEvent::MouseMove, QPointF(182, 8), field_->mapToGlobal(QPointF(182, 8)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  // Sent straight to the field, so the result doesn't hang on where the real pointer is. No button
  // is down, which makes this a hover and not a drag.
  QApplication::sendEvent(field_, &move);
  EXPECT_FALSE(field_->hasPendingEdit());
  manual_.advance(2000);
  EXPECT_FALSE(field_->isEditing());

  click(field_);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(field_, &leave);
  manual_.advance(2000);
  EXPECT_FALSE(field_->isEditing());

  // With this off a single click starts nothing, neither at once nor later; it doesn't mean
  // editing without a delay.
  field_->setEditAfterDelay(false);
  click(field_);
  EXPECT_FALSE(field_->hasPendingEdit());
  manual_.advance(2000);
  EXPECT_FALSE(field_->isEditing());
}

TEST_F(EditTextFieldTest, ADoubleClickEditsAtOnceAndNeverLater) {
  QTest::mouseDClick(field_, Qt::LeftButton, {}, QPoint(10, 8));
  EXPECT_TRUE(field_->isEditing());
  field_->selectAll();
  QTest::keyClicks(field_, "Typed");
  // Well past the 800 of a single click: a start left over from the double click would show here
  // by disturbing the typed text.
  manual_.advance(2000);
  EXPECT_TRUE(field_->isEditing());
  EXPECT_EQ(field_->text(), "Typed");
  QTest::keyClick(field_, Qt::Key_Return);
  EXPECT_FALSE(field_->isEditing());
  EXPECT_EQ(field_->text(), "Typed");
  EXPECT_FALSE(field_->hasFocus());
}

TEST_F(EditTextFieldTest, EscapeKeepsOrRevertsAndTabMovesOn) {
  struct Case {
    bool commitOnEscape;
    QString expected;
  };
  for (const Case& c : {Case{true, "Changed"}, Case{false, "Folder name"}}) {
    // Set anew for each case, since the first one leaves "Changed" behind.
    field_->setText("Folder name");
    field_->setCommitChangesOnEscapeKey(c.commitOnEscape);
    field_->startEditing();
    field_->selectAll();
    QTest::keyClicks(field_, "Changed");
    QTest::keyClick(field_, Qt::Key_Escape);
    EXPECT_FALSE(field_->isEditing());
    EXPECT_EQ(field_->text(), c.expected);
  }
  field_->startEditing();
  QTest::keyClick(field_, Qt::Key_Tab);
  EXPECT_FALSE(field_->isEditing());
}

TEST_F(EditTextFieldTest, TheOwnersDelegateDecidesFirst) {
  std::vector<EditTextField::Command> seen;
  field_->setUserDelegate([&seen](EditTextField&, EditTextField::Command command) {
    seen.push_back(command);
    // True means the command is dealt with, so Return leaves the field editing. False, as for
    // Escape, lets the field's own handling go ahead and end it.
    return command == EditTextField::Command::InsertNewline;
  });
  field_->startEditing();
  QTest::keyClick(field_, Qt::Key_Return);
  EXPECT_TRUE(field_->isEditing());
  QTest::keyClick(field_, Qt::Key_Escape);
  EXPECT_FALSE(field_->isEditing());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], EditTextField::Command::CancelOperation);
}

TEST_F(EditTextFieldTest, StartingAnotherFieldRevertsTheOneEditing) {
  field_->startEditing();
  field_->selectAll();
  QTest::keyClicks(field_, "Half typed");
  // One field edits at a time: starting the second ends the first as a cancel, so "Half typed"
  // gives way to the original text.
  other_->startEditing();
  EXPECT_FALSE(field_->isEditing());
  EXPECT_EQ(field_->text(), "Folder name");
  EXPECT_TRUE(other_->isEditing());
}

TEST_F(EditTextFieldTest, DestroyedWithItsTimerPendingIsSafe) {
  click(field_);
  ASSERT_TRUE(field_->hasPendingEdit());
  QPointer<EditTextField> gone(field_);
  delete field_;
  // Clears the fixture's raw pointer, which would otherwise dangle; gone is the one that tells
  // whether the field still exists.
  field_ = nullptr;
  EXPECT_EQ(manual_.advance(2000), 1);  // the queued start wakes up and does nothing
  EXPECT_TRUE(gone.isNull());
  EXPECT_FALSE(other_->isEditing());
}

// A plain TEST under its own suite name, because GoogleTest doesn't let one suite mix TEST and
// TEST_F. The field has no parent and is never shown, so startEditing has to leave it read-only.
TEST(EditTextField, DoesNotStartOutsideAWindow) {
  EditTextField field(QStringLiteral("Hidden"));
  field.startEditing();
  EXPECT_FALSE(field.isEditing());
  EXPECT_TRUE(field.isReadOnly());
}
