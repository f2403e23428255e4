/*
 * Compares, copies and resets the attributes of a character, either as a whole set or one at a
 * time by key, and manages the shared storage behind tab stops. Clearing is a copy from a
 * default-made set, so both follow one switch. Whole-set and per-key comparison share one
 * attachment test, so they agree on what counts as equal.
 */
#include "richtext/TextAttributes.h"

namespace brimwald {

namespace {

bool sameAttachment(const std::shared_ptr<const TextAttachment>& a,
                    const std::shared_ptr<const TextAttachment>& b) {
  if (a == b) return true;
  // Both null has already returned true, so this is the one-sided case; it also guards the
  // dereferences below.
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace

TabStops::TabStops(std::initializer_list<TabStop> stops) : TabStops(std::vector<TabStop>(stops)) {}

TabStops::TabStops(std::vector<TabStop> stops) {
  // An empty vector leaves the pointer null, the same state as a default-made list.
  if (!stops.empty()) stops_ = std::make_shared<std::vector<TabStop>>(std::move(stops));
}

void TabStops::push_back(const TabStop& stop) {
  if (!stops_) {
    stops_ = std::make_shared<std::vector<TabStop>>();
  } else if (stops_.use_count() > 1) {
    // Detaches before changing: if two styles share three stops, this one ends with four and the
    // other keeps three.
    stops_ = std::make_shared<std::vector<TabStop>>(*stops_);
  }
  stops_->push_back(stop);
}

bool operator==(const TabStops& a, const TabStops& b) {
  if (a.stops_ == b.stops_) return true;
  if (a.size() != b.size()) return false;
  // Sizes match here, so a non-empty a means both pointers can be dereferenced.
  return a.empty() || *a.stops_ == *b.stops_;
}

// Written out because a defaulted comparison would compare the attachment pointers, not their
// values. A new field must be added here and to both switches below.
bool operator==(const Attributes& a, const Attributes& b) {
  return a.font == b.font && a.foregroundColor == b.foregroundColor &&
         a.backgroundColor == b.backgroundColor && a.underline == b.underline &&
         a.strikethrough == b.strikethrough && a.link == b.link &&
         a.paragraphStyle == b.paragraphStyle && sameAttachment(a.attachment, b.attachment);
}

bool sameAttribute(AttributeKey key, const Attributes& a, const Attributes& b) {
  switch (key) {
    case AttributeKey::Font: return a.font == b.font;
    case AttributeKey::ForegroundColor: return a.foregroundColor == b.foregroundColor;
    case AttributeKey::BackgroundColor: return a.backgroundColor == b.backgroundColor;
    case AttributeKey::Underline: return a.underline == b.underline;
    case AttributeKey::Strikethrough: return a.strikethrough == b.strikethrough;
    case AttributeKey::Link: return a.link == b.link;
    case AttributeKey::ParagraphStyle: return a.paragraphStyle == b.paragraphStyle;
    case AttributeKey::Attachment: return sameAttachment(a.attachment, b.attachment);
  }
  // Reached only for a value outside the enumerators, which copyAttribute likewise ignores.
  return true;
}

void copyAttribute(AttributeKey key, Attributes& target, const Attributes& source) {
  switch (key) {
    case AttributeKey::Font: target.font = source.font; break;
    case AttributeKey::ForegroundColor: target.foregroundColor = source.foregroundColor; break;
    case AttributeKey::BackgroundColor: target.backgroundColor = source.backgroundColor; break;
    case AttributeKey::Underline: target.underline = source.underline; break;
    case AttributeKey::Strikethrough: target.strikethrough = source.strikethrough; break;
    case AttributeKey::Link: target.link = source.link; break;
    case AttributeKey::ParagraphStyle: target.paragraphStyle = source.paragraphStyle; break;
    // Shares the attachment object; its bytes are not duplicated.
    case AttributeKey::Attachment: target.attachment = source.attachment; break;
  }
}

void clearAttribute(AttributeKey key, Attributes& target) { copyAttribute(key, target, Attributes{}); }

}  // namespace brimwald
