/*
 * Packs identifiers into entries of fixed size and turns them back into strings on demand.
 * Encoding splits a string into a trailing UUID and whatever stands before it, which becomes a
 * number in the prefix table; a string that does not fit this form gets a place of its own in
 * others_. An entry's code therefore has meaning only together with its list's tables. Prefixes
 * are added but never removed or reordered, so numbers stay valid, while places in others_ are
 * released and used again.
 */
#include "store/NoteIdentifierList.h"

namespace brimwald {

namespace {

constexpr qsizetype kUuidLength = 36;  // 8-4-4-4-12 hex digits

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;  // lower-case digits would not come back as they went in
}

// The dashes follow from the groups: 8 digits, then one dash each after 8, 8+1+4 = 13 and so on.
// That leaves 32 digits, which fill the sixteen bytes exactly.
bool isDash(qsizetype at) { return at == 8 || at == 13 || at == 18 || at == 23; }

// The sixteen bytes of an upper-case UUID at the end of the identifier, if it ends in one.
std::optional<std::array<quint8, 16>> trailingUuid(const QString& identifier) {
  // What precedes the UUID is not judged here: a bare UUID passes too and ends up with the empty
  // prefix.
  if (identifier.size() < kUuidLength) return std::nullopt;
  const char16_t* p = reinterpret_cast<const char16_t*>(identifier.constData()) + identifier.size() - kUuidLength;
  std::array<quint8, 16> bytes{};
  qsizetype nibble = 0;
  for (qsizetype i = 0; i < kUuidLength; ++i) {
    if (isDash(i)) {
      if (p[i] != u'-') return std::nullopt;
      continue;
    }
    const int value = hexValue(p[i]);
    if (value < 0) return std::nullopt;
    // Even nibbles are the high half of a byte and odd ones the low half: "A7" first gives 0xA0,
    // then 0xA0 | 7 = 0xA7.
    bytes[size_t(nibble / 2)] = quint8(bytes[size_t(nibble / 2)] | (nibble % 2 ? value : value << 4));
    ++nibble;
  }
  return bytes;
}

}  // namespace

NoteIdentifierList::NoteIdentifierList(const QStringList& identifiers) {
  entries_.reserve(identifiers.size());
  for (const QString& identifier : identifiers) entries_.append(encode(identifier));
}

void NoteIdentifierList::resize(qsizetype size) {
  // Must run before the entries are cut off, as they alone know which places in others_ they hold.
  for (qsizetype i = size; i < entries_.size(); ++i) release(entries_.at(i));
  entries_.resize(size);  // new entries are null
}

QString NoteIdentifierList::at(qsizetype i) const {
  const Entry& entry = entries_.at(i);
  // Tested before kOther, because kNull has all bits set and would otherwise pass for a place in
  // others_.
  if (entry.code == kNull) return {};
  if (entry.code & kOther) return others_.at(entry.code & ~kOther);
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const QString& prefix = prefixes_.at(entry.code);
  // The characters start out uninitialised, so the prefix copy and the loop together have to write
  // every one of them.
  QString identifier(prefix.size() + kUuidLength, Qt::Uninitialized);
  char16_t* out = reinterpret_cast<char16_t*>(identifier.data());
  std::copy_n(reinterpret_cast<const char16_t*>(prefix.constData()), prefix.size(), out);
  out += prefix.size();
  qsizetype nibble = 0;
  for (qsizetype k = 0; k < kUuidLength; ++k) {
    if (isDash(k)) {
      out[k] = u'-';
      continue;
    }
    const quint8 byte = entry.uuid[size_t(nibble / 2)];
    out[k] = kDigits[nibble % 2 ? byte & 0xF : byte >> 4];
    ++nibble;
  }
  return identifier;
}

void NoteIdentifierList::append(const NoteIdentifierList& from, qsizetype i) {
  const Entry& entry = from.entries_.at(i);
  if (entry.code == kNull || (entry.code & kOther)) {
    entries_.append(encode(from.at(i)));
    return;
  }
  // Numbers differ between lists: "Note-" may be 2 there and 0 here. The prefix is looked up or
  // added in this list's table, and only the UUID bytes are carried over unchanged.
  const qsizetype number = prefixNumber(from.prefixes_.at(entry.code));
  if (number < 0) {
    entries_.append(encode(from.at(i)));  // held as it stands, as encode would
    return;
  }
  Entry copy = entry;
  copy.code = quint32(number);
  entries_.append(copy);
}

NoteIdentifierList NoteIdentifierList::picked(const std::vector<qsizetype>& positions) const {
  NoteIdentifierList out;
  // The tables are shared until one of the lists changes its own.
  out.prefixes_ = prefixes_;
  out.others_ = others_;
  // The free places go along with others_, so that the new list reuses the same gaps and never a
  // place still in use.
  out.freeOthers_ = freeOthers_;
  out.entries_.reserve(qsizetype(positions.size()));
  // A position given twice would leave two entries on one place in others_, and releasing one
  // would blank the other.
  for (qsizetype i : positions) out.entries_.append(entries_.at(i));
  return out;
}

void NoteIdentifierList::replace(qsizetype i, const QString& identifier) {
  // Releasing first lets encode take the same place again when the new identifier is also held as
  // a string.
  release(entries_.at(i));
  entries_[i] = encode(identifier);
}

void NoteIdentifierList::removeAt(qsizetype i) {
  release(entries_.at(i));
  entries_.removeAt(i);
}

qsizetype NoteIdentifierList::indexOf(const QString& identifier) const {
  // A match in the prefix table settles the answer, even when it is -1. An identifier goes to
  // others_ for want of a prefix number only when the table is full, and a full table never gains
  // that prefix later.
  if (const std::optional<Entry> entry = lookUp(identifier)) return entries_.indexOf(*entry);
  // Held as it stands (perhaps more than once, each in a place of its own).
  if (others_.isEmpty()) return -1;
  for (qsizetype i = 0; i < entries_.size(); ++i) {
    const quint32 code = entries_.at(i).code;
    if (code != kNull && (code & kOther) && others_.at(code & ~kOther) == identifier) return i;
  }
  return -1;
}

// Works by whole-entry comparison because null entries keep their UUID bytes at zero.
bool NoteIdentifierList::containsNull() const { return entries_.contains(Entry{}); }

QStringList NoteIdentifierList::toStringList() const {
  QStringList out;
  out.reserve(entries_.size());
  for (qsizetype i = 0; i < entries_.size(); ++i) out.append(at(i));
  return out;
}

// The quick comparison needs others_ empty on both sides, since equal strings may sit at different
// places there. It also needs equal prefix tables, as the same number could otherwise stand for
// different prefixes.
bool operator==(const NoteIdentifierList& a, const NoteIdentifierList& b) {
  if (a.size() != b.size()) return false;
  // Lists that share their tables compare entry by entry; others by their strings.
  if (a.prefixes_ == b.prefixes_ && a.others_.isEmpty() && b.others_.isEmpty()) return a.entries_ == b.entries_;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

NoteIdentifierList::Entry NoteIdentifierList::encode(const QString& identifier) {
  Entry entry;
  // Null and empty differ: a null string takes no place, while an empty one is stored in others_.
  if (identifier.isNull()) return entry;
  if (const auto uuid = trailingUuid(identifier)) {
    const qsizetype number = prefixNumber(QStringView(identifier).left(identifier.size() - kUuidLength));
    if (number >= 0) {
      entry.uuid = *uuid;
      entry.code = quint32(number);
      return entry;
    }
  }
  quint32 place;
  if (!freeOthers_.empty()) {
    place = freeOthers_.back();
    freeOthers_.pop_back();
    others_[place] = identifier;
  } else {
    place = quint32(others_.size());
    others_.append(identifier);
  }
  entry.code = kOther | place;
  return entry;
}

qsizetype NoteIdentifierList::prefixNumber(QStringView prefix) {
  qsizetype number = prefixes_.indexOf(prefix);
  // With at most 256 prefixes the numbers run from 0 to 255 and never reach the kOther bit. Once
  // the table is full, known prefixes still pack.
  if (number < 0 && prefixes_.size() < kMostPrefixes) {
    number = prefixes_.size();
    prefixes_.append(prefix.toString());
  }
  return number;
}

// The const counterpart of encode: a search must not add a prefix to the table just because it was
// asked about.
std::optional<NoteIdentifierList::Entry> NoteIdentifierList::lookUp(const QString& identifier) const {
  Entry entry;
  if (identifier.isNull()) return entry;
  if (const auto uuid = trailingUuid(identifier)) {
    const qsizetype number = prefixes_.indexOf(QStringView(identifier).left(identifier.size() - kUuidLength));
    if (number >= 0) {
      entry.uuid = *uuid;
      entry.code = quint32(number);
      return entry;
    }
  }
  return std::nullopt;
}

void NoteIdentifierList::release(const Entry& entry) {
  if (entry.code == kNull || !(entry.code & kOther)) return;
  const quint32 place = entry.code & ~kOther;
  // Drops the string at once but keeps the place, because removing it would shift the places that
  // other entries refer to.
  others_[place] = QString();
  freeOthers_.push_back(place);
}

}  // namespace brimwald
