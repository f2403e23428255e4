/*
 * Shows and edits notes as plain text, in a viewer with folders, list and editor or in a window
 * for a single note. Both windows own a PlainNoteEditor, which holds the open note, tracks unsaved
 * edits and writes them to the NoteManager. In the viewer a folder change refetches the list, and
 * a list selection loads the editor. Two flags stop programmatic changes from passing for user
 * input: loading_ in the editor and reloading_ in the viewer. Whatever replaces the open note or
 * closes a window calls saveNote() first.
 */
#include "app/PlainWindows.h"

#include "app/AppDelegate.h"
#include "app/DefaultEntryAttributes.h"
#include "kit/DisplayBridge.h"
#include "kit/Localization.h"
#include "kit/WindowHelpers.h"
#include "richtext/Rtfd.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/TagAssignmentLog.h"
#include "sync/Cloud.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QSplitter>
#include <QTextEdit>
#include <QTimeZone>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace brimwald {

namespace {

// Holds the folder or note identifier on tree and list items, so that code can look them up by
// identity instead of by title.
constexpr int kIdentifierRole = Qt::UserRole + 1;

QString untitledNoteTitle() {
  return L(QStringLiteral("Application"), QStringLiteral("note.untitled"), QStringLiteral("New Note"));
}

// Covers a widget with an opaque white child. The shield is in no layout, so the windows must
// resize it themselves, and it needs show() because a child added to a visible parent stays
// hidden.
QWidget* makeShield(QWidget* over) {
  auto* shield = new QWidget(over);
  shield->setObjectName(QStringLiteral("privacyShield"));
  shield->setAutoFillBackground(true);
  QPalette palette = shield->palette();
  palette.setColor(QPalette::Window, Qt::white);
  shield->setPalette(palette);
  shield->setGeometry(over->rect());
  shield->raise();
  shield->show();
  return shield;
}

}  // namespace

// ---- PlainNoteEditor -------------------------------------------------------------------------

PlainNoteEditor::PlainNoteEditor(NoteManager& store, std::function<QString()> folderForNewNote, QWidget* parent)
    : QWidget(parent), store_(store), folderForNewNote_(std::move(folderForNewNote)), text_(new QTextEdit(this)) {
  text_->setObjectName(QStringLiteral("noteText"));
  text_->setAcceptRichText(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(text_);
  // contentsChanged also fires when code fills the document, so only changes outside loading_, and
  // with a note open, count as edits.
  connect(text_->document(), &QTextDocument::contentsChanged, this, [this] {
    if (!loading_ && note_) markDirty();
  });
  showEmpty(false);
}

// A new note has an identifier from the start, but it is withheld until the first save because the
// store does not know the note yet.
std::optional<QString> PlainNoteEditor::representedNoteIdentifier() const {
  if (!note_ || isNew_) return std::nullopt;
  return note_->identifier;
}

// Empties the text without marking the note dirty. The default format is set again after the
// clearing, so that the next typed text starts with the default attributes.
void PlainNoteEditor::showEmpty(bool editable) {
  loading_ = true;
  text_->clear();
  QTextCursor cursor(text_->document());
  const QTextCharFormat format = charFormatForAttributes(defaultEntryTextAttributes());
  cursor.setCharFormat(format);
  text_->setCurrentCharFormat(format);
  text_->setReadOnly(!editable);
  loading_ = false;
}

// The previous note is saved before its fields are overwritten. saveNote() stops the timer only
// after a successful save, so it is cancelled here as well. An unknown identifier leaves an empty,
// read-only editor and returns false.
bool PlainNoteEditor::loadNote(const QString& noteIdentifier) {
  saveNote();
  autosave_.cancel();
  const auto note = store_.noteWithIdentifier(noteIdentifier);
  if (!note) {
    note_.reset();
    contentIdentifier_.reset();
    dirty_ = false;
    showEmpty(false);
    return false;
  }
  note_ = note;
  isNew_ = false;
  dirty_ = false;
  loading_ = true;
  AttributedString text;
  // The content identifier comes from the stored data, else from the content row alone, else it is
  // made new. In the last two cases the text starts empty.
  if (const auto content = store_.contentDataForNote(noteIdentifier)) {
    contentIdentifier_ = content->contentIdentifier;
    if (auto read = attributedStringFromRtfdData(content->data)) text = std::move(*read);
  } else if (const auto row = store_.contentForNote(noteIdentifier)) {
    contentIdentifier_ = row->identifier;
  } else {
    contentIdentifier_ = newIdentifier(IdentifierPrefixes::content);
  }
  setDocumentContent(*text_->document(), text);
  text_->setReadOnly(false);
  loading_ = false;
  return true;
}

// Prepares a note in memory only. It reaches the store with the first saveNote() after an edit, so
// a new note left untouched is never stored.
void PlainNoteEditor::newNote() {
  saveNote();
  autosave_.cancel();
  Note note;
  note.identifier = newIdentifier(IdentifierPrefixes::note);
  // Without a folder callback, new notes go to the unfiled folder.
  note.folderIdentifier = folderForNewNote_ ? folderForNewNote_()
                                            : QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  note.timeZoneIdentifier = QString::fromUtf8(QTimeZone::systemTimeZoneId());
  note_ = note;
  isNew_ = true;
  dirty_ = false;
  contentIdentifier_.reset();
  showEmpty(true);
  text_->setFocus(Qt::OtherFocusReason);
}

void PlainNoteEditor::clear() {
  saveNote();
  autosave_.cancel();
  note_.reset();
  contentIdentifier_.reset();
  dirty_ = false;
  showEmpty(false);
}

void PlainNoteEditor::markDirty() {
  dirty_ = true;
  // A running timer is not restarted, so the delay counts from the first unsaved edit and steady
  // typing cannot put off the save. With edits at 0 and at half the delay, the save still comes
  // after one full delay.
  if (!autosave_.isActive()) {
    autosave_ = KitTimer::singleShot(kAutosaveDelayMs, this, [this] { saveNote(); });
  }
}

// Returns nothing both when there is nothing to save and when the store refuses. The changes are
// made on a copy, so after a refusal note_, isNew_ and dirty_ are as before and a later call can
// try again.
std::optional<Note> PlainNoteEditor::saveNote() {
  if (!note_ || !dirty_) return std::nullopt;
  const AttributedString text = attributedStringFromDocument(*text_->document());
  Note note = *note_;
  note.summary = titleFromFirstLine(text);
  note.searchable = text.string();
  note.dateEdited = referenceTimeNow();
  auto package = std::make_shared<NotePackage>(note, contentIdentifier_, rtfdData(text), std::make_shared<Paperclips>(),
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request;
  request.append(SaveTransaction(isNew_ ? SaveTransactionType::addNotePackage : SaveTransactionType::updateNotePackage,
                                 package));
  if (!store_.saveRequest(request)) return std::nullopt;
  const bool wasNew = isNew_;
  // Takes the note as the store now has it, and falls back to the copy if it cannot be read.
  note_ = store_.noteWithIdentifier(note.identifier).value_or(note);
  // A new note has no content identifier until now. It is fetched here so that the next update
  // names the existing content.
  if (!contentIdentifier_) {
    if (const auto row = store_.contentForNote(note.identifier)) contentIdentifier_ = row->identifier;
  }
  isNew_ = false;
  dirty_ = false;
  autosave_.cancel();
  // The signals come after the state is settled: a handler already gets the identifier from
  // representedNoteIdentifier(), and a nested saveNote() returns at once. The former isNew_ had to
  // be kept in wasNew for this.
  if (wasNew) emit firstSaved(note.identifier);
  emit saved(note.identifier);
  return note_;
}

// Changes only the note in memory; the move is written with the next save. This also works for a
// new note, which is then stored even without any text.
void PlainNoteEditor::moveToFolder(const QString& folderIdentifier) {
  if (!note_ || note_->folderIdentifier == folderIdentifier) return;
  note_->folderIdentifier = folderIdentifier;
  markDirty();
}

void PlainNoteEditor::copyToFolder(const QString& folderIdentifier) {
  if (!note_ || note_->folderIdentifier == folderIdentifier) return;
  // Saving first puts the latest text into the copy. It also gives an edited new note a place in
  // the store; an untouched one has no identifier yet, so nothing is copied.
  saveNote();
  const auto identifier = representedNoteIdentifier();
  if (!identifier) return;
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::copyNotes, QStringList{*identifier}, folderIdentifier));
  store_.saveRequest(request);
}

// ---- PlainViewerWindow -----------------------------------------------------------------------

struct PlainViewerWindow::ListDelegate : FetchedNotesControllerDelegate {
  // Becomes null when the window goes, because the delegate is shared and may outlive it.
  QPointer<PlainViewerWindow> window;
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>&,
                                       const std::vector<IndexPath>&, const std::vector<IndexPath>&) override {
    // The index paths are ignored and the whole list is rebuilt.
    if (window) window->reloadNotes();
  }
};

PlainViewerWindow::PlainViewerWindow(AppDelegate& app, NoteManager& store)
    : app_(app), store_(store), folders_(new QTreeWidget), notes_(new QListWidget),
      editor_(new PlainNoteEditor(store, [&app] { return app.figureDefaultFolderIdentifierForNewNote(); })),
      fetched_(std::make_unique<FetchedNotesController>(store)), listDelegate_(std::make_shared<ListDelegate>()) {
  // Closing deletes the window, so keep no plain pointer to it past that point.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Brimwald"));
  folders_->setObjectName(QStringLiteral("folderTree"));
  folders_->setHeaderHidden(true);
  folders_->setMinimumWidth(180);
  notes_->setObjectName(QStringLiteral("noteList"));
  notes_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  notes_->setMinimumWidth(220);
  auto* splitter = new QSplitter(this);
  splitter->setObjectName(QStringLiteral("viewerSplitter"));
  splitter->addWidget(folders_);
  splitter->addWidget(notes_);
  splitter->addWidget(editor_);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  splitter->setStretchFactor(2, 3);
  setCentralWidget(splitter);
  const QSizeF size = defaultViewerWindowSize();
  resize(size.toSize());

  listDelegate_->window = this;
  fetched_->setDelegate(listDelegate_);
  // Clearing the editor saves its note before the fetch, so the new list can reflect the last
  // edit. Rebuilding the tree also changes the current item, which reloading_ filters out.
  connect(folders_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
    if (reloading_) return;
    editor_->clear();
    fetched_->setFilter(current ? std::optional<QString>(current->data(0, kIdentifierRole).toString()) : std::nullopt,
                        QString(), false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                        SortDirection::descending);
    fetched_->performFetch();
    reloadNotes();
  });
  connect(notes_, &QListWidget::itemSelectionChanged, this, [this] { noteSelectionChanged(); });
  connect(notes_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    // The other window loads the note from the store, so pending edits must be there first.
    editor_->saveNote();
    app_.openWindowForNoteWithIdentifier(item->data(kIdentifierRole).toString());
  });
  auto& center = NotificationCenter::defaultCenter();
  const QPointer<PlainViewerWindow> self(this);
  observers_.push_back(center.addObserver(QString::fromLatin1(NoteManagerNotifications::foldersChanged),
                                          [self](const Notification&) {
                                            // The reload is posted to the main queue, and the
                                            // window may be gone when it runs; hence the guarded
                                            // pointer instead of this.
                                            MainQueue::post([self] {
                                              if (self) self->reloadFolders();
                                            });
                                          }));
  // Must follow the connections above: selecting a folder here triggers the first fetch.
  reloadFolders();
}

PlainViewerWindow::~PlainViewerWindow() { listDelegate_->window = nullptr; }

// Rebuilds the tree and selects the earlier folder again, or the "all" folder if it has gone.
// clear() left no current item, so even the same folder counts as a change; as reloading_ is off
// by then, the notes are fetched anew.
void PlainViewerWindow::reloadFolders() {
  const std::optional<QString> selected = selectedFolderIdentifier();
  reloading_ = true;
  folders_->clear();
  std::function<void(QTreeWidgetItem*, const std::optional<Folder>&, int)> add =
      [&](QTreeWidgetItem* parent, const std::optional<Folder>& folder, int depth) {
        std::vector<Folder> children = store_.childFolders(folder);
        std::sort(children.begin(), children.end(), [](const Folder& a, const Folder& b) {
          // Folders are grouped by type, then ordered by name without regard to case, so "archive"
          // comes before "Work".
          if (a.type != b.type) return a.type < b.type;
          return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
        });
        for (const Folder& child : children) {
          auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(folders_);
          item->setText(0, child.name);
          item->setData(0, kIdentifierRole, child.identifier);
          // Bounds the recursion even if the folders formed a loop. Top-level folders are at depth
          // 0, and those at depth 64 are still added, but without their children.
          if (depth < 64) add(item, child, depth + 1);
        }
      };
  add(nullptr, std::nullopt, 0);
  folders_->expandAll();
  reloading_ = false;
  const QString target = selected.value_or(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  QTreeWidgetItem* item = folderItem(target);
  if (!item) item = folderItem(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  if (item) folders_->setCurrentItem(item);
}

QTreeWidgetItem* PlainViewerWindow::folderItem(const QString& folderIdentifier) const {
  for (QTreeWidgetItemIterator it(folders_); *it; ++it) {
    if ((*it)->data(0, kIdentifierRole).toString() == folderIdentifier) return *it;
  }
  return nullptr;
}

// Restores the selection by identifier, as the old items are gone; notes no longer fetched drop
// out of it. With reloading_ set, none of this reaches the editor, which keeps its note and
// cursor.
void PlainViewerWindow::reloadNotes() {
  const QStringList selected = selectedNoteIdentifiers();
  reloading_ = true;
  notes_->clear();
  for (qint64 i = 0; i < fetched_->count(); ++i) {
    const Note note = fetched_->noteAtIndex(i);
    const QString firstLine = titleFromFirstLine(note.summary);
    const QString title = firstLine.isEmpty() ? untitledNoteTitle() : firstLine;
    auto* item = new QListWidgetItem(title, notes_);
    item->setData(kIdentifierRole, note.identifier);
    if (selected.contains(note.identifier)) item->setSelected(true);
  }
  reloading_ = false;
}

// Each item selected runs noteSelectionChanged(). Selecting A and then B loads A, and the editor
// stays on A because A is still in the selection.
void PlainViewerWindow::selectNotes(const QStringList& noteIdentifiers) {
  notes_->clearSelection();
  for (int i = 0; i < notes_->count(); ++i) {
    QListWidgetItem* item = notes_->item(i);
    if (noteIdentifiers.contains(item->data(kIdentifierRole).toString())) item->setSelected(true);
  }
}

// One selected note is loaded unless it is already open. With several, the editor keeps its note
// if that is among them and is cleared otherwise.
void PlainViewerWindow::noteSelectionChanged() {
  if (reloading_) return;
  const QStringList selected = selectedNoteIdentifiers();
  if (selected.size() == 1) {
    if (editor_->representedNoteIdentifier() != selected.first()) editor_->loadNote(selected.first());
  } else if (selected.isEmpty() || !selected.contains(editor_->representedNoteIdentifier().value_or(QString()))) {
    editor_->clear();
  }
}

// The identifiers follow the order of the list, not the order in which they were selected.
QStringList PlainViewerWindow::selectedNoteIdentifiers() const {
  QStringList identifiers;
  for (int i = 0; i < notes_->count(); ++i) {
    const QListWidgetItem* item = notes_->item(i);
    if (item->isSelected()) identifiers << item->data(kIdentifierRole).toString();
  }
  return identifiers;
}

void PlainViewerWindow::selectFolderWithIdentifier(const QString& folderIdentifier) {
  if (QTreeWidgetItem* item = folderItem(folderIdentifier)) {
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent()) parent->setExpanded(true);
    folders_->setCurrentItem(item);
  }
}

std::optional<QString> PlainViewerWindow::selectedFolderIdentifier() const {
  const QTreeWidgetItem* item = folders_->currentItem();
  if (!item) return std::nullopt;
  return item->data(0, kIdentifierRole).toString();
}

void PlainViewerWindow::newNote() {
  // The order matters: dropping the selection can clear the editor, and a new note started before
  // that would be thrown away.
  notes_->clearSelection();
  editor_->newNote();
}

void PlainViewerWindow::moveOrCopy(SaveTransactionType type, const QStringList& noteIdentifiers,
                                   const QString& folderIdentifier) {
  if (noteIdentifiers.isEmpty()) return;
  // Open edits go to the store first, so that a copy includes them. The sync engine is paused
  // around the request, and every pause() needs its resume().
  editor_->saveNote();
  Cloud& engine = app_.engine();
  engine.pause();
  SaveRequest request;
  request.append(SaveTransaction(type, noteIdentifiers, folderIdentifier));
  store_.saveRequest(request);
  engine.resume();
  // The editor still holds the note with its old folder, and its next save would write that folder
  // back. Loading the note again picks up the new one.
  if (type == SaveTransactionType::moveNotes && editor_->representedNoteIdentifier() &&
      noteIdentifiers.contains(*editor_->representedNoteIdentifier())) {
    editor_->loadNote(*editor_->representedNoteIdentifier());
  }
}

void PlainViewerWindow::moveNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) {
  moveOrCopy(SaveTransactionType::moveNotes, noteIdentifiers, folderIdentifier);
}

void PlainViewerWindow::copyNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) {
  moveOrCopy(SaveTransactionType::copyNotes, noteIdentifiers, folderIdentifier);
}

void PlainViewerWindow::saveNote() { editor_->saveNote(); }

void PlainViewerWindow::showPrivacyShield() {
  if (shield_) shield_->deleteLater();
  shield_ = makeShield(centralWidget());
}

void PlainViewerWindow::hidePrivacyShield() {
  if (shield_) shield_->deleteLater();
  shield_ = nullptr;
}

QVariantMap PlainViewerWindow::restorationState() const {
  QVariantMap state;
  if (const auto folder = selectedFolderIdentifier()) state.insert(QStringLiteral("selectedFolder"), *folder);
  return state;
}

// A missing or empty entry, or a folder that no longer exists, leaves the current selection alone.
void PlainViewerWindow::restoreState(const QVariantMap& state) {
  const QString folder = state.value(QStringLiteral("selectedFolder")).toString();
  if (!folder.isEmpty()) selectFolderWithIdentifier(folder);
}

void PlainViewerWindow::closeEvent(QCloseEvent* event) {
  // The viewer refuses to close while the privacy shields are showing.
  if (app_.privacyShieldsShowing()) {
    event->ignore();
    return;
  }
  editor_->saveNote();
  QMainWindow::closeEvent(event);
}

void PlainViewerWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // No layout manages the shield, so without this a larger window would uncover its edges.
  if (shield_ && centralWidget()) shield_->setGeometry(centralWidget()->rect());
}

// ---- PlainNoteWindow -------------------------------------------------------------------------

PlainNoteWindow::PlainNoteWindow(AppDelegate& app, NoteManager& store)
    : editor_(new PlainNoteEditor(store, [&app] { return app.figureDefaultFolderIdentifierForNewNote(); })) {
  setAttribute(Qt::WA_DeleteOnClose);
  setCentralWidget(editor_);
  resize(defaultNoteWindowSize().toSize());
  // The window starts with a new note. When specifyRepresentedNoteIdentifier() then loads another,
  // the untouched one vanishes without being stored.
  editor_->newNote();
  updateTitle();
  connect(editor_, &PlainNoteEditor::firstSaved, this, [this](const QString& noteIdentifier) {
    // The callback is looked up at the time of the save, so it can be set after construction.
    if (onFirstSave) onFirstSave(noteIdentifier);
  });
  connect(editor_, &PlainNoteEditor::saved, this, [this] { updateTitle(); });
}

bool PlainNoteWindow::specifyRepresentedNoteIdentifier(const QString& noteIdentifier) {
  const bool loaded = editor_->loadNote(noteIdentifier);
  updateTitle();
  return loaded;
}

// Uses the summary, which saveNote() derives from the text, so the title follows a save and not
// each keystroke.
void PlainNoteWindow::updateTitle() {
  const auto& note = editor_->note();
  const QString firstLine = note ? titleFromFirstLine(note->summary) : QString();
  const QString title = firstLine.isEmpty() ? untitledNoteTitle() : firstLine;
  setWindowTitle(title);
}

void PlainNoteWindow::showPrivacyShield() {
  if (shield_) shield_->deleteLater();
  shield_ = makeShield(centralWidget());
  // Takes the keyboard away from the editor, so that typing does not change the covered note.
  shield_->setFocus(Qt::OtherFocusReason);
}

void PlainNoteWindow::hidePrivacyShield() {
  if (shield_) shield_->deleteLater();
  shield_ = nullptr;
}

void PlainNoteWindow::closeEvent(QCloseEvent* event) {
  // The window is deleted once it closes, so this is the last chance to store pending edits.
  editor_->saveNote();
  QMainWindow::closeEvent(event);
}

void PlainNoteWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (shield_ && centralWidget()) shield_->setGeometry(centralWidget()->rect());
}

// ---- factory ---------------------------------------------------------------------------------

ViewerWindowController* PlainWindowFactory::makeViewer(AppDelegate& app) {
  // The window has no parent and deletes itself on closing, so the caller must not delete it as
  // well.
  auto* window = new PlainViewerWindow(app, app.store());
  app.installMenuBar(*window);
  return window;
}

NoteWindowController* PlainWindowFactory::makeNoteWindow(AppDelegate& app) {
  auto* window = new PlainNoteWindow(app, app.store());
  app.installMenuBar(*window);
  return window;
}

}  // namespace brimwald
