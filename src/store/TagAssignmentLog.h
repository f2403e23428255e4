#pragma once
// A note's tag assignments while the note is open in an editor, each saying what the next save
// must do: add its TagAssignment row (newlyAssigned), leave it (alreadyAssigned) or delete it
// (unassigned). The log holds at most one entry per tag. Also read by the note list's tag
// filter (the tags whose entries are assigned).

#include <QString>
#include <QStringList>
#include <vector>

namespace brimwald {

enum class TagAssignmentStatus { newlyAssigned, alreadyAssigned, unassigned };

struct TagAssignmentEntry {
  QString identifier;  // the TagAssignment row's identifier ("TagAssignment-" + UUID)
  QString tagIdentifier;
  QString noteIdentifier;
  TagAssignmentStatus status = TagAssignmentStatus::newlyAssigned;
};

class TagAssignmentLog {
 public:
  // In order; owners may change entries directly as long as they keep the rules below.
  std::vector<TagAssignmentEntry> _entries;

  // Assigning a tag without an entry appends a newlyAssigned one (a new identifier); an
  // unassigned entry becomes alreadyAssigned again; any other entry stays as it is.
  void assignTag(const QString& tagIdentifier, const QString& noteIdentifier);
  // An alreadyAssigned entry becomes unassigned; a newlyAssigned one is removed (it was never
  // stored); an unassigned one stays.
  void unassignTag(const QString& tagIdentifier);
  // Removes every entry of the tag, whatever its status (the tag is gone from the store);
  // the number removed.
  int removeEntriesForTag(const QString& tagIdentifier);
  // The entry of a tag, or null.
  const TagAssignmentEntry* entryForTag(const QString& tagIdentifier) const;

  // After a successful save: newlyAssigned entries become alreadyAssigned, unassigned ones go.
  void markNewlyAssignedAsAlreadyAssigned();
  void removeUnassigned();
  // True when an entry is newlyAssigned or alreadyAssigned.
  bool hasAssignedTags() const;
  // The tags of those entries, in log order.
  QStringList assignedTagIdentifiers() const;
};

}  // namespace brimwald
