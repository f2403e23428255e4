#pragma once
// A rich-text view over QTextEdit whose text is an AttributedString.
//
// The AttributedString is the only truth; the QTextDocument only shows it. Positions are the
// same in both (UTF-16 units, a block per "\n", one U+FFFC per attachment). The user's edits
// (keys, input method, paste, drop, cut, undo) become model edits: each is offered to
// shouldChangeText first, applied to the model, shown, and reported by didChangeText.
// What a save stores is taken from the model (textStorage), never from the document, whose
// plain text rewrites some characters (no-break spaces, paragraph separators).
//
// Display scale: QTextEdit has no view scale, so the document shows the model with every
// length multiplied by displayScale() (fonts, indents, tabs, line heights, attachments). A
// new scale re-projects the display; the model never changes because of it.
//
// Search hits are an overlay (extra selections), never attributes of the model.
//
// A paragraph too long to lay out again on every keystroke is shown as runs of bounded length
// (editor/TextDisplay.h): the document then holds a block separator at each run break that the
// model does not, and this class maps positions between the two (documentPosition). An edit
// shows again only the runs it touched.
//
// A long text is shown in parts (editor/TextParts.h): the document holds only the blocks around
// what the view shows, added and dropped from the event loop as the view scrolls, so that a
// keystroke, the layout and the memory of the display cost what they cost in a small note,
// however long the text. A selection that reaches past them (Select All) is held by this class
// and shown where it meets them; an edit, selection or search elsewhere shows the text anew
// around it. Its scroll bar then stands for the whole text (editor/WholeTextScrollBar.h). A
// large paste is read behind its progress sheet and then enters the text at once.
//
// Commands: while it has the focus the view answers the Edit menu (Undo and Redo from its own
// history, titled with the step's name: "Undo Typing", "Redo Set Font"; Cut, Copy, Paste,
// Delete, Select All) and the Format menu's Bold, Italic and Underline, which toggle the trait
// over the selection as one undoable step (by the selection's first character: all on, or all
// off when it has it), or in the typing attributes at an insertion point.
// Main thread only.

#include "editor/TextDisplay.h"
#include "editor/TextParts.h"
#include "editor/WholeTextScrollBar.h"
#include "kit/Commands.h"
#include "viewer/SearchTermHighlighter.h"
#include "richtext/AttributedString.h"

#include "foundation/Progress.h"

#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <functional>
#include <optional>
#include <vector>

class QTimer;

namespace brimwald {

class ImageAttachmentCell;

class TextView : public QTextEdit, public SearchHighlightSurface, public CommandResponder {
  Q_OBJECT
 public:
  explicit TextView(QWidget* parent = nullptr);
  ~TextView() override;

  // The text. Setting it is not a user edit: nothing is asked or reported, the undo history
  // is dropped and the selection moves to the start. (Given a text no longer needed, the view
  // takes it over instead of copying its runs.)
  const AttributedString& textStorage() const { return model_; }
  void setAttributedString(AttributedString text);
  // How many times the model has changed (edits and replacements); a cheap identity.
  quint64 textRevision() const { return revision_; }

  // Attributes of typed text. They follow the selection: whenever it changes other than by an
  // edit (mouse, arrow keys, setSelectedRange, a new text), they become those of the
  // selection's first character, or at an insertion point those of the character before it
  // (of the paragraph's first character at the start of a paragraph, of the first character at
  // the very start); an empty text keeps the ones it was given. An
  // edit keeps the typing attributes it was typed with; pasted or dropped text leaves those of
  // its last character. Never an attachment.
  const Attributes& typingAttributes() const { return typingAttributes_; }
  void setTypingAttributes(const Attributes& attributes);

  TextRange selectedRange() const;
  void setSelectedRange(TextRange range);
  // The ranges a character or paragraph attribute change applies to: the selection, or the
  // whole paragraph(s) around it for paragraph attributes. Empty selection: the caret.
  TextRange rangeForUserCharacterAttributeChange() const;
  TextRange rangeForUserParagraphAttributeChange() const;

  // Called before every user edit with the range and the new text (none for an attribute-only
  // change); false refuses the edit.
  std::function<bool(TextRange range, const std::optional<QString>& replacement)> shouldChangeText;

  // User edits in model ranges (also what keys, paste and the input method end up in).
  // Each returns false when shouldChangeText refused or the range lies outside the text.
  bool replaceCharactersByUser(TextRange range, const QString& text, const QString& actionName = {});
  bool replaceCharactersByUser(TextRange range, const AttributedString& text, const QString& actionName = {});
  bool changeAttributesByUser(TextRange range, const std::function<void(Attributes&)>& edit,
                              const QString& actionName);
  void setAlignment(TextAlignment alignment, TextRange range);
  // Puts pasted or dropped data in place of the selection (what paste and drop do). HTML or
  // plain text of kBackgroundPasteLength characters (or bytes) or more is read on a worker
  // thread behind a progress sheet with Cancel; the text changes once it is read
  // (pasteInProgress meanwhile), and Cancel before that leaves it as it was. More than kMaxRichTextInputLength characters, or
  // HTML with more than kMaxHtmlTableCells table cells, is refused whole with an alert saying
  // why. Pictures and movies are offered to pasteMedia first (except the view's own copied
  // text); data that holds nothing the view can paste is refused with an alert.
  // False when nothing was or will be pasted.
  bool pasteMimeData(const QMimeData& data);
  static constexpr qsizetype kBackgroundPasteLength = 256 * 1024;
  bool pasteInProgress() const { return pasteInProgress_; }
  // A new text is shown first as far as it fills the view (in steps of about kFirstViewLength
  // characters); the rest is added kRestOfTextDelayMs later (a text shown only in passing, as
  // notes are while Page Down is held in the list, never lays it out), or at once when the view
  // scrolls.
  static constexpr qsizetype kFirstViewLength = 2048;
  static constexpr int kRestOfTextDelayMs = 200;
  // What the document shows of the text, and whether parts are still to be added or dropped
  // near what the view shows (from the event loop).
  const TextParts& parts() const { return parts_; }
  bool showsPartsPending() const;
  // The vertical scroll bar the user sees: while the text is shown in parts it stands for the
  // whole text (editor/WholeTextScrollBar.h), else it is the view's own.
  QScrollBar* scrollBar() const { return scrollBar_->shownBar(); }
  const WholeTextScrollBar& wholeTextScrollBar() const { return *scrollBar_; }

  bool canUndo() const { return undoIndex_ > 0; }
  bool canRedo() const { return undoIndex_ < undoStack_.size(); }
  QString undoActionName() const;
  QString redoActionName() const;
  void undoEdit();
  void redoEdit();

  // The Format menu's traits (see Commands above); false when nothing could change.
  enum class Trait { bold, italic, underline };
  bool toggleTrait(Trait trait);
  // Whether the selection's first character (the typing attributes at an insertion point) has it.
  bool hasTrait(Trait trait) const;
  static constexpr const char* kUnderlineActionName = "Underline";

  // CommandResponder
  bool respondsToCommand(const QString& command) const override;
  void validateCommand(const QString& command, CommandState& state) override;
  void performCommand(const QString& command, const QVariant& argument) override;

  double displayScale() const { return scale_; }
  void setDisplayScale(double scale);

  // The model index of the character nearest to a point of the viewport.
  qsizetype characterIndexAt(const QPoint& viewportPoint) const;
  // Where a model index is in the document (they differ by the start of the part shown and
  // where long paragraphs are shown as runs), and back.
  int documentPosition(qsizetype index) const { return int(parts_.documentPosition(index)); }
  qsizetype modelPosition(int documentPosition) const { return parts_.textPosition(documentPosition); }
  const RunBreaks& runBreaks() const { return parts_.breaks(); }

  // SearchHighlightSurface
  QString searchableText() const override { return model_.string(); }
  void showSearchHits(const std::vector<TextRange>& ranges, const RgbaColor& background) override;
  void scrollRangeToVisible(TextRange range) override;
  const std::vector<TextRange>& shownSearchHits() const { return searchHits_; }

  // Placeholder drawn while the text is exactly empty, unless hidden (an editor that takes no
  // typing while it waits for its note does not invite any).
  void setPlaceholder(const AttributedString& placeholder, const QPointF& position);
  void setPlaceholderHidden(bool hidden);

 signals:
  // After every user edit of characters or attributes.
  void didChangeText();
  // A user edit replaced `range` of the old text by `newLength` characters.
  void textEdited(TextRange range, qsizetype newLength);
  void selectionDidChange();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  // Tells the user why a paste was refused.
  void showPasteRefusal(const QString& message);
  void inputMethodEvent(QInputMethodEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  // Pictures and movies that a view takes other than as text (the note's view: attachments).
  virtual bool canPasteMedia(const QMimeData&) const { return false; }
  virtual bool pasteMedia(const QMimeData&) { return false; }
  QMimeData* createMimeDataFromSelection() const override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The document shows the model anew, around `around` (the start of what is shown by default).
  void projectAll();
  void projectAll(qsizetype around);
  // After the document was cleared to show a text anew (its frame has Qt's defaults again).
  virtual void documentWasCleared() {}
  // Runs a change of the display alone (formats, margins): the model does not follow it.
  void changeDisplayOnly(const std::function<void()>& change);

 private:
  struct UndoStep {
    TextRange range;         // in the text after the step
    AttributedString before;
    AttributedString after;
    QString actionName;
    TextRange selectionBefore;
  };
  // `edited`, when given, is the text with the edit made already: it becomes the model as it is.
  bool applyUserEdit(TextRange range, AttributedString text, const std::optional<QString>& replacement,
                     const QString& actionName, bool recordUndo, AttributedString* edited = nullptr);
  void applyModelReplace(TextRange range, const AttributedString& text, AttributedString* edited);
  void selectionMoved();
  void takeTypingAttributesFromSelection();
  void cutSelection();
  void deleteBackward(bool word);
  void deleteForward(bool word);
  void takeForeignChange(int position, int removed, int added);
  void moveCursorByKey(QKeyEvent* event);
  void selectWholeText();
  // The parts around `around` shown anew (the text and its run breaks as they were).
  void showAround(qsizetype around);
  // The same, for the scroll bar: the selection stays what it was.
  void scrollAround(qsizetype around);
  // After the document was cleared and holds the parts around a place of the text.
  void shownAnew();
  // The text positions of the first and last characters the viewport shows.
  std::pair<qsizetype, qsizetype> shownTextRange() const;
  // One step of the parts near what is shown (a turn of the event loop each).
  void showNearParts();
  void scheduleParts();
  // The parts near what is shown at the next turn of the event loop, also when the rest of a
  // new text was still to wait.
  void showPartsNow();
  // Adds the text after the window until it reaches past the bottom of the view.
  void fillView();
  // Shows the selection in the document: where it lies in the parts shown; a selection that
  // reaches past them is held (heldSelection_) and shown where it meets them.
  void showSelection(TextRange range);
  // After the parts changed: a selection no longer in them is held.
  void keepSelection(TextRange range);

  AttributedString model_;
  TextParts parts_;
  Attributes typingAttributes_;
  ImageAttachmentCell* cell_ = nullptr;
  double scale_ = 1.0;
  quint64 revision_ = 0;
  bool projecting_ = false;
  bool keepTypingAttributes_ = false;
  std::vector<UndoStep> undoStack_;
  std::size_t undoIndex_ = 0;
  std::vector<TextRange> searchHits_;
  RgbaColor searchHitColor_;
  AttributedString placeholder_;
  QPointF placeholderPosition_;
  bool placeholderHidden_ = false;
  bool pasteInProgress_ = false;
  std::optional<TextRange> heldSelection_;
  QTimer* partsTimer_ = nullptr;
  WholeTextScrollBar* scrollBar_ = nullptr;
};

}  // namespace brimwald
