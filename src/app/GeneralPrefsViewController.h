#pragma once
// The General preferences pane: the application's general settings as controls bound straight
// to user defaults (text size of the lists, where new notes open, the dark theme, the
// confirmation questions), and two buttons with code behind them:
//   - "Reset Confirmations" turns every confirmation question back on (the five
//     "Show…Confirmation" keys set to true; nothing posted, nothing asked);
//   - "Restore Defaults" returns every registered key to its registered value (keys outside the
//     registered dictionary, such as the default entry font name, colour and paragraph style or
//     the last assigned tag name, keep theirs) and posts "EntryTextScaleChanged" once, with the
//     pane as object, so that open note texts take the restored size.
//
// Main thread only.

#include "app/PrefsPane.h"

class QPushButton;

namespace brimwald {

class GeneralPrefsViewController : public PrefsPane {
  Q_OBJECT
 public:
  explicit GeneralPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);

  void viewDidAppear() override;

  void confirmationResetAction();
  void factoryResetAction();

  QPushButton* confirmationResetButton() const { return confirmationResetButton_; }
  QPushButton* factoryResetButton() const { return factoryResetButton_; }

 private:
  QPushButton* confirmationResetButton_ = nullptr;
  QPushButton* factoryResetButton_ = nullptr;
};

}  // namespace brimwald
