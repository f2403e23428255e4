#pragma once
// How both backends hand out a list of changes: where a fetch starts (a change token still
// valid, or none), pages of at most the asked number of changes with a token update after
// each full page, an overall limit when the client does not want all changes at once, and the
// token the fetch ends with.

#include "clouddb/CloudOperations.h"
#include "clouddb/CloudRecordCoding.h"

#include <functional>
#include <optional>

namespace brimwald::clouddb {

// Changes per page when the client leaves it to the backend.
inline constexpr int kDefaultChangePageSize = 200;

// The change number a fetch starts after: 0 without a token; nothing when the token has
// expired (another backend's or incarnation's, another zone's or zone incarnation's, from
// before the newest purged deletion, or from past the snapshot the fetch reads).
// `expected` names the kind, incarnation and (for a zone) the zone and its incarnation.
std::optional<qint64> changesStart(const std::optional<CloudServerChangeToken>& token, const TokenContent& expected,
                                   qint64 purgedThrough, qint64 snapshot);

class ChangePager {
 public:
  // resultsLimit: changes per page (0: the default); without fetchAllChanges it also bounds
  // the whole fetch.
  ChangePager(int resultsLimit, bool fetchAllChanges, qint64 from);

  // Before a change is handed out: false once the fetch's bound is reached (more() is then
  // true). Behind a full page, pageEnded runs first with the last change number handed out.
  bool admit(const std::function<void(qint64 last)>& pageEnded);
  void handedOut(qint64 seq) {
    last_ = seq;
    ++count_;
    ++inPage_;
  }

  int pageSize() const { return page_; }
  bool more() const { return more_; }
  qint64 last() const { return last_; }
  // How many more changes the fetch may hand out (-1: no bound).
  int room() const { return limit_ ? limit_ - count_ : -1; }
  // The change number of the token the fetch ends with: the last one handed out when more
  // are coming, else the snapshot read.
  qint64 end(qint64 snapshot) const { return more_ ? last_ : snapshot; }

 private:
  int page_;
  int limit_;
  int count_ = 0;
  int inPage_ = 0;
  qint64 last_;
  bool more_ = false;
};

// One changed zone of the database.
struct ZoneChange {
  QString name;
  bool deleted = false;
  qint64 seq = 0;
};

// Hands out the changed zones that `next` reads in change order (nothing: no more), a page at
// a time, then completes the operation with the token the changes reached; when
// `readFailure` then names a failure, the operation ends with it instead.
void handOutDatabaseChanges(const CloudFetchDatabaseChangesOperation& op, const QString& incarnation, qint64 from,
                            qint64 snapshot, const std::function<std::optional<ZoneChange>()>& next,
                            const std::function<std::optional<CloudError>()>& readFailure = {});

// One zone of a fetch of record-zone changes: the zone's options, the last token handed out
// (the client's own until a page ends), its pages and its completion.
class ZoneChangesFetch {
 public:
  ZoneChangesFetch(const CloudFetchRecordZoneChangesOperation& op, const CloudZoneID& zone);

  const CloudZoneID& zone() const { return zone_; }
  const CloudZoneFetchOptions& options() const { return options_; }

  // The zone's state is read (its incarnation, none for a missing or deleted zone): true when
  // its changes are to be handed out from pager().last() on; otherwise the zone ended (not
  // found, or the client's token expired).
  bool begin(const std::optional<QString>& zoneIncarnation, const QString& incarnation, qint64 purgedThrough,
             qint64 snapshot);
  ChangePager& pager() { return *pager_; }
  // Before each change (ChangePager::admit, with the token update behind a full page).
  bool admit();
  // Ends the zone: with the error and the last token handed out, or with the token of the
  // changes handed out when failure is empty (after begin).
  void finish(const std::optional<CloudError>& failure);
  const std::optional<CloudError>& error() const { return error_; }

 private:
  CloudServerChangeToken token(qint64 seq) const;
  void complete(const std::optional<CloudServerChangeToken>& token, bool more, const std::optional<CloudError>& error);

  const CloudFetchRecordZoneChangesOperation& op_;
  CloudZoneID zone_;
  CloudZoneFetchOptions options_;
  std::optional<CloudServerChangeToken> lastToken_;
  TokenContent expected_;
  qint64 snapshot_ = 0;
  std::optional<ChangePager> pager_;
  bool ended_ = false;
  std::optional<CloudError> error_;
};

// Fetches each zone the operation names once, in order (fetchZone ends it), then completes the
// operation with the zones that failed in a partial failure.
void fetchEachZone(const CloudFetchRecordZoneChangesOperation& op, const std::function<void(ZoneChangesFetch&)>& fetchZone);

}  // namespace brimwald::clouddb
