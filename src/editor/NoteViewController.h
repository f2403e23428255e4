#pragma once
// The note editor pane: one note's body, header buttons, tag row and the note's other fields,
// kept in memory while the user edits and written to the store by saveNote.
//
// Owners (the viewer window's note pane, a note window) make one editor each with the store
// manager and a clock (NoteManager::shared() and SystemClock::shared() in the application),
// set themselves as its delegate, follow its `dirty` property (dirtyChanged) and call
// saveNote before they show another note, clear it, close or quit. saveNote answers why it
// did not save; an owner that is about to drop the editor's text must not go on when the
// answer is a failure (the editor keeps the text and shows a notice meanwhile).
//
// Saving: every save is one SaveRequest (context identifier = the editor's own UUID) through
// NoteManager::saveRequest: an added package for a note not yet stored, an updated one
// otherwise. Autosave: a one-shot 10 s timer started by the first edit (never restarted by
// later ones); when it fires the note is saved if the content, folder, favourite, attachment
// and location edits are all more than 5 s away, or the last attempt more than 120 s ago;
// otherwise, and after a failed save, the timer starts again.
//
// Store notifications from other writers (another editor of the same note, the sync engine)
// reload a clean editor and only move the baseline of a dirty one; the note deleted from the
// store makes a clean editor tell its owner and a dirty one keep the text as a new note.
//
// Search hits are shown over the text, never stored. Main thread only.

#include "editor/ContentTextView.h"
#include "editor/EditorTagRow.h"
#include "viewer/SearchTermHighlighter.h"
#include "foundation/Clock.h"
#include "kit/Commands.h"
#include "kit/KitTimer.h"
#include "kit/NotificationManager.h"
#include "store/Paperclips.h"
#include "store/StoreObjects.h"
#include "store/TagAssignmentLog.h"

#include <QPointer>
#include <QRect>
#include <QToolButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QLabel;
class QToolButton;

namespace brimwald {

class AttachmentImporter;
struct NoteDropTarget;
class AttachmentStrip;
class NoteManager;
class NoteViewController;
class UserDefaults;

class NoteViewControllerDelegate {
 public:
  virtual ~NoteViewControllerDelegate() = default;
  // The shown note went to the Trash through the editor, or the store removed it while the
  // editor was clean (the editor then holds it no longer).
  virtual void noteViewControllerDidDeleteNote(NoteViewController* editor) = 0;
  // True for the editor of a note window (titles and window identifiers), false in a viewer.
  virtual bool noteViewControllerIsInNoteWindow() const = 0;
};

// What the editor needs of the application around it. Every member has a default.
struct NoteEditorServices {
  // The folder of a new note (default: Unfiled).
  std::function<QString()> defaultFolderIdentifierForNewNote;
  // The attributes of new text (default: read from the user defaults).
  std::function<Attributes()> defaultEntryTextAttributes;
  // The current position as (latitude, longitude); (0, 0) when unknown (default).
  std::function<std::pair<double, double>()> currentCoordinate;
  // True while the privacy shields cover the windows (default false).
  std::function<bool()> privacyShieldsShowing;
  // Closes the attachment viewer, if open (default: nothing).
  std::function<void()> closePhotoViewer;
  // Makes the tag row (default: the Tags area's row, makeTagRowAdapter).
  TagRowFactory makeTagRow;
  // The user defaults (default: UserDefaults::standard()).
  UserDefaults* defaults = nullptr;
  // Opens the attachment viewer on the editor's own list at a visible index, placed over the
  // rectangle (global coordinates) the first time it is ever shown (default: nothing).
  std::function<void(std::shared_ptr<Paperclips> paperclips, int index, QRect rect)> openPhotoWindow;
  // Shows the location picker next to anchor for the note's place; every coordinate chosen
  // there goes to `changed` (default: nothing beyond the locationPickerRequested signal).
  std::function<void(QWidget* anchor, double latitude, double longitude,
                     std::function<void(double latitude, double longitude)> changed)>
      showLocationPicker;
  // Names the place at a coordinate for the place button: `named` runs on the main thread with
  // the name, now or later, or not at all when none is known (default: the button says "Place").
  // What it answers is held for as long as the name is still wanted (null: nothing to hold);
  // letting go of it abandons a lookup still waiting, and `named` then never runs.
  std::function<std::shared_ptr<void>(double latitude, double longitude, std::function<void(const QString& name)> named)>
      placeName;
};

// Why saveNote did or did not write.
enum class SaveOutcome {
  saved,        // written
  clean,        // nothing to save
  noSnapshot,   // the text could not be serialised
  storeClosed,  // no store open
  refused,      // the store did not take the request
  deferred,     // the store is busy with a bulk write (an import): saved once that ends
  unreadable,   // the shown note's content cannot be read; nothing is edited, nothing saved
};

struct SaveResult {
  SaveOutcome outcome = SaveOutcome::clean;
  std::optional<Note> note;  // the note written
  bool failed() const { return outcome != SaveOutcome::saved && outcome != SaveOutcome::clean; }
};

// What loading a note found.
enum class LoadOutcome {
  loaded,
  missing,     // no such note: the editor is cleared
  unreadable,  // its content cannot be read: the editor is empty and read-only until it can
  keptUnsaved, // the editor's own edits could not be saved first: it keeps showing them
};

class NoteViewController : public QWidget, private TagRowControllerDelegate {
  Q_OBJECT
  Q_PROPERTY(bool dirty READ dirty WRITE setDirty NOTIFY dirtyChanged)

 public:
  static constexpr qint64 kAutosaveIntervalMs = 10'000;
  static constexpr double kSettledSeconds = 5.0;
  static constexpr double kForcedSaveSeconds = 120.0;

  NoteViewController(NoteManager& manager, std::shared_ptr<const Clock> clock, NoteEditorServices services = {},
                     QWidget* parent = nullptr);
  ~NoteViewController() override;

  void setDelegate(NoteViewControllerDelegate* delegate) { delegate_ = delegate; }
  NoteViewControllerDelegate* delegate() const { return delegate_; }

  bool dirty() const { return dirty_; }
  void setDirty(bool dirty);
  bool contentHasBeenModified() const { return contentHasBeenModified_; }
  // The context identifier of this editor's save requests.
  const QString& contextIdentifier() const { return identifier_; }
  // The stored note shown; none while the editor holds a note not (or no longer) stored.
  const std::optional<QString>& representedNoteIdentifier() const { return representedNoteIdentifier_; }

  // ---- loading and clearing
  // Shows the stored note. Owners save before; edits still unsaved are saved here first, and
  // when that fails the editor keeps them (keptUnsaved) instead of dropping them. A missing
  // note clears the editor; a note whose content cannot be read shows an empty, read-only
  // editor with a notice, and is loaded again when the store reports it updated.
  LoadOutcome specifyRepresentedNoteIdentifier(const QString& noteIdentifier);
  // Empties the editor, read-only, while the owner waits to show a note it has chosen (the
  // keys held down in the list pass notes by): no note is shown as if it were the one chosen,
  // and nothing typed or changed goes anywhere until specifyRepresentedNoteIdentifier comes.
  // Unsaved edits are saved first; false when that failed (the editor keeps showing them).
  bool awaitNote();
  bool isAwaitingNote() const { return awaitingNote_; }
  // Empties the editor for a new note; without force only while it shows a stored note.
  // Unsaved edits are saved first; false when that failed (nothing was cleared).
  bool clearRepresentedNote(bool forceForNewNote);

  // ---- saving
  SaveResult saveNote();
  bool autosaveTimerRunning() const { return autosaveTimer_.isActive(); }
  // True while the last save attempt failed (the pane shows a notice).
  bool saveNoticeShown() const;

  // ---- commands
  void deleteAction();
  void noteInfoAction();
  void moveToFolderWithIdentifier(const QString& folderIdentifier);
  void copyToFolderWithIdentifier(const QString& folderIdentifier);
  // From the note info popover.
  void infoDateCreatedChanged(double dateCreated);
  void infoDateEditedChanged(double dateEdited);
  // From the location picker: (0, 0) removes the place.
  void locationChanged(double latitude, double longitude);
  // The widest the place's name on the place button is shown; a longer one ends in "…".
  static constexpr int kLocationButtonTextWidth = 180;
  // Only the note info command is enabled, and only while no privacy shield shows.
  enum class Action { noteInfo, other };
  bool validateAction(Action action) const;
  // The Format menu's Show Fonts: the font popover on the body (as the header's Font button),
  // while the note can be edited and no privacy shield shows.
  bool canOrderFrontFontPanel() const;
  void orderFrontFontPanel();
  // The Note menu's Add Tag (the focus into the tag row's field for a new tag) and Mark or
  // Unmark as Favorite; not behind the shields, on a read-only store or an unreadable note.
  bool canEditTags() const;
  void editTagsAction();
  void toggleFavoriteAction();
  // Answers Show Fonts; the owner attaches it to the editor (behind its own checks).
  CommandResponder* commandResponder() { return &commands_; }

  // ---- search highlighting
  void highlightSearchTerms(const SearchInfo& search);
  void unhighlightSearchTermsIfRelevant();
  SearchTermHighlighter& searchTermHighlighter() { return highlighter_; }

  bool isContentTextViewFirstResponder() const;
  void makeContentTextViewFirstResponder();
  ContentTextView* contentTextView() const { return contentTextView_; }
  EditorTagRow* tagRow() const { return tagRow_.get(); }

  // ---- the shown note's fields (current values)
  const std::shared_ptr<Paperclips>& paperclips() const { return paperclips_; }
  const std::shared_ptr<TagAssignmentLog>& tagAssignmentLog() const { return tagAssignmentLog_; }
  double dateCreated() const { return currentDateCreated_; }
  double dateEdited() const { return currentDateEdited_; }
  const QString& timeZoneIdentifier() const { return currentTimeZoneIdentifier_; }
  const QString& folderIdentifier() const { return currentFolderIdentifier_; }
  bool isFavorite() const { return currentFavorite_; }
  double latitude() const { return currentLatitude_; }
  double longitude() const { return currentLongitude_; }
  // The Content row the next update writes ("" until known).
  const QString& contentIdentifier() const { return contentIdentifier_; }
  // The note window's title for a date: long date, no weekday, no time.
  static QString windowTitleForDate(double date);
  QString windowTitle() const;

  // Attachments added or deleted by the strip or the import (stamps their edit time).
  void attachmentsEdited();
  // Grows each time the editor's attachments are replaced (another note loaded, cleared): an
  // import that began under an older value must not add to the list.
  quint64 attachmentsGeneration() const { return attachmentsGeneration_; }
  AttachmentStrip* attachmentStrip() const { return attachmentStrip_; }
  AttachmentImporter* attachmentImporter() const { return attachmentImporter_; }
  const NoteEditorServices& services() const { return services_; }
  UserDefaults& defaults() const { return *defaults_; }
  NoteManager& manager() const { return manager_; }
  // The current date (seconds since the reference date) by the editor's clock.
  double now() const;
  // The note a drop made now belongs to: one target per attachment list shown, which learns
  // the note's identifier when a new note is first saved (DropOrigin.h).
  std::shared_ptr<NoteDropTarget> dropTarget();

 signals:
  void dirtyChanged(bool dirty);
  // After every save attempt that failed, and when a save succeeds again.
  void saveFailed(brimwald::SaveOutcome outcome);
  void saveSucceeded(const QString& noteIdentifier);
  // The header's buttons: the owners (or the areas that make the popovers) show them.
  // noteInfoRequested: folder, dates and the body's statistics come from the getters.
  void noteInfoRequested();
  void locationPickerRequested(double latitude, double longitude);
  void fontPanelRequested(brimwald::ContentTextView* textView);
  void addAttachmentsRequested();
  // The attachment list was replaced or saved: the strip follows it.
  void attachmentsReloaded();
  // Thumbnails of the list read on a worker have come in (some items may have left the list
  // with them: those whose files are not there).
  void attachmentThumbnailsArrived();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void tagRowControllerTagAssignmentsChanged(bool isFavorite) override;

  // The text, tags and attachments can be edited only while the store can be written and the
  // note could be read.
  void updateEditability();
  // No note can be edited: its content could not be read, or the one to show is awaited.
  bool refusesEdits() const { return unreadableNoteIdentifier_.has_value() || awaitingNote_; }
  LoadOutcome loadNote(const QString& noteIdentifier);
  void clearNote();
  SaveOutcome saveNewNote(std::optional<Note>& saved);
  SaveOutcome saveExistingNote(std::optional<Note>& saved);
  // True when the shown note holds nothing the store does not already have (text, dates,
  // folder, favourite, place, attachments, tags): such a note is not written again.
  bool matchesStoredNote();
  void startAutosaveTimerIfNone();
  void startAutosaveTimer();
  void autosaveTimerFire();
  // Saves before the shown note goes (another note shown, the editor cleared or closed); a
  // save that gave way to a bulk write is made once that has ended.
  SaveResult saveNoteBeforeLeaving();
  // Saves once more when the last save gave way to a bulk write.
  void saveDeferredEdits();
  bool editsHaveSettled() const;
  void stampAllEditTimes(double at);
  void markEdited();
  void updateWindowTitle();
  void refreshTagRow();
  void updateLocationButton();
  void setUpTagRow();
  void setUpHeader(QWidget* header);
  void showNotice(const QString& text);
  void updateNotice();
  void moveRepresentedNoteToFolder(const QString& folderIdentifier, bool save, SaveResult* result);
  void moveToTrash();
  bool contentTextMatches(const QByteArray& data) const;
  void rememberShownContent(const QByteArray& data);
  void loadAttachments(const QString& noteIdentifier);
  struct ThumbnailRead;
  // Reads the small thumbnails of the items just listed on a worker thread, in their order;
  // they come back in batches while the list is still the one they were read for.
  void readThumbnailsInBackground(std::vector<ThumbnailRead> reads);
  void takeThumbnails(quint64 load, std::vector<ThumbnailRead> batch);
  // Stops the thumbnail reads of the list shown before.
  void cancelThumbnailReads();
  void loadTags(const QString& noteIdentifier);
  void keepAsNewNote();
  QString newNoteFolder() const;
  std::pair<double, double> currentCoordinate() const;
  bool unboldFirstLine() const;
  Attributes defaultEntryTextAttributes() const;

  // store observers
  void notesUpdated(const Notification& notification);
  void notesDeleted(const Notification& notification);
  void tagDeleted(const Notification& notification);
  // text delegate
  bool shouldChangeText(TextRange range, const std::optional<QString>& replacement);
  void textDidChange();

  NoteManager& manager_;
  std::shared_ptr<const Clock> clock_;
  NoteEditorServices services_;
  UserDefaults* defaults_;
  NoteViewControllerDelegate* delegate_ = nullptr;

  ContentTextView* contentTextView_ = nullptr;
  QLabel* noticeLabel_ = nullptr;
  QWidget* tagRowArea_ = nullptr;
  // The application's focus changes reach the tag row's hand-over until this editor goes: the
  // widget's own destruction (after this class's) still moves the focus.
  QMetaObject::Connection tagRowFocusConnection_;
  std::unique_ptr<EditorTagRow> tagRow_;

  const QString identifier_;
  double currentDateCreated_ = 0, initialDateCreated_ = 0;
  double currentDateEdited_ = 0, initialDateEdited_ = 0;
  QString currentTimeZoneIdentifier_, initialTimeZoneIdentifier_;
  bool dateEditedManuallyChanged_ = false;
  QString currentFolderIdentifier_, initialFolderIdentifier_;
  bool currentFavorite_ = false, initialFavorite_ = false;
  double currentLatitude_ = 0, initialLatitude_ = 0, currentLongitude_ = 0, initialLongitude_ = 0;
  std::shared_ptr<void> placeNameLookup_;  // the place button's name, while it is looked up
  bool locationChosen_ = false;
  QPointer<QToolButton> locationButton_;  // shows the note's place by name once it is known  // the user picked the place of the note not yet stored
  QString contentIdentifier_;
  // The body bytes last read or written, and the text revision they describe.
  QByteArray shownContent_;
  std::optional<quint64> shownContentRevision_;
  bool typingFirstLineOfText_ = true;
  bool contentHasBeenModified_ = false;
  std::shared_ptr<Paperclips> paperclips_ = std::make_shared<Paperclips>();
  std::shared_ptr<TagAssignmentLog> tagAssignmentLog_ = std::make_shared<TagAssignmentLog>();
  double contentLastEdited_ = 0, folderLastEdited_ = 0, attachmentsLastEdited_ = 0, favoriteLastEdited_ = 0,
         tagAssignmentsLastEdited_ = 0, locationLastEdited_ = 0;
  KitTimer autosaveTimer_;
  double lastSaveDate_ = 0;
  std::optional<SaveOutcome> lastFailure_;
  bool saveDeferred_ = false;  // the last save gave way to a bulk write
  std::optional<QString> unreadableNoteIdentifier_;
  bool awaitingNote_ = false;  // empty and read-only until the owner's chosen note is loaded
  QString droppedAttachmentsNotice_;
  NotificationManager notificationManager_;
  SearchTermHighlighter highlighter_;
  std::optional<QString> representedNoteIdentifier_;
  bool dirty_ = false;
  quint64 attachmentsGeneration_ = 0;
  // The thumbnail load that may still deliver; a worker stops once it has moved on.
  std::shared_ptr<std::atomic<quint64>> thumbnailLoad_ = std::make_shared<std::atomic<quint64>>(0);
  std::shared_ptr<NoteDropTarget> dropTarget_;
  AttachmentStrip* attachmentStrip_ = nullptr;
  AttachmentImporter* attachmentImporter_ = nullptr;
  CommandHandlers commands_;
};

}  // namespace brimwald
