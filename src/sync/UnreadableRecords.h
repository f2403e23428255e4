#pragma once
// The server records that this installation could not read (their stored data damaged, or
// sealed with another key), set aside so that one damaged record never holds up the rest of
// the account's sync:
//
// - the pull passes over such a record, records it here with the change tag of the version
//   that could not be read, logs it and tells the user once per version; its change token
//   moves on. A readable version or a deletion arriving later takes the record off the list,
//   and so does reading it again by name (CloudPull.cpp tries the list again now and then,
//   so that a record the server's administrator repaired in place comes back too);
// - the push leaves the local changes of such a record queued (the server refuses to save
//   over a record it cannot read) and sends everything else; they go up once the record is
//   off the list.
//
// Stored format: the Setting "cloudUnreadableRecords", one record a line, its name, a tab and
// the change tag; absent or empty means none (so a store of any earlier format needs nothing).
// Only names that are safe identifiers are kept, tags are kept to a short text, and the list
// holds at most kMaximumCount records (beyond that a record is passed over without being
// kept: it comes back when its tag changes).
//
// Not thread-safe: a value belongs to the step that loaded it.

#include <QMap>
#include <QString>
#include <QStringList>

#include "store/StoreRead.h"

namespace brimwald {

class NoteManager;

inline constexpr const char* kUnreadableRecordsSettingKey = "cloudUnreadableRecords";

class UnreadableRecords {
 public:
  static constexpr int kMaximumCount = 10000;
  static constexpr int kMaximumTagLength = 128;

  // The list the store holds (empty when it holds none).
  static UnreadableRecords load(NoteManager& store);
  // Writes the list back when it changed since it was loaded or saved; false when that failed.
  // A list whose stored value could not be read is never written back (it would replace
  // the records kept so far): its save fails.
  bool save(NoteManager& store);
  // Empties the stored list (the account changed).
  static bool clear(NoteManager& store);

  // Sets the record aside with the change tag of the version that could not be read. True
  // when it was not set aside with that tag before (a version to tell the user about); false
  // too for a name that is no safe identifier or a full list, which are not kept.
  bool add(const QString& recordName, const QString& changeTag);
  // Takes the record off the list (a readable version or its deletion arrived).
  void remove(const QString& recordName);
  bool contains(const QString& recordName) const { return tags_.contains(recordName); }
  QStringList names() const { return tags_.keys(); }
  bool isEmpty() const { return tags_.isEmpty(); }
  // Whether the stored list could be read; a list that could not be is empty here, which
  // says nothing about the store.
  ReadStatus readStatus() const { return readFailed_ ? ReadStatus::failed(readFailure_) : ReadStatus::ok(); }

 private:
  QMap<QString, QString> tags_;
  bool changed_ = false;
  bool readFailed_ = false;
  QString readFailure_;
};

}  // namespace brimwald
