#pragma once
// Shared pieces of the viewer tests: a real store with its fixed folders and welcome notes, user
// defaults in a temporary file, a manual main queue, recording delegates and pane doubles.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPlainTextEdit>
#include <QWidget>
#include <memory>

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "kit/Commands.h"
#include "kit/UserDefaults.h"
#include "store/StoreTestSupport.h"
#include "viewer/EditorPane.h"
#include "viewer/ListPane.h"
#include "viewer/SourceViewController.h"

namespace brimwald::test {

// A derived fixture calls this SetUp before its own, because it builds its objects on store_, and
// destroys those objects before calling this TearDown, which frees the store.
class ViewerFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    clock_ = std::make_shared<ManualClock>(1'000'000);
    queue_ = std::make_shared<ManualMainQueue>(clock_);
    // setInstance hands back the queue it replaces. TearDown needs it, or the next test in the
    // process would inherit this one. The same holds for setStandard below.
    previousQueue_ = MainQueue::setInstance(queue_);
    auto defaults = std::make_shared<UserDefaults>(dir_.path() + "/Brimwald.conf");
    defaults->registerDefaults({{"UITextSize", 1}, {"UseDarkUITheme", true}, {"SyncBarDisabled", false}});
    previousDefaults_ = UserDefaults::setStandard(defaults);
    // Created last, so that the store opens with the test's queue and defaults already in place.
    store_ = createdStore(QStringLiteral("pw"), true);
    ASSERT_TRUE(store_ && store_->isOpen());
  }
  void TearDown() override {
    // The store goes first, while the test queue is still installed. Work that is pending by then
    // runs on the next line, and only afterwards do the former queue and defaults return. The base
    // comes last, mirroring SetUp.
    store_.reset();
    queue_->runPending();
    MainQueue::setInstance(previousQueue_);
    UserDefaults::setStandard(previousDefaults_);
    StoreFixture::TearDown();
  }

  // Saves one folder in a request of its own and returns whether the save succeeded. The parent
  // need not exist yet: tests rely on this to store orphans and pairs of folders that name each
  // other as parent.
  bool addFolder(const QString& id, const QString& name, std::optional<QString> parent = std::nullopt,
                 FolderType type = FolderType::regular) {
    SaveRequest request({SaveTransaction(SaveTransactionType::addFolder, Folder(id, name, parent, type))});
    return store_->saveRequest(request);
  }
  // Puts all the transactions into a single request, so there is one result for the whole batch.
  bool run(std::vector<SaveTransaction> transactions) {
    SaveRequest request(std::move(transactions));
    return store_->saveRequest(request);
  }
  // Saves a picture of the widget when BRIMWALD_SCREENSHOTS names a folder.
  static void screenshot(QWidget& widget, const QString& name) {
    const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
    // With the variable unset or empty the function ends here: no file is written, and no events
    // are processed that could alter the rest of the test.
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();  // pending layouts, for the picture only
    widget.grab().save(folder + "/" + name + ".png");
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previousQueue_;
  std::shared_ptr<UserDefaults> previousDefaults_;
  std::unique_ptr<NoteManager> store_;
};

// Every sidebar report, in order: "select:<id>", "deselect", "expansion", "move:<ids>-><id>".
class RecordingSidebarDelegate final : public SourceViewControllerDelegate {
 public:
  void sourceViewControllerDidSelectFoldersWithIdentifiers(const QStringList& ids) override {
    events << "select:" + ids.join(",");
  }
  void sourceViewControllerDidDeselectAll() override { events << "deselect"; }
  void sourceViewControllerExpandedItemStateChanged() override { events << "expansion"; }
  void sourceViewControllerMoveNotesWithIdentifiers(const QStringList& ids, const QString& folder) override {
    events << "move:" + ids.join(",") + "->" + folder;
  }
  // Counts by the start of the entry, so "move:" finds moves whatever their identifiers, and
  // "select" does not count "deselect".
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& e : events) n += e.startsWith(prefix) ? 1 : 0;
    return n;
  }
  QStringList events;
};

// A list double: the test sets the selection; calls are recorded.
class FakeListPane final : public ListPane {
 public:
  FakeListPane() : widget_(new QPlainTextEdit) {
    widget_->setObjectName("fakeList");
    // Enabled is worked out from the selection at each query, so a test that assigns the selection
    // field needs no further call to change the command's state.
    commands.addCommand(
        "deleteAction", [this](const QVariant&) { calls << "delete"; },
        [this](CommandState& state) { state.enabled = !selection.isEmpty(); });
  }
  // The widget starts without a parent. Once it is put into a window, that window owns and deletes
  // it, so it is deleted here only if it still exists and has no parent; otherwise it would be
  // freed twice.
  ~FakeListPane() override {
    if (widget_ && !widget_->parent()) delete widget_.data();
  }
  QWidget* widget() override { return widget_; }
  void setDelegate(ListPaneDelegate* d) override { delegate = d; }
  std::optional<QString> representedFolderIdentifier() const override { return folder; }
  void setRepresentedFolderIdentifier(const std::optional<QString>& f) override { folder = f; }
  void updateFilterPredicateWithClearSearchField(bool clear) override {
    calls << QString("fetch:%1").arg(clear ? "clear" : "keep");
  }
  int numberOfSelectedNotes() const override { return int(selection.size()); }
  QStringList selectedNoteIdentifiers() const override { return selection; }
  // Replaces the selection without telling the delegate; a test that wants the report sends it
  // through the delegate field. Selecting a and b with scrolling records "selectNotes:a,b:scroll".
  void selectNotesWithIdentifiers(const QStringList& ids, bool scroll) override {
    selection = ids;
    calls << "selectNotes:" + ids.join(",") + (scroll ? ":scroll" : "");
  }
  SortField selectedSortField() const override { return field; }
  SortDirection selectedSortDirection() const override { return direction; }
  // Leaves no entry in calls, like setRepresentedFolderIdentifier: tests read the fields instead.
  void setSelectedSort(SortField f, SortDirection d) override {
    field = f;
    direction = d;
  }
  void adjustListSettingsButtonPosition(bool visible) override { calls << QString("adjust:%1").arg(visible); }
  void moveNotesWithIdentifiers(const QStringList& ids, const QString& dest) override {
    calls << "move:" + ids.join(",") + "->" + dest;
  }
  void moveSelectedNotesToFolderWithIdentifier(const QString& f) override { calls << "moveSelected:" + f; }
  void copySelectedNotesToFolderWithIdentifier(const QString& f) override { calls << "copySelected:" + f; }
  CommandResponder* commandResponder() override { return &commands; }
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& c : calls) n += c.startsWith(prefix) ? 1 : 0;
    return n;
  }

  // A QPointer turns null when a parent deletes the widget, which is what the destructor's test
  // depends on.
  QPointer<QPlainTextEdit> widget_;
  ListPaneDelegate* delegate = nullptr;
  std::optional<QString> folder;
  QStringList selection;
  SortField field = SortField::dateEdited;
  SortDirection direction = SortDirection::descending;
  QStringList calls;
  CommandHandlers commands;
};

// An editor double: records calls; the new note it "saves" gets a fixed identifier.
class FakeEditorPane final : public EditorPane {
 public:
  FakeEditorPane() : widget_(new QPlainTextEdit) { widget_->setObjectName("fakeEditor"); }
  ~FakeEditorPane() override {
    if (widget_ && !widget_->parent()) delete widget_.data();
  }
  QWidget* widget() override { return widget_; }
  void setDelegate(EditorPaneDelegate* d) override { delegate = d; }
  // The entry shows the state before saving. A dirty new note gets its identifier before
  // setDirty(false) reports to the delegate, so a delegate that asks for the identifier during
  // that report finds it. Such a save records "save:dirty" and then "dirty:0"; a clean one records
  // only "save:clean".
  void saveNote() override {
    calls << QString("save:%1").arg(dirty ? "dirty" : "clean");
    if (dirty && newNote) {
      note = QString("Note-NEW");
      newNote = false;
    }
    setDirty(false);
  }
  bool isDirty() const override { return dirty; }
  void setDirty(bool d) override {
    // An unchanged value gives neither an entry nor a report. The field is set before the delegate
    // is called, so the delegate sees the new state through isDirty().
    if (d == dirty) return;
    dirty = d;
    calls << QString("dirty:%1").arg(d);
    if (delegate) delegate->editorPaneDirtyChanged(d);
  }
  std::optional<QString> representedNoteIdentifier() const override { return note; }
  void specifyRepresentedNoteIdentifier(const QString& id) override {
    note = id;
    calls << "show:" + id;
  }
  // Passing true makes the next dirty save assign the fixed identifier. The dirty flag is left as
  // it was.
  void clearRepresentedNoteWithForceForNewNote(bool forNew) override {
    note.reset();
    newNote = forNew;
    calls << QString("clear:%1").arg(forNew);
  }
  void highlightSearchTerms(const SearchInfo& info) override { calls << "highlight:" + info.query; }
  void unhighlightSearchTermsIfRelevant() override { calls << "unhighlight"; }
  void focusText() override { calls << "focus"; }
  void showNoteInfo() override { calls << "info"; }
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& c : calls) n += c.startsWith(prefix) ? 1 : 0;
    return n;
  }

  QPointer<QPlainTextEdit> widget_;
  EditorPaneDelegate* delegate = nullptr;
  std::optional<QString> note;
  bool newNote = false;
  bool dirty = false;
  QStringList calls;
};

}  // namespace brimwald::test
