#pragma once
// What the editor uses of the tag row under a note: the Tags area's TagRowController, wrapped by
// makeTagRowAdapter (tests may give the editor another row through NoteEditorServices).
//
// The row edits the editor's TagAssignmentLog in place and tells its delegate after every
// change of the log or of the favourite star. Main thread only.

#include "store/TagAssignmentLog.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace brimwald {

class NoteManager;

class TagRowControllerDelegate {
 public:
  virtual ~TagRowControllerDelegate() = default;
  // The row changed the log or its favourite flag (isFavorite tells the row's flag).
  virtual void tagRowControllerTagAssignmentsChanged(bool isFavorite) = 0;
};

class EditorTagRow {
 public:
  virtual ~EditorTagRow() = default;
  virtual QWidget* view() = 0;
  virtual void setDelegate(TagRowControllerDelegate* delegate) = 0;
  virtual void setRepresentedNoteIdentifier(const std::optional<QString>& identifier) = 0;
  virtual void setAssignedTags(std::shared_ptr<TagAssignmentLog> log) = 0;
  virtual void setIsFavorite(bool favorite) = 0;
  virtual bool isFavorite() const = 0;
  // Rebuilds the list of all tags.
  virtual void reloadAllTags() = 0;
  // Shows the log's assigned tags and the favourite flag when they differ from what it shows.
  virtual void refreshVisibleTags() = 0;
  // Lays the row out for the width it has.
  virtual void resizeStackView() = 0;
  // The Note menu's commands: the focus into the field for a new tag (with its popover), and
  // the favourite flag turned over. Nothing while the row is turned off.
  virtual void beginTagging() {}
  virtual void toggleFavorite() {}
};

using TagRowFactory = std::function<std::unique_ptr<EditorTagRow>(NoteManager& manager, QWidget* parent)>;

// The editor's row: the Tags area's TagRowController behind this interface; its "All Tags"
// opens the tag browser.
std::unique_ptr<EditorTagRow> makeTagRowAdapter(NoteManager& manager, QWidget* parent);

}  // namespace brimwald
