#pragma once
// Rich text: a UTF-16 string with attributes held as runs.
//
// Positions and lengths are UTF-16 code units, as QString counts them. A paragraph ends with
// "\n"; every attachment is one U+FFFC character whose attributes carry the TextAttachment.
// The runs always cover the whole string, none is empty, and neighbours never hold equal
// attributes, so two strings with the same characters and attributes compare equal.

#include "richtext/TextAttributes.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace brimwald {

struct TextRange {
  qsizetype location = 0;
  qsizetype length = 0;

  qsizetype end() const { return location + length; }
  bool contains(qsizetype index) const { return index >= location && index < end(); }
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

class AttributedString {
 public:
  struct Run {
    TextRange range;
    std::shared_ptr<const Attributes> attributes;
  };
  struct AttachmentAt {
    qsizetype position = 0;
    std::shared_ptr<const TextAttachment> attachment;
  };

  AttributedString() = default;
  explicit AttributedString(const QString& text, const Attributes& attributes = {});

  // One attachment character carrying the attachment, with the other attributes given.
  static AttributedString fromAttachment(std::shared_ptr<const TextAttachment> attachment,
                                         const Attributes& attributes = {});

  // The plain text; every attachment appears as U+FFFC.
  const QString& string() const { return text_; }
  qsizetype length() const { return text_.size(); }
  bool isEmpty() const { return text_.isEmpty(); }

  // The attributes at index (0 <= index < length()), and the run over which they hold.
  // An index outside the text gives the empty attribute set and an empty range.
  const Attributes& attributesAt(qsizetype index, TextRange* effectiveRange = nullptr) const;
  // The longest range inside limit, around index, over which the attribute named by key is the
  // same as at index. Empty when index is outside limit or the text.
  TextRange effectiveRange(AttributeKey key, qsizetype index, TextRange limit) const;
  TextRange effectiveRange(AttributeKey key, qsizetype index) const {
    return effectiveRange(key, index, {0, length()});
  }

  // The runs that intersect range (all of them by default), each clipped to it.
  std::vector<Run> runs(TextRange range) const;
  std::vector<Run> runs() const { return runs({0, length()}); }

  // Attribute edits over a range (clipped to the text).
  void setAttributes(TextRange range, const Attributes& attributes);
  void modifyAttributes(TextRange range, const std::function<void(Attributes&)>& edit);
  void setFont(TextRange range, const std::optional<Font>& font);
  void setForegroundColor(TextRange range, const std::optional<RgbaColor>& color);
  void setBackgroundColor(TextRange range, const std::optional<RgbaColor>& color);
  void setUnderline(TextRange range, UnderlineStyle style);
  void setStrikethrough(TextRange range, StrikethroughStyle style);
  void setLink(TextRange range, const QString& link);
  void setParagraphStyle(TextRange range, const ParagraphStyle& style);
  // Sets one attribute, named by key, to its value in source.
  void addAttribute(TextRange range, AttributeKey key, const Attributes& source);
  void removeAttribute(TextRange range, AttributeKey key);

  // Replaces the characters in range. New plain text takes the attributes of the first replaced
  // character, or of the character before the range when it is empty (the first character when
  // the range starts at 0), without any attachment.
  void replaceCharacters(TextRange range, const QString& text);
  void replaceCharacters(TextRange range, const AttributedString& text);
  void insert(qsizetype index, const AttributedString& text) { replaceCharacters({index, 0}, text); }
  void append(const AttributedString& text) { replaceCharacters({length(), 0}, text); }
  void append(const QString& text, const Attributes& attributes);
  void deleteCharacters(TextRange range) { replaceCharacters(range, AttributedString()); }

  AttributedString substring(TextRange range) const;

  // The attachment characters that carry an attachment, in text order.
  std::vector<AttachmentAt> attachments() const;
  bool containsAttachments() const;

  friend bool operator==(const AttributedString& a, const AttributedString& b);

  // A readable dump of text and runs, for test failures and logs.
  QString debugDescription() const;

 private:
  struct StoredRun {
    qsizetype start;
    std::shared_ptr<const Attributes> attributes;
  };
  friend class AttributedStringBuilder;

  TextRange clip(TextRange range) const;
  qsizetype runIndexAt(qsizetype index) const;
  qsizetype runEnd(std::size_t i) const;
  // Makes a run start at position (0 < position < length) and returns that run's index;
  // position == length() gives runs_.size().
  std::size_t splitAt(qsizetype position);
  // Merges equal neighbours among runs [first, last] (indices clamped).
  void coalesce(std::size_t first, std::size_t last);

  QString text_;
  std::vector<StoredRun> runs_;
};

// Builds an AttributedString by appending, in one pass, without per-character allocation.
class AttributedStringBuilder {
 public:
  QString& text() { return result_.text_; }
  // Text appended from now on (directly to text() or through append) carries these attributes.
  void setAttributes(std::shared_ptr<const Attributes> attributes);
  const std::shared_ptr<const Attributes>& attributes() const { return current_; }
  void append(QStringView text) { result_.text_.append(text); }
  // The characters from the end of the last run up to end carry attributes (for builders that
  // fill text() first and lay the runs over it afterwards).
  void markRun(qsizetype end, std::shared_ptr<const Attributes> attributes);
  qsizetype length() const { return result_.text_.size(); }
  AttributedString finish();

 private:
  void closeRun();
  AttributedString result_;
  std::shared_ptr<const Attributes> current_ = std::make_shared<const Attributes>();
  qsizetype currentStart_ = 0;
};

}  // namespace brimwald
