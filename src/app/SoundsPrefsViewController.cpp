/*
 * Fills a preferences pane with one localized sentence, centred and wrapped to the pane's width;
 * the shared services go straight to the base class.
 */
#include "app/SoundsPrefsViewController.h"

#include "kit/Localization.h"

#include <QLabel>
#include <QVBoxLayout>

namespace brimwald {

SoundsPrefsViewController::SoundsPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : PrefsPane(std::move(services), parent) {
  setObjectName(QStringLiteral("soundsPrefsPane"));
  auto* note = new QLabel(L(QStringLiteral("Application"), QStringLiteral("sounds-prefs.none"),
                            QStringLiteral("Brimwald plays no sounds."),
                            QStringLiteral("The Sounds preferences tab has nothing to set.")));
  note->setAlignment(Qt::AlignCenter);
  note->setWordWrap(true);
  // Constructed on the pane, the layout installs itself there; addWidget() then makes the
  // parentless label the pane's child, so the pane deletes it.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->addWidget(note);
  // No recorded height: showing this tab never resizes the window.
}

}  // namespace brimwald
