#pragma once
// Menu commands: one QAction per command name, shared by the menu bar of every window (Linux has
// no global menu bar: each window carries its own, built from the same actions), routed through
// a chain of responders and validated before they are shown and before they run.
//
// Routing. A command goes to the first responder of the chain that responds to it:
//   1. from the focus widget of the front window (QApplication::activeWindow(), else
//      WindowRegistry's front window) up through its parents to the window itself: every widget
//      that is a CommandResponder, and every responder attached to a widget with setResponder()
//      (controllers that are not widgets attach themselves to their view or window). While the
//      menu bar holds the focus (a menu opened from the keyboard), the chain starts at the widget
//      that held it before. A context menu's items and a widget's own keys start the chain at
//      that widget instead (addContextItem, performFrom);
//   2. the application responder (setApplicationResponder);
//   3. the built-in commands: the text commands "cut", "copy", "paste", "deleteAction",
//      "selectAll", "undo", "redo" on a focused QLineEdit, QTextEdit or QPlainTextEdit, and the
//      window commands "performClose" and "performMiniaturize" on the window of the chain.
// A command no responder answers is disabled.
//
// Validation. The responder fills a CommandState (enabled, checked, title), which is applied to
// the shared QAction (a title left unset puts the defined title back). It runs when a menu holding the action is about to show, whenever the
// active window or the focus changes, when its shortcut is pressed (before Qt looks the shortcut
// up, so a command enabled since its last validation answers its key), and again just before the
// command runs: perform() and the action's shortcut run nothing while the command is disabled.
//
//   auto& commands = Commands::shared();
//   commands.define("newNoteAction", L("Application", "menu.new-note", "New Note"), QKeySequence::New);
//   commands.addToMenu(fileMenu, "newNoteAction");
//   class AppResponder : public CommandHandlers { ... add("newNoteAction", perform, validate) ... };
//
// Threads: main thread only.

#include <QAction>
#include <QHash>
#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QMenu;
class QWidget;

namespace brimwald {

// The names of the built-in commands.
namespace StandardCommands {
inline constexpr const char* undo = "undo";
inline constexpr const char* redo = "redo";
inline constexpr const char* cut = "cut";
inline constexpr const char* copy = "copy";
inline constexpr const char* paste = "paste";
inline constexpr const char* deleteSelection = "deleteAction";  // the shared Delete command
inline constexpr const char* selectAll = "selectAll";
inline constexpr const char* performClose = "performClose";
inline constexpr const char* performMiniaturize = "performMiniaturize";
// Answered by the windows that have them (not built in).
inline constexpr const char* find = "performFindPanelAction";       // the front viewer's search field
inline constexpr const char* toggleBold = "toggleBold";              // the focused text view
inline constexpr const char* toggleItalic = "toggleItalic";
inline constexpr const char* toggleUnderline = "toggleUnderline";
inline constexpr const char* showFonts = "orderFrontFontPanel";      // the note editor's font popover
inline constexpr const char* editTags = "editTagsAction";             // the note editor's field for a new tag
inline constexpr const char* toggleFavorite = "toggleFavoriteAction"; // the note editor's favourite flag
}  // namespace StandardCommands

struct CommandState {
  bool enabled = true;
  std::optional<bool> checked;    // set: the item shows a check mark when true
  std::optional<QString> title;   // set: the item is retitled
};

class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  // Whether this responder answers the command (then it, and nothing after it, decides).
  virtual bool respondsToCommand(const QString& command) const = 0;
  // Fills the state, which starts enabled. Default: enabled, unchanged.
  virtual void validateCommand(const QString& command, CommandState& state) {
    Q_UNUSED(command);
    Q_UNUSED(state);
  }
  // Runs the command (only after validation said enabled). argument: the item's argument, if any.
  virtual void performCommand(const QString& command, const QVariant& argument) = 0;
};

// A responder made of a table of functions, for controllers that prefer not to override.
class CommandHandlers : public CommandResponder {
 public:
  using Perform = std::function<void(const QVariant& argument)>;
  using Validate = std::function<void(CommandState& state)>;

  // Adds or replaces the command's functions. No validate: always enabled.
  void addCommand(const QString& command, Perform perform, Validate validate = {});
  void removeCommand(const QString& command);

  bool respondsToCommand(const QString& command) const override;
  void validateCommand(const QString& command, CommandState& state) override;
  void performCommand(const QString& command, const QVariant& argument) override;

 private:
  struct Entry {
    Perform perform;
    Validate validate;
  };
  QHash<QString, Entry> entries_;
};

class Commands : public QObject {
  Q_OBJECT
 public:
  explicit Commands(QObject* parent = nullptr);
  ~Commands() override;

  // The process's commands.
  static Commands& shared();

  // The command's shared action, made on first use (titled with the command name until
  // defined). The action belongs to this object.
  QAction* action(const QString& command);
  // Sets the action's title and shortcut; returns the action.
  QAction* define(const QString& command, const QString& title, const QKeySequence& shortcut = {});
  bool isDefined(const QString& command) const { return actions_.contains(command); }
  QStringList commandNames() const { return actions_.keys(); }
  // The command name of a shared action or of an item made by addItem; "" for others.
  static QString commandOf(const QAction* action);

  // Adds the shared action to the menu and validates the menu's commands when it is about to
  // show. Returns the action.
  QAction* addToMenu(QMenu* menu, const QString& command);
  // A separate item of menu (owned by the menu) that performs command with argument, for
  // dynamic menus such as a folder list. Validated like the command.
  QAction* addItem(QMenu* menu, const QString& title, const QString& command, const QVariant& argument);
  // Makes an item made elsewhere (a folder item of a built menu) perform command with argument,
  // validated like the command whenever its menu is about to show. With start, through the chain
  // that starts at that widget.
  void bindItem(QAction* item, const QString& command, const QVariant& argument, QWidget* start = nullptr);
  // An item of a widget's context menu: the command through the chain that starts at start,
  // titled title (or the command's defined title) with the command's key shown beside it.
  QAction* addContextItem(QMenu* menu, QWidget* start, const QString& command, const QVariant& argument = {},
                          const QString& title = {});
  // Makes the menu validate every command item it holds whenever it is about to show.
  void watchMenu(QMenu* menu);
  // The commands are one exclusive choice (the sort field): their items show radio marks.
  void makeExclusive(const QStringList& commands);
  // The window's menus are made of these commands (Commands::of finds them from its widgets).
  void useForWindow(QWidget* window);
  // For a window without a menu bar (preferences, the attachment viewer): the window commands'
  // keys work there too.
  void addWindowCommands(QWidget* window);
  // The commands a widget's window uses (useForWindow), else shared().
  static Commands& of(const QWidget* widget);

  // The last resort of the chain (the application). Not owned.
  void setApplicationResponder(CommandResponder* responder);
  // Has the last word on every command's state, after its responder (builtIn: the responder
  // is one of the built-in text and window commands): the application turns off what cannot
  // run now whichever window answers it (every command that writes while the store cannot be
  // written). Null: none.
  using Filter = std::function<void(const QString& command, bool builtIn, CommandState& state)>;
  void setFilter(Filter filter) { filter_ = std::move(filter); }
  // Attaches a responder to a widget for the chain walk (null: detaches). Not owned; detached
  // when the widget is destroyed.
  static void setResponder(QWidget* widget, CommandResponder* responder);

  // The responder that would answer the command now (through the chain from start, when
  // given), or null.
  CommandResponder* target(const QString& command, QWidget* start = nullptr) const;
  // Computes the command's state now, applies it to its action, and returns it.
  CommandState validate(const QString& command);
  // Validates every shared action.
  void validateAll();
  // Validates the items of a menu (shared actions and addItem items).
  void validateMenu(QMenu* menu);
  // Validates and, when enabled, runs the command. Returns whether it ran.
  bool perform(const QString& command, const QVariant& argument = {});
  // The same through the chain that starts at start (a widget's own key: Backspace in a list);
  // the shared action is left as it is.
  CommandState validateFrom(QWidget* start, const QString& command);
  bool performFrom(QWidget* start, const QString& command, const QVariant& argument = {});

  // The window whose chain is asked: the active window, else WindowRegistry's front window.
  static QWidget* frontWindow();
  // Where the chain starts now: the focus widget of the front window (see Routing).
  QWidget* chainStart() const;

 signals:
  // After a command ran.
  void performed(const QString& command);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply(QAction* action, const CommandState& state);
  CommandState validateWith(CommandResponder* responder, const QString& command);
  QHash<QString, QAction*> actions_;
  CommandResponder* applicationResponder_ = nullptr;
  Filter filter_;
  QPointer<QWidget> lastFocus_;  // the last focus widget that was not a menu bar or menu
  bool validating_ = false;
};

}  // namespace brimwald
