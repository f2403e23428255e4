// Dragging folders and dropping folders and notes on the sidebar's model.

#include "ViewerTestSupport.h"

#include <QMimeData>
#include <QTreeView>

#include "store/Identifiers.h"
#include "viewer/NoteListViewController.h"

namespace brimwald::test {
namespace {

const QString kFolders = SidebarPasteboardTypes::folderIdentifier;
const QString kNotes = NoteListPasteboardTypes::noteIdentifiers;

// Drops are made by calling the model directly, with no mouse or drag loop. The folders are stored
// before the sidebar is built on the store.
class FolderDragDropTest : public ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    // Top > A > A1 > A2, B; a smart folder.
    ASSERT_TRUE(addFolder("Folder-Top", "Top"));
    ASSERT_TRUE(addFolder("Folder-A", "A", QStringLiteral("Folder-Top")));
    ASSERT_TRUE(addFolder("Folder-A1", "A1", QStringLiteral("Folder-A")));
    ASSERT_TRUE(addFolder("Folder-A2", "A2", QStringLiteral("Folder-A1")));
    ASSERT_TRUE(addFolder("Folder-B", "B"));
    ASSERT_TRUE(addFolder("Folder-S", "Smart", std::nullopt, FolderType::smart));
    sidebar_ = std::make_unique<SourceViewController>(*store_);
    sidebar_->setDelegate(&delegate_);
  }
  void TearDown() override {
    // The sidebar was built on *store_, so it has to go before the base fixture frees the store.
    sidebar_.reset();
    ViewerFixture::TearDown();
  }
  SourceOutlineModel& model() { return sidebar_->model(); }
  // An empty identifier gives the invalid index, which is how Qt names the root, here the empty
  // area or the space between top-level rows.
  QModelIndex at(const QString& id) { return id.isEmpty() ? QModelIndex() : model().indexForIdentifier(id); }
  // The data holds just the one format given, so a case can offer a valid identifier under a
  // format the model does not take.
  static std::unique_ptr<QMimeData> drag(const QString& type, const QByteArray& data) {
    auto mime = std::make_unique<QMimeData>();
    mime->setData(type, data);
    return mime;
  }
  // The folder must exist, since the result is dereferenced unchecked. No value means the folder
  // is at the top level.
  std::optional<QString> parentOf(const QString& id) { return store_->folderWithIdentifier(id)->parentIdentifier; }

  RecordingSidebarDelegate delegate_;
  std::unique_ptr<SourceViewController> sidebar_;
};

TEST_F(FolderDragDropTest, OnlyRegularFoldersLeaveAndTheDragCarriesTheirIdentifiers) {
  EXPECT_EQ(model().mimeTypes(), QStringList({kFolders, kNotes, NoteListPasteboardTypes::noteIdentifier}));
  EXPECT_TRUE(model().flags(at("Folder-B")) & Qt::ItemIsDragEnabled);
  for (const char* id : {HardcodedFolderIdentifiers::all, HardcodedFolderIdentifiers::unfiled,
                         HardcodedFolderIdentifiers::trash, "Folder-S"}) {
    EXPECT_FALSE(model().flags(at(id)) & Qt::ItemIsDragEnabled) << id;
  }
  // mimeData() returns a new object that belongs to the caller, hence the unique_ptr.
  std::unique_ptr<QMimeData> data(model().mimeData({at("Folder-B"), at("Folder-A")}));
  ASSERT_TRUE(data);
  // One identifier per line, in the order of the indexes passed in: Folder-B comes first because
  // it was given first.
  EXPECT_EQ(data->data(kFolders), QByteArray("Folder-B\nFolder-A"));
}

TEST_F(FolderDragDropTest, FolderDropTable) {
  const QString all = HardcodedFolderIdentifiers::all, unfiled = HardcodedFolderIdentifiers::unfiled,
                trash = HardcodedFolderIdentifiers::trash;
  // The valid field is the answer expected from canDropMimeData, accepted the one from
  // dropMimeData. They differ for the empty area, where the drag may hover but the drop does
  // nothing.
  struct Case {
    const char* what;
    QByteArray dragged;
    QString destination;  // "" = none
    int row;
    bool valid;
    bool accepted;
  };
  // Row -1 means on the destination itself, 0 or more means between its children. Folder-Top onto
  // Folder-A2 must be refused because the parents of A2 lead through A1 and A back to Top. In the
  // malformed case the first line is a good identifier, yet one bad line refuses the whole drop.
  const std::vector<Case> cases = {
      {"onto itself", "Folder-A", "Folder-A", -1, false, false},
      {"onto a descendant three deep", "Folder-Top", "Folder-A2", -1, false, false},
      {"between a descendant's children", "Folder-Top", "Folder-A1", 0, false, false},
      {"onto Unfiled", "Folder-B", unfiled, -1, false, false},
      {"onto the Trash", "Folder-B", trash, -1, false, false},
      {"onto a smart folder", "Folder-B", "Folder-S", -1, false, false},
      {"the Trash dragged", trash.toUtf8(), "Folder-B", -1, false, false},
      {"All dragged", all.toUtf8(), "Folder-B", -1, false, false},
      {"the empty area", "Folder-A", "", -1, true, false},
      {"between top-level rows", "Folder-A", "", 1, true, false},
      {"malformed", "Folder-A\n../etc", "Folder-B", -1, false, false},
      {"wrong prefix", "Note-1", "Folder-B", -1, false, false},
      {"empty", "", "Folder-B", -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = drag(kFolders, c.dragged);
    EXPECT_EQ(model().canDropMimeData(data.get(), Qt::MoveAction, c.row, 0, at(c.destination)), c.valid);
    // Called even where canDropMimeData has just said no, so the drop has to refuse by itself and
    // not lean on the earlier check.
    EXPECT_EQ(model().dropMimeData(data.get(), Qt::MoveAction, c.row, 0, at(c.destination)), c.accepted);
  }
  // None of the cases above may have changed the store: A is still under Top and B still at the
  // top level.
  EXPECT_EQ(parentOf("Folder-A"), QString("Folder-Top"));
  EXPECT_EQ(parentOf("Folder-B"), std::nullopt);

  // Onto a regular folder: nested; onto All: the top level again. The model keeps every row.
  const int items = model().itemCount();
  auto data = drag(kFolders, "Folder-B");
  ASSERT_TRUE(model().dropMimeData(data.get(), Qt::MoveAction, -1, 0, at("Folder-A1")));
  EXPECT_EQ(parentOf("Folder-B"), QString("Folder-A1"));
  EXPECT_EQ(model().indexForIdentifier("Folder-B").parent(), at("Folder-A1"));
  // Dropped into a collapsed folder: shown there (the folders above it expanded) and selected.
  for (const char* id : {"Folder-Top", "Folder-A", "Folder-A1"}) {
    EXPECT_TRUE(sidebar_->outlineView()->isExpanded(at(id))) << id;
  }
  EXPECT_EQ(sidebar_->selectedFolderIdentifier(), QString("Folder-B"));
  // Guards last(), which must not be called on an empty list. Only the final report is compared,
  // so earlier ones do not matter.
  ASSERT_FALSE(delegate_.events.isEmpty());
  EXPECT_EQ(delegate_.events.last(), "select:Folder-B");
  ASSERT_TRUE(model().dropMimeData(data.get(), Qt::MoveAction, -1, 0, at(all)));
  // A drop on All clears the parent; it does not store the identifier of All as one.
  EXPECT_EQ(parentOf("Folder-B"), std::nullopt);
  EXPECT_FALSE(model().indexForIdentifier("Folder-B").parent().isValid());
  // After a Move drop Qt asks the source model to remove the dragged rows: it keeps them.
  EXPECT_FALSE(model().removeRows(model().indexForIdentifier("Folder-B").row(), 1));
  // Two moves and a refused removal later, the count equals the one taken before the first move,
  // so no row was lost or doubled.
  EXPECT_EQ(model().itemCount(), items);
}

// A note drop is passed on to the delegate as a move request. Note-1 and Note-2 are not in the
// store, so the model judges identifiers by their form alone.
TEST_F(FolderDragDropTest, NoteDropTable) {
  const QString all = HardcodedFolderIdentifiers::all, unfiled = HardcodedFolderIdentifiers::unfiled,
                trash = HardcodedFolderIdentifiers::trash;
  const QByteArray welcome = HardcodedNoteIdentifiers::welcome;
  struct Case {
    const char* what;
    QString type;
    QByteArray notes;
    QString destination;
    int row;
    bool valid;
    bool moved;
  };
  // Notes go onto a folder, not between rows, so row 0 is refused even under a regular folder. All
  // and smart folders refuse them too. The oversized identifier has the right prefix and plain
  // letters, 205 characters in all, so only its length can rule it out.
  const std::vector<Case> cases = {
      {"on Unfiled", kNotes, "Note-1\nNote-2", unfiled, -1, true, true},
      {"on the Trash", kNotes, "Note-1", trash, -1, true, true},
      {"on a regular folder", NoteListPasteboardTypes::noteIdentifier, "Note-1", "Folder-B", -1, true, true},
      {"a welcome note", kNotes, welcome, "Folder-B", -1, true, true},
      {"between rows", kNotes, "Note-1", "Folder-Top", 0, false, false},
      {"on All", kNotes, "Note-1", all, -1, false, false},
      {"on a smart folder", kNotes, "Note-1", "Folder-S", -1, false, false},
      {"the empty area", kNotes, "Note-1", "", -1, true, false},
      {"wrong prefix", kNotes, "Folder-B", "Folder-B", -1, false, false},
      {"malformed", kNotes, "Note-1\nNote 2; rm", "Folder-B", -1, false, false},
      {"oversized identifier", kNotes, "Note-" + QByteArray(200, 'A'), "Folder-B", -1, false, false},
      {"a foreign format only", "text/plain", "Note-1", "Folder-B", -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole list is compared below, so reports from the case before must not remain. A refused
    // drop has to leave it empty.
    delegate_.events.clear();
    auto data = drag(c.type, c.notes);
    EXPECT_EQ(model().canDropMimeData(data.get(), Qt::MoveAction, c.row, 0, at(c.destination)), c.valid);
    EXPECT_EQ(model().dropMimeData(data.get(), Qt::MoveAction, c.row, 0, at(c.destination)), c.moved);
    // The recorder joins identifiers with commas while the drag separates them by newlines.
    // "Note-1\nNote-2" on Unfiled is thus expected as "move:Note-1,Note-2->" and the identifier of
    // Unfiled.
    const QStringList expected = c.moved ? QStringList{"move:" + QString::fromUtf8(c.notes).replace('\n', ',') + "->" +
                                                       c.destination}
                                         : QStringList{};
    EXPECT_EQ(delegate_.events, expected);
  }
}

TEST_F(FolderDragDropTest, TooManyLinesRefuseTheDrop) {
  QByteArray lines;
  // The bound is inclusive, which makes 1,000,001 lines, one over the limit. The final newline is
  // then cut so that no empty line follows.
  for (int i = 0; i <= 1'000'000; ++i) lines += "Note-1\n";
  lines.chop(1);
  EXPECT_FALSE(decodeDraggedIdentifiers(lines, RecordType::note).has_value());
  // Cuts exactly one line with its separator. The remaining 1,000,000 are accepted and all
  // returned: repeated identifiers are neither merged nor refused.
  lines.chop(QByteArray("\nNote-1").size());
  EXPECT_EQ(decodeDraggedIdentifiers(lines, RecordType::note).value_or(QStringList()).size(), 1'000'000);
}

TEST_F(FolderDragDropTest, ACyclicPairDoesNotHang) {
  // Folder-Y does not exist yet at this point; adding it with X as its parent closes the loop.
  ASSERT_TRUE(addFolder("Folder-X", "X", QStringLiteral("Folder-Y")));
  ASSERT_TRUE(addFolder("Folder-Y", "Y", QStringLiteral("Folder-X")));
  auto data = drag(kFolders, "Folder-B");
  // Following the parents from X gives Y, then X again, with no top to reach. The check must
  // notice the repeat and allow the drop, as B is not in the loop. Y is in it, so the second drag
  // is refused.
  EXPECT_TRUE(model().canDropMimeData(data.get(), Qt::MoveAction, -1, 0, at("Folder-X")));
  auto self = drag(kFolders, "Folder-Y");
  EXPECT_FALSE(model().canDropMimeData(self.get(), Qt::MoveAction, -1, 0, at("Folder-X")));
}

}  // namespace
}  // namespace brimwald::test
