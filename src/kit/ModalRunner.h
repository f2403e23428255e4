#pragma once
// Every prompt of the application goes through one presenter: modal dialogs, alerts, alert sheets
// and file panels. The application runs QtModalRunner; tests install a ScriptedModalRunner that
// answers from a script and never blocks.
//
//   Alert alert{L("Application", "delete-note-sheet.question", "Delete this note?"), info,
//               {L(..., "Delete"), L(..., "Cancel")}, "ShowNoteDeletionConfirmation"};
//   ModalRunner::current().beginSheet(alert, window(), [this](int response) {
//     if (response == kAlertFirstButtonReturn) moveToTrash();
//   });
//
// Alerts answer 1000 + the index of the chosen button (the first button is the default button,
// unless the alert is destructive; a button titled "Cancel" also answers the Escape key). With a suppression key the alert shows a
// "Do not ask again" check box; when the user ticks it and answers with the first button, false
// is stored under that key in UserDefaults::standard() before the answer is delivered. Any other
// answer leaves the key alone.
//
// Modal dialogs end with a stop code: code inside the dialog calls ModalRunner::stopModal(this,
// code) (QDialog::done) and run() returns that code.
//
// Threads: main thread only. Timers (KitTimer) and main-queue tasks keep running while a modal
// dialog or alert of QtModalRunner is up.

#include "kit/FilePanels.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace brimwald {

inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kAlertThirdButtonReturn = 1002;

enum class AlertStyle { Warning, Informational, Critical };

struct Alert {
  QString message;            // the bold question or statement
  QString informative;        // the smaller explanation under it; may be empty
  QStringList buttons;        // titles, first = default; empty: one "OK" button
  QString suppressionKey;     // a user-defaults key; non-empty: the "Do not ask again" box shows
  AlertStyle style = AlertStyle::Warning;
  // The first button deletes or empties something: Return does not choose it. The last button
  // (usually "Cancel", which Escape answers too) is the default instead.
  bool destructive = false;

  // The titles the alert shows ("OK" alone when buttons is empty).
  QStringList effectiveButtons() const;
  // "message / informative [Button1, Button2]" for logs and test failures.
  QString description() const;
};

class ModalRunner {
 public:
  virtual ~ModalRunner() = default;

  // Runs the dialog application-modal until it ends; returns its stop code.
  virtual int run(QDialog& dialog) = 0;
  // Runs the alert application-modal; returns 1000 + the chosen button's index.
  virtual int runAlert(const Alert& alert) = 0;
  // Shows the alert window-modal on window (application-modal when window is null); the
  // completion gets 1000 + the button's index once the user answers.
  virtual void beginSheet(const Alert& alert, QWidget* window, std::function<void(int response)> completion) = 0;
  // Shows an alert that comes unasked (a report from sync) without taking the keyboard: it
  // waits beside the windows until it is clicked or given the focus, and what the user is
  // typing goes on into the window it was typed in. The user's answer is not reported. The
  // default runs it as runAlert does.
  virtual void showNotice(const Alert& alert);
  // Shows the dialog window-modal on window; the completion gets its stop code when it ends.
  // The dialog is not deleted; one without a parent becomes a child of window.
  virtual void beginSheet(QDialog& dialog, QWidget* window, std::function<void(int code)> completion) = 0;

  // File panels (see FilePanels.h).
  virtual QStringList runOpenPanel(const OpenPanelRequest& request, QWidget* parent) = 0;
  virtual std::optional<QString> runSavePanel(const SavePanelRequest& request, QWidget* parent) = 0;
  virtual void beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                                   std::function<void(const QStringList&)> completion) = 0;
  virtual void beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                                   std::function<void(const std::optional<QString>&)> completion) = 0;

  // The presenter in use: a QtModalRunner unless another one was installed.
  static ModalRunner& current();
  // Installs runner (null: back to the Qt one); returns the one replaced.
  static std::shared_ptr<ModalRunner> setCurrent(std::shared_ptr<ModalRunner> runner);

  // Ends the modal run of the dialog that holds widget (QDialog::done(code)); false when the
  // widget is in no dialog.
  static bool stopModal(QWidget* widget, int code);

  // Installs a runner for a scope and puts the previous one back afterwards.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<ModalRunner> runner) : previous_(setCurrent(std::move(runner))) {}
    ~Scope() { setCurrent(std::move(previous_)); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<ModalRunner> previous_;
  };

 protected:
  // Stores false under the alert's suppression key when the box was ticked and the answer is
  // the first button.
  static void applySuppression(const Alert& alert, int response, bool suppressionTicked);
};

// The application's presenter: QDialog::exec, QMessageBox, QFileDialog.
class QtModalRunner final : public ModalRunner {
 public:
  int run(QDialog& dialog) override;
  int runAlert(const Alert& alert) override;
  void showNotice(const Alert& alert) override;
  void beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) override;
  void beginSheet(QDialog& dialog, QWidget* window, std::function<void(int)> completion) override;
  QStringList runOpenPanel(const OpenPanelRequest& request, QWidget* parent) override;
  std::optional<QString> runSavePanel(const SavePanelRequest& request, QWidget* parent) override;
  void beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                           std::function<void(const QStringList&)> completion) override;
  void beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                           std::function<void(const std::optional<QString>&)> completion) override;

  // The message box the alert is shown in (not yet shown), for tests and screenshots. Its
  // buttons carry the object names "alertButton0", "alertButton1", ...; the suppression box
  // is "alertSuppressionButton".
  static std::unique_ptr<QDialog> makeAlertBox(const Alert& alert, QWidget* parent);
};

// The test double: every prompt takes the next scripted answer, in order. An unscripted prompt,
// a prompt of another kind than the next answer, or an answer that is not one of the buttons
// offered calls the failure handler with the prompt's text and buttons (tests pass a handler
// that fails the test) and then answers the last button (usually "Cancel"), or cancels.
// Sheet completions run before beginSheet returns.
//
//   auto alerts = std::make_shared<ScriptedModalRunner>(
//       [](const QString& m) { ADD_FAILURE() << m.toStdString(); });
//   ModalRunner::Scope scope(alerts);
//   alerts->answerAlert(kAlertSecondButtonReturn);
class ScriptedModalRunner final : public ModalRunner {
 public:
  using FailureHandler = std::function<void(const QString& message)>;
  explicit ScriptedModalRunner(FailureHandler onFailure);
  // Reports answers that were scripted but never asked for.
  ~ScriptedModalRunner() override;

  // The next alert answers response (1000 + index); with tickSuppression the "Do not ask again"
  // box counts as ticked. messageContains, when given, must be part of the alert's message.
  void answerAlert(int response, bool tickSuppression = false, const QString& messageContains = {});
  // The next dialog is handed to handler, which may fill its fields (find them by objectName)
  // and returns the stop code.
  void answerDialog(std::function<int(QDialog&)> handler);
  // The next open panel chooses these paths (empty: cancelled).
  void answerOpenPanel(QStringList paths);
  // The next save panel chooses this path (nothing: cancelled).
  void answerSavePanel(std::optional<QString> path);

  // Everything shown so far, in order.
  const std::vector<Alert>& shownAlerts() const { return shownAlerts_; }
  const std::vector<OpenPanelRequest>& shownOpenPanels() const { return shownOpenPanels_; }
  const std::vector<SavePanelRequest>& shownSavePanels() const { return shownSavePanels_; }
  int dialogCount() const { return dialogCount_; }
  // Scripted answers not used yet.
  int pendingAnswers() const { return static_cast<int>(script_.size()); }

  int run(QDialog& dialog) override;
  int runAlert(const Alert& alert) override;
  void beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) override;
  void beginSheet(QDialog& dialog, QWidget* window, std::function<void(int)> completion) override;
  QStringList runOpenPanel(const OpenPanelRequest& request, QWidget* parent) override;
  std::optional<QString> runSavePanel(const SavePanelRequest& request, QWidget* parent) override;
  void beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                           std::function<void(const QStringList&)> completion) override;
  void beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                           std::function<void(const std::optional<QString>&)> completion) override;

 private:
  enum class Kind { Alert, Dialog, OpenPanel, SavePanel };
  struct Answer {
    Kind kind = Kind::Alert;
    int response = 0;
    bool tickSuppression = false;
    QString messageContains;
    std::function<int(QDialog&)> dialogHandler;
    QStringList paths;
    std::optional<QString> path;
  };
  static QString kindName(Kind kind);
  // Takes the next answer when it is of this kind; otherwise reports what was shown.
  std::optional<Answer> take(Kind kind, const QString& shown);

  FailureHandler onFailure_;
  std::deque<Answer> script_;
  std::vector<Alert> shownAlerts_;
  std::vector<OpenPanelRequest> shownOpenPanels_;
  std::vector<SavePanelRequest> shownSavePanels_;
  int dialogCount_ = 0;
};

}  // namespace brimwald
