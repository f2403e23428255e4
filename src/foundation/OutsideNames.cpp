#include "foundation/OutsideNames.h"

namespace brimwald {

bool isHiddenNameCharacter(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;   // C0, DEL, C1
  if (c >= 0x202A && c <= 0x202E) return true;             // LRE, RLE, PDF, LRO, RLO
  return c >= 0x2066 && c <= 0x2069;                       // LRI, RLI, FSI, PDI
}

QString cleanedOutsideName(const QString& name) {
  qsizetype i = 0;
  while (i < name.size() && !isHiddenNameCharacter(name[i].unicode())) ++i;
  if (i == name.size()) return name;  // the usual case: nothing to drop, no copy
  QString clean;
  clean.reserve(name.size());
  clean.append(QStringView(name).left(i));
  for (; i < name.size(); ++i) {
    if (!isHiddenNameCharacter(name[i].unicode())) clean.append(name[i]);
  }
  return clean;
}

}  // namespace brimwald
