#pragma once
// The rules by which the tag row changes which tags a note carries and which tags exist, with
// no widget: the tag catalogue, name lookup, assigning and unassigning in the note's
// TagAssignmentLog, adding a tag by name (creating it when new), removing one by name (deleting
// it when no other note carries it), "LastAssignedTagName", and the typing completion.
//
// Assignments live in the log (shared with the editor and the browser) until the editor saves
// the note; tags are created and deleted at once, each through a SaveRequest of its own.
// Lookups return copies: only identifiers are kept.
//
// Main thread only. Owner: TagRowController (one per note editor).

#include "store/TagAssignmentLog.h"
#include "tags/TagModel.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

class NoteManager;
class UserDefaults;

inline constexpr const char* kLastAssignedTagNameKey = "LastAssignedTagName";

class TagAssignmentEdits {
 public:
  // defaults null: UserDefaults::standard() at each use.
  explicit TagAssignmentEdits(NoteManager& manager, UserDefaults* defaults = nullptr);

  NoteManager& noteManager() const { return manager_; }
  // The note new entries are stamped with ("" for a note not saved yet: the store files the
  // rows under the note it saves anyway).
  void setRepresentedNoteIdentifier(const QString& identifier) { noteIdentifier_ = identifier; }
  const QString& representedNoteIdentifier() const { return noteIdentifier_; }
  // The note's log (never null; null gives a new empty log).
  void setAssignedTags(std::shared_ptr<TagAssignmentLog> log);
  const std::shared_ptr<TagAssignmentLog>& assignedTags() const { return log_; }

  // ---- catalogue: every stored tag in the store's name order
  void reloadAllTags();
  const std::vector<TagModel>& allTags() const { return allTags_; }

  // Rule 1: the identifier of the first catalogue tag whose name equals name ignoring case; "".
  QString identifierForName(const QString& name) const;
  // Rule 2: the log holds a newlyAssigned or alreadyAssigned entry for the tag.
  bool isTagAssigned(const QString& tagIdentifier) const;
  bool hasEntryForTag(const QString& tagIdentifier) const;
  // Rule 3 and rule 4, on the log.
  void assignTag(const QString& tagIdentifier);
  void unassignTag(const QString& tagIdentifier);

  // Rule 5 up to the pill: trims, refuses "" and the placeholder text "Tag", finds or creates
  // the tag and remembers the name as typed. The caller shows the pill and assigns later.
  enum class AddOutcome {
    ignored,          // empty or the placeholder text: nothing changed
    failed,           // the new tag could not be stored: nothing changed
    alreadyAssigned,  // the note has it already (the name was remembered)
    assign,           // show a pill, then assignTag(tagIdentifier)
  };
  struct AddResult {
    AddOutcome outcome = AddOutcome::ignored;
    QString tagIdentifier;
    QString trimmedName;
  };
  AddResult prepareAddTagWithName(const QString& name);

  // Rule 6: unassigns the named tag (the count of other notes is read first), calls
  // tellDelegate, then deletes the tag when no other note's stored assignment carries it,
  // forgets "LastAssignedTagName" when it names it, and reloads the catalogue. Returns false
  // only when the tag was to be deleted and the store refused.
  bool removeTagNamed(const QString& name, const std::function<void()>& tellDelegate = {});

  // ---- completion
  // The names of the tags the log assigns (NFC), built once per call from the log.
  QSet<QString> assignedTagNames() const;
  // Up to 5 catalogue names (as stored, catalogue order) containing text ignoring case,
  // skipping tags assigned by name.
  QStringList matchingTagNames(const QString& text) const;
  // The first catalogue name that begins with text ignoring case and is not assigned by name;
  // "" when none.
  QString firstTagNameThatMatchesWithString(const QString& text) const;

  static constexpr int kMaximumMatches = 5;

  // The remembered name, when it is a non-empty string.
  std::optional<QString> lastAssignedTagName() const;

 private:
  UserDefaults& defaults() const;

  NoteManager& manager_;
  UserDefaults* defaults_;
  QString noteIdentifier_;
  std::shared_ptr<TagAssignmentLog> log_ = std::make_shared<TagAssignmentLog>();
  std::vector<TagModel> allTags_;
  // Per catalogue entry, made once per reload: the name as matched (folded) and as compared
  // exactly (NFC); and each tag's position by identifier.
  std::vector<QString> foldedNames_;
  std::vector<QString> normalizedNames_;
  QHash<QString, int> indexByIdentifier_;
};

}  // namespace brimwald
