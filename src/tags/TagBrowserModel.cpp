/*
 * Keeps the browser's tag lists in step with a shared assignment log and the store. tagModels_
 * holds the stored tags with an assigned flag, and the two sections are copies split from it, so a
 * click changes tagModels_ and the log first and then has the sections rebuilt. load() has to run
 * before clicks, because it makes sure there is a log, drops stale entries and fills the lists.
 * Edit mode puts the tags into section 1 and turns clicks into a selection for renaming and
 * deleting. Tags left unused by a click are only queued; close() deletes them, and clicks after it
 * do nothing.
 */
#include "tags/TagBrowserModel.h"

#include "foundation/DebugLog.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "tags/TagAssignmentEdits.h"

#include <QSet>
#include <algorithm>

namespace brimwald {

TagBrowserModel::TagBrowserModel(NoteManager& manager, UserDefaults* defaults) : manager_(manager), defaults_(defaults) {}

UserDefaults& TagBrowserModel::defaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

void TagBrowserModel::load() {
  if (!currentTagAssignmentLog) currentTagAssignmentLog = std::make_shared<TagAssignmentLog>();
  const std::vector<Tag> tags = manager_.allTags();
  // A tag deleted elsewhere (another row, another browser, sync) would stay in the log, unseen
  // and impossible to deselect: a filter holding it finds no notes.
  QSet<QString> stored;
  for (const Tag& tag : tags) stored.insert(tag.identifier);
  // Identifiers are collected first and removed afterwards, so the log is not changed while its
  // entries are being walked.
  QStringList gone;
  for (const TagAssignmentEntry& entry : currentTagAssignmentLog->_entries) {
    if (!stored.contains(entry.tagIdentifier) && !gone.contains(entry.tagIdentifier)) gone << entry.tagIdentifier;
  }
  int removed = 0;
  for (const QString& tag : gone) removed += currentTagAssignmentLog->removeEntriesForTag(tag);
  // The lists are rebuilt before the callback, so a client that reads the model from there finds
  // it matching the cleaned log.
  buildTagModels(tags);
  if (removed != 0 && assignmentsChanged) assignmentsChanged();
}

void TagBrowserModel::reloadTagModels() { buildTagModels(manager_.allTags()); }

// The assigned flag comes from the log, not from the store, so the log must be up to date before
// this runs. splitTagModels() sorts the tags into both sections even while editing; the edit
// branch then folds section 0 back into section 1, since edit mode relies on selectedTags_ being
// empty.
void TagBrowserModel::buildTagModels(const std::vector<Tag>& tags) {
  tagModels_.clear();
  for (const Tag& tag : tags) tagModels_.push_back({tag.identifier, tag.name, isTagAssigned(tag.identifier)});
  refreshCounts();
  splitTagModels();
  if (isEditing_) {
    // Every tag stays selectable in section 1; a selection whose tag is gone is dropped.
    for (const TagModel& m : selectedTags_) unselectedTags_.push_back(m);
    selectedTags_.clear();
    sortByName(unselectedTags_);
    std::erase_if(editingSelectedTags_, [&](const TagModel& m) {
      return std::none_of(tagModels_.begin(), tagModels_.end(), [&](const TagModel& t) { return t.identifier == m.identifier; });
    });
  }
}

void TagBrowserModel::refreshCounts() {
  // One grouped query for every tag: the counts of stored rows, read at opening and after
  // store notifications, never while drawing.
  if (!showEntryCount) {
    counts_.clear();
    favoriteCount_ = 0;
    return;
  }
  // Tags without stored assignments need no entry here, because countForTag() falls back to 0.
  counts_ = manager_.tagAssignmentCountsByTag();
  favoriteCount_ = showFavoriteTag ? manager_.favoriteNoteCount() : 0;
}

void TagBrowserModel::splitTagModels() {
  selectedTags_.clear();
  unselectedTags_.clear();
  // The Favorite goes in before the stored tags, so it is item 0 of whichever section it lands in.
  // That section depends on favoriteSelected alone; its isAssigned stays false even in section 0,
  // and it is not part of tagModels_.
  if (showFavoriteTag && !isEditing_) {
    TagModel favorite{QString::fromLatin1(kFavoriteTagIdentifier), L({}, QStringLiteral("Favorite"), QStringLiteral("Favorite")), false};
    (favoriteSelected ? selectedTags_ : unselectedTags_).push_back(favorite);
  }
  for (const TagModel& model : tagModels_) (model.isAssigned ? selectedTags_ : unselectedTags_).push_back(model);
}

const TagModel* TagBrowserModel::modelAt(int section, int item) const {
  if (section < 0 || section > 1) return nullptr;
  const auto& list = this->section(section);
  // The pointer leads into the section's vector and is good only until the sections are next
  // rebuilt. With three items, 0 to 2 give a model, while -1 and 3 give null.
  return item >= 0 && item < int(list.size()) ? &list[item] : nullptr;
}

QString TagBrowserModel::title() const {
  if (isEditing_) return L({}, QStringLiteral("Edit Tags"), QStringLiteral("Edit Tags"));
  if (mode == TagViewControllerMode::filterList) {
    return L(QStringLiteral("Tag"), QStringLiteral("filter-tags.title"), QStringLiteral("Filter by Tag"),
             QStringLiteral("A title informing the user the popover is for choosing the tags to use for filtering notes."));
  }
  return L(QStringLiteral("Tag"), QStringLiteral("assign-tags.title"), QStringLiteral("Assign Tags"),
           QStringLiteral("A title informing the user the popover is for assigning tags to a note."));
}

QString TagBrowserModel::headerTitle() const {
  // With nothing in section 1 there is nothing to head, so this test comes before the texts for
  // the modes.
  if (unselectedTags_.empty()) return {};
  if (isEditing_) return L({}, QStringLiteral("SELECT"), QStringLiteral("SELECT"));
  if (forEntryListView) return L({}, QStringLiteral("AVAILABLE"), QStringLiteral("AVAILABLE"));
  return L({}, QStringLiteral("UNASSIGNED"), QStringLiteral("UNASSIGNED"));
}

TagBrowserModel::Insets TagBrowserModel::insetsForSection(int section) const {
  // The values run top, left, bottom, right. An empty section 0 gets no insets at all, so it takes
  // up no room above section 1.
  if (section == 0) return selectedTags_.empty() ? Insets{} : Insets{15, 10, 10, 10};
  return Insets{10, 10, 0, 10};
}

qint64 TagBrowserModel::countForTag(const QString& tagIdentifier) const {
  if (tagIdentifier == QLatin1String(kFavoriteTagIdentifier)) return favoriteCount_;
  return counts_.value(tagIdentifier, 0);
}

QString TagBrowserModel::countSuffix(const TagModel& model) const {
  if (!showEntryCount) return {};
  const qint64 n = countForTag(model.identifier);
  // A count of 12 gives two spaces and "12", ready to be appended to the name.
  return n >= 1 ? QStringLiteral("  ") + QString::number(n) : QString();
}

bool TagBrowserModel::isTagAssigned(const QString& tagIdentifier) const {
  // Without a log, without an entry, or with an entry marked unassigned, the tag counts as not
  // assigned; an entry can therefore outlive the assignment it stands for.
  const TagAssignmentEntry* entry = currentTagAssignmentLog ? currentTagAssignmentLog->entryForTag(tagIdentifier) : nullptr;
  return entry && entry->status != TagAssignmentStatus::unassigned;
}

// Returns an outcome with handled false when the position is out of range, the browser is closed
// or the tag is no longer in tagModels_. In edit mode a click only toggles the selection: the item
// stays in place, and neither the log nor the store is touched.
TagBrowserModel::ClickOutcome TagBrowserModel::click(int section, int item) {
  ClickOutcome outcome;
  const TagModel* clicked = modelAt(section, item);
  if (!clicked || closed_) return outcome;
  // Copied because splitTagModels() clears the vector that clicked points into, and the identifier
  // is still needed afterwards to find the new position.
  const TagModel model = *clicked;
  const bool hadUnselected = !unselectedTags_.empty();

  if (isEditing_) {
    auto it = std::find_if(editingSelectedTags_.begin(), editingSelectedTags_.end(),
                           [&](const TagModel& m) { return m.identifier == model.identifier; });
    if (it == editingSelectedTags_.end()) editingSelectedTags_.push_back(model);
    else editingSelectedTags_.erase(it);
    outcome.handled = true;
    outcome.toSection = section;
    outcome.toIndex = item;
    return outcome;
  }

  if (showFavoriteTag && isFavorite(model)) {
    // The clicked section gives the new state: from section 1 the Favorite becomes selected, from
    // section 0 it is deselected. The log plays no part in this, so the client has to read the
    // flag.
    favoriteSelected = section == 1;
  } else {
    auto it = std::find_if(tagModels_.begin(), tagModels_.end(), [&](const TagModel& m) { return m.identifier == model.identifier; });
    if (it == tagModels_.end()) return outcome;
    // Dereferenced without a test, which relies on load() having replaced a null log.
    TagAssignmentLog& log = *currentTagAssignmentLog;
    if (it->isAssigned) {
      if (!forEntryListView) {
        // Only the note's own stored assignment may go with the tag: its entry must be stored
        // (alreadyAssigned) and no other stored note may carry the tag.
        const TagAssignmentEntry* entry = log.entryForTag(model.identifier);
        if (entry && entry->status == TagAssignmentStatus::alreadyAssigned &&
            manager_.tagAssignmentCountForTagOnOtherNotes(model.identifier, representedNoteIdentifier) == 0 &&
            !tagIdentifiersToDelete_.contains(model.identifier)) {
          // Only queued here, so that a second click can still take it back. A stored tag that no
          // other note carries is queued by the first click and leaves the queue when the second
          // one assigns it again.
          tagIdentifiersToDelete_.append(model.identifier);
          if (defaults().string(QString::fromLatin1(kLastAssignedTagNameKey)) == model.name) {
            defaults().remove(QString::fromLatin1(kLastAssignedTagNameKey));
          }
        }
      }
      it->isAssigned = false;
      log.unassignTag(model.identifier);
    } else {
      it->isAssigned = true;
      log.assignTag(model.identifier, representedNoteIdentifier);
      if (!forEntryListView) tagIdentifiersToDelete_.removeOne(model.identifier);
      // The preference holds the name, not the identifier, which is why renaming and deleting a
      // tag have to update it too.
      defaults().set(QString::fromLatin1(kLastAssignedTagNameKey), model.name);
    }
  }

  // Positions follow tagModels_, not the order of clicks. With tags A, B, C, A assigned and the
  // Favorite unselected, section 1 is Favorite, B, C; clicking its item 1 makes section 0 A, B, so
  // the outcome is section 0, index 1.
  splitTagModels();
  outcome.handled = true;
  outcome.toSection = section == 0 ? 1 : 0;
  const auto& other = this->section(outcome.toSection);
  for (size_t i = 0; i < other.size(); ++i) {
    if (other[i].identifier == model.identifier) outcome.toIndex = int(i);
  }
  // True in both directions: when the last item leaves section 1 and when the first one enters it.
  // Either way the header title changes between empty and filled.
  outcome.reloadSectionOne = hadUnselected != !unselectedTags_.empty();
  report();
  return outcome;
}

void TagBrowserModel::sortByName(std::vector<TagModel>& list) const {
  // Names that differ only in case compare as equal, and the stable sort keeps them in their
  // earlier order.
  std::stable_sort(list.begin(), list.end(), [](const TagModel& a, const TagModel& b) {
    return caseInsensitiveCompareTagNames(a.name, b.name) < 0;
  });
}

void TagBrowserModel::setEditing(bool editing) {
  // Asking for the current state must do nothing: entering again would otherwise rebuild the list,
  // and leaving again would rebuild both sections.
  if (editing == isEditing_ || closed_) return;
  isEditing_ = editing;
  const auto notFavorite = [](const TagModel& m) { return !isFavorite(m); };
  if (editing) {
    std::vector<TagModel> all;
    std::copy_if(unselectedTags_.begin(), unselectedTags_.end(), std::back_inserter(all), notFavorite);
    bool anyAssigned = false;
    for (const TagModel& m : selectedTags_) {
      if (isFavorite(m)) continue;
      all.push_back(m);
      anyAssigned = true;
      sortByName(all);
    }
    (void)anyAssigned;
    selectedTags_.clear();
    unselectedTags_ = std::move(all);
    return;
  }
  // The Favorite is put back first in its section, as splitTagModels() does. Assigned tags come
  // from tagModels_, the others from the edit list, so those keep the order they had while
  // editing.
  std::vector<TagModel> available;
  if (showFavoriteTag && !favoriteSelected) {
    available.push_back({QString::fromLatin1(kFavoriteTagIdentifier), L({}, QStringLiteral("Favorite"), QStringLiteral("Favorite")), false});
  }
  selectedTags_.clear();
  if (showFavoriteTag && favoriteSelected) {
    selectedTags_.push_back({QString::fromLatin1(kFavoriteTagIdentifier), L({}, QStringLiteral("Favorite"), QStringLiteral("Favorite")), false});
  }
  for (const TagModel& m : tagModels_) {
    if (m.isAssigned) selectedTags_.push_back(m);
  }
  for (const TagModel& m : unselectedTags_) {
    if (!isTagAssigned(m.identifier)) available.push_back(m);
  }
  unselectedTags_ = std::move(available);
  editingSelectedTags_.clear();
}

bool TagBrowserModel::isEditingSelected(const QString& tagIdentifier) const {
  return std::any_of(editingSelectedTags_.begin(), editingSelectedTags_.end(),
                     [&](const TagModel& m) { return m.identifier == tagIdentifier; });
}

QString TagBrowserModel::editButtonTitle() const {
  return isEditing_ ? L({}, QStringLiteral("Done"), QStringLiteral("Done")) : L({}, QStringLiteral("Edit"), QStringLiteral("Edit"));
}

QString TagBrowserModel::deleteButtonTitle() const {
  return editingSelectedTags_.size() > 1 ? L({}, QStringLiteral("Delete Tags"), QStringLiteral("Delete Tags"))
                                         : L({}, QStringLiteral("Delete Tag"), QStringLiteral("Delete Tag"));
}

QString TagBrowserModel::renameFieldText() const {
  return editingSelectedTags_.size() == 1 ? editingSelectedTags_.front().name : QString();
}

bool TagBrowserModel::isTagNameTaken(const QString& text) const {
  // The tag being renamed is in the list as well, so its own present name counts as taken. A
  // change of case alone passes: "work" may become "Work" unless another tag has that name.
  return std::any_of(tagModels_.begin(), tagModels_.end(), [&](const TagModel& m) { return tagNamesEqual(m.name, text); });
}

bool TagBrowserModel::canRenameTo(const QString& text) const {
  const QString name = text.trimmed();
  return !name.isEmpty() && !isTagNameTaken(name);
}

bool TagBrowserModel::renameSelectedTag(const QString& text) {
  if (editingSelectedTags_.empty()) return false;
  TagModel& selected = editingSelectedTags_.back();
  const QString name = text.trimmed();
  if (name.isEmpty() || isTagNameTaken(name)) return false;
  const QString key = QString::fromLatin1(kLastAssignedTagNameKey);
  // Must come before the name is overwritten, since the remembered value is matched against the
  // old one.
  if (defaults().string(key) == selected.name) defaults().set(key, name);
  selected.name = name;
  // Each list holds its own copies, so the new name is written to every copy with this identifier.
  for (auto* list : {&tagModels_, &unselectedTags_, &selectedTags_}) {
    for (TagModel& m : *list) {
      if (m.identifier == selected.identifier) m.name = name;
    }
  }
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::renameTag, selected.identifier, name));
  if (!manager_.saveRequest(request)) debugLog(QStringLiteral("Tag browser: renaming a tag failed"));
  // selectedTags_ needs no sorting, because it is empty while editing and a selection exists only
  // then.
  sortByName(tagModels_);
  sortByName(unselectedTags_);
  report();
  return true;
}

QString TagBrowserModel::deletionMessage() const {
  return editingSelectedTags_.size() == 1
             ? L({}, QStringLiteral("Permanently delete the selected tag?"), QStringLiteral("Permanently delete the selected tag?"))
             : L({}, QStringLiteral("Permanently delete the selected tags?"), QStringLiteral("Permanently delete the selected tags?"));
}

QString TagBrowserModel::deletionInformativeText() const {
  const auto unit = [](qint64 n) {
    return n == 1 ? L({}, QStringLiteral("note"), QStringLiteral("note")) : L({}, QStringLiteral("notes"), QStringLiteral("notes"));
  };
  const QString lineFormat = L({}, QStringLiteral("• %@ (assigned to %d %@)"), QStringLiteral("• %@ (assigned to %d %@)"));
  const auto line = [&](const TagModel& t) {
    // Read from the store at this moment rather than from counts_, which is left empty when counts
    // are not shown.
    const qint64 n = manager_.tagAssignmentCountForTag(t.identifier);
    QString text = lineFormat;
    text.replace(text.indexOf(QStringLiteral("%@")), 2, t.name);
    text.replace(text.indexOf(QStringLiteral("%d")), 2, QString::number(n));
    text.replace(text.indexOf(QStringLiteral("%@")), 2, unit(n));
    return text;
  };
  if (editingSelectedTags_.empty()) return {};
  QString text = line(editingSelectedTags_[0]);
  if (editingSelectedTags_.size() == 2) return text + u'\r' + line(editingSelectedTags_[1]);
  // From three tags on, only the first gets its own line. Tags with 2, 3 and 1 notes give the
  // first tag's line and then "• 2 other tags (4 notes)".
  if (editingSelectedTags_.size() > 2) {
    qint64 sum = 0;
    for (size_t i = 1; i < editingSelectedTags_.size(); ++i) sum += manager_.tagAssignmentCountForTag(editingSelectedTags_[i].identifier);
    QString others = L({}, QStringLiteral("• %d other tags (%d notes)"), QStringLiteral("• %d other tags (%d notes)"));
    others.replace(others.indexOf(QStringLiteral("%d")), 2, QString::number(editingSelectedTags_.size() - 1));
    others.replace(others.indexOf(QStringLiteral("%d")), 2, QString::number(sum));
    text += u'\r' + others;
  }
  return text;
}

bool TagBrowserModel::deleteTags(NoteManager& manager, UserDefaults& defaults, const std::vector<TagModel>& tags,
                                 TagAssignmentLog* log) {
  const QString key = QString::fromLatin1(kLastAssignedTagNameKey);
  // Read once before the loop. An unset preference is an empty optional, which equals no tag name,
  // so nothing is removed in that case.
  const std::optional<QString> lastAssigned = defaults.string(key);
  SaveRequest request;
  for (const TagModel& tag : tags) {
    const TagAssignmentEntry* entry = log ? log->entryForTag(tag.identifier) : nullptr;
    if (entry && entry->status != TagAssignmentStatus::unassigned) log->unassignTag(tag.identifier);
    if (lastAssigned == tag.name) defaults.remove(key);
    // One request is all or nothing: a tag deleted meanwhile elsewhere must not keep the
    // others alive.
    if (manager.tagWithIdentifier(tag.identifier)) request.append(SaveTransaction(SaveTransactionType::deleteTag, tag.identifier));
  }
  // If none of the tags is stored any more the request is empty; the store is then not asked, and
  // the result is true.
  if (!request._transactions.empty() && !manager.saveRequest(request)) {
    debugLog(QStringLiteral("Tag browser: deleting tags failed"));
    return false;
  }
  return true;
}

void TagBrowserModel::deleteSelectedTags() {
  if (editingSelectedTags_.empty()) return;
  const bool deleted = deleteTags(manager_, defaults(), editingSelectedTags_, currentTagAssignmentLog.get());
  // The rows go whether or not the store agreed; after a refusal reloadTagModels() brings back
  // what is still stored. Clearing the selection first means that reload has no selected tags left
  // to check.
  for (const TagModel& tag : editingSelectedTags_) {
    const auto same = [&](const TagModel& m) { return m.identifier == tag.identifier; };
    std::erase_if(tagModels_, same);
    std::erase_if(unselectedTags_, same);
  }
  editingSelectedTags_.clear();
  if (!deleted) reloadTagModels();
  report();
}

// With processChangesAtClose the client hears of all changes in one call from close(); otherwise
// it is called for each change as it happens.
void TagBrowserModel::report() {
  if (processChangesAtClose) tagAssignmentsAreDirty_ = true;
  else if (assignmentsChanged) assignmentsChanged();
}

void TagBrowserModel::close() {
  if (closed_) return;
  // Set before the callback, so a client that calls close() or click() from there gets no second
  // round.
  closed_ = true;
  // The client is told before the queued tags are deleted, so its callback runs while they are
  // still stored.
  if (processChangesAtClose && tagAssignmentsAreDirty_ && assignmentsChanged) assignmentsChanged();
  if (forEntryListView) return;
  for (const QString& tag : tagIdentifiersToDelete_) {
    // Checked again now: another note may have taken the tag meanwhile, or it may be gone.
    if (!manager_.tagWithIdentifier(tag)) continue;
    if (manager_.tagAssignmentCountForTagOnOtherNotes(tag, representedNoteIdentifier) != 0) continue;
    // One request per tag, so a refused deletion does not hold back the others.
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::deleteTag, tag));
    if (!manager_.saveRequest(request)) debugLog(QStringLiteral("Tag browser: deleting an unused tag failed"));
  }
}

}  // namespace brimwald
