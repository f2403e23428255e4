#include "kit/Commands.h"

#include "kit/WindowRegistry.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWindow>
#include <QWidget>

namespace brimwald {

namespace {

const char* const kCommandProperty = "brimwaldCommand";
const char* const kResponderProperty = "brimwaldCommandResponder";

// The text commands of a focused text field or text view.
class TextCommands final : public CommandResponder {
 public:
  static TextCommands& instance() {
    static TextCommands commands;
    return commands;
  }

  bool respondsToCommand(const QString& command) const override {
    return focusedText() != nullptr && (command == u"cut" || command == u"copy" || command == u"paste" ||
                                        command == u"selectAll" || command == u"undo" || command == u"redo");
  }

  void validateCommand(const QString& command, CommandState& state) override {
    QWidget* w = focusedText();
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
      const bool selected = line->hasSelectedText();
      if (command == u"cut") state.enabled = selected && !line->isReadOnly() && line->echoMode() == QLineEdit::Normal;
      else if (command == u"copy") state.enabled = selected && line->echoMode() == QLineEdit::Normal;
      else if (command == u"paste") state.enabled = !line->isReadOnly();
      else if (command == u"undo") state.enabled = line->isUndoAvailable();
      else if (command == u"redo") state.enabled = line->isRedoAvailable();
      return;
    }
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
    if (command == u"cut") state.enabled = selected && !readOnly;
    else if (command == u"copy") state.enabled = selected;
    else if (command == u"paste") state.enabled = !readOnly;
    else if (command == u"undo") state.enabled = !readOnly && document && document->isUndoAvailable();
    else if (command == u"redo") state.enabled = !readOnly && document && document->isRedoAvailable();
  }

  void performCommand(const QString& command, const QVariant&) override {
    QWidget* w = focusedText();
    const QByteArray slot = command.toLatin1();
    if (w) QMetaObject::invokeMethod(w, slot.constData());
  }

 private:
  static QWidget* focusedText() {
    QWidget* w = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) return w;
    return nullptr;
  }
};

CommandResponder* attachedResponder(const QWidget* widget) {
  const QVariant v = widget->property(kResponderProperty);
  return v.isValid() ? static_cast<CommandResponder*>(v.value<void*>()) : nullptr;
}

}  // namespace

// --- CommandHandlers -------------------------------------------------------------------------

void CommandHandlers::addCommand(const QString& command, Perform perform, Validate validate) {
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
  // Shortcuts: the state of a command may have changed since it was last validated (a selection
  // made in a list): validate the commands of a key before Qt looks for its shortcut.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::focusWindowChanged, this, [this] { validateAll(); });
  }
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    connect(app, &QApplication::focusChanged, this, [this] { validateAll(); });
  }
}

Commands::~Commands() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

bool Commands::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride && !validating_) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const QKeySequence pressed(key->keyCombination());
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) {
      const QList<QKeySequence> shortcuts = it.value()->shortcuts();
      if (shortcuts.contains(pressed)) validate(it.key());
    }
  }
  return QObject::eventFilter(watched, event);
}

Commands& Commands::shared() {
  static auto* commands = new Commands(QCoreApplication::instance());
  return *commands;
}

QString Commands::commandOf(const QAction* action) {
  return action ? action->property(kCommandProperty).toString() : QString();
}

QAction* Commands::action(const QString& command) {
  if (QAction* existing = actions_.value(command)) return existing;
  auto* action = new QAction(command, this);
  action->setObjectName(command);
  action->setProperty(kCommandProperty, command);
  action->setShortcutContext(Qt::WindowShortcut);
  connect(action, &QAction::triggered, this, [this, command] { perform(command); });
  actions_.insert(command, action);
  return action;
}

QAction* Commands::define(const QString& command, const QString& title, const QKeySequence& shortcut) {
  QAction* a = action(command);
  a->setText(title);
  a->setProperty("brimwaldDefaultTitle", title);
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

QAction* Commands::addItem(QMenu* menu, const QString& title, const QString& command, const QVariant& argument) {
  if (!menu) return nullptr;
  auto* item = new QAction(title, menu);
  item->setProperty(kCommandProperty, command);
  item->setProperty("brimwaldItem", true);
  item->setData(argument);
  connect(item, &QAction::triggered, this, [this, command, argument] { perform(command, argument); });
  menu->addAction(item);
  watchMenu(menu);
  return item;
}

void Commands::watchMenu(QMenu* menu) {
  if (!menu || menu->property("brimwaldWatched").toBool()) return;
  menu->setProperty("brimwaldWatched", true);
  QPointer<QMenu> guard(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, guard] {
    if (guard) validateMenu(guard);
  });
}

void Commands::setApplicationResponder(CommandResponder* responder) {
  applicationResponder_ = responder;
}

void Commands::setResponder(QWidget* widget, CommandResponder* responder) {
  if (!widget) return;
  widget->setProperty(kResponderProperty,
                      responder ? QVariant::fromValue(static_cast<void*>(responder)) : QVariant());
}

QWidget* Commands::frontWindow() {
  if (QWidget* active = QApplication::activeWindow()) return active;
  return WindowRegistry::shared().frontWindow();
}

CommandResponder* Commands::target(const QString& command) const {
  if (QWidget* window = frontWindow()) {
    QWidget* start = window->focusWidget();
    if (!start || start->window() != window) start = window;
    for (QWidget* w = start; w; w = w->parentWidget()) {
      if (auto* responder = dynamic_cast<CommandResponder*>(w); responder && responder->respondsToCommand(command)) {
        return responder;
      }
      if (CommandResponder* attached = attachedResponder(w); attached && attached->respondsToCommand(command)) {
        return attached;
      }
      if (w == window) break;
    }
  }
  if (applicationResponder_ && applicationResponder_->respondsToCommand(command)) return applicationResponder_;
  if (TextCommands::instance().respondsToCommand(command)) return &TextCommands::instance();
  return nullptr;
}

void Commands::apply(QAction* action, const CommandState& state) {
  action->setEnabled(state.enabled);
  if (action->property("brimwaldItem").toBool()) return;  // dynamic items keep their own titles
  if (state.checked) {
    action->setCheckable(true);
    action->setChecked(*state.checked);
  }
  if (state.title) action->setText(*state.title);
}

CommandState Commands::validate(const QString& command) {
  CommandState state;
  CommandResponder* responder = target(command);
  if (!responder) {
    state.enabled = false;
  } else {
    responder->validateCommand(command, state);
  }
  if (QAction* a = actions_.value(command)) apply(a, state);
  return state;
}

void Commands::validateAll() {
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
    const CommandState state = validate(command);
    if (a->property("brimwaldItem").toBool()) apply(a, state);
  }
}

bool Commands::perform(const QString& command, const QVariant& argument) {
  CommandResponder* responder = target(command);
  if (!responder) {
    validate(command);
    return false;
  }
  CommandState state;
  responder->validateCommand(command, state);
  if (QAction* a = actions_.value(command)) apply(a, state);
  if (!state.enabled) return false;
  responder->performCommand(command, argument);
  emit performed(command);
  return true;
}

}  // namespace brimwald
