// The sidebar's folder model alone, on a real store: after every pass of folder changes the
// model's tree equals one built fresh from the store, with the model tester watching every
// announcement.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <random>

#include "store/StoreTestSupport.h"
#include "viewer/SourceOutlineModel.h"

namespace brimwald {
namespace {

using test::StoreFixture;

const QString kAll = HardcodedFolderIdentifiers::all;
const QString kUnfiled = HardcodedFolderIdentifiers::unfiled;
const QString kTrash = HardcodedFolderIdentifiers::trash;

// "name[child,child]" of every shown item, read through the model's public interface.
QString treeOf(const QAbstractItemModel& model, const QModelIndex& parent = {}, int depth = 0,
               int role = Qt::DisplayRole) {
  QStringList parts;
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    QString part = index.data(role).toString();
    // Nested rows are only followed while depth is below 20, so at most 21 levels are written. The
    // bound makes the recursion end even if the model handed out rows that are nested in
    // themselves.
    if (depth < 20 && model.rowCount(index) > 0) part += "[" + treeOf(model, index, depth + 1, role) + "]";
    parts << part;
  }
  return parts.join(",");
}

// Each test changes rows in the store through add, put or run and then calls pass, which brings
// the model up to date and compares it with a fresh build. The model doesn't follow the store by
// itself, so a change stays invisible to it until applyFolders gets the new list.
class SourceOutlineModelTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = createdStore(QStringLiteral("pw"), true);
    ASSERT_TRUE(store_ && store_->isOpen());
    // The first load is a reset. Later changes go through applyFolders, and its row announcements
    // are what the tester follows.
    model_.resetFolders(store_->allFolders());
    // In Warning mode the tester logs what it finds and the test runs on. It also inspects the
    // model once on construction, so the model is filled first.
    tester_ = std::make_unique<QAbstractItemModelTester>(&model_, QAbstractItemModelTester::FailureReportingMode::Warning);
  }

  // Takes the store's ordinary save path, with a single transaction in the request. The result is
  // whether the store accepted it, which is why the callers assert it.
  bool add(const QString& id, const QString& name, std::optional<QString> parent = std::nullopt,
           FolderType type = FolderType::regular) {
    SaveRequest request({SaveTransaction(SaveTransactionType::addFolder, Folder(id, name, parent, type))});
    return store_->saveRequest(request);
  }
  // Writes the row as sync would, with no check of its parent.
  bool put(const QString& id, const QString& name, std::optional<QString> parent,
           FolderType type = FolderType::regular) {
    Folder folder(id, name, parent, type);
    // Writes the row directly, outside a save request. Because it adds or updates, an identifier
    // that already exists has its row replaced, and the tests use that to change a type or to
    // close a cycle of parents.
    return store_->write([&](db::Connection& c) { return objects::addOrUpdate<Folder>(c, folder); });
  }
  // All the transactions go into one request, so the next pass sees their combined effect, for
  // example a new folder together with its child.
  bool run(std::vector<SaveTransaction> transactions) {
    SaveRequest request(std::move(transactions));
    return store_->saveRequest(request);
  }
  // One pass, then the tree must equal a fresh build of the same rows.
  SourceOutlineModel::PassResult pass() {
    // The result is taken before the comparison and handed back, so a caller can also check how
    // many rows were touched. A right tree alone would not show that rows had been removed and
    // inserted needlessly.
    const auto result = model_.applyFolders(store_->allFolders());
    SourceOutlineModel fresh;
    fresh.resetFolders(store_->allFolders());
    EXPECT_EQ(treeOf(model_), treeOf(fresh));
    // The item count is compared as well, because the tree text holds only what can be reached
    // from the top.
    EXPECT_EQ(model_.itemCount(), fresh.itemCount());
    return result;
  }
  QString tree() const { return treeOf(model_); }

  // Members are destroyed from last to first: the tester lets go of the model before the model
  // goes, and the store goes last.
  std::unique_ptr<NoteManager> store_;
  SourceOutlineModel model_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

TEST_F(SourceOutlineModelTest, FreshStoreShowsTheFixedFoldersInOrder) {
  EXPECT_EQ(tree(), "All Notes,Unfiled,Trash") << "names as the store made them";
  for (int row = 0; row < 3; ++row) EXPECT_FALSE(model_.hasChildren(model_.index(row, 0)));
}

TEST_F(SourceOutlineModelTest, SiblingsByTypeThenPlainCaseInsensitiveNameThenIdentifier) {
  // The names are chosen so that case matters: in a case-sensitive order \"alpha2\" would come
  // after \"beta\"'s neighbour \"Alpha\" only by chance of capitals, while here the three must
  // read Alpha, alpha2, beta.
  ASSERT_TRUE(add("Folder-P", "Parent"));
  ASSERT_TRUE(add("Folder-b", "beta", "Folder-P"));
  ASSERT_TRUE(add("Folder-a", "Alpha", "Folder-P"));
  ASSERT_TRUE(add("Folder-c", "alpha2", "Folder-P"));
  ASSERT_TRUE(add("Folder-S", "Smart", std::nullopt, FolderType::smart));
  ASSERT_TRUE(add("Folder-d2", "Same"));
  ASSERT_TRUE(add("Folder-d1", "same"));
  pass();
  const QString top = tree();
  EXPECT_TRUE(top.contains("Parent[Alpha,alpha2,beta]")) << top.toStdString();
  // Type goes before name: by name alone Smart would stand after Parent, yet it comes straight
  // after the fixed folders.
  EXPECT_TRUE(top.startsWith("All Notes,Unfiled,Smart,")) << top.toStdString();
  EXPECT_TRUE(top.endsWith(",Trash")) << top.toStdString();
  // Equal names keep the identifier order.
  const auto shown = model_.childInterfaceFolders(std::nullopt);
  // The tree text shows names, not identifiers, so the items themselves are asked. \"Same\" and
  // \"same\" compare equal, and Folder-d1 must precede Folder-d2 although it was added later.
  QStringList ids;
  for (auto* item : shown) ids << item->identifier;
  EXPECT_LT(ids.indexOf("Folder-d1"), ids.indexOf("Folder-d2"));
}

// One model is carried through adding, renaming, moving and deleting, so each pass starts from the
// tree the pass before it left behind. The row counts show how much of the tree was touched on the
// way.
TEST_F(SourceOutlineModelTest, PassesMatchAFreshBuild) {
  ASSERT_TRUE(add("Folder-W", "Work"));
  ASSERT_TRUE(add("Folder-H", "Home"));
  ASSERT_TRUE(add("Folder-W1", "Reports", "Folder-W"));
  ASSERT_TRUE(add("Folder-W2", "Archive", "Folder-W"));
  ASSERT_TRUE(add("Folder-W21", "2019", "Folder-W2"));
  auto result = pass();
  // Nested rows count too: Work, Home, Reports, Archive and 2019 make five.
  EXPECT_EQ(result.insertedRows, 5);
  EXPECT_EQ(result.removedRows, 0);
  EXPECT_EQ(tree(), "All Notes,Unfiled,Home,Work[Archive[2019],Reports],Trash");

  // A persistent index on an untouched row follows every pass.
  QPersistentModelIndex home(model_.indexForIdentifier("Folder-H"));

  // Rename.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-W2"), QString("Zeta"))}));
  result = pass();
  // Archive becomes Zeta and now sorts after Reports, so its row is taken out and put in again.
  // The counts stay at one each although the folder has a child: 2019 travels with its parent and
  // isn't counted.
  EXPECT_EQ(result.removedRows, 1);
  EXPECT_EQ(result.insertedRows, 1);
  EXPECT_EQ(tree(), "All Notes,Unfiled,Home,Work[Reports,Zeta[2019]],Trash");

  // Move under another parent.
  ASSERT_TRUE(run({SaveTransaction::assignFolderToNewParent("Folder-W2", QString("Folder-H"))}));
  pass();
  // The parent changes and the name doesn't. Zeta leaves Work and arrives under Home with 2019
  // still inside it.
  EXPECT_EQ(tree(), "All Notes,Unfiled,Home[Zeta[2019]],Work[Reports],Trash");

  // A folder and its child in one pass.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::addFolder, Folder("Folder-N", "New", std::nullopt, FolderType::regular)),
                   SaveTransaction(SaveTransactionType::addFolder, Folder("Folder-N1", "Child", QString("Folder-N"), FolderType::regular))}));
  result = pass();
  // The parent and the child are both new to the model, and each counts as one inserted row.
  EXPECT_EQ(result.insertedRows, 2);
  EXPECT_EQ(tree(), "All Notes,Unfiled,Home[Zeta[2019]],New[Child],Work[Reports],Trash");

  // Delete a subtree.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::deleteFolder, QString("Folder-W21")),
                   SaveTransaction(SaveTransactionType::deleteFolder, QString("Folder-W2"))}));
  result = pass();
  // Two rows are gone, the folder and its child, and nothing had to be inserted to get there.
  EXPECT_EQ(result.removedRows, 2);
  EXPECT_EQ(result.insertedRows, 0);
  EXPECT_EQ(tree(), "All Notes,Unfiled,Home,New[Child],Work[Reports],Trash");

  // Home gained and lost a child while its neighbours moved. A reset, or a removal of its row,
  // would have made this index invalid.
  ASSERT_TRUE(home.isValid());
  EXPECT_EQ(home.data(SourceOutlineModel::IdentifierRole).toString(), "Folder-H");
}

TEST_F(SourceOutlineModelTest, NoChangeAndTypeOnlyChangeAnnounceNothing) {
  ASSERT_TRUE(add("Folder-W", "Work"));
  pass();
  // The spies are attached after the pass that inserts Work, so their counts start at zero for the
  // part that matters.
  QSignalSpy inserted(&model_, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model_, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&model_, &QAbstractItemModel::modelReset);
  EXPECT_FALSE(model_.applyFolders(store_->allFolders()).changed());
  ASSERT_TRUE(put("Folder-W", "Work", std::nullopt, FolderType::smart));
  EXPECT_FALSE(model_.applyFolders(store_->allFolders()).changed());
  // The row in the store now says smart, but the model's folder still says regular: a difference
  // in type alone doesn't count as a change and isn't taken over.
  EXPECT_EQ(model_.dataSourceFolderWithIdentifier("Folder-W")->type, static_cast<qint64>(FolderType::regular));
  EXPECT_EQ(inserted.count() + removed.count() + reset.count(), 0);
}

TEST_F(SourceOutlineModelTest, OrphansAndCyclesShowAtTheTopLevel) {
  ASSERT_TRUE(add("Folder-O", "Orphan", QString("Folder-gone")));
  // An empty parent identifier is treated like none at all, so this folder belongs at the top
  // level.
  ASSERT_TRUE(add("Folder-E", "EmptyParent", QString("")));
  ASSERT_TRUE(add("Folder-OC", "OrphanChild", QString("Folder-O")));
  pass();
  // Only the folder whose own parent is missing comes to the top. OrphanChild has a parent that
  // exists, so it stays below Orphan.
  EXPECT_EQ(tree(), "All Notes,Unfiled,EmptyParent,Orphan[OrphanChild],Trash");

  // A parent that goes while its child stays: the child comes to the top level.
  ASSERT_TRUE(add("Folder-P", "Parent"));
  ASSERT_TRUE(add("Folder-K", "Kid", QString("Folder-P")));
  pass();
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::deleteFolder, QString("Folder-P"))}));
  pass();
  // Kid's row still names Folder-P, which is gone, so the child is now an orphan and sorts by name
  // between EmptyParent and Orphan.
  EXPECT_EQ(tree(), "All Notes,Unfiled,EmptyParent,Kid,Orphan[OrphanChild],Trash");

  // Two installations nested A under B and B under A; C hangs below A.
  ASSERT_TRUE(add("Folder-A", "A"));
  ASSERT_TRUE(add("Folder-B", "B"));
  ASSERT_TRUE(add("Folder-C", "C", QString("Folder-A")));
  pass();
  ASSERT_TRUE(put("Folder-A", "A", QString("Folder-B")));
  // put is used because it doesn't check the parent. After both writes the rows name each other,
  // and neither could be reached from the top level if the parents were taken literally.
  ASSERT_TRUE(put("Folder-B", "B", QString("Folder-A")));
  pass();
  // Both members of the cycle lose their parent and stand at the top. C isn't part of the cycle
  // and keeps A as its parent.
  EXPECT_EQ(tree(), "All Notes,Unfiled,A[C],B,EmptyParent,Kid,Orphan[OrphanChild],Trash");
  // A folder that is its own parent.
  ASSERT_TRUE(put("Folder-Self", "Self", QString("Folder-Self")));
  pass();
  // The commas on both sides show that Self has neighbours and no children, so it wasn't nested in
  // itself.
  EXPECT_TRUE(tree().contains(",Self,"));
  // The cycle broken again: B under A.
  ASSERT_TRUE(put("Folder-A", "A", std::nullopt));
  pass();
  // Nothing was written to B here. Its row named A all along, and once A has no parent that link
  // no longer closes a cycle and takes effect.
  EXPECT_EQ(model_.indexForIdentifier("Folder-B").parent(), model_.indexForIdentifier("Folder-A"));
}

TEST_F(SourceOutlineModelTest, DuplicateNamesAreSeparateItems) {
  ASSERT_TRUE(add("Folder-1", "Notes"));
  ASSERT_TRUE(add("Folder-2", "Notes"));
  ASSERT_TRUE(add("Folder-3", "Sub", QString("Folder-2")));
  pass();
  // The two Notes are told apart by identifier: Folder-1 comes first, and Sub hangs below the
  // second because its parent is Folder-2.
  EXPECT_EQ(tree(), "All Notes,Unfiled,Notes,Notes[Sub],Trash");
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-1"), QString("Notes"))}));
  EXPECT_FALSE(pass().changed()) << "same name again: nothing differs";
}

TEST_F(SourceOutlineModelTest, EffectiveParentRule) {
  // The identifier serves as the name too, since only the identifiers and parents matter to the
  // rule.
  auto folder = [](const char* id, std::optional<QString> parent) {
    return Folder(id, id, std::move(parent), FolderType::regular);
  };
  const auto parents = effectiveParentIdentifiers({
      folder("a", QString("b")), folder("b", QString("c")), folder("c", QString("a")),  // cycle of three
      folder("d", QString("a")),                                                        // hangs off the cycle
      folder("e", QString("missing")), folder("f", QString("")), folder("g", std::nullopt),
      folder("h", QString("g")), folder("s", QString("s")),
  });
  // Following a leads to b, c and back to a, so all three lose their parent, not just the one
  // where the cycle was noticed.
  EXPECT_EQ(parents.value("a"), std::nullopt);
  EXPECT_EQ(parents.value("b"), std::nullopt);
  EXPECT_EQ(parents.value("c"), std::nullopt);
  // The way up from d enters the cycle but never returns to d, so d keeps its parent.
  EXPECT_EQ(parents.value("d"), QString("a"));
  EXPECT_EQ(parents.value("e"), std::nullopt);
  EXPECT_EQ(parents.value("f"), std::nullopt);
  EXPECT_EQ(parents.value("g"), std::nullopt);
  EXPECT_EQ(parents.value("h"), QString("g"));
  EXPECT_EQ(parents.value("s"), std::nullopt);
}

TEST_F(SourceOutlineModelTest, RowsImagesAndEditing) {
  ASSERT_TRUE(add("Folder-X", "<b>bold</b>\nsecond", std::nullopt));
  ASSERT_TRUE(add("Folder-S", "Smart", std::nullopt, FolderType::smart));
  ASSERT_TRUE(add("Folder-U", "Odd", std::nullopt, static_cast<FolderType>(250)));
  pass();
  const QModelIndex x = model_.indexForIdentifier("Folder-X");
  // Markup and line breaks in a name come back unchanged, as plain text.
  EXPECT_EQ(x.data().toString(), "<b>bold</b>\nsecond");
  // A folder stored with type 250 still gets the ordinary folder image.
  EXPECT_EQ(model_.indexForIdentifier("Folder-U").data(SourceOutlineModel::ImageNameRole).toString(), "SourceFolder18");
  struct Case {
    QString id;
    QString image;
    bool editable;
  };
  // Being a fixed folder doesn't decide whether a name can be edited: Unfiled can be, All and
  // Trash can't. A smart folder can't either, although it shares its image with regular ones.
  for (const Case& c : {Case{kAll, "SourceAll18", false}, Case{kUnfiled, "SourceUnfiled18", true},
                        Case{kTrash, "SourceTrash18", false}, Case{"Folder-S", "SourceFolder18", false},
                        Case{"Folder-X", "SourceFolder18", true}}) {
    const QModelIndex index = model_.indexForIdentifier(c.id);
    EXPECT_EQ(index.data(SourceOutlineModel::ImageNameRole).toString(), c.image) << c.id.toStdString();
    EXPECT_EQ(bool(index.flags() & Qt::ItemIsEditable), c.editable) << c.id.toStdString();
  }
  QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);
  model_.setListSize(listSizeFromDefault(2));
  EXPECT_GE(changed.count(), 1);
  // The index was taken before the size change and is still used here: the change alters what rows
  // report, not where they are.
  EXPECT_EQ(x.data(Qt::SizeHintRole).toSize().height(), 36);
  EXPECT_EQ(model_.indexForIdentifier(kTrash).data(SourceOutlineModel::ImageNameRole).toString(), "SourceTrash24");
  EXPECT_EQ(listSizeFromDefault(7), ListSize::medium);
  EXPECT_EQ(sidebarRowHeight(ListSize::small), 22);
}

// Seeded random changes of every kind the store and sync can make (adds, renames to equal and
// new names, moves under any folder or a missing one, cycles, deletions of subtrees or single
// folders), each pass checked against a fresh build with the model tester attached.
TEST(SourceOutlineModelRandom, EveryPassMatchesAFreshBuild) {
  // The seeds are fixed and mt19937 yields the same sequence everywhere, so a failure comes back
  // on each run. The message names the seed and round to look at.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 random(seed);
    // Gives 0 to n - 1, so n must be above zero. The plain remainder is used since the standard
    // distributions may differ between libraries.
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    // The three fixed folders keep places 0 to 2 and are never edited or erased below.
    std::vector<Folder> folders = {
        Folder(kAll, "All Notes", std::nullopt, FolderType::all),
        Folder(kUnfiled, "Unfiled", std::nullopt, FolderType::unfiled),
        Folder(kTrash, "Trash", std::nullopt, FolderType::trash)};
    SourceOutlineModel model;
    model.resetFolders(folders);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QPersistentModelIndex all(model.indexForIdentifier(kAll));
    // Includes names that differ only in case, an empty one, markup and a line break. With seven
    // names, equal siblings turn up often.
    const QStringList names = {"alpha", "Alpha", "beta", "Gamma", "", "<b>x</b>", "delta\nline"};
    // Numbers aren't reused, so the identifiers stay unique, and a folder whose parent was erased
    // can't be adopted by a later one.
    int next = 0;
    for (int round = 0; round < 40; ++round) {
      const int changes = 1 + pick(4);
      for (int c = 0; c < changes; ++c) {
        const int op = pick(6);
        // Counted anew for each change, because the change before may have added or erased a
        // folder.
        const int n = int(folders.size());
        // With n folders there are n + 3 choices. For n = 3, 0 to 2 name a folder, 3 gives no
        // parent, 4 a missing one and 5 an empty identifier. The folder being moved, or one below
        // it, may be picked, and that is how cycles arise.
        auto anyParent = [&]() -> std::optional<QString> {
          const int choice = pick(n + 3);
          if (choice == n) return std::nullopt;
          if (choice == n + 1) return QString("Folder-missing");
          if (choice == n + 2) return QString("");
          return folders[size_t(choice)].identifier;
        };
        // Two of six operations add. With only the fixed folders left the change is always an
        // addition, as pick(n - 3) below would otherwise divide by zero.
        if (op <= 1 || n <= 3) {
          folders.emplace_back(QString("Folder-%1").arg(next++), names[pick(int(names.size()))], anyParent(),
                               FolderType::regular);
        } else {
          // Skips the fixed folders: with n = 5 this gives 3 or 4.
          const size_t i = size_t(3 + pick(n - 3));
          if (op == 2) {
            folders[i].name = names[pick(int(names.size()))];
          } else if (op == 3 || op == 4) {
            folders[i].parentIdentifier = anyParent();
          } else {
            // Only this one row goes. Children keep naming it and become orphans, unless a later
            // change moves or erases them.
            folders.erase(folders.begin() + long(i));
          }
        }
      }
      // All the round's changes arrive in one pass. A folder added and erased within the same
      // round is never seen by the model.
      model.applyFolders(folders);
      SourceOutlineModel fresh;
      fresh.resetFolders(folders);
      const int id = SourceOutlineModel::IdentifierRole;
      // Compared by identifier, since names repeat and two equal names in swapped places would
      // read the same.
      ASSERT_EQ(treeOf(model, {}, 0, id), treeOf(fresh, {}, 0, id)) << "seed " << seed << " round " << round;
      ASSERT_EQ(model.itemCount(), int(folders.size()));
      // Folders left in a cycle would be held by the model but not found when walking from the
      // top, and this count would fall short.
      ASSERT_EQ(int(model.itemsDepthFirst().size()), int(folders.size())) << "every folder is reachable";
      // The row of All is never changed, so its index has to outlive every pass.
      ASSERT_TRUE(all.isValid());
    }
  }
}

}  // namespace
}  // namespace brimwald
