#pragma once
// The empty-state placard: a picture above a short message, centred on a plain background
// ("No Note Selected", "Multiple Notes Selected").
//
// The caller chooses the picture (by name, among the application's pictures) and the message
// before the view is first asked for; they are applied once, when the view is made, and later
// calls change nothing visible. Background colour, top margin and picture size may change
// afterwards. The view is made on the first call to `view()`; the caller puts it into its
// layout (which then owns it). A view never placed anywhere goes with the controller.
// Main thread only.

#include "kit/PlacardView.h"

#include <QObject>
#include <QPointer>

class QLabel;
class QSpacerItem;
class QVBoxLayout;

namespace brimwald {

class PlacardViewController : public QObject {
  Q_OBJECT

 public:
  explicit PlacardViewController(QObject* parent = nullptr);
  ~PlacardViewController() override;

  void useImageNamed(const QString& name) { imageName_ = name; }
  void useLabel(const QString& label) { label_ = label; }

  // The placard's view, made (with picture and message) on the first call.
  PlacardView* view();
  bool isViewLoaded() const { return loaded_; }

  // Colours the placard (making the view if needed) and redraws it.
  void useBackgroundColor(const QColor& color);
  // Distance of the content from the top, and the picture's size, in points.
  void specifyTopMargin(double points);
  void specifyImageWidth(double points);
  void specifyImageHeight(double points);

  QLabel* imageView() const { return imageView_; }
  QLabel* labelTextField() const { return labelTextField_; }

 private:
  void loadView();
  void applyImageSize();

  QString imageName_;
  QString label_;
  bool loaded_ = false;
  QPointer<PlacardView> view_;
  QLabel* imageView_ = nullptr;
  QLabel* labelTextField_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QSize imageSize_{64, 64};
};

}  // namespace brimwald
