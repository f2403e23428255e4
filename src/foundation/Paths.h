#pragma once
// The application's folders on Linux, following the XDG base directories. Every call
// reads the environment again, so a change of XDG_* or HOME takes effect at once.
// Nothing here creates a folder.

#include <QString>

namespace brimwald::Paths {

// The user's home folder ($HOME).
QString homeFolder();
// $XDG_DATA_HOME, or ~/.local/share when unset, empty or not absolute.
QString dataHome();
// $XDG_STATE_HOME, or ~/.local/state.
QString stateHome();
// $XDG_CONFIG_HOME, or ~/.config.
QString configHome();

// The application's data root: <dataHome>/Brimwald.
QString dataRoot();
// The debug log folder: <stateHome>/Brimwald/Logs.
QString logsFolder();
// The application's configuration folder: <configHome>/Brimwald.
QString configFolder();

}  // namespace brimwald::Paths
