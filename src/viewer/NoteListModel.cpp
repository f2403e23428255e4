#include "viewer/NoteListModel.h"

#include "viewer/NoteCellDelegate.h"  // rowSearchExcerpt

#include <QDebug>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <utility>

namespace brimwald {

namespace {
QString thumbnailKey(const QString& noteIdentifier, const QString& attachmentIdentifier) {
  return noteIdentifier + QLatin1Char('\n') + attachmentIdentifier;
}

// Lets go of a long list's containers on a pool thread: freeing a hundred thousand strings
// costs the main thread milliseconds. What they hold is no longer shown (the strings' shared
// counts are atomic, other holders keep theirs).
template <class Containers>
void releaseElsewhere(Containers containers, qsizetype size) {
  constexpr qsizetype kReleasedHere = 2000;
  if (size <= kReleasedHere) return;  // freed on return
  QThreadPool::globalInstance()->start([held = std::make_shared<Containers>(std::move(containers))]() mutable {
    held.reset();
  });
}
}  // namespace

NoteListModel::NoteListModel(FetchedNotesController& controller, NoteManager& store, QObject* parent)
    : QAbstractListModel(parent), controller_(controller), store_(store) {
  // Every fetch brings the identifiers of its rows (a background one from the worker).
  controller_.setReadsIdentifiers(true);
  // Kept current through every change: a whole list set aside for a search takes them along.
  // (The model may go before the controller, with the view that holds it.)
  controller_.setRowIdentifiersSource([model = QPointer<NoteListModel>(this)] {
    return model ? model->identifiers_ : NoteIdentifierList();
  });
}

NoteListModel::~NoteListModel() = default;

int NoteListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(identifiers_.size());
}

Qt::ItemFlags NoteListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QVariant NoteListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  static const RowData unread;
  const auto found = texts_.find(identifiers_.at(index.row()));
  const RowData& row = found != texts_.end() ? found->second : unread;
  switch (role) {
    case NoteIdentifierRole:
      return identifiers_.at(index.row());
    case Qt::DisplayRole:
    case SummaryRole:
      return row.summary;
    case HasAttachmentRole:
      return !row.attachmentIdentifier.isEmpty();
    case ThumbnailRole:
      if (row.attachmentIdentifier.isEmpty()) return {};
      if (const QImage* image = cachedThumbnail(thumbnailKey(identifiers_.at(index.row()), row.attachmentIdentifier))) {
        return *image;
      }
      return {};
    case LoadedRole:
      return row.loaded;
    case ExcerptRole:
      return row.excerpt;
    default:
      return {};
  }
}

namespace {
// Lists up to this long are compared whole with the fetched result after each change.
constexpr qsizetype kWholeCheckLimit = 2000;
}  // namespace

QStringList NoteListModel::controllerIdentifiers() const {
  std::vector<IndexPath> paths;
  paths.reserve(std::size_t(controller_.count()));
  for (qint64 i = 0; i < controller_.count(); ++i) paths.push_back({0, i});
  return controller_.noteIdentifiersAtIndexPaths(paths, IndexPathOrder::same);
}

void NoteListModel::reload() {
  ++reloadCount_;
  const NoteIdentifierList* fetched = controller_.resultIdentifiers();
  // The very rows shown (a search that every note shown matches, its identifiers shared with
  // the list it narrowed): no reset, which would lay out every row again. Their texts are read
  // again when shown, as after a reset (an excerpt is the search's).
  if (fetched && !identifiers_.isEmpty() && fetched->size() == identifiers_.size() &&
      fetched->isSharedWith(identifiers_)) {
    texts_.clear();
    recentRows_.clear();
    emit dataChanged(index(0), index(rowCount() - 1));
    return;
  }
  beginResetModel();
  // The rows of the new result: taken as the fetch read them (shared, not copied), read here
  // only when it read none. Their texts are read again when they are shown.
  NoteIdentifierList previous = std::exchange(identifiers_, {});
  const qsizetype size = previous.size();
  releaseElsewhere(std::move(previous), size);
  texts_.clear();  // a screenful and a margin
  recentRows_.clear();
  if (fetched) {
    identifiers_ = *fetched;
  } else {
    identifiers_ = NoteIdentifierList(controllerIdentifiers());
  }
  ++resetCount_;
  endResetModel();
}

bool NoteListModel::applyChanges(const std::vector<IndexPath>& deletions, const std::vector<IndexPath>& insertions,
                                 const std::vector<IndexPath>& modifications) {
  std::vector<qint64> deleted;
  for (const IndexPath& p : deletions) deleted.push_back(p.item);
  std::sort(deleted.begin(), deleted.end(), std::greater<>());
  deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
  for (qint64 item : deleted) {
    if (item < 0 || item >= qint64(identifiers_.size())) continue;
    const int row = int(item);
    beginRemoveRows({}, row, row);
    forgetTexts(identifiers_.at(row));
    identifiers_.removeAt(row);
    endRemoveRows();
  }
  std::vector<IndexPath> inserted;
  for (const IndexPath& p : insertions) {
    if (p.item >= 0 && p.item < controller_.count()) inserted.push_back({0, p.item});
  }
  std::sort(inserted.begin(), inserted.end());
  inserted.erase(std::unique(inserted.begin(), inserted.end()), inserted.end());
  std::vector<IndexPath> modified;
  for (const IndexPath& p : modifications) {
    if (p.item >= 0 && p.item < controller_.count()) modified.push_back({0, p.item});
  }
  // The identifiers of the arriving and modified rows, read together (a note's own row is
  // read only when the row is shown).
  const QStringList insertedIdentifiers = controller_.noteIdentifiersAtIndexPaths(inserted, IndexPathOrder::same);
  const QStringList modifiedIdentifiers = controller_.noteIdentifiersAtIndexPaths(modified, IndexPathOrder::same);
  if (insertedIdentifiers.size() != qsizetype(inserted.size()) ||
      modifiedIdentifiers.size() != qsizetype(modified.size())) {
    qWarning("Note list: the changed rows could not be read; reloading");
    reload();
    return false;
  }
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    if (inserted[i].item > qint64(identifiers_.size())) continue;
    const int row = int(inserted[i].item);
    beginInsertRows({}, row, row);
    forgetTexts(insertedIdentifiers[qsizetype(i)]);  // read again when shown
    identifiers_.insert(row, insertedIdentifiers[qsizetype(i)]);
    endInsertRows();
  }
  ChangedRows changed;
  for (std::size_t i = 0; i < modified.size(); ++i) {
    if (modified[i].item >= qint64(identifiers_.size())) continue;
    const int row = int(modified[i].item);
    // Read again now only when held (a row shown lately); any other is read when shown.
    const QString current = identifiers_.at(row);
    const QString& now = modifiedIdentifiers[qsizetype(i)];
    const bool held = texts_.contains(current) || texts_.contains(now);
    forgetTexts(current);
    // A row that keeps its note (most do) leaves the list alone: a list shared with the
    // controller would be copied by the first write.
    if (now != current) identifiers_.replace(row, now);
    if (held) readRow(row);
    changed.add(row);
  }
  announce(changed);
  // The changes must give the fetched result. A short list is compared whole; a long one
  // (reading every identifier costs tens of milliseconds at 100,000 notes, on every write) by
  // its length, the rows just read having come from the result itself.
  const bool differs = identifiers_.size() <= kWholeCheckLimit ? identifiers_.toStringList() != controllerIdentifiers()
                                                               : qint64(identifiers_.size()) != controller_.count();
  if (differs) {
    qWarning("Note list: the applied changes did not give the fetched result; reloading");
    reload();
    return false;
  }
  return true;
}

void NoteListModel::reloadRows(const std::vector<int>& rows) {
  ChangedRows changed;
  for (int row : rows) {
    if (row < 0 || row >= rowCount()) continue;
    if (texts_.contains(identifiers_.at(row))) readRow(row);
    changed.add(row);
  }
  announce(changed);
}

void NoteListModel::announce(const ChangedRows& rows) {
  // One notice for the rows between the first and the last changed: a sync that wrote a batch
  // of notes across the list tells the view once, not once a note.
  if (rows.first <= rows.last) emit dataChanged(index(rows.first), index(rows.last));
}

void NoteListModel::prefetchRows(int first, int last) {
  first = std::max(first, 0);
  last = std::min(last, rowCount() - 1);
  if (first > last) return;
  for (int row = first; row <= last; ++row) {
    const auto found = texts_.find(identifiers_.at(row));
    if (found == texts_.end()) {
      readRow(row);
    } else {
      touchTexts(found->second);
    }
  }
  // The rows just shown are the most recent: the oldest beyond the margin go.
  const qsizetype kept = qsizetype(last - first + 1) + kRowsKeptBeyondShown;
  while (qsizetype(recentRows_.size()) > kept) {
    texts_.erase(recentRows_.back());
    recentRows_.pop_back();
  }
}

void NoteListModel::readRow(int row) {
  const QString identifier = identifiers_.at(row);
  auto [found, added] = texts_.try_emplace(identifier);
  RowData& data = found->second;
  if (added) {
    recentRows_.push_front(identifier);
    data.recent = recentRows_.begin();
  } else {
    touchTexts(data);
  }
  // The note's whole text only while searching (the excerpt comes from it), else its summary.
  bool exists = false;
  if (searchText_.isEmpty()) {
    const std::optional<QString> summary = store_.readNoteSummary(identifier).orNothing();
    exists = summary.has_value();
    data.summary = summary.value_or(QString());
    data.excerpt.clear();
  } else {
    const std::optional<Note> note = store_.noteWithIdentifier(identifier);
    exists = note.has_value();
    data.summary = note ? note->summary : QString();
    data.excerpt = note ? rowSearchExcerpt(note->searchable, searchText_) : QString();
  }
  const QStringList attachments = exists ? store_.attachmentIdentifiersForNote(identifier) : QStringList();
  data.attachmentIdentifier = attachments.isEmpty() ? QString() : attachments.first();
  data.loaded = true;
  if (!data.attachmentIdentifier.isEmpty() && requester_ &&
      !cachedThumbnail(thumbnailKey(identifier, data.attachmentIdentifier))) {
    requester_(identifier, data.attachmentIdentifier);
  }
}

void NoteListModel::forgetTexts(const QString& noteIdentifier) {
  const auto found = texts_.find(noteIdentifier);
  if (found == texts_.end()) return;
  recentRows_.erase(found->second.recent);
  texts_.erase(found);
}

void NoteListModel::touchTexts(RowData& data) { recentRows_.splice(recentRows_.begin(), recentRows_, data.recent); }

QString NoteListModel::noteIdentifierAt(int row) const {
  return row >= 0 && row < rowCount() ? identifiers_.at(row) : QString();
}

std::optional<int> NoteListModel::rowOfNote(const QString& noteIdentifier) const {
  const qsizetype row = identifiers_.indexOf(noteIdentifier);
  if (row < 0) return std::nullopt;
  return int(row);
}

std::vector<int> NoteListModel::rowsOfNotes(const QStringList& noteIdentifiers) const {
  std::vector<int> rows;
  constexpr qsizetype kLookedUpOneByOne = 8;
  if (noteIdentifiers.size() <= kLookedUpOneByOne) {
    for (const QString& identifier : noteIdentifiers) {
      if (const std::optional<int> row = rowOfNote(identifier)) rows.push_back(*row);
    }
  } else {
    const QSet<QString> lookedFor(noteIdentifiers.begin(), noteIdentifiers.end());
    for (qsizetype row = 0; row < identifiers_.size(); ++row) {
      if (lookedFor.contains(identifiers_.at(row))) rows.push_back(int(row));
    }
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::vector<int> NoteListModel::rowOfEach(const QStringList& noteIdentifiers) const {
  std::vector<int> rows(size_t(noteIdentifiers.size()), -1);
  constexpr qsizetype kLookedUpOneByOne = 8;
  if (noteIdentifiers.size() <= kLookedUpOneByOne) {
    for (qsizetype i = 0; i < noteIdentifiers.size(); ++i) rows[size_t(i)] = rowOfNote(noteIdentifiers[i]).value_or(-1);
    return rows;
  }
  QHash<QString, std::vector<size_t>> wanted;
  for (qsizetype i = 0; i < noteIdentifiers.size(); ++i) wanted[noteIdentifiers[i]].push_back(size_t(i));
  for (qsizetype row = 0; row < identifiers_.size(); ++row) {
    const auto it = wanted.constFind(identifiers_.at(row));
    if (it == wanted.constEnd()) continue;
    for (size_t i : *it) {
      if (rows[i] < 0) rows[i] = int(row);
    }
  }
  return rows;
}

const QImage* NoteListModel::cachedThumbnail(const QString& key) const {
  const auto found = thumbnailIndex_.find(key);
  if (found == thumbnailIndex_.end()) return nullptr;
  thumbnailCache_.splice(thumbnailCache_.begin(), thumbnailCache_, found->second);
  return &found->second->second;
}

void NoteListModel::setThumbnail(const QString& noteIdentifier, const QString& attachmentIdentifier,
                                 const QImage& image) {
  if (image.isNull()) return;
  const QString key = thumbnailKey(noteIdentifier, attachmentIdentifier);
  if (const auto found = thumbnailIndex_.find(key); found != thumbnailIndex_.end()) {
    thumbnailCache_.erase(found->second);
    thumbnailIndex_.erase(found);
  }
  thumbnailCache_.emplace_front(key, image);
  thumbnailIndex_[key] = thumbnailCache_.begin();
  while (thumbnailCache_.size() > kThumbnailCacheSize) {
    thumbnailIndex_.erase(thumbnailCache_.back().first);
    thumbnailCache_.pop_back();
  }
  // The row that shows this note with this attachment now, wherever it went meanwhile.
  const std::optional<int> row = rowOfNote(noteIdentifier);
  if (!row) return;
  const auto texts = texts_.find(noteIdentifier);
  if (texts == texts_.end() || texts->second.attachmentIdentifier != attachmentIdentifier) return;
  emit dataChanged(index(*row), index(*row), {ThumbnailRole});
}

}  // namespace brimwald
