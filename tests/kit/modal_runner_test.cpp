// Alerts and modal runs: the scripted presenter of tests and the Qt one of the application.
#include "kit/ModalRunner.h"

#include "kit/KitTimer.h"
#include "kit/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Collects the presenter's failure reports instead of failing the test, to look at them.
struct Failures {
  std::vector<QString> messages;
  ScriptedModalRunner::FailureHandler handler() {
    return [this](const QString& m) { messages.push_back(m); };
  }
};

ScriptedModalRunner::FailureHandler failTest() {
  return [](const QString& m) { ADD_FAILURE() << m.toStdString(); };
}

Alert deleteQuestion(const QString& suppressionKey = {}) {
  return Alert{"Delete 2 notes?", "They move to the Trash.", {"Delete", "Cancel"}, suppressionKey};
}

class ModalRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = UserDefaults::setStandard(std::make_shared<UserDefaults>(dir_.path() + "/Brimwald.conf"));
    UserDefaults::standard().registerDefaults({{"ShowNoteDeletionConfirmation", true}});
  }
  void TearDown() override { UserDefaults::setStandard(previous_); }

  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> previous_;
};

TEST_F(ModalRunnerTest, ScriptedAlertAnswersTheScriptedButton) {
  auto runner = std::make_shared<ScriptedModalRunner>(failTest());
  ModalRunner::Scope scope(runner);
  runner->answerAlert(kAlertSecondButtonReturn, false, "Delete");
  EXPECT_EQ(ModalRunner::current().runAlert(deleteQuestion()), 1001);
  ASSERT_EQ(runner->shownAlerts().size(), 1u);
  EXPECT_EQ(runner->shownAlerts()[0].message, "Delete 2 notes?");

  int answered = 0;
  runner->answerAlert(kAlertFirstButtonReturn);
  ModalRunner::current().beginSheet(Alert{"Saved."}, nullptr, [&](int response) { answered = response; });
  EXPECT_EQ(answered, 1000);
  EXPECT_EQ(runner->pendingAnswers(), 0);
}

TEST_F(ModalRunnerTest, UnexpectedPromptsAndWrongAnswersAreReported) {
  Failures failures;
  {
    auto runner = std::make_shared<ScriptedModalRunner>(failures.handler());
    ModalRunner::Scope scope(runner);
    // Nothing scripted: reported with the alert's texts and buttons, answered with the last button.
    EXPECT_EQ(ModalRunner::current().runAlert(deleteQuestion()), 1001);
    ASSERT_EQ(failures.messages.size(), 1u);
    EXPECT_TRUE(failures.messages[0].contains("Delete 2 notes?"));
    EXPECT_TRUE(failures.messages[0].contains("They move to the Trash."));
    EXPECT_TRUE(failures.messages[0].contains("[Delete, Cancel]"));

    runner->answerAlert(1002);  // there is no third button
    EXPECT_EQ(ModalRunner::current().runAlert(deleteQuestion()), 1001);
    EXPECT_EQ(failures.messages.size(), 2u);

    runner->answerAlert(1000, false, "Empty the Trash");  // meant for another alert
    EXPECT_EQ(ModalRunner::current().runAlert(deleteQuestion()), 1001);
    EXPECT_EQ(failures.messages.size(), 3u);

    runner->answerOpenPanel({});  // an alert comes instead of the panel
    EXPECT_EQ(ModalRunner::current().runAlert(Alert{"Oops"}), 1000);
    EXPECT_EQ(failures.messages.size(), 4u);
    QDialog dialog;
    dialog.setWindowTitle("Password");
    EXPECT_EQ(ModalRunner::current().run(dialog), int(QDialog::Rejected));  // still the panel is next
    EXPECT_EQ(failures.messages.size(), 5u);
    EXPECT_TRUE(failures.messages[4].contains("Password"));
  }
  // The open panel answer was never asked for.
  ASSERT_EQ(failures.messages.size(), 6u);
  EXPECT_TRUE(failures.messages[5].contains("open panel"));
}

TEST_F(ModalRunnerTest, SuppressionBoxStoresFalseOnlyWithTheFirstButton) {
  auto runner = std::make_shared<ScriptedModalRunner>(failTest());
  ModalRunner::Scope scope(runner);
  auto& defaults = UserDefaults::standard();

  runner->answerAlert(kAlertSecondButtonReturn, true);
  EXPECT_EQ(ModalRunner::current().runAlert(deleteQuestion("ShowNoteDeletionConfirmation")), 1001);
  EXPECT_TRUE(defaults.boolValue("ShowNoteDeletionConfirmation"));

  runner->answerAlert(kAlertFirstButtonReturn, false);
  ModalRunner::current().runAlert(deleteQuestion("ShowNoteDeletionConfirmation"));
  EXPECT_TRUE(defaults.boolValue("ShowNoteDeletionConfirmation"));

  runner->answerAlert(kAlertFirstButtonReturn, true);
  ModalRunner::current().runAlert(deleteQuestion("ShowNoteDeletionConfirmation"));
  EXPECT_FALSE(defaults.boolValue("ShowNoteDeletionConfirmation"));
}

TEST_F(ModalRunnerTest, ScriptedDialogFillsFieldsAndEndsWithItsCode) {
  auto runner = std::make_shared<ScriptedModalRunner>(failTest());
  ModalRunner::Scope scope(runner);
  QDialog dialog;
  auto* field = new QLineEdit(&dialog);
  field->setObjectName("passwordField");
  runner->answerDialog([](QDialog& d) {
    d.findChild<QLineEdit*>("passwordField")->setText("secret1");
    return 1;
  });
  EXPECT_EQ(ModalRunner::current().run(dialog), 1);
  EXPECT_EQ(field->text(), "secret1");
  EXPECT_EQ(runner->dialogCount(), 1);
}

TEST_F(ModalRunnerTest, QtAlertBoxOffersTheButtonsInOrder) {
  auto dialog = QtModalRunner::makeAlertBox(deleteQuestion("ShowNoteDeletionConfirmation"), nullptr);
  auto* box = qobject_cast<QMessageBox*>(dialog.get());
  ASSERT_NE(box, nullptr);
  auto* first = box->findChild<QPushButton*>("alertButton0");
  auto* second = box->findChild<QPushButton*>("alertButton1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->text(), "Delete");
  EXPECT_EQ(box->defaultButton(), first);
  EXPECT_EQ(box->escapeButton(), second);
  ASSERT_NE(box->findChild<QCheckBox*>("alertSuppressionButton"), nullptr);
  // Folder names and note titles in the texts are never read as markup.
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
    auto* label = box->findChild<QLabel*>(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
  }
  box->resize(box->sizeHint());
  if (const QByteArray folder = qgetenv("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    box->grab().save(QString::fromLocal8Bit(folder) + "/alert.png");
  }
}

TEST_F(ModalRunnerTest, QtSheetAnswersWhenItsButtonIsClicked) {
  QWidget window;
  window.resize(400, 300);
  window.show();
  int answered = 0;
  QtModalRunner runner;
  runner.beginSheet(deleteQuestion("ShowNoteDeletionConfirmation"), &window, [&](int r) { answered = r; });
  auto* box = window.findChild<QMessageBox*>("alert");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  box->findChild<QCheckBox*>("alertSuppressionButton")->setChecked(true);
  QTest::mouseClick(box->findChild<QPushButton*>("alertButton0"), Qt::LeftButton);
  EXPECT_EQ(answered, 1000);
  EXPECT_FALSE(UserDefaults::standard().boolValue("ShowNoteDeletionConfirmation"));
}

// Return in a shown alert: the first button, unless it deletes or empties something.
TEST_F(ModalRunnerTest, ReturnNeverChoosesTheButtonOfADestructiveAlert) {
  struct Case {
    const char* name;
    QStringList buttons;
    bool destructive;
    int expected;
  };
  const std::vector<Case> cases = {
      {"ordinary question", {"Save", "Cancel"}, false, kAlertFirstButtonReturn},
      {"delete with Cancel", {"Delete", "Cancel"}, true, kAlertSecondButtonReturn},
      {"empty with Cancel last", {"Empty Trash", "Keep", "Cancel"}, true, kAlertThirdButtonReturn},
      {"delete without Cancel", {"Delete", "Keep"}, true, kAlertSecondButtonReturn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Alert alert{"Delete 2 notes?", "They move to the Trash.", c.buttons};
    alert.destructive = c.destructive;
    int answered = 0;
    QtModalRunner runner;
    runner.beginSheet(alert, &window, [&](int r) { answered = r; });
    QPointer<QMessageBox> box = window.findChild<QMessageBox*>("alert");
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : box.data();
    QTest::keyClick(focus, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, c.expected);
    if (box && box->isVisible()) QTest::keyClick(box, Qt::Key_Escape);
    if (box) box->done(0);
    QCoreApplication::processEvents();
  }
}

// A report that comes while someone types (sync paused, a note kept) must not take the keys: a
// space or a Return meant for the note would answer it, and the letters typed are lost.
TEST_F(ModalRunnerTest, ANoticeShownWhileTypingLeavesTheKeysToTheWindowTypedIn) {
  QWidget window;
  auto* field = new QLineEdit(&window);
  window.resize(400, 300);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  field->setFocus();
  QTest::keyClicks(QApplication::focusWidget(), "In");

  QtModalRunner runner;
  runner.showNotice(Alert{"Syncing is paused.", "The cloud folder is not there.", {}});
  QPointer<QMessageBox> box;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* candidate = qobject_cast<QMessageBox*>(widget); candidate && candidate->objectName() == "alert")
      box = candidate;
  ASSERT_TRUE(box);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  // Where the window system activates it anyway, the window typed in gets the keys back.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // Every key goes where the user was typing, the notice stays up until it is answered.
  QTest::keyClicks(QApplication::focusWidget(), " the note");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(field->text(), "In the note");
  EXPECT_TRUE(box->isVisible());

  QTest::mouseClick(box->findChild<QPushButton*>("alertButton0"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));
}

TEST_F(ModalRunnerTest, TimersFireWhileAQtModalRunIsUp) {
  QtModalRunner runner;
  QDialog dialog;
  auto* field = new QLineEdit(&dialog);
  // The dialog is ended by a timer, from inside the modal run.
  KitTimer timer = KitTimer::singleShot(0, field, [field] { ModalRunner::stopModal(field, 7); });
  EXPECT_EQ(runner.run(dialog), 7);

  // An application-modal alert answered by a timer that clicks its second button.
  KitTimer clicker = KitTimer::repeating(5, nullptr, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (auto* button = box->findChild<QPushButton*>("alertButton1")) button->click();
    }
  });
  EXPECT_EQ(runner.runAlert(deleteQuestion()), 1001);
}

}  // namespace
}  // namespace brimwald
