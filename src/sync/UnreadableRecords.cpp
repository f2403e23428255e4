#include "sync/UnreadableRecords.h"

#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"

namespace brimwald {

namespace {

bool isKeptName(const QString& name) {
  const std::optional<RecordType> kind = recordTypeForRecordName(name);
  return kind && isSafeIdentifier(*kind, name);
}

// The change tag as kept: printable characters only (no tab or line break can end up in the
// stored text), at most kMaximumTagLength of them.
QString keptTag(const QString& tag) {
  QString out;
  for (const QChar ch : tag) {
    if (out.size() == UnreadableRecords::kMaximumTagLength) break;
    if (ch.isPrint()) out.append(ch);
  }
  return out;
}

}  // namespace

UnreadableRecords UnreadableRecords::load(NoteManager& store) {
  UnreadableRecords list;
  const StoreRead<QString> read = store.readSetting(QString::fromLatin1(kUnreadableRecordsSettingKey));
  list.readFailed_ = read.isFailed();
  list.readFailure_ = read.message();
  const QString stored = read.orEmpty();
  for (const QStringView line : QStringView(stored).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (list.tags_.size() >= kMaximumCount) break;
    const qsizetype tab = line.indexOf(QLatin1Char('\t'));
    const QString name = (tab < 0 ? line : line.left(tab)).toString();
    if (isKeptName(name)) list.tags_.insert(name, keptTag(tab < 0 ? QString() : line.mid(tab + 1).toString()));
  }
  return list;
}

bool UnreadableRecords::save(NoteManager& store) {
  if (!changed_) return true;
  if (readFailed_) return false;
  QString text;
  for (auto it = tags_.cbegin(); it != tags_.cend(); ++it) text += it.key() + QLatin1Char('\t') + it.value() + QLatin1Char('\n');
  if (!Cloud::putSetting(store, QString::fromLatin1(kUnreadableRecordsSettingKey), text)) return false;
  changed_ = false;
  return true;
}

bool UnreadableRecords::clear(NoteManager& store) {
  return Cloud::putSetting(store, QString::fromLatin1(kUnreadableRecordsSettingKey), QString());
}

bool UnreadableRecords::add(const QString& recordName, const QString& changeTag) {
  if (!isKeptName(recordName)) return false;
  const QString tag = keptTag(changeTag);
  const auto it = tags_.constFind(recordName);
  if (it != tags_.cend() && *it == tag) return false;
  if (it == tags_.cend() && tags_.size() >= kMaximumCount) return false;
  tags_.insert(recordName, tag);
  changed_ = true;
  return true;
}

void UnreadableRecords::remove(const QString& recordName) {
  if (tags_.remove(recordName) > 0) changed_ = true;
}

}  // namespace brimwald
