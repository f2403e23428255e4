#pragma once
// The Sounds preferences pane: a tab without settings of its own (the application makes no
// sounds). It has no height of its own and leaves the window's size as it is.
//
// Main thread only.

#include "app/PrefsPane.h"

namespace brimwald {

class SoundsPrefsViewController : public PrefsPane {
  Q_OBJECT
 public:
  explicit SoundsPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);
};

}  // namespace brimwald
