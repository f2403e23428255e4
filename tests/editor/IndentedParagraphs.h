#pragma once
// A long note of many paragraph styles: count paragraphs "paragraph i", the i-th indented by
// i % indents points (its own paragraph style), in the attributes given otherwise. The display
// tests and benchmarks of the editor and the tray's preview share it.

#include "richtext/AttributedString.h"

#include <QString>

#include <memory>

namespace brimwald::test {

inline AttributedString indentedParagraphs(int count, int indents, const Attributes& attributes = {}) {
  AttributedStringBuilder builder;
  for (int i = 0; i < count; ++i) {
    Attributes a = attributes;
    a.paragraphStyle.headIndent = a.paragraphStyle.firstLineHeadIndent = i % indents;
    builder.setAttributes(std::make_shared<const Attributes>(a));
    builder.append(QStringLiteral("paragraph %1\n").arg(i));
  }
  return builder.finish();
}

}  // namespace brimwald::test
