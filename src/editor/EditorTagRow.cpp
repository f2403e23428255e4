/*
 * Wraps the Tags area's row controller so that the editor can use it through an abstract
 * interface. Calls pass straight down to the controller, while changes come back up through a
 * handler that calls the editor's delegate. The adapter owns the controller, so both end together.
 */
#include "editor/EditorTagRow.h"

#include "store/NoteManager.h"
#include "tags/TagRowController.h"
#include "tags/TagViewController.h"


namespace brimwald {

namespace {

// The Tags area's row behind the editor's interface; every call goes to the same-named one.
class TagRowAdapter final : public EditorTagRow {
 public:
  TagRowAdapter(NoteManager& manager, QWidget* parent) : row_(std::make_unique<TagRowController>(manager, parent)) {
    // "All Tags" opens the tag browser on the note's log.
    row_->setTagBrowserOpener(tagBrowserOpenerForRow(manager));
  }
  QWidget* view() override { return row_->view(); }
  void setDelegate(TagRowControllerDelegate* delegate) override {
    // The handler keeps the bare delegate pointer, so the delegate must stay alive until another
    // one, or null, is set. Null installs an empty function, which takes the former delegate out
    // of use.
    row_->setAssignmentsChangedHandler(
        delegate ? std::function<void(bool)>([delegate](bool isFavorite) {
          delegate->tagRowControllerTagAssignmentsChanged(isFavorite);
        })
                 : std::function<void(bool)>());
  }
  void setRepresentedNoteIdentifier(const std::optional<QString>& identifier) override {
    row_->setRepresentedNoteIdentifier(identifier);
  }
  void setAssignedTags(std::shared_ptr<TagAssignmentLog> log) override { row_->setAssignedTags(std::move(log)); }
  void setIsFavorite(bool favorite) override { row_->setIsFavorite(favorite); }
  bool isFavorite() const override { return row_->isFavorite(); }
  void reloadAllTags() override { row_->reloadAllTags(); }
  void refreshVisibleTags() override { row_->refreshVisibleTags(); }
  void resizeStackView() override { row_->resizeStackView(); }
  void beginTagging() override { row_->beginTagging(); }
  void toggleFavorite() override { row_->toggleFavorite(); }

  TagRowController* controller() const { return row_.get(); }

 private:
  std::unique_ptr<TagRowController> row_;
};

}  // namespace

std::unique_ptr<EditorTagRow> makeTagRowAdapter(NoteManager& manager, QWidget* parent) {
  return std::make_unique<TagRowAdapter>(manager, parent);
}

}  // namespace brimwald
