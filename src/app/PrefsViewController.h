#pragma once
// The preferences window's content: one tab per pane (General, Sounds, Text, Sync, Rate), each
// tab carrying a string identifier ("general", "sounds", "text", "sync", "rate").
//
// selectedTabIndex mirrors the selected tab and is what the window keeps for the next launch
// (its restorable state, key "selectedTabIndex"). The two stay in step without loops: a tab the
// user picks sets the field (selectedTabIndexChanged), a value set from outside (restoration at
// launch) selects its tab, and each side finds the other already equal. A value outside the
// tabs' range is ignored and changes nothing, field included.
//
// Only the selected pane counts for the window's size: the others are laid out as if they had
// no size, so that a short pane can make the window shorter.
//
// Main thread only.

#include "app/PrefsPane.h"

#include <QTabWidget>

#include <memory>
#include <vector>

namespace brimwald {

class GeneralPrefsViewController;
class SoundsPrefsViewController;
class TextPrefsViewController;
class SyncPrefsViewController;
class RatingPrefsViewController;

namespace PrefsTabIdentifiers {
inline constexpr const char* general = "general";
inline constexpr const char* sounds = "sounds";
inline constexpr const char* text = "text";
inline constexpr const char* sync = "sync";
inline constexpr const char* rate = "rate";
}  // namespace PrefsTabIdentifiers

// The restorable-state key of the selected tab.
inline constexpr const char* kSelectedTabIndexKey = "selectedTabIndex";

class PrefsViewController : public QTabWidget {
  Q_OBJECT
  Q_PROPERTY(int selectedTabIndex READ selectedTabIndex WRITE setSelectedTabIndex NOTIFY selectedTabIndexChanged)
 public:
  // Makes the five panes (their views load now) and selects the first tab.
  explicit PrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);
  ~PrefsViewController() override;

  int selectedTabIndex() const { return selectedTabIndex_; }
  // Selects the tab at index (nothing when out of range or already selected).
  void setSelectedTabIndex(int index);

  // The identifier of a tab (an invalid QVariant: none), and setting it (tests may give any
  // value: only strings ever match).
  QVariant tabIdentifier(int index) const;
  void setTabIdentifier(int index, const QVariant& identifier);
  // Selects the tab whose identifier equals identifier exactly; with duplicates the last one
  // wins; no match changes nothing.
  void selectTabWithIdentifier(const QString& identifier);

  // The height the tab bar and frame add around a pane.
  int chromeHeight() const;
  int chromeWidth() const;

  GeneralPrefsViewController* generalPane() const { return general_; }
  SoundsPrefsViewController* soundsPane() const { return sounds_; }
  TextPrefsViewController* textPane() const { return text_; }
  SyncPrefsViewController* syncPane() const { return sync_; }
  RatingPrefsViewController* ratingPane() const { return rating_; }
  const std::shared_ptr<const PrefsServices>& services() const { return services_; }

 signals:
  void selectedTabIndexChanged(int index);

 private:
  void addPane(PrefsPane* pane, const QString& title, const char* identifier);
  // The tab view's delegate call: the user (or code) selected the tab at index.
  void tabSelected(int index);

  std::shared_ptr<const PrefsServices> services_;
  int selectedTabIndex_ = 0;
  std::vector<QVariant> identifiers_;
  GeneralPrefsViewController* general_ = nullptr;
  SoundsPrefsViewController* sounds_ = nullptr;
  TextPrefsViewController* text_ = nullptr;
  SyncPrefsViewController* sync_ = nullptr;
  RatingPrefsViewController* rating_ = nullptr;
};

}  // namespace brimwald
