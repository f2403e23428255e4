#pragma once
// The tag browser's state and click rules, apart from any widget: two sections of tags (the
// shown log's assigned tags, then every other tag), the Favorite pseudo-tag, the header and
// title texts, the layout sizes, and what a click and closing do to the shared log and the
// store. TagViewController draws it.
//
// Two clients, two modes:
//   - assign mode (the tag row under a note): clicks edit the editor's TagAssignmentLog in
//     place; a tag the user unassigns while no other stored note carries it is deleted when the
//     browser closes; the row is told once, at close;
//   - filter mode (the note list): clicks edit the list's filter log in place; nothing is ever
//     deleted; the list is told after every click.
//
// Counts of stored assignments (and of the notes marked favourite, for the Favorite item) are
// taken when the browser loads and again on refreshCounts() (the widget calls it after store
// notifications), never while drawing.
//
// Store: reads through the NoteManager it is given, deletes tags with SaveRequest. Main thread.

#include "store/StoreObjects.h"
#include "store/TagAssignmentLog.h"
#include "tags/TagModel.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace brimwald {

class NoteManager;
class UserDefaults;

enum class TagViewControllerMode { assignToNote, filterList };

// The identifier of the Favorite pseudo-tag.
inline constexpr const char* kFavoriteTagIdentifier = "Favorite";
// The note identifier of log entries made in filter mode.
inline constexpr const char* kFilterListNoteIdentifier = "TagViewControllerMode.FilterList";

class TagBrowserModel {
 public:
  struct Sizes {
    static constexpr double tagItemHorizontalPadding = 24.0;
    static constexpr double tagItemHeight = 26.0;
    static constexpr double tagItemNameFontSize = 14.0;
    static constexpr double tagItemCountFontSize = 11.0;
    static constexpr double headerHeight = 30.0;
  };
  struct Insets {
    int top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const Insets&) const = default;
  };
  // Where a click moved the clicked item; reloadSectionOne when section 1 emptied or filled.
  struct ClickOutcome {
    bool handled = false;
    int toSection = -1;
    int toIndex = -1;
    bool reloadSectionOne = false;
  };

  // defaults null: UserDefaults::standard().
  explicit TagBrowserModel(NoteManager& manager, UserDefaults* defaults = nullptr);

  // ---- set by the opener before load()
  TagViewControllerMode mode = TagViewControllerMode::assignToNote;
  QString representedNoteIdentifier = QString::fromLatin1(kFilterListNoteIdentifier);
  std::shared_ptr<TagAssignmentLog> currentTagAssignmentLog = std::make_shared<TagAssignmentLog>();
  bool showFavoriteTag = true;
  bool favoriteSelected = false;
  bool processChangesAtClose = false;
  bool showEntryCount = true;
  bool forEntryListView = false;
  // The client's tagViewControllerTagAssignmentsChanged: it reads favoriteSelected and its log.
  std::function<void()> assignmentsChanged;

  // Drops log entries whose tag is no longer stored (telling the client when any went), then
  // reads the tags and their counts.
  void load();
  // Reads the tags again (a tag added, renamed or deleted elsewhere).
  void reloadTagModels();
  // Reads the stored counts again.
  void refreshCounts();

  // ---- what is shown
  const std::vector<TagModel>& tagModels() const { return tagModels_; }
  const std::vector<TagModel>& selectedTags() const { return selectedTags_; }
  const std::vector<TagModel>& unselectedTags() const { return unselectedTags_; }
  const std::vector<TagModel>& section(int section) const { return section == 0 ? selectedTags_ : unselectedTags_; }
  const TagModel* modelAt(int section, int item) const;
  QString title() const;
  QString headerTitle() const;
  Insets insetsForSection(int section) const;
  // The stored assignments of the tag when the counts were last read; for the Favorite item
  // the notes marked favourite.
  qint64 countForTag(const QString& tagIdentifier) const;
  // The item's count suffix ("" when counts are off or the count is 0), the Favorite item's too.
  QString countSuffix(const TagModel& model) const;
  bool isTagAssigned(const QString& tagIdentifier) const;
  static bool isFavorite(const TagModel& model) { return model.identifier == QLatin1String(kFavoriteTagIdentifier); }

  // ---- edit mode: rename and delete tags
  bool isEditing() const { return isEditing_; }
  // Entering moves every tag into section 1 (by name ignoring case when any was assigned) and
  // takes the Favorite away; leaving brings back the Favorite and the assigned tags.
  void setEditing(bool editing);
  const std::vector<TagModel>& editingSelectedTags() const { return editingSelectedTags_; }
  bool isEditingSelected(const QString& tagIdentifier) const;
  QString editButtonTitle() const;
  bool deleteButtonEnabled() const { return !editingSelectedTags_.empty(); }
  QString deleteButtonTitle() const;
  // The rename field: the one selected tag's name (else empty), enabled for exactly one tag.
  QString renameFieldText() const;
  bool renameFieldEnabled() const { return editingSelectedTags_.size() == 1; }
  // Case-sensitive; differently composed forms of the same letters count as the same.
  bool isTagNameTaken(const QString& text) const;
  // Whether the rename button may be enabled for the field's text.
  bool canRenameTo(const QString& text) const;
  // Renames the selected tag to the trimmed text; false when refused.
  bool renameSelectedTag(const QString& text);
  // The confirmation sheet's texts for the selected tags.
  QString deletionMessage() const;
  QString deletionInformativeText() const;
  // Unassigns and deletes the selected tags in one store request (leaving out tags no longer
  // stored); a failed request is logged and the tags read again.
  void deleteSelectedTags();
  // Deletes the tags from the store in one request (those still stored), unassigns them in log
  // (may be null) and forgets a remembered last-assigned name among them. Needs no browser: a
  // confirmation answered after the browser closed still deletes. False when the store refused.
  static bool deleteTags(NoteManager& manager, UserDefaults& defaults, const std::vector<TagModel>& tags,
                         TagAssignmentLog* log);

  // ---- clicks and closing
  ClickOutcome click(int section, int item);
  // Tells the client of changes kept for the close, then deletes the queued tags still unused.
  void close();
  const QStringList& tagIdentifiersToDelete() const { return tagIdentifiersToDelete_; }
  bool tagAssignmentsAreDirty() const { return tagAssignmentsAreDirty_; }
  NoteManager& manager() const { return manager_; }
  UserDefaults& defaults() const;

 private:
  void buildTagModels(const std::vector<Tag>& tags);
  void splitTagModels();
  void report();
  void sortByName(std::vector<TagModel>& list) const;

  NoteManager& manager_;
  UserDefaults* defaults_;
  std::vector<TagModel> tagModels_;
  std::vector<TagModel> selectedTags_;
  std::vector<TagModel> unselectedTags_;
  QHash<QString, qint64> counts_;
  qint64 favoriteCount_ = 0;
  QStringList tagIdentifiersToDelete_;
  std::vector<TagModel> editingSelectedTags_;
  bool tagAssignmentsAreDirty_ = false;
  bool isEditing_ = false;
  bool closed_ = false;
};

}  // namespace brimwald
