#pragma once
// What the windows of one run leave for the next launch: per window its identifier, its
// geometry and a small state map, front to back.
//
// The application saves the list when it quits (and may save it at any time); at the next
// launch, once the store is open, it reads the list and remakes each window from its identifier
// (WindowHelpers.h prefixes), then hands the window its geometry and state map. State values are
// integers, strings and string lists: identifiers, sort choices, split positions. A note's text,
// title or summary never goes in here: this file is not encrypted.
//
// File: <Paths::stateHome()>/Brimwald/WindowRestoration.json, written atomically (a temporary
// file in the same folder, flushed, renamed over the old one), mode 0600, folder mode 0700.
//
//   {
//     "version": 1,
//     "windows": [                          // front to back
//       { "identifier": "ViewerWindow:6F1C...",   // non-empty string, required
//         "geometry": "<base64>",                  // QWidget::saveGeometry(), may be absent
//         "state": { "SortTag": 3,                          // integer
//                    "SelectedFolder": "Folder-1A2B...",    // string
//                    "ExpandedFolders": ["Folder-A"] } }    // list of strings
//     ]
//   }
//
// Reading: a missing, unreadable or damaged file, or another "version", gives no windows; a
// window entry without a usable identifier is skipped; a state value of any other kind (a
// fraction, a Boolean, an object, a list holding a non-string) is skipped. Never change the
// meaning of version 1; add version 2 instead.
//
// Threads: any thread, one call at a time per file (the application uses the main thread).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

class QWidget;

namespace brimwald {

struct WindowRestoration {
  QString identifier;
  QByteArray geometry;   // QWidget::saveGeometry(); empty: none saved
  QVariantMap state;     // values: qint64/int, QString, QStringList

  friend bool operator==(const WindowRestoration&, const WindowRestoration&) = default;
};

class RestorationStore {
 public:
  // The default file, read from the environment at each call.
  static QString defaultFilePath();

  explicit RestorationStore(QString filePath = defaultFilePath());

  const QString& filePath() const { return filePath_; }

  // Replaces the saved list (front to back). Values of other kinds in a state map are left out.
  // Returns false when the file could not be written (the old one is then left as it was).
  bool save(const std::vector<WindowRestoration>& windowsFrontToBack) const;
  // The saved list, front to back; empty when there is none or it is damaged.
  std::vector<WindowRestoration> load() const;
  // Removes the saved list.
  void clear() const;

  // Geometry helpers for callers: capture and apply QWidget geometry (a damaged or empty
  // geometry leaves the window as it is and returns false).
  static QByteArray captureGeometry(const QWidget& window);
  static bool applyGeometry(QWidget& window, const QByteArray& geometry);

 private:
  QString filePath_;
};

}  // namespace brimwald
