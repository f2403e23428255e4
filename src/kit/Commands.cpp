/*
 * Routes named commands from menus, shortcuts and context items to whichever object can carry them
 * out. A search starts at the focused widget of the front window, or at a widget given by the
 * caller, and climbs to the window, then tries the application responder and last the built-in
 * text and window commands. The responder found fills in a CommandState, which a filter may
 * change, and the command runs only if that state is enabled. Each command has one shared QAction
 * per Commands object, while bound items are separate actions that carry the same command name.
 * States are refreshed when focus moves, when a watched menu opens and just before a shortcut is
 * looked up.
 */
#include "kit/Commands.h"

#include "kit/WindowRegistry.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QActionGroup>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWindow>
#include <QWidget>

namespace brimwald {

namespace {

// kCommandProperty is set on shared actions and on bound items alike; kItemProperty is set on
// items only, which is how apply and validateMenu tell the two apart.
const char* const kCommandProperty = "brimwaldCommand";
const char* const kResponderProperty = "brimwaldCommandResponder";
const char* const kCommandsProperty = "brimwaldCommands";
const char* const kDefaultTitleProperty = "brimwaldDefaultTitle";
const char* const kItemProperty = "brimwaldItem";

namespace S = StandardCommands;

// A null widget gives false, since qobject_cast passes null through; chainStart relies on this
// when the window has no focus widget.
bool isMenuWidget(const QWidget* widget) {
  return qobject_cast<const QMenuBar*>(widget) != nullptr || qobject_cast<const QMenu*>(widget) != nullptr;
}

// Every Commands object alive (Commands::of checks a window's pointer against it).
QSet<const Commands*>& liveCommands() {
  static QSet<const Commands*> live;
  return live;
}

// The built-in commands of the widget where the chain started: the text commands of a text
// field or text view, the window commands of its window. Asked right after target() chose them.
class BuiltInCommands final : public CommandResponder {
 public:
  // One object serves every Commands instance, and its start is overwritten by each search that
  // gets as far as the built-ins. Validate or perform with it before another search is made.
  static BuiltInCommands& instance() {
    static BuiltInCommands commands;
    return commands;
  }

  // The widget the next questions are about.
  void setStart(QWidget* start) { start_ = start; }

  // Says only whether the command makes sense for this widget. A read-only field still answers
  // paste here, and validateCommand then disables it.
  bool respondsToCommand(const QString& command) const override {
    if (isWindowCommand(command)) return start_ && start_->window();
    return textWidget() != nullptr && isTextCommand(command);
  }

  void validateCommand(const QString& command, CommandState& state) override {
    if (isWindowCommand(command)) {
      QWidget* window = start_ ? start_->window() : nullptr;
      // Both commands need a visible window. A minimised one can still be closed, but not
      // minimised again.
      state.enabled = window && window->isVisible() &&
                      (command == QLatin1String(S::performClose) || !window->isMinimized());
      return;
    }
    QWidget* w = textWidget();
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
      const bool selected = line->hasSelectedText();
      const bool editable = !line->isReadOnly();
      // Cut and copy need the normal echo mode, so a password field offers neither, even with a
      // selection.
      if (command == QLatin1String(S::cut)) state.enabled = selected && editable && line->echoMode() == QLineEdit::Normal;
      else if (command == QLatin1String(S::copy)) state.enabled = selected && line->echoMode() == QLineEdit::Normal;
      else if (command == QLatin1String(S::paste)) state.enabled = editable;
      else if (command == QLatin1String(S::deleteSelection)) state.enabled = selected && editable;
      else if (command == QLatin1String(S::selectAll)) state.enabled = !line->text().isEmpty();
      else if (command == QLatin1String(S::undo)) state.enabled = line->isUndoAvailable();
      else if (command == QLatin1String(S::redo)) state.enabled = line->isRedoAvailable();
      return;
    }
    // QTextEdit and QPlainTextEdit have no common base class offering these calls, so the facts
    // are collected first and the rules below are written once for both.
    bool readOnly = false;
    bool selected = false;
    QTextDocument* document = nullptr;
    if (auto* text = qobject_cast<QTextEdit*>(w)) {
      readOnly = text->isReadOnly();
      selected = text->textCursor().hasSelection();
      document = text->document();
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
      readOnly = plain->isReadOnly();
      selected = plain->textCursor().hasSelection();
      document = plain->document();
    }
    if (command == QLatin1String(S::cut) || command == QLatin1String(S::deleteSelection)) state.enabled = selected && !readOnly;
    else if (command == QLatin1String(S::copy)) state.enabled = selected;
    else if (command == QLatin1String(S::paste)) state.enabled = !readOnly;
    else if (command == QLatin1String(S::selectAll)) state.enabled = document && !document->isEmpty();
    else if (command == QLatin1String(S::undo)) state.enabled = !readOnly && document && document->isUndoAvailable();
    else if (command == QLatin1String(S::redo)) state.enabled = !readOnly && document && document->isRedoAvailable();
  }

  void performCommand(const QString& command, const QVariant&) override {
    if (isWindowCommand(command)) {
      QWidget* window = start_ ? start_->window() : nullptr;
      if (!window) return;
      if (command == QLatin1String(S::performClose)) window->close();
      else window->showMinimized();
      return;
    }
    QWidget* w = textWidget();
    if (!w) return;
    // These widgets have no single slot for deleting the selection, so each kind is handled by
    // hand. textCursor() returns a copy, but removing text through it still edits the document.
    if (command == QLatin1String(S::deleteSelection)) {
      if (auto* line = qobject_cast<QLineEdit*>(w)) line->del();
      else if (auto* text = qobject_cast<QTextEdit*>(w)) text->textCursor().removeSelectedText();
      else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) plain->textCursor().removeSelectedText();
      return;
    }
    // The command's text is used as the method name, so a text command that reaches this line must
    // be spelled exactly like a slot of the widget that takes no arguments.
    const QByteArray slot = command.toLatin1();
    QMetaObject::invokeMethod(w, slot.constData());
  }

 private:
  static bool isWindowCommand(const QString& command) {
    return command == QLatin1String(S::performClose) || command == QLatin1String(S::performMiniaturize);
  }
  static bool isTextCommand(const QString& command) {
    for (const char* name : {S::cut, S::copy, S::paste, S::deleteSelection, S::selectAll, S::undo, S::redo}) {
      if (command == QLatin1String(name)) return true;
    }
    return false;
  }
  QWidget* textWidget() const {
    // The pointer turns null when the widget is destroyed; the casts then fail and the text
    // commands find no widget.
    QWidget* w = start_;
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) return w;
    return nullptr;
  }

  QPointer<QWidget> start_;
};

CommandResponder* attachedResponder(const QWidget* widget) {
  const QVariant v = widget->property(kResponderProperty);
  return v.isValid() ? static_cast<CommandResponder*>(v.value<void*>()) : nullptr;
}

// The widget whose chain an item of a context menu starts (a child object of the item).
class ChainStart final : public QObject {
 public:
  ChainStart(QObject* item, QWidget* start) : QObject(item), start(start) {}
  QPointer<QWidget> start;
};

ChainStart* chainStartOf(const QAction* item) { return item->findChild<ChainStart*>(QString(), Qt::FindDirectChildrenOnly); }

}  // namespace

// --- CommandHandlers -------------------------------------------------------------------------

void CommandHandlers::addCommand(const QString& command, Perform perform, Validate validate) {
  // Adding a command that is already present replaces both its functions.
  entries_.insert(command, Entry{std::move(perform), std::move(validate)});
}

void CommandHandlers::removeCommand(const QString& command) {
  entries_.remove(command);
}

bool CommandHandlers::respondsToCommand(const QString& command) const {
  return entries_.contains(command);
}

void CommandHandlers::validateCommand(const QString& command, CommandState& state) {
  const auto it = entries_.constFind(command);
  // Without a validate function the state stays as the caller passed it in.
  if (it != entries_.constEnd() && it->validate) it->validate(state);
}

void CommandHandlers::performCommand(const QString& command, const QVariant& argument) {
  const auto it = entries_.constFind(command);
  if (it == entries_.constEnd() || !it->perform) return;
  const Perform perform = it->perform;  // the command may change the table
  perform(argument);
}

// --- Commands -------------------------------------------------------------------------------

Commands::Commands(QObject* parent) : QObject(parent) {
  liveCommands().insert(this);
  // Shortcuts: the state of a command may have changed since it was last validated (a selection
  // made in a list): validate the commands of a key before Qt looks for its shortcut.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::focusWindowChanged, this, [this] { validateAll(); });
  }
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    lastFocus_ = QApplication::focusWidget();
    connect(app, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      // A menu bar taking the keyboard (Alt) is no place for commands: the chain keeps starting
      // where the focus was before.
      if (now && !isMenuWidget(now)) lastFocus_ = now;
      validateAll();
    });
  }
}

Commands::~Commands() {
  liveCommands().remove(this);
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

bool Commands::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && !validating_) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // The key event itself is passed on unchanged. This only brings the enabled state up to date,
    // because Qt does not trigger a disabled action by its shortcut.
    const QKeySequence pressed(key->keyCombination());
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) {
      const QList<QKeySequence> shortcuts = it.value()->shortcuts();
      if (shortcuts.contains(pressed)) validate(it.key());
    }
  }
  return QObject::eventFilter(watched, event);
}

Commands& Commands::shared() {
  // Made on first use, with the application object as its parent. The first call belongs after the
  // application is created, since the constructor installs the event filter and the focus
  // connections only if it finds one.
  static auto* commands = new Commands(QCoreApplication::instance());
  return *commands;
}

Commands& Commands::of(const QWidget* widget) {
  const QWidget* window = widget ? widget->window() : nullptr;
  if (window) {
    // The property holds a plain pointer that outlives the object it names. It is looked up in the
    // live set by address before use, and a window whose Commands is gone falls back to the shared
    // one.
    auto* commands = static_cast<Commands*>(window->property(kCommandsProperty).value<QObject*>());
    if (commands && liveCommands().contains(commands)) return *commands;
  }
  return shared();
}

void Commands::useForWindow(QWidget* window) {
  if (window) window->setProperty(kCommandsProperty, QVariant::fromValue<QObject*>(this));
}

QString Commands::commandOf(const QAction* action) {
  return action ? action->property(kCommandProperty).toString() : QString();
}

QAction* Commands::action(const QString& command) {
  if (QAction* existing = actions_.value(command)) return existing;
  auto* action = new QAction(command, this);
  action->setObjectName(command);
  action->setProperty(kCommandProperty, command);
  // The shortcut works only in windows that hold the action, directly or through a menu.
  action->setShortcutContext(Qt::WindowShortcut);
  connect(action, &QAction::triggered, this, [this, command] { perform(command); });
  actions_.insert(command, action);
  return action;
}

QAction* Commands::define(const QString& command, const QString& title, const QKeySequence& shortcut) {
  QAction* a = action(command);
  a->setText(title);
  // Kept apart from the text because apply may show a title from a responder and later needs this
  // one to go back to.
  a->setProperty(kDefaultTitleProperty, title);
  // An empty shortcut leaves one set by an earlier define in place.
  if (!shortcut.isEmpty()) a->setShortcut(shortcut);
  return a;
}

QAction* Commands::addToMenu(QMenu* menu, const QString& command) {
  QAction* a = action(command);
  if (menu) {
    menu->addAction(a);
    watchMenu(menu);
  }
  return a;
}

void Commands::bindItem(QAction* item, const QString& command, const QVariant& argument, QWidget* start) {
  if (!item) return;
  item->setProperty(kCommandProperty, command);
  item->setProperty(kItemProperty, true);
  item->setData(argument);
  QPointer<QWidget> from(start);
  // Remembers that a widget was given even after it is destroyed. Such an item then does nothing,
  // instead of acting on whatever has the focus.
  const bool fromWidget = start != nullptr;
  if (fromWidget) new ChainStart(item, start);
  connect(item, &QAction::triggered, this, [this, command, argument, from, fromWidget] {
    if (!fromWidget) perform(command, argument);
    else if (from) performFrom(from, command, argument);
  });
  // Covers an item that was put in a menu before it was bound. addItem and addContextItem bind
  // first, so they watch the menu themselves.
  for (QObject* holder : item->associatedObjects()) {
    if (auto* menu = qobject_cast<QMenu*>(holder)) watchMenu(menu);
  }
}

QAction* Commands::addItem(QMenu* menu, const QString& title, const QString& command, const QVariant& argument) {
  if (!menu) return nullptr;
  auto* item = new QAction(title, menu);
  bindItem(item, command, argument);
  menu->addAction(item);
  watchMenu(menu);
  return item;
}

QAction* Commands::addContextItem(QMenu* menu, QWidget* start, const QString& command, const QVariant& argument,
                                  const QString& title) {
  if (!menu) return nullptr;
  QAction* shared = action(command);
  QString text = title;
  // The default title comes before the shared action's text, which may at this moment be a title
  // set by some responder for another widget.
  if (text.isEmpty()) text = shared->property(kDefaultTitleProperty).toString();
  if (text.isEmpty()) text = shared->text();
  // The key is shown, not bound: the window's own item answers it.
  if (!shared->shortcut().isEmpty()) text += QLatin1Char('\t') + shared->shortcut().toString(QKeySequence::NativeText);
  auto* item = new QAction(text, menu);
  bindItem(item, command, argument, start);
  menu->addAction(item);
  watchMenu(menu);
  return item;
}

void Commands::watchMenu(QMenu* menu) {
  // The mark keeps a menu with many items from being connected, and so validated, once per item.
  // It sits on the menu, so the first Commands object to watch a menu is the one that validates
  // it.
  if (!menu || menu->property("brimwaldWatched").toBool()) return;
  menu->setProperty("brimwaldWatched", true);
  QPointer<QMenu> guard(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, guard] {
    if (guard) validateMenu(guard);
  });
}

void Commands::makeExclusive(const QStringList& commands) {
  auto* group = new QActionGroup(this);
  // Checking one of these actions unchecks the one checked before.
  group->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  for (const QString& command : commands) {
    QAction* a = action(command);
    a->setCheckable(true);
    group->addAction(a);
  }
}

void Commands::addWindowCommands(QWidget* window) {
  if (!window) return;
  useForWindow(window);
  for (const char* command : {S::performClose, S::performMiniaturize}) {
    QAction* a = action(QString::fromLatin1(command));
    // Holding the actions is what makes their shortcuts work in this window. The test lets the
    // function be called again for the same window.
    if (!window->actions().contains(a)) window->addAction(a);
  }
}

void Commands::setApplicationResponder(CommandResponder* responder) {
  applicationResponder_ = responder;
}

// Stores the pointer without taking ownership. The responder has to outlive the widget's use of
// it, or be removed first by passing null.
void Commands::setResponder(QWidget* widget, CommandResponder* responder) {
  if (!widget) return;
  // The cast goes through CommandResponder* because attachedResponder reads back exactly that
  // type. The address of a class with several bases could differ.
  widget->setProperty(kResponderProperty,
                      responder ? QVariant::fromValue(static_cast<void*>(responder)) : QVariant());
}

QWidget* Commands::frontWindow() {
  // Qt reports no active window while another application is in front; the registry then names the
  // window.
  if (QWidget* active = QApplication::activeWindow()) return active;
  return WindowRegistry::shared().frontWindow();
}

QWidget* Commands::chainStart() const {
  QWidget* window = frontWindow();
  if (!window) return nullptr;
  QWidget* start = window->focusWidget();
  if (isMenuWidget(start) && lastFocus_ && lastFocus_->window() == window) start = lastFocus_;
  // Without a focus widget in this window the search begins at the window itself, so its own
  // responder is still reached.
  if (!start || start->window() != window) start = window;
  return start;
}

// At each widget its own answer comes before an attached responder's. For paste in a QLineEdit
// inside a panel the order is the field, the panel, the window, the application responder and then
// the built-in paste, so any of them can replace the standard behaviour.
CommandResponder* Commands::target(const QString& command, QWidget* start) const {
  if (!start) start = chainStart();
  for (QWidget* w = start; w; w = w->parentWidget()) {
    if (auto* responder = dynamic_cast<CommandResponder*>(w); responder && responder->respondsToCommand(command)) {
      return responder;
    }
    if (CommandResponder* attached = attachedResponder(w); attached && attached->respondsToCommand(command)) {
      return attached;
    }
    // A dialog's parentWidget is the window that owns it; without this stop its commands would
    // climb into that window.
    if (w->isWindow()) break;
  }
  if (applicationResponder_ && applicationResponder_->respondsToCommand(command)) return applicationResponder_;
  BuiltInCommands& builtIn = BuiltInCommands::instance();
  // Has to come before the question below, which is answered for the stored start.
  builtIn.setStart(start);
  if (builtIn.respondsToCommand(command)) return &builtIn;
  return nullptr;
}

void Commands::apply(QAction* action, const CommandState& state) {
  action->setEnabled(state.enabled);
  // An item takes only the enabled state. A shared action whose state has no checked value keeps
  // its last mark, while a missing title brings the default one back.
  if (action->property(kItemProperty).toBool()) return;  // dynamic items keep their own titles
  if (state.checked) {
    action->setCheckable(true);
    action->setChecked(*state.checked);
  }
  if (state.title) {
    action->setText(*state.title);
  } else if (const QVariant title = action->property(kDefaultTitleProperty); title.isValid()) {
    action->setText(title.toString());  // "Undo Typing" goes back to "Undo" in a plain field
  }
}

CommandState Commands::validateWith(CommandResponder* responder, const QString& command) {
  CommandState state;
  if (!responder) state.enabled = false;
  else responder->validateCommand(command, state);
  // The filter runs after the responder and so has the last word. It is not asked when nobody
  // answers, so it cannot enable such a command.
  if (responder && filter_) filter_(command, responder == &BuiltInCommands::instance(), state);
  return state;
}

CommandState Commands::validate(const QString& command) {
  const CommandState state = validateWith(target(command), command);
  if (QAction* a = actions_.value(command)) apply(a, state);
  return state;
}

CommandState Commands::validateFrom(QWidget* start, const QString& command) {
  // target() reads a null start as "use the focus", so a widget that is gone must be caught here
  // and gives a disabled state.
  if (!start) return validateWith(nullptr, command);
  // The shared action is left alone, because this state belongs to another chain than the focused
  // one.
  return validateWith(target(command, start), command);
}

void Commands::validateAll() {
  // A validator may cause a focus change that leads back here; the flag ends that nested pass at
  // once.
  if (validating_) return;
  validating_ = true;
  for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) validate(it.key());
  validating_ = false;
}

void Commands::validateMenu(QMenu* menu) {
  if (!menu) return;
  for (QAction* a : menu->actions()) {
    const QString command = commandOf(a);
    if (command.isEmpty()) continue;
    if (const ChainStart* from = chainStartOf(a)) {
      // If the start widget was destroyed, the null pointer passed here disables the item.
      apply(a, validateFrom(from->start, command));
      continue;
    }
    const CommandState state = validate(command);
    // validate has updated the shared action only. An item is a QAction of its own and needs the
    // state applied to it as well.
    if (a->property(kItemProperty).toBool()) apply(a, state);
  }
}

bool Commands::perform(const QString& command, const QVariant& argument) {
  CommandResponder* responder = target(command);
  // The state is asked for afresh, because what a menu or button shows may be older than the last
  // change of selection. If it is now disabled, the action is updated and nothing runs.
  const CommandState state = validateWith(responder, command);
  if (QAction* a = actions_.value(command)) apply(a, state);
  if (!responder || !state.enabled) return false;
  responder->performCommand(command, argument);
  emit performed(command);
  return true;
}

bool Commands::performFrom(QWidget* start, const QString& command, const QVariant& argument) {
  // As in validateFrom, null must not reach target(), or the command would run on the focused
  // widget instead.
  if (!start) return false;
  CommandResponder* responder = target(command, start);
  if (!responder || !validateWith(responder, command).enabled) return false;
  responder->performCommand(command, argument);
  emit performed(command);
  return true;
}

}  // namespace brimwald
