#pragma once
// The attachment viewer's window: a floating tool window that stays on top, dark, hidden while
// the application is inactive and shown again when it comes back. Its content is a
// PhotoViewController.
//
// How the application opens and closes it (it keeps at most one):
//   auto* viewer = new PhotoWindowController;            // replaces (and closes) any earlier one
//   viewer->showAttachments(paperclips, index, rect, defaults, loader, [app] { app->closePhotoViewer(); });
//   ...
//   viewer->close(); viewer->deleteLater();              // closePhotoViewer
// The rectangle places the window the first time any viewer is shown
// ("UsePhotoWindowAutoSaveName" false); later the last frame ("PhotoWindowFrame") is used.
//
// Main thread only.

#include "editor/PhotoViewController.h"

#include <QWidget>

namespace brimwald {

class UserDefaults;

class PhotoWindowController final : public QWidget {
  Q_OBJECT
 public:
  explicit PhotoWindowController(QWidget* parent = nullptr);
  ~PhotoWindowController() override;

  PhotoViewController* viewController() const { return viewController_; }

  void showAttachments(std::shared_ptr<Paperclips> paperclips, int index, const QRect& rect, UserDefaults& defaults,
                       PhotoViewController::DataLoader loader, std::function<void()> close);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape closes the window.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  PhotoViewController* viewController_;
  UserDefaults* defaults_ = nullptr;
  bool hiddenByDeactivation_ = false;
};

}  // namespace brimwald
