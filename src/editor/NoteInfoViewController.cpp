/*
 * Builds the controls of the note information popover, fills them from values copied out of the
 * editor, and sends the user's choices back through a delegate. attachToEditor() ties the editor's
 * request signal to present(), which has makeForEditor() create and load a controller and then
 * puts it in a popover. From there a control's signal runs an action method, which calls
 * EditorInfoDelegate, which calls the editor. The values must be in place before loadView(),
 * because the controls are filled from them just that once.
 */
#include "editor/NoteInfoViewController.h"

#include "editor/NoteViewController.h"
#include "foundation/ReferenceDate.h"
#include "kit/Localization.h"
#include "kit/Popover.h"
#include "kit/TextHelpers.h"
#include "store/NoteManager.h"
#include "viewer/FolderMenus.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// Keys are read as Latin-1 but the English wording as UTF-8, so only the wording may hold
// characters beyond Latin-1.
QString text(const char* key, const char* english) {
  return L(QStringLiteral("NoteInfo"), QString::fromLatin1(key), QString::fromUtf8(english));
}

QDateTimeEdit* makeDatePicker(const char* name, QWidget* parent) {
  auto* picker = new QDateTimeEdit(parent);
  picker->setObjectName(QString::fromLatin1(name));
  picker->setCalendarPopup(true);
  // The picker works in local time, so loadView() converts its dates to local time before setting
  // them.
  picker->setTimeSpec(Qt::LocalTime);
  picker->setDisplayFormat(dateTimeDisplayFormat(picker->locale()));
  return picker;
}

QLabel* makeCountField(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The editor's side of the popover.
class EditorInfoDelegate final : public NoteInfoViewControllerDelegate {
 public:
  explicit EditorInfoDelegate(NoteViewController& editor) : editor_(&editor) {}
  void infoViewControllerMoveToFolderWithIdentifier(NoteInfoViewController*, const QString& folder) override {
    if (editor_) editor_->moveToFolderWithIdentifier(folder);
  }
  void infoViewControllerDeleteAction(NoteInfoViewController*) override {
    if (editor_) editor_->deleteAction();
  }
  void infoViewControllerDateCreatedChanged(NoteInfoViewController*, double date) override {
    if (editor_) editor_->infoDateCreatedChanged(date);
  }
  void infoViewControllerDateEditedChanged(NoteInfoViewController*, double date) override {
    if (editor_) editor_->infoDateEditedChanged(date);
  }

 private:
  // Clears itself when the editor is destroyed, so an action that arrives afterwards does nothing
  // instead of reaching a dead object.
  QPointer<NoteViewController> editor_;
};

}  // namespace

NoteInfoViewController::NoteInfoViewController(NoteManager& store, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("noteInfoViewController"));
  // The header gives the two dates no initial value; one shared reading of the clock makes them
  // equal until a caller sets them.
  const double now = secondsSinceReferenceDate(QDateTime::currentDateTimeUtc());
  dateCreated = now;
  dateEdited = now;

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  folderButton_ = new QComboBox(this);
  folderButton_->setObjectName(QStringLiteral("folderButton"));
  folderButton_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  dateCreatedPicker_ = makeDatePicker("dateCreatedPicker", this);
  dateEditedPicker_ = makeDatePicker("dateEditedPicker", this);
  wordCountTextField_ = makeCountField("wordCountTextField", this);
  characterCountTextField_ = makeCountField("characterCountTextField", this);
  paragraphCountTextField_ = makeCountField("paragraphCountTextField", this);
  form->addRow(text("label.folder", "Folder:"), folderButton_);
  form->addRow(text("label.created", "Created:"), dateCreatedPicker_);
  form->addRow(text("label.edited", "Edited:"), dateEditedPicker_);
  form->addRow(text("label.words", "Words:"), wordCountTextField_);
  form->addRow(text("label.characters", "Characters:"), characterCountTextField_);
  form->addRow(text("label.paragraphs", "Paragraphs:"), paragraphCountTextField_);

  deleteButton_ = new QPushButton(text("button.delete", "Delete Note"), this);
  deleteButton_->setObjectName(QStringLiteral("deleteButton"));
  // Inside a dialog a push button can become the one that Return presses; a deletion must not
  // start that way.
  deleteButton_->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(deleteButton_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(10);
  column->addLayout(form);
  column->addLayout(buttons);

  // activated fires for the user's choices only, so this can be connected before loadView() fills
  // the combo and selects an item without sending a move.
  connect(folderButton_, qOverload<int>(&QComboBox::activated), this, [this](int index) { moveToFolderAction(index); });
  connect(deleteButton_, &QPushButton::clicked, this, [this] { deleteAction(); });
}

NoteInfoViewController::~NoteInfoViewController() = default;

void NoteInfoViewController::loadView() {
  // A second run would add every folder again and connect the date pickers twice, sending each
  // date change two times.
  if (loaded_) return;
  loaded_ = true;

  // One item per folder, indented by depth, each carrying the folder's identifier.
  QMenu menu;
  MenuBuilderManager(store_).buildIndentedFolderMenu(&menu);
  // The menu is only a source: it dies with this function, so icon, text and identifier are copied
  // into the combo.
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) continue;
    folderButton_->addItem(action->icon(), action->text(), action->data());
  }
  // findData() gives -1 for an unknown folder. The first item is then shown, or no item in an
  // empty combo, while currentFolderIdentifier keeps its value, so picking that first item still
  // counts as a move.
  const int current = folderButton_->findData(currentFolderIdentifier);
  folderButton_->setCurrentIndex(current >= 0 ? current : (folderButton_->count() > 0 ? 0 : -1));

  // Set before the signals are connected: dateTimeChanged also fires for changes made by code, and
  // the editor could take a loaded date for a manual edit. As an example, 86400 is 2 January 2001
  // 00:00 UTC and shows as 01:00 in a zone one hour ahead.
  dateCreatedPicker_->setDateTime(dateFromSecondsSinceReferenceDate(dateCreated).toLocalTime());
  dateEditedPicker_->setDateTime(dateFromSecondsSinceReferenceDate(dateEdited).toLocalTime());
  connect(dateCreatedPicker_, &QDateTimeEdit::dateTimeChanged, this, [this] { dateCreatedChangedAction(); });
  connect(dateEditedPicker_, &QDateTimeEdit::dateTimeChanged, this, [this] { dateEditedChangedAction(); });

  // A store that cannot be written keeps every value as it is: the controls only show them.
  const bool writable = !store_.isReadOnly();
  // The casts give the braced list a single element type, which the loop needs to deduce it.
  for (QWidget* control : {static_cast<QWidget*>(folderButton_), static_cast<QWidget*>(dateCreatedPicker_),
                           static_cast<QWidget*>(dateEditedPicker_), static_cast<QWidget*>(deleteButton_)}) {
    control->setEnabled(writable);
  }

  // Plain decimals: never the locale's grouping.
  wordCountTextField_->setText(QString::number(wordCount));
  characterCountTextField_->setText(QString::number(characterCount));
  paragraphCountTextField_->setText(QString::number(paragraphCount));
  adjustSize();
}

// Index -1 yields an invalid QVariant and is dropped, as is an item whose data is not a string.
// With A current, choosing B sends B and makes it current; choosing B again sends nothing, and
// choosing A sends A.
void NoteInfoViewController::moveToFolderAction(int index) {
  const QVariant data = folderButton_->itemData(index);
  if (index < 0 || data.typeId() != QMetaType::QString) return;
  const QString folder = data.toString();
  if (folder == currentFolderIdentifier) return;
  if (delegate_) delegate_->infoViewControllerMoveToFolderWithIdentifier(this, folder);
  currentFolderIdentifier = folder;
}

// Nothing changes here: the editor decides whether to ask first, and does so when the note has
// unsaved edits.
void NoteInfoViewController::deleteAction() {
  if (delegate_) delegate_->infoViewControllerDeleteAction(this);
}

// Runs for each change of the picker's value, so one correction may send several dates; the editor
// ignores a date equal to its own.
void NoteInfoViewController::dateCreatedChangedAction() {
  if (delegate_) {
    delegate_->infoViewControllerDateCreatedChanged(this, secondsSinceReferenceDate(dateCreatedPicker_->dateTime()));
  }
}

void NoteInfoViewController::dateEditedChangedAction() {
  if (delegate_) {
    delegate_->infoViewControllerDateEditedChanged(this, secondsSinceReferenceDate(dateEditedPicker_->dateTime()));
  }
}

NoteInfoViewController* NoteInfoViewController::makeForEditor(NoteViewController& editor, NoteManager& store) {
  auto* info = new NoteInfoViewController(store);
  // The controller owns this delegate, while setDelegate() stores just a plain pointer, so the two
  // live equally long.
  info->ownedDelegate_ = std::make_unique<EditorInfoDelegate>(editor);
  info->setDelegate(info->ownedDelegate_.get());
  info->currentFolderIdentifier = editor.folderIdentifier();
  info->dateCreated = editor.dateCreated();
  info->dateEdited = editor.dateEdited();
  // The counts come from the text on screen, so they include typing not saved yet; without a text
  // view they are those of an empty text.
  const QString body = editor.contentTextView() ? editor.contentTextView()->toPlainText() : QString();
  const TextStatistics statistics = textStatistics(body);
  info->wordCount = statistics.words;
  info->characterCount = statistics.characters;
  info->paragraphCount = statistics.paragraphs;
  info->loadView();
  return info;
}

Popover* NoteInfoViewController::present(NoteViewController& editor, NoteManager& store) {
  QWidget* anchor = editor.findChild<QToolButton*>(QStringLiteral("infoButton"));
  // A hidden button has no useful place on screen, so the editor itself becomes the anchor. The
  // target is then one pixel at the middle of its top edge: x is 300 for a width of 600.
  if (!anchor || !anchor->isVisible()) anchor = &editor;
  auto* popover = new Popover(anchor);
  NoteInfoViewController* info = makeForEditor(editor, store);
  popover->setContentWidget(info);
  // deleteLater() waits for the event loop, so the popover is not destroyed while it is still
  // emitting didClose. A caller that keeps the returned pointer must not use it after the popover
  // has closed.
  QObject::connect(popover, &Popover::didClose, popover, &QObject::deleteLater);
  const QRect rect = anchor == &editor ? QRect(editor.width() / 2, 0, 1, 1) : anchor->rect();
  popover->show(rect, anchor, PopoverEdge::Below);
  return popover;
}

// Call once per editor: each call adds a connection, and two would open two popovers per request.
// The store is held by plain pointer, so it must outlive the editor's requests.
void NoteInfoViewController::attachToEditor(NoteViewController& editor, NoteManager& store) {
  NoteManager* manager = &store;
  QPointer<NoteViewController> target(&editor);
  QObject::connect(&editor, &NoteViewController::noteInfoRequested, &editor, [target, manager] {
    if (target) present(*target, *manager);
  });
}

}  // namespace brimwald
