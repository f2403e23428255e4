/*
 * Shows alerts, dialogs and file panels through a replaceable runner held in one static slot; the
 * Qt runner fills the slot when nothing else has. An alert becomes a message box in makeAlertBox,
 * which tags its buttons with their index, and responseOf turns the click into 1000 + that index.
 * applySuppression runs before the answer is returned or passed on. The Qt runner's beginSheet and
 * showNotice return at once and finish in a handler of the finished signal. The scripted runner
 * answers from the front of a queue, so tests queue answers in prompt order.
 */
#include "kit/ModalRunner.h"

#include "kit/Localization.h"
#include "kit/UserDefaults.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace brimwald {

namespace {

std::shared_ptr<ModalRunner>& currentSlot() {
  static std::shared_ptr<ModalRunner> slot;
  return slot;
}

QString okTitle() {
  return L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK"));
}

// Decides which button gets the reject role and the Escape key. Mnemonic marks and outer spaces
// are dropped first, so "&Cancel" matches; the English word matches in either case, the localised
// title only exactly.
bool isCancelTitle(const QString& title) {
  const QString plain = QString(title).remove(u'&').trimmed();
  return plain.compare(QStringLiteral("Cancel"), Qt::CaseInsensitive) == 0 ||
         plain == L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"), QStringLiteral("Cancel"));
}

// The answer of a finished alert box: 1000 + the clicked button's index; the last button when
// the box closed without a click.
int responseOf(QMessageBox& box, int buttonCount) {
  QAbstractButton* clicked = box.clickedButton();
  if (clicked) {
    // The index comes from the property makeAlertBox set, not from the button's place in the box,
    // which Qt arranges by role and platform. Index 1 gives 1001.
    const QVariant index = clicked->property("alertIndex");
    if (index.isValid()) return kAlertFirstButtonReturn + index.toInt();
  }
  // Three buttons give 1002 here. The count is at least 1, since effectiveButtons returns no empty
  // list, so the result does not fall below 1000.
  return kAlertFirstButtonReturn + buttonCount - 1;
}

bool suppressionTicked(QMessageBox& box) {
  return box.checkBox() && box.checkBox()->isChecked();
}

}  // namespace

// --- Alert ---------------------------------------------------------------------------------

QStringList Alert::effectiveButtons() const {
  return buttons.isEmpty() ? QStringList{okTitle()} : buttons;
}

QString Alert::description() const {
  QString text = QStringLiteral("\"%1\"").arg(message);
  if (!informative.isEmpty()) text += QStringLiteral(" / \"%1\"").arg(informative);
  text += QStringLiteral(" [%1]").arg(effectiveButtons().join(QStringLiteral(", ")));
  if (!suppressionKey.isEmpty()) text += QStringLiteral(" (suppression key %1)").arg(suppressionKey);
  return text;
}

// --- ModalRunner -------------------------------------------------------------------------

ModalRunner& ModalRunner::current() {
  // The reference is good only while something owns this runner: once setCurrent replaces it, the
  // shared pointer handed back may be its last owner.
  auto& slot = currentSlot();
  if (!slot) slot = std::make_shared<QtModalRunner>();
  return *slot;
}

std::shared_ptr<ModalRunner> ModalRunner::setCurrent(std::shared_ptr<ModalRunner> runner) {
  // previous is null when the slot has not been filled yet. Giving that null back, as Scope does,
  // makes the next current() build a new Qt runner.
  auto previous = std::move(currentSlot());
  currentSlot() = std::move(runner);
  return previous;
}

bool ModalRunner::stopModal(QWidget* widget, int code) {
  // The walk starts at widget itself, so a dialog can be passed too, and it ends the nearest
  // dialog around it. A null widget gives false.
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* dialog = qobject_cast<QDialog*>(w)) {
      dialog->done(code);
      return true;
    }
  }
  return false;
}

void ModalRunner::applySuppression(const Alert& alert, int response, bool ticked) {
  if (!alert.suppressionKey.isEmpty() && ticked && response == kAlertFirstButtonReturn) {
    UserDefaults::standard().set(alert.suppressionKey, false);
  }
}

// --- QtModalRunner -----------------------------------------------------------------------

std::unique_ptr<QDialog> QtModalRunner::makeAlertBox(const Alert& alert, QWidget* parent) {
  // The unique pointer owns the box even when it has a parent. Callers that show it without
  // blocking must release it and delete it after it finishes.
  auto box = std::make_unique<QMessageBox>(parent);
  box->setObjectName(QStringLiteral("alert"));
  // Texts may hold note titles and folder names: never read them as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(alert.message);
  box->setInformativeText(alert.informative);
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
  }
  // This label exists only once informative text is set, so the lookup has to follow
  // setInformativeText.
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    informative->setTextFormat(Qt::PlainText);
  }
  switch (alert.style) {
    case AlertStyle::Warning: box->setIcon(QMessageBox::Warning); break;
    case AlertStyle::Informational: box->setIcon(QMessageBox::Information); break;
    case AlertStyle::Critical: box->setIcon(QMessageBox::Critical); break;
  }
  const QStringList titles = alert.effectiveButtons();
  for (int i = 0; i < titles.size(); ++i) {
    // The first button keeps the accept role even when it is titled "Cancel". For {"Delete",
    // "Cancel"}, Delete gets accept, and Cancel gets reject and the Escape key.
    const bool cancel = i > 0 && isCancelTitle(titles[i]);
    QMessageBox::ButtonRole role =
        i == 0 ? QMessageBox::AcceptRole : (cancel ? QMessageBox::RejectRole : QMessageBox::ActionRole);
    QPushButton* button = box->addButton(titles[i], role);
    button->setObjectName(QStringLiteral("alertButton%1").arg(i));
    button->setProperty("alertIndex", i);
    // For a destructive {"Delete", "Cancel"} this is passed over, and the check at the end of the
    // loop makes Cancel, index 1, the default.
    if (i == 0 && !alert.destructive) box->setDefaultButton(button);
    if (cancel) box->setEscapeButton(button);
    // A destructive alert's safe answer is its last button (Cancel, where there is one).
    if (alert.destructive && i == titles.size() - 1 && i > 0) box->setDefaultButton(button);
  }
  if (titles.size() == 1) box->setEscapeButton(box->buttons().constFirst());
  if (!alert.suppressionKey.isEmpty()) {
    auto* check = new QCheckBox(L(QStringLiteral("Application"), QStringLiteral("alert.suppression.title"),
                                  QStringLiteral("Do not ask again")));
    check->setObjectName(QStringLiteral("alertSuppressionButton"));
    box->setCheckBox(check);
  }
  return box;
}

int QtModalRunner::run(QDialog& dialog) {
  return dialog.exec();
}

int QtModalRunner::runAlert(const Alert& alert) {
  // The box has to outlive exec, since the clicked button and the check box are read from it after
  // it has closed. The static cast holds because makeAlertBox always builds a QMessageBox.
  auto dialog = makeAlertBox(alert, nullptr);
  auto* box = static_cast<QMessageBox*>(dialog.get());
  box->exec();
  const int response = responseOf(*box, static_cast<int>(alert.effectiveButtons().size()));
  applySuppression(alert, response, suppressionTicked(*box));
  return response;
}

// Drops the answer runAlert gives. ScriptedModalRunner does not override this, so in tests a
// notice uses up the next scripted alert answer.
void ModalRunner::showNotice(const Alert& alert) { runAlert(alert); }

namespace {

// Gives the activation that comes with a notice's showing back to the window the user was
// typing in. A notice activated later (a click, a window switch) keeps it.
class HandBackActivation final : public QObject {
 public:
  // The filter is a child of the notice and dies with it. The window and the focus widget may be
  // destroyed earlier; the QPointers then turn null.
  HandBackActivation(QWidget* notice, QWidget* window, QWidget* focus)
      : QObject(notice), window_(window), focus_(focus) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::WindowActivate) return false;
    watched->removeEventFilter(this);
    // Deleted later because the object is still running its own eventFilter here.
    deleteLater();
    if (QApplication::mouseButtons() != Qt::NoButton || !window_) return false;  // clicked into
    window_->activateWindow();
    if (focus_) focus_->setFocus(Qt::ActiveWindowFocusReason);
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QPointer<QWidget> focus_;
};

}  // namespace

void QtModalRunner::showNotice(const Alert& alert) {
  // A modal alert that pops up while someone types takes the next keys: a space or a Return
  // meant for the note answers it, and the letters before are lost. A notice is not modal, is
  // shown without being activated, and where the window manager activates it all the same the
  // activation goes back to the window typed in.
  auto* box = static_cast<QMessageBox*>(makeAlertBox(alert, nullptr).release());
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  // The active window and the focus widget must be read before show, while they still belong to
  // the user's work. When no window of the application is active, there is nothing to hand back to
  // and no filter is installed.
  if (QWidget* typingIn = QApplication::activeWindow())
    box->installEventFilter(new HandBackActivation(box, typingIn, QApplication::focusWidget()));
  const int count = static_cast<int>(alert.effectiveButtons().size());
  // alert is captured by value because the caller's object may be gone when the user answers. The
  // answer itself goes nowhere, but a ticked box is still honoured.
  QObject::connect(box, &QDialog::finished, box, [box, alert, count](int) {
    applySuppression(alert, responseOf(*box, count), suppressionTicked(*box));
    box->deleteLater();
  });
  box->show();
}

void QtModalRunner::beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) {
  auto* box = static_cast<QMessageBox*>(makeAlertBox(alert, window).release());
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  const int count = static_cast<int>(alert.effectiveButtons().size());
  // The suppression value is stored before the completion runs, so the completion already reads
  // the new setting. deleteLater waits for the event loop, so the box still exists during the
  // completion.
  QObject::connect(box, &QDialog::finished, box, [box, alert, count, completion = std::move(completion)](int) {
    const int response = responseOf(*box, count);
    applySuppression(alert, response, suppressionTicked(*box));
    box->deleteLater();
    if (completion) completion(response);
  });
  box->open();
}

// Unlike an alert's box, the dialog is not deleted here when it finishes, so it can be shown
// again. setParent gets the window flags along because the plain overload would embed the dialog
// in the window as an ordinary child.
void QtModalRunner::beginSheet(QDialog& dialog, QWidget* window, std::function<void(int)> completion) {
  // A dialog without a parent becomes the window's (window modality needs one); a dialog that
  // has another owner keeps it.
  if (window && !dialog.parentWidget()) dialog.setParent(window, dialog.windowFlags() | Qt::Dialog);
  dialog.setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  // The handler needs the handle that connect returns only after the handler has been built, so
  // the two share it through a pointer that is filled in afterwards.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(&dialog, &QDialog::finished, &dialog,
                                 [connection, completion = std::move(completion)](int code) {
                                   // Disconnecting makes this completion run once. Without it, a
                                   // dialog shown a second time would call the old completion
                                   // along with the new one.
                                   QObject::disconnect(*connection);
                                   if (completion) completion(code);
                                 });
  dialog.open();
}

QStringList QtModalRunner::runOpenPanel(const OpenPanelRequest& request, QWidget* parent) {
  return detail::execOpenPanel(request, parent);
}

std::optional<QString> QtModalRunner::runSavePanel(const SavePanelRequest& request, QWidget* parent) {
  return detail::execSavePanel(request, parent);
}

void QtModalRunner::beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                                        std::function<void(const QStringList&)> completion) {
  detail::openPanelSheet(request, window, std::move(completion));
}

void QtModalRunner::beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                                        std::function<void(const std::optional<QString>&)> completion) {
  detail::savePanelSheet(request, window, std::move(completion));
}

// --- ScriptedModalRunner -----------------------------------------------------------------

ScriptedModalRunner::ScriptedModalRunner(FailureHandler onFailure) : onFailure_(std::move(onFailure)) {}

ScriptedModalRunner::~ScriptedModalRunner() {
  // Leftover answers mean that an expected prompt did not appear; an unused alert and dialog are
  // reported as "alert, dialog". The handler runs inside a destructor here, so it must not throw.
  if (!script_.empty() && onFailure_) {
    QStringList kinds;
    for (const Answer& a : script_) kinds << kindName(a.kind);
    onFailure_(QStringLiteral("Scripted answers never asked for: %1").arg(kinds.join(QStringLiteral(", "))));
  }
}

QString ScriptedModalRunner::kindName(Kind kind) {
  switch (kind) {
    case Kind::Alert: return QStringLiteral("alert");
    case Kind::Dialog: return QStringLiteral("dialog");
    case Kind::OpenPanel: return QStringLiteral("open panel");
    case Kind::SavePanel: return QStringLiteral("save panel");
  }
  return {};
}

// An empty messageContains skips the message check. The response is checked in runAlert, because
// the number of buttons is not known before the alert appears.
void ScriptedModalRunner::answerAlert(int response, bool tickSuppression, const QString& messageContains) {
  Answer a;
  a.kind = Kind::Alert;
  a.response = response;
  a.tickSuppression = tickSuppression;
  a.messageContains = messageContains;
  script_.push_back(std::move(a));
}

void ScriptedModalRunner::answerDialog(std::function<int(QDialog&)> handler) {
  Answer a;
  a.kind = Kind::Dialog;
  a.dialogHandler = std::move(handler);
  script_.push_back(std::move(a));
}

void ScriptedModalRunner::answerOpenPanel(QStringList paths) {
  Answer a;
  a.kind = Kind::OpenPanel;
  a.paths = std::move(paths);
  script_.push_back(std::move(a));
}

void ScriptedModalRunner::answerSavePanel(std::optional<QString> path) {
  Answer a;
  a.kind = Kind::SavePanel;
  a.path = std::move(path);
  script_.push_back(std::move(a));
}

std::optional<ScriptedModalRunner::Answer> ScriptedModalRunner::take(Kind kind, const QString& shown) {
  // A wrong kind leaves the script as it is: with a dialog answer in front, an alert is reported
  // as unexpected and the dialog answer still waits for its dialog.
  if (script_.empty() || script_.front().kind != kind) {
    if (onFailure_) {
      const QString next = script_.empty() ? QStringLiteral("nothing") : kindName(script_.front().kind);
      onFailure_(QStringLiteral("Unexpected %1 %2 (next scripted answer: %3)").arg(kindName(kind), shown, next));
    }
    return std::nullopt;
  }
  Answer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

int ScriptedModalRunner::runAlert(const Alert& alert) {
  // Recorded before the script is asked, so shownAlerts also holds alerts without a scripted
  // answer.
  shownAlerts_.push_back(alert);
  const int count = static_cast<int>(alert.effectiveButtons().size());
  const int fallback = kAlertFirstButtonReturn + count - 1;
  const auto answer = take(Kind::Alert, alert.description());
  if (!answer) return fallback;
  // With two buttons, 1000 and 1001 pass and 1002 is reported. The answer has already left the
  // script by now, so a bad one is not tried again on the next alert.
  if (answer->response < kAlertFirstButtonReturn || answer->response >= kAlertFirstButtonReturn + count) {
    if (onFailure_) {
      onFailure_(QStringLiteral("Scripted answer %1 is not a button of the alert %2")
                     .arg(answer->response)
                     .arg(alert.description()));
    }
    return fallback;
  }
  if (!answer->messageContains.isEmpty() && !alert.message.contains(answer->messageContains)) {
    if (onFailure_) {
      onFailure_(QStringLiteral("Scripted answer for an alert saying \"%1\" met the alert %2")
                     .arg(answer->messageContains, alert.description()));
    }
    return fallback;
  }
  // This mismatch is reported but does not change the answer; applySuppression ignores the tick
  // because the key is empty.
  if (answer->tickSuppression && alert.suppressionKey.isEmpty() && onFailure_) {
    onFailure_(QStringLiteral("Scripted answer ticks the suppression box of an alert without one: %1")
                   .arg(alert.description()));
  }
  applySuppression(alert, answer->response, answer->tickSuppression);
  return answer->response;
}

void ScriptedModalRunner::beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) {
  const int response = runAlert(alert);
  if (completion) completion(response);
}

int ScriptedModalRunner::run(QDialog& dialog) {
  ++dialogCount_;
  const QString shown = QStringLiteral("\"%1\" (%2)").arg(dialog.windowTitle(), dialog.objectName());
  const auto answer = take(Kind::Dialog, shown);
  // The dialog is not shown by this method: the handler works on the object directly, and what it
  // returns is the stop code, whatever result the dialog itself holds.
  if (!answer || !answer->dialogHandler) return QDialog::Rejected;
  return answer->dialogHandler(dialog);
}

void ScriptedModalRunner::beginSheet(QDialog& dialog, QWidget*, std::function<void(int)> completion) {
  const int code = run(dialog);
  if (completion) completion(code);
}

QStringList ScriptedModalRunner::runOpenPanel(const OpenPanelRequest& request, QWidget*) {
  shownOpenPanels_.push_back(request);
  const auto answer = take(Kind::OpenPanel, QStringLiteral("\"%1\" / \"%2\"").arg(request.title, request.message));
  if (!answer) return {};
  // Both checks only report; the scripted paths are returned all the same. An empty list, the
  // scripted cancel, passes both.
  for (const QString& path : answer->paths) {
    if (!panelAccepts(request, path) && onFailure_) {
      onFailure_(QStringLiteral("Scripted open panel answer %1 is not something the panel \"%2\" lets the user choose")
                     .arg(path, request.title));
    }
  }
  if (answer->paths.size() > 1 && !request.allowsMultipleSelection && onFailure_) {
    onFailure_(QStringLiteral("Scripted open panel answer chooses several items in the single-choice panel \"%1\"")
                   .arg(request.title));
  }
  return answer->paths;
}

std::optional<QString> ScriptedModalRunner::runSavePanel(const SavePanelRequest& request, QWidget*) {
  shownSavePanels_.push_back(request);
  const auto answer = take(Kind::SavePanel, QStringLiteral("\"%1\" (name \"%2\")").arg(request.title, request.nameFieldValue));
  // An unscripted panel and a scripted cancel both reach the caller as nullopt; only the first
  // calls the failure handler.
  if (!answer) return std::nullopt;
  return answer->path;
}

void ScriptedModalRunner::beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                                              std::function<void(const QStringList&)> completion) {
  const QStringList paths = runOpenPanel(request, window);
  if (completion) completion(paths);
}

void ScriptedModalRunner::beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                                              std::function<void(const std::optional<QString>&)> completion) {
  const auto path = runSavePanel(request, window);
  if (completion) completion(path);
}

}  // namespace brimwald
