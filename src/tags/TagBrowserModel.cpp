#include "tags/TagBrowserModel.h"

#include "foundation/DebugLog.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "tags/TagAssignmentEdits.h"

#include <algorithm>

namespace brimwald {

TagBrowserModel::TagBrowserModel(NoteManager& manager, UserDefaults* defaults) : manager_(manager), defaults_(defaults) {}

UserDefaults& TagBrowserModel::defaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

void TagBrowserModel::load() {
  if (!currentTagAssignmentLog) currentTagAssignmentLog = std::make_shared<TagAssignmentLog>();
  // A tag deleted elsewhere (another row, another browser, sync) would stay in the log, unseen
  // and impossible to deselect: a filter holding it finds no notes.
  auto& entries = currentTagAssignmentLog->_entries;
  const auto before = entries.size();
  QHash<QString, bool> stored;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const TagAssignmentEntry& entry) {
                                 auto it = stored.find(entry.tagIdentifier);
                                 if (it == stored.end()) {
                                   it = stored.insert(entry.tagIdentifier,
                                                      manager_.tagWithIdentifier(entry.tagIdentifier).has_value());
                                 }
                                 return !it.value();
                               }),
                entries.end());
  reloadTagModels();
  if (entries.size() != before && assignmentsChanged) assignmentsChanged();
}

void TagBrowserModel::reloadTagModels() {
  tagModels_.clear();
  for (const Tag& tag : manager_.allTags()) tagModels_.push_back({tag.identifier, tag.name, isTagAssigned(tag.identifier)});
  refreshCounts();
  splitTagModels();
}

void TagBrowserModel::refreshCounts() {
  counts_.clear();
  if (!showEntryCount) return;
  for (const TagModel& model : tagModels_) counts_.insert(model.identifier, manager_.tagAssignmentCountForTag(model.identifier));
}

void TagBrowserModel::splitTagModels() {
  selectedTags_.clear();
  unselectedTags_.clear();
  if (showFavoriteTag) {
    TagModel favorite{QString::fromLatin1(kFavoriteTagIdentifier), L({}, QStringLiteral("Favorite"), QStringLiteral("Favorite")), false};
    (favoriteSelected ? selectedTags_ : unselectedTags_).push_back(favorite);
  }
  for (const TagModel& model : tagModels_) (model.isAssigned ? selectedTags_ : unselectedTags_).push_back(model);
}

const TagModel* TagBrowserModel::modelAt(int section, int item) const {
  if (section < 0 || section > 1) return nullptr;
  const auto& list = this->section(section);
  return item >= 0 && item < int(list.size()) ? &list[item] : nullptr;
}

QString TagBrowserModel::title() const {
  if (mode == TagViewControllerMode::filterList) {
    return L(QStringLiteral("Tag"), QStringLiteral("filter-tags.title"), QStringLiteral("Filter by Tag"),
             QStringLiteral("A title informing the user the popover is for choosing the tags to use for filtering notes."));
  }
  return L(QStringLiteral("Tag"), QStringLiteral("assign-tags.title"), QStringLiteral("Assign Tags"),
           QStringLiteral("A title informing the user the popover is for assigning tags to a note."));
}

QString TagBrowserModel::headerTitle() const {
  if (unselectedTags_.empty()) return {};
  if (forEntryListView) return L({}, QStringLiteral("AVAILABLE"), QStringLiteral("AVAILABLE"));
  return L({}, QStringLiteral("UNASSIGNED"), QStringLiteral("UNASSIGNED"));
}

TagBrowserModel::Insets TagBrowserModel::insetsForSection(int section) const {
  if (section == 0) return selectedTags_.empty() ? Insets{} : Insets{15, 10, 10, 10};
  return Insets{10, 10, 0, 10};
}

qint64 TagBrowserModel::countForTag(const QString& tagIdentifier) const { return counts_.value(tagIdentifier, 0); }

QString TagBrowserModel::countSuffix(const TagModel& model) const {
  if (!showEntryCount || isFavorite(model)) return {};
  const qint64 n = countForTag(model.identifier);
  return n >= 1 ? QStringLiteral("  ") + QString::number(n) : QString();
}

bool TagBrowserModel::isTagAssigned(const QString& tagIdentifier) const {
  const TagAssignmentEntry* entry = currentTagAssignmentLog ? currentTagAssignmentLog->entryForTag(tagIdentifier) : nullptr;
  return entry && entry->status != TagAssignmentStatus::unassigned;
}

TagBrowserModel::ClickOutcome TagBrowserModel::click(int section, int item) {
  ClickOutcome outcome;
  const TagModel* clicked = modelAt(section, item);
  if (!clicked || closed_) return outcome;
  const TagModel model = *clicked;
  const bool hadUnselected = !unselectedTags_.empty();

  if (showFavoriteTag && isFavorite(model)) {
    favoriteSelected = section == 1;
  } else {
    auto it = std::find_if(tagModels_.begin(), tagModels_.end(), [&](const TagModel& m) { return m.identifier == model.identifier; });
    if (it == tagModels_.end()) return outcome;
    TagAssignmentLog& log = *currentTagAssignmentLog;
    if (it->isAssigned) {
      if (!forEntryListView) {
        // Only the note's own stored assignment may go with the tag: its entry must be stored
        // (alreadyAssigned) and no other stored note may carry the tag.
        const TagAssignmentEntry* entry = log.entryForTag(model.identifier);
        if (entry && entry->status == TagAssignmentStatus::alreadyAssigned &&
            manager_.tagAssignmentCountForTagOnOtherNotes(model.identifier, representedNoteIdentifier) == 0 &&
            !tagIdentifiersToDelete_.contains(model.identifier)) {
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
      defaults().set(QString::fromLatin1(kLastAssignedTagNameKey), model.name);
    }
  }

  splitTagModels();
  outcome.handled = true;
  outcome.toSection = section == 0 ? 1 : 0;
  const auto& other = this->section(outcome.toSection);
  for (size_t i = 0; i < other.size(); ++i) {
    if (other[i].identifier == model.identifier) outcome.toIndex = int(i);
  }
  outcome.reloadSectionOne = hadUnselected != !unselectedTags_.empty();
  report();
  return outcome;
}

void TagBrowserModel::report() {
  if (processChangesAtClose) tagAssignmentsAreDirty_ = true;
  else if (assignmentsChanged) assignmentsChanged();
}

void TagBrowserModel::close() {
  if (closed_) return;
  closed_ = true;
  if (processChangesAtClose && tagAssignmentsAreDirty_ && assignmentsChanged) assignmentsChanged();
  if (forEntryListView) return;
  for (const QString& tag : tagIdentifiersToDelete_) {
    // Checked again now: another note may have taken the tag meanwhile, or it may be gone.
    if (!manager_.tagWithIdentifier(tag)) continue;
    if (manager_.tagAssignmentCountForTagOnOtherNotes(tag, representedNoteIdentifier) != 0) continue;
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::deleteTag, tag));
    if (!manager_.saveRequest(request)) debugLog(QStringLiteral("Tag browser: deleting an unused tag failed"));
  }
}

}  // namespace brimwald
