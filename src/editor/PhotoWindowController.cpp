/*
 * Hosts the attachment viewer in a floating window and decides where that window appears. Showing
 * attachments hands the caller's data and callbacks to the embedded view controller, picks a
 * frame, shows the window and then configures the content. Closing stops the content and stores
 * the frame through the defaults kept from that show call, so those defaults must outlive the
 * window.
 */
#include "editor/PhotoWindowController.h"

#include "kit/UserDefaults.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace brimwald {

namespace {
const QString kUseAutoSaveName = QStringLiteral("UsePhotoWindowAutoSaveName");
const QString kFrameKey = QStringLiteral("PhotoWindowFrame");

// The first frame comes from the editor's bounds less a margin, which in a narrow editor pane
// leaves a sliver: the window is at least this size, around the same centre, on the screen.
constexpr QSize kSmallestFirstFrame(480, 360);

QRect firstFrame(QRect rect) {
  const QPoint centre = rect.center();
  // Each side grows on its own: 300 x 700 becomes 480 x 700. setSize keeps the top left corner,
  // hence the centre taken beforehand and restored after.
  rect.setSize(rect.size().expandedTo(kSmallestFirstFrame));
  rect.moveCenter(centre);
  const QScreen* screen = QGuiApplication::screenAt(centre);
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return rect;
  const QRect available = screen->availableGeometry();
  rect.setSize(rect.size().boundedTo(available.size()));
  // QRect::right() is left + width - 1, so the 1 is added back: on an area from 0 to 1919, a 480
  // wide window gets a left of at most 1440. Bounding the size first keeps clamp's upper limit
  // from falling below its lower one.
  rect.moveLeft(std::clamp(rect.left(), available.left(), available.right() + 1 - rect.width()));
  rect.moveTop(std::clamp(rect.top(), available.top(), available.bottom() + 1 - rect.height()));
  return rect;
}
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
      // Only a window visible at this moment sets the flag, so coming back does not show one that
      // was already hidden.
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
    if (rect.isValid()) setGeometry(firstFrame(rect));
    // Set even when rect is invalid; the constructor's 800 x 600 size then stays.
    defaults.set(kUseAutoSaveName, true);
  } else if (const QRect saved = defaults.object(kFrameKey).toRect(); saved.isValid()) {
    setGeometry(saved);
  }
  show();
  // Runs last because the set-up happens once and needs the index, paperclips and loader given
  // above.
  viewController_->configureView();
}

void PhotoWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    // Goes through closeEvent, so Escape stores the frame too.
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
