#include "tags/TagAssignmentEdits.h"

#include "foundation/DebugLog.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"

namespace brimwald {

namespace {

QString placeholderText() { return L({}, QStringLiteral("Tag"), QStringLiteral("Tag")); }

bool isAssignedStatus(TagAssignmentStatus status) {
  return status == TagAssignmentStatus::newlyAssigned || status == TagAssignmentStatus::alreadyAssigned;
}

}  // namespace

TagAssignmentEdits::TagAssignmentEdits(NoteManager& manager, UserDefaults* defaults)
    : manager_(manager), defaults_(defaults) {}

UserDefaults& TagAssignmentEdits::defaults() const { return defaults_ ? *defaults_ : UserDefaults::standard(); }

void TagAssignmentEdits::setAssignedTags(std::shared_ptr<TagAssignmentLog> log) {
  log_ = log ? std::move(log) : std::make_shared<TagAssignmentLog>();
}

void TagAssignmentEdits::reloadAllTags() {
  allTags_.clear();
  foldedNames_.clear();
  normalizedNames_.clear();
  indexByIdentifier_.clear();
  const QStringList assignedList = log_->assignedTagIdentifiers();
  const QSet<QString> assigned(assignedList.begin(), assignedList.end());
  for (const Tag& tag : manager_.allTags()) {
    TagModel model;
    model.identifier = tag.identifier;
    model.name = tag.name;
    model.isAssigned = assigned.contains(tag.identifier);
    indexByIdentifier_.insert(tag.identifier, int(allTags_.size()));
    foldedNames_.push_back(lowercasedTagName(tag.name));
    normalizedNames_.push_back(normalizedTagName(tag.name));
    allTags_.push_back(std::move(model));
  }
}

QString TagAssignmentEdits::identifierForName(const QString& name) const {
  const QString wanted = lowercasedTagName(name);
  for (size_t i = 0; i < allTags_.size(); ++i) {
    if (foldedNames_[i] == wanted) return allTags_[i].identifier;
  }
  return {};
}

bool TagAssignmentEdits::isTagAssigned(const QString& tagIdentifier) const {
  for (const TagAssignmentEntry& entry : log_->_entries) {
    if (entry.tagIdentifier == tagIdentifier && isAssignedStatus(entry.status)) return true;
  }
  return false;
}

bool TagAssignmentEdits::hasEntryForTag(const QString& tagIdentifier) const {
  return log_->entryForTag(tagIdentifier) != nullptr;
}

void TagAssignmentEdits::assignTag(const QString& tagIdentifier) { log_->assignTag(tagIdentifier, noteIdentifier_); }

void TagAssignmentEdits::unassignTag(const QString& tagIdentifier) { log_->unassignTag(tagIdentifier); }

TagAssignmentEdits::AddResult TagAssignmentEdits::prepareAddTagWithName(const QString& name) {
  AddResult result;
  result.trimmedName = name.trimmed();
  if (result.trimmedName.isEmpty() || tagNamesEqual(result.trimmedName, placeholderText())) return result;

  QString identifier = identifierForName(result.trimmedName);
  if (identifier.isEmpty()) {
    const Tag tag(newIdentifier(IdentifierPrefixes::tag), result.trimmedName);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addTag, tag));
    const bool saved = manager_.saveRequest(request);
    reloadAllTags();
    if (!saved) {
      debugLog(QStringLiteral("TAGS > COULD NOT ADD TAG %1").arg(tag.identifier));
      result.outcome = AddOutcome::failed;
      return result;
    }
    identifier = tag.identifier;
  }
  result.tagIdentifier = identifier;
  defaults().set(QString::fromLatin1(kLastAssignedTagNameKey), result.trimmedName);
  result.outcome = isTagAssigned(identifier) ? AddOutcome::alreadyAssigned : AddOutcome::assign;
  return result;
}

bool TagAssignmentEdits::removeTagNamed(const QString& name, const std::function<void()>& tellDelegate) {
  const QString identifier = identifierForName(name);
  // Read before the log changes: the stored rows of other notes decide whether the tag goes.
  const qint64 otherNotes =
      identifier.isEmpty() ? 0 : manager_.tagAssignmentCountForTagOnOtherNotes(identifier, noteIdentifier_);
  if (!identifier.isEmpty() && isTagAssigned(identifier)) unassignTag(identifier);
  if (tellDelegate) tellDelegate();
  if (otherNotes > 0) return true;

  bool ok = true;
  bool gone = true;
  if (!identifier.isEmpty()) {
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::deleteTag, identifier));
    ok = manager_.saveRequest(request);
    if (!ok) {
      debugLog(QStringLiteral("TAGS > COULD NOT DELETE TAG %1").arg(identifier));
      // A tag deleted meanwhile (by sync) is gone all the same; one the store kept stays.
      gone = !manager_.tagWithIdentifier(identifier).has_value();
    }
  }
  if (gone) {
    const QString key = QString::fromLatin1(kLastAssignedTagNameKey);
    if (auto last = defaults().string(key); last && tagNamesEqual(*last, name)) defaults().remove(key);
  }
  reloadAllTags();
  return ok;
}

QSet<QString> TagAssignmentEdits::assignedTagNames() const {
  QSet<QString> names;
  for (const TagAssignmentEntry& entry : log_->_entries) {
    if (!isAssignedStatus(entry.status)) continue;
    // The catalogue first (no store read); a tag missing from it is asked of the store.
    if (auto it = indexByIdentifier_.constFind(entry.tagIdentifier); it != indexByIdentifier_.constEnd()) {
      names.insert(normalizedNames_[size_t(*it)]);
    } else if (auto tag = manager_.tagWithIdentifier(entry.tagIdentifier)) {
      names.insert(normalizedTagName(tag->name));
    }
  }
  return names;
}

QStringList TagAssignmentEdits::matchingTagNames(const QString& text) const {
  const QString typed = lowercasedTagName(text);
  const QSet<QString> assigned = assignedTagNames();
  QStringList matches;
  for (size_t i = 0; i < allTags_.size(); ++i) {
    if (!foldedNames_[i].contains(typed)) continue;
    if (!assigned.isEmpty() && assigned.contains(normalizedNames_[i])) continue;
    matches << allTags_[i].name;
    if (matches.size() == kMaximumMatches) break;
  }
  return matches;
}

QString TagAssignmentEdits::firstTagNameThatMatchesWithString(const QString& text) const {
  const QString typed = lowercasedTagName(text);
  const QSet<QString> assigned = assignedTagNames();
  for (size_t i = 0; i < allTags_.size(); ++i) {
    if (!foldedNames_[i].startsWith(typed)) continue;
    if (!assigned.isEmpty() && assigned.contains(normalizedNames_[i])) continue;
    return allTags_[i].name;
  }
  return {};
}

std::optional<QString> TagAssignmentEdits::lastAssignedTagName() const {
  auto value = defaults().string(QString::fromLatin1(kLastAssignedTagNameKey));
  if (!value || value->isEmpty()) return std::nullopt;
  return value;
}

}  // namespace brimwald
