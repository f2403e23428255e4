/*
 * Hosts the tabbed preferences panes in a window of their own and gives that window its starting
 * size and place. The constructor builds the tabs first, because the sizing step reads the height
 * the first pane recorded while it was made. Later size changes come from the panes as they show.
 * The selected tab travels through a small state map, and a cover can be laid over the tabs while
 * they are disabled.
 */
#include "app/PrefsWindowController.h"

#include "app/PrefsViewController.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Localization.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// One flag for the whole process, so only the first window made is centred until
// setFirstWindowLoad(true) arms it again.
bool& firstWindowLoad() {
  static bool first = true;
  return first;
}

}  // namespace

bool PrefsWindowController::isFirstWindowLoad() { return firstWindowLoad(); }
void PrefsWindowController::setFirstWindowLoad(bool first) { firstWindowLoad() = first; }

PrefsWindowController::PrefsWindowController(PrefsDependencies dependencies, QWidget* parent)
    : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("preferencesWindow"));
  setWindowTitle(L(QStringLiteral("Application"), QStringLiteral("preferences.window.title"), QStringLiteral("Preferences"),
                   QStringLiteral("Title of the preferences window.")));
  auto services = std::make_shared<const PrefsServices>(std::move(dependencies));
  prefs_ = new PrefsViewController(services, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The panes set the window's size (one fixed size per pane), not the layout.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addWidget(prefs_);
  windowDidLoad();
}

PrefsWindowController::~PrefsWindowController() = default;

// The window is not visible yet, so chromeHeight() answers from size hints rather than measured
// widgets. The flag is cleared before the screen lookup, so a first load without a screen still
// uses it up.
void PrefsWindowController::windowDidLoad() {
  auto* first = qobject_cast<PrefsPane*>(prefs_->widget(0));
  const int height = prefs_->chromeHeight() + (first ? first->initialViewHeight() : 0);
  setFixedSize(kWindowWidth, height);
  if (!firstWindowLoad()) return;
  firstWindowLoad() = false;
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame(QPoint(), size());
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

void PrefsWindowController::selectTabWithIdentifier(const QString& identifier) {
  prefs_->selectTabWithIdentifier(identifier);
}

QVariantMap PrefsWindowController::restorationState() const {
  return {{QString::fromLatin1(kSelectedTabIndexKey), prefs_->selectedTabIndex()}};
}

void PrefsWindowController::restoreState(const QVariantMap& state) {
  const QVariant value = state.value(QString::fromLatin1(kSelectedTabIndexKey));
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
      bool ok = false;
      const qlonglong index = value.toLongLong(&ok);
      // The range is checked at 64 bits, before narrowing: 4294967296 is rejected here, whereas
      // cast to int it would become 0 and select the first tab.
      if (ok && index >= 0 && index < prefs_->count()) prefs_->setSelectedTabIndex(int(index));
      break;
    }
    default:
      break;  // missing or not an integer: the tab stays
  }
}

void PrefsWindowController::showPrivacyShield() {
  if (shield_) return;
  auto* shield = new FlexibleBackgroundView(this);
  shield->setObjectName(QStringLiteral("privacyShield"));
  shield->useSolidColorAppearanceWithColor(Qt::white);
  // The cover is outside the layout, so it is sized by hand here and again in resizeEvent.
  shield->setGeometry(rect());
  shield->show();
  shield->raise();
  shield->setFocusPolicy(Qt::StrongFocus);
  shield->setFocus();
  shield_ = shield;
  // Nothing under the cover takes keys or clicks.
  prefs_->setEnabled(false);
}

void PrefsWindowController::hidePrivacyShield() {
  if (!shield_) return;
  delete shield_.data();
  shield_ = nullptr;
  prefs_->setEnabled(true);
}

// Closing hides the shown pane too, and its hideEvent then runs viewWillDisappear.
void PrefsWindowController::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PrefsWindowController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (shield_) shield_->setGeometry(rect());
}

}  // namespace brimwald
