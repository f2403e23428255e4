/*
 * Gathers the results of one import by slot, so that they come back in the order of the files
 * whatever order they arrive in, and calls the finish handler from within the report that fills
 * the count.
 */
#include "editor/AttachmentImportBatch.h"

#include "editor/NoteViewController.h"

namespace brimwald {

AttachmentImportBatch::AttachmentImportBatch(int total, NoteViewController* editor, quint64 generation)
    : total_(total), slots_(size_t(std::max(0, total))), handled_(size_t(std::max(0, total)), false),
      editor_(editor), generation_(generation) {}

void AttachmentImportBatch::itemHandled(int slot, std::optional<Paperclip> paperclip, const QString& skippedName) {
  // With a total of 2, a second report for slot 0 would otherwise finish the batch with slot 1
  // still open.
  if (abandoned_ || finished_ || slot < 0 || slot >= total_ || handled_[size_t(slot)]) return;
  handled_[size_t(slot)] = true;
  if (paperclip) {
    slots_[size_t(slot)] = std::move(paperclip);
  } else if (!skippedName.isEmpty()) {
    skipped_.append(skippedName);
  }
  if (++handledCount_ < total_) return;
  finished_ = true;
  if (onFinished) onFinished(*this);
}

bool AttachmentImportBatch::editorStillShowsList() const {
  return editor_ && editor_->attachmentsGeneration() == generation_;
}

std::vector<Paperclip> AttachmentImportBatch::paperclips() const {
  std::vector<Paperclip> made;
  for (const auto& slot : slots_) {
    if (slot) made.push_back(*slot);
  }
  return made;
}

}  // namespace brimwald
