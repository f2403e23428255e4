#include "editor/EditorTagRow.h"

#include "store/NoteManager.h"
#include "tags/TagRowController.h"
#include "tags/TagViewController.h"

#include <QHBoxLayout>
#include <QLabel>

namespace brimwald {

namespace {

class PlainTagRow final : public EditorTagRow {
 public:
  PlainTagRow(NoteManager& manager, QWidget* parent) : manager_(manager), label_(new QLabel(parent)) {
    label_->setObjectName(QStringLiteral("tagRow"));
    label_->setContentsMargins(12, 0, 12, 0);
    label_->setStyleSheet(QStringLiteral("color: #707070;"));
  }
  QWidget* view() override { return label_; }
  void setDelegate(TagRowControllerDelegate* delegate) override { delegate_ = delegate; }
  void setRepresentedNoteIdentifier(const std::optional<QString>& identifier) override { note_ = identifier; }
  void setAssignedTags(std::shared_ptr<TagAssignmentLog> log) override { log_ = std::move(log); }
  void setIsFavorite(bool favorite) override { favorite_ = favorite; }
  bool isFavorite() const override { return favorite_; }
  void reloadAllTags() override { refreshVisibleTags(); }
  void refreshVisibleTags() override {
    QStringList names;
    if (log_) {
      for (const QString& tag : log_->assignedTagIdentifiers()) {
        if (auto row = manager_.tagWithIdentifier(tag)) names << row->name;
      }
    }
    names.sort(Qt::CaseInsensitive);
    QString text = names.join(QStringLiteral("  ·  "));
    if (favorite_) text.prepend(names.isEmpty() ? QStringLiteral("★") : QStringLiteral("★  "));
    label_->setText(text);
  }
  void resizeStackView() override {}

 private:
  NoteManager& manager_;
  QLabel* label_;
  TagRowControllerDelegate* delegate_ = nullptr;
  std::optional<QString> note_;
  std::shared_ptr<TagAssignmentLog> log_;
  bool favorite_ = false;
};

// The Tags area's row behind the editor's interface; every call goes to the same-named one.
class TagRowAdapter final : public EditorTagRow {
 public:
  TagRowAdapter(NoteManager& manager, QWidget* parent) : row_(std::make_unique<TagRowController>(manager, parent)) {
    // "All Tags" opens the tag browser on the note's log.
    row_->setTagBrowserOpener(tagBrowserOpenerForRow(manager));
  }
  QWidget* view() override { return row_->view(); }
  void setDelegate(TagRowControllerDelegate* delegate) override {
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

  TagRowController* controller() const { return row_.get(); }

 private:
  std::unique_ptr<TagRowController> row_;
};

}  // namespace

std::unique_ptr<EditorTagRow> makeTagRowAdapter(NoteManager& manager, QWidget* parent) {
  return std::make_unique<TagRowAdapter>(manager, parent);
}

std::unique_ptr<EditorTagRow> makePlainTagRow(NoteManager& manager, QWidget* parent) {
  return std::make_unique<PlainTagRow>(manager, parent);
}

}  // namespace brimwald
