#pragma once
// The preferences window: one top-level window whose content is the tab container
// (PrefsViewController). The application makes it once, on first use
// (WindowFactory::makePreferencesWindow), registers it as "PreferencesWindow:" and keeps it for
// the rest of the run: closing only hides it, and opening the preferences again shows the same
// window where the user left it.
//
// The first preferences window of the process is centred on its screen; later ones (tests make
// several) stay where they are put. A restored window takes its saved geometry afterwards.
//
// Restorable state (RestorationStore): { "selectedTabIndex": <int> }. An index that is missing,
// not an integer or out of range leaves the selected tab alone.
//
// The privacy shield covers the whole window (showPrivacyShield / hidePrivacyShield).
//
// Main thread only.

#include "app/PrefsPane.h"

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <memory>

namespace brimwald {

class FlexibleBackgroundView;
class PrefsViewController;

class PrefsWindowController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWindowWidth = kPrefsWindowWidth;

  explicit PrefsWindowController(PrefsDependencies dependencies = {}, QWidget* parent = nullptr);
  ~PrefsWindowController() override;

  PrefsViewController* prefsViewController() const { return prefs_; }
  // Selects the tab with this identifier (PrefsTabIdentifiers); the last of duplicates wins,
  // an unknown identifier changes nothing. Callers show the window first.
  void selectTabWithIdentifier(const QString& identifier);

  QVariantMap restorationState() const;
  void restoreState(const QVariantMap& state);

  void showPrivacyShield();
  void hidePrivacyShield();
  bool privacyShieldShowing() const { return !shield_.isNull(); }

  // Whether the next window made is the process's first (it is then centred). For tests.
  static bool isFirstWindowLoad();
  static void setFirstWindowLoad(bool first);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Escape closes the window (it only hides, as closing does).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void windowDidLoad();

  PrefsViewController* prefs_ = nullptr;
  QPointer<FlexibleBackgroundView> shield_;
};

}  // namespace brimwald
