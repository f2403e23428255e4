// The tag browser's edit mode: moving tags in and out, the selection's controls, renaming and
// deleting with the sheet's texts; over a real store, no widgets.
#include "TagsTestSupport.h"

#include "tags/TagBrowserModel.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Drives TagBrowserModel's edit mode through clicks, over the fixture's store. A test stores its
// tags and notes first, then builds the model, then turns editing on, because the sections and
// note counts are taken when the model loads. In edit mode a click on section 1 marks a tag for
// renaming or deleting instead of assigning it. The tests then compare what the model reports with
// the store, the shared assignment log and the default that holds the last assigned tag's name.
// Two of them delete a tag behind the model's back between selection and deletion.
class TagBrowserEditing : public TagsFixture {
 protected:
  // Log and note go in before load(), since loading already works on the log: it drops entries
  // whose tags are gone.
  std::unique_ptr<TagBrowserModel> makeModel(std::shared_ptr<TagAssignmentLog> log, const QString& note) {
    auto model = std::make_unique<TagBrowserModel>(*store_, defaults_.get());
    model->representedNoteIdentifier = note;
    model->currentTagAssignmentLog = std::move(log);
    model->processChangesAtClose = true;
    model->load();
    return model;
  }
  static QStringList names(const std::vector<TagModel>& list) {
    QStringList out;
    for (const TagModel& m : list) out << m.name;
    return out;
  }
  // Looks the index up anew at each call, as a rename can change names and order. A missing name
  // fails the test but does not end it.
  static void select(TagBrowserModel& model, const QString& name) {
    const auto& list = model.unselectedTags();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].name == name) {
        model.click(1, int(i));
        return;
      }
    }
    ADD_FAILURE() << "no tag " << name.toStdString();
  }
};

TEST_F(TagBrowserEditing, EnteringGathersEveryTagByNameLeavingRestoresTheSections) {
  const QString b = storeTag("beta"), z = storeTag("Zulu");
  storeTag("alpha");
  storeTag("Charlie");
  const QString note = storeNoteWithTags({b, z});
  auto model = makeModel(logOfNote(note), note);
  model->favoriteSelected = true;
  model->reloadTagModels();
  model->setEditing(true);
  EXPECT_TRUE(model->selectedTags().empty());
  // Here case is ignored: "beta" comes before "Charlie", though capitals sort first by code point.
  // The favourite is left out.
  EXPECT_EQ(names(model->unselectedTags()), (QStringList{"alpha", "beta", "Charlie", "Zulu"}));
  EXPECT_EQ(model->title(), "Edit Tags");
  EXPECT_EQ(model->headerTitle(), "SELECT");
  EXPECT_EQ(model->editButtonTitle(), "Done");
  EXPECT_FALSE(model->deleteButtonEnabled());
  EXPECT_FALSE(model->renameFieldEnabled());

  // In edit mode this click only marks alpha. After leaving, alpha is still unassigned and the
  // mark is gone.
  select(*model, "alpha");
  model->setEditing(false);
  // The selected section sorts capitals first, so "Zulu" precedes "beta"; the unselected one below
  // keeps "alpha" before "Charlie".
  EXPECT_EQ(names(model->selectedTags()), (QStringList{"Favorite", "Zulu", "beta"}));
  EXPECT_EQ(names(model->unselectedTags()), (QStringList{"alpha", "Charlie"}));
  EXPECT_TRUE(model->editingSelectedTags().empty());
  EXPECT_EQ(model->title(), "Assign Tags");
  EXPECT_EQ(model->editButtonTitle(), "Edit");
}

TEST_F(TagBrowserEditing, TheSelectionSetsTheDeleteButtonAndTheRenameField) {
  storeTag("work");
  storeTag("home");
  auto model = makeModel(std::make_shared<TagAssignmentLog>(), "Note-X");
  model->setEditing(true);
  select(*model, "work");
  EXPECT_EQ(model->deleteButtonTitle(), "Delete Tag");
  EXPECT_EQ(model->renameFieldText(), "work");
  EXPECT_TRUE(model->renameFieldEnabled());
  select(*model, "home");
  EXPECT_EQ(model->deleteButtonTitle(), "Delete Tags");
  // With two tags selected there is no single name to edit, so the field is emptied and disabled.
  EXPECT_EQ(model->renameFieldText(), "");
  EXPECT_FALSE(model->renameFieldEnabled());
  select(*model, "home");  // a second click deselects
  EXPECT_EQ(model->renameFieldText(), "work");
}

TEST_F(TagBrowserEditing, RenamingRefusesTakenNamesTrimsAndCarriesTheDefault) {
  const QString work = storeTag("work");
  storeTag("home");
  storeTag(QString::fromUtf8("Caf\u00e9"));
  // The default stores the tag's name, not its identifier, so a rename has to rewrite it too.
  defaults_->set("LastAssignedTagName", "work");
  auto model = makeModel(std::make_shared<TagAssignmentLog>(), "Note-X");
  model->setEditing(true);
  select(*model, "work");
  // "work" is the tag's present name, "home" is taken, and blanks trim to nothing. The last
  // refused text spells é as e plus a combining accent and still counts as the stored "Café". Case
  // does matter: "Home" is free beside "home".
  const std::vector<std::pair<QString, bool>> cases = {
      {"work", false}, {"home", false}, {"  ", false}, {QString::fromUtf8("Cafe\u0301"), false},
      {"Home", true},  {"Work", true},
  };
  for (const auto& [text, allowed] : cases) EXPECT_EQ(model->canRenameTo(text), allowed) << text.toStdString();

  EXPECT_FALSE(model->renameSelectedTag("home"));
  EXPECT_TRUE(model->renameSelectedTag("Work"));
  EXPECT_EQ(store_->tagWithIdentifier(work)->name, "Work");
  EXPECT_EQ(lastAssigned(), "Work");
  // The selection outlives the rename before it, so no new click is needed. The outer spaces are
  // cut before storing.
  EXPECT_TRUE(model->renameSelectedTag("  New  "));
  EXPECT_EQ(store_->tagWithIdentifier(work)->name, "New");
  EXPECT_EQ(lastAssigned(), "New");
  EXPECT_EQ(model->renameFieldText(), "New");
  EXPECT_TRUE(model->tagAssignmentsAreDirty());
}

TEST_F(TagBrowserEditing, TheSheetTextsCountStoredNotes) {
  const QString two = storeTag("two"), one = storeTag("one");
  storeTag("none");
  storeNoteWithTags({two, one});
  storeNoteWithTags({two});
  // Built after the notes are stored, because the counts in the texts are those read at load.
  auto model = makeModel(std::make_shared<TagAssignmentLog>(), "Note-X");
  model->setEditing(true);
  select(*model, "one");
  EXPECT_EQ(model->deletionMessage(), "Permanently delete the selected tag?");
  EXPECT_EQ(model->deletionInformativeText(), QString::fromUtf8("• one (assigned to 1 note)"));
  select(*model, "one");
  select(*model, "none");
  EXPECT_EQ(model->deletionInformativeText(), QString::fromUtf8("• none (assigned to 0 notes)"));
  select(*model, "none");
  for (const char* name : {"two", "one", "none"}) select(*model, name);
  EXPECT_EQ(model->deletionMessage(), "Permanently delete the selected tags?");
  // One tag is named with its own count. The other two are summed: 1 note for one plus 0 for none
  // gives 1.
  EXPECT_EQ(model->deletionInformativeText(),
            QString::fromUtf8("• two (assigned to 2 notes)\r• 2 other tags (1 notes)"));
}

TEST_F(TagBrowserEditing, DeletingUnassignsInTheLogAndSurvivesATagDeletedMeanwhile) {
  const QString a = storeTag("a"), b = storeTag("b"), c = storeTag("c"), d = storeTag("d");
  const QString note = storeNoteWithTags({a, d});
  auto log = logOfNote(note);
  defaults_->set("LastAssignedTagName", "a");
  auto model = makeModel(log, note);
  model->setEditing(true);
  for (const char* name : {"a", "b", "c"}) select(*model, name);
  // b goes elsewhere before the user confirms.
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::deleteTag, b));
  ASSERT_TRUE(store_->saveRequest(request));

  // The selection was made while b existed; its absence must not stop a and c from being deleted.
  model->deleteSelectedTags();
  EXPECT_EQ(tagNames(), QStringList{"d"});
  EXPECT_EQ(log->assignedTagIdentifiers(), QStringList{d});
  // The assignment of a was stored with the note, so its entry stays in the log, marked
  // unassigned, instead of vanishing.
  EXPECT_EQ(log->entryForTag(a)->status, TagAssignmentStatus::unassigned);
  // The default named "a"; left in place it would point at a tag that no longer exists.
  EXPECT_FALSE(lastAssigned().has_value());
  EXPECT_EQ(names(model->unselectedTags()), QStringList{"d"});
  EXPECT_TRUE(model->editingSelectedTags().empty());
  EXPECT_TRUE(model->tagAssignmentsAreDirty());
}

TEST_F(TagBrowserEditing, ATagDeletedThroughAnotherStoreInstanceLeavesTheOthersToDelete) {
  const QString a = storeTag("a"), b = storeTag("b"), c = storeTag("c"), d = storeTag("d");
  const QString note = storeNoteWithTags({a, b});
  auto log = logOfNote(note);
  auto model = makeModel(log, note);
  model->setEditing(true);
  for (const char* name : {"a", "b", "c"}) select(*model, name);
  EXPECT_EQ(model->deletionMessage(), "Permanently delete the selected tags?");

  // Sync or another window, through its own connection to the same files, deletes b first.
  auto other = manager();
  ASSERT_TRUE(other->connectToDatabase(QStringLiteral("correct horse")));
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::deleteTag, b));
  ASSERT_TRUE(other->saveRequest(request));
  // A precondition: the first store must already see the deletion made through the second
  // connection.
  ASSERT_FALSE(store_->tagWithIdentifier(b));

  model->deleteSelectedTags();
  EXPECT_EQ(tagNames(), QStringList{"d"});
  // Asking the second instance shows that the deletions reached the shared files and not just the
  // first store's own view.
  EXPECT_FALSE(other->tagWithIdentifier(a));
  EXPECT_FALSE(other->tagWithIdentifier(c));
  EXPECT_EQ(names(model->unselectedTags()), QStringList{"d"});
  // Both assigned tags are gone from the assignments, including b, which this model did not delete
  // itself.
  EXPECT_FALSE(log->hasAssignedTags());
  (void)d;
}

}  // namespace
