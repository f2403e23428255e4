#pragma once
// Opens the location picker for a note in a transient popover next to the button that asked
// for it (the note editor's place button):
//
//   showLocationPicker(button, latitude, longitude, [editor](double lat, double lon) {
//     if (editor) editor->locationChanged(lat, lon);
//   });
//
// Every coordinate the user chooses while it is open goes to `changed` at once ((0, 0): the
// place removed). The popover belongs to the anchor and deletes itself, picker included, when
// it closes; a later callback never runs after that. Main thread only.

#include <QWidget>
#include <functional>

namespace brimwald {

class Popover;
struct LocationPickerServices;

// services null: the process's shared geocoder, position and places.
Popover* showLocationPicker(QWidget* anchor, double latitude, double longitude,
                            std::function<void(double latitude, double longitude)> changed,
                            const LocationPickerServices* services = nullptr);

}  // namespace brimwald
