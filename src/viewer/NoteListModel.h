#pragma once
// The note list's item model: one row per note of the list's FetchedNotesController.
//
// The model keeps a shadow of the result: the note identifiers in list order, held compactly
// (as the fetch read them with its result, for a search on the worker; a reload only takes
// them, shared with the controller) and, for the
// rows shown lately, the texts the cells draw (summary, first attachment and, while searching,
// the excerpt of the note's searchable text around its first hit after the title,
// rowSearchExcerpt). Texts are read from the store before a row is painted (prefetchRows, run
// by the view ahead of each paint), never while painting, and read again when a row whose texts
// are held is modified; a reload forgets them. Only the rows of the last prefetch and
// kRowsKeptBeyondShown more (the most recently shown) keep their texts: paging through a long
// list holds a screenful and a margin, not every row it passed. Nothing is kept or
// done per row of a reload: a long list's old containers are let go on a pool thread. The controller's change reports are applied as row operations
// around each shadow change (deletions descending, then insertions ascending, then one
// dataChanged over the span of the modified rows); afterwards the shadow must list what the controller lists, else the model
// logs and resets.
//
// Thumbnails arrive later, from a thread pool, keyed by note and attachment identifier: the row
// is looked up by identifier on arrival, so a late picture never lands on a row that now shows
// another note. Decoded pictures are kept in a small least-recently-used cache.
//
// The model has no removeRows or moveRows: a drag that ends in a Move must not delete rows; the
// store decides what the list shows.
//
// Main thread only.

#include <QAbstractListModel>
#include <QImage>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/FetchedNotesController.h"
#include "store/NoteIdentifierList.h"

namespace brimwald {

class NoteListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    NoteIdentifierRole = Qt::UserRole + 1,
    SummaryRole,               // QString, the note's summary (may be empty)
    HasAttachmentRole,         // bool
    ThumbnailRole,             // QImage, null while none is loaded
    LoadedRole,                // bool, whether the row's texts were read
    ExcerptRole,               // QString, while searching: the text around the first hit (may be empty)
  };

  // Asked for the picture of (note, attachment) when a row with an attachment is prefetched
  // and none is cached; the answer comes through setThumbnail.
  using ThumbnailRequester = std::function<void(const QString& noteIdentifier, const QString& attachmentIdentifier)>;

  static constexpr std::size_t kThumbnailCacheSize = 256;
  // Rows whose texts are kept besides those of the last prefetch.
  static constexpr qsizetype kRowsKeptBeyondShown = 256;

  NoteListModel(FetchedNotesController& controller, NoteManager& store, QObject* parent = nullptr);
  ~NoteListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Rebuilds the shadow from the controller: a model reset, unless the result holds the very
  // rows shown (its identifiers shared with the shadow's), whose texts are then read again.
  void reload();
  // Applies one change report of the controller; false when the shadow then differed and the
  // model was reset instead.
  bool applyChanges(const std::vector<IndexPath>& deletions, const std::vector<IndexPath>& insertions,
                    const std::vector<IndexPath>& modifications);
  // Repaints the rows (a sync notice), reading again those whose texts are held; the others
  // are read when shown.
  void reloadRows(const std::vector<int>& rows);
  // Reads the texts of the rows in [first, last] that are not read yet; afterwards only they
  // and the kRowsKeptBeyondShown rows shown most recently before keep their texts.
  void prefetchRows(int first, int last);
  // The search the rows' excerpts are made for (empty: none); rows read from now on use it. The
  // list sets it with each result it shows, before the reload.
  void setSearchText(const QString& searchText) { searchText_ = searchText; }

  QString noteIdentifierAt(int row) const;
  std::optional<int> rowOfNote(const QString& noteIdentifier) const;
  // The rows of the listed notes that the list holds, ascending: a few looked up one by one,
  // many in one pass over the rows.
  std::vector<int> rowsOfNotes(const QStringList& noteIdentifiers) const;
  // The row of each listed note in the order listed (-1 where the list does not hold it): a few
  // looked up one by one, many in one pass over the rows.
  std::vector<int> rowOfEach(const QStringList& noteIdentifiers) const;
  QStringList noteIdentifiers() const { return identifiers_.toStringList(); }
  const NoteIdentifierList& noteIdentifierList() const { return identifiers_; }

  void setThumbnailRequester(ThumbnailRequester requester) { requester_ = std::move(requester); }
  void setThumbnail(const QString& noteIdentifier, const QString& attachmentIdentifier, const QImage& image);

  // How many rows' texts are held.
  qsizetype cachedRowCount() const { return qsizetype(texts_.size()); }

  // How many resets ran (changes applied as row operations leave it alone, as does a reload of
  // the rows shown).
  int resetCount() const { return resetCount_; }
  // How many results were taken by reload, whether they reset the rows or kept them.
  int reloadCount() const { return reloadCount_; }

 private:
  struct RowData {
    bool loaded = false;
    QString summary;
    QString attachmentIdentifier;  // first attachment, empty when none
    QString excerpt;               // while searching, see ExcerptRole
    std::list<QString>::iterator recent;  // its place in recentRows_
  };
  // The span of rows a change touched, told to the view in one notice.
  struct ChangedRows {
    int first = std::numeric_limits<int>::max();
    int last = -1;
    void add(int row) {
      first = std::min(first, row);
      last = std::max(last, row);
    }
  };
  void announce(const ChangedRows& rows);
  void readRow(int row);
  // Forgets the texts of a note (read again when shown).
  void forgetTexts(const QString& noteIdentifier);
  // Marks the note's texts as shown now.
  void touchTexts(RowData& data);
  QStringList controllerIdentifiers() const;
  const QImage* cachedThumbnail(const QString& key) const;

  FetchedNotesController& controller_;
  NoteManager& store_;
  NoteIdentifierList identifiers_;
  std::unordered_map<QString, RowData> texts_;  // by note identifier, the rows read
  std::list<QString> recentRows_;                // the keys of texts_, most recently shown first
  ThumbnailRequester requester_;
  QString searchText_;
  mutable std::list<std::pair<QString, QImage>> thumbnailCache_;  // most recent first
  mutable std::unordered_map<QString, std::list<std::pair<QString, QImage>>::iterator> thumbnailIndex_;
  int resetCount_ = 0;
  int reloadCount_ = 0;
};

}  // namespace brimwald
