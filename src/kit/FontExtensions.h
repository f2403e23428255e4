#pragma once
// The application's font family and bold/italic conversion of a font.
//
// Each family function asks for its face ("Avenir-Roman", "AvenirNext-Medium", ...: the family
// without spaces, "-", the style) at the given point size and falls back to the system font of
// that size (bold for the medium and heavy faces) when the face is not installed, as on most
// Linux systems. Main thread (fonts need the application).

#include <QFont>
#include <QString>

#include <optional>

namespace brimwald {

QFont brimwaldFont(double pointSize);            // "Avenir-Roman", else the system font
QFont lightBrimwaldFont(double pointSize);       // "Avenir-Light", else the system font
QFont mediumBrimwaldFont(double pointSize);      // "Avenir-Medium", else the bold system font
QFont heavyBrimwaldFont(double pointSize);       // "Avenir-Heavy", else the bold system font
QFont textBrimwaldFont(double pointSize);        // "AvenirNext-Regular", else the system font
QFont mediumTextBrimwaldFont(double pointSize);  // "AvenirNext-Medium", else the system font

// The font of a face name at a size, when that face is installed.
std::optional<QFont> fontWithFaceName(const QString& faceName, double pointSize);
// The face name of a font: its family without spaces, "-", its style ("AvenirNext-Medium").
QString faceName(const QFont& font);

// Adds (add true) or removes (add false) bold and/or italic. Adding bold to an Avenir Next face
// takes its DemiBold face; removing bold from Helvetica Neue Bold takes its plain face; all else
// sets the weight and slant. With neither flag the font comes back unchanged.
QFont fontWithTrait(const QFont& font, bool bold, bool italic, bool add);

}  // namespace brimwald
