#pragma once
// Pieces of the note list tests: a viewer fixture with note writers, a recording list delegate
// and a sync engine that pauses and resumes.

#include "ViewerTestSupport.h"

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QPaintEvent>
#include <QTest>
#include <QVBoxLayout>

#include "foundation/NotificationCenter.h"
#include "kit/ModalRunner.h"
#include "kit/Palette.h"
#include "richtext/AttributedString.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteTextSnapshot.h"
#include "sync/Cloud.h"
#include "viewer/EditorPane.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"

namespace brimwald::test {

// The paint events a widget gets, their regions joined.
class PaintRecorder final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
  QRegion region;
};

// Every report of the list, in order: "select:<id>", "multiple", "deselect", "highlight:<q>",
// "unhighlight", "open:<id>", "new", "newWindow", "tagFilter", "emptyTrash"; "searchChanged" among
// the extras.
class RecordingListDelegate final : public ListPaneDelegate {
 public:
  void listPaneNewNote() override { events << "new"; }
  void listPaneDidSelectNoteWithIdentifier(const QString& id) override { events << "select:" + id; }
  void listPaneDidSelectMultipleNotes() override { events << "multiple"; }
  void listPaneDidDeselectAll() override { events << "deselect"; }
  void listPaneHighlightSearchTerms(const SearchInfo& info) override { extras << "highlight:" + info.query; }
  void listPaneUnhighlightSearchTermsIfRelevant() override { extras << "unhighlight"; }
  void listPaneOpenWindowForNoteWithIdentifier(const QString& id) override { events << "open:" + id; }
  void listPaneTagFilterChanged() override { events << "tagFilter"; }
  void listPaneEmptyTrash() override { events << "emptyTrash"; }
  void listPaneNewNoteInOwnWindow() override { events << "newWindow"; }
  void listPaneSearchChanged() override { extras << "searchChanged"; }
  QStringList events;  // selection and command reports
  QStringList extras;  // highlight requests, search changes
};

class NoteListFixture : public ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    UserDefaults::standard().registerDefaults({{"ShowNoteDeletionConfirmation", true},
                                               {"ShowEmptyTrashConfirmation", true},
                                               {"CreateNotesInViewerWindow", true}});
    runner_ = std::make_shared<ScriptedModalRunner>([](const QString& message) { ADD_FAILURE() << message.toStdString(); });
    previousRunner_ = ModalRunner::setCurrent(runner_);
    engine_ = std::make_unique<Cloud>();
  }
  void TearDown() override {
    list_.reset();
    window_.reset();
    engine_.reset();
    ModalRunner::setCurrent(previousRunner_);
    ViewerFixture::TearDown();
  }

  // A list on screen, in a plain window, showing the folder.
  void makeList(const std::optional<QString>& folder = QString::fromLatin1(HardcodedFolderIdentifiers::all)) {
    window_ = std::make_unique<QWidget>();
    window_->resize(360, 700);
    list_ = std::make_unique<NoteListViewController>(*store_);
    list_->setSyncEngine(engine_.get());
    list_->setDelegate(&delegate_);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_->widget());
    tester_ = std::make_unique<QAbstractItemModelTester>(&list_->model(),
                                                         QAbstractItemModelTester::FailureReportingMode::Warning);
    window_->show();
    list_->setRepresentedFolderIdentifier(folder);
    list_->updateFilterPredicateWithClearSearchField(true);
  }

  static Note noteWith(const QString& identifier, const QString& folder, const QString& text, double edited) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    // Later than the welcome notes, which are stamped at creation: these list first.
    edited += 1e9;
    return Note(identifier, snapshot->summary, edited, edited, "UTC", folder, snapshot->searchable, false, 0, 0);
  }
  static SaveTransaction addTransaction(const Note& note, const QString& text) {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    return SaveTransaction(SaveTransactionType::addNotePackage,
                           std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData,
                                                         std::make_shared<Paperclips>(),
                                                         std::make_shared<TagAssignmentLog>()));
  }
  // An update of a stored note (its content identifier kept).
  SaveTransaction updateTransaction(const Note& note, const QString& text) const {
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    const std::optional<NoteManager::NoteContentData> content = store_->contentDataForNote(note.identifier);
    EXPECT_TRUE(content.has_value());
    return SaveTransaction(SaveTransactionType::updateNotePackage,
                           std::make_shared<NotePackage>(note, content ? std::optional<QString>(content->contentIdentifier)
                                                                       : std::nullopt,
                                                         snapshot->rtfdData, std::make_shared<Paperclips>(),
                                                         std::make_shared<TagAssignmentLog>()));
  }
  // Adds notes "N-<i>" in the folder, edited at base + i (so later ones list first by default).
  QStringList addNotes(int count, const QString& folder, const QString& prefix = "N", double base = 1000) {
    std::vector<SaveTransaction> transactions;
    QStringList ids;
    for (int i = 0; i < count; ++i) {
      const QString id = QStringLiteral("Note-%1-%2").arg(prefix).arg(i);
      const QString text = QStringLiteral("%1 %2\nbody of %1 %2").arg(prefix).arg(i);
      transactions.push_back(addTransaction(noteWith(id, folder, text, base + i), text));
      ids << id;
    }
    EXPECT_TRUE(run(std::move(transactions)));
    return ids;
  }
  // The identifiers the controller lists now.
  QStringList resultIdentifiers() const {
    std::vector<IndexPath> paths;
    auto& fetched = list_->fetchedNotesController();
    for (qint64 i = 0; i < fetched.count(); ++i) paths.push_back({0, i});
    return fetched.noteIdentifiersAtIndexPaths(paths, IndexPathOrder::same);
  }
  void pump() { queue_->runPending(); }
  // The header has reached its height (it moves there in a quarter of a second).
  void waitForHeader() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list_->isHeaderAnimating(); }));
    EXPECT_EQ(list_->header()->maximumHeight(), list_->headerHeight());
  }

  RecordingListDelegate delegate_;
  std::shared_ptr<ScriptedModalRunner> runner_;
  std::shared_ptr<ModalRunner> previousRunner_;
  std::unique_ptr<Cloud> engine_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<NoteListViewController> list_;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

}  // namespace brimwald::test
