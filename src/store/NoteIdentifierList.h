#pragma once
// A list of note identifiers, in list order, held compactly: a list of every note holds one
// identifier per note for as long as it is shown, and as strings a hundred thousand of them
// take some 14 MB. An identifier of the form every installation makes, a prefix and an
// upper-case UUID ("Note-0C6F…"), is held as the UUID's sixteen bytes and the number of its
// prefix in a small table of the list's prefixes (20 bytes); any other is held as it stands.
// An entry may also be null (a row whose identifier is not known).
//
// Copies share their entries until one of them is changed (as QList does). Reading an entry
// makes its string: code that reads many entries per call should walk them once.

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace brimwald {

class NoteIdentifierList {
 public:
  NoteIdentifierList() = default;
  explicit NoteIdentifierList(const QStringList& identifiers);

  qsizetype size() const { return entries_.size(); }
  bool isEmpty() const { return entries_.isEmpty(); }
  void reserve(qsizetype size) { entries_.reserve(size); }
  // Grows with null entries, or drops the entries past size.
  void resize(qsizetype size);

  // The identifier at i (null for a null entry).
  QString at(qsizetype i) const;
  void append(const QString& identifier) { entries_.append(encode(identifier)); }
  // Appends the entry at i of another list, without making its string where its form allows.
  void append(const NoteIdentifierList& from, qsizetype i);
  // The entries at the positions (each once), in that order, as a list of their own that
  // shares this one's tables: no identifier's string is made or copied, whatever its form.
  NoteIdentifierList picked(const std::vector<qsizetype>& positions) const;
  void insert(qsizetype i, const QString& identifier) { entries_.insert(i, encode(identifier)); }
  void replace(qsizetype i, const QString& identifier);
  void removeAt(qsizetype i);

  // The first position of the identifier, or -1.
  qsizetype indexOf(const QString& identifier) const;
  bool containsNull() const;
  QStringList toStringList() const;
  // Whether the two share their entries (one is an unchanged copy of the other).
  bool isSharedWith(const NoteIdentifierList& other) const { return entries_.constData() == other.entries_.constData(); }

  friend bool operator==(const NoteIdentifierList& a, const NoteIdentifierList& b);

 private:
  struct Entry {
    std::array<quint8, 16> uuid{};
    quint32 code = kNull;  // the prefix's number, kOther | the place in others_, or kNull
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  static constexpr quint32 kOther = 0x80000000u;
  static constexpr quint32 kNull = 0xFFFFFFFFu;
  // Prefixes kept in the table at most; identifiers of further prefixes are held as they stand.
  static constexpr qsizetype kMostPrefixes = 256;

  // The number of the prefix in the table, added when new and there is room; -1 when the
  // table is full without it.
  qsizetype prefixNumber(QStringView prefix);
  // The entry of an identifier, adding its prefix or its string to the tables as needed.
  Entry encode(const QString& identifier);
  // The entry of an identifier of the compact form whose prefix the table holds; none for any
  // other.
  std::optional<Entry> lookUp(const QString& identifier) const;
  void release(const Entry& entry);

  QList<Entry> entries_;
  QStringList prefixes_;
  QStringList others_;              // identifiers of any other form; released ones are null
  std::vector<quint32> freeOthers_;  // the places of others_ free for the next one
};

}  // namespace brimwald
