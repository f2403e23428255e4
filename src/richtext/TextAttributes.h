#pragma once
// The attributes that rich text carries: character attributes (font, colours, underline,
// strikethrough, link), the paragraph style and the attachment of an attachment character.
//
// Lengths and positions in the paragraph style are in points (1/72 inch). The RTF forms keep
// them in twips (1/20 point), so values finer than 0.05 point are rounded when written.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

// A colour as 8-bit sRGB components with alpha (255 = opaque).
struct RgbaColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;

  friend bool operator==(const RgbaColor&, const RgbaColor&) = default;
};

// A font as the text asks for it. Which installed font answers is the drawing layer's business.
struct Font {
  QString family;         // "Helvetica", "Avenir Next"; may be empty
  QString face;           // a specific face (PostScript name such as "AvenirNext-Medium"); empty: any face of the family
  int weight = 400;       // 100 (thin) ... 400 (regular) ... 700 (bold) ... 900 (black)
  bool italic = false;
  double pointSize = 12;  // fractional sizes are kept (hundredths of a point in RTF)

  bool isBold() const { return weight >= 600; }
  friend bool operator==(const Font&, const Font&) = default;
};

enum class UnderlineStyle : std::uint8_t { None, Single, Double, Thick };
enum class StrikethroughStyle : std::uint8_t { None, Single, Double };

enum class TextAlignment : std::uint8_t { Natural, Left, Right, Center, Justified };
enum class WritingDirection : std::uint8_t { Natural, LeftToRight, RightToLeft };
enum class TabAlignment : std::uint8_t { Left, Right, Center, Decimal };

struct TabStop {
  double location = 0;  // points from the leading margin
  TabAlignment alignment = TabAlignment::Left;

  friend bool operator==(const TabStop&, const TabStop&) = default;
};

// The tab stops of a paragraph style: one list shared by every copy of the style that holds it,
// so that copying a style (each run of a text holds one) never copies its stops. A change
// copies the list first when it is shared.
class TabStops {
 public:
  TabStops() = default;
  TabStops(std::initializer_list<TabStop> stops);
  explicit TabStops(std::vector<TabStop> stops);

  bool empty() const { return size() == 0; }
  std::size_t size() const { return stops_ ? stops_->size() : 0; }
  const TabStop* begin() const { return stops_ ? stops_->data() : nullptr; }
  const TabStop* end() const { return stops_ ? stops_->data() + stops_->size() : nullptr; }
  const TabStop& operator[](std::size_t i) const { return (*stops_)[i]; }
  void push_back(const TabStop& stop);

  friend bool operator==(const TabStops& a, const TabStops& b);

 private:
  std::shared_ptr<std::vector<TabStop>> stops_;  // null or non-empty
};

// The style of a paragraph. Every character carries one; a paragraph is laid out with the style of
// its first character (a paragraph ends with "\n", which belongs to it).
struct ParagraphStyle {
  TextAlignment alignment = TextAlignment::Natural;
  WritingDirection baseWritingDirection = WritingDirection::Natural;
  double minimumLineHeight = 0;       // 0: no minimum
  double maximumLineHeight = 0;       // 0: no maximum
  double paragraphSpacingBefore = 0;
  double paragraphSpacing = 0;        // after the paragraph
  double headIndent = 0;              // leading indent of every line but the first
  double firstLineHeadIndent = 0;     // leading indent of the first line
  double tailIndent = 0;              // trailing indent, measured from the trailing margin
  TabStops tabStops;                  // empty: the default stops

  friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

// What an attachment character (U+FFFC) stands for: a file kept inside the text.
struct SizeF {
  double width = 0;
  double height = 0;
  friend bool operator==(const SizeF&, const SizeF&) = default;
};

struct TextAttachment {
  QString fileName;                  // the file's name, no folders
  QByteArray contents;               // the file's bytes (empty when they could not be had)
  std::optional<SizeF> imageSize;    // the size it is shown at, in points, when the text says so

  friend bool operator==(const TextAttachment&, const TextAttachment&) = default;
};

// The character that marks an attachment in the text.
inline constexpr char16_t kAttachmentCharacter = 0xFFFC;

// The full set of attributes of one character. A default-made set is "no attributes": no font,
// no colours, no underline or strikethrough, no link, the default paragraph style, no attachment.
struct Attributes {
  std::optional<Font> font;
  std::optional<RgbaColor> foregroundColor;
  std::optional<RgbaColor> backgroundColor;
  UnderlineStyle underline = UnderlineStyle::None;
  StrikethroughStyle strikethrough = StrikethroughStyle::None;
  QString link;                                       // empty: no link
  ParagraphStyle paragraphStyle;
  std::shared_ptr<const TextAttachment> attachment;   // only meaningful on U+FFFC

  // Attachments compare by value; the same object compares equal without looking at the bytes.
  friend bool operator==(const Attributes& a, const Attributes& b);
};

// Names of single attributes, for the range operations that touch one attribute at a time.
enum class AttributeKey : std::uint8_t {
  Font,
  ForegroundColor,
  BackgroundColor,
  Underline,
  Strikethrough,
  Link,
  ParagraphStyle,
  Attachment,
};

// True when the attribute named by key is the same in both sets.
bool sameAttribute(AttributeKey key, const Attributes& a, const Attributes& b);
// Sets the attribute named by key in target to its value in source.
void copyAttribute(AttributeKey key, Attributes& target, const Attributes& source);
// Resets the attribute named by key to its "absent" value.
void clearAttribute(AttributeKey key, Attributes& target);

}  // namespace brimwald
