#include "editor/PhotoWindowController.h"

#include "kit/UserDefaults.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace brimwald {

namespace {
const QString kUseAutoSaveName = QStringLiteral("UsePhotoWindowAutoSaveName");
const QString kFrameKey = QStringLiteral("PhotoWindowFrame");
}  // namespace

PhotoWindowController::PhotoWindowController(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint), viewController_(new PhotoViewController(this)) {
  setObjectName(QStringLiteral("photoWindow"));
  setWindowTitle(QString());
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor::fromRgbF(0.1, 0.1, 0.1));
  setPalette(dark);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(viewController_);
  resize(800, 600);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) {
      if (isVisible()) {
        hiddenByDeactivation_ = true;
        hide();
      }
    } else if (hiddenByDeactivation_) {
      hiddenByDeactivation_ = false;
      show();
    }
  });
}

PhotoWindowController::~PhotoWindowController() = default;

void PhotoWindowController::showAttachments(std::shared_ptr<Paperclips> paperclips, int index, const QRect& rect,
                                            UserDefaults& defaults, PhotoViewController::DataLoader loader,
                                            std::function<void()> close) {
  defaults_ = &defaults;
  viewController_->initialPaperclipIndex = index;
  viewController_->setPaperclips(std::move(paperclips));
  viewController_->setDataLoader(std::move(loader));
  viewController_->setCloseHandler(std::move(close));
  if (!defaults.boolValue(kUseAutoSaveName)) {
    if (rect.isValid()) setGeometry(rect);
    defaults.set(kUseAutoSaveName, true);
  } else if (const QRect saved = defaults.object(kFrameKey).toRect(); saved.isValid()) {
    setGeometry(saved);
  }
  show();
  viewController_->configureView();
}

void PhotoWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PhotoWindowController::closeEvent(QCloseEvent* event) {
  viewController_->viewWillDisappear();
  if (defaults_) defaults_->set(kFrameKey, geometry());
  QWidget::closeEvent(event);
}

}  // namespace brimwald
