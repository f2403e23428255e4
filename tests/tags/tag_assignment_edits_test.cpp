// The assignment rules over a real store, without widgets: adding by name, removing by name
// (and when a tag is deleted), the remembered name, and the typing completion.
#include "TagsTestSupport.h"

#include "tags/TagAssignmentEdits.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class TagRules : public TagsFixture {
 protected:
  void SetUp() override {
    TagsFixture::SetUp();
    // The rules get a raw pointer to the defaults and work on the fixture's store, so both must
    // outlive them; TearDown therefore resets the rules first.
    edits_ = std::make_unique<TagAssignmentEdits>(*store_, defaults_.get());
  }
  void TearDown() override {
    edits_.reset();
    TagsFixture::TearDown();
  }
  // Adds by name and, as the row does after the pill's animation, assigns.
  TagAssignmentEdits::AddResult add(const QString& name) {
    auto result = edits_->prepareAddTagWithName(name);
    // Only the assign outcome needs this second step. After ignored, alreadyAssigned or failed the
    // log must stay as it is.
    if (result.outcome == TagAssignmentEdits::AddOutcome::assign) edits_->assignTag(result.tagIdentifier);
    return result;
  }
  std::unique_ptr<TagAssignmentEdits> edits_;
};

using Outcome = TagAssignmentEdits::AddOutcome;

TEST_F(TagRules, AddingByNameFindsIgnoringCaseOrCreates) {
  const QString work = storeTag("work");
  edits_->reloadAllTags();

  // The typed text is trimmed to "Work", which finds the stored "work" when case is ignored. The
  // existing identifier comes back, while the remembered name keeps the typed capital.
  auto result = add(" Work \n");
  EXPECT_EQ(result.outcome, Outcome::assign);
  EXPECT_EQ(result.tagIdentifier, work);
  EXPECT_EQ(tagNames(), QStringList{"work"});  // nothing created
  EXPECT_EQ(lastAssigned(), "Work");            // as typed, trimmed
  ASSERT_EQ(edits_->assignedTags()->_entries.size(), 1u);
  EXPECT_EQ(edits_->assignedTags()->_entries[0].status, TagAssignmentStatus::newlyAssigned);

  // The placeholder's own text is refused; the same word in another case is a name.
  EXPECT_EQ(add("Tag").outcome, Outcome::ignored);
  EXPECT_EQ(add("  ").outcome, Outcome::ignored);
  EXPECT_EQ(lastAssigned(), "Work");
  result = add("tag");
  EXPECT_EQ(result.outcome, Outcome::assign);
  // The tag created last is listed first, so the store does not return tags in order of creation.
  EXPECT_EQ(tagNames(), (QStringList{"tag", "work"}));
  EXPECT_TRUE(result.tagIdentifier.startsWith("Tag-"));
  EXPECT_EQ(store_->tagWithIdentifier(result.tagIdentifier)->name, "tag");

  // Already assigned: no entry, but the name is remembered.
  EXPECT_EQ(add("WORK").outcome, Outcome::alreadyAssigned);
  // The two entries are "work" and "tag"; the third add, "WORK", found the first of them again.
  EXPECT_EQ(edits_->assignedTags()->_entries.size(), 2u);
  EXPECT_EQ(lastAssigned(), "WORK");
}

TEST_F(TagRules, NamesMatchByCaseFoldingOfTheirNormalForms) {
  const QString cafe = storeTag(QString::fromUtf8("Cafe\xCC\x81"));  // e + combining acute
  // The literal is split because a hex escape takes in every hex digit after it: an "e" directly
  // behind \x9F would become part of the escape.
  const QString strasse = storeTag(QString::fromUtf8("Stra\xC3\x9F" "e"));
  edits_->reloadAllTags();
  // The typed name holds the single character U+00C9, the stored one an e followed by U+0301. They
  // are equal only after normalizing and case folding.
  EXPECT_EQ(edits_->identifierForName(QString::fromUtf8("CAF\xC3\x89")), cafe);
  EXPECT_EQ(edits_->identifierForName(QString::fromUtf8("STRA\xC3\x9F" "E")), strasse);
  // Accents still count: the plain "Cafe" finds nothing, and a name not found gives an empty
  // identifier.
  EXPECT_EQ(edits_->identifierForName("Cafe"), "");
  EXPECT_EQ(add(QString::fromUtf8("caf\xC3\xA9")).tagIdentifier, cafe);
  // Assigned by name: not offered again, whichever form the name was typed in.
  EXPECT_EQ(edits_->matchingTagNames("caf"), QStringList{});
}

TEST_F(TagRules, RemovingAndAddingBackRestoresTheStoredAssignment) {
  const QString work = storeTag("Work");
  const QString other = storeNoteWithTags({work});
  // Together with the note above, this makes two other carriers, so removing the tag from the
  // third note must not delete it.
  storeNoteWithTags({work});
  const QString note = storeNoteWithTags({work});
  edits_->setRepresentedNoteIdentifier(note);
  edits_->setAssignedTags(logOfNote(note));
  edits_->reloadAllTags();

  int told = 0;
  EXPECT_TRUE(edits_->removeTagNamed("Work", [&] { ++told; }));
  EXPECT_EQ(told, 1);
  ASSERT_EQ(edits_->assignedTags()->_entries.size(), 1u);
  // The entry is marked and not erased, because the note's row is still in the store.
  EXPECT_EQ(edits_->assignedTags()->_entries[0].status, TagAssignmentStatus::unassigned);
  EXPECT_TRUE(store_->tagWithIdentifier(work));  // two other notes carry it

  EXPECT_EQ(add("work").outcome, Outcome::assign);
  ASSERT_EQ(edits_->assignedTags()->_entries.size(), 1u);
  // Adding the tag back turns the same entry from unassigned to alreadyAssigned. A second entry,
  // or newlyAssigned, would treat a stored row as one still to be written.
  EXPECT_EQ(edits_->assignedTags()->_entries[0].status, TagAssignmentStatus::alreadyAssigned);
  EXPECT_EQ(store_->tagAssignmentsForNote(other).size(), 1u);
}

// Whether removing the tag from this note deletes it, by what the store holds.
TEST_F(TagRules, RemovalDeletesATagOnlyWhenNoOtherNoteCarriesIt) {
  struct Case {
    const char* what;
    int storedOnThisNote;  // 0 or 1
    int otherNotes;
    bool deleted;
  };
  // Counting rows alone cannot decide this. The second and third cases both have exactly one
  // stored row, yet only the second deletes the tag, because its row belongs to this note.
  const Case cases[] = {
      {"assigned since the last save, stored nowhere", 0, 0, true},
      {"only this note's stored row", 1, 0, true},
      {"one row, on another note", 0, 1, false},
      {"this note and another", 1, 1, false},
      {"two other notes", 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString tag = storeTag(QString("Tag %1").arg(c.what));
    for (int i = 0; i < c.otherNotes; ++i) storeNoteWithTags({tag});
    QString note;
    std::shared_ptr<TagAssignmentLog> log;
    if (c.storedOnThisNote) {
      note = storeNoteWithTags({tag});
      log = logOfNote(note);
    } else {
      note = storeNoteWithTags({});
      log = std::make_shared<TagAssignmentLog>();
      // This assignment exists only in the log; the note was stored without it.
      log->assignTag(tag, note);
    }
    edits_->setRepresentedNoteIdentifier(note);
    edits_->setAssignedTags(log);
    edits_->reloadAllTags();
    // The name is set by hand because this test assigns without going through add. It matches the
    // tag exactly, so it must vanish when the tag is deleted and stay otherwise.
    defaults_->set("LastAssignedTagName", QString("Tag %1").arg(c.what));

    // The editor's answer to the deletion: the tag's entry leaves its log.
    auto answer = NotificationCenter::defaultCenter().addObserver(NoteManagerNotifications::tagDeleted, [&](const Notification& n) {
      const QString deleted = n.userInfo.value(NoteManagerUserInfoKeys::tagIdentifier).toString();
      auto& entries = log->_entries;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->tagIdentifier == deleted) {
          // Erasing invalidates the iterator, so the loop has to end here. One tag has one entry
          // in this log.
          entries.erase(it);
          break;
        }
      }
    });
    EXPECT_TRUE(edits_->removeTagNamed(QString("Tag %1").arg(c.what)));
    EXPECT_EQ(!store_->tagWithIdentifier(tag), c.deleted);
    // Removal alone leaves stored rows in place. For "this note and another" the count stays 1 + 1
    // = 2, and this note's own row is still there; only deleting the tag brings the count to 0.
    EXPECT_EQ(store_->tagAssignmentCountForTag(tag), c.deleted ? 0 : c.otherNotes + c.storedOnThisNote);
    EXPECT_EQ(store_->tagAssignmentsForNote(note).size(), c.deleted ? 0u : size_t(c.storedOnThisNote));
    // An entry without a stored row disappears from the log even if the tag lives on, as with "two
    // other notes". Only a surviving tag with a row on this note leaves an unassigned entry.
    if (c.deleted || !c.storedOnThisNote) {
      EXPECT_TRUE(log->_entries.empty());
    } else {
      ASSERT_EQ(log->_entries.size(), 1u);
      EXPECT_EQ(log->_entries[0].status, TagAssignmentStatus::unassigned);
    }
    EXPECT_EQ(lastAssigned().has_value(), !c.deleted);
    EXPECT_EQ(edits_->identifierForName(QString("Tag %1").arg(c.what)).isEmpty(), c.deleted);
  }
}

TEST_F(TagRules, TheRememberedNameGoesOnlyWithTheExactName) {
  storeTag("work");
  edits_->reloadAllTags();
  add("Work");
  EXPECT_EQ(lastAssigned(), "Work");
  // No stored note carries the tag, so removal deletes it. The remembered "Work" differs in case
  // from the removed "work" and therefore stays; "Home" below matches exactly and goes.
  EXPECT_TRUE(edits_->removeTagNamed("work"));
  EXPECT_TRUE(tagNames().isEmpty());
  EXPECT_EQ(lastAssigned(), "Work");

  storeTag("Home");
  edits_->reloadAllTags();
  add("Home");
  EXPECT_TRUE(edits_->removeTagNamed("Home"));
  EXPECT_FALSE(lastAssigned());
}

// Sync deleted the tag after the catalogue was read: the store refuses the deletion, and the
// catalogue then shows what the store holds.
TEST_F(TagRules, RemovingATagAlreadyGoneReloadsTheCatalogue) {
  const QString work = storeTag("Work");
  edits_->reloadAllTags();
  add("Work");
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::deleteTag, work));
  ASSERT_TRUE(store_->saveRequest(request));
  // The deletion went straight through the store, so the catalogue read earlier still lists the
  // tag. This stale state is what the removal has to cope with.
  ASSERT_EQ(edits_->allTags().size(), 1u);

  edits_->removeTagNamed("Work");
  EXPECT_TRUE(edits_->allTags().empty());
  // The log entry and the remembered name go as well, though the store had no tag left to delete.
  EXPECT_TRUE(edits_->assignedTags()->_entries.empty());
  EXPECT_FALSE(lastAssigned());
}

TEST_F(TagRules, AFailedTagCreationLeavesNoTrace) {
  auto closed = manager();  // never opened
  // A separate instance is needed, since edits_ works on the open store. Both share the same
  // defaults, so a name remembered by mistake would show below.
  TagAssignmentEdits edits(*closed, defaults_.get());
  // The name is not in the catalogue, so a tag must be created, and saving it in a store that is
  // not open fails. The name may be remembered only after that succeeds.
  const auto result = edits.prepareAddTagWithName("Work");
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_TRUE(result.tagIdentifier.isEmpty());
  EXPECT_TRUE(edits.assignedTags()->_entries.empty());
  EXPECT_FALSE(lastAssigned());
  EXPECT_TRUE(edits.allTags().empty());
}

TEST_F(TagRules, ANewNotesTagsAreStoredUnderItsOwnIdentifier) {
  edits_->reloadAllTags();
  // A new note: the editor has no identifier to give yet.
  edits_->setRepresentedNoteIdentifier(QString());
  // Both entries are made before the note has an identifier. Saving the package must file their
  // rows under the identifier of the note inside it.
  add("Alpha");
  add("Beta");
  const QString note = newIdentifier(IdentifierPrefixes::note);
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                 std::make_shared<NotePackage>(makeNote(note, HardcodedFolderIdentifiers::unfiled),
                                                               std::nullopt, QByteArray("body"),
                                                               std::make_shared<Paperclips>(), edits_->assignedTags())));
  ASSERT_TRUE(store_->saveRequest(request));
  const auto rows = store_->tagAssignmentsForNote(note);
  ASSERT_EQ(rows.size(), 2u);
  for (const TagAssignment& row : rows) EXPECT_EQ(row.noteIdentifier, note);
  // No row may remain under the null identifier that was set while the tags were added.
  EXPECT_EQ(store_->tagAssignmentsForNote(QString()).size(), 0u);
}

// ---- completion

TEST_F(TagRules, CompletionOffersUnassignedNamesContainingTheText) {
  storeTag("Workout");
  storeTag("Homework");
  const QString work = storeTag("Work");
  edits_->reloadAllTags();

  struct Case {
    QString typed;
    QStringList matches;
    QString inlineCompletion;
  };
  // The list takes names containing the text anywhere, while the inline completion must begin with
  // it. So "wor" lists "Homework" first but completes to "Work", and "mew" lists "Homework"
  // without completing. Empty text matches every name, and the first one completes it.
  const Case cases[] = {
      {"wor", {"Homework", "Work", "Workout"}, "Work"},
      {"WOR", {"Homework", "Work", "Workout"}, "Work"},
      {"worko", {"Workout"}, "Workout"},
      {"mew", {"Homework"}, ""},
      {"x", {}, ""},
      {"", {"Homework", "Work", "Workout"}, "Homework"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edits_->matchingTagNames(c.typed), c.matches) << qPrintable(c.typed);
    EXPECT_EQ(edits_->firstTagNameThatMatchesWithString(c.typed), c.inlineCompletion) << qPrintable(c.typed);
  }

  // Once assigned, "Work" drops out of both results, and the inline completion moves on to the
  // next name beginning with "wor".
  edits_->assignTag(work);
  EXPECT_EQ(edits_->matchingTagNames("wor"), (QStringList{"Homework", "Workout"}));
  EXPECT_EQ(edits_->firstTagNameThatMatchesWithString("wor"), "Workout");
}

TEST_F(TagRules, CompletionOffersAtMostFiveInCatalogueOrder) {
  // Six names are stored out of order. The limit applies after sorting, so "f6" is the one left
  // out although it was stored first.
  for (const char* name : {"f6", "f1", "f5", "f3", "f2", "f4"}) storeTag(name);
  edits_->reloadAllTags();
  EXPECT_EQ(edits_->matchingTagNames("f"), (QStringList{"f1", "f2", "f3", "f4", "f5"}));
}

}  // namespace
