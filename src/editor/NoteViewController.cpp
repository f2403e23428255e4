#include "editor/NoteViewController.h"

#include "editor/AttachmentImporter.h"
#include "editor/AttachmentStrip.h"
#include "editor/DropOrigin.h"
#include "editor/MediaDropHandler.h"
#include "editor/FontViewController.h"

#include "foundation/MainQueue.h"
#include "foundation/ReferenceDate.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/Palette.h"
#include "kit/UserDefaults.h"
#include "kit/WindowRegistry.h"
#include "richtext/Rtfd.h"
#include "store/CommittedBlobReader.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <QTimeZone>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

namespace brimwald {

namespace {

constexpr const char* kShowNoteDeletionConfirmation = "ShowNoteDeletionConfirmation";
constexpr const char* kUnboldFirstLineOfText = "UnboldFirstLineOfText";

QString viewerText(const char* key, const char* english) {
  return L(QStringLiteral("Viewer"), QString::fromLatin1(key), QString::fromUtf8(english));
}

QString currentTimeZoneIdentifier() { return QString::fromUtf8(QTimeZone::systemTimeZoneId()); }

// Runs work on the main thread: now when called there, else queued while target lives.
void onMainThread(QObject* target, std::function<void()> work) {
  if (QThread::currentThread() == target->thread()) {
    work();
    return;
  }
  QPointer<QObject> guard(target);
  MainQueue::post([guard, work = std::move(work)] {
    if (guard) work();
  });
}

std::optional<Font> withBold(std::optional<Font> font, bool bold) {
  if (!font) return font;
  font->weight = bold ? 700 : 400;
  // A named face would keep its own weight: the family decides now.
  if (!font->face.isEmpty()) {
    const QString style = font->face.section(u'-', 1);
    QString rest = style;
    rest.remove(QLatin1String("Regular")).remove(QLatin1String("Bold"));
    font->face = font->face.section(u'-', 0, 0) + u'-' + (bold ? QStringLiteral("Bold") + rest
                                                              : (rest.isEmpty() ? QStringLiteral("Regular") : rest));
  }
  return font;
}

}  // namespace

NoteViewController::NoteViewController(NoteManager& manager, std::shared_ptr<const Clock> clock,
                                       NoteEditorServices services, QWidget* parent)
    : QWidget(parent),
      manager_(manager),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      services_(std::move(services)),
      defaults_(services_.defaults ? services_.defaults : &UserDefaults::standard()),
      identifier_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()) {
  setObjectName(QStringLiteral("noteViewController"));
  const double start = now();
  currentDateCreated_ = initialDateCreated_ = start;
  currentDateEdited_ = initialDateEdited_ = start;
  currentTimeZoneIdentifier_ = initialTimeZoneIdentifier_ = currentTimeZoneIdentifier();
  stampAllEditTimes(start);
  lastSaveDate_ = start;

  setAutoFillBackground(true);
  QPalette pane = palette();
  pane.setColor(QPalette::Window, Qt::white);
  setPalette(pane);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("noteHeader"));
  header->setFixedHeight(48);
  setUpHeader(header);
  commands_.addCommand(
      QString::fromLatin1(StandardCommands::showFonts), [this](const QVariant&) { orderFrontFontPanel(); },
      [this](CommandState& state) { state.enabled = canOrderFrontFontPanel(); });
  commands_.addCommand(
      QString::fromLatin1(StandardCommands::editTags), [this](const QVariant&) { editTagsAction(); },
      [this](CommandState& state) { state.enabled = canEditTags(); });
  commands_.addCommand(
      QString::fromLatin1(StandardCommands::toggleFavorite), [this](const QVariant&) { toggleFavoriteAction(); },
      [this](CommandState& state) {
        state.enabled = canEditTags();
        state.title = currentFavorite_ ? L("Viewer", "menu.unmark-favorite", "Unmark as Favorite")
                                       : L("Viewer", "menu.mark-favorite", "Mark as Favorite");
      });
  layout->addWidget(header);
  auto* line = new QFrame(this);
  line->setObjectName(QStringLiteral("headerLine"));
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: #E4E4E4;"));
  layout->addWidget(line);

  noticeLabel_ = new QLabel(this);
  noticeLabel_->setObjectName(QStringLiteral("editorNotice"));
  noticeLabel_->setWordWrap(true);
  noticeLabel_->setContentsMargins(12, 6, 12, 6);
  noticeLabel_->setStyleSheet(QStringLiteral("background: #FFDFAE; color: #402000;"));
  noticeLabel_->hide();
  layout->addWidget(noticeLabel_);

  contentTextView_ = new ContentTextView(this, defaults_);
  if (services_.defaultEntryTextAttributes) {
    contentTextView_->setDefaultEntryTextAttributesProvider(services_.defaultEntryTextAttributes);
  }
  contentTextView_->setTypingAttributes(defaultEntryTextAttributes());
  contentTextView_->shouldChangeText = [this](TextRange range, const std::optional<QString>& replacement) {
    return shouldChangeText(range, replacement);
  };
  connect(contentTextView_, &TextView::didChangeText, this, [this] { textDidChange(); });
  connect(contentTextView_, &TextView::selectionDidChange, this, [this] { unhighlightSearchTermsIfRelevant(); });
  layout->addWidget(contentTextView_, 1);
  attachmentStrip_ = new AttachmentStrip(*this);
  attachmentImporter_ = new AttachmentImporter(*this);
  contentTextView_->dropHandler()->setTargetProvider([this] { return dropTarget(); });

  tagRowArea_ = new QWidget(this);
  tagRowArea_->setObjectName(QStringLiteral("tagRowArea"));
  tagRowArea_->setFixedHeight(37);
  layout->addWidget(tagRowArea_);

  highlighter_.foregroundHighlightColor = RgbaColor{255, 0, 0, 255};
  const QColor hit = Palette::noteSearchHighlightColor();
  highlighter_.backgroundHighlightColor = RgbaColor{std::uint8_t(hit.red()), std::uint8_t(hit.green()),
                                                    std::uint8_t(hit.blue()), std::uint8_t(hit.alpha())};

  currentFolderIdentifier_ = initialFolderIdentifier_ = newNoteFolder();
  updateWindowTitle();
  setUpTagRow();
  updateEditability();

  QPointer<NoteViewController> self(this);
  auto route = [self](void (NoteViewController::*handler)(const Notification&)) {
    return [self, handler](const Notification& notification) {
      if (!self) return;
      onMainThread(self, [self, handler, notification] {
        if (self) (self.data()->*handler)(notification);
      });
    };
  };
  notificationManager_.observe(NoteManagerNotifications::notesUpdated, route(&NoteViewController::notesUpdated));
  notificationManager_.observe(NoteManagerNotifications::notesDeleted, route(&NoteViewController::notesDeleted));
  notificationManager_.observe(NoteManagerNotifications::tagDeleted, route(&NoteViewController::tagDeleted));
  // While the store cannot be written the note is shown but cannot be edited (the window says why).
  notificationManager_.observe(NoteManagerNotifications::writabilityChanged, [self](const Notification&) {
    if (self) onMainThread(self, [self] { if (self) self->updateEditability(); });
  });
  // A save that gave way to a bulk write (an import) is made as soon as that has ended.
  notificationManager_.observe(NoteManagerNotifications::bulkWriteEnded, [self](const Notification&) {
    if (self) onMainThread(self, [self] { if (self) self->saveDeferredEdits(); });
  });
  notificationManager_.observe(NoteManagerNotifications::tagAdded, [self](const Notification&) {
    if (self && self->tagRow_) onMainThread(self, [self] { if (self) self->tagRow_->reloadAllTags(); });
  });
  notificationManager_.observe(NoteManagerNotifications::tagUpdated, [self](const Notification&) {
    if (!self) return;
    onMainThread(self, [self] {
      if (!self) return;
      self->refreshTagRow();
      self->tagRow_->reloadAllTags();
    });
  });
}

NoteViewController::~NoteViewController() {
  disconnect(tagRowFocusConnection_);
  autosaveTimer_.cancel();
  cancelThumbnailReads();
  notificationManager_.removeAllObservers();
  // Owners save before they let an editor go; edits that are still unsaved are not dropped
  // silently. The owner may be gone already: it is not asked about anything now.
  if (dirty_ && manager_.isOpen()) {
    delegate_ = nullptr;
    blockSignals(true);
    const SaveResult result = saveNoteBeforeLeaving();
    if (result.failed()) qWarning("A note editor closed with edits that could not be saved");
  }
}

void NoteViewController::setUpHeader(QWidget* header) {
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(6);
  auto button = [&](const char* name, const QString& title, const QString& tip) {
    auto* b = new QToolButton(header);
    b->setObjectName(QString::fromLatin1(name));
    b->setText(title);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    // Off (a store that cannot be written), a button is pale: the same orange would read as on.
    QColor pale = Palette::brandOrangeColor();
    pale.setAlpha(100);
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-size: 13px; padding: 4px 6px; }"
                                    "QToolButton:disabled { color: %2; }")
                         .arg(Palette::brandOrangeColor().name(), pale.name(QColor::HexArgb)));
    return b;
  };
  QToolButton* info = button("infoButton", viewerText("note-header.button.info", "Info"),
                             viewerText("note-header.tooltip.info", "Show information about this note"));
  QToolButton* location = button("locationButton", viewerText("note-header.button.location", "Place"),
                                 viewerText("note-header.tooltip.location", "Set the place of this note"));
  QToolButton* camera = button("cameraButton", viewerText("note-header.button.attach", "Attach"),
                               viewerText("note-header.tooltip.attach", "Add pictures, movies or files"));
  QToolButton* font = button("fontButton", viewerText("note-header.button.font", "Font"),
                             viewerText("note-header.tooltip.font", "Change the font of the selected text"));
  row->addWidget(info);
  row->addWidget(location);
  locationButton_ = location;
  row->addStretch(1);
  row->addWidget(camera);
  row->addWidget(font);
  connect(info, &QToolButton::clicked, this, [this] { noteInfoAction(); });
  connect(location, &QToolButton::clicked, this, [this, location] {
    emit locationPickerRequested(currentLatitude_, currentLongitude_);
    if (!services_.showLocationPicker) return;
    QPointer<NoteViewController> self(this);
    services_.showLocationPicker(location, currentLatitude_, currentLongitude_, [self](double latitude, double longitude) {
      if (self) self->locationChanged(latitude, longitude);
    });
  });
  connect(camera, &QToolButton::clicked, this, [this] { emit addAttachmentsRequested(); });
  connect(font, &QToolButton::clicked, this, [this] { emit fontPanelRequested(contentTextView_); });
  // The font popover opens under the button on the body text view.
  connect(this, &NoteViewController::fontPanelRequested, font, [font](ContentTextView* textView) {
    if (textView) FontViewController::showForNote(textView, font, font->rect());
  });
}

// ---- small helpers

double NoteViewController::now() const { return secondsSinceReferenceDate(clock_->now()); }

void NoteViewController::setDirty(bool dirty) {
  if (dirty_ == dirty) return;
  dirty_ = dirty;
  emit dirtyChanged(dirty);
}

void NoteViewController::stampAllEditTimes(double at) {
  contentLastEdited_ = folderLastEdited_ = attachmentsLastEdited_ = favoriteLastEdited_ = tagAssignmentsLastEdited_ =
      locationLastEdited_ = at;
}

QString NoteViewController::newNoteFolder() const {
  if (services_.defaultFolderIdentifierForNewNote) {
    const QString folder = services_.defaultFolderIdentifierForNewNote();
    if (!folder.isEmpty()) return folder;
  }
  return QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
}

std::pair<double, double> NoteViewController::currentCoordinate() const {
  return services_.currentCoordinate ? services_.currentCoordinate() : std::pair<double, double>{0, 0};
}

bool NoteViewController::unboldFirstLine() const { return defaults_->boolValue(kUnboldFirstLineOfText); }

Attributes NoteViewController::defaultEntryTextAttributes() const {
  return contentTextView_->defaultEntryTextAttributes();
}

bool NoteViewController::isContentTextViewFirstResponder() const {
  return isVisible() && contentTextView_->hasFocus();
}

void NoteViewController::makeContentTextViewFirstResponder() {
  if (isVisible()) contentTextView_->setFocus(Qt::OtherFocusReason);
}

QString NoteViewController::windowTitleForDate(double date) {
  const QLocale locale;
  // The locale's long date without its weekday.
  QString format = locale.dateFormat(QLocale::LongFormat);
  static const QRegularExpression weekday(QStringLiteral("dddd[,\\s]*|[,\\s]*dddd"));
  format.remove(weekday);
  return locale.toString(dateFromSecondsSinceReferenceDate(date).toLocalTime().date(), format.trimmed());
}

QString NoteViewController::windowTitle() const { return windowTitleForDate(currentDateEdited_); }

void NoteViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateWindowTitle();
}

void NoteViewController::updateWindowTitle() {
  if (!delegate_ || !delegate_->noteViewControllerIsInNoteWindow()) return;
  QWidget* top = window();
  if (!top || top == this) return;
  top->setWindowTitle(windowTitle());
}

// ---- notice

bool NoteViewController::saveNoticeShown() const { return lastFailure_.has_value(); }

void NoteViewController::updateNotice() {
  QString text;
  if (unreadableNoteIdentifier_) {
    text = L(QStringLiteral("NoteView"), QStringLiteral("unreadable-note.notice"),
             QStringLiteral("This note cannot be read. It is shown again as soon as it can be."));
  } else if (lastFailure_) {
    text = L(QStringLiteral("NoteView"), QStringLiteral("save-failed.notice"),
             QStringLiteral("This note could not be saved. Your changes are kept here and saving is tried again."));
  }
  if (!droppedAttachmentsNotice_.isEmpty()) text = text.isEmpty() ? droppedAttachmentsNotice_
                                                                  : text + u'\n' + droppedAttachmentsNotice_;
  noticeLabel_->setText(text);
  noticeLabel_->setVisible(!text.isEmpty());
}

// ---- tag row

void NoteViewController::setUpTagRow() {
  if (tagRow_) return;
  // The tag row lets go of the keyboard when a tag is added or the editing ends (Return,
  // Escape, the favourite turned): the note's text takes it, so that the keys go on somewhere.
  tagRowFocusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    if (now || !old || !tagRowArea_ || !tagRowArea_->isAncestorOf(old)) return;
    if (QWidget* top = window(); top && top->isActiveWindow()) contentTextView_->setFocus(Qt::OtherFocusReason);
  });
  tagRow_ = services_.makeTagRow ? services_.makeTagRow(manager_, tagRowArea_) : makeTagRowAdapter(manager_, tagRowArea_);
  tagRow_->setDelegate(this);
  auto* layout = new QHBoxLayout(tagRowArea_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tagRow_->view());
  tagRow_->resizeStackView();
  refreshTagRow();
}

void NoteViewController::refreshTagRow() {
  if (!tagRow_) return;
  tagRow_->setRepresentedNoteIdentifier(representedNoteIdentifier_);
  tagRow_->setAssignedTags(tagAssignmentLog_);
  tagRow_->setIsFavorite(currentFavorite_);
  tagRow_->refreshVisibleTags();
}

void NoteViewController::tagRowControllerTagAssignmentsChanged(bool isFavorite) {
  if (refusesEdits()) return;
  setDirty(true);
  if (isFavorite != currentFavorite_) {
    currentFavorite_ = isFavorite;
    favoriteLastEdited_ = now();
  }
  refreshTagRow();
  // What is stored is what the tag browser and the list's tag filter count: a change of tags is
  // saved at once, not when the typing settles. A save that fails is tried again by the timer.
  const SaveResult result = saveNote();
  if (result.failed() && result.outcome != SaveOutcome::unreadable) startAutosaveTimerIfNone();
}

// ---- loading and clearing

bool NoteViewController::contentTextMatches(const QByteArray& data) const {
  return shownContentRevision_ && *shownContentRevision_ == contentTextView_->textRevision() && shownContent_ == data;
}

void NoteViewController::rememberShownContent(const QByteArray& data) {
  shownContent_ = data;
  shownContentRevision_ = contentTextView_->textRevision();
}

LoadOutcome NoteViewController::specifyRepresentedNoteIdentifier(const QString& noteIdentifier) {
  if (dirty_ && saveNoteBeforeLeaving().failed()) return LoadOutcome::keptUnsaved;
  return loadNote(noteIdentifier);
}

bool NoteViewController::awaitNote() {
  if (awaitingNote_) return true;
  if (dirty_ && saveNoteBeforeLeaving().failed()) return false;
  clearNote();
  awaitingNote_ = true;
  updateEditability();
  return true;
}

LoadOutcome NoteViewController::loadNote(const QString& noteIdentifier) {
  awaitingNote_ = false;
  setDirty(false);
  autosaveTimer_.cancel();
  lastFailure_.reset();
  droppedAttachmentsNotice_.clear();
  const std::optional<Note> note = manager_.noteWithIdentifier(noteIdentifier);
  if (!note) {
    clearNote();
    return LoadOutcome::missing;
  }
  const auto content = manager_.contentDataForNote(noteIdentifier);
  std::optional<AttributedString> text;
  const bool unchanged = content && contentTextMatches(content->data) && unreadableNoteIdentifier_ != noteIdentifier;
  if (content && !unchanged) text = attributedStringFromRtfdData(content->data);
  if (!content || (!unchanged && !text)) {
    // Nothing of the note that was shown before stays; the note itself is shown once it can
    // be read (the store reports it updated).
    clearNote();
    unreadableNoteIdentifier_ = noteIdentifier;
    contentTextView_->setReadOnly(true);
    updateNotice();
    return LoadOutcome::unreadable;
  }
  unreadableNoteIdentifier_.reset();
  representedNoteIdentifier_ = noteIdentifier;
  updateEditability();
  const double loadTime = now();
  currentDateCreated_ = initialDateCreated_ = note->dateCreated;
  currentDateEdited_ = initialDateEdited_ = note->dateEdited;
  updateWindowTitle();
  currentTimeZoneIdentifier_ = initialTimeZoneIdentifier_ = note->timeZoneIdentifier;
  dateEditedManuallyChanged_ = false;
  currentFolderIdentifier_ = initialFolderIdentifier_ = note->folderIdentifier;
  folderLastEdited_ = loadTime;
  currentFavorite_ = initialFavorite_ = note->favorite;
  favoriteLastEdited_ = loadTime;
  currentLatitude_ = initialLatitude_ = note->latitude;
  currentLongitude_ = initialLongitude_ = note->longitude;
  locationLastEdited_ = loadTime;
  locationChosen_ = false;
  updateLocationButton();

  contentIdentifier_ = content->contentIdentifier;
  // New text is typed in the default look only where there is no text to take it from: a
  // loaded text hands its look at the caret on (the typing attributes follow the caret), and
  // text that stays as it was keeps the look at the caret the user left.
  if (!unchanged || contentTextView_->textStorage().isEmpty()) {
    contentTextView_->setTypingAttributes(defaultEntryTextAttributes());
  }
  if (!unchanged) {
    highlighter_.forgetHighlighting();
    contentTextView_->setAttributedString(std::move(*text));
    rememberShownContent(content->data);
  }
  if (!unboldFirstLine()) typingFirstLineOfText_ = !contentTextView_->textStorage().string().contains(u'\n');

  if (services_.closePhotoViewer) services_.closePhotoViewer();
  loadAttachments(noteIdentifier);
  loadTags(noteIdentifier);
  refreshTagRow();
  updateNotice();
  return LoadOutcome::loaded;
}

struct NoteViewController::ThumbnailRead {
  QString identifier;
  QString dataPath, thumbnailPath, largeThumbnailPath;
  std::optional<QByteArray> thumbnail;  // once read; absent: the attachment's files are not all there
  bool hasLargeThumbnail = false;
};

void NoteViewController::loadAttachments(const QString& noteIdentifier) {
  ++attachmentsGeneration_;
  cancelThumbnailReads();
  paperclips_->_items.clear();
  const auto reloaded = qScopeGuard([this] { emit attachmentsReloaded(); });
  attachmentsLastEdited_ = now();
  if (!manager_.isOpen()) return;
  // Rows only, so that a note with thousands of attachments opens at once: each small
  // thumbnail is a sealed file of its own (a key derivation each) and is read on a worker,
  // the strip showing a placeholder until it comes. The attachment's own bytes and its large
  // thumbnail are read when something needs them (NoteManager::attachmentData and
  // thumbnailLargeDataForAttachment); their files must be there.
  std::vector<ThumbnailRead> reads;
  for (const QString& identifier : manager_.attachmentIdentifiersForNote(noteIdentifier)) {
    const std::optional<Attachment> row = manager_.attachmentWithIdentifier(identifier);
    if (!row) continue;
    const std::optional<QString> dataPath = manager_.attachmentFilePath(identifier);
    const std::optional<QString> thumbnailPath = manager_.attachmentFilePath(identifier, QStringLiteral("thumb"));
    const std::optional<QString> largePath = manager_.attachmentFilePath(identifier, QStringLiteral("thumbLarge"));
    if (!dataPath || !thumbnailPath || !largePath) continue;
    paperclips_->append(
        Paperclip(identifier, row->filename, row->type, std::nullopt, std::nullopt, std::nullopt, PaperclipStatus::existing));
    reads.push_back({identifier, *dataPath, *thumbnailPath, *largePath, std::nullopt, false});
  }
  readThumbnailsInBackground(std::move(reads));
}

void NoteViewController::cancelThumbnailReads() { ++*thumbnailLoad_; }

void NoteViewController::readThumbnailsInBackground(std::vector<ThumbnailRead> reads) {
  if (reads.empty()) return;
  CommittedBlobReader readFile = committedBlobReader(manager_);
  if (!readFile) {
    // Nothing can be read now: the list shows what an unreadable thumbnail shows, as before.
    takeThumbnails(thumbnailLoad_->load(), std::move(reads));
    return;
  }
  const quint64 load = thumbnailLoad_->load();
  QPointer<NoteViewController> self(this);
  QThreadPool::globalInstance()->start(
      [self, latest = thumbnailLoad_, load, readFile = std::move(readFile), reads = std::move(reads)]() mutable {
        // The first few come back at once (the strip's first screen); later batches grow with
        // what has come, so that the strip is rebuilt a few dozen times rather than once a file.
        std::vector<ThumbnailRead> batch;
        std::size_t delivered = 0;
        const auto deliver = [&] {
          delivered += batch.size();
          MainQueue::post([self, load, batch = std::exchange(batch, {})]() mutable {
            if (self) self->takeThumbnails(load, std::move(batch));
          });
        };
        for (ThumbnailRead& read : reads) {
          if (*latest != load) return;
          if (QFile::exists(read.dataPath)) {
            read.thumbnail = readFile(read.thumbnailPath);
            read.hasLargeThumbnail = read.thumbnail && QFile::exists(read.largeThumbnailPath);
          }
          batch.push_back(std::move(read));
          if (batch.size() >= std::max<std::size_t>(16, delivered / 4)) deliver();
        }
        if (!batch.empty()) deliver();
      });
}

void NoteViewController::takeThumbnails(quint64 load, std::vector<ThumbnailRead> batch) {
  if (load != thumbnailLoad_->load()) return;
  QHash<QString, const ThumbnailRead*> byIdentifier;
  byIdentifier.reserve(qsizetype(batch.size()));
  for (const ThumbnailRead& read : batch) byIdentifier.insert(read.identifier, &read);
  auto& items = paperclips_->_items;
  // An attachment whose files are not all there is left out of the list, as it always was.
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](Paperclip& item) {
                               if (item.status != PaperclipStatus::existing || item.thumbnailData) return false;
                               const ThumbnailRead* read = byIdentifier.value(item.identifier);
                               if (!read) return false;
                               if (!read->thumbnail) return true;
                               item.thumbnailData = read->thumbnail;
                               if (!read->hasLargeThumbnail) item.thumbnailLargeData = read->thumbnail;
                               return false;
                             }),
              items.end());
  emit attachmentThumbnailsArrived();
}

void NoteViewController::loadTags(const QString& noteIdentifier) {
  tagAssignmentLog_->_entries.clear();
  tagAssignmentsLastEdited_ = now();
  for (const TagAssignment& row : manager_.tagAssignmentsForNote(noteIdentifier)) {
    tagAssignmentLog_->_entries.push_back(
        {row.identifier, row.tagIdentifier, row.noteIdentifier, TagAssignmentStatus::alreadyAssigned});
  }
}

bool NoteViewController::clearRepresentedNote(bool forceForNewNote) {
  if (!forceForNewNote && !representedNoteIdentifier_) {
    if (std::exchange(awaitingNote_, false)) updateEditability();
    return true;
  }
  if (dirty_ && saveNoteBeforeLeaving().failed()) return false;
  clearNote();
  return true;
}

void NoteViewController::updateEditability() {
  const bool storeWritable = !manager_.isReadOnly();
  contentTextView_->setReadOnly(!storeWritable || refusesEdits());
  // Typing is refused while a note is awaited: no prompt to type either.
  contentTextView_->setPlaceholderHidden(awaitingNote_);
  // While a note is awaited there is no note to tag or change: the row and buttons wait too.
  const bool changeable = storeWritable && !awaitingNote_;
  if (tagRow_ && tagRow_->view()) tagRow_->view()->setEnabled(changeable);
  // The header's buttons that change the note: its place, its attachments, its fonts.
  for (const char* name : {"locationButton", "cameraButton", "fontButton"}) {
    if (auto* button = findChild<QToolButton*>(QString::fromLatin1(name))) button->setEnabled(changeable);
  }
}

void NoteViewController::clearNote() {
  setDirty(false);
  autosaveTimer_.cancel();
  lastFailure_.reset();
  droppedAttachmentsNotice_.clear();
  unreadableNoteIdentifier_.reset();
  awaitingNote_ = false;
  updateEditability();
  representedNoteIdentifier_.reset();
  const double at = now();
  currentDateCreated_ = initialDateCreated_ = at;
  currentDateEdited_ = initialDateEdited_ = at;
  updateWindowTitle();
  currentTimeZoneIdentifier_ = initialTimeZoneIdentifier_ = currentTimeZoneIdentifier();
  dateEditedManuallyChanged_ = false;
  currentFolderIdentifier_ = initialFolderIdentifier_ = newNoteFolder();
  folderLastEdited_ = at;
  currentFavorite_ = initialFavorite_ = false;
  favoriteLastEdited_ = at;
  const auto [latitude, longitude] = currentCoordinate();
  currentLatitude_ = initialLatitude_ = latitude;
  currentLongitude_ = initialLongitude_ = longitude;
  locationLastEdited_ = at;
  locationChosen_ = false;
  updateLocationButton();
  highlighter_.forgetHighlighting();
  contentTextView_->setAttributedString(AttributedString());
  contentTextView_->setTypingAttributes(defaultEntryTextAttributes());
  contentIdentifier_.clear();
  shownContent_.clear();
  shownContentRevision_.reset();
  if (services_.closePhotoViewer) services_.closePhotoViewer();
  ++attachmentsGeneration_;
  cancelThumbnailReads();
  paperclips_->_items.clear();
  emit attachmentsReloaded();
  attachmentsLastEdited_ = at;
  tagAssignmentLog_->_entries.clear();
  tagAssignmentsLastEdited_ = at;
  refreshTagRow();
  updateNotice();
}

// ---- saving

SaveResult NoteViewController::saveNote() {
  if (!dirty_) return {SaveOutcome::clean, std::nullopt};
  // New attachments whose file is gone can no longer be stored: they leave the note (the
  // importer names them), so that the rest of it is saved.
  if (attachmentImporter_) attachmentImporter_->dropPaperclipsWithLostFiles();
  std::optional<Note> saved;
  // A note that left the store before its deletion was announced here is stored anew.
  if (representedNoteIdentifier_ && manager_.isOpen() && !manager_.noteWithIdentifier(*representedNoteIdentifier_)) {
    keepAsNewNote();
  }
  // Showing a note, or an edit that was taken back, changes nothing: writing it anyway would
  // move it to the top of the list and upload it again.
  if (representedNoteIdentifier_ && matchesStoredNote()) {
    setDirty(false);
    autosaveTimer_.cancel();
    return {SaveOutcome::clean, std::nullopt};
  }
  const SaveOutcome outcome = representedNoteIdentifier_ ? saveExistingNote(saved) : saveNewNote(saved);
  const double at = now();
  lastSaveDate_ = at;
  stampAllEditTimes(at);
  saveDeferred_ = outcome == SaveOutcome::deferred;
  if (saveDeferred_) {
    // Not a failure: the edits stay here and are saved when the bulk write ends (or at the
    // next autosave), with nothing to tell the user.
    startAutosaveTimerIfNone();
    return {outcome, std::nullopt};
  }
  if (outcome != SaveOutcome::saved) {
    lastFailure_ = outcome;
    updateNotice();
    // A write that failed because the disk filled up or the folder stopped taking writes turns
    // the store read-only now: the windows say why at once, and the application retries.
    bool turnedReadOnly = false;
    if (outcome == SaveOutcome::refused && manager_.isOpen()) {
      manager_.recheckWritabilityAfterFailedWrite(&turnedReadOnly);
    }
    if (turnedReadOnly) {
      NotificationCenter::defaultCenter().post(QString::fromLatin1(NoteManagerNotifications::writabilityChanged),
                                               &manager_);
    }
    emit saveFailed(outcome);
    return {outcome, std::nullopt};
  }
  const bool wasNew = !representedNoteIdentifier_;
  contentHasBeenModified_ = false;
  setDirty(false);
  autosaveTimer_.cancel();
  lastFailure_.reset();
  droppedAttachmentsNotice_.clear();
  representedNoteIdentifier_ = saved->identifier;
  // Drops made on the note before it was first stored belong to it.
  if (dropTarget_ && dropTarget_->attachmentsGeneration == attachmentsGeneration_) {
    dropTarget_->noteIdentifier = representedNoteIdentifier_;
  }
  initialDateCreated_ = saved->dateCreated;
  initialDateEdited_ = saved->dateEdited;
  initialTimeZoneIdentifier_ = saved->timeZoneIdentifier;
  initialFolderIdentifier_ = saved->folderIdentifier;
  initialFavorite_ = saved->favorite;
  initialLatitude_ = saved->latitude;
  initialLongitude_ = saved->longitude;
  // The Content row's identifier is read from its row (for a new note the store has just
  // made it); the body's bytes are those just written.
  if (auto content = manager_.contentForNote(saved->identifier)) contentIdentifier_ = content->identifier;
  paperclips_->markNewAsExisting();
  paperclips_->purgeDeleted();
  emit attachmentsReloaded();
  tagAssignmentLog_->markNewlyAssignedAsAlreadyAssigned();
  tagAssignmentLog_->removeUnassigned();
  if (wasNew) refreshTagRow();
  updateNotice();
  emit saveSucceeded(saved->identifier);
  return {SaveOutcome::saved, saved};
}

SaveOutcome NoteViewController::saveNewNote(std::optional<Note>& saved) {
  if (refusesEdits()) return SaveOutcome::unreadable;
  if (!manager_.isOpen()) return SaveOutcome::storeClosed;
  const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(contentTextView_->textStorage());
  if (!snapshot) return SaveOutcome::noSnapshot;
  // A place the user chose for the new note stays; otherwise the note is where the computer
  // is now (the position may have become known since the editor was cleared).
  if (!locationChosen_) {
    const auto [latitude, longitude] = currentCoordinate();
    if (latitude != 0 || longitude != 0 || (currentLatitude_ == 0 && currentLongitude_ == 0)) {
      currentLatitude_ = initialLatitude_ = latitude;
      currentLongitude_ = initialLongitude_ = longitude;
      updateLocationButton();
    }
    locationLastEdited_ = now();
  }
  const QString noteIdentifier = newIdentifier(IdentifierPrefixes::note);
  Note note(noteIdentifier, snapshot->summary, currentDateCreated_, currentDateEdited_, currentTimeZoneIdentifier_,
            currentFolderIdentifier_, snapshot->searchable, currentFavorite_, currentLatitude_, currentLongitude_);
  for (TagAssignmentEntry& entry : tagAssignmentLog_->_entries) entry.noteIdentifier = noteIdentifier;
  auto package = std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData, paperclips_, tagAssignmentLog_);
  SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)}, identifier_);
  request.mayGiveWay = true;  // saved again once the bulk write ends
  if (!manager_.saveRequest(request)) return request.gaveWay ? SaveOutcome::deferred : SaveOutcome::refused;
  rememberShownContent(snapshot->rtfdData);
  if (delegate_ && delegate_->noteViewControllerIsInNoteWindow() && window() != this) {
    WindowRegistry::shared().setIdentifier(window(), QStringLiteral("NoteWindow:") + noteIdentifier);
  }
  saved = note;
  return SaveOutcome::saved;
}

bool NoteViewController::matchesStoredNote() {
  if (!manager_.isOpen() || unreadableNoteIdentifier_ || dateEditedManuallyChanged_) return false;
  const std::optional<Note> stored = manager_.noteWithIdentifier(*representedNoteIdentifier_);
  if (!stored || stored->dateCreated != currentDateCreated_ || stored->timeZoneIdentifier != currentTimeZoneIdentifier_ ||
      stored->folderIdentifier != currentFolderIdentifier_ || stored->favorite != currentFavorite_ ||
      stored->latitude != currentLatitude_ || stored->longitude != currentLongitude_) {
    return false;
  }
  for (const Paperclip& paperclip : paperclips_->_items) {
    if (paperclip.status != PaperclipStatus::existing) return false;
  }
  for (const TagAssignmentEntry& entry : tagAssignmentLog_->_entries) {
    if (entry.status != TagAssignmentStatus::alreadyAssigned) return false;
  }
  const auto content = manager_.contentDataForNote(*representedNoteIdentifier_);
  if (!content) return false;
  if (contentTextMatches(content->data)) return true;
  const std::optional<AttributedString> storedText = attributedStringFromRtfdData(content->data);
  return storedText && *storedText == contentTextView_->textStorage();
}

SaveOutcome NoteViewController::saveExistingNote(std::optional<Note>& saved) {
  if (!manager_.isOpen()) return SaveOutcome::storeClosed;
  const QString noteIdentifier = *representedNoteIdentifier_;
  const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(contentTextView_->textStorage());
  if (!snapshot) return SaveOutcome::noSnapshot;
  if (!dateEditedManuallyChanged_) currentDateEdited_ = now();
  dateEditedManuallyChanged_ = false;
  // Never an empty content identifier: the row's, else a new one that the update adds.
  if (contentIdentifier_.isEmpty()) {
    if (auto content = manager_.contentForNote(noteIdentifier)) contentIdentifier_ = content->identifier;
  }
  if (contentIdentifier_.isEmpty()) contentIdentifier_ = newIdentifier(IdentifierPrefixes::content);
  // The stored cloud metadata is kept by the store itself.
  Note note(noteIdentifier, snapshot->summary, currentDateCreated_, currentDateEdited_, currentTimeZoneIdentifier_,
            currentFolderIdentifier_, snapshot->searchable, currentFavorite_, currentLatitude_, currentLongitude_);
  for (TagAssignmentEntry& entry : tagAssignmentLog_->_entries) entry.noteIdentifier = noteIdentifier;
  auto package =
      std::make_shared<NotePackage>(note, contentIdentifier_, snapshot->rtfdData, paperclips_, tagAssignmentLog_);
  SaveRequest request({SaveTransaction(SaveTransactionType::updateNotePackage, package)}, identifier_);
  request.mayGiveWay = true;  // saved again once the bulk write ends
  if (!manager_.saveRequest(request)) return request.gaveWay ? SaveOutcome::deferred : SaveOutcome::refused;
  rememberShownContent(snapshot->rtfdData);
  saved = note;
  return SaveOutcome::saved;
}

void NoteViewController::startAutosaveTimerIfNone() {
  if (!autosaveTimer_.isActive()) startAutosaveTimer();
}

void NoteViewController::startAutosaveTimer() {
  autosaveTimer_ = KitTimer::singleShot(kAutosaveIntervalMs, this, [this] { autosaveTimerFire(); });
}

void NoteViewController::autosaveTimerFire() {
  autosaveTimer_ = KitTimer();
  if (editsHaveSettled() || std::abs(now() - lastSaveDate_) > kForcedSaveSeconds) {
    const SaveResult result = saveNote();
    // A save that failed is tried again; what the user typed stays until one succeeds.
    if (result.failed() && result.outcome != SaveOutcome::unreadable) startAutosaveTimer();
    return;
  }
  startAutosaveTimer();
}

SaveResult NoteViewController::saveNoteBeforeLeaving() {
  const SaveResult result = saveNote();
  if (result.outcome != SaveOutcome::deferred) return result;
  // The note is about to go from the editor: its edits cannot wait for the end of the bulk
  // write that holds the store, so the editor waits for it (as every save did before).
  NoteManager::waitForBulkWrites();
  return saveNote();
}

void NoteViewController::saveDeferredEdits() {
  if (!saveDeferred_ || !dirty_) return;
  const SaveResult result = saveNote();
  if (result.failed() && result.outcome != SaveOutcome::unreadable) startAutosaveTimerIfNone();
}

bool NoteViewController::editsHaveSettled() const {
  const double at = now();
  for (double edited : {favoriteLastEdited_, contentLastEdited_, folderLastEdited_, attachmentsLastEdited_,
                        locationLastEdited_}) {
    if (std::abs(at - edited) <= kSettledSeconds) return false;
  }
  return true;
}

void NoteViewController::markEdited() {
  setDirty(true);
  startAutosaveTimerIfNone();
}

std::shared_ptr<NoteDropTarget> NoteViewController::dropTarget() {
  if (!dropTarget_ || dropTarget_->attachmentsGeneration != attachmentsGeneration_) {
    dropTarget_ = std::make_shared<NoteDropTarget>(NoteDropTarget{attachmentsGeneration_, representedNoteIdentifier_});
  }
  return dropTarget_;
}

void NoteViewController::attachmentsEdited() {
  if (refusesEdits()) return;
  attachmentsLastEdited_ = now();
  markEdited();
}

// ---- commands

bool NoteViewController::validateAction(Action action) const {
  if (action != Action::noteInfo) return false;
  return !(services_.privacyShieldsShowing && services_.privacyShieldsShowing());
}

bool NoteViewController::canOrderFrontFontPanel() const {
  if (services_.privacyShieldsShowing && services_.privacyShieldsShowing()) return false;
  return contentTextView_ && !contentTextView_->isReadOnly() && !refusesEdits();
}

void NoteViewController::orderFrontFontPanel() {
  if (!canOrderFrontFontPanel()) return;
  emit fontPanelRequested(contentTextView_);
}

bool NoteViewController::canEditTags() const {
  if (services_.privacyShieldsShowing && services_.privacyShieldsShowing()) return false;
  return tagRow_ && tagRow_->view() && tagRow_->view()->isEnabled() && !manager_.isReadOnly() &&
         !refusesEdits();
}

void NoteViewController::editTagsAction() {
  if (canEditTags()) tagRow_->beginTagging();
}

void NoteViewController::toggleFavoriteAction() {
  if (canEditTags()) tagRow_->toggleFavorite();
}

void NoteViewController::noteInfoAction() {
  if (!validateAction(Action::noteInfo)) return;
  emit noteInfoRequested();
}

void NoteViewController::moveToFolderWithIdentifier(const QString& folderIdentifier) {
  if (folderIdentifier == currentFolderIdentifier_) return;
  moveRepresentedNoteToFolder(folderIdentifier, false, nullptr);
}

void NoteViewController::moveRepresentedNoteToFolder(const QString& folderIdentifier, bool save, SaveResult* result) {
  if (folderIdentifier == currentFolderIdentifier_ || refusesEdits()) return;
  currentFolderIdentifier_ = folderIdentifier;
  folderLastEdited_ = now();
  markEdited();
  if (save) {
    const SaveResult saved = saveNote();
    if (result) *result = saved;
  }
}

void NoteViewController::copyToFolderWithIdentifier(const QString& folderIdentifier) {
  if (folderIdentifier == currentFolderIdentifier_) return;
  saveNote();
  if (!representedNoteIdentifier_) return;
  SaveRequest request({SaveTransaction(SaveTransactionType::copyNotes, QStringList{*representedNoteIdentifier_},
                                       folderIdentifier)});
  if (manager_.saveRequest(request) || !request.unreadablePart) return;
  // Nothing was copied: a part of the note could not be read. The user is told which.
  const UnreadableNotePart& part = *request.unreadablePart;
  const QString title = part.noteTitle.isEmpty() ? L({}, QStringLiteral("New Note"), QStringLiteral("New Note")) : part.noteTitle;
  Alert alert{L(QStringLiteral("Viewer"), QStringLiteral("copy-notes-failed.message"), QStringLiteral("The notes could not be copied.")),
              part.attachmentFilename.isEmpty()
                  ? L(QStringLiteral("Viewer"), QStringLiteral("copy-notes-unreadable-note.information"),
                      QStringLiteral("A part of the note \u201c%1\u201d could not be read. Nothing was copied."))
                        .arg(title)
                  : L(QStringLiteral("Viewer"), QStringLiteral("copy-notes-unreadable-attachment.information"),
                      QStringLiteral("The attachment \u201c%1\u201d of the note \u201c%2\u201d could not be read. Nothing was copied."))
                        .arg(part.attachmentFilename, title),
              {L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK"))},
              QString()};
  ModalRunner::current().beginSheet(alert, window(), [](int) {});
}

void NoteViewController::moveToTrash() {
  if (!manager_.isOpen()) return;
  const QString trash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
  const QString previousFolder = currentFolderIdentifier_;
  SaveResult result{SaveOutcome::clean, std::nullopt};
  if (previousFolder == trash) {
    // Already in the Trash: only the edits are saved.
    result = saveNote();
  } else {
    moveRepresentedNoteToFolder(trash, true, &result);
  }
  if (result.failed()) {
    // The note stays where it was, with its edits; the user is told.
    currentFolderIdentifier_ = previousFolder;
    Alert alert{L(QStringLiteral("NoteView"), QStringLiteral("delete-failed.question"),
                  QStringLiteral("The note could not be moved to the Trash.")),
                L(QStringLiteral("NoteView"), QStringLiteral("delete-failed.information"),
                  QStringLiteral("It could not be saved. Your changes are kept in the editor.")),
                {L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK"))},
                QString()};
    ModalRunner::current().beginSheet(alert, window(), [](int) {});
    return;
  }
  if (delegate_) delegate_->noteViewControllerDidDeleteNote(this);
}

void NoteViewController::deleteAction() {
  if (refusesEdits()) return;
  const QString cancel = L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"),
                           QStringLiteral("Cancel"));
  QPointer<NoteViewController> self(this);
  if (dirty_) {
    Alert alert{viewerText("delete-dirty-note-sheet.question",
                           "Discard the changes you've made to this note and then delete it?"),
                viewerText("delete-dirty-note-sheet.information",
                           "Your changes will be lost and the note will be moved to the Trash. The note can be "
                           "dragged out of the Trash if you change your mind."),
                {viewerText("delete-dirty-note-sheet.button.discard-and-delete", "Discard & Delete"), cancel},
                QString()};
    alert.destructive = true;
    ModalRunner::current().beginSheet(alert, window(), [self](int response) {
      if (!self || response != kAlertFirstButtonReturn) return;
      if (self->representedNoteIdentifier_) {
        // The stored note goes to the Trash as it is stored.
        self->loadNote(*self->representedNoteIdentifier_);
        if (self->representedNoteIdentifier_) self->moveToTrash();
        else if (self->delegate_) self->delegate_->noteViewControllerDidDeleteNote(self);
      } else {
        // Never stored: nothing is stored; the editor is emptied and its owner told.
        self->clearNote();
        if (self->delegate_) self->delegate_->noteViewControllerDidDeleteNote(self);
      }
    });
    return;
  }
  if (!defaults_->boolValue(kShowNoteDeletionConfirmation)) {
    moveToTrash();
    return;
  }
  Alert alert{viewerText("delete-note-sheet.question", "Delete this note?"),
              viewerText("delete-note-sheet.information",
                         "The note will be moved to the Trash. The note can be dragged out of the Trash if you "
                         "change your mind."),
              {viewerText("delete-note-sheet.button.delete", "Delete"), cancel},
              QString::fromLatin1(kShowNoteDeletionConfirmation)};
  alert.destructive = true;
  ModalRunner::current().beginSheet(alert, window(), [self](int response) {
    if (self && response == kAlertFirstButtonReturn) self->moveToTrash();
  });
}

void NoteViewController::infoDateCreatedChanged(double dateCreated) {
  if (dateCreated == currentDateCreated_ || refusesEdits()) return;
  currentDateCreated_ = dateCreated;
  setDirty(true);
  updateWindowTitle();
  startAutosaveTimerIfNone();
}

void NoteViewController::infoDateEditedChanged(double dateEdited) {
  if (dateEdited == currentDateEdited_ || refusesEdits()) return;
  dateEditedManuallyChanged_ = true;
  currentDateEdited_ = dateEdited;
  setDirty(true);
  updateWindowTitle();
  startAutosaveTimerIfNone();
}

void NoteViewController::locationChanged(double latitude, double longitude) {
  // A new place when either coordinate differs.
  if ((latitude == currentLatitude_ && longitude == currentLongitude_) || refusesEdits()) return;
  currentLatitude_ = latitude;
  currentLongitude_ = longitude;
  locationChosen_ = true;
  updateLocationButton();
  setDirty(true);
  startAutosaveTimerIfNone();
}

void NoteViewController::updateLocationButton() {
  if (!locationButton_) return;
  const double latitude = currentLatitude_, longitude = currentLongitude_;
  const auto show = [button = locationButton_](const QString& name) {
    if (name.isEmpty()) {
      button->setText(viewerText("note-header.button.location", "Place"));
      button->setToolTip(viewerText("note-header.tooltip.location", "Set the place of this note"));
      return;
    }
    button->setText(button->fontMetrics().elidedText(name, Qt::ElideRight, kLocationButtonTextWidth));
    button->setToolTip(name);
  };
  show(QString());
  placeNameLookup_.reset();  // the name of an earlier place is wanted no more
  if ((latitude == 0 && longitude == 0) || !services_.placeName) return;
  // The name may come later; by then the note may be at another place.
  QPointer<NoteViewController> self(this);
  placeNameLookup_ = services_.placeName(latitude, longitude, [self, show, latitude, longitude](const QString& name) {
    if (!self || !self->locationButton_ || self->currentLatitude_ != latitude || self->currentLongitude_ != longitude) {
      return;
    }
    show(name);
  });
}

// ---- text delegate

bool NoteViewController::shouldChangeText(TextRange, const std::optional<QString>& replacement) {
  if (unboldFirstLine() || !replacement || !typingFirstLineOfText_) return true;
  if (contentTextView_->textStorage().isEmpty()) {
    Attributes typing = contentTextView_->typingAttributes();
    if (typing.font) {
      typing.font = withBold(typing.font, true);
      contentTextView_->setTypingAttributes(typing);
    }
    return true;
  }
  if (replacement->contains(u'\n')) {
    Attributes typing = contentTextView_->typingAttributes();
    const Attributes defaults = defaultEntryTextAttributes();
    if (defaults.font) {
      typing.font = defaults.font;
    } else if (typing.font) {
      typing.font = withBold(typing.font, false);
    }
    if (*replacement == u"\n") {
      contentTextView_->setTypingAttributes(typing);
    } else {
      QPointer<ContentTextView> view(contentTextView_);
      MainQueue::post([view, typing] {
        if (view) view->setTypingAttributes(typing);
      });
    }
    typingFirstLineOfText_ = false;
  }
  return true;
}

void NoteViewController::textDidChange() {
  contentHasBeenModified_ = true;
  contentLastEdited_ = now();
  markEdited();
}

// ---- store observers

void NoteViewController::notesUpdated(const Notification& notification) {
  if (notification.userInfo.isEmpty()) return;
  const QVariant context = notification.userInfo.value(NoteManagerUserInfoKeys::contextIdentifier);
  if (context.typeId() == QMetaType::QString && context.toString() == identifier_) return;
  const QVariant list = notification.userInfo.value(NoteManagerUserInfoKeys::noteIdentifiers);
  if (!list.canConvert<QStringList>()) return;
  const QStringList identifiers = list.toStringList();
  if (unreadableNoteIdentifier_ && identifiers.contains(*unreadableNoteIdentifier_)) {
    loadNote(*unreadableNoteIdentifier_);
    return;
  }
  if (!representedNoteIdentifier_ || !identifiers.contains(*representedNoteIdentifier_)) return;
  if (!dirty_) {
    loadNote(*representedNoteIdentifier_);
    return;
  }
  // The user's edits stay and are saved over the stored note; only the baseline moves. The
  // Content row is read without decrypting the body, so a body that cannot be read is saved
  // over all the same.
  const std::optional<Note> note = manager_.noteWithIdentifier(*representedNoteIdentifier_);
  if (!note) return;
  initialFolderIdentifier_ = note->folderIdentifier;
  shownContentRevision_.reset();
  shownContent_.clear();
  if (auto content = manager_.contentForNote(*representedNoteIdentifier_)) contentIdentifier_ = content->identifier;
}

void NoteViewController::notesDeleted(const Notification& notification) {
  const QVariant list = notification.userInfo.value(NoteManagerUserInfoKeys::noteIdentifiers);
  if (!list.canConvert<QStringList>()) return;
  const QStringList identifiers = list.toStringList();
  if (unreadableNoteIdentifier_ && identifiers.contains(*unreadableNoteIdentifier_)) {
    clearNote();
    if (delegate_) delegate_->noteViewControllerDidDeleteNote(this);
    return;
  }
  if (!representedNoteIdentifier_ || !identifiers.contains(*representedNoteIdentifier_)) return;
  if (dirty_) {
    keepAsNewNote();
    return;
  }
  const QString deleted = *representedNoteIdentifier_;
  if (delegate_) delegate_->noteViewControllerDidDeleteNote(this);
  // An owner that keeps the editor sees an empty new note, not one that is gone.
  if (representedNoteIdentifier_ == deleted && !dirty_) clearNote();
}

void NoteViewController::keepAsNewNote() {
  // The edits become a new note at the next save, under identifiers of its own: the old ones
  // belong to the deleted note (whose deletion may still travel to other devices).
  representedNoteIdentifier_.reset();
  contentIdentifier_.clear();
  int dropped = 0;
  std::vector<Paperclip> kept;
  for (Paperclip& item : paperclips_->_items) {
    if (item.status == PaperclipStatus::deleted) continue;
    if (!item.hasBytes()) {
      ++dropped;  // its bytes were never read and left the store with the note
      continue;
    }
    if (!item.thumbnailLargeData) item.thumbnailLargeData = item.thumbnailData;
    item.identifier = newIdentifier(IdentifierPrefixes::attachment);
    item.status = PaperclipStatus::new_;
    kept.push_back(std::move(item));
  }
  paperclips_->_items = std::move(kept);
  tagAssignmentLog_->removeUnassigned();
  for (TagAssignmentEntry& entry : tagAssignmentLog_->_entries) {
    entry.identifier = newIdentifier(IdentifierPrefixes::tagAssignment);
    entry.status = TagAssignmentStatus::newlyAssigned;
  }
  if (dropped > 0) {
    droppedAttachmentsNotice_ =
        L(QStringLiteral("NoteView"), QStringLiteral("deleted-note-kept.attachments-dropped.%n"),
          QStringLiteral("This note was deleted elsewhere. Your text is kept as a new note, but an attachment "
                         "could not be kept."),
          QStringLiteral("This note was deleted elsewhere. Your text is kept as a new note, but %n attachments "
                         "could not be kept."),
          dropped);
  }
  attachmentsLastEdited_ = now();
  updateNotice();
  startAutosaveTimerIfNone();
}

void NoteViewController::tagDeleted(const Notification& notification) {
  const QVariant tag = notification.userInfo.value(NoteManagerUserInfoKeys::tagIdentifier);
  if (tag.typeId() == QMetaType::QString) {
    auto& entries = tagAssignmentLog_->_entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const TagAssignmentEntry& entry) { return entry.tagIdentifier == tag.toString(); });
    if (it != entries.end()) {
      entries.erase(it);
      refreshTagRow();
    }
  }
  if (tagRow_) tagRow_->reloadAllTags();
}

// ---- search highlighting

void NoteViewController::highlightSearchTerms(const SearchInfo& search) {
  highlighter_.unhighlight(contentTextView_);
  if (!isVisible()) return;
  if (contentTextView_->hasFocus()) return;
  highlighter_.highlight(*contentTextView_, search);
}

void NoteViewController::unhighlightSearchTermsIfRelevant() { highlighter_.unhighlight(contentTextView_); }

}  // namespace brimwald
