#include "app/PrefsViewController.h"

#include "app/GeneralPrefsViewController.h"
#include "app/RatingPrefsViewController.h"
#include "app/SoundsPrefsViewController.h"
#include "app/SyncPrefsViewController.h"
#include "app/TextPrefsViewController.h"
#include "kit/Localization.h"

#include <QStyle>
#include <QTabBar>

#include <algorithm>

namespace brimwald {

namespace {

QString tabTitle(const char* key, const char* english) {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QStringLiteral("Title of a tab of the preferences window."));
}

}  // namespace

PrefsViewController::PrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : QTabWidget(parent), services_(std::move(services)) {
  setObjectName(QStringLiteral("prefsTabs"));
  setDocumentMode(false);
  general_ = new GeneralPrefsViewController(services_);
  sounds_ = new SoundsPrefsViewController(services_);
  text_ = new TextPrefsViewController(services_);
  sync_ = new SyncPrefsViewController(services_);
  rating_ = new RatingPrefsViewController(services_);
  addPane(general_, tabTitle("preferences.tab.general", "General"), PrefsTabIdentifiers::general);
  addPane(sounds_, tabTitle("preferences.tab.sounds", "Sounds"), PrefsTabIdentifiers::sounds);
  addPane(text_, tabTitle("preferences.tab.text", "Text"), PrefsTabIdentifiers::text);
  addPane(sync_, tabTitle("preferences.tab.sync", "Sync"), PrefsTabIdentifiers::sync);
  addPane(rating_, tabTitle("preferences.tab.rate", "Rate"), PrefsTabIdentifiers::rate);
  setCurrentIndex(0);
  // Only the selected pane counts for the size (each pane claims it as it shows).
  for (int i = 1; i < count(); ++i) widget(i)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  connect(this, &QTabWidget::currentChanged, this, [this](int index) { tabSelected(index); });
}

PrefsViewController::~PrefsViewController() = default;

void PrefsViewController::addPane(PrefsPane* pane, const QString& title, const char* identifier) {
  pane->setChromeHeight([this] { return chromeHeight(); });
  pane->setChromeWidth([this] { return chromeWidth(); });
  addTab(pane, title);
  identifiers_.push_back(QString::fromLatin1(identifier));
}

void PrefsViewController::setSelectedTabIndex(int index) {
  if (index < 0 || index >= count() || index == selectedTabIndex_) return;
  selectedTabIndex_ = index;
  emit selectedTabIndexChanged(index);
  // The field's observer: select the tab unless it already is.
  if (currentIndex() >= 0 && currentIndex() != index) setCurrentIndex(index);
}

void PrefsViewController::tabSelected(int index) {
  if (index < 0) return;
  if (index != selectedTabIndex_) setSelectedTabIndex(index);
}

QVariant PrefsViewController::tabIdentifier(int index) const {
  if (index < 0 || index >= int(identifiers_.size())) return {};
  return identifiers_[std::size_t(index)];
}

void PrefsViewController::setTabIdentifier(int index, const QVariant& identifier) {
  if (index < 0 || index >= int(identifiers_.size())) return;
  identifiers_[std::size_t(index)] = identifier;
}

void PrefsViewController::selectTabWithIdentifier(const QString& identifier) {
  // The walk goes on after a match: of duplicates, the last one wins.
  int match = -1;
  for (int i = 0; i < int(identifiers_.size()); ++i) {
    const QVariant& candidate = identifiers_[std::size_t(i)];
    if (candidate.typeId() == QMetaType::QString && candidate.toString() == identifier) match = i;
  }
  if (match >= 0) setCurrentIndex(match);
}

int PrefsViewController::chromeHeight() const {
  // Laid out: what the tabs take around the page, measured. Before that: the tab bar and the
  // frame's two edges.
  QWidget* page = currentWidget();
  if (page && isVisible() && page->height() > 0 && height() > page->height()) return height() - page->height();
  return tabBar()->sizeHint().height() + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
}

int PrefsViewController::chromeWidth() const {
  // Laid out: what the frame takes at the page's sides, measured. Before that: its two edges.
  QWidget* page = currentWidget();
  if (page && isVisible() && page->width() > 0 && width() > page->width()) return width() - page->width();
  return 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
}

}  // namespace brimwald
