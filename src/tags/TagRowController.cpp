/*
 * Runs a horizontal strip of widgets whose order in the stack layout is itself the state: the
 * star, if there is one, comes first and the placeholder last. Adding or removing happens in two
 * stages. The widget appears or disappears at once, and a step posted for the end of the animation
 * then writes the log through edits_ or sets the favourite flag, and calls the owner's handler.
 * Those later steps carry the log and note they began with and check them through stillCurrent.
 * Popover choices arrive by button index, and clickedTagName_ and the placeholder's text decide
 * what an index means.
 */
#include "tags/TagRowController.h"

#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/Palette.h"
#include "kit/ViewExtensions.h"
#include "store/NoteManager.h"
#include "tags/FavoriteImageView.h"
#include "tags/RoundTagField.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace brimwald {

namespace {

QString allTagsText() { return L({}, QStringLiteral("All Tags"), QStringLiteral("All Tags")); }
QString removeTagText() { return L({}, QStringLiteral("Remove Tag"), QStringLiteral("Remove Tag")); }
// Besides naming popover buttons, this string stands for the star wherever a tag name is expected,
// in clickedTagName_ and in removeTag.
const QString kFavorite = QString::fromLatin1(kFavoriteButtonName);
const QString kFavoriteSlash = QString::fromLatin1(kFavoriteSlashButtonName);

// A width fixed with setFixedWidth shows up as the minimum width, not in the size hint, so the
// larger of the two is the room a view really takes.
int intrinsicWidth(const QWidget* view) { return std::max(view->sizeHint().width(), view->minimumWidth()); }

}  // namespace

TagRowController::TagRowController(NoteManager& manager, QWidget* parent, UserDefaults* defaults)
    : manager_(manager), edits_(manager, defaults), scrollArea_(new QScrollArea(parent)) {
  scrollArea_->setObjectName(QStringLiteral("tagRow"));
  scrollArea_->setFrameShape(QFrame::NoFrame);
  scrollArea_->setFixedHeight(Constants::rowHeight);
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // resizeStackView gives the row its size. If the scroll area resized its widget too, the row
  // could not become wider than the viewport and scroll.
  scrollArea_->setWidgetResizable(false);
  scrollArea_->setFocusPolicy(Qt::NoFocus);
  scrollArea_->viewport()->setAutoFillBackground(false);
  rowView_ = new QWidget;
  rowView_->setObjectName(QStringLiteral("tagRowView"));
  stack_ = new QWidget(rowView_);
  stack_->setObjectName(QStringLiteral("tagStack"));
  stackLayout_ = new QHBoxLayout(stack_);
  stackLayout_->setContentsMargins(0, 0, 0, 0);
  stackLayout_->setSpacing(Constants::stackSpacing);
  // The stack's geometry is computed in resizeStackView, so the layout only places the children
  // and imposes no size of its own.
  stackLayout_->setSizeConstraint(QLayout::SetNoConstraint);
  scrollArea_->setWidget(rowView_);
  scrollArea_->viewport()->installEventFilter(this);

  RoundTagField* placeholder = makePlaceholder();
  insertArrangedSubview(0, placeholder);
  // The resting width is measured once here, while the field shows its placeholder text.
  // addTagWithName puts the field back to this width after a name was typed.
  placeholderTagWidth_ = placeholder->width();
  resizeStackView();
  reloadAllTagsNow();
}

// The popover is closed while the row is still whole. The scroll area is held by a QPointer
// because its parent may have deleted it already, in which case this deletes null, which does
// nothing. The row and its stack belong to the scroll area and go with it.
TagRowController::~TagRowController() {
  if (tagPopover_) tagPopover_->performClose();
  delete scrollArea_.data();
}

// An absent identifier becomes an empty string, the value stillCurrent takes to mean a note that
// had no identifier yet.
void TagRowController::setRepresentedNoteIdentifier(const std::optional<QString>& identifier) {
  edits_.setRepresentedNoteIdentifier(identifier.value_or(QString()));
}

void TagRowController::setDurations(const Durations& durations) {
  durations_ = durations;
  if (tagPopoverController_) tagPopoverController_->setFadeSeconds(durations.popoverFade);
}

// Negative lengths count as 0 and the rest is rounded, so 0.25 becomes 250. A result of 0 still
// goes through the main queue in the delayed steps.
qint64 TagRowController::milliseconds(double seconds) { return qint64(std::lround(std::max(0.0, seconds) * 1000)); }

// ---- the stack

RoundTagField* TagRowController::makePill(const QString& name) {
  auto* pill = new RoundTagField;
  pill->setText(name);
  pill->setCursorPosition(0);
  pill->sizeToFit();
  pill->setTagRowController(this);
  return pill;
}

RoundTagField* TagRowController::makePlaceholder() {
  auto* placeholder = new RoundTagField;
  placeholder->setObjectName(QStringLiteral("tagPlaceholder"));
  placeholder->setFillColor(Palette::tagFieldColor());
  placeholder->setText(RoundTagField::placeholderText());
  placeholder->sizeToFit();
  placeholder->setEditable(true);
  placeholder->setTagRowController(this);
  QPointer<TagRowController> self(this);
  placeholder->setAction([self](RoundTagField* sender) {
    if (self) self->placeholderTagAction(sender);
  });
  return placeholder;
}

// The layout makes the view a child of the stack. The event filter lets a later resize of the view
// lay the row out again, see eventFilter. Views that are to be animated in are passed with visible
// false.
void TagRowController::insertArrangedSubview(int index, QWidget* view, bool visible) {
  stackLayout_->insertWidget(index, view, 0, Qt::AlignVCenter);
  // Shown (or kept hidden for its animation) now, not when the layout gets round to it.
  view->setVisible(visible);
  view->installEventFilter(this);
}

// Reads the layout on each call, so a view that is being animated out still counts until its
// delayed step takes it from the layout. shownTagNames and showsStar therefore report such a pill
// or star as shown.
QList<QWidget*> TagRowController::arrangedSubviews() const {
  QList<QWidget*> views;
  for (int i = 0; i < stackLayout_->count(); ++i) {
    if (QWidget* view = stackLayout_->itemAt(i)->widget()) views << view;
  }
  return views;
}

// Found by position alone, so whatever is inserted must go in front of the last view. Null when
// the stack is empty or ends in another kind of view.
RoundTagField* TagRowController::placeholder() const {
  const auto views = arrangedSubviews();
  return views.isEmpty() ? nullptr : qobject_cast<RoundTagField*>(views.last());
}

QStringList TagRowController::shownTagNames() const {
  QStringList names;
  auto views = arrangedSubviews();
  if (!views.isEmpty()) views.removeLast();
  for (QWidget* view : views) {
    if (auto* pill = qobject_cast<RoundTagField*>(view)) names << pill->text();
  }
  return names;
}

bool TagRowController::showsStar() const {
  const auto views = arrangedSubviews();
  return !views.isEmpty() && qobject_cast<FavoriteImageView*>(views.first());
}

// A resize of the viewport lays the row out at any time, a resize of a view in the stack only
// between listenForFrameChanges and stopListeningForFrameChanges. The event itself is passed on
// untouched.
bool TagRowController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == scrollArea_->viewport() || listening_ > 0) resizeStackView();
  }
  return QObject::eventFilter(watched, event);
}

// Adds up the visible views and centres them. Widths of 40, 50 and 60 with a spacing of 6 give a
// sum of 162; in an area 400 wide the stack starts at (400 - 162) / 2 = 119. A sum of 500 makes
// the row 512 wide and the stack starts at 6, so the area scrolls.
void TagRowController::resizeStackView() {
  static thread_local bool resizing = false;
  // Setting the geometry below sends resize events that eventFilter may turn into another call of
  // this method, so nested calls return at once.
  if (!scrollArea_ || resizing) return;
  resizing = true;
  const auto views = arrangedSubviews();
  int sum = 0;
  int height = 0;
  for (QWidget* view : views) {
    if (view->isHidden()) continue;
    sum += intrinsicWidth(view) + Constants::stackSpacing;
    height = std::max(height, view->sizeHint().height());
  }
  if (!views.isEmpty()) sum -= Constants::stackSpacing;
  // When every view is hidden, the spacing taken off above leaves -6, which must not become a
  // width.
  sum = std::max(sum, 0);
  const int rowWidth = std::max(scrollArea_->width(), sum + int(Constants::rowMargin));
  const int rowHeight = scrollArea_->viewport()->height();
  rowView_->resize(rowWidth, rowHeight);
  const int leading = rowWidth > sum ? (rowWidth - sum) / 2 : 0;
  stack_->setGeometry(leading, std::max(0, (rowHeight - height) / 2), sum, height);
  stackLayout_->activate();
  resizing = false;
}

void TagRowController::scrollToEnd() {
  if (scrollArea_) scrollArea_->horizontalScrollBar()->setValue(scrollArea_->horizontalScrollBar()->maximum());
}

// ---- refreshing

void TagRowController::reloadAllTags() {
  // The first call posts the reload and later ones return until it runs. The flag is cleared
  // before the reload itself, so a request made during it is posted anew and not lost.
  if (reloadPending_) return;
  reloadPending_ = true;
  QPointer<TagRowController> self(this);
  MainQueue::post([self] {
    if (!self) return;
    self->reloadPending_ = false;
    self->reloadAllTagsNow();
  });
}

void TagRowController::reloadAllTagsNow() { edits_.reloadAllTags(); }

// Entries marked unassigned stay in the log and are passed over here, as are identifiers the store
// no longer finds. The stable sort keeps log order among names that differ only in case.
QStringList TagRowController::wantedTagNames() const {
  QStringList names;
  for (const TagAssignmentEntry& entry : assignedTags()->_entries) {
    if (entry.status == TagAssignmentStatus::unassigned) continue;
    if (auto tag = manager_.tagWithIdentifier(entry.tagIdentifier)) names << tag->name;
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const QString& a, const QString& b) { return caseInsensitiveCompareTagNames(a, b) < 0; });
  return names;
}

// Compares sorted copies, so a difference in order alone causes no rebuild. When names and star
// already agree with the log and the flag, nothing fades.
void TagRowController::refreshVisibleTags() {
  const QStringList wanted = wantedTagNames();
  QStringList sortedWanted = wanted;
  QStringList sortedShown = shownTagNames();
  sortedWanted.sort();
  sortedShown.sort();
  if (sortedWanted == sortedShown && showsStar() == isFavorite_) return;
  fadeRow(0.0, durations_.fade);
  QPointer<TagRowController> self(this);
  // Waits as long as the fade out lasts, so the views are exchanged while the row is invisible.
  // The names are those found before the fade, whereas the star follows the flag as it is when the
  // rebuild runs.
  MainQueue::postAfter(milliseconds(durations_.fade), [self, wanted] {
    if (self) self->populateStackView(wanted);
  });
}

void TagRowController::fadeRow(double opacity, double seconds) {
  // An effect left by an earlier fade is used again. The animation has no start value and so
  // begins at the current opacity, which lets a fade in take over from a fade out without a jump.
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(rowView_->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(rowView_);
    effect->setOpacity(1.0);
    rowView_->setGraphicsEffect(effect);
  }
  auto* fade = new QPropertyAnimation(effect, "opacity", effect);
  fade->setDuration(int(milliseconds(seconds)));
  fade->setEndValue(opacity);
  // After a fade out the effect has to stay, because it is what keeps the row invisible until the
  // next fade in.
  if (opacity >= 1.0) {
    QPointer<QWidget> row(rowView_);
    connect(fade, &QPropertyAnimation::finished, rowView_, [row] {
      // Fully shown again: nothing stays between the row and the screen.
      if (row) row->setGraphicsEffect(nullptr);
    });
  }
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// Old views leave the layout at once, so the new ones can be numbered from 0, but are deleted
// later, in case one of them is still handling an event. For a favourite with the names a and b,
// the star goes to 0, a to 1, b to 2, and the kept placeholder is pushed to 3.
void TagRowController::populateStackView(const QStringList& names) {
  // The placeholder stays: the user may be typing the next name in it.
  RoundTagField* keep = placeholder();
  for (QWidget* view : arrangedSubviews()) {
    if (view == keep) continue;
    stackLayout_->removeWidget(view);
    view->hide();
    view->deleteLater();
  }
  int index = 0;
  if (isFavorite_) insertArrangedSubview(index++, FavoriteImageView::makeStar(this));
  for (const QString& name : names) insertArrangedSubview(index++, makePill(name));
  if (!keep) insertArrangedSubview(index, makePlaceholder());
  resizeStackView();
  fadeRow(1.0, durations_.fade);
}

// ---- adding, removing, favourite

void TagRowController::placeholderTagAction(RoundTagField* sender) {
  // The text is read before the popover closes. A name that is not empty asks for the placeholder
  // to open again once the tag is assigned, so several tags can be typed in a row;
  // completeAssignment or resetPlaceholderTag uses up that request.
  const QString text = sender->text();
  if (!text.isEmpty()) reselectPlaceholderTag_ = true;
  closeTagPopover();
  addTagWithName(text);
}

// edits_ first decides whether the name leads to an assignment. If so, a pill is put in place
// hidden and animated in, and the log is written only by completeAssignment after the animation.
// Listening is switched on for the duration of this call, and each way out must switch it off
// again to keep the count balanced.
void TagRowController::addTagWithName(const QString& name) {
  listenForFrameChanges();
  QPointer<TagRowController> self(this);
  const auto result = edits_.prepareAddTagWithName(name);
  if (result.outcome != TagAssignmentEdits::AddOutcome::assign) {
    if (result.outcome == TagAssignmentEdits::AddOutcome::failed) reselectPlaceholderTag_ = false;
    // Posted and not called directly, so the placeholder is reset after the event that triggered
    // the action has finished with it.
    MainQueue::post([self] {
      if (self) self->resetPlaceholderTag();
    });
    stopListeningForFrameChanges();
    return;
  }

  RoundTagField* pill = makePill(result.trimmedName);
  auto views = arrangedSubviews();
  int index = int(views.size()) - 1;  // just before the placeholder
  // Finds the first pill that sorts after the new name and leaves out the placeholder at the end.
  // With apple, pear and the placeholder, fig starts at index 2, is not before apple but is before
  // pear, and goes to 1. The star fails the cast, so no pill lands in front of it.
  for (int i = 0; i + 1 < views.size(); ++i) {
    auto* other = qobject_cast<RoundTagField*>(views[i]);
    if (other && caseInsensitiveCompareTagNames(result.trimmedName, other->text()) < 0) {
      index = i;
      break;
    }
  }
  insertArrangedSubview(std::max(index, 0), pill, false);
  if (RoundTagField* field = placeholder()) {
    field->setFixedWidth(placeholderTagWidth_);
    // Left empty if the user goes on typing here, otherwise back to the resting text.
    field->setText(reselectPlaceholderTag_ ? QString() : RoundTagField::placeholderText());
  }
  showViews({pill}, durations_.stack > 0);
  resizeStackView();
  // Log and note are remembered now, because the owner may hand the row another note before the
  // animation ends.
  const auto log = assignedTags();
  const QString note = representedNoteIdentifier();
  const QString tag = result.tagIdentifier;
  MainQueue::postAfter(milliseconds(durations_.stack), [self, tag, log, note] {
    if (self) self->completeAssignment(tag, log, note);
  });
  stopListeningForFrameChanges();
}

// Logs are compared by pointer, not by content, so two notes with equal tags remain distinct. A
// step begun with an empty identifier passes after the note was given one; a step begun for one
// identifier fails under another, even with the same log.
bool TagRowController::stillCurrent(const std::shared_ptr<TagAssignmentLog>& log, const QString& note) const {
  // A new note keeps its log when it is first saved and gets its identifier.
  return log == assignedTags() && (note.isEmpty() || note == representedNoteIdentifier());
}

void TagRowController::completeAssignment(const QString& tagIdentifier, const std::shared_ptr<TagAssignmentLog>& log,
                                          const QString& note) {
  // The request to go on typing belonged to the earlier note too, so it is dropped along with the
  // assignment.
  if (!stillCurrent(log, note)) {
    reselectPlaceholderTag_ = false;
    return;
  }
  edits_.assignTag(tagIdentifier);
  QPointer<TagRowController> self(this);
  tellDelegate();
  // The owner's handler may delete the row, so no member may be touched before this check.
  if (!self) return;
  if (!reselectPlaceholderTag_) {
    endEditing();
  } else if (RoundTagField* field = placeholder()) {
    // Opens the field as a mouse press would. The flag is cleared only afterwards, so the field
    // can still read it through reselectPlaceholderTag() during the press.
    field->handleMouseDown();
    reselectPlaceholderTag_ = false;
  }
}

void TagRowController::resetPlaceholderTag() {
  RoundTagField* field = placeholder();
  if (!field) return;
  // Nothing was added: editing ends here, whatever the action asked for.
  reselectPlaceholderTag_ = false;
  // The resting text is in place before the focus goes, so whatever reacts to the end of editing
  // finds that and not the rejected name.
  field->setText(RoundTagField::placeholderText());
  field->sizeToFit();
  endEditing();
  field->showRestingLook();
  field->sizeToFit();
  resizeStackView();
}

// Looks up the star or the matching pill, hides it, and changes the log or flag after the
// animation. The placeholder is left out of the search, as its text could equal the name.
void TagRowController::removeTag(const QString& name) {
  listenForFrameChanges();
  QWidget* view = nullptr;
  auto views = arrangedSubviews();
  if (name == kFavorite) {
    if (showsStar()) view = views.first();
  } else {
    if (!views.isEmpty()) views.removeLast();
    for (QWidget* candidate : views) {
      auto* pill = qobject_cast<RoundTagField*>(candidate);
      if (pill && tagNamesEqual(pill->text(), name)) {
        view = pill;
        break;
      }
    }
  }
  const auto log = assignedTags();
  const QString note = representedNoteIdentifier();
  // Uses this directly, since it runs either within this call or behind the self check of the
  // delayed step. The flag changes here and is reported at once; for a tag the owner is told when
  // edits_ calls back.
  auto removeNamed = [this, name] {
    if (name == kFavorite) {
      isFavorite_ = false;
      tellDelegate();
      return;
    }
    QPointer<TagRowController> self(this);
    edits_.removeTagNamed(name, [self] {
      if (self) self->tellDelegate();
    });
  };
  // With no view on screen there is nothing to animate, so the change is made without delay.
  if (!view) {
    removeNamed();
    stopListeningForFrameChanges();
    return;
  }
  hideViews({view}, durations_.stack > 0);
  resizeStackView();
  QPointer<TagRowController> self(this);
  QPointer<QWidget> gone(view);
  MainQueue::postAfter(milliseconds(durations_.stack), [self, gone, log, note, removeNamed] {
    if (!self) return;
    // A rebuild may have deleted the view during the animation. The view is cleaned up even if the
    // row has moved on to another note; just the change to the log or flag depends on
    // stillCurrent.
    if (gone) {
      self->stackLayout_->removeWidget(gone);
      gone->deleteLater();
      self->resizeStackView();
    }
    if (self->stillCurrent(log, note)) removeNamed();
  });
  stopListeningForFrameChanges();
}

void TagRowController::beginTagging() {
  RoundTagField* field = placeholder();
  if (!field || !scrollArea_ || !scrollArea_->isEnabled()) return;
  scrollToEnd();
  if (field->hasFocus()) return;  // already typing there: what is typed stays
  field->handleMouseDown();
}

void TagRowController::toggleFavorite() {
  // isFavorite_ turns over only when the animation is done. Without the first check, a second call
  // in between would read the old value and could insert a second star.
  if (favoriteChanging_ || !scrollArea_ || !scrollArea_->isEnabled()) return;
  if (isFavorite_) turnFavoriteOff();
  else turnFavoriteOn();
}

void TagRowController::turnFavoriteOn() {
  favoriteChanging_ = true;
  FavoriteImageView* star = FavoriteImageView::makeStar(this);
  insertArrangedSubview(0, star, false);
  showViews({star}, durations_.stack > 0);
  resizeStackView();
  const auto log = assignedTags();
  const QString note = representedNoteIdentifier();
  QPointer<TagRowController> self(this);
  MainQueue::postAfter(milliseconds(durations_.stack), [self, log, note] {
    if (!self) return;
    // Cleared before setFavorite, which may return early for another note; otherwise
    // toggleFavorite would stay blocked.
    self->favoriteChanging_ = false;
    self->setFavorite(true, log, note);
  });
}

void TagRowController::turnFavoriteOff() {
  favoriteChanging_ = true;
  QPointer<QWidget> star;
  // The star can be missing although the flag is set, for instance before a refresh. The flag is
  // then changed without an animation, but after the same delay.
  if (showsStar()) {
    star = arrangedSubviews().first();
    hideViews({star.data()}, durations_.stack > 0);
    resizeStackView();
  }
  const auto log = assignedTags();
  const QString note = representedNoteIdentifier();
  QPointer<TagRowController> self(this);
  MainQueue::postAfter(milliseconds(durations_.stack), [self, star, log, note] {
    if (!self) return;
    self->favoriteChanging_ = false;
    if (star) {
      self->stackLayout_->removeWidget(star);
      star->deleteLater();
      self->resizeStackView();
    }
    self->setFavorite(false, log, note);
  });
}

void TagRowController::setFavorite(bool favorite, const std::shared_ptr<TagAssignmentLog>& log, const QString& note) {
  if (!stillCurrent(log, note)) return;
  isFavorite_ = favorite;
  QPointer<TagRowController> self(this);
  tellDelegate();
  if (self) endEditing();
}

// Has no check of its own that the change belongs to this note; tagBrowserOpenerForRow compares
// the logs before calling. The pills are not rebuilt here.
void TagRowController::tagViewControllerTagAssignmentsChanged(bool favoriteSelected) {
  isFavorite_ = favoriteSelected;
  tellDelegate();
}

void TagRowController::tellDelegate() {
  if (changed_) changed_(isFavorite_);
}

void TagRowController::endEditing() {
  RoundTagField* field = placeholder();
  if (field && field->hasFocus()) field->clearFocus();
}

void TagRowController::placeholderEditingEnded() {
  // A set clickedTagName_ means the popover is the menu of a pill or the star, which must survive
  // the placeholder losing the focus.
  if (tagPopover_ && tagPopover_->isShown() && !clickedTagName_) tagPopover_->performClose();
  if (RoundTagField* field = placeholder()) field->sizeToFit();
  resizeStackView();
}

bool TagRowController::isOwnPopoverWindow(const QWidget* window) const {
  return window && tagPopover_ && tagPopover_->window() == window;
}

// ---- popovers

void TagRowController::setUpTagPopover() {
  // Built on first use and then kept. The fade length is handed over here because setDurations
  // reaches only a controller that already exists.
  if (tagPopoverController_) return;
  tagPopoverController_ = new TagPopoverController(this);
  tagPopoverController_->setDelegate(this);
  tagPopoverController_->setFadeSeconds(durations_.popoverFade);
  tagPopover_ = new Popover(this);
  tagPopover_->setContentWidget(tagPopoverController_->view());
  tagPopoverController_->setPopover(tagPopover_);
}

void TagRowController::closeTagPopover() {
  if (tagPopover_) tagPopover_->performClose();
}

void TagRowController::showTagPopover(QWidget* anchor, PopoverEdge edge, Popover::Behavior behavior) {
  if (!anchor || !tagPopover_) return;
  // The placeholder's popovers leave the keyboard to the placeholder; a pill's closes on any
  // click elsewhere.
  tagPopover_->setBehavior(behavior);
  tagPopover_->setBackgroundColor(tagPopoverController_->backgroundColor());
  tagPopover_->show(anchor->rect(), anchor, edge);
}

// The order of the buttons is a contract with tagPopoverButtonPressedAtIndex: favourite first, the
// tag browser last, the last assigned name in between. That name is left out while its tag is
// assigned, but offered if the catalogue has no identifier for it.
void TagRowController::showAllTagsPopover() {
  setUpTagPopover();
  RoundTagField* anchor = placeholder();
  tagPopoverController_->setBackgroundColor(Palette::tagTextColor());
  QStringList names{isFavorite_ ? kFavoriteSlash : kFavorite};
  if (auto last = edits_.lastAssignedTagName()) {
    const QString identifier = edits_.identifierForName(*last);
    if (identifier.isEmpty() || !edits_.isTagAssigned(identifier)) names << *last;
  }
  names << allTagsText();
  tagPopoverController_->setButtonNames(names);
  showTagPopover(anchor, PopoverEdge::Below, Popover::Behavior::ApplicationDefined);
}

void TagRowController::assignedTagClicked(QWidget* view) {
  // Editing ends before clickedTagName_ is set, since placeholderEditingEnded closes the popover
  // only while that name is absent.
  endEditing();
  setUpTagPopover();
  tagPopoverController_->setBackgroundColor(Palette::tagTextColor());
  tagPopoverController_->setButtonNames({removeTagText(), allTagsText()});
  PopoverEdge edge = PopoverEdge::Below;
  if (qobject_cast<FavoriteImageView*>(view)) {
    // The favourite is no tag: its first choice is the slashed star (unmark), which does what
    // "Remove Tag" would.
    tagPopoverController_->setButtonNames({kFavoriteSlash, allTagsText()});
    clickedTagName_ = kFavorite;
    edge = PopoverEdge::Above;
  } else if (auto* pill = qobject_cast<RoundTagField*>(view)) {
    clickedTagName_ = pill->text();
  }
  showTagPopover(view, edge, Popover::Behavior::Transient);
}

void TagRowController::showMatchingTagsForName(const QString& text, RoundTagField* field) {
  if (text.isEmpty()) {
    showAllTagsPopover();
    return;
  }
  setUpTagPopover();
  const QStringList matches = edits_.matchingTagNames(text);
  QStringList current = tagPopoverController_->buttonNames();
  QStringList sortedMatches = matches;
  current.sort();
  sortedMatches.sort();
  // The same names are already on the buttons, whatever their order, so nothing is rebuilt while
  // the user types on.
  if (current == sortedMatches) return;
  const QStringList& names = tagPopoverController_->buttonNames();
  // Tells a list of matches from the favourite menu by the first button, which in the menu is one
  // of the two star names.
  const bool listShowing = tagPopover_->isShown() && !names.isEmpty() && names.first() != kFavorite &&
                           names.first() != kFavoriteSlash;
  if (matches.isEmpty()) {
    closeTagPopover();
    return;
  }
  // A single match that merely completes the text opens no list: for "wo" and the sole match
  // "Work" the popover closes. If a list was already open and has narrowed to one name, it stays.
  if (matches.size() == 1 && !listShowing && lowercasedTagName(matches.first()).startsWith(lowercasedTagName(text))) {
    closeTagPopover();
    return;
  }
  tagPopoverController_->setBackgroundColor(Palette::darkRedColor());
  tagPopoverController_->setButtonNames(matches);
  if (!listShowing) showTagPopover(field, PopoverEdge::Below, Popover::Behavior::ApplicationDefined);
}

QString TagRowController::firstTagNameThatMatchesWithString(const QString& text) const {
  return edits_.firstTagNameThatMatchesWithString(text);
}

// One handler serves three popovers: the menu of a pill or the star if clickedTagName_ is set, the
// favourite menu if the placeholder is empty, otherwise the list of matches. The button names are
// copied first, because the steps below can change them.
void TagRowController::tagPopoverButtonPressedAtIndex(int index, TagPopoverController* controller) {
  QPointer<TagRowController> self(this);
  const QStringList names = controller ? controller->buttonNames() : QStringList();
  RoundTagField* field = placeholder();
  if (clickedTagName_) {
    const QString clicked = *clickedTagName_;
    // Taken and cleared before acting, so the next press is not mistaken for one in this menu.
    clickedTagName_.reset();
    if (index == 0) {
      removeTag(clicked);
    } else if (index == 1) {
      QWidget* anchor = nullptr;
      auto views = arrangedSubviews();
      if (clicked == kFavorite) {
        if (showsStar()) anchor = views.first();
      } else {
        for (QWidget* view : views) {
          auto* pill = qobject_cast<RoundTagField*>(view);
          // The view is searched again by name, as only the name was remembered at the click.
          if (pill && pill != field && tagNamesEqual(pill->text(), clicked)) {
            anchor = pill;
            break;
          }
        }
      }
      if (anchor) openTagBrowser(anchor);
    }
  } else if (field && field->text().isEmpty()) {
    // With the three names star, Work and All Tags, last is 2 and index 1 adds Work. Without a
    // last assigned name there are two, last is 1, and the same index 1 opens the browser.
    const int last = std::min<int>(names.size(), TagPopoverController::kButtonCount) - 1;
    if (index == 0) {
      if (isFavorite_) turnFavoriteOff();
      else turnFavoriteOn();
    } else if (index == last) {
      closeTagPopover();
      reselectPlaceholderTag_ = false;
      endEditing();
      openTagBrowser(field);
    } else {
      closeTagPopover();
      endEditing();
      if (auto name = edits_.lastAssignedTagName()) addTagWithName(*name);
    }
  } else if (index >= 0 && index < names.size()) {
    const QString name = names[index];
    endEditing();
    addTagWithName(name);
  }
  // The steps above can run the owner's callbacks, so the row may be gone by now.
  if (self) closeTagPopover();
}

void TagRowController::openTagBrowser(QWidget* anchor) {
  if (!anchor || !rowView_->window() || !tagBrowserOpener_) return;
  tagBrowserOpener_(anchor, this);
}

}  // namespace brimwald
