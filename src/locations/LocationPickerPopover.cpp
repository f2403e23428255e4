/*
 * Puts a LocationViewController into a Popover shown below the anchor and hands each coordinate it
 * reports to the caller's callback.
 */
#include "locations/LocationPickerPopover.h"

#include "kit/Palette.h"
#include "kit/Popover.h"
#include "locations/LocationViewController.h"

namespace brimwald {

Popover* showLocationPicker(QWidget* anchor, double latitude, double longitude,
                            std::function<void(double latitude, double longitude)> changed,
                            const LocationPickerServices* services) {
  if (!anchor) return nullptr;
  auto* popover = new Popover(anchor);
  auto* picker = new LocationViewController(services ? *services : LocationPickerServices{});
  // Must come before show(), because the picker builds its rows from this coordinate when it first
  // appears.
  picker->setAssignedCoordinate(latitude, longitude);
  picker->resize(picker->sizeHint());
  // The popover is the connection's context, so its destruction also ends the calls to `changed`.
  QObject::connect(picker, &LocationViewController::changedToLocation, popover,
                   [changed = std::move(changed)](double lat, double lon) {
                     if (changed) changed(lat, lon);
                   });
  popover->setContentWidget(picker);
  popover->setBackgroundColor(Palette::locationPopoverBackgroundColor());
  QObject::connect(popover, &Popover::didClose, popover, &QObject::deleteLater);
  popover->show(anchor->rect(), anchor, PopoverEdge::Below);
  return popover;
}

}  // namespace brimwald
