#pragma once
// The tag row under a note: the favourite star (while the note is a favourite), one pill per
// assigned tag in name order ignoring case, and last the placeholder pill in which the user
// types a tag to add. It keeps the pills in step with the note's TagAssignmentLog (the
// editor's own object), lays itself out centred in its scroll area (or 12 points wider than
// its pills, scrolling), adds and removes pills and the star with short animations, and calls
// the owner's handler after each change of the log or of the favourite flag.
//
// Its popover (TagPopoverController) offers: for the placeholder, the favourite toggle, the
// name last assigned and "All Tags"; for a pill or the star, "Remove Tag" and "All Tags";
// while typing, up to five matching tag names (dark red).
//
// Delayed steps (the assignment after a pill appears, the removal after it disappears, the
// favourite change after the star's animation) belong to the log they were started for: when
// the owner hands the row another note's log meanwhile, the step is dropped.
//
// Store: reads through the NoteManager it is given and writes tags through SaveRequest
// (TagAssignmentEdits). Main thread only. Owner: the note editor, one row per editor:
//
//   auto row = std::make_unique<TagRowController>(NoteManager::shared(), parent);
//   row->setAssignmentsChangedHandler([this](bool isFavorite) { ... });
//   layout->addWidget(row->view());

#include "store/TagAssignmentLog.h"
#include "tags/TagAssignmentEdits.h"
#include "tags/TagPopoverController.h"

#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;

namespace brimwald {

class NoteManager;
class RoundTagField;
class UserDefaults;

class TagRowController final : public QObject, public TagPopoverDelegate {
  Q_OBJECT
 public:
  struct Constants {
    static constexpr double rowMargin = 12.0;
    static constexpr int stackSpacing = 6;
    static constexpr int rowHeight = 37;
  };
  // Animation lengths in seconds (tests shorten them; the delayed steps still wait a turn of
  // the main queue).
  struct Durations {
    double stack = 0.3;  // a pill or the star appearing or disappearing
    double fade = 0.25;  // the whole row fading out and in when it is rebuilt
    double popoverFade = 0.15;
  };

  // defaults null: UserDefaults::standard().
  explicit TagRowController(NoteManager& manager, QWidget* parent = nullptr, UserDefaults* defaults = nullptr);
  ~TagRowController() override;

  // The row: a scroll area 37 points high, scrolling sideways, to put under the note.
  QScrollArea* view() const { return scrollArea_.data(); }

  // ---- set by the owner
  void setAssignmentsChangedHandler(std::function<void(bool isFavorite)> handler) { changed_ = std::move(handler); }
  // Absent or "" for a note not saved yet.
  void setRepresentedNoteIdentifier(const std::optional<QString>& identifier);
  QString representedNoteIdentifier() const { return edits_.representedNoteIdentifier(); }
  void setAssignedTags(std::shared_ptr<TagAssignmentLog> log) { edits_.setAssignedTags(std::move(log)); }
  const std::shared_ptr<TagAssignmentLog>& assignedTags() const { return edits_.assignedTags(); }
  void setIsFavorite(bool favorite) { isFavorite_ = favorite; }
  bool isFavorite() const { return isFavorite_; }
  // Opens the tag browser next to anchor (none yet: nothing opens).
  void setTagBrowserOpener(std::function<void(QWidget* anchor, TagRowController* row)> opener) {
    tagBrowserOpener_ = std::move(opener);
  }
  void setDurations(const Durations& durations);
  const Durations& durations() const { return durations_; }

  // ---- called by the owner
  // Lays the row out for the width of its scroll area.
  void resizeStackView();
  // Brings the pills and the star into line with the log and the flag (a fade when they differ).
  void refreshVisibleTags();
  // Rebuilds the tag catalogue; calls within one turn of the main queue are coalesced.
  void reloadAllTags();
  // Rebuilds it now.
  void reloadAllTagsNow();

  // ---- the rules and the catalogue (also for tests)
  TagAssignmentEdits& edits() { return edits_; }
  const std::vector<TagModel>& allTags() const { return edits_.allTags(); }

  // ---- actions (the popover's choices and the placeholder's Return)
  void placeholderTagAction(RoundTagField* sender);
  void addTagWithName(const QString& name);
  void removeTag(const QString& name);
  void turnFavoriteOn();
  void turnFavoriteOff();
  // The keyboard's ways in (the Note menu): the placeholder takes the focus ready for a name,
  // with its popover; and the favourite flag turns over as the popover's star turns it (not
  // again while the star is still coming or going).
  void beginTagging();
  void toggleFavorite();
  // The tag browser changed the shared log or the favourite flag.
  void tagViewControllerTagAssignmentsChanged(bool favoriteSelected);

  // ---- popovers
  void setUpTagPopover();
  void showAllTagsPopover();
  void assignedTagClicked(QWidget* view);
  void showMatchingTagsForName(const QString& text, RoundTagField* field);
  QString firstTagNameThatMatchesWithString(const QString& text) const;
  void tagPopoverButtonPressedAtIndex(int index, TagPopoverController* controller) override;
  void openTagBrowser(QWidget* anchor);
  Popover* tagPopover() const { return tagPopover_; }
  TagPopoverController* tagPopoverController() const { return tagPopoverController_; }
  void closeTagPopover();

  // ---- what the pills use
  bool reselectPlaceholderTag() const { return reselectPlaceholderTag_; }
  void forgetClickedTagName() { clickedTagName_.reset(); }
  const std::optional<QString>& clickedTagName() const { return clickedTagName_; }
  void listenForFrameChanges() { ++listening_; }
  void stopListeningForFrameChanges() { listening_ = std::max(0, listening_ - 1); }
  void placeholderEditingEnded();
  // Whether the window is the row's own popover (the tags matching what is typed, or a pill's).
  bool isOwnPopoverWindow(const QWidget* window) const;
  void scrollToEnd();

  // ---- what is shown (tests and the owner)
  QWidget* rowView() const { return rowView_; }
  QWidget* stackView() const { return stack_; }
  // Star, pills, placeholder, in order (hidden ones included).
  QList<QWidget*> arrangedSubviews() const;
  RoundTagField* placeholder() const;
  // The pills' texts in order (no star, no placeholder).
  QStringList shownTagNames() const;
  bool showsStar() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  RoundTagField* makePill(const QString& name);
  RoundTagField* makePlaceholder();
  void insertArrangedSubview(int index, QWidget* view, bool visible = true);
  void populateStackView(const QStringList& names);
  void completeAssignment(const QString& tagIdentifier, const std::shared_ptr<TagAssignmentLog>& log, const QString& note);
  void resetPlaceholderTag();
  void setFavorite(bool favorite, const std::shared_ptr<TagAssignmentLog>& log, const QString& note);
  void tellDelegate();
  void endEditing();
  // Whether a step started for (log, note) may still act on what the row holds now.
  bool stillCurrent(const std::shared_ptr<TagAssignmentLog>& log, const QString& note) const;
  void fadeRow(double opacity, double seconds);
  QStringList wantedTagNames() const;
  void showTagPopover(QWidget* anchor, PopoverEdge edge, Popover::Behavior behavior);
  static qint64 milliseconds(double seconds);

  NoteManager& manager_;
  TagAssignmentEdits edits_;
  QPointer<QScrollArea> scrollArea_;
  QWidget* rowView_;
  QWidget* stack_;
  QHBoxLayout* stackLayout_;
  bool isFavorite_ = false;
  bool favoriteChanging_ = false;  // the star's animation runs; the flag changes after it
  bool reselectPlaceholderTag_ = false;
  bool reloadPending_ = false;
  int listening_ = 0;
  int placeholderTagWidth_ = 0;
  std::optional<QString> clickedTagName_;
  QPointer<Popover> tagPopover_;
  QPointer<TagPopoverController> tagPopoverController_;
  std::function<void(bool)> changed_;
  std::function<void(QWidget*, TagRowController*)> tagBrowserOpener_;
  Durations durations_;
};

}  // namespace brimwald
