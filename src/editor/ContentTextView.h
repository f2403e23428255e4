#pragma once
// The text view in which a note's body is written (the editor's body and the preferences'
// font sample): a TextView drawn at the scale of "EntryFontSizeConstant" with margins in
// proportion to it, room above the text for the attachment strip, a placeholder while the
// text is empty, and the default entry attributes on request.
//
// Follows "EntryTextScaleChanged" (rescale) and "DefaultEntryFontChanged" (new placeholder)
// while it lives. Main thread only.

#include "editor/EntryTextMetrics.h"
#include "editor/TextView.h"
#include "kit/NotificationManager.h"

#include <functional>

namespace brimwald {

class MediaDropHandler;
class UserDefaults;

inline constexpr const char* kEntryTextScaleChangedNotification = "EntryTextScaleChanged";
inline constexpr const char* kDefaultEntryFontChangedNotification = "DefaultEntryFontChanged";

// The attributes of new note text from the user defaults, for views whose owner gives no
// provider (the application hands its own, which also knows installed faces by name): font
// "DefaultEntryFontName" ("AvenirNext-Regular"; the system font when that family is not
// installed) at "DefaultEntryFontSize" (12 when not above 0), paragraph style
// "DefaultEntryParagraphStyle", colour "DefaultEntryTextColor" (black), "DefaultEntryUnderline"
// and "DefaultEntryStrikethrough". The font is always set.
Attributes defaultEntryTextAttributesFromDefaults(const UserDefaults& defaults);

class ContentTextView : public TextView {
  Q_OBJECT
 public:
  // defaults null: UserDefaults::standard().
  explicit ContentTextView(QWidget* parent = nullptr, UserDefaults* defaults = nullptr);
  ~ContentTextView() override;

  // Height kept free above the text for the attachment strip (0 or 200).
  double collectionViewOffset() const { return collectionViewOffset_; }
  void setCollectionViewOffset(double offset);
  // The preferences' sample: no margins of its own.
  bool forPreferences() const { return forPreferences_; }
  void setForPreferences(bool forPreferences);

  // Where the default entry attributes come from (the application's; default: the user
  // defaults as above).
  void setDefaultEntryTextAttributesProvider(std::function<Attributes()> provider);
  Attributes defaultEntryTextAttributes() const;
  // The typing attributes become the default entry attributes, and their font the font of
  // the whole text (not a user edit).
  void setDefaultFont();

  // The scale now applied and the margins in view units.
  double currentTextScaleFactor() const { return displayScale(); }
  EntryTextInsets currentInsets() const;
  // The frame margins of the display in pixels: (left, top, right, bottom).
  QMarginsF displayMargins() const;
  QPointF placeholderPoint() const { return currentInsets().placeholder; }
  const AttributedString& placeholder() const { return placeholder_; }

  // Dropped pictures, movies and promised files (posted for the editor's import).
  MediaDropHandler* dropHandler() const { return dropHandler_; }

  // "EntryTextScaleChanged": the scale of the current "EntryFontSizeConstant".
  void rescale();
  // Builds the placeholder from the default entry attributes.
  void rebuildPlaceholder();

 protected:
  void documentWasCleared() override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // A pasted picture or movie is taken as the same drop would be: pictures and movies among
  // copied files, or a picture copied on its own (not one that comes with text).
  bool canPasteMedia(const QMimeData& data) const override;
  bool pasteMedia(const QMimeData& data) override;

 private:
  qint64 sizeConstant() const;
  void applyInsets();

  UserDefaults* defaults_;
  std::function<Attributes()> defaultAttributesProvider_;
  double collectionViewOffset_ = 0;
  bool forPreferences_ = false;
  AttributedString placeholder_;
  NotificationManager notificationManager_;
  MediaDropHandler* dropHandler_ = nullptr;
};

}  // namespace brimwald
