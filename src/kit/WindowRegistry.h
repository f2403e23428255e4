#pragma once
// The application's ordinary windows (viewers, note windows, preferences, attachment viewer)
// in the order the user last brought them forward, with their window identifiers.
//
// A window joins with add(); from then on showing or activating it moves it to the front, and
// closing it (a close event that was accepted) emits willClose(window) while the window still
// exists, then drops it. A window destroyed without being closed is dropped silently.
// orderedWindows() is the front-to-back list of the registered windows that are visible; the
// front window is its first element. The menus (Commands) ask it which window is in front,
// restoration saves its list, and the application's will-close handlers forget controllers.
//
// Window identifiers are the restoration identifiers: "ViewerWindow:<UUID>", "NoteWindow:<note
// identifier>", "NewNoteWindow:<UUID>", "PreferencesWindow:" (see WindowHelpers.h).
//
// Threads: main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

namespace brimwald {

class WindowRegistry : public QObject {
  Q_OBJECT
 public:
  explicit WindowRegistry(QObject* parent = nullptr);
  ~WindowRegistry() override;

  // The process's registry.
  static WindowRegistry& shared();

  // Registers a top-level window (again: updates its identifier). A window already shown goes
  // in front; a hidden one counts as in front from its next show or activation.
  void add(QWidget* window, const QString& identifier = {});
  // Forgets the window without emitting willClose.
  void remove(QWidget* window);
  bool contains(const QWidget* window) const;

  QString identifier(const QWidget* window) const;
  void setIdentifier(QWidget* window, const QString& identifier);
  // The registered window with this identifier, or null.
  QWidget* windowWithIdentifier(const QString& identifier) const;

  // Visible registered windows, front to back.
  std::vector<QWidget*> orderedWindows() const;
  // Every registered window, visible or not, front to back.
  std::vector<QWidget*> allWindows() const;
  // The first of orderedWindows(), or null.
  QWidget* frontWindow() const;

  // Shows, raises and activates the window and puts it in front.
  void bringToFront(QWidget* window);
  // Puts the window in front of the order without touching the window (for callers that
  // activate it themselves and for tests on platforms without activation).
  void markFront(QWidget* window);

 signals:
  // The window is closing; it still exists and is still registered while this runs.
  void willClose(QWidget* window);
  // The window came to the front (shown or activated).
  void windowActivated(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QPointer<QWidget> window;
    QString identifier;
    bool closing = false;
  };
  Entry* find(const QWidget* window);
  const Entry* find(const QWidget* window) const;
  void moveToFront(QWidget* window);
  void prune() const;

  mutable std::vector<Entry> entries_;  // front to back
};

}  // namespace brimwald
