#pragma once
// One attachment import: how many files it was given, which of them have been handled, the
// paperclips made so far (kept in the order the files were given, whatever order they finish
// in) and the names of the files that could not be attached. Shared by the import and the
// video exports it starts; it belongs to the editor and the attachment list it was made for
// (the editor's attachments generation): a batch that finishes after the editor showed
// another note adds nothing to the editor. A batch of dropped files also holds where they came
// from (DropOrigin): the note they belong to, and their folder, kept until the batch goes.
//
// Main thread only.

#include "editor/DropOrigin.h"
#include "editor/NoteViewController.h"
#include "store/Paperclips.h"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace brimwald {

class NoteViewController;

class AttachmentImportBatch {
 public:
  AttachmentImportBatch(int total, NoteViewController* editor, quint64 generation);

  // Records the file at `slot` (0 ..< total): a paperclip, or none with the file's name.
  // Each slot counts once. The last one runs the finish handler.
  void itemHandled(int slot, std::optional<Paperclip> paperclip, const QString& skippedName = {});
  // The batch will not finish (cancelled): later reports are ignored.
  void abandon() { abandoned_ = true; }

  int total() const { return total_; }
  int handledCount() const { return handledCount_; }
  bool finished() const { return finished_; }
  bool abandoned() const { return abandoned_; }
  // True while the editor still shows the list the batch was made for.
  bool editorStillShowsList() const;
  NoteViewController* editor() const { return editor_; }
  void setOrigin(DropOrigin origin) { origin_ = std::move(origin); }
  const DropOrigin& origin() const { return origin_; }
  // The paperclips made, in the order the files were given.
  std::vector<Paperclip> paperclips() const;
  const QStringList& skippedNames() const { return skipped_; }

  std::function<void(AttachmentImportBatch& batch)> onFinished;

 private:
  int total_;
  int handledCount_ = 0;
  std::vector<std::optional<Paperclip>> slots_;
  std::vector<bool> handled_;
  QStringList skipped_;
  QPointer<NoteViewController> editor_;
  quint64 generation_;
  DropOrigin origin_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace brimwald
