/*
 * Turns a client's change token into a starting number, hands changes out in pages and decides
 * which token the client gets back. Database changes run through one ChangePager in a single loop.
 * For zones, fetchEachZone makes a ZoneChangesFetch per zone and leaves it to fetchZone to call
 * begin, then admit and the pager's handedOut around each change, then finish. A token must not
 * cover an undelivered change, since the next fetch starts after it.
 */
#include "clouddb/CloudChangePaging.h"

#include "clouddb/CloudOperationSupport.h"

namespace brimwald::clouddb {

std::optional<qint64> changesStart(const std::optional<CloudServerChangeToken>& token, const TokenContent& expected,
                                   qint64 purgedThrough, qint64 snapshot) {
  if (!token) return 0;
  const auto t = readToken(*token);
  if (!t || t->kind != expected.kind || t->incarnation != expected.incarnation) return std::nullopt;
  if (expected.kind == 'Z' && (t->zoneName != expected.zoneName || t->zoneIncarnation != expected.zoneIncarnation))
    return std::nullopt;
  // Both bounds are inclusive: with purgedThrough 40 and snapshot 90, tokens 40 to 90 pass, while
  // 39 and 91 count as expired.
  if (t->seq < purgedThrough || t->seq > snapshot) return std::nullopt;
  return t->seq;
}

ChangePager::ChangePager(int resultsLimit, bool fetchAllChanges, qint64 from)
    : page_(resultsLimit > 0 ? resultsLimit : kDefaultChangePageSize),
      limit_(!fetchAllChanges && resultsLimit > 0 ? resultsLimit : 0),
      last_(from) {}

bool ChangePager::admit(const std::function<void(qint64 last)>& pageEnded) {
  // Reached only when another change is waiting: with limit 2 and changes 11, 12, 13 the third
  // call stops and end() gives 12, but with just 11 and 12 more_ stays false and it gives the
  // snapshot. A bounded fetch has page_ equal to limit_, so it ends here before pageEnded could
  // run.
  if (limit_ && count_ == limit_) {
    more_ = true;
    return false;
  }
  if (inPage_ == page_) {
    if (pageEnded) pageEnded(last_);
    inPage_ = 0;
  }
  return true;
}

void handOutDatabaseChanges(const CloudFetchDatabaseChangesOperation& op, const QString& incarnation, qint64 from,
                            qint64 snapshot, const std::function<std::optional<ZoneChange>()>& next,
                            const std::function<std::optional<CloudError>()>& readFailure) {
  const auto token = [&](qint64 seq) { return makeToken(TokenContent{'D', incarnation, {}, {}, seq}); };
  ChangePager pager(op.resultsLimit, op.fetchAllChanges, from);
  const auto pageEnded = [&](qint64 last) {
    if (op.changeTokenUpdated) op.changeTokenUpdated(token(last));
  };
  while (std::optional<ZoneChange> change = next()) {
    // A refused change has already been taken from next and is dropped; the final token stops
    // before it, so the following fetch can read it again.
    if (!pager.admit(pageEnded)) break;
    const CloudZoneID zone(change->name);
    if (change->deleted) {
      if (op.recordZoneWithIDWasDeleted) op.recordZoneWithIDWasDeleted(zone);
    } else if (op.recordZoneWithIDChanged) {
      op.recordZoneWithIDChanged(zone);
    }
    pager.handedOut(change->seq);
  }
  // Has to come before completion, which would otherwise hand out the snapshot's token and skip
  // changes that could not be read.
  if (readFailure)
    if (const auto failure = readFailure()) return failOperation(op, *failure);
  if (op.fetchDatabaseChangesCompleted)
    op.fetchDatabaseChangesCompleted(token(pager.end(snapshot)), pager.more(), std::nullopt);
}

ZoneChangesFetch::ZoneChangesFetch(const CloudFetchRecordZoneChangesOperation& op, const CloudZoneID& zone)
    : op_(op), zone_(zone), options_(op.optionsByRecordZoneID.value(zone)), lastToken_(options_.previousServerChangeToken) {}

bool ZoneChangesFetch::begin(const std::optional<QString>& zoneIncarnation, const QString& incarnation,
                             qint64 purgedThrough, qint64 snapshot) {
  if (!zoneIncarnation) {
    complete(std::nullopt, false, zoneNotFound(zone_));
    return false;
  }
  // Kept because token() copies it and replaces only the number.
  expected_ = TokenContent{'Z', incarnation, zone_.zoneName, *zoneIncarnation, 0};
  const auto from = changesStart(options_.previousServerChangeToken, expected_, purgedThrough, snapshot);
  if (!from) {
    complete(std::nullopt, false, tokenExpired());
    return false;
  }
  snapshot_ = snapshot;
  pager_.emplace(options_.resultsLimit, op_.fetchAllChanges, *from);
  return true;
}

bool ZoneChangesFetch::admit() {
  return pager_->admit([this](qint64 last) {
    lastToken_ = token(last);
    if (op_.recordZoneChangeTokensUpdated) op_.recordZoneChangeTokensUpdated(zone_, lastToken_);
  });
}

// A failed zone ends with the token of its last full page: with pages of 2 and changes 11, 12, 13
// delivered, the client gets 12 and sees 13 again. After begin returned false this does nothing,
// as the zone has already ended.
void ZoneChangesFetch::finish(const std::optional<CloudError>& failure) {
  if (failure || !pager_) complete(lastToken_, false, failure);
  else complete(token(pager_->end(snapshot_)), pager_->more(), std::nullopt);
}

CloudServerChangeToken ZoneChangesFetch::token(qint64 seq) const {
  TokenContent t = expected_;
  t.seq = seq;
  return makeToken(t);
}

void ZoneChangesFetch::complete(const std::optional<CloudServerChangeToken>& token, bool more,
                                const std::optional<CloudError>& error) {
  if (ended_) return;
  ended_ = true;
  error_ = error;
  if (op_.recordZoneFetchCompleted) op_.recordZoneFetchCompleted(zone_, token, more, error);
}

void fetchEachZone(const CloudFetchRecordZoneChangesOperation& op, const std::function<void(ZoneChangesFetch&)>& fetchZone) {
  std::vector<CloudItemError> failures;
  QList<CloudZoneID> done;
  for (const CloudZoneID& zone : op.recordZoneIDs) {
    // A zone named twice is fetched once; a failed zone does not stop those after it.
    if (done.contains(zone)) continue;
    done.append(zone);
    ZoneChangesFetch fetch(op, zone);
    fetchZone(fetch);
    if (fetch.error()) failures.push_back({zone, *fetch.error()});
  }
  const auto overall = partialFailureIfAny(std::move(failures), QStringLiteral("Fetching zone changes"));
  if (op.fetchRecordZoneChangesCompleted) op.fetchRecordZoneChangesCompleted(overall);
}

}  // namespace brimwald::clouddb
