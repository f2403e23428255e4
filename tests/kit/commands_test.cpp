// Menu commands: routing through the front window's chain, validation, shortcuts.
#include "kit/Commands.h"

#include "kit/WindowRegistry.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// A window whose central widget answers "deleteNote" while it holds a note.
class EditorPane : public QWidget, public CommandResponder {
 public:
  bool hasNote = true;
  int deletes = 0;
  // The pane claims the command even without a note. It therefore stays the target and reports the
  // command as disabled, and the search does not move on to the application.
  bool respondsToCommand(const QString& command) const override { return command == "deleteNote"; }
  void validateCommand(const QString&, CommandState& state) override { state.enabled = hasNote; }
  void performCommand(const QString&, const QVariant&) override { ++deletes; }
};

// Holds one command set and one application responder for each test. The validators read the flags
// below through this, so flipping a flag changes what the next validation finds but leaves the
// shared actions as they were until then.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commands_ = std::make_unique<Commands>();
    commands_->define("deleteNote", "Delete Note", QKeySequence(Qt::CTRL | Qt::Key_Backspace));
    commands_->define("newNoteAction", "New Note", QKeySequence(Qt::CTRL | Qt::Key_N));
    commands_->define("debugLoggingAction", "Debug Logging");
    commands_->define("changePrivacyShieldMode", "Lock Notes…");
    app_.addCommand("newNoteAction", [this](const QVariant&) { ++newNotes_; },
                    [this](CommandState& s) { s.enabled = !covered_; });
    app_.addCommand("debugLoggingAction", [](const QVariant&) {}, [this](CommandState& s) { s.checked = logging_; });
    app_.addCommand("changePrivacyShieldMode", [this](const QVariant&) { locked_ = !locked_; },
                    [this](CommandState& s) { s.title = locked_ ? "Unlock Notes" : "Lock Notes…"; });
    // This command is handled but never defined: its menu items are made one by one with addItem,
    // each with its own folder. Having no validator, it sets no title and no state.
    app_.addCommand("moveToFolder", [this](const QVariant& folder) { moved_ << folder.toString(); });
    commands_->setApplicationResponder(&app_);
  }

  // A window with a menu bar made of the shared actions.
  std::unique_ptr<QMainWindow> makeWindow(EditorPane** paneOut = nullptr) {
    auto window = std::make_unique<QMainWindow>();
    // The window owns the pane once it is the central widget, so the pointer handed out is good
    // only while the window lives.
    auto* pane = new EditorPane;
    pane->setFocusPolicy(Qt::StrongFocus);
    window->setCentralWidget(pane);
    QMenu* menu = window->menuBar()->addMenu("Note");
    // The order matters: a test below expects the new note action as the first entry of the first
    // menu.
    commands_->addToMenu(menu, "newNoteAction");
    commands_->addToMenu(menu, "deleteNote");
    commands_->addToMenu(menu, "debugLoggingAction");
    commands_->addToMenu(menu, "changePrivacyShieldMode");
    window->resize(400, 300);
    if (paneOut) *paneOut = pane;
    return window;
  }

  // Shows and activates the window; focus goes to focusWidget when given.
  void activate(QWidget* window, QWidget* focusWidget = nullptr) {
    window->show();
    window->activateWindow();
    // A widget gets the keyboard focus only in the active window, so activation is awaited first.
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    if (focusWidget) {
      focusWidget->setFocus();
      ASSERT_TRUE(QTest::qWaitFor([&] { return focusWidget->hasFocus(); }));
    }
  }

  std::unique_ptr<Commands> commands_;
  CommandHandlers app_;
  bool covered_ = false;
  bool logging_ = false;
  bool locked_ = false;
  int newNotes_ = 0;
  QStringList moved_;
};

TEST_F(CommandsTest, OneSharedActionPerCommandInEveryWindow) {
  auto first = makeWindow();
  auto second = makeWindow();
  QAction* action = commands_->action("newNoteAction");
  EXPECT_EQ(first->menuBar()->actions()[0]->menu()->actions()[0], action);
  EXPECT_EQ(second->menuBar()->actions()[0]->menu()->actions()[0], action);
  EXPECT_EQ(Commands::commandOf(action), "newNoteAction");
}

TEST_F(CommandsTest, FrontWindowChainAnswersBeforeTheApplication) {
  EditorPane* pane = nullptr;
  auto window = makeWindow(&pane);
  activate(window.get());
  // Without focus in the pane, only the window and the application are asked.
  pane->clearFocus();
  // The application has no handler for this command, so with the pane out of the chain nobody is
  // left to answer.
  EXPECT_EQ(commands_->target("deleteNote"), nullptr);
  activate(window.get(), pane);
  // The cast picks the pane's CommandResponder base, the type that target returns; its QWidget
  // base comes first and is a different pointer type.
  EXPECT_EQ(commands_->target("deleteNote"), static_cast<CommandResponder*>(pane));
  EXPECT_EQ(commands_->target("newNoteAction"), static_cast<CommandResponder*>(&app_));
  EXPECT_EQ(commands_->target("unknownCommand"), nullptr);
  EXPECT_FALSE(commands_->validate("unknownCommand").enabled);

  EXPECT_TRUE(commands_->perform("deleteNote"));
  EXPECT_EQ(pane->deletes, 1);
  pane->hasNote = false;
  // Performing validates first: the pane is still the target but reports disabled, so the call
  // returns false, the count stays at 1 and the shared action is greyed too.
  EXPECT_FALSE(commands_->perform("deleteNote"));
  EXPECT_EQ(pane->deletes, 1);
  EXPECT_FALSE(commands_->action("deleteNote")->isEnabled());

  // A controller that is not a widget attaches itself to its view.
  CommandHandlers controller;
  int prints = 0;
  controller.addCommand("printAction", [&](const QVariant&) { ++prints; });
  // The pane itself answers only deleteNote, so printAction can be found here only through the
  // attached controller. Passing null detaches it again.
  Commands::setResponder(pane, &controller);
  EXPECT_TRUE(commands_->perform("printAction"));
  EXPECT_EQ(prints, 1);
  Commands::setResponder(pane, nullptr);
  EXPECT_FALSE(commands_->perform("printAction"));
  // A window controller attaches itself to its window and is asked after the focused pane.
  Commands::setResponder(window.get(), &controller);
  EXPECT_EQ(commands_->target("printAction"), static_cast<CommandResponder*>(&controller));
  EXPECT_TRUE(commands_->perform("printAction"));
  // One print came through the pane and one through the window; the attempt while detached added
  // none.
  EXPECT_EQ(prints, 2);
}

TEST_F(CommandsTest, ValidationSetsEnabledCheckedAndTitleBeforeTheMenuShows) {
  auto window = makeWindow();
  activate(window.get());
  QMenu* menu = window->menuBar()->actions()[0]->menu();
  covered_ = true;
  logging_ = true;
  locked_ = true;
  // Emitting the signal by hand runs the validation without opening a popup.
  emit menu->aboutToShow();
  EXPECT_FALSE(commands_->action("newNoteAction")->isEnabled());
  EXPECT_TRUE(commands_->action("debugLoggingAction")->isChecked());
  EXPECT_EQ(commands_->action("changePrivacyShieldMode")->text(), "Unlock Notes");
  // The second round proves that each state is also taken back, the title included, and not just
  // set once.
  covered_ = false;
  logging_ = false;
  locked_ = false;
  emit menu->aboutToShow();
  EXPECT_TRUE(commands_->action("newNoteAction")->isEnabled());
  EXPECT_FALSE(commands_->action("debugLoggingAction")->isChecked());
  EXPECT_EQ(commands_->action("changePrivacyShieldMode")->text(), "Lock Notes…");
}

TEST_F(CommandsTest, ShortcutNeverRunsACommandThatFailsValidation) {
  EditorPane* pane = nullptr;
  auto window = makeWindow(&pane);
  activate(window.get(), pane);
  commands_->validateAll();
  ASSERT_TRUE(commands_->action("newNoteAction")->isEnabled());

  QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(newNotes_, 1);

  // The state changes after the last validation: the action still looks enabled, but the
  // shortcut validates again and runs nothing.
  covered_ = true;
  ASSERT_TRUE(commands_->action("newNoteAction")->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(newNotes_, 1);
  EXPECT_FALSE(commands_->action("newNoteAction")->isEnabled());

  pane->hasNote = true;
  QTest::keyClick(window.get(), Qt::Key_Backspace, Qt::ControlModifier);
  EXPECT_EQ(pane->deletes, 1);

  // Enabled again since the last validation, without any menu opened or focus change: the
  // key validates first, so the shortcut answers.
  covered_ = false;
  // Qt does not fire the shortcut of a disabled action, so the validation has to enable it before
  // the key is matched.
  ASSERT_FALSE(commands_->action("newNoteAction")->isEnabled());
  QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(newNotes_, 2);
}

TEST_F(CommandsTest, ShortcutWorksOnceInWhicheverWindowIsInFront) {
  auto first = makeWindow();
  auto second = makeWindow();
  activate(first.get());
  activate(second.get());
  // Both menu bars hold the same action, so a step of exactly one per key press rules out a double
  // run and a lost key alike.
  QTest::keyClick(second.get(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(newNotes_, 1);
  activate(first.get());
  QTest::keyClick(first.get(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(newNotes_, 2);
}

TEST_F(CommandsTest, DynamicItemsCarryTheirArgument) {
  auto window = makeWindow();
  activate(window.get());
  QMenu moveTo("Move to");
  QAction* item = commands_->addItem(&moveTo, "Work", "moveToFolder", "Folder-1");
  QAction* other = commands_->addItem(&moveTo, "Home", "moveToFolder", "Folder-2");
  emit moveTo.aboutToShow();
  EXPECT_TRUE(item->isEnabled());
  EXPECT_EQ(item->text(), "Work");
  // Triggered in reverse order, so the recorded list must follow the clicks and their arguments,
  // not the places in the menu.
  other->trigger();
  item->trigger();
  EXPECT_EQ(moved_, (QStringList{"Folder-2", "Folder-1"}));
  // An item without a command stays as it is: the "(no selected note)" placeholder.
  QAction* placeholder = moveTo.addAction("(no selected note)");
  placeholder->setEnabled(false);
  emit moveTo.aboutToShow();
  EXPECT_FALSE(placeholder->isEnabled());
}

TEST_F(CommandsTest, TextCommandsGoToTheFocusedField) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit("some words");
  layout->addWidget(field);
  activate(&window);
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
  // The fixture neither defines copy and selectAll nor handles them, so the answers come from the
  // focused field's own state.
  EXPECT_FALSE(commands_->validate("copy").enabled);  // nothing selected
  EXPECT_TRUE(commands_->perform("selectAll"));
  EXPECT_EQ(field->selectedText(), "some words");
  EXPECT_TRUE(commands_->validate("copy").enabled);
  // The test leaves the selection alone, so the echo mode is what turns copying off.
  field->setEchoMode(QLineEdit::Password);
  EXPECT_FALSE(commands_->validate("copy").enabled);
}

TEST_F(CommandsTest, AMenuOpenedFromTheKeyboardIsValidatedForTheFieldThatHadTheFocus) {
  QMainWindow window;
  auto* field = new QLineEdit;
  window.setCentralWidget(field);
  QMenu* edit = window.menuBar()->addMenu("Edit");
  commands_->define("undo", "Undo", QKeySequence::Undo);
  commands_->addToMenu(edit, "undo");
  activate(&window, field);
  QTest::keyClicks(field, "typed");
  // Alt: the menu bar takes the keyboard while its menu is open.
  window.menuBar()->setFocus(Qt::MenuBarFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.menuBar()->hasFocus(); }));
  emit edit->aboutToShow();
  EXPECT_TRUE(commands_->action("undo")->isEnabled());
  // The menu bar has the focus now, yet the undo must reach the field. QLineEdit joins letters
  // typed in a row into one step, so a single undo empties it.
  EXPECT_TRUE(commands_->perform("undo"));
  EXPECT_EQ(field->text(), "");
}

TEST_F(CommandsTest, AWindowCommandClosesTheWindowOfTheChain) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  layout->addWidget(field);
  commands_->define("performClose", "Close", QKeySequence(Qt::CTRL | Qt::Key_W));
  // This window has no menu bar to carry the actions, and a shortcut works only through a widget
  // that holds its action. The command is defined before this call.
  commands_->addWindowCommands(&window);
  activate(&window, field);
  EXPECT_EQ(&Commands::of(field), commands_.get());
  QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 2000));
}

}  // namespace
}  // namespace brimwald
