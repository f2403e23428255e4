/*
 * Implements a note list and a read-only editor over the store. Setting the list's folder or sort
 * only records the choice; updateFilterPredicateWithClearSearchField then fetches with it and
 * rebuilds the rows, while store changes reach the same rebuild through the observer. User
 * selections go to the delegate through selectionChanged, which stays silent while reloading_ is
 * set. The editor shows a note's summary and writes an empty note when it is saved dirty after
 * being cleared for a new one. Both hold their widgets through QPointer, because a parent widget
 * may delete them first.
 */
#include "viewer/StandInPanes.h"

#include "richtext/AttributedString.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"

#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimeZone>
#include <QVBoxLayout>

namespace brimwald {

namespace {
constexpr int kNoteIdentifierRole = Qt::UserRole + 1;
const char* kDeleteCommand = "deleteAction";
}  // namespace

// Forwards any change as a full reload and ignores the index paths. The pane's destructor clears
// the pointer, so a late callback does nothing.
struct PlainListPane::FetchObserver final : FetchedNotesControllerDelegate {
  explicit FetchObserver(PlainListPane* pane) : pane(pane) {}
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>&,
                                       const std::vector<IndexPath>&, const std::vector<IndexPath>&) override {
    if (pane) pane->reload();
  }
  PlainListPane* pane;
};

PlainListPane::PlainListPane(NoteManager& store)
    : store_(store), fetched_(std::make_unique<FetchedNotesController>(store)), observer_(std::make_shared<FetchObserver>(this)) {
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("plainListPane"));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWordWrap(false);
  list_->setTextElideMode(Qt::ElideRight);
  fetched_->setDelegate(observer_);
  // The list is the context object, so these connections end with it. The lambdas also capture the
  // pane, which is why the destructor disconnects them.
  QObject::connect(list_, &QListWidget::itemSelectionChanged, list_, [this] { selectionChanged(); });
  QObject::connect(list_, &QListWidget::itemDoubleClicked, list_, [this](QListWidgetItem* item) {
    if (delegate_) delegate_->listPaneOpenWindowForNoteWithIdentifier(item->data(kNoteIdentifierRole).toString());
  });
  // Delete moves the selected notes to the Trash.
  commands_.addCommand(
      kDeleteCommand, [this](const QVariant&) { moveSelectedNotesToFolderWithIdentifier(HardcodedFolderIdentifiers::trash); },
      [this](CommandState& state) { state.enabled = numberOfSelectedNotes() > 0; });
}

PlainListPane::~PlainListPane() {
  // Cut the ways back into this pane before its members go: the list can outlive it under another
  // parent and would still emit signals.
  observer_->pane = nullptr;
  if (list_) list_->disconnect();
  // The widget belongs to the window's splitter once shown there; delete it only when it never was.
  if (list_ && !list_->parent()) delete list_.data();
}

QWidget* PlainListPane::widget() { return list_; }

void PlainListPane::updateFilterPredicateWithClearSearchField(bool) {
  // The search text and tag filter are always empty here, so the clear-search flag has nothing to
  // act on. Only fetches made here are counted, not the reloads the observer starts.
  fetched_->setFilter(folder_, QString(), false, FetchedNotesController::TagFilter{}, sortField_, sortDirection_);
  fetched_->performFetch();
  ++fetchCount_;
  reload();
}

// Rebuilds the rows from the fetched notes and carries the selection over by identifier, since
// clear() destroys the old items.
void PlainListPane::reload() {
  if (!list_) return;
  const QStringList selected = selectedNoteIdentifiers();
  // Clearing and reselecting emit itemSelectionChanged for passing states; the flag keeps these
  // from the delegate.
  reloading_ = true;
  list_->clear();
  for (qint64 i = 0; i < fetched_->count(); ++i) {
    const Note note = fetched_->noteAtIndex(i);
    // The title is the summary's first line, so an empty summary or one that starts with a line
    // break shows "New Note".
    QString title = note.summary.section(QLatin1Char('\n'), 0, 0);
    if (title.isEmpty()) title = QStringLiteral("New Note");
    auto* item = new QListWidgetItem(title, list_);
    item->setData(kNoteIdentifierRole, note.identifier);
    item->setSelected(selected.contains(note.identifier));
  }
  reloading_ = false;
  // Report once, after the flag is down, if the outcome differs: with A and B selected and A gone,
  // the delegate hears that B is the single selection. The lists compare in row order, so selected
  // notes that swap places count as a change too.
  if (selectedNoteIdentifiers() != selected) selectionChanged();
}

int PlainListPane::numberOfSelectedNotes() const { return list_ ? int(list_->selectedItems().size()) : 0; }

// Walks the rows instead of using selectedItems(), so the identifiers come in list order.
QStringList PlainListPane::selectedNoteIdentifiers() const {
  QStringList out;
  if (!list_) return out;
  for (int row = 0; row < list_->count(); ++row) {
    if (list_->item(row)->isSelected()) out << list_->item(row)->data(kNoteIdentifierRole).toString();
  }
  return out;
}

// Replaces the whole selection without telling the delegate. Identifiers not in the list are
// passed over, an empty list deselects everything, and scrolling goes to the topmost match.
void PlainListPane::selectNotesWithIdentifiers(const QStringList& noteIdentifiers, bool scrollSelectionToVisible) {
  if (!list_) return;
  reloading_ = true;
  QListWidgetItem* first = nullptr;
  for (int row = 0; row < list_->count(); ++row) {
    QListWidgetItem* item = list_->item(row);
    const bool select = noteIdentifiers.contains(item->data(kNoteIdentifierRole).toString());
    item->setSelected(select);
    if (select && !first) first = item;
  }
  reloading_ = false;
  if (first && scrollSelectionToVisible) list_->scrollToItem(first);
}

void PlainListPane::selectionChanged() {
  if (reloading_ || !delegate_) return;
  const QStringList selected = selectedNoteIdentifiers();
  if (selected.isEmpty()) {
    delegate_->listPaneDidDeselectAll();
  } else if (selected.size() == 1) {
    delegate_->listPaneDidSelectNoteWithIdentifier(selected.first());
  } else {
    delegate_->listPaneDidSelectMultipleNotes();
  }
}

// Touches no row itself; the list changes when the store's change comes back through the observer.
void PlainListPane::moveNotesWithIdentifiers(const QStringList& noteIdentifiers, const QString& destination) {
  if (noteIdentifiers.isEmpty()) return;
  SaveRequest request({SaveTransaction(SaveTransactionType::moveNotes, noteIdentifiers, destination)});
  store_.saveRequest(request);
}

void PlainListPane::moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) {
  moveNotesWithIdentifiers(selectedNoteIdentifiers(), folderIdentifier);
}

void PlainListPane::copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) {
  const QStringList notes = selectedNoteIdentifiers();
  if (notes.isEmpty()) return;
  SaveRequest request({SaveTransaction(SaveTransactionType::copyNotes, notes, folderIdentifier)});
  store_.saveRequest(request);
}

void PlainListPane::focus() {
  if (list_) list_->setFocus(Qt::OtherFocusReason);
}

// ---- editor stand-in

PlainEditorPane::PlainEditorPane(NoteManager& store) : store_(store) {
  widget_ = new QWidget;
  widget_->setObjectName(QStringLiteral("plainEditorPane"));
  auto* layout = new QVBoxLayout(widget_);
  layout->setContentsMargins(0, 0, 0, 0);
  text_ = new QPlainTextEdit(widget_);
  text_->setObjectName(QStringLiteral("noteTextView"));
  text_->setReadOnly(true);
  text_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(text_);
}

PlainEditorPane::~PlainEditorPane() {
  // As with the list, a widget that has a parent is left for that parent to delete.
  if (widget_ && !widget_->parent()) delete widget_.data();
}

QWidget* PlainEditorPane::widget() { return widget_; }

// The delegate hears only real transitions, not repeated values.
void PlainEditorPane::setDirty(bool dirty) {
  if (dirty == dirty_) return;
  dirty_ = dirty;
  if (delegate_) delegate_->editorPaneDirtyChanged(dirty);
}

// An unknown identifier leaves the text empty but is still represented. Resetting newNote_ means a
// later saveNote writes nothing.
void PlainEditorPane::specifyRepresentedNoteIdentifier(const QString& noteIdentifier) {
  noteIdentifier_ = noteIdentifier;
  newNote_ = false;
  const std::optional<Note> note = store_.noteWithIdentifier(noteIdentifier);
  if (text_) text_->setPlainText(note ? note->summary : QString());
}

// Passing true prepares saveNote to create a note, but it does so only once setDirty(true) has
// been called as well.
void PlainEditorPane::clearRepresentedNoteWithForceForNewNote(bool forNewNote) {
  noteIdentifier_.reset();
  newNote_ = forNewNote;
  if (text_) text_->clear();
}

void PlainEditorPane::saveNote() {
  if (!dirty_) return;
  if (!newNote_) {
    setDirty(false);  // the stand-in edits nothing
    return;
  }
  const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString());
  if (!snapshot) return;
  const double now = referenceTimeNow();
  // One timestamp serves both times of the note, and it goes to Unfiled whichever folder the list
  // shows.
  Note note(newIdentifier(IdentifierPrefixes::note), QString(), now, now, QString::fromUtf8(QTimeZone::systemTimeZoneId()),
            HardcodedFolderIdentifiers::unfiled, QString(), false, 0, 0);
  // Copied now because the note is moved into the package on the next line.
  const QString identifier = note.identifier;
  auto package = std::make_shared<NotePackage>(std::move(note), std::nullopt, snapshot->rtfdData,
                                               std::make_shared<Paperclips>(), std::make_shared<TagAssignmentLog>());
  SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)});
  // On failure newNote_ stays set too, so the next saveNote tries again with a fresh identifier.
  if (!store_.saveRequest(request)) return;  // stays dirty
  // Set before setDirty(false), so a delegate called from there already sees the new note's
  // identifier.
  noteIdentifier_ = identifier;
  newNote_ = false;
  setDirty(false);
}

void PlainEditorPane::focusText() {
  if (text_) text_->setFocus(Qt::OtherFocusReason);
}

}  // namespace brimwald
